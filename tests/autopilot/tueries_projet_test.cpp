// A project saved over and over by a child killed at random moments, as a power cut or a crash
// would stop the engine: the file always reads back whole, as one of the versions written.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "pairs/enfant.hpp"
#include "tests/outils/projet_essai.hpp"
#include "tests/vistrel/store_essai.hpp"

namespace vistrel::autopilot {
namespace {

class TueriesProjet : public essai::DossierDonnees {};

// The last "V <k>" the child wrote, 0 when none.
long long derniere_version(const std::string& erreurs) {
    std::istringstream flux(erreurs);
    std::string ligne;
    long long k = 0;
    while (std::getline(flux, ligne)) {
        if (ligne.rfind("V ", 0) == 0) k = std::atoll(ligne.c_str() + 2);
    }
    return k;
}

TEST_F(TueriesProjet, LeFichierEstToujoursUneVersionEntiere) {
    const std::string outil = std::string(VISTREL_TEST_TOOLS_DIR) + "/projet_enfant";
    ASSERT_TRUE(fs::exists(outil)) << "construire la cible projet_enfant";
    const fs::path chemin = chemin_projet("essai");
    const char* v = std::getenv("VISTREL_TUERIES_PROJET");
    const int tueries = v && *v ? std::atoi(v) : 40;
    const unsigned graine = std::random_device{}();
    RecordProperty("graine", std::to_string(graine));
    std::mt19937 hasard(graine);
    std::string precedent;
    int avant_la_premiere = 0;
    long long plus_grande = 0;
    for (int t = 0; t < tueries; ++t) {
        essai::Enfant e({outil, chemin.string()}, {"VISTREL_DATA_DIR=" + dir.string()});
        ASSERT_TRUE(e.attendre_texte("PRET\n", 20)) << e.erreurs();
        e.ecrire_stdin("x");
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(0, 40000)(hasard)));
        e.signal(SIGKILL);
        ASSERT_EQ(e.attendre(20), 128 + SIGKILL) << e.erreurs();
        const long long k = derniere_version(e.erreurs());
        const std::string texte = lire(chemin);
        if (k == 0 && texte == precedent) {
            ++avant_la_premiere;
            continue;
        }
        // The save announced last, or the next one when the kill fell between its rename and
        // its line.
        const Projet p = Projet::charger(chemin, true);
        ASSERT_EQ(p.nom.rfind('v', 0), 0u) << texte;
        const long long lu = std::atoll(p.nom.c_str() + 1);
        ASSERT_TRUE(lu == k || lu == k + 1) << "tuerie " << t << " : version " << lu << " après l'annonce de " << k;
        ASSERT_EQ(texte, ecrire_json(essai::projet_version(lu).to_dict(), FormeJson::fichier)) << "tuerie " << t;
        ASSERT_EQ(p, essai::projet_version(lu));
        plus_grande = std::max(plus_grande, lu);
        precedent = texte;
    }
    // Temporary files a kill leaves behind are never taken for projects.
    ASSERT_EQ(lister_projets(), std::vector<fs::path>{chemin});
    EXPECT_TRUE(textes_crochet().empty());
    std::printf("%d tueries (graine %u), %d avant la première version, jusqu'à la version %lld\n", tueries, graine,
                avant_la_premiere, plus_grande);
}

}  // namespace
}  // namespace vistrel::autopilot
