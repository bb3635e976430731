// The engine started on bad configuration files: always "Configuration : …" and exit 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "pairs/enfant.hpp"

namespace fs = std::filesystem;
using essai::Enfant;

namespace {

const fs::path MOTEUR = fs::path(VISTREL_BUILD_DIR) / "TessarineEngine";

const std::string BASE =
    "video: {autostart: false}\nptz: {backend: visca}\ndetection: {}\ntracking: {}\n"
    "framing: {max_speed: 0.5}\npid: {}\ntarget: {}\ndisplay: {}\n";

std::string lire(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// BASE with one of its lines replaced.
std::string remplacer(const std::string& ligne, const std::string& par) {
    std::string t = BASE;
    auto p = t.find(ligne);
    EXPECT_NE(p, std::string::npos) << ligne;
    return t.replace(p, ligne.size(), par);
}

TEST(ConfigurationMoteur, ToutFichierRefuseFinitEnCodeDeux) {
    struct Cas {
        std::string nom;
        std::string texte;  // "" for no file at all
        std::string attendu;
    };
    const std::vector<Cas> cas = {
        {"absent", "", "Configuration : Config introuvable : config.yaml"},
        {"vide", "\x01", "Configuration : config.yaml est vide — restaurer le fichier de configuration"},
        {"virgule", ",", "Configuration : config.yaml est mal formé : "},
        {"texte_puis_virgule", "\"x\"\n,\n", "Configuration : config.yaml est mal formé : "},
        {"zero_souligne", "a: 0_\nb: 0x_\nc: 0b_\nd: -0_\n", "Configuration : Sections manquantes dans config.yaml : video, "},
        {"syntaxe", "a: [1\n", "Configuration : config.yaml est mal formé : "},
        {"deux_documents", BASE + "---\n" + BASE, "Configuration : config.yaml est mal formé : un seul document"},
        {"pas_utf8", BASE + "# \xff\n", "Configuration : le fichier n'est pas en UTF-8 valide"},
        {"liste", "- 1\n", "Configuration : config.yaml ne contient pas de configuration exploitable (lu : liste)"},
        {"commentaires", "# rien\n", "Configuration : config.yaml ne contient pas de configuration exploitable (lu : document vide)"},
        {"sections", "ptz: {}\ndetection: {}\ntracking: {}\nframing: {}\ntarget: {}\ndisplay: {}\n",
         "Configuration : Sections manquantes dans config.yaml : video, pid"},
        {"vitesse_texte", remplacer("max_speed: 0.5", "max_speed: vite"), "Configuration : impossible de convertir"},
        {"vitesse_hors", remplacer("max_speed: 0.5", "max_speed: 2"), "Configuration : framing.max_speed doit être dans ]0, 1] (=2.0)"},
        {"sans_hote", remplacer("autostart: false", "autostart: true"),
         "Configuration : ptz.host est requis pour démarrer automatiquement une caméra réseau"},
        {"latence_texte", remplacer("backend: visca", "backend: visca, latency_ms: lent"), "Configuration : impossible de convertir"},
        {"framing_liste", remplacer("framing: {max_speed: 0.5}", "framing: [1]"), "Configuration : la section « framing »"},
        {"framing_nul", remplacer("framing: {max_speed: 0.5}", "framing:"), "Configuration : la section « framing »"},
        {"vitesse_absente", remplacer("max_speed: 0.5", "smoothing: 1"), "Configuration : framing.max_speed est absent"},
        {"vitesse_nulle", remplacer("max_speed: 0.5", "max_speed: ~"), "Configuration : "},
        {"vitesse_liste", remplacer("max_speed: 0.5", "max_speed: [1]"), "Configuration : "},
        {"sans_backend", remplacer("{autostart: false}\nptz: {backend: visca}", "{autostart: true}\nptz: {host: a}"),
         "Configuration : ptz.backend est absent"},
        {"fusion_absente", "b: &b {smoothing: 1}\n" + remplacer("framing: {max_speed: 0.5}", "framing: {<<: *b}"),
         "Configuration : framing.max_speed est absent"},
        {"dossier", "", "Configuration : [Errno 21]"},
    };
    const fs::path racine = fs::temp_directory_path() / ("vistrel-config-moteur-" + std::to_string(::getpid()));
    fs::remove_all(racine);
    std::vector<std::unique_ptr<Enfant>> enfants;
    for (const Cas& c : cas) {
        const fs::path d = racine / c.nom;
        fs::create_directories(d);
        if (c.nom == "dossier") fs::create_directory(d / "config.yaml");
        else if (c.nom == "vide") std::ofstream(d / "config.yaml");
        else if (!c.texte.empty()) std::ofstream(d / "config.yaml", std::ios::binary) << c.texte;
        // Started together: each is a whole engine start.
        enfants.push_back(std::make_unique<Enfant>(std::vector<std::string>{MOTEUR.string(), "--config", "config.yaml"},
                                                   std::vector<std::string>{"VISTREL_DATA_DIR=" + (d / "donnees").string(),
                                                                            "VISTREL_WATCH_STDIN="},
                                                   d.string()));
    }
    for (std::size_t i = 0; i < cas.size(); ++i) {
        EXPECT_EQ(enfants[i]->attendre(30), 2) << cas[i].nom << "\n" << enfants[i]->erreurs();
        std::string j = lire(racine / cas[i].nom / "donnees" / "logs" / "vistrel.log");
        EXPECT_NE(j.find("ERROR   main                         " + cas[i].attendu), std::string::npos) << cas[i].nom << "\n" << j;
        EXPECT_EQ(j.find("Exception non gérée"), std::string::npos) << cas[i].nom;
    }
    enfants.clear();
    fs::remove_all(racine);
}

}  // namespace
