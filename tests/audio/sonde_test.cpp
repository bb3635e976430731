#include "vistrel/audio/sonde.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/backend_controle.hpp"
#include "pairs/capture_journal.hpp"

namespace vistrel::audio {
namespace {

using essai::BackendControle;

constexpr int MME = 0, DS = 1, WASAPI = 2;

InfoPeripherique appareil(int index, std::string nom, int hote, int entrees, int sorties, double taux = 44100) {
    InfoPeripherique p;
    p.index = index;
    p.nom = std::move(nom);
    p.hote = hote;
    p.max_entrees = entrees;
    p.max_sorties = sorties;
    p.taux_defaut = taux;
    return p;
}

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

}  // namespace
}  // namespace vistrel::audio
