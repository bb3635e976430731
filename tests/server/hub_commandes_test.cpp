/*
 * Drives a Hub through its public calls and checks three things it keeps: a bounded command queue,
 * a numbered ring of page log lines, and the server's recent delay. Commands go in through
 * push_command and come out together through drain_commands, so a test fills the queue, sends one
 * command too many and compares the whole drained list. Capture records what reaches the loggers
 * meanwhile, which shows whether a command was reported lost or folded silently. Where time
 * matters, a HorlogeEssai is handed to the hub and moved by hand, so the one-second and
 * half-second limits are met exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::server {
namespace {

using journal::Niveau;

// Keeps the records of the hub's two loggers while a test runs.
class Capture : public essai::CaptureJournal {
public:
    Capture() : CaptureJournal({.noms = {"regie", "vistrel.server.hub"}}) {}
};

Json stop() { return Json{{"action", "stop"}}; }
// The number n makes one ordinary command distinguishable from the next, so a comparison shows
// which of several "select" commands was given up.
Json ordinaire(int n) { return Json{{"action", "select"}, {"n", n}}; }

// A full queue of stop orders of the three kinds, as pushed.
std::vector<Json> remplir_d_arrets(Hub& hub) {
    // Pushes exactly 64 commands, the default bound, so the next push is the first that finds the
    // queue full. The remainder of i by 3 gives 22 plain stops (0 to 63), 21 divert_stop (1 to 61)
    // and 21 camera stops for cameras 2, 5, up to 62. Nothing folds before the queue is full, so
    // the returned list is also what a drain gives back.
    std::vector<Json> v;
    for (int i = 0; i < 64; ++i) {
        v.push_back(i % 3 == 0   ? stop()
                    : i % 3 == 1 ? Json{{"action", "divert_stop"}, {"i", i}}
                                 : Json{{"action", "camera_ptz"}, {"kind", "stop"}, {"camera_id", i}});
        hub.push_command(v.back());
    }
    return v;
}

// Pairs a command's JSON text with whether it must count as a stop order. An absent speed counts
// as zero, but a null one does not; false counts as zero and true does not; text and lists never
// count as zero. An absent kind is read as a move, while a null or unknown kind is no stop. A
// command that is not an object is expected to answer false rather than throw.
TEST(OrdreArret, Regles) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    struct Cas {
        const char* commande;
        bool arret;
    };
    const std::vector<Cas> cas = {
        {R"({"action": "stop"})", true},
        {R"({"action": "stop", "camera_id": 2})", true},
        {R"({"action": "divert_stop"})", true},
        {R"({"action": "video_stop", "id": "x"})", true},
        {R"({"action": "camera_ptz", "kind": "stop", "pan": 0.9})", true},
        {R"({"action": "camera_ptz", "kind": "stop", "speed": "vite"})", true},
        {R"({"action": "camera_ptz", "kind": "move", "pan": 0, "tilt": 0})", true},
        {R"({"action": "camera_ptz", "kind": "move", "pan": 0.0, "tilt": -0.0})", true},
        {R"({"action": "camera_ptz", "kind": "move", "pan": false, "tilt": 0})", true},
        {R"({"action": "camera_ptz", "kind": "move"})", true},
        {R"({"action": "camera_ptz", "pan": 0.0})", true},  // kind absent: a move
        {R"({"action": "camera_ptz", "pan": null})", false},
        {R"({"action": "camera_ptz", "kind": "move", "pan": 0, "tilt": 0.2})", false},
        {R"({"action": "camera_ptz", "kind": "move", "pan": 0.4, "tilt": 0})", false},
        {R"({"action": "camera_ptz", "kind": "move", "pan": true})", false},
        {R"({"action": "camera_ptz", "kind": "move", "pan": "0"})", false},
        {R"({"action": "camera_ptz", "kind": "move", "pan": [0]})", false},
        {R"({"action": "camera_ptz", "kind": "move", "pan": NaN})", false},
        {R"({"action": "camera_ptz", "kind": "zoom", "speed": 0})", true},
        {R"({"action": "camera_ptz", "kind": "zoom", "pan": 0.5})", true},  // speed absent
        {R"({"action": "camera_ptz", "kind": "zoom", "speed": -0.3})", false},
        {R"({"action": "camera_ptz", "kind": "zoom", "speed": null})", false},
        {R"({"action": "camera_ptz", "kind": null})", false},
        {R"({"action": "camera_ptz", "kind": "Stop"})", false},
        {R"({"action": "camera_ptz", "kind": "tourner"})", false},
        {R"({"action": "camera_ptz", "kind": 0})", false},
        {R"({"action": "STOP"})", false},
        {R"({"action": "select", "camera_id": 1})", false},
        {R"({"kind": "stop"})", false},
        {R"({"action": null})", false},
        {R"({"action": ["stop"]})", false},
        {R"(["stop"])", false},
        {R"("stop")", false},
        {R"(null)", false},
    };
    for (const auto& c : cas) {
        const Json j = lire_json(c.commande);
        EXPECT_EQ(est_ordre_arret(j), c.arret) << c.commande;
        // The hub's own check must agree with the free function on the same inputs, since the
        // queue's choice between folding and giving up a command rests on this distinction.
        EXPECT_EQ(Hub::_est_arret(j), c.arret) << c.commande;
    }
    // Builds the NaN directly as a value instead of parsing it from text. NaN compares unequal to
    // zero, so a pan of NaN is not a stop even with tilt at 0.
    EXPECT_FALSE(est_ordre_arret(Json{{"action", "camera_ptz"}, {"pan", NaN}, {"tilt", 0}}));
}

TEST(FileCommandes, PleineDArretsRefuseUnOrdreOrdinaire) {
    Capture capture;
    Hub hub;
    // Wrapping the list in a Json array lets one comparison cover the contents and the order of
    // all 64 commands.
    const Json avant = Json(remplir_d_arrets(hub));
    // A pan of 0.4 makes this a real move, hence an ordinary command. With nothing but stop orders
    // waiting, the newcomer itself is the one lost and the queue stays untouched.
    hub.push_command(Json{{"action", "camera_ptz"}, {"kind", "move"}, {"pan", 0.4}, {"tilt", 0}});
    EXPECT_EQ(Json(hub.drain_commands()), avant);

    const auto lignes = capture.lignes();
    // One loss gives two engine lines in a fixed order: the hub's warning with the queue's bound,
    // then the "regie" copy of the page line at error level. The ring receives just the page line.
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_EQ(lignes[0].nom, "vistrel.server.hub");
    EXPECT_EQ(lignes[0].niveau, Niveau::WARNING);
    EXPECT_EQ(lignes[0].message, "File de commandes pleine (64) : « camera_ptz » perdue");
    EXPECT_EQ(lignes[1].nom, "regie");
    EXPECT_EQ(lignes[1].niveau, Niveau::ERROR);
    EXPECT_EQ(lignes[1].message, "Ordre perdu (« camera_ptz ») : la régie n'arrive plus à suivre");
    const auto journal = hub.recent_log();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].level, "error");
    EXPECT_EQ(journal[0].msg, "Ordre perdu (« camera_ptz ») : la régie n'arrive plus à suivre");
}

// Folded by kind: one plain stop and one divert_stop, each the newest at its kind's first place;
// camera 2's stop and zoom stop become its whole stop; the other cameras' stops stay.
TEST(FileCommandes, PleineDArretsPlusUnArretSePlieParGenre) {
    Capture capture;
    Hub hub;
    remplir_d_arrets(hub);
    // A zoom without a speed counts as a stop, so this is the 65th stop order. Camera 2 already
    // has a stop waiting at place 2, and the merged order is expected there rather than at the
    // end.
    hub.push_command(Json{{"action", "camera_ptz"}, {"kind", "zoom"}, {"camera_id", 2}});
    std::vector<Json> attendu = {stop(), Json{{"action", "divert_stop"}, {"i", 61}},
                                 Json{{"action", "camera_ptz"}, {"camera_id", 2}, {"kind", "stop"}}};
    // Cameras 5, 8, up to 62 have one stop apiece, so nothing merges for them: 20 entries. With
    // the three above, 65 orders come down to 23.
    for (int i = 5; i < 64; i += 3) attendu.push_back(Json{{"action", "camera_ptz"}, {"kind", "stop"}, {"camera_id", i}});
    EXPECT_EQ(Json(hub.drain_commands()), Json(attendu));
    // Folding keeps the effect of the orders, so it must not be reported as a loss in either log.
    EXPECT_TRUE(capture.lignes().empty());
    EXPECT_TRUE(hub.recent_log().empty());
}

// The id and lecture stay the same from call to call and requete alone changes, so the orders are
// of one kind and "v63" in a result tells that the last one queued survived.
Json arret_video(int i) {
    return Json{{"action", "video_stop"}, {"id", "clip"}, {"lecture", "r1"}, {"requete", "v" + std::to_string(i)}};
}
Json arret_mouvement(int i) {
    return Json{{"action", "divert_stop"}, {"divert_id", 3}, {"requete", "m" + std::to_string(i)}};
}
// The camera is taken as Json so that a case can name it by number, by text or by a floating
// value. A "move" needs zero pan and tilt to count as a stop, here given once as an integer and
// once as a floating value; a "zoom" is left without a speed, which counts as zero. The member i
// tells which order survived.
Json arret_moteurs(Json camera, int i, const char* kind = "stop") {
    Json c{{"action", "camera_ptz"}, {"camera_id", std::move(camera)}, {"kind", kind}, {"i", i}};
    if (std::string(kind) == "move") {
        c["pan"] = 0;
        c["tilt"] = 0.0;
    }
    return c;
}

// A full queue of stop orders and one more: the fold never turns one kind of stop into another,
// and loses none. The same whether one client sent them all or each came from its own
// connection.
TEST(FileCommandes, UnArretNeSePlieJamaisDansUnAutreGenre) {
    struct Cas {
        const char* nom;
        std::function<Json(int)> file;  // the i-th queued command
        Json nouvelle;
        std::vector<Json> attendu;
        std::size_t capacite = 64;
    };
    // What a camera's zoom stop and pan stop become once merged. It has no member i because it is
    // neither of the two orders, and its camera_id is the number 1 although the senders wrote "1"
    // and 1.0.
    const Json tout_stop = Json{{"action", "camera_ptz"}, {"camera_id", 1}, {"kind", "stop"}};
    // Expected lists follow one rule: a kind keeps the place of its first order and the contents
    // of its newest. In the three-camera case, camera 0 ends on i = 63, camera 1 on 61, and camera
    // 2 on the new order 64 rather than on 62; the clip stop replaces one of camera 1's zooms at
    // 40 and comes out last. With 64 different cameras there is nothing to merge by camera, so
    // their stops become one plain stop.
    const std::vector<Cas> cas = {
        {"clip d'abord, mouvement en dernier",
         [](int i) { return i == 0 ? arret_video(i) : i == 63 ? arret_mouvement(i) : stop(); }, stop(),
         {arret_video(0), stop(), arret_mouvement(63)}},
        {"mouvement d'abord, clip en dernier",
         [](int i) { return i == 0 ? arret_mouvement(i) : i == 63 ? arret_video(i) : stop(); }, stop(),
         {arret_mouvement(0), stop(), arret_video(63)}},
        {"le nouveau est le clip",
         [](int i) { return i == 5 ? arret_mouvement(i) : stop(); }, arret_video(64),
         {stop(), arret_mouvement(5), arret_video(64)}},
        {"le plus récent de chaque genre à la place du premier",
         [](int i) { return i % 2 ? arret_video(i) : arret_mouvement(i); }, arret_mouvement(64),
         {arret_mouvement(64), arret_video(63)}},
        {"clips seuls", [](int i) { return arret_video(i); }, stop(), {arret_video(63), stop()}},
        {"mouvements seuls", [](int i) { return arret_mouvement(i); }, arret_mouvement(64), {arret_mouvement(64)}},
        {"moteurs de trois caméras",
         [](int i) { return i == 40 ? arret_video(i) : arret_moteurs(i % 3, i, i % 3 == 1 ? "zoom" : "move"); },
         arret_moteurs(2, 64, "move"),
         {arret_moteurs(0, 63, "move"), arret_moteurs(1, 61, "zoom"), arret_moteurs(2, 64, "move"), arret_video(40)}},
        // Camera 1 named as "1" and as 1.0 by two senders; its zoom and pan stops together are
        // its whole stop.
        {"zoom et déplacement d'une caméra",
         [](int i) { return arret_moteurs(i % 2 ? Json("1") : Json(1.0), i, i % 2 ? "zoom" : "move"); },
         arret_mouvement(64), {tout_stop, arret_mouvement(64)}},
        // No kind to fold: the cameras' stops become one plain stop, which stops every motor.
        {"64 caméras", [](int i) { return arret_moteurs(i, i); }, arret_video(64), {stop(), arret_video(64)}},
        {"64 caméras et un arrêt simple",
         [](int i) { return i == 0 ? arret_mouvement(i) : i == 20 ? stop() : arret_moteurs(i, i); }, arret_moteurs(99, 64),
         {arret_mouvement(0), stop()}},
        // A bound below the three kinds that never fold: the stop order goes beyond it.
        {"file de deux", [](int i) { return i == 0 ? arret_video(i) : arret_mouvement(i); }, stop(),
         {arret_video(0), arret_mouvement(1), stop()}, 2},
    };
    for (const auto& c : cas) {
        // Runs each case twice: once with every push from client 0, once with a fresh connection
        // per push. The second run guards against a fold that would merge orders of the same
        // sender alone.
        for (const bool chacun : {false, true}) {
            Capture capture;
            Hub hub(c.capacite);
            // Called again for each push, so with chacun set no two commands share a client.
            // nouveau_client does not hand out 0, so the two runs cannot be mixed up.
            const auto client = [&] { return chacun ? hub.nouveau_client() : 0; };
            for (int i = 0; i < static_cast<int>(c.capacite); ++i) hub.push_command(c.file(i), client());
            hub.push_command(c.nouvelle, client());
            EXPECT_EQ(Json(hub.drain_commands()), Json(c.attendu)) << c.nom << (chacun ? ", chacun son client" : "");
            EXPECT_TRUE(capture.lignes().empty()) << c.nom;
            EXPECT_TRUE(hub.recent_log().empty()) << c.nom;
        }
    }
    // Beyond a bound below 3, a queue holds three stop orders at most: a fourth one folds.
    Hub petit(1);
    // With a bound of 1, the first three orders are of different kinds and all stay. Camera 4's
    // stop is then absorbed by the plain stop already waiting, and the second clip stop takes the
    // place of the first, so the queue still holds three.
    for (const Json& c : {arret_video(0), arret_mouvement(1), stop(), arret_moteurs(4, 3), arret_video(4)})
        petit.push_command(c);
    EXPECT_EQ(Json(petit.drain_commands()), Json({arret_video(4), arret_mouvement(1), stop()}));
}

TEST(FileCommandes, LOrdinaireLePlusAncienCedeSaPlace) {
    struct Cas {
        // The places are listed in ascending order, because front() below is taken as the oldest
        // ordinary command, the one expected to go.
        std::vector<int> ordinaires;  // places (0-based) of the ordinary commands
        Json nouvelle;
    };
    const std::vector<Cas> cas = {
        {{9}, ordinaire(100)},
        {{9}, stop()},
        {{9}, Json{{"action", "camera_ptz"}, {"kind", "stop"}}},
        {{3, 20, 63}, ordinaire(100)},
        {{0, 1, 2}, stop()},
    };
    for (const auto& c : cas) {
        Capture capture;
        Hub hub;
        std::vector<Json> attendu;
        for (int i = 0; i < 64; ++i) {
            // The filler orders are all video_stop, which would fold into one. They are expected
            // back one by one, so an ordinary command must be given up before any stop order is
            // folded.
            const bool ord = std::find(c.ordinaires.begin(), c.ordinaires.end(), i) != c.ordinaires.end();
            const Json cmd = ord ? ordinaire(i) : Json{{"action", "video_stop"}, {"i", i}};
            hub.push_command(cmd);
            // Leaves out just the oldest ordinary command. With places 3, 20 and 63, the command
            // at 3 goes, 20 and 63 stay, and the new command comes last, which makes 64 again.
            if (i != c.ordinaires.front()) attendu.push_back(cmd);
        }
        hub.push_command(c.nouvelle);
        attendu.push_back(c.nouvelle);
        EXPECT_EQ(Json(hub.drain_commands()), Json(attendu)) << c.nouvelle.dump();
        const auto lignes = capture.lignes();
        // One loss gives two lines, the hub's and its page copy; an extra line would mean a second
        // command was lost.
        ASSERT_EQ(lignes.size(), 2u);
        EXPECT_EQ(lignes[0].message, "File de commandes pleine (64) : « select » perdue");
    }
}

TEST(FileCommandes, CommandesMalFormeesSansDommage) {
    Capture capture;
    Hub hub(3);
    // A text of 1 MiB, to check that a very large command is queued and given back unchanged.
    const std::string enorme(1 << 20, 'x');
    const std::vector<Json> bizarres = {
        Json{{"camera_id", 1}},                                   // no action
        Json::array({"stop"}),                                    // not an object
        Json{{"action", "camera_ptz"}, {"pan", std::numeric_limits<double>::quiet_NaN()}},
        Json{{"action", "select"}, {"x", enorme}},
        Json{{"action", 17}},
        Json{{"action", Json{{"nom", std::string("\xff")}}}},     // a name the writer refuses
    };
    // The bound is 3 and none of the six is a stop order, the NaN move included. The fourth push
    // therefore loses the first command, the fifth loses the second and the sixth loses the third.
    // The first two have no readable action and are both named "?" in the log.
    for (const auto& b : bizarres) hub.push_command(b);
    // The three last ones stay (each new one pushed out the oldest ordinary one).
    const auto v = hub.drain_commands();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], bizarres[3]);
    EXPECT_EQ(v[2], bizarres[5]);
    std::vector<std::string> pertes;
    for (const auto& l : capture.lignes())
        if (l.nom == "vistrel.server.hub") pertes.push_back(l.message);
    // The second loss of "?" within the same second is held back (see the collapse below).
    const std::vector<std::string> attendu = {
        "File de commandes pleine (3) : « ? » perdue",
        "File de commandes pleine (3) : « camera_ptz » perdue",
    };
    EXPECT_EQ(pertes, attendu);

    // A lost command with a non-text action is named by its text form.
    Hub petit(1);
    petit.push_command(Json{{"action", 17}});
    // The queue holds one command, so this push makes the one with action 17 the oldest ordinary
    // command and it is lost; its name then appears in the newest page line.
    petit.push_command(ordinaire(1));
    EXPECT_EQ(petit.recent_log(1).at(0).msg, "Ordre perdu (« 17 ») : la régie n'arrive plus à suivre");
    // A mapping shows as the operator reads it, the undecodable byte escaped.
    petit.push_command(bizarres[5]);
    // The previous push already cost ordinaire(1) its place. This one costs the mapping its own,
    // so the newest line must be about the mapping, and writing that line must not fail on the
    // byte 0xff.
    petit.push_command(ordinaire(2));
    EXPECT_EQ(petit.recent_log(1).at(0).msg, "Ordre perdu (« {'nom': '\\udcff'} ») : la régie n'arrive plus à suivre");
}

TEST(FileCommandes, LaFileGardeSaPropreCopie) {
    Hub hub;
    Json c = ordinaire(1);
    hub.push_command(c);
    // Both changes come after the push. If the queue shared the caller's object, the drained
    // command would show n = 2 and the added member.
    c["n"] = 2;
    c["ajout"] = true;
    const auto v = hub.drain_commands();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], ordinaire(1));
}

TEST(FileCommandes, VidageDansLOrdreEtFileVide) {
    Hub hub;
    EXPECT_TRUE(hub.drain_commands().empty());
    for (int i = 0; i < 5; ++i) hub.push_command(ordinaire(i));
    const auto v = hub.drain_commands();
    ASSERT_EQ(v.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[static_cast<std::size_t>(i)]["n"], i);
    // The first drain must have emptied the queue, and draining an empty queue gives an empty list
    // each time rather than blocking or repeating commands.
    EXPECT_TRUE(hub.drain_commands().empty());
    EXPECT_TRUE(hub.drain_commands().empty());
}

// Four threads push while the main thread drains. At most 20 stop orders ever exist, fewer than
// the 64 places, so a full queue always holds an ordinary command to give up and no stop is folded
// away. That is why an exact count can be asked for despite the unpredictable timing.
TEST(FileCommandes, ProducteursConcurrentsAucunArretPerdu) {
    Hub hub;
    constexpr int PAR_FIL = 2000;
    std::atomic<int> fini{0};
    std::vector<std::thread> fils;
    for (int f = 0; f < 4; ++f) {
        fils.emplace_back([&, f] {
            for (int i = 0; i < PAR_FIL; ++i) {
                hub.push_command(f == 0 && i % 100 == 0 ? Json{{"action", "divert_stop"}, {"i", i}} : ordinaire(i));
            }
            // Counted after the thread's last push, so once fini reaches 4 nothing more will enter
            // the queue.
            ++fini;
        });
    }
    int arrets = 0;
    std::size_t pic = 0;
    // Runs on the main thread alone, so arrets and pic need no lock. A true result adds 1 to the
    // count.
    const auto compter = [&] {
        const auto v = hub.drain_commands();
        pic = std::max(pic, v.size());
        for (const auto& c : v) arrets += est_ordre_arret(c);
    };
    while (fini < 4) compter();
    for (auto& f : fils) f.join();
    // One more drain after the joins: the loop may have seen fini reach 4 while the last commands
    // were still waiting, and their stop orders would be missing from the count.
    compter();
    EXPECT_LE(pic, 64u);
    // Thread 0 sends a stop at i = 0, 100, up to 1900, so 2000 / 100 = 20 are expected.
    EXPECT_EQ(arrets, PAR_FIL / 100);
}

// Two clients: on a full queue the one with the most commands waiting gives one up, whatever
// their kinds, so that one page's flood never costs another page its command; the flooder's
// stop orders fold by kind.
TEST(FileCommandes, LeFlotDUnClientNeCouteRienAuxAutres) {
    Hub hub;
    const std::int64_t a = hub.nouveau_client(), b = hub.nouveau_client();
    EXPECT_NE(a, b);
    // Pushes made without a client are kept apart from real connections, so a new connection must
    // not receive the number 0.
    EXPECT_NE(a, 0);
    const Json note = Json{{"action", "ui_note"}, {"message", "B"}};
    // Ordinary commands: A's oldest go, B's stays.
    for (int i = 0; i < 63; ++i) hub.push_command(ordinaire(i), a);
    hub.push_command(note, b);
    // A sends 200 commands in all and the last 137 find the queue full. Each of those costs A its
    // own oldest, which leaves A's 137 to 199, 63 commands, and B's note.
    for (int i = 63; i < 200; ++i) hub.push_command(ordinaire(i), a);
    auto v = hub.drain_commands();
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(std::count(v.begin(), v.end(), note), 1);
    EXPECT_EQ(v.back(), ordinaire(199));
    // Stop orders: A's new ordinary command is the one lost, then A's stops fold by kind.
    for (int i = 0; i < 63; ++i) hub.push_command(Json{{"action", "camera_ptz"}, {"kind", "stop"}, {"camera_id", i}}, a);
    hub.push_command(note, b);
    // A has the most waiting, but its 63 queued commands are stops. The new command is A's sole
    // ordinary one, so it is refused and B's note stays at the end.
    hub.push_command(ordinaire(1000), a);
    v = hub.drain_commands();
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(v.back(), note);
    for (int i = 0; i < 63; ++i) hub.push_command(Json{{"action", "divert_stop"}, {"i", i}}, a);
    hub.push_command(note, b);
    // A's 63 divert_stop fold into the newest, i = 62, at the first one's place before B's note.
    // That frees 62 places, so B's next command enters without costing anything.
    hub.push_command(Json{{"action", "video_stop"}}, a);
    hub.push_command(ordinaire(2000), b);
    EXPECT_EQ(Json(hub.drain_commands()), Json({Json{{"action", "divert_stop"}, {"i", 62}}, note,
                                                Json{{"action", "video_stop"}}, ordinaire(2000)}));
    // A full queue of one command each: the newest connection's ordinary command goes, here the
    // new one.
    Hub chacun(3);
    chacun.push_command(stop(), chacun.nouveau_client());
    chacun.push_command(ordinaire(1), chacun.nouveau_client());
    chacun.push_command(stop(), chacun.nouveau_client());
    // All four clients stand at one command each once this arrives. It comes from the newest
    // connection and is ordinary, so it is refused, and the older client's ordinaire(1) keeps its
    // place.
    chacun.push_command(ordinaire(2), chacun.nouveau_client());
    EXPECT_EQ(Json(chacun.drain_commands()), Json({stop(), ordinaire(1), stop()}));
}

// The operator's page, the oldest connection, and 63 newer ones each have one command waiting:
// whatever a newer client sends, a newer client's command is given up, never the operator's.
TEST(FileCommandes, ParmiLesEgauxLaConnexionLaPlusRecenteCede) {
    struct Cas {
        const char* nom;
        int expediteur;  // 1 to 63: that queued client; 64: a connection newer than all
        Json nouvelle;
        int perdu;  // the client whose command is given up
    };
    // With one command each, the newest connection gives way: client 64 loses its ordinary
    // command, but when it sends a stop, client 63's command goes instead. Client 10 sending again
    // has two waiting, more than the others, so its own earlier command goes, whichever kind the
    // new one is.
    const std::vector<Cas> cas = {
        {"une commande d'une nouvelle connexion", 64, ordinaire(1000), 64},
        {"un arrêt d'une nouvelle connexion", 64, stop(), 63},
        {"une commande d'un client qui attend déjà", 10, ordinaire(1000), 10},
        {"un arrêt d'un client qui attend déjà", 10, stop(), 10},
    };
    for (const auto& c : cas) {
        Capture capture;
        Hub hub;
        // Created first, so that the operator holds the oldest connection; the order of these
        // calls is what decides who gives way.
        const std::int64_t operateur = hub.nouveau_client();
        const Json prise = Json{{"action", "studio_take"}};
        hub.push_command(prise, operateur);
        std::vector<std::int64_t> clients;
        std::vector<Json> attendu = {prise};
        for (int k = 1; k <= 63; ++k) {
            clients.push_back(hub.nouveau_client());
            hub.push_command(ordinaire(k), clients.back());
            if (k != c.perdu) attendu.push_back(ordinaire(k));
        }
        // Clients are numbered from 1 in the table but stored from 0, so client 10 is at index 9.
        // For 64 the connection is opened here, after the others, to be the newest.
        const std::int64_t expediteur =
            c.expediteur == 64 ? hub.nouveau_client() : clients[static_cast<std::size_t>(c.expediteur - 1)];
        hub.push_command(c.nouvelle, expediteur);
        // When the expected loss is 64, the new command itself is refused and must not appear in
        // the drained list.
        if (c.perdu != 64) attendu.push_back(c.nouvelle);
        EXPECT_EQ(Json(hub.drain_commands()), Json(attendu)) << c.nom;
        const auto lignes = capture.lignes();
        ASSERT_EQ(lignes.size(), 2u) << c.nom;
        EXPECT_EQ(lignes[0].message, "File de commandes pleine (64) : « select » perdue") << c.nom;
    }
}

TEST(JournalPage, LecturesParNumero) {
    HorlogeEssai horloge(10.0);
    Hub hub(64, horloge);
    const LogDepuis vide = hub.log_depuis(0);
    EXPECT_TRUE(vide.nouvelles.empty());
    EXPECT_EQ(vide.dernier, 0);
    for (int i = 1; i <= 250; ++i) hub.log("info", "ligne " + std::to_string(i));

    struct Cas {
        std::int64_t seq;
        std::int64_t premier;  // 0: none
    };
    const std::vector<Cas> cas = {{0, 51}, {-5, 51}, {49, 51}, {50, 51}, {51, 52}, {100, 101},
                                  {249, 250}, {250, 0}, {1000, 0}};
    for (const auto& c : cas) {
        const LogDepuis r = hub.log_depuis(c.seq);
        // dernier gives the newest number written even when there is nothing to send, and even to
        // a reader whose number is ahead, such as 1000.
        EXPECT_EQ(r.dernier, 250) << c.seq;
        if (c.premier == 0) {
            EXPECT_TRUE(r.nouvelles.empty()) << c.seq;
            continue;
        }
        ASSERT_EQ(r.nouvelles.size(), static_cast<std::size_t>(250 - c.premier + 1)) << c.seq;
        for (std::size_t k = 0; k < r.nouvelles.size(); ++k) {
            const std::int64_t n = c.premier + static_cast<std::int64_t>(k);
            EXPECT_EQ(r.nouvelles[k].seq, n);
            EXPECT_EQ(r.nouvelles[k].msg, "ligne " + std::to_string(n));
        }
    }
}

TEST(JournalPage, UnLecteurRecoitChaqueLigneUneFois) {
    Hub hub;
    std::int64_t dernier = 0;
    std::vector<std::int64_t> recus;
    // No burst exceeds the 200 lines the ring keeps, so a reader that comes back after each burst
    // misses nothing: 0 + 13 + 150 + 1 + 199 = 363. The empty burst checks that reading with
    // nothing new leaves the position alone.
    for (int rafale : {0, 13, 150, 1, 199}) {
        for (int i = 0; i < rafale; ++i) hub.log("warn", "x");
        const LogDepuis r = hub.log_depuis(dernier);
        for (const auto& e : r.nouvelles) recus.push_back(e.seq);
        // The reader's next position comes from the reply, not from the last line received, since
        // a reply may have no lines.
        dernier = r.dernier;
    }
    ASSERT_EQ(recus.size(), 363u);
    for (std::size_t k = 0; k < recus.size(); ++k) EXPECT_EQ(recus[k], static_cast<std::int64_t>(k) + 1);
}

TEST(JournalPage, EcrivainsConcurrentsNumerotesSansTrou) {
    Hub hub;
    std::vector<std::thread> fils;
    for (int f = 0; f < 4; ++f) {
        fils.emplace_back([&] {
            for (int i = 0; i < 500; ++i) hub.log("info", "m");
        });
    }
    for (auto& f : fils) f.join();
    const LogDepuis r = hub.log_depuis(0);
    EXPECT_EQ(r.dernier, 2000);
    // 4 threads of 500 lines give numbers up to 2000, and the ring keeps 1801 to 2000. Consecutive
    // numbers there show that no two writers received the same one and none was skipped.
    ASSERT_EQ(r.nouvelles.size(), 200u);
    for (std::size_t k = 0; k < 200; ++k) EXPECT_EQ(r.nouvelles[k].seq, 1801 + static_cast<std::int64_t>(k));
}

// Without an argument at most 50 lines come back, oldest first: all 30 at first, then 181 to 230.
// Asking for 500 is limited to the 200 lines the ring holds.
TEST(JournalPage, DernieresLignes) {
    Hub hub;
    for (int i = 1; i <= 30; ++i) hub.log("info", std::to_string(i));
    auto r = hub.recent_log();
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r.front().seq, 1);
    for (int i = 31; i <= 230; ++i) hub.log("info", std::to_string(i));
    r = hub.recent_log();
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(r.front().seq, 181);
    EXPECT_EQ(r.back().seq, 230);
    r = hub.recent_log(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.front().msg, "228");
    EXPECT_EQ(hub.recent_log(500).size(), 200u);
}

TEST(JournalPage, NiveauxEtTexteVerbatim) {
    struct Cas {
        std::string niveau;
        Niveau moteur;
    };
    // Only the exact words "warn" and "error" change the engine level; the others here, "warning"
    // and "ERROR" included, are written as INFO. The page line keeps the word it was given.
    const std::vector<Cas> cas = {{"info", Niveau::INFO},      {"warn", Niveau::WARNING},
                                  {"error", Niveau::ERROR},    {"warning", Niveau::INFO},
                                  {"", Niveau::INFO},          {"ERROR", Niveau::INFO}};
    for (const auto& c : cas) {
        Capture capture;
        Hub hub;
        // The percent signs would be altered or misread if the text were ever used as a format
        // string, so both copies must match it exactly.
        const std::string texte = "100 % prêt %s %d %";
        hub.log(c.niveau, texte);
        const auto lignes = capture.lignes();
        ASSERT_EQ(lignes.size(), 1u);
        EXPECT_EQ(lignes[0].nom, "regie");
        EXPECT_EQ(lignes[0].niveau, c.moteur) << c.niveau;
        EXPECT_EQ(lignes[0].message, texte);
        const auto e = hub.recent_log(1).at(0);
        EXPECT_EQ(e.level, c.niveau);
        EXPECT_EQ(e.msg, texte);
    }
}

TEST(JournalPage, EntreeDateeEtSerialiseeDansLOrdre) {
    HorlogeEssai horloge(2.5);
    Hub hub(64, horloge);
    hub.log("warn", "Caméra perdue");
    const auto e = hub.recent_log(1).at(0);
    EXPECT_EQ(e.t, horloge.murale());
    // Comparing the written text also fixes the order of the members and the escaping of the
    // accented letter, which comparing Json values could miss.
    EXPECT_EQ(ecrire_json(e.to_json()), R"({"t": 1700000002.5, "level": "warn", "msg": "Cam\u00e9ra perdue", "seq": 1})");
}

// A panel's line carries its mark (the panel's name: true) after the other members, whichever
// way it was written: by its writer, or by the scope of the panel's command, which a writer's own
// mark overrides and an inner scope hides; the other lines stay as they were.
TEST(JournalPage, UneLigneDUnVoletPorteSaMarque) {
    Capture capture;
    HorlogeEssai horloge(2.5);
    Hub hub(64, horloge);
    const auto& moteur = journal::logger("vistrel.server.hub");
    hub.log_son("warn", "Direct sans son");
    // The three reports share the engine text "refus" but have different page texts. The clock
    // does not move here, so lines with the same text would be collapsed and the ring would not
    // reach nine.
    hub.signaler(moteur, journal::Niveau::WARNING, "refus", "error", "Son refusé", {}, {}, 0, volets::SON);
    hub.signaler(moteur, journal::Niveau::WARNING, "refus", "error", "Piste refusée");
    hub.log("info", "Personne désignée : #1");
    {
        // The mark lasts as long as this object, so it needs a name: a temporary would be
        // destroyed at the end of the statement and the lines below would be unmarked.
        const LignesDuVolet sources(volets::SOURCES);
        hub.log("info", "« Jaune » : ajoutée à la régie");
        hub.log_volet(volets::DIRECT, "info", "Diffusion arrêtée");
        {
            // An empty mark hides "sources" until the inner block closes; the report after it must
            // be marked "sources" again.
            const LignesDuVolet aucun("");
            hub.log("info", "Transition : Coupe 300 ms");
        }
        hub.signaler(moteur, journal::Niveau::WARNING, "refus", "error", "Source refusée");
    }
    hub.log("info", "Transition : Coupe 310 ms");
    const auto lignes = hub.recent_log(9);
    ASSERT_EQ(lignes.size(), 9u);
    const std::pair<const char*, const char*> marques[] = {
        {"« Jaune » : ajoutée à la régie", "sources"}, {"Diffusion arrêtée", "direct"},
        {"Transition : Coupe 300 ms", ""},            {"Source refusée", "sources"},
        {"Transition : Coupe 310 ms", ""}};
    for (std::size_t i = 0; i < std::size(marques); ++i) {
        // The first four lines come before the scope, so the scoped ones start at index 4, whose
        // number is 5.
        EXPECT_EQ(lignes[4 + i].msg, marques[i].first);
        EXPECT_EQ(lignes[4 + i].volet, marques[i].second) << marques[i].first;
    }
    EXPECT_EQ(ecrire_json(lignes[4].to_json()),
              R"({"t": 1700000002.5, "level": "info", "msg": "\u00ab Jaune \u00bb : ajout\u00e9e \u00e0 la r\u00e9gie", "seq": 5,)"
              R"( "sources": true})");
    EXPECT_EQ(ecrire_json(lignes[0].to_json()),
              R"({"t": 1700000002.5, "level": "warn", "msg": "Direct sans son", "seq": 1, "son": true})");
    EXPECT_EQ(ecrire_json(lignes[1].to_json()),
              R"({"t": 1700000002.5, "level": "error", "msg": "Son refus\u00e9", "seq": 2, "son": true})");
    EXPECT_EQ(ecrire_json(lignes[2].to_json()),
              R"({"t": 1700000002.5, "level": "error", "msg": "Piste refus\u00e9e", "seq": 3})");
    EXPECT_EQ(ecrire_json(lignes[3].to_json()),
              R"({"t": 1700000002.5, "level": "info", "msg": "Personne d\u00e9sign\u00e9e : #1", "seq": 4})");
    // Its engine copy is the same as any page line's.
    EXPECT_EQ(capture.messages("regie").at(0), "Direct sans son");
}

// An event repeated in a flood: written once, then once a second with the count it stands
// for, in the ring, its engine copy and the engine line alike; a different text, or the same at
// another level, is not held back. Plain page lines are never collapsed.
TEST(JournalPage, UnEvenementRepeteEstResumeUneFoisParSeconde) {
    Capture capture;
    HorlogeEssai horloge;
    Hub hub(64, horloge);
    const auto& moteur = journal::logger("vistrel.server.hub");
    // The engine text carries a prefix and a fixed WARNING level, while the page line takes the
    // level given. This lets the test see that the count is added to both texts.
    auto signaler = [&](const std::string& level, const std::string& texte) {
        hub.signaler(moteur, Niveau::WARNING, "moteur : " + texte, level, texte);
    };
    // The first of the 500 is written and 499 are held back. The repeat at 0.5 s is held too, and
    // the one at 1 s is written for 499 + 1 + itself, hence (×501). The next is held, and the one
    // after three more seconds stands for both, hence (×2).
    for (int i = 0; i < 500; ++i) signaler("warn", "Caméra 2 introuvable");
    signaler("warn", "Caméra 3 introuvable");
    signaler("error", "Caméra 2 introuvable");
    hub.log("info", "Prise");
    hub.log("info", "Prise");
    horloge.avancer(0.5);
    signaler("warn", "Caméra 2 introuvable");
    horloge.avancer(0.5);
    signaler("warn", "Caméra 2 introuvable");
    signaler("warn", "Caméra 2 introuvable");
    horloge.avancer(3.0);
    signaler("warn", "Caméra 2 introuvable");
    std::vector<std::string> anneau;
    for (const auto& e : hub.recent_log()) anneau.push_back(e.level + " " + e.msg);
    const std::vector<std::string> attendu = {
        "warn Caméra 2 introuvable",        "warn Caméra 3 introuvable",
        "error Caméra 2 introuvable",       "info Prise",
        "info Prise",                       "warn Caméra 2 introuvable (×501)",
        "warn Caméra 2 introuvable (×2)",
    };
    EXPECT_EQ(anneau, attendu);
    std::vector<std::string> lignes;
    // The logger's name is kept with the message because the order matters: the hub's line comes
    // before its "regie" copy for each event.
    for (const auto& l : capture.lignes()) lignes.push_back(l.nom + " " + l.message);
    const std::vector<std::string> journal = {
        "vistrel.server.hub moteur : Caméra 2 introuvable",
        "regie Caméra 2 introuvable",
        "vistrel.server.hub moteur : Caméra 3 introuvable",
        "regie Caméra 3 introuvable",
        "vistrel.server.hub moteur : Caméra 2 introuvable",
        "regie Caméra 2 introuvable",
        "regie Prise",
        "regie Prise",
        "vistrel.server.hub moteur : Caméra 2 introuvable (×501)",
        "regie Caméra 2 introuvable (×501)",
        "vistrel.server.hub moteur : Caméra 2 introuvable (×2)",
        "regie Caméra 2 introuvable (×2)",
    };
    EXPECT_EQ(lignes, journal);
}

// Lost commands of one name: the hub's line and the page line collapse together, and the
// counts account for every loss.
TEST(FileCommandes, UnFlotDePertesResumeDansLesDeuxJournaux) {
    Capture capture;
    HorlogeEssai horloge;
    Hub hub(1, horloge);
    // Fills the single place, so every later push costs one command. "select" is lost 1000 times
    // in the loop, once to "goto" and once after the clock moves: 1002 losses, of which the first
    // is written alone and the last is written for the other 1001.
    hub.push_command(ordinaire(0));
    for (int i = 1; i <= 1000; ++i) hub.push_command(ordinaire(i));  // 1000 losses of "select"
    hub.push_command(Json{{"action", "goto"}});                        // one more "select" lost
    hub.push_command(ordinaire(2000));                                 // "goto" lost: another text
    horloge.avancer(1.0);
    hub.push_command(ordinaire(2001));                                 // a second later
    std::vector<std::string> lignes;
    for (const auto& l : capture.lignes()) lignes.push_back(l.nom + " " + l.message);
    const std::vector<std::string> attendu = {
        "vistrel.server.hub File de commandes pleine (1) : « select » perdue",
        "regie Ordre perdu (« select ») : la régie n'arrive plus à suivre",
        "vistrel.server.hub File de commandes pleine (1) : « goto » perdue",
        "regie Ordre perdu (« goto ») : la régie n'arrive plus à suivre",
        "vistrel.server.hub File de commandes pleine (1) : « select » perdue (×1001)",
        "regie Ordre perdu (« select ») : la régie n'arrive plus à suivre (×1001)",
    };
    EXPECT_EQ(lignes, attendu);
    const auto anneau = hub.recent_log();
    ASSERT_EQ(anneau.size(), 3u);
    EXPECT_EQ(anneau.back().msg, "Ordre perdu (« select ») : la régie n'arrive plus à suivre (×1001)");
    EXPECT_EQ(anneau.back().level, "error");
}

TEST(RetardServeur, PicTenuUneDemiSeconde) {
    Hub hub;
    hub.noter_retard_serveur(0.8, 100.0);
    hub.noter_retard_serveur(0.1, 100.1);
    struct Cas {
        double now;
        double attendu;
    };
    // The peak of 0.8 noted at 100.0 still holds at 100.5, exactly half a second later; at 100.6
    // the later sample of 0.1 shows.
    for (const Cas& c : std::vector<Cas>{{100.1, 0.8}, {100.3, 0.8}, {100.5, 0.8}, {100.6, 0.1}}) {
        EXPECT_EQ(hub.retard_serveur(c.now), c.attendu) << c.now;
    }
    // Once the peak has aged, the next sample is the new peak, however small.
    hub.noter_retard_serveur(0.05, 100.7);
    // At 100.7 the old peak is 0.7 s old, so 0.05 becomes the peak, and 0.01 does not replace it
    // while it is recent. At 101.21, 0.51 s after it, the reading falls to 0.01.
    hub.noter_retard_serveur(0.01, 100.8);
    EXPECT_EQ(hub.retard_serveur(100.8), 0.05);
    EXPECT_EQ(hub.retard_serveur(101.21), 0.01);
}

TEST(RetardServeur, UnEchantillonEgalRenouvelleLePic) {
    Hub hub;
    hub.noter_retard_serveur(0.3, 10.0);
    // An equal sample moves the peak's date to 10.4. At 10.85 it is 0.45 s old and still holds;
    // dated from 10.0 it would have expired. At 10.95 it is 0.55 s old and gives way to 0.1.
    hub.noter_retard_serveur(0.3, 10.4);
    hub.noter_retard_serveur(0.1, 10.45);
    EXPECT_EQ(hub.retard_serveur(10.85), 0.3);
    EXPECT_EQ(hub.retard_serveur(10.95), 0.1);
}

TEST(RetardServeur, HorlogeInjectee) {
    // The hub follows this very object, since later calls to avancer change its readings, so the
    // clock must be declared before the hub and outlive it.
    HorlogeEssai horloge(1000.0);
    Hub hub(64, horloge);
    EXPECT_EQ(hub.retard_serveur(), 0.0);
    hub.noter_retard_serveur(0.8);
    horloge.avancer(0.25);
    hub.noter_retard_serveur(0.1);
    // Two steps of 0.25 add exactly in binary, so the reading falls on the half-second limit
    // itself, where the peak must still hold.
    horloge.avancer(0.25);
    EXPECT_EQ(hub.retard_serveur(), 0.8);
    horloge.avancer(0.01);
    EXPECT_EQ(hub.retard_serveur(), 0.1);
}

TEST(RetardServeur, PireDesCentDerniers) {
    Hub hub;
    EXPECT_EQ(hub.retard_serveur_pire(), 0.0);
    // The 9.0 at i = 10 is older than the last hundred samples, 50 to 149, so it must be
    // forgotten. The worst left is the newest, 149 × 0.001, compared with a small tolerance
    // because the product may differ from 0.149 in its last bits.
    for (int i = 0; i < 150; ++i) hub.noter_retard_serveur(i == 10 ? 9.0 : i * 0.001, 1.0 + i * 0.1);
    EXPECT_DOUBLE_EQ(hub.retard_serveur_pire(), 0.149);
    hub.noter_retard_serveur(0.5, 30.0);
    EXPECT_EQ(hub.retard_serveur_pire(), 0.5);
}

}  // namespace
}  // namespace vistrel::server
