#include "vistrel/audio/sonde.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend_controle.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/commun/horloge.hpp"

namespace vistrel::audio {
namespace {

using essai::appareil;
using essai::BackendControle;

constexpr int MME = 0, DS = 1, WASAPI = 2;

// A machine with a microphone under three host APIs (main group: 1, 2, 5), a line input at
// 48 kHz (3), the default-device alias (0), a loopback without WASAPI entry (4, secondary)
// and an output.
std::shared_ptr<BackendControle> machine() {
    auto b = std::make_shared<BackendControle>();
    std::vector<InfoPeripherique> d = {
        appareil(0, "Microsoft Sound Mapper - Input", MME, 2, 0),
        appareil(1, "Micro A (USB)", MME, 1, 0),
        appareil(2, "Micro A (USB)", WASAPI, 1, 0),
        appareil(3, "Ligne B", WASAPI, 2, 0, 48000),
        appareil(4, "Stereo Mix", MME, 2, 0),
        appareil(5, "Micro A (USB)", DS, 1, 0),
        appareil(6, "Haut-parleurs", WASAPI, 0, 2),
    };
    std::vector<InfoHote> h(3);
    h[MME].nom = "MME";
    h[DS].nom = "Windows DirectSound";
    h[WASAPI].nom = "Windows WASAPI";
    b->factice.fixer_peripheriques(d, h, 2, 6);
    return b;
}

// The inputs opened, each as many times as it was: a start's openings run at once, in whatever
// order their threads come.
std::vector<int> entrees_ouvertes(const BackendFactice& f) {
    std::vector<int> indexes;
    for (const auto& o : f.ouvertures()) {
        if (o.entree) indexes.push_back(o.parametres.peripherique.value_or(-1));
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

// An injected clock moved by hand.
struct HorlogeManuelle {
    std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(100.0);
    std::function<double()> fonction() const {
        return [t = t] { return t->load(); };
    }
    void avancer(double s) const { t->store(t->load() + s); }
};

SondeEntrees::Autorisation etat_micro(std::optional<std::string> etat) {
    return [etat](std::string_view) { return etat; };
}

TEST(Peripheriques, ListeGroupeeSansRienOuvrir) {
    auto b = machine();
    const auto entrees = peripheriques(std::nullopt, "input", b);
    ASSERT_EQ(entrees.size(), 4u);
    EXPECT_EQ(entrees[0].index, 2);  // the default input first
    EXPECT_TRUE(entrees[0].defaut);
    EXPECT_EQ(entrees[0].variantes.size(), 3u);
    EXPECT_EQ(entrees[1].index, 3);
    EXPECT_EQ(peripheriques(5, "input", b)[0].index, 5);  // the preferred entry
    const auto sorties = peripheriques(std::nullopt, "output", b);
    ASSERT_EQ(sorties.size(), 1u);
    EXPECT_EQ(sorties[0].index, 6);
    EXPECT_TRUE(sorties[0].defaut);
    EXPECT_TRUE(peripheriques(std::nullopt, "sortie", b)[0].defaut);  // any other value: outputs
    EXPECT_TRUE(b->factice.ouvertures().empty());
    EXPECT_EQ(b->factice.flux_ouverts(), 0);
}

TEST(Peripheriques, SansBibliothequeOuListeIllisible) {
    auto b = machine();
    b->factice.fixer_echec_initialisation("PortAudio absent");
    essai::CaptureJournal journal({.noms = {"vistrel.audio.source"}, .racine_debug = true});
    EXPECT_TRUE(peripheriques(std::nullopt, "input", b).empty());
    EXPECT_EQ(entree_par_defaut(b), std::nullopt);
    EXPECT_TRUE(journal.messages().empty());  // silently

    b->factice.fixer_echec_initialisation(std::nullopt);
    b->echec_liste = "nombre de canaux illisible";
    EXPECT_TRUE(peripheriques(std::nullopt, "input", b).empty());
    EXPECT_EQ(journal.messages("vistrel.audio.source", journal::Niveau::DEBUG),
              (std::vector<std::string>{"Énumération des entrées audio : nombre de canaux illisible"}));
}

TEST(Peripheriques, EntreeParDefaut) {
    auto b = machine();
    EXPECT_EQ(entree_par_defaut(b), 2);
    b->factice.fixer_peripheriques({}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(entree_par_defaut(b), -1);  // the library's "no device"
}

TEST(Sonde, SansBibliotheque) {
    auto b = machine();
    b->factice.fixer_echec_initialisation("PortAudio absent");
    SondeEntrees sonde(b, {}, etat_micro(std::nullopt));
    sonde.demarrer();
    EXPECT_TRUE(sonde.actives().empty());
    EXPECT_TRUE(sonde.erreurs().empty());
    EXPECT_TRUE(sonde.niveaux().empty());
    EXPECT_TRUE(b->factice.ouvertures().empty());
}

TEST(Sonde, EntreesEcartees) {
    struct Cas {
        std::string nom;
        std::optional<std::int64_t> sauf;
        std::vector<int> ouvertes;
        std::string entree = {};  // the name the live source knows its input by
    };
    const std::vector<Cas> cas = {
        {"every main input, the chosen entry only", std::nullopt, {2, 3}},
        {"the live input's group is left out", 5, {3}},
        {"the live input's own index; the other group, without its default, takes its lowest", 3, {1}},
        {"a secondary group holds the live input: nothing opens", 4, {}},
        {"a system alias holds the live input: nothing opens", 0, {}},
        {"an index that no device has", 42, {1, 3}},
        {"the live input's name at its index", 5, {3}, "Micro A (USB)"},
        {"the live input's name, its saved index now another input's", 3, {3}, "Micro A (USB)"},
        {"the live input's name at an index no device has", 42, {3}, "Micro A (USB)"},
        {"a name no input has: none is left out", 3, {2, 3}, "Micro Z"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto b = machine();
        SondeEntrees sonde(b, {}, etat_micro("accordee"));
        sonde.demarrer(c.sauf, c.entree);
        EXPECT_EQ(entrees_ouvertes(b->factice), c.ouvertes);
        std::vector<std::int64_t> actives(c.ouvertes.begin(), c.ouvertes.end());
        EXPECT_EQ(sonde.actives(), actives);
        for (const auto& o : b->factice.ouvertures()) {
            EXPECT_EQ(o.parametres.canaux, 1);  // mono, at the device's own rate
            EXPECT_EQ(o.parametres.taux, o.parametres.peripherique == 3 ? 48000.0 : 44100.0);
        }
        sonde.demarrer(c.sauf, c.entree);  // again: nothing opens twice
        EXPECT_EQ(entrees_ouvertes(b->factice), c.ouvertes);
        sonde.arreter();
        EXPECT_EQ(b->factice.flux_ouverts(), 0);
        EXPECT_TRUE(sonde.actives().empty());
        EXPECT_TRUE(sonde.niveaux().empty());
    }
}

TEST(Sonde, MicroRefuseParMacos) {
    for (const char* etat : {"refusee", "restreinte"}) {
        SCOPED_TRACE(etat);
        auto b = machine();
        SondeEntrees sonde(b, {}, etat_micro(etat));
        sonde.demarrer();
        EXPECT_TRUE(sonde.actives().empty());
        EXPECT_TRUE(b->factice.ouvertures().empty());
        const std::string raison = MICRO_REFUSE.at(etat);
        EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{2, raison}, {3, raison}}));
        sonde.arreter();
        EXPECT_TRUE(sonde.erreurs().empty());
    }
    for (std::optional<std::string> etat : {std::optional<std::string>("accordee"), std::optional<std::string>("non_demandee"),
                                           std::optional<std::string>()}) {
        auto b = machine();
        SondeEntrees sonde(b, {}, etat_micro(etat));
        sonde.demarrer();
        EXPECT_EQ(sonde.actives().size(), 2u);
        EXPECT_TRUE(sonde.erreurs().empty());
    }
}

TEST(Sonde, EntreeQuiRefuse) {
    auto b = machine();
    std::atomic<int> essais{0};
    b->factice.fixer_refus([&](const BackendFactice::Ouverture& o) -> std::optional<std::string> {
        if (o.parametres.peripherique == 3) return essais++ == 0 ? "  Device unavailable\nen mode exclusif" : "";
        return std::nullopt;
    });
    essai::CaptureJournal journal({.noms = {"vistrel.audio.source"}});
    SondeEntrees sonde(b, {}, etat_micro(std::nullopt));
    sonde.demarrer();
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{3, "Device unavailable"}}));
    sonde.demarrer();  // tried again; an empty text reads "refusée"
    EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{3, "refusée"}}));
    EXPECT_EQ(journal.messages("vistrel.audio.source", journal::Niveau::INFO),
              (std::vector<std::string>{"Sonde : entrée 3 inutilisable — Device unavailable",
                                        "Sonde : entrée 3 inutilisable — refusée"}));
    b->factice.fixer_refus(nullptr);
    sonde.demarrer();  // a later success clears the reason
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(sonde.erreurs().empty());
    EXPECT_EQ(entrees_ouvertes(b->factice), (std::vector<int>{2, 3, 3, 3}));
}

// A refusal from the sound side is said in the engine's words: the library's text in French (its
// own words for debugging), no control character of a driver or of the helper.
TEST(Sonde, RefusDitEnFrancais) {
    struct Cas {
        std::string refus;
        std::string verdict;
    };
    const std::vector<Cas> cas = {
        {"ouverture du flux d'entrée : Unanticipated host error : Input/output error [PaErrorCode -9999]",
         "ouverture du flux d'entrée : le pilote de l'entrée ne répond pas"},
        {"ouverture du flux d'entrée : Unanticipated host error : Device or resource busy [PaErrorCode -9999]",
         "ouverture du flux d'entrée : entrée occupée par un autre programme"},
        {"ouverture du flux d'entrée : Unanticipated host error [PaErrorCode -9999]",
         "ouverture du flux d'entrée : erreur du pilote de l'entrée"},
        {"Invalid number of channels [PaErrorCode -9998]", "nombre de canaux refusé par l'entrée"},
        {"démarrage du flux audio : Device unavailable [PaErrorCode -9985]",
         "démarrage du flux audio : entrée indisponible (occupée ou débranchée)"},
        {"ouverture du flux d'entrée : Invalid sample rate [PaErrorCode -9997]",
         "ouverture du flux d'entrée : fréquence d'échantillonnage refusée par l'entrée"},
        {"ouverture du flux d'entrée : Internal PortAudio error [PaErrorCode -9986]",
         "ouverture du flux d'entrée : erreur de la bibliothèque de son"},
        {"\x1b[31mle serveur de son\r ne répond pas\x1b[0m\nsuite", "[31mle serveur de son ne répond pas[0m"},
        {"\x1b\r\x07", "refusée"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.refus);
        auto b = machine();
        b->factice.fixer_refus([&](const BackendFactice::Ouverture& o) -> std::optional<std::string> {
            if (o.parametres.peripherique == 3) return c.refus;
            return std::nullopt;
        });
        essai::CaptureJournal journal({.noms = {"vistrel.audio.source"}, .racine_debug = true});
        SondeEntrees sonde(b, {}, etat_micro(std::nullopt));
        sonde.demarrer();
        EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{3, c.verdict}}));
        EXPECT_EQ(journal.messages("vistrel.audio.source", journal::Niveau::INFO),
                  (std::vector<std::string>{"Sonde : entrée 3 inutilisable — " + c.verdict}));
        if (c.refus.find("[PaErrorCode") != std::string::npos)
            EXPECT_EQ(journal.compter_contenant("PaErrorCode", journal::Niveau::DEBUG), 1);
    }
}

TEST(Sonde, DemarrageRefuseNonGarde) {
    auto b = machine();
    b->factice.fixer_echec_demarrage("Stream refused");
    SondeEntrees sonde(b, {}, etat_micro(std::nullopt));
    sonde.demarrer();
    EXPECT_TRUE(sonde.actives().empty());
    EXPECT_EQ(sonde.erreurs().at(2), "Stream refused");
    EXPECT_EQ(b->factice.flux_ouverts(), 0);  // a stream that did not start is closed
}

// A driver whose start never returns (an ALSA device the sound server cannot record from) holds
// its opening's thread only: past the bound the input is said not to answer and left out, the
// others open, the stop does not wait for it, and what it opens late is closed by its thread,
// also once the probe is gone.
TEST(Sonde, EntreeQuiNeRepondPasLaisseeDeCote) {
    auto b = machine();
    b->factice.fixer_demarrage_bloque({2});
    essai::CaptureJournal journal({.noms = {"vistrel.audio.source"}});
    {
        SondeEntrees sonde(b, {}, etat_micro(std::nullopt), 2.0);
        sonde.demarrer();
        EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{3}));
        EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{2, std::string(NE_REPOND_PAS)}}));
        EXPECT_EQ(b->factice.demarrages_bloques(), 1);
        EXPECT_EQ(journal.messages("vistrel.audio.source", journal::Niveau::WARNING),
                  (std::vector<std::string>{"Sonde : entrée 2 (Micro A (USB)) ne répond pas en 2.0 s — laissée de côté"}));
        // Not tried again by this probe: one more thread would only be left behind.
        sonde.demarrer();
        EXPECT_EQ(entrees_ouvertes(b->factice), (std::vector<int>{2, 3}));
        EXPECT_EQ(sonde.erreurs().at(2), NE_REPOND_PAS);
        EXPECT_EQ(sonde.niveaux().count(2), 0u);
        sonde.arreter();
        EXPECT_TRUE(sonde.actives().empty());
        EXPECT_EQ(b->factice.flux_ouverts(), 1);  // the one its thread still waits on
    }
    // The driver answers at last, after the probe is gone: its thread closes the stream.
    b->factice.fixer_blocs({{std::vector<std::int16_t>(441, 1000), 0}});
    b->factice.fixer_demarrage_bloque({});
    bool ferme = false;
    for (int i = 0; i < 2000 && !ferme; ++i) {
        ferme = b->factice.flux_ouverts() == 0;
        if (!ferme) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ferme);
    EXPECT_EQ(b->factice.demarrages_bloques(), 0);
}

// Once an input that did not answer holds the library for good, the probe closed and opened
// again (the panel reopened) still says that input does not answer, tries no other input, and
// says the held library once in the engine log; the list is not read as empty.
TEST(Sonde, RouverteQuandLaBibliothequeEstTenue) {
    auto b = machine();
    b->factice.fixer_demarrage_bloque({2});
    essai::CaptureJournal journal({.noms = {"vistrel.audio.source"}});
    const std::map<std::int64_t, std::string> muette = {{2, std::string(NE_REPOND_PAS)}};
    {
        SondeEntrees sonde(b, {}, etat_micro(std::nullopt), 0.5);
        sonde.demarrer();
        ASSERT_EQ(sonde.erreurs(), muette);
        sonde.arreter();
        EXPECT_EQ(sonde.erreurs(), muette);
        b->factice.fixer_tenue(true);
        const std::size_t ouvertures = b->factice.ouvertures().size();
        sonde.demarrer();
        sonde.demarrer();
        EXPECT_TRUE(sonde.tenue());
        EXPECT_EQ(sonde.erreurs(), muette);
        EXPECT_TRUE(sonde.actives().empty());
        EXPECT_EQ(b->factice.ouvertures().size(), ouvertures);
        EXPECT_EQ(journal.compter("Sonde : " + std::string(SON_TENU)), 1);
        EXPECT_FALSE(peripheriques_si_libre(std::nullopt, "input", b));
        EXPECT_TRUE(peripheriques(std::nullopt, "input", b).empty());
        b->factice.fixer_tenue(false);
        EXPECT_EQ(peripheriques_si_libre(std::nullopt, "input", b)->size(), peripheriques(std::nullopt, "input", b).size());
    }
    b->factice.fixer_demarrage_bloque({});
}

// The panel closed while an opening of the probe hangs: the start gives up at once (the sound queue
// goes on to the probe's closing), the input is not taken for one that never answers, and what it
// opened late is closed. Both openings hang: they run at once.
TEST(Sonde, AbandonneePendantUneOuvertureQuiPend) {
    auto b = machine();
    b->factice.fixer_demarrage_bloque({2, 3});
    SondeEntrees sonde(b, {}, etat_micro(std::nullopt), 60.0);
    auto debut = std::async(std::launch::async, [&] { sonde.demarrer(); });
    ASSERT_TRUE(essai::attendre([&] { return b->factice.demarrages_bloques() == 2; }, 10.0));
    sonde.abandonner();
    EXPECT_EQ(debut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    debut.get();
    EXPECT_TRUE(sonde.actives().empty());
    EXPECT_TRUE(sonde.erreurs().empty());
    b->factice.fixer_demarrage_bloque({});
    EXPECT_TRUE(essai::attendre([&] { return b->factice.flux_ouverts() == 0; }, 10.0));
    // The next start is a start of its own.
    sonde.demarrer();
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{2, 3}));
    sonde.arreter();
}

// The machine renumbered while the probe listens (the alias gone, every device one index lower,
// a new input where "Ligne B" stood): each input's level and reason go with its name to its group's
// new index at the next reading handed to the probe, and a start opens the new input, never taking
// it for the one that stood there. One no longer listed has neither; a reading begun before the
// last one changes nothing.
TEST(Sonde, RenumeroteeChaqueEntreeGardeSonNom) {
    auto b = machine();
    b->factice.fixer_refus([](const BackendFactice::Ouverture& o) -> std::optional<std::string> {
        if (o.parametres.nom == "Ligne B") return "Device unavailable";
        return std::nullopt;
    });
    SondeEntrees sonde(b, HorlogeManuelle{}.fonction(), etat_micro(std::nullopt));
    sonde.demarrer();
    ASSERT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{2, -100.0}}));
    ASSERT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{3, "Device unavailable"}}));
    std::vector<InfoHote> h(3);
    h[MME].nom = "MME";
    h[DS].nom = "Windows DirectSound";
    h[WASAPI].nom = "Windows WASAPI";
    b->factice.fixer_peripheriques({appareil(0, "Micro A (USB)", MME, 1, 0), appareil(1, "Micro A (USB)", WASAPI, 1, 0),
                                    appareil(2, "Ligne B", WASAPI, 2, 0, 48000), appareil(3, "Micro C", WASAPI, 1, 0),
                                    appareil(4, "Micro A (USB)", DS, 1, 0), appareil(5, "Haut-parleurs", WASAPI, 0, 2)},
                                   h, 1, 5);
    const LectureTables renumerotees = lire_tables(*b, nullptr);
    ASSERT_EQ(renumerotees.issue, LectureTables::Issue::lue);
    // Until a reading is handed over, the probe says what its own start read.
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{2, -100.0}}));
    const double lue_s = monotone_s();
    sonde.suivre(renumerotees.tables, lue_s);
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{1, -100.0}}));
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{2, "Device unavailable"}}));
    sonde.demarrer();
    EXPECT_EQ(entrees_ouvertes(b->factice), (std::vector<int>{2, 2, 3, 3}));
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{1, -100.0}, {3, -100.0}}));
    EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{2, "Device unavailable"}}));

    // "Ligne B" gone, "Micro C" one index lower.
    b->factice.fixer_peripheriques({appareil(0, "Micro A (USB)", MME, 1, 0), appareil(1, "Micro A (USB)", WASAPI, 1, 0),
                                    appareil(2, "Micro C", WASAPI, 1, 0), appareil(3, "Micro A (USB)", DS, 1, 0),
                                    appareil(4, "Haut-parleurs", WASAPI, 0, 2)},
                                   h, 1, 4);
    const LectureTables sans_ligne = lire_tables(*b, nullptr);
    ASSERT_EQ(sans_ligne.issue, LectureTables::Issue::lue);
    sonde.suivre(sans_ligne.tables, lue_s + 1.0);
    EXPECT_TRUE(sonde.erreurs().empty());
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{1, -100.0}, {2, -100.0}}));
    sonde.suivre(renumerotees.tables, lue_s);
    EXPECT_TRUE(sonde.erreurs().empty());
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{1, -100.0}, {2, -100.0}}));
    sonde.arreter();
}

TEST(Sonde, NiveauxSuiventLeTempsReelEntreLesLectures) {
    // Half full scale for 4410 frames, then nothing more.
    auto b = machine();
    b->factice.fixer_blocs({{std::vector<std::int16_t>(4410, 16384), 0}});
    HorlogeManuelle horloge;
    SondeEntrees sonde(b, horloge.fonction(), etat_micro(std::nullopt));
    sonde.demarrer();
    ASSERT_TRUE(b->factice.attendre_blocs(2, 10.0));
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{2, -6.0}, {3, -6.0}}));

    // Reads 10 ms apart: the level holds through half a second of absence.
    for (int i = 0; i < 20; ++i) {
        horloge.avancer(0.01);
        EXPECT_EQ(sonde.niveaux().at(2), -6.0) << i;
    }
    // Reads 100 ms apart: after the hold (0.5 s of absence, 0.2 s of it gone already), the
    // level falls to silence over the integration time.
    std::vector<double> niveaux;
    for (int i = 0; i < 6; ++i) {
        horloge.avancer(0.1);
        niveaux.push_back(sonde.niveaux().at(2));
    }
    EXPECT_EQ(niveaux[0], -6.0);
    EXPECT_EQ(niveaux[1], -6.0);
    EXPECT_LT(niveaux[3], -6.0);
    EXPECT_EQ(niveaux[5], -100.0);
    sonde.arreter();
    EXPECT_TRUE(sonde.niveaux().empty());
}

TEST(Sonde, PremiereLectureSansDuree) {
    // An input that delivered nothing reads silence at once, from its first read: its level is
    // an entry, never a missing one.
    auto b = machine();
    SondeEntrees sonde(b, HorlogeManuelle{}.fonction(), etat_micro(std::nullopt));
    sonde.demarrer();
    EXPECT_EQ(sonde.niveaux(), (std::map<std::int64_t, double>{{2, -100.0}, {3, -100.0}}));
}

// How many openings of the input at `index` the fake library has had.
int ouvertures_de(const BackendFactice& f, int index) {
    int n = 0;
    for (const int i : entrees_ouvertes(f)) n += i == index;
    return n;
}

// An input set aside because its start never returned is not tried again while the probe stays
// open, nor when it is opened again while that start still hangs (never a second opening beside
// it); once that one is over, the probe opened again tries it and it opens.
TEST(Sonde, LaisseeDeCoteEssayeeDeNouveauALaReouverture) {
    auto b = machine();
    b->factice.fixer_demarrage_bloque({2});
    const std::map<std::int64_t, std::string> muette = {{2, std::string(NE_REPOND_PAS)}};
    SondeEntrees sonde(b, {}, etat_micro(std::nullopt), 0.3);
    sonde.demarrer();
    ASSERT_EQ(sonde.erreurs(), muette);
    sonde.demarrer();
    EXPECT_EQ(ouvertures_de(b->factice, 2), 1);
    sonde.arreter();
    EXPECT_EQ(sonde.erreurs(), muette);

    sonde.demarrer();
    EXPECT_EQ(ouvertures_de(b->factice, 2), 1);
    EXPECT_EQ(b->factice.demarrages_bloques(), 1);
    EXPECT_EQ(sonde.erreurs(), muette);
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{3}));
    sonde.arreter();

    // The driver answers: the start that hung returns, and its thread closes what it opened.
    b->factice.fixer_demarrage_bloque({});
    ASSERT_TRUE(essai::attendre([&] { return b->factice.flux_ouverts() == 0; }, 10.0));
    sonde.demarrer();
    EXPECT_EQ(ouvertures_de(b->factice, 2), 2);
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(sonde.erreurs().empty());
    sonde.arreter();
}

// The sound library as its helpers run it: each input's opening first waits its turn behind other
// helpers' initialisations (`tour_s`), then runs in a process of its own, whose life the test
// holds (`processus`) after the opening is over.
class BackendEnFile final : public AudioBackend {
public:
    explicit BackendEnFile(std::shared_ptr<BackendControle> b) : b_(std::move(b)) {}

    std::atomic<double> tour_s{0.0};
    std::mutex m;
    std::map<int, std::vector<std::shared_ptr<int>>> processus;  // by device

    void initialiser() override { b_->initialiser(); }
    std::vector<InfoPeripherique> peripheriques() override { return b_->peripheriques(); }
    std::vector<InfoHote> hotes() override { return b_->hotes(); }
    InfoPeripherique peripherique(int index) override { return b_->peripherique(index); }
    std::optional<int> entree_defaut() override { return b_->entree_defaut(); }
    std::optional<int> sortie_defaut() override { return b_->sortie_defaut(); }
    bool tenue() const override { return b_->tenue(); }
    std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, RappelEntree rappel) override {
        return b_->ouvrir_entree(p, std::move(rappel));
    }
    std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) override {
        return b_->ouvrir_sortie(p, std::move(rappel));
    }
    std::unique_ptr<FluxAudio> ouvrir_entree_suivie(const ParametresFlux& p, RappelEntree rappel,
                                                    std::shared_ptr<Abandon> abandon, const SuiviOuverture& suivi) override {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(tour_s.load());
        while (std::chrono::steady_clock::now() < fin) {
            if (abandon && abandon->abandonne()) throw ErreurAbandon();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto vie = std::make_shared<int>(0);
        {
            std::lock_guard l(m);
            processus[p.peripherique.value_or(-1)].push_back(vie);
        }
        if (suivi.lancee) suivi.lancee(vie);
        if (suivi.engagee) suivi.engagee();
        return b_->ouvrir_entree_abandonnable(p, std::move(rappel), std::move(abandon));
    }

private:
    std::shared_ptr<BackendControle> b_;
};

// Each opening waits its turn longer than the bound: that wait is not its driver's silence, and
// every input opens. A driver that never answers is still said so once its own work has begun.
TEST(Sonde, LAttenteDeSonTourNEstPasLeSilenceDuPilote) {
    auto b = machine();
    auto file = std::make_shared<BackendEnFile>(b);
    file->tour_s = 1.0;
    essai::CaptureJournal journal({.noms = {"vistrel.audio.source"}});
    {
        SondeEntrees sonde(file, {}, etat_micro(std::nullopt), 0.5);
        sonde.demarrer();
        EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{2, 3}));
        EXPECT_TRUE(sonde.erreurs().empty());
        sonde.arreter();
        b->factice.fixer_demarrage_bloque({2});
        sonde.demarrer();
        EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{3}));
        EXPECT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{2, std::string(NE_REPOND_PAS)}}));
        sonde.arreter();
    }
    EXPECT_EQ(journal.compter("Sonde : entrée 2 (Micro A (USB)) ne répond pas en 0.5 s — laissée de côté"), 1);
    b->factice.fixer_demarrage_bloque({});
}

// The helper of an opening set aside outlives its thread (ended only once out of its work): the
// probe opened again tries that input only once that helper is gone, never beside it.
TEST(Sonde, JamaisDeuxAidesPourUneEntree) {
    auto b = machine();
    auto file = std::make_shared<BackendEnFile>(b);
    b->factice.fixer_demarrage_bloque({2});
    SondeEntrees sonde(file, {}, etat_micro(std::nullopt), 2.0);
    sonde.demarrer();
    ASSERT_EQ(sonde.erreurs(), (std::map<std::int64_t, std::string>{{2, std::string(NE_REPOND_PAS)}}));
    sonde.arreter();
    b->factice.fixer_demarrage_bloque({});
    ASSERT_TRUE(essai::attendre([&] { return b->factice.flux_ouverts() == 0; }, 10.0));
    // Its thread is over, its helper not yet.
    std::shared_ptr<int> aide_de_2;
    {
        std::lock_guard l(file->m);
        ASSERT_EQ(file->processus[2].size(), 1u);
        aide_de_2 = file->processus[2].front();
        file->processus.clear();
    }
    sonde.demarrer();
    EXPECT_EQ(ouvertures_de(b->factice, 2), 1);
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(sonde.erreurs().at(2), NE_REPOND_PAS);
    sonde.arreter();
    // Gone while the probe waits for it: tried at once.
    auto debut = std::async(std::launch::async, [&] { sonde.demarrer(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    aide_de_2.reset();
    debut.get();
    EXPECT_EQ(ouvertures_de(b->factice, 2), 2);
    EXPECT_EQ(sonde.actives(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(sonde.erreurs().empty());
    sonde.arreter();
}

}  // namespace
}  // namespace vistrel::audio
