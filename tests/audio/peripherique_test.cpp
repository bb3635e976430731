// The machine input over the fake sound library: channel choices, failures, the callback, and the
// macOS watch through an injected platform.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "audio/son_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/audio/source.hpp"

using namespace vistrel;
using namespace vistrel::audio;
using essai::appareil;
using essai::CaptureJournal;
using Niveau = vistrel::journal::Niveau;

namespace {

const std::string LOG = "vistrel.audio.source";

std::shared_ptr<BackendFactice> fausse_carte(std::vector<InfoPeripherique> p, std::optional<int> defaut = 0) {
    auto b = std::make_shared<BackendFactice>();
    b->fixer_peripheriques(std::move(p), {}, defaut, std::nullopt);
    return b;
}

std::vector<int> canaux_essayes(const BackendFactice& b) {
    std::vector<int> v;
    for (const auto& o : b.ouvertures()) v.push_back(o.parametres.canaux);
    return v;
}

// macOS as the watch sees it: each reading takes the next scripted answer, the last one stays.
struct MacEssai {
    std::mutex m;
    std::deque<std::optional<std::string>> etats;
    PlateformeSon plateforme() {
        return PlateformeSon{true, [this](std::string_view media) -> std::optional<std::string> {
                                 EXPECT_EQ(media, "audio");
                                 std::lock_guard l(m);
                                 auto e = etats.front();
                                 if (etats.size() > 1) etats.pop_front();
                                 return e;
                             }};
    }
    void suite(std::initializer_list<std::optional<std::string>> e) {
        std::lock_guard l(m);
        etats.assign(e.begin(), e.end());
    }
};

PlateformeSon linux_() { return PlateformeSon{false, [](std::string_view) { return std::optional<std::string>(); }}; }

std::vector<BackendFactice::Bloc> blocs_zeros(int n, std::int64_t trames, int canaux = 1) {
    return std::vector<BackendFactice::Bloc>(static_cast<std::size_t>(n),
                                             {std::vector<std::int16_t>(static_cast<std::size_t>(trames * canaux), 0), 0});
}

}  // namespace

TEST(Peripherique, CanauxEssayes) {
    struct Cas {
        std::string quoi;
        std::vector<InfoPeripherique> table;
        std::optional<std::int64_t> index;
        std::function<std::optional<std::string>(const BackendFactice::Ouverture&)> refus;
        std::vector<int> essayes;
        bool actif;
    };
    auto refuse_deux = [](const BackendFactice::Ouverture& o) -> std::optional<std::string> {
        if (o.parametres.canaux == 2) return "Invalid number of channels [PaErrorCode -9998]";
        return std::nullopt;
    };
    const std::vector<Cas> cas = {
        {"micro mono", {appareil(0, "Micro USB", 1)}, 0, {}, {1}, true},
        {"huit entrées", {appareil(0, "Interface 8", 8)}, 0, {}, {2}, true},
        {"huit entrées, deux refusés", {appareil(0, "Interface 8", 8)}, 0, refuse_deux, {2, 1}, true},
        {"aucune entrée annoncée", {appareil(0, "Sortie seule", 0)}, 0, {}, {1}, true},
        {"introuvable", {appareil(0, "Micro", 1)}, 9, refuse_deux, {2, 1}, true},
        {"entrée par défaut", {appareil(0, "Casque", 0), appareil(1, "Micro", 1)}, std::nullopt, {}, {1}, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.quoi);
        auto b = fausse_carte(c.table, c.table.size() > 1 ? 1 : 0);
        b->fixer_blocs(blocs_zeros(1, 441, 2));
        if (c.refus) b->fixer_refus(c.refus);
        Peripherique p(c.index, 0.0, 1.0, b, linux_());
        p.demarrer();
        EXPECT_EQ(canaux_essayes(*b), c.essayes);
        EXPECT_EQ(essai::sonne(p), c.actif);
        EXPECT_EQ(b->ouvertures().back().parametres.taux, 44100.0);
        EXPECT_EQ(b->ouvertures().back().parametres.trames_par_bloc, 0u);
        EXPECT_EQ(b->ouvertures().back().parametres.peripherique,
                  c.index ? std::optional<int>(static_cast<int>(*c.index)) : std::nullopt);
        EXPECT_FALSE(p.erreur());
    }
}

TEST(Peripherique, OuvertureJournaliseeEtRedemarrageSansEffet) {
    CaptureJournal capture({.noms = {LOG}, .racine_debug = true});
    auto b = fausse_carte({appareil(0, "Micro USB", 1)});
    b->fixer_blocs(blocs_zeros(1, 441));
    Peripherique p(0, 0.0, 1.0, b, linux_());
    p.demarrer();
    // Said with its sound.
    ASSERT_TRUE(essai::sonne(p));
    EXPECT_EQ(capture.messages(LOG, Niveau::INFO), (std::vector<std::string>{"Son : entrée Micro USB ouverte (1 canal/canaux)"}));
    capture.vider();
    p.demarrer();
    EXPECT_EQ(b->ouvertures().size(), 1u);
    EXPECT_TRUE(capture.vide());
    const Json d = p.decrire();
    EXPECT_EQ(d.size(), 18u);
    EXPECT_EQ(d["peripherique"], 0);
    EXPECT_EQ(d["debordements"], 0);
    EXPECT_EQ(d["nom_peripherique"], "Micro USB");
    p.arreter();
    EXPECT_FALSE(p.actif());
    EXPECT_EQ(b->flux_ouverts(), 0);
    EXPECT_TRUE(p.decrire()["nom_peripherique"].is_null());
    Peripherique defaut(std::nullopt, 0.0, 1.0, b, linux_());
    EXPECT_TRUE(defaut.decrire()["peripherique"].is_null());
    // Named from the tables its opening read: the library is not asked beside it.
    defaut.demarrer();
    EXPECT_EQ(defaut._nom_lisible(), "Micro USB");
    defaut.arreter();
}

// An input the library cannot name (its sound server not up yet) is named in words, on the
// page and in the engine log, the default input as such.
// An opening is said opened at its first block, whoever reads the input or none; an owner's start
// while that block is on its way opens nothing more, and one given up before it is never said.
TEST(Peripherique, LOuvertureEstDiteASonPremierBlocEtNEstFaiteQuUneFois) {
    const std::string ouverte = "Son : entrée Micro USB ouverte (1 canal/canaux)";
    for (const bool arretee : {false, true}) {
        SCOPED_TRACE(arretee ? "arrêtée avant son premier bloc" : "son premier bloc venu");
        CaptureJournal capture({.noms = {LOG}});
        auto b = fausse_carte({appareil(0, "Micro USB", 1)});
        b->fixer_blocs(blocs_zeros(1, 441));
        b->fixer_pas_a_pas(true);
        Peripherique p(0, 0.0, 1.0, b, linux_());
        p.demarrer();
        EXPECT_EQ(capture.compter(ouverte), 0);
        // The start asked again (the Sound panel opened, the live resumed) while it has not sounded yet.
        p.demarrer();
        EXPECT_EQ(b->ouvertures().size(), 1u);
        EXPECT_EQ(b->flux_ouverts(), 1);
        EXPECT_EQ(capture.compter(ouverte), 0);
        if (arretee) p.arreter();
        b->avancer(1);
        ASSERT_TRUE(b->attendre_blocs(1, 5.0) || arretee);
        // Nobody reads the input here: the line comes by itself.
        for (int i = 0; !arretee && i < 250 && capture.compter(ouverte) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (arretee) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(capture.compter(ouverte), arretee ? 0 : 1);
        EXPECT_EQ(b->ouvertures().size(), 1u);
        p.arreter();
    }
}

TEST(Peripherique, UneEntreeSansNomLisibleEstNommeeEnMots) {
    struct Cas {
        std::optional<std::int64_t> index;
        std::vector<InfoPeripherique> table;
        std::optional<int> defaut;
        std::string nom, journal;
    } cas[] = {
        {std::nullopt, {}, std::nullopt, "entrée par défaut", "Son : entrée par défaut inutilisable — Device unavailable"},
        {7, {appareil(0, "Micro", 1)}, 0, "entrée 7", "Son : entrée 7 inutilisable — Device unavailable"},
        {std::nullopt, {appareil(0, "Micro USB", 1)}, 0, "Micro USB", "Son : entrée par défaut inutilisable — Device unavailable"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        CaptureJournal capture({.noms = {LOG}, .racine_debug = true});
        auto b = fausse_carte(c.table, c.defaut);
        b->fixer_refus([](const BackendFactice::Ouverture&) -> std::optional<std::string> { return "Device unavailable"; });
        Peripherique p(c.index, 0.0, 1.0, b, linux_());
        p.demarrer();
        EXPECT_EQ(p._nom_lisible(), c.nom);
        EXPECT_FALSE(p.actif());
        EXPECT_GE(capture.compter_contenant(c.journal, Niveau::WARNING), 1);
        EXPECT_EQ(capture.compter("Son refusé sur « " + c.nom +
                                  " » : Device unavailable — l'entrée est réessayée d'elle-même"), 1);
        EXPECT_EQ(capture.compter_contenant("None"), 0);
        EXPECT_EQ(capture.compter_contenant("#"), 0);
        p.arreter();
    }
}

TEST(Peripherique, ToutesLesTentativesEchouent) {
    CaptureJournal capture({.noms = {LOG}, .racine_debug = true});
    auto b = fausse_carte({appareil(0, "Micro", 2)});
    b->fixer_refus([](const BackendFactice::Ouverture& o) -> std::optional<std::string> {
        return "Device unavailable (" + std::to_string(o.parametres.canaux) + ")";
    });
    Peripherique p(0, 0.0, 1.0, b, linux_());
    p.demarrer();
    EXPECT_FALSE(p.actif());
    EXPECT_EQ(p.erreur(), "Device unavailable (1)");
    EXPECT_EQ(capture.messages(LOG, Niveau::WARNING),
              (std::vector<std::string>{"Son : entrée 0 inutilisable — Device unavailable (1)"}));
    EXPECT_EQ(capture.messages(LOG, Niveau::DEBUG),
              (std::vector<std::string>{"Son : entrée 0 en 2 canaux — Device unavailable (2)",
                                        "Son : entrée 0 en 1 canaux — Device unavailable (1)"}));
    EXPECT_EQ(p.lire(3000), std::vector<std::int16_t>(6000, 0));
    EXPECT_EQ(b->flux_ouverts(), 0);

    // A stream that opens but does not start is released too.
    auto c = fausse_carte({appareil(0, "Micro", 1)});
    c->fixer_echec_demarrage("Stream start failed");
    Peripherique q(0, 0.0, 1.0, c, linux_());
    q.demarrer();
    EXPECT_FALSE(q.actif());
    EXPECT_EQ(q.erreur(), "Stream start failed");
    EXPECT_EQ(c->flux_ouverts(), 0);
}

TEST(Peripherique, BibliothequeAbsente) {
    CaptureJournal capture({.noms = {LOG}});
    auto b = fausse_carte({});
    b->fixer_echec_initialisation("libportaudio.so.2: cannot open shared object file");
    Peripherique p(std::nullopt, 0.0, 1.0, b, linux_());
    p.demarrer();
    EXPECT_FALSE(p.actif());
    const std::string attendu =
        "la bibliothèque audio PortAudio est absente ou inutilisable (libportaudio.so.2: cannot open shared object file)";
    EXPECT_EQ(p.erreur(), attendu);
    EXPECT_EQ(capture.messages(LOG, Niveau::WARNING), (std::vector<std::string>{"Son : " + attendu}));
    EXPECT_TRUE(b->ouvertures().empty());
}

// The input is the one it was picked as: where the tables give its index to another device (they
// were renumbered since the list was read), it opens where its name now stands and the choice
// follows; with no input of that name it is said absent, nothing else opens, and it is tried again
// until it is back.
TEST(Peripherique, UneEntreeRenumeroteeSOuvreParSonNomOuEstDiteAbsente) {
    CaptureJournal capture({.noms = {LOG}});
    auto b = fausse_carte({appareil(0, "pulse", 2), appareil(1, "micro_b", 2), appareil(2, "micro_a", 2)});
    b->fixer_blocs(blocs_zeros(2000, 441, 2), 0.01);
    // Picked as "micro_a" at 1 from a list read before the change.
    Peripherique p(1, 0.0, 1.0, b, linux_());
    p.nom_choisi("micro_a");
    std::mutex m;
    using Suivi = std::tuple<std::int64_t, std::int64_t, std::string>;
    std::vector<Suivi> suivis;
    p.suivre_par([&](std::int64_t avant, std::int64_t index, const std::string& nom) {
        std::lock_guard l(m);
        suivis.emplace_back(avant, index, nom);
    });
    p.demarrer();
    ASSERT_TRUE(essai::sonne(p));
    EXPECT_EQ(b->ouvertures().back().parametres.peripherique, 2);
    EXPECT_EQ(p.index(), 2);
    EXPECT_EQ(p.decrire()["nom_peripherique"], "micro_a");
    {
        std::lock_guard l(m);
        EXPECT_EQ(suivis, (std::vector<Suivi>{{1, 2, "micro_a"}}));
    }
    p.arreter();

    // Gone, and another input at its index: refused by its name, nothing opened.
    b->fixer_peripheriques({appareil(0, "pulse", 2), appareil(1, "micro_b", 2), appareil(2, "micro_c", 2)}, {}, 0,
                           std::nullopt);
    const std::size_t avant = b->ouvertures().size();
    p.demarrer();
    EXPECT_FALSE(p.actif());
    EXPECT_EQ(p.erreur(), "ouverture du flux d'entrée : entrée « micro_a » absente");
    EXPECT_EQ(b->ouvertures().size(), avant);
    // Back at another index: opened there by its series.
    b->fixer_peripheriques({appareil(0, "pulse", 2), appareil(1, "micro_b", 2), appareil(2, "micro_c", 2),
                            appareil(3, "micro_a", 2)},
                           {}, 0, std::nullopt);
    ASSERT_TRUE(essai::sonne(p, 10.0));
    EXPECT_EQ(b->ouvertures().back().parametres.peripherique, 3);
    EXPECT_EQ(b->ouvertures().size(), avant + 1);
    EXPECT_EQ(p.index(), 3);
    {
        std::lock_guard l(m);
        EXPECT_EQ(suivis.back(), (Suivi{2, 3, "micro_a"}));
    }
    p.arreter();

    // Picked by its index alone: the name its first reading finds is told, once.
    Peripherique q(1, 0.0, 1.0, b, linux_());
    std::vector<Suivi> nommee;
    q.suivre_par([&](std::int64_t avant, std::int64_t index, const std::string& nom) {
        std::lock_guard l(m);
        nommee.emplace_back(avant, index, nom);
    });
    q.demarrer();
    ASSERT_TRUE(essai::sonne(q));
    q.arreter();
    q.demarrer();
    ASSERT_TRUE(essai::sonne(q));
    std::lock_guard l(m);
    EXPECT_EQ(nommee, (std::vector<Suivi>{{1, 1, "micro_b"}}));
}

// A reading of the tables that failed for that reading alone (its helper's library did not
// initialise, its answer did not read) is no absent library: refused, said, and tried again by the
// input's series until a reading succeeds.
TEST(Peripherique, UneLectureDesTablesQuiEchoueEstReessayee) {
    // The fake library, whose first reading of the tables fails.
    struct Carte final : AudioBackend {
        std::shared_ptr<BackendFactice> f = fausse_carte({appareil(0, "micro", 2)});
        std::atomic<int> echecs{1};
        void initialiser() override { f->initialiser(); }
        std::vector<InfoPeripherique> peripheriques() override { return f->peripheriques(); }
        std::vector<InfoHote> hotes() override { return f->hotes(); }
        InfoPeripherique peripherique(int index) override { return f->peripherique(index); }
        std::optional<int> entree_defaut() override { return f->entree_defaut(); }
        std::optional<int> sortie_defaut() override { return f->sortie_defaut(); }
        std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, RappelEntree r) override {
            return f->ouvrir_entree(p, std::move(r));
        }
        std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, RappelSortie r) override {
            return f->ouvrir_sortie(p, std::move(r));
        }
        TablesAudio tables(std::shared_ptr<Abandon> abandon, bool garder) override {
            if (echecs.fetch_sub(1) > 0) throw ErreurTables("la bibliothèque son ne s'est pas initialisée : Host error");
            return f->tables(std::move(abandon), garder);
        }
    };
    auto b = std::make_shared<Carte>();
    b->f->fixer_blocs(blocs_zeros(2000, 441, 2), 0.01);
    std::mutex m;
    std::vector<std::string> annonces;
    Peripherique p(0, 0.0, 1.0, b, linux_());
    p.nom_choisi("micro");
    p.annoncer_par([&](const std::string& level, const std::string& texte) {
        std::lock_guard l(m);
        annonces.push_back(level + " " + texte);
    });
    p.demarrer();
    EXPECT_FALSE(p.actif());
    EXPECT_EQ(p.erreur(), "la bibliothèque son ne s'est pas initialisée : Host error");
    ASSERT_TRUE(essai::sonne(p, 10.0));
    std::lock_guard l(m);
    ASSERT_FALSE(annonces.empty());
    EXPECT_EQ(annonces[0], "error Son refusé sur « micro » : la bibliothèque son ne s'est pas initialisée : Host error — "
                           "l'entrée est réessayée d'elle-même");
}

TEST(Peripherique, ConversionDeTauxSignalee) {
    struct Cas {
        double taux;
        int notices;
    };
    for (const Cas& c : {Cas{48000.0, 1}, Cas{44100.5, 0}, Cas{0.0, 0}, Cas{44100.0, 0}}) {
        SCOPED_TRACE(c.taux);
        CaptureJournal capture({.noms = {LOG}});
        Peripherique p(0, 0.0, 1.0, fausse_carte({appareil(0, "Carte", 2, 0, c.taux)}), linux_());
        p.demarrer();
        EXPECT_EQ(capture.compter_contenant("conversion faite par le pilote"), c.notices);
        if (c.notices) {
            EXPECT_EQ(capture.compter("Son : la carte tourne à 48000 Hz, le direct à 44100 Hz — conversion faite par le pilote"), 1);
        }
    }
}

TEST(Peripherique, RappelVersLeTamponEtLesEcoutes) {
    struct Compteur : Auditeur {
        std::atomic<int> blocs{0};
        std::atomic<int> canaux{0};
        void alimenter(const VueBloc& b) override {
            canaux = b.canaux;
            ++blocs;
        }
    };
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_blocs({{std::vector<std::int16_t>(512, 1000), 0},
                    {std::vector<std::int16_t>(256, 1000), DEBORDEMENT_ENTREE | SOUS_ALIMENTATION_ENTREE},
                    {std::vector<std::int16_t>(128, 1000), DEBORDEMENT_ENTREE}});
    Peripherique p(0, 0.0, 1.0, b, linux_());
    auto compteur = std::make_shared<Compteur>();
    p.ecoute.store(compteur);
    p.demarrer();
    ASSERT_TRUE(b->attendre_blocs(3, 5.0));
    EXPECT_EQ(p.debordements(), 2);  // one per callback with a flag, whatever the flags
    EXPECT_EQ(p.tampon.remplissage(), 896);
    EXPECT_EQ(p.tampon._contenu()[1], 1000);  // mono spread on both channels
    EXPECT_EQ(compteur->blocs.load(), 3);
    EXPECT_EQ(compteur->canaux.load(), 1);  // the writer's own block
    EXPECT_EQ(p._zeros(), 0);               // counted on macOS only
    EXPECT_EQ(p.decrire()["debordements"], 2);
    p.arreter();
}

TEST(Peripherique, FermetureQuiEchoue) {
    CaptureJournal capture({.noms = {LOG}, .racine_debug = true});
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    Peripherique p(0, 0.0, 1.0, b, linux_());
    p.demarrer();
    b->fixer_echec_arret("Stream is stopped [PaErrorCode -9983]");
    p.arreter();
    EXPECT_FALSE(p.actif());
    EXPECT_EQ(capture.messages(LOG, Niveau::DEBUG),
              (std::vector<std::string>{"Fermeture de l'entrée audio : Stream is stopped [PaErrorCode -9983]"}));
}

// The library held by a driver call that never returned: the input's stream can be neither stopped
// nor closed, and it goes on calling back once the source is gone. What the callback touches
// stays alive with the stream: the source's listening point still holds its listener and is still
// fed.
TEST(Peripherique, FluxQuiNePeutSArreterGardeCeQuIlTouche) {
    struct Compteur : Auditeur {
        std::atomic<int> blocs{0};
        void alimenter(const VueBloc&) override { ++blocs; }
    };
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_blocs(std::vector<BackendFactice::Bloc>(600, {std::vector<std::int16_t>(64, 1000), DEBORDEMENT_ENTREE}),
                   0.005);
    auto compteur = std::make_shared<Compteur>();
    auto p = std::make_unique<Peripherique>(0, 0.0, 1.0, b, linux_());
    p->ecoute.store(compteur);
    p->demarrer();
    ASSERT_TRUE(b->attendre_blocs(5, 5.0));
    b->fixer_tenue(true);
    p.reset();
    // The point that holds the listener is the source's own: alive only if the stream kept it.
    EXPECT_EQ(compteur.use_count(), 2);
    const int avant = compteur->blocs.load();
    ASSERT_TRUE(b->attendre_blocs(avant + 20, 10.0));
    EXPECT_GT(compteur->blocs.load(), avant);
    EXPECT_EQ(b->flux_ouverts(), 1);  // left behind, as the driver's stuck thread
}

// An opening that hangs in the driver's start: the owner's stop is never held up by it, and the
// stream that comes out of the start late is closed, never installed.
TEST(Peripherique, LArretNAttendPasUneOuvertureQuiPend) {
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_demarrage_bloque({0});
    Peripherique p(0, 0.0, 1.0, b, linux_());
    std::thread ouverture([&] { p.demarrer(); });
    for (int i = 0; i < 500 && b->demarrages_bloques() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(b->demarrages_bloques(), 1);
    auto arret = std::async(std::launch::async, [&] { p.arreter(); });
    EXPECT_EQ(arret.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(b->demarrages_bloques(), 1);  // the start still hangs
    b->fixer_demarrage_bloque({});
    ouverture.join();
    arret.wait();
    EXPECT_FALSE(p.actif());
    EXPECT_EQ(b->flux_ouverts(), 0);
}

// The library held: the source says so in the one sentence, not as a missing library; its
// description asks the library nothing, the device's name is the one read at the opening.
TEST(Peripherique, BibliothequeTenue) {
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_blocs(blocs_zeros(1, 441));
    Peripherique ouverte(0, 0.0, 1.0, b, linux_());
    ouverte.demarrer();
    ASSERT_TRUE(essai::sonne(ouverte));
    b->fixer_tenue(true);
    const int initialisations = b->initialisations();
    EXPECT_EQ(ouverte.decrire()["nom_peripherique"], "Micro");
    EXPECT_EQ(b->initialisations(), initialisations);

    Peripherique nouvelle(0, 0.0, 1.0, b, linux_());
    nouvelle.demarrer();
    EXPECT_FALSE(nouvelle.actif());
    EXPECT_EQ(nouvelle.erreur(), std::string(SON_TENU));
}

// ---- the macOS watch -----------------------------------------------------------------------------

TEST(PeripheriqueMac, SilenceAbsoluPuisRetourDuSon) {
    MacEssai mac;
    mac.suite({"accordee"});
    auto b = fausse_carte({appareil(0, "Micro USB", 1)});
    auto blocs = blocs_zeros(1, 88199);
    blocs.push_back({std::vector<std::int16_t>(1, 0), 0});       // 88200 zeros
    blocs.push_back({std::vector<std::int16_t>{0, 0, 7, 0}, 0});  // one non-zero sample
    b->fixer_blocs(blocs);
    b->fixer_pas_a_pas(true);  // the watch reads between two blocks
    Peripherique p(0, 0.0, 1.0, b, mac.plateforme());
    p.demarrer();
    b->avancer();
    ASSERT_TRUE(b->attendre_blocs(1, 5.0));
    EXPECT_EQ(p._zeros(), 88199);
    EXPECT_TRUE(p.decrire()["erreur"].is_null());  // 88199 frames are not enough
    b->avancer();
    ASSERT_TRUE(b->attendre_blocs(2, 5.0));
    EXPECT_EQ(p._zeros(), 88200);
    const std::string silence =
        "« Micro USB » ne livre que du silence absolu : macOS refuse sans doute le micro (Réglages Système › "
        "Confidentialité et sécurité › Micro)";
    EXPECT_EQ(p.decrire()["erreur"], silence);
    EXPECT_TRUE(p._silence_dit());
    EXPECT_EQ(p.decrire()["erreur"], silence);  // again at each report while it lasts
    b->avancer();
    ASSERT_TRUE(b->attendre_blocs(3, 5.0));
    EXPECT_EQ(p._zeros(), 0);
    EXPECT_TRUE(p.decrire()["erreur"].is_null());
    EXPECT_FALSE(p._silence_dit());
    p.arreter();
}

TEST(PeripheriqueMac, PhrasesDeSilence) {
    struct Cas {
        std::string nom;
        std::optional<std::string> etat;
        std::string phrase;
    };
    const std::vector<Cas> cas = {
        {"BlackHole 2ch", "accordee",
         "aucun son n'arrive sur « BlackHole 2ch » (entrée virtuelle) : aucune application n'y envoie de son ?"},
        {"BLACKHOLE 16ch", "non_demandee",
         "aucun son n'arrive sur « BLACKHOLE 16ch » (entrée virtuelle) : aucune application n'y envoie de son ?"},
        {"Micro MacBook", "non_demandee",
         "micro en attente de l'autorisation de macOS : acceptez sa demande (Réglages Système › Confidentialité et "
         "sécurité › Micro)"},
        {"Micro MacBook", std::nullopt,
         "« Micro MacBook » ne livre que du silence absolu : macOS refuse sans doute le micro (Réglages Système › "
         "Confidentialité et sécurité › Micro)"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        MacEssai mac;
        mac.suite({c.etat});
        auto b = fausse_carte({appareil(0, c.nom, 2)});
        b->fixer_blocs(blocs_zeros(1, 90000, 2));
        Peripherique p(0, 0.0, 1.0, b, mac.plateforme());
        p.demarrer();
        ASSERT_TRUE(b->attendre_blocs(1, 5.0));
        EXPECT_EQ(p.decrire()["erreur"], c.phrase);
    }
}

TEST(PeripheriqueMac, RefusPuisLevee) {
    CaptureJournal capture({.noms = {LOG}});
    MacEssai mac;
    mac.suite({"refusee", "refusee", "accordee"});
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_blocs(blocs_zeros(1, 90000));
    Peripherique p(0, 0.0, 1.0, b, mac.plateforme());
    p.demarrer();
    ASSERT_TRUE(b->attendre_blocs(1, 5.0));
    EXPECT_TRUE(p.actif());  // the stream stays open and feeds the buffer
    EXPECT_EQ(p.erreur(), MICRO_REFUSE.at("refusee"));
    EXPECT_EQ(capture.messages(LOG, journal::Niveau::WARNING),
              (std::vector<std::string>{"Son : " + MICRO_REFUSE.at("refusee")}));
    EXPECT_EQ(p.decrire()["erreur"], MICRO_REFUSE.at("refusee"));  // silence does not replace it
    // No longer refused: cleared, and replaced by the silence sentence in the same report.
    const Json d = p.decrire();
    EXPECT_EQ(d["erreur"],
              "« Micro » ne livre que du silence absolu : macOS refuse sans doute le micro (Réglages Système › "
              "Confidentialité et sécurité › Micro)");
    EXPECT_EQ(p._etat_micro(), "accordee");
}

TEST(PeripheriqueMac, RefusSansSilenceEfface) {
    MacEssai mac;
    mac.suite({"restreinte", "accordee"});
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_blocs({{std::vector<std::int16_t>(100, 5), 0}});
    Peripherique p(0, 0.0, 1.0, b, mac.plateforme());
    p.demarrer();
    ASSERT_TRUE(b->attendre_blocs(1, 5.0));
    EXPECT_EQ(p.erreur(), MICRO_REFUSE.at("restreinte"));
    EXPECT_TRUE(p.decrire()["erreur"].is_null());
}

TEST(PeripheriqueMac, MicroAccordeRouvreLEntreeUneFois) {
    CaptureJournal capture({.noms = {LOG}});
    MacEssai mac;
    // Opening: not asked yet; the reports: granted, then asked and granted again while the first
    // reopening is still at work.
    mac.suite({"non_demandee", "accordee", "non_demandee", "non_demandee", "accordee", "accordee"});
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    b->fixer_blocs(blocs_zeros(1, 441));
    std::atomic<bool> lent{false};
    b->fixer_refus([&](const BackendFactice::Ouverture&) -> std::optional<std::string> {
        if (lent) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::nullopt;
    });
    Peripherique p(0, 0.0, 1.0, b, mac.plateforme());
    p.demarrer();
    ASSERT_EQ(b->ouvertures().size(), 1u);
    lent = true;
    p.decrire();  // granted: the reopening starts
    EXPECT_TRUE(p._reouverture_en_cours());
    p.decrire();  // asked again ("non_demandee")
    p.decrire();  // granted again during the reopening: no second thread
    ASSERT_TRUE(p._attendre_reouverture(5.0));
    EXPECT_EQ(b->ouvertures().size(), 2u);
    EXPECT_EQ(capture.compter("Son : micro accordé par macOS, entrée rouverte"), 1);
    EXPECT_TRUE(essai::sonne(p));
    EXPECT_EQ(b->flux_ouverts(), 1);
    p.arreter();
}

TEST(PeripheriqueMac, SourceDetruitePendantLaReouverture) {
    MacEssai mac;
    mac.suite({"non_demandee", "accordee"});
    auto b = fausse_carte({appareil(0, "Micro", 1)});
    std::atomic<bool> lent{false};
    b->fixer_refus([&](const BackendFactice::Ouverture&) -> std::optional<std::string> {
        if (lent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return std::nullopt;
    });
    {
        Peripherique p(0, 0.0, 1.0, b, mac.plateforme());
        p.demarrer();
        lent = true;
        p.decrire();
    }
    // The reopening thread held what it touched; it ends by itself and leaves nothing open.
    for (int i = 0; i < 500 && b->flux_ouverts() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(b->flux_ouverts(), 0);
}

TEST(PeripheriqueMac, HorsDeMacLaVeilleNeFaitRien) {
    auto b = fausse_carte({appareil(0, "BlackHole 2ch", 1)});
    b->fixer_blocs(blocs_zeros(2, 90000));
    Peripherique p(0, 0.0, 1.0, b, linux_());
    p.demarrer();
    ASSERT_TRUE(b->attendre_blocs(2, 5.0));
    EXPECT_EQ(p._zeros(), 0);
    EXPECT_TRUE(p.decrire()["erreur"].is_null());
    EXPECT_EQ(p._etat_micro(), std::nullopt);
}
