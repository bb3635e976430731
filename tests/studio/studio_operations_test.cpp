// The operator's controls: selection, preview, takes and the default transition with its pin;
// the framing rules rebuilt whole on every change, the overlay switches and the camera names.
#include <gtest/gtest.h>

#include "studio/essai_studio.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::studio {
namespace {

using journal::Niveau;

// Every test starts with two open cameras, "Autel" on programme and "Bas-côté" on preview. The
// tests act through the control room's public operations, then check the mixer or the framing
// rules, and use sauve() to tell the operations that save preferences from those that do not.
class Operations : public essai_studio::Regie {
protected:
    void SetUp() override {
        essai_studio::Regie::SetUp();
        a = ajouter("Autel", "rtsp://127.0.0.1:9/a");
        b = ajouter("Bas-côté", "rtsp://127.0.0.1:9/b");
        Studio& s = ouvrir();
        s.open_camera(a);
        s.open_camera(b);
    }
    IdCamera id(std::int64_t v) const { return static_cast<int>(v); }
    // Whether the operations since the last call saved: the flush waits for a write in progress
    // and writes what still waits, so every save shows in the count of writes.
    bool sauve() {
        studio->vider_prefs();
        // The count is compared with the one seen last and then stored, so each call covers just
        // the operations since the previous one. Tests also call it without reading the result, to
        // absorb earlier writes.
        const auto n = studio->_prefs_ecrivain->ecritures();
        const bool oui = n != ecritures_vues;
        ecritures_vues = n;
        return oui;
    }
    // This returns all the information lines of the control room, not just the takes, so callers
    // look at the last line or compare the number of lines.
    std::vector<std::string> takes() { return journal->messages("vistrel.studio.studio", Niveau::INFO); }
    std::int64_t a = 0, b = 0;
    std::int64_t ecritures_vues = 0;
};

TEST_F(Operations, SelectionAndItsRuntime) {
    Studio& s = *studio;
    s.select(b);
    EXPECT_EQ(s.selected.load(), id(b));
    EXPECT_EQ(s.selected_runtime(), s.runtime(b));
    s.select(1234);  // never used
    EXPECT_EQ(s.selected.load(), id(b));
    s.select(std::nullopt);
    EXPECT_EQ(s.selected.load(), std::nullopt);
    // With nothing selected, the programme camera's runtime stands in; once both cameras are
    // closed there is none left and the result is null.
    EXPECT_EQ(s.selected_runtime(), s.runtime(a));  // the programme's
    s.close_camera(a);
    s.close_camera(b);
    EXPECT_EQ(s.selected_runtime(), nullptr);
    EXPECT_FALSE(sauve());
}

TEST_F(Operations, PreviewBus) {
    Studio& s = *studio;
    s.preview(a);  // the programme camera is not put on preview
    EXPECT_EQ(s.mixer.pvw(), id(b));
    // An id that is not open is ignored and the preview keeps its camera, whereas an empty value
    // clears it.
    s.preview(99);
    EXPECT_EQ(s.mixer.pvw(), id(b));
    s.preview(std::nullopt);
    EXPECT_EQ(s.mixer.pvw(), std::nullopt);
    s.preview(b);
    EXPECT_EQ(s.mixer.pvw(), id(b));
    EXPECT_FALSE(sauve());
}

TEST_F(Operations, TakeReportsTheNewProgramme) {
    Studio& s = *studio;
    ASSERT_TRUE(s.take());
    EXPECT_EQ(s.mixer.pgm(), id(b));
    EXPECT_EQ(s.mixer.pvw(), id(a));
    // The log line names the cameras by id, while the message to the page uses the name from the
    // book.
    EXPECT_EQ(takes().back(), "TAKE " + std::to_string(a) + " → " + std::to_string(b));
    EXPECT_EQ(page("info").back(), "À l'antenne : Bas-côté");
    EXPECT_FALSE(sauve());
}

TEST_F(Operations, TakeWithNothingToSend) {
    Studio& s = *studio;
    s.preview(std::nullopt);
    const auto lignes = takes().size();
    EXPECT_FALSE(s.take());
    EXPECT_EQ(takes().size(), lignes);
    EXPECT_EQ(s.mixer.pgm(), id(a));
    // Remembered even though nothing went to air.
    EXPECT_FALSE(s.take("mix", true));
    EXPECT_EQ(s.mixer.transition(), "mix");
    EXPECT_TRUE(sauve());
}

TEST_F(Operations, RememberedTakeAndThePin) {
    Studio& s = *studio;
    s.pin_transition("dip");
    // Absorbs the write caused by the pin, so that the check below speaks for the take alone.
    sauve();
    ASSERT_TRUE(s.take("mix", true));
    // Here kind() is what this take plays and transition() is the default. The pin protects the
    // default: the mix goes to air, "dip" stays, and nothing is saved.
    EXPECT_EQ(s.mixer.kind(), "mix");
    EXPECT_EQ(s.mixer.transition(), "dip");
    EXPECT_FALSE(sauve());
    s.pin_transition(std::nullopt);
    EXPECT_FALSE(s.transition_pinned);
    EXPECT_EQ(s.mixer.transition(), "dip");
    // Unpinned, a kind outside the kinds keeps the default, still saves, and plays the default.
    s.mixer.set_program(id(a));
    // Together with the line above, this puts a back on programme and b on preview, so the next
    // take has something to send.
    s.preview(b);
    sauve();
    ASSERT_TRUE(s.take("wipe", true));
    EXPECT_EQ(s.mixer.transition(), "dip");
    EXPECT_EQ(s.mixer.kind(), "dip");
    EXPECT_TRUE(sauve());
}

TEST_F(Operations, PinStateMachine) {
    Studio& s = *studio;
    s.pin_transition("mix");
    EXPECT_TRUE(s.transition_pinned);
    EXPECT_EQ(s.mixer.transition(), "mix");
    // Pinning the kind already pinned releases the pin, while pinning another kind moves it.
    // set_transition changes the default and leaves the pin in place, and an unknown kind such as
    // "fondu" releases the pin without touching the default.
    s.pin_transition("mix");
    EXPECT_FALSE(s.transition_pinned);
    EXPECT_EQ(s.mixer.transition(), "mix");
    s.pin_transition("dip");
    s.pin_transition("cut");
    EXPECT_TRUE(s.transition_pinned);
    EXPECT_EQ(s.mixer.transition(), "cut");
    s.set_transition("mix");
    EXPECT_TRUE(s.transition_pinned);
    EXPECT_EQ(s.mixer.transition(), "mix");
    s.pin_transition("fondu");
    EXPECT_FALSE(s.transition_pinned);
    EXPECT_EQ(s.mixer.transition(), "mix");
    EXPECT_TRUE(sauve());
}

TEST_F(Operations, TransitionDurationTable) {
    struct Cas {
        Json ms;
        double attendu;
    };
    // The rows run in order on one control room, so they must not be shuffled: "abc" expects the
    // 0.75 set by the row before it. Milliseconds become seconds held between 0 and 10, so -5
    // gives 0.0 and 60000 gives 10.0, and a number written as text is read.
    const Cas cas[] = {{750, 0.75}, {"abc", 0.75}, {-5, 0.0}, {60000, 10.0}, {"1250", 1.25}, {"NaN", 0.0},
                       {Json::array(), 0.0}, {Json(), 0.0}};
    Studio& s = *studio;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ms.dump());
        s.set_transition(std::nullopt, c.ms);
        EXPECT_DOUBLE_EQ(s.mixer.duration(), c.attendu);
        EXPECT_TRUE(sauve());
    }
    s.set_transition(std::nullopt, 750);
    s.vider_prefs();
    EXPECT_EQ(fichier_prefs()["transition_ms"], 750);
    // An unknown kind leaves the default at "cut", and the call still saves.
    s.set_transition("sauter");
    EXPECT_EQ(s.mixer.transition(), "cut");
    EXPECT_TRUE(sauve());
}

// ---- framing rules ---------------------------------------------------------------------------

TEST_F(Operations, RulesRebuiltSharedAndSaved) {
    Studio& s = *studio;
    auto avant = s.cadrage.load();
    auto courbe_avant = avant->courbe;
    // The old curve and its contents are kept to show, further down, that the change did not edit
    // an object other holders may still be reading.
    const Json forme_avant = courbe_avant->to_dict();
    // One case of each sort: 0.5 is brought down to the limit of 0.3, an unknown size becomes
    // "taille", a head height of 0.01 becomes no value, and the unknown key is ignored.
    s.set_cadrage(Json::parse(R"({"zoom_marge": 0.5, "taille": "immense", "hauteur_tete": 0.01, "inconnu": 3})"));
    auto apres = s.cadrage.load();
    EXPECT_NE(apres, avant);
    EXPECT_DOUBLE_EQ(apres->zoom_marge, 0.3);
    EXPECT_EQ(apres->taille, "taille");
    EXPECT_EQ(apres->hauteur_tete, std::nullopt);
    // The snapshot needs a name of its own. Dereferencing the returned pointer directly in the
    // loop could let the map be destroyed while it is being walked.
    const auto runtimes = s.runtimes();
    for (const auto& [i, rt] : *runtimes) EXPECT_EQ(rt->cadrage.load(), apres);
    EXPECT_EQ(courbe_avant->to_dict(), forme_avant);
    EXPECT_TRUE(sauve());
    EXPECT_EQ(fichier_prefs()["cadrage"]["zoom_marge"], 0.3);

    s.set_cadrage(Json::parse(R"({"zoom_marge": "beaucoup"})"));
    // An unreadable number goes to 0.08, not back to the 0.3 in force just before.
    EXPECT_DOUBLE_EQ(s.cadrage.load()->zoom_marge, 0.08);
    // Nothing known: the same values, a new object, saved anyway.
    auto meme = s.cadrage.load();
    s.set_cadrage(Json::object());
    EXPECT_NE(s.cadrage.load(), meme);
    EXPECT_EQ(*s.cadrage.load(), *meme);
    EXPECT_TRUE(sauve());
}

TEST_F(Operations, CurveChangesOnlyThroughPointsAndSoftness) {
    Studio& s = *studio;
    s.cadrage_point(0.2, 0.4);
    s.set_cadrage(Json::parse(R"({"douceur": 0.5})"));
    auto c = s.cadrage.load()->courbe_ou_defaut();
    EXPECT_DOUBLE_EQ(c.douceur(), 0.5);
    ASSERT_EQ(c.points().size(), 1u);
    // A whole curve passed under "courbe" is ignored. If it were read, the point would disappear
    // and the softness would become 1.
    s.set_cadrage(Json::parse(R"({"courbe": {"points": [], "douceur": 1}})"));
    EXPECT_EQ(s.cadrage.load()->courbe_ou_defaut().points().size(), 1u);
    EXPECT_DOUBLE_EQ(s.cadrage.load()->courbe_ou_defaut().douceur(), 0.5);
    // The list replaces the existing points instead of adding to them, which is why two are left
    // and not three.
    s.set_cadrage(Json::parse(R"({"points": [[0.1, 0.3], [0.5, 0.6]]})"));
    EXPECT_EQ(s.cadrage.load()->courbe_ou_defaut().points().size(), 2u);
}

TEST_F(Operations, DepthCurvePoints) {
    Studio& s = *studio;
    s.cadrage_point(0.2, 0.4);
    auto tenue = s.cadrage.load()->courbe;  // what a controller holds
    // At 0.21 the new point is close enough to the one at 0.2 to replace it. The curve held in
    // tenue still reads 0.4, because the change was made on another curve.
    s.cadrage_point(0.21, 0.5);
    auto pts = s.cadrage.load()->courbe_ou_defaut().points();
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_DOUBLE_EQ(pts[0].first, 0.21);
    EXPECT_DOUBLE_EQ(pts[0].second, 0.5);
    EXPECT_DOUBLE_EQ(tenue->points().at(0).second, 0.4);
    sauve();
    auto avant = s.cadrage.load();
    // A null value without the removal flag adds no point, yet the rules are still rebuilt and
    // saved.
    s.cadrage_point(0.6, Json());
    EXPECT_NE(s.cadrage.load(), avant);
    EXPECT_EQ(s.cadrage.load()->courbe_ou_defaut().points().size(), 1u);
    EXPECT_TRUE(sauve());
    // With the flag, the removal also works by nearness: asking for 0.2 removes the point at 0.21.
    s.cadrage_point(0.2, Json(), true);
    EXPECT_TRUE(s.cadrage.load()->courbe_ou_defaut().points().empty());
    EXPECT_TRUE(sauve());
    // Unreadable numbers reach the caller before anything changes.
    auto fixe = s.cadrage.load();
    EXPECT_THROW(s.cadrage_point("grand", 0.4), ErreurValeur);
    EXPECT_THROW(s.cadrage_point(0.3, "haut"), ErreurValeur);
    EXPECT_EQ(s.cadrage.load(), fixe);
    EXPECT_FALSE(sauve());
}

TEST_F(Operations, OverlaySwitchesAndNames) {
    Studio& s = *studio;
    // The return value tells whether the switch exists, not its new state. Values are read by
    // their truth: 1 turns the overlay on and an empty text turns it off, while the unknown
    // "grille" is refused, not saved and not added.
    EXPECT_TRUE(s.set_incrustation("suivi", 1));
    EXPECT_TRUE(s.incrustations["suivi"].get<bool>());
    EXPECT_TRUE(sauve());
    EXPECT_FALSE(s.set_incrustation("grille", true));
    EXPECT_FALSE(sauve());
    EXPECT_TRUE(s.set_incrustation("suivi", ""));
    EXPECT_FALSE(s.incrustations["suivi"].get<bool>());
    EXPECT_EQ(s.incrustations.size(), 3u);

    EXPECT_EQ(s._name(a), "Autel");
    EXPECT_EQ(s._name(std::nullopt), "—");
    EXPECT_EQ(s._name(0), "—");
    s.close_camera(b);
    EXPECT_EQ(s._name(b), "—");
}

}  // namespace
}  // namespace vistrel::studio
