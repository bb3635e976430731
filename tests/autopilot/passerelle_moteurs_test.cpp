// The bridge's memory of what it said and asked, its ordered motor queues against the simulated
// VISCA and ONVIF cameras on 127.0.0.1 (the orders read in the order the cameras dated them), and
// its pose reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pairs/borne.hpp"
#include "autopilot/essai_pont.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/visca_camera.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_runtime::attendre_que;
using studio::CameraRuntime;

// The messages come oldest first, so back() is the newest line and an earlier size marks where new
// ones begin. At most 200 are asked for: a test that measures growth by size has to stay below
// that, since a full window no longer grows.
std::vector<std::string> page(const server::Hub& hub) {
    std::vector<std::string> r;
    for (const auto& e : hub.recent_log(200)) r.push_back(e.msg);
    return r;
}

// Without ptz_cfg a runtime of role "ptz" has no motors connected; a test then stores its own
// backend in it, or counts on there being none.
std::shared_ptr<CameraRuntime> runtime_nu(std::int64_t id, const std::string& nom, const std::string& role,
                                          const Json& ptz_cfg = Json(), studio::OptionsRuntime o = {}) {
    return CameraRuntime::creer(Json{{"id", id}, {"name", nom}, {"role", role}}, Json::object(), ptz_cfg, std::move(o));
}

// ---------------------------------------------------------------------------------------------
// Camera records and the journal

struct Journal : ::testing::Test {
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>(0.0);
    std::unique_ptr<Passerelle> p;
    void SetUp() override {
        OptionsPasserelle o;
        o.projet = std::make_shared<Projet>("");
        o.horloge = horloge;
        // Inline mode with a clock that starts at 0.0 and moves only when told: what a call says
        // is in the hub when the call returns, so the page can be read at once, without waiting.
        o.moteurs_en_fond = false;
        p = std::make_unique<Passerelle>(hub, nullptr, o);
    }
};

TEST_F(Journal, AProblemIsSaidOnceAnEpisodeAndAgainAMinuteLater) {
    auto nef = runtime_nu(1, "Nef", "fixe");
    auto choeur = runtime_nu(2, "Chœur", "fixe");
    // Traced: 30.0 and 59.9 fall short of a minute after the line said at 0.0, and 60.0 is said,
    // so the limit itself counts as elapsed. 100.0 is only 40 s after that second line and stays
    // silent; 120.0 is 60 s after it and is said.
    struct Cas {
        double t;
        bool dit;
    };
    // Persisting: said at 0, again from 60.0 on, the minute counted from each saying.
    for (const Cas c : {Cas{0.0, true}, {30.0, false}, {59.9, false}, {60.0, true}, {100.0, false}, {120.0, true}}) {
        // avancer takes a duration, not a date, so the case's time is turned into the step from
        // the present one: from 30.0 to 59.9 it moves by 29.9.
        horloge->avancer(c.t - horloge->maintenant());
        const std::size_t avant = page(*hub).size();
        p->_impossible(nef, "plan", "Autel", "Plan PTZ à mémoriser");
        EXPECT_EQ(page(*hub).size() - avant, c.dit ? 1u : 0u) << c.t;
    }
    EXPECT_EQ(page(*hub).back(), "Nef : Plan PTZ à mémoriser");
    // The memory has one entry per camera id and kind, holding the last detail and when it was
    // said. A new detail overwrites the old one, which is why going from A to B and back to A is
    // said three times below.
    EXPECT_EQ(p->_dit.at("1:plan"), (std::pair<std::string, double>{"1:plan:Autel", 120.0}));

    // Another detail is another episode, at once, each time it changes; other cameras and kinds
    // never silence each other.
    const std::size_t avant = page(*hub).size();
    // Six calls give five lines while the clock stands still at 120. "A" differs from the
    // remembered "Autel", "B" from "A", and "A" from "B" again; camera 2 and the kind "veille"
    // have entries of their own. Only the last call repeats its entry and is silent.
    p->_impossible(nef, "plan", "A", "a");
    p->_impossible(nef, "plan", "B", "b");
    p->_impossible(nef, "plan", "A", "a");
    p->_impossible(choeur, "plan", "A", "a");
    p->_impossible(nef, "veille", "A", "a");
    p->_impossible(nef, "veille", "A", "a");
    const auto lignes = page(*hub);
    EXPECT_EQ(std::vector<std::string>(lignes.begin() + static_cast<std::ptrdiff_t>(avant), lignes.end()),
              (std::vector<std::string>{"Nef : a", "Nef : b", "Nef : a", "Chœur : a", "Nef : a"}));
}

TEST_F(Journal, RecordsAreKeptByCameraBookIdAndTargetEventsSaid) {
    // A known id gives back the same record, by address, so a caller may hold the reference across
    // another call for that id and see its changes.
    _EtatCam& sept = p->_etat(7);
    sept.etat = "tracking";
    EXPECT_EQ(&p->_etat(7), &sept);
    EXPECT_EQ(p->_etat(7).etat, "tracking");
    // Without an id the record starts again in "veille" at the next call: what is written to it is
    // not remembered, and it never enters _etats, which still holds only camera 7.
    _EtatCam& libre = p->_etat(std::nullopt);
    libre.etat = "tracking";
    EXPECT_EQ(p->_etat(std::nullopt).etat, "veille");
    EXPECT_EQ(p->_etats.size(), 1u);

    p->projet->cameras.push_back(maquette::plan("cam:1", "fixe", 1, {maquette::zone(5, 5)}));
    p->projet->cameras[0]->zones[0]->name = "Autel";
    Cible c;
    c.zone_id = 5;
    p->_journaliser_cible("confirmee", c);
    // "reprise" adds no line, so three calls of the first zone's target give two. Zone 9 is not in
    // the project and is named by its number instead of failing.
    p->_journaliser_cible("reprise", c);
    p->_journaliser_cible("disparue", c);
    c.zone_id = 9;
    p->_journaliser_cible("confirmee", c);
    EXPECT_EQ(page(*hub), (std::vector<std::string>{"Auto pilot — « Autel » déclenchée",
                                                    "Auto pilot — « Autel » : le sujet est parti",
                                                    "Auto pilot — « zone 9 » déclenchée"}));
}

TEST(JournalSansHub, ALineGoesToTheEngineLogOnceAtInfo) {
    // Both logger names are captured so that a line written under each of them would show as two
    // messages. The level is INFO although the call passes "error".
    essai::CaptureJournal capture({.noms = {"vistrel.autopilot.bridge", "regie"}});
    OptionsPasserelle o;
    o.projet = std::make_shared<Projet>("");
    Passerelle p(nullptr, nullptr, o);
    p._log("error", "Moteurs hors service");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Moteurs hors service"});
    EXPECT_EQ(capture.lignes().at(0).niveau, journal::Niveau::INFO);
}

// ---------------------------------------------------------------------------------------------
// Where a camera looks now

// A camera whose position record is given by the test.
class BackendPoses : public ptz::PTZBackend {
public:
    std::optional<ptz::Position> position;
    // When set, a read throws instead of answering, which separates a camera that does not reply
    // from one that replies with an unusable record.
    bool leve = false;
    void connect() override {}
    void close() override {}
    ptz::Resultat move(double, double) override { return true; }
    ptz::Resultat zoom(double) override { return true; }
    ptz::Resultat stop() override { return true; }
    std::optional<ptz::Position> get_position() override {
        if (leve) throw ErreurDelai("pas de réponse");
        return position;
    }
};

TEST(PoseCourante, OnlyAUsableRecordGivesAPose) {
    essai::CaptureJournal capture({.noms = {"vistrel.autopilot.bridge"}, .racine_debug = true});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto position = [](std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom,
                       std::optional<bool> moving = std::nullopt) {
        ptz::Position r;
        r.pan = pan;
        r.tilt = tilt;
        r.zoom = zoom;
        r.moving = moving;
        return std::optional<ptz::Position>(r);
    };
    struct Cas {
        const char* nom;
        std::optional<ptz::Position> position;
        // With complet a record must also have a zoom and must not say it is moving; a record that
        // does not say whether it moves is accepted. Without complet a missing zoom reads as 0.0
        // and motion is ignored. Pan and tilt must be present and finite in both modes, and values
        // out of range such as 1.3 pass unclamped.
        bool complet;
        std::optional<Pose> attendue;
    };
    const Cas cas[] = {
        {"sans zoom", position(0.1, -0.2, {}), false, Pose{0.1, -0.2, 0.0}},
        {"sans zoom, complet", position(0.1, -0.2, {}), true, std::nullopt},
        {"en mouvement", position(0.1, -0.2, 0.4, true), false, Pose{0.1, -0.2, 0.4}},
        {"en mouvement, complet", position(0.1, -0.2, 0.4, true), true, std::nullopt},
        {"immobile, complet", position(0.1, -0.2, 0.4, false), true, Pose{0.1, -0.2, 0.4}},
        {"hors bornes, tel quel", position(1.3, -0.2, 1.5), true, Pose{1.3, -0.2, 1.5}},
        {"sans tilt", position(0.1, {}, 0.4), false, std::nullopt},
        {"sans pan", position({}, 0.1, 0.4), false, std::nullopt},
        {"pan NaN", position(nan, 0.1, 0.4), false, std::nullopt},
        {"zoom infini", position(0.1, 0.1, inf), false, std::nullopt},
        {"tilt infini", position(0.1, -inf, 0.4), false, std::nullopt},
        {"enregistrement vide", ptz::Position{}, false, std::nullopt},
        {"rien", std::nullopt, false, std::nullopt},
    };
    auto backend = std::make_shared<BackendPoses>();
    auto tribune = runtime_nu(3, "Tribune", "ptz");
    tribune->ptz.store(backend);
    for (const Cas& c : cas) {
        backend->position = c.position;
        EXPECT_EQ(Passerelle::_pose_de(*tribune, c.complet), c.attendue) << c.nom;
    }
    // The error does not leave _pose_de: it becomes an absent pose and one debug line. The capture
    // has been open since the start of the table, so a count of one also shows that the unusable
    // records above were refused without an "illisible" line.
    backend->leve = true;
    EXPECT_EQ(Passerelle::_pose_de(*tribune, false), std::nullopt);
    EXPECT_EQ(capture.compter("Position illisible sur Tribune : pas de réponse"), 1);
    EXPECT_EQ(capture.compter_contenant("illisible", journal::Niveau::DEBUG), 1);

    // Without motors: a fixed camera is at the centre; a motorised one whose motors are not
    // connected yet, or a camera of no role, has no pose.
    EXPECT_EQ(Passerelle::_pose_de(*runtime_nu(4, "Nef", "fixe"), true), Pose{});
    EXPECT_EQ(Passerelle::_pose_de(*runtime_nu(5, "Jardin", "ptz"), false), std::nullopt);
    EXPECT_EQ(Passerelle::_pose_de(*runtime_nu(6, "Cour", ""), false), std::nullopt);
}

struct Lectures : essai_pont::Pont {
    void SetUp() override {
        Pont::SetUp();
        // The record set here has a zoom and is not moving, so even a read with complet succeeds.
        // It is in place before the bridge is built in background mode and makes its first pass.
        rt(tribune)->ptz.store(poses);
        poses->position = ptz::Position{0.25, -0.5, 0.75, false, Json::object()};
        construire(true);
        observer();
    }
    // The results of the reads reach the loop.
    void attendre_resultats(std::size_t n) {
        // Reader threads fill _a_appliquer, hence the lock. Waiting for all n results before the
        // single pass matters: an earlier pass could apply only some of them and leave the rest
        // for a pass the test does not make.
        ASSERT_TRUE(attendre_que([&] {
            std::lock_guard l(p->_verrou_boucle);
            return p->_a_appliquer.size() >= n;
        }));
        observer();
    }
    std::shared_ptr<BackendPoses> poses = std::make_shared<BackendPoses>();
};

TEST_F(Lectures, APoseReadInTheBackgroundReachesTheLoop) {
    std::vector<std::optional<Pose>> recues;
    std::vector<std::string> fils;
    // ensuite is expected on this thread, during observer(), so recues and hors_boucle need no
    // lock. preparer runs on the reading threads, two of which can be at work together, so fils is
    // guarded by m.
    const std::thread::id boucle = std::this_thread::get_id();
    int hors_boucle = 0;
    auto ensuite = [&](const std::optional<Pose>& pose) {
        if (std::this_thread::get_id() != boucle) ++hors_boucle;
        recues.push_back(pose);
    };
    std::mutex m;
    OptionsLecture o{.complet = true, .preparer = [&](const std::optional<Pose>&) {
                         std::lock_guard l(m);
                         fils.push_back(nom_fil_courant());
                     }};
    p->_lire_pose_en_fond(tribune, ensuite, o);
    p->_lire_pose_en_fond(nef, ensuite, o);
    // No camera has this id. The read still ends with a call of ensuite, with no pose, so the
    // caller always hears back here. It is given no preparer, which is why only two thread names
    // are recorded.
    p->_lire_pose_en_fond(999, ensuite);
    {
        std::lock_guard l(p->_verrou_projets);
        // A token stays until the loop has applied the result, not just until the camera has
        // answered. Three are therefore counted here however quickly the reads finish, and none is
        // left after the pass.
        EXPECT_EQ(p->_poses_demandes.size(), 3u);
    }
    attendre_resultats(3);
    ASSERT_EQ(recues.size(), 3u);
    EXPECT_EQ(hors_boucle, 0);
    // In the order the results came: each camera's own.
    std::sort(fils.begin(), fils.end());
    EXPECT_EQ(fils, (std::vector<std::string>{"pose-" + std::to_string(nef), "pose-" + std::to_string(tribune)}));
    EXPECT_EQ(std::count(recues.begin(), recues.end(), std::optional<Pose>(Pose{0.25, -0.5, 0.75})), 1);
    EXPECT_EQ(std::count(recues.begin(), recues.end(), std::optional<Pose>(Pose{})), 1);
    EXPECT_EQ(std::count(recues.begin(), recues.end(), std::nullopt), 1);
    std::lock_guard l(p->_verrou_projets);
    EXPECT_TRUE(p->_poses_demandes.empty());
}

TEST_F(Lectures, AReplacedProjectOrARemovedCameraVoidsTheRead) {
    // preparer runs after the read and before the result goes to the loop. Holding it there lets
    // the project be replaced while a good pose is already in hand; the result must then end in
    // annuler, with ensuite never called.
    int ensuites = 0, annules = 0;
    auto ensuite = [&](const std::optional<Pose>&) { ++ensuites; };
    Evenement lue, lacher;
    OptionsLecture o{.preparer =
                         [&](const std::optional<Pose>&) {
                             lue.set();
                             lacher.wait_for(5.0);
                         },
                     .annuler = [&] { ++annules; }};
    p->_lire_pose_en_fond(tribune, ensuite, o);
    ASSERT_TRUE(lue.wait_for(5.0));
    // Even a project of the same name is another one.
    p->projet = std::make_shared<Projet>(p->projet->nom);
    p->_publier_projet();
    lacher.set();
    attendre_resultats(1);
    EXPECT_EQ(ensuites, 0);
    EXPECT_EQ(annules, 1);
    EXPECT_EQ(nouvelles_lignes().back(), "Projet changé ou caméra retirée pendant la lecture : pose non enregistrée");

    {
        std::lock_guard l(p->_verrou_moteurs);
        p->_cameras_retirees.insert(tribune);
    }
    // The camera was withdrawn before this read was asked for. The outcome still arrives as one
    // result through the loop, and it calls annuler only, which brings the count to 2.
    p->_lire_pose_en_fond(tribune, ensuite, {.annuler = [&] { ++annules; }});
    attendre_resultats(1);
    EXPECT_EQ(ensuites, 0);
    EXPECT_EQ(annules, 2);
    std::lock_guard l(p->_verrou_projets);
    EXPECT_TRUE(p->_poses_demandes.empty());
}

TEST_F(Lectures, AFailureInPreparationOrContinuationIsSaidAndTheTokenGoes) {
    essai::CaptureJournal capture({.noms = {"vistrel.autopilot.bridge"}});
    int ensuites = 0, annules = 0;
    // A preparer that throws calls neither ensuite nor annuler: the failure is said on the page
    // and in the engine log, and the token is dropped. A caller that must undo something on such a
    // failure cannot count on annuler for it.
    p->_lire_pose_en_fond(
        tribune, [&](const std::optional<Pose>&) { ++ensuites; },
        {.preparer = [](const std::optional<Pose>&) { throw ErreurValeur("photo illisible"); },
         .annuler = [&] { ++annules; }});
    attendre_resultats(1);
    EXPECT_EQ(ensuites, 0);
    EXPECT_EQ(annules, 0);
    EXPECT_EQ(nouvelles_lignes().back(), "Prise de position impossible : ValueError — photo illisible");
    EXPECT_EQ(capture.compter("Lecture de pose sur la caméra " + std::to_string(tribune)), 1);

    // Here the continuation itself throws, on the loop during the pass. The error is said in the
    // same words, with its text cut from 200 to 160 characters, and does not escape observer().
    p->_lire_pose_en_fond(tribune, [](const std::optional<Pose>&) { throw ErreurCle(std::string(200, 'k')); });
    attendre_resultats(1);
    EXPECT_EQ(nouvelles_lignes().back(), "Prise de position impossible : KeyError — " + std::string(160, 'k'));
    std::lock_guard l(p->_verrou_projets);
    EXPECT_TRUE(p->_poses_demandes.empty());
}

// ---------------------------------------------------------------------------------------------
// Ordered motor queues against the simulated cameras

struct Ordres : ::testing::Test {
    essai::CameraVisca visca;
    essai::CameraOnvif onvif;
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    std::shared_ptr<CameraRuntime> tribune, choeur;  // VISCA, ONVIF
    std::unique_ptr<Passerelle> p;
    // Lets go of the orders queued by occuper. It stays set once set, so a test that wants to hold
    // a camera a second time has to clear it first.
    Evenement lacher;
    std::size_t visca_avant = 0, onvif_avant = 0;

    void SetUp() override {
        studio::OptionsRuntime o;
        // Speed orders stay in the slot, where the test reads them: on the wire, only the queue's.
        o.envoi_manuel = true;
        tribune = runtime_nu(21, "Tribune", "ptz", Json{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca.port()}}, o);
        choeur = runtime_nu(22, "Chœur", "ptz",
                            Json{{"backend", "onvif"}, {"host", "127.0.0.1"}, {"port", onvif.port()},
                                 {"username", "admin"}, {"password", "secret"}},
                            o);
        for (const auto& rt : {tribune, choeur}) {
            rt->connect_ptz();
            ASSERT_TRUE(attendre_que([&] { return rt->ptz.load() != nullptr; }, 10.0));
        }
        // The RESET of the VISCA connection left before the backend was stored, but the camera's
        // thread may not have read it yet: counted before the test's own orders.
        ASSERT_TRUE(visca.attendre_recus(1, essai::BORNE_S));
        OptionsPasserelle op;
        op.projet = std::make_shared<Projet>("");
        op.horloge = horloge;
        p = std::make_unique<Passerelle>(hub, nullptr, op);
        // This pass makes the test's thread the loop's thread. The two counters are read after it,
        // so connection traffic is left out of what recus() reports.
        p->observer(horloge->maintenant(), nullptr);
        visca_avant = visca.nb_recus();
        onvif_avant = onvif.requetes().size();
    }
    void TearDown() override {
        // The order matters: held orders are released first, even when a test stopped at a failed
        // assertion; then the queues run dry; then the bridge goes, and only after it the runtimes
        // its orders act on.
        lacher.set();
        if (p) {
            EXPECT_TRUE(attendre_que([&] { return au_repos(); }, 10.0));
        }
        p.reset();
        for (const auto& rt : {tribune, choeur}) {
            rt->stop();
            EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
        }
    }
    // An empty queue would not be enough, because an order leaves its queue when it starts to run.
    // _servants is empty only once no thread serves a camera any more.
    bool au_repos() {
        std::lock_guard l(p->_verrou_moteurs);
        return p->_servants.empty();
    }
    // The last pass is part of finishing: what the queue threads hand back, such as a refusal to
    // be said or a follow-up to be called, reaches the loop there.
    void finir() {
        ASSERT_TRUE(attendre_que([&] { return au_repos(); }, 10.0));
        p->observer(horloge->maintenant(), nullptr);
    }
    // An order that holds the camera's thread until the test lets go.
    void occuper(const std::shared_ptr<CameraRuntime>& rt) {
        // Shared with the order, which may still use it if the wait below gives up and this
        // function returns first. Waiting for it ensures that the order is running, so whatever is
        // queued next really stays pending.
        auto pris = std::make_shared<Evenement>();
        p->_moteur(rt, "occupe", [this, pris] {
            pris->set();
            lacher.wait_for(10.0);
        });
        ASSERT_TRUE(pris->wait_for(5.0));
    }
    // Tags of the waiting orders, first to leave first. The order already running is not among
    // them: after occuper alone the list is empty.
    std::vector<std::string> file(const std::shared_ptr<CameraRuntime>& rt) {
        std::lock_guard l(p->_verrou_moteurs);
        std::vector<std::string> r;
        for (const _Ordre& o : p->_files_moteurs[rt->id]) r.push_back(o.tag);
        return r;
    }
    // What both cameras received since the set-up, in the order they dated it: "Tribune stop",
    // "Chœur AbsoluteMove", ...
    std::vector<std::string> recus() {
        // The stable sort keeps each camera's own sequence when two dates are equal. Sizes are
        // tested before any byte is read, so a short message becomes "autre". One motor stop shows
        // as two VISCA messages, "stop" for the drive and "zoom-stop" for the zoom.
        std::vector<std::pair<double, std::string>> tout;
        const auto v = visca.recus();
        for (std::size_t i = visca_avant; i < v.size(); ++i) {
            const essai::Octets c = visca.charge(v[i].octets);
            std::string quoi = "autre";
            if (c.size() >= 4 && c[1] == 0x01 && c[2] == 0x06 && c[3] == 0x01)
                quoi = c.size() >= 8 && c[6] == 0x03 && c[7] == 0x03 ? "stop" : "drive";
            else if (c.size() >= 5 && c[1] == 0x01 && c[2] == 0x04 && c[3] == 0x07)
                quoi = c[4] == 0x00 ? "zoom-stop" : "zoom";
            tout.emplace_back(v[i].arrivee, "Tribune " + quoi);
        }
        const auto o = onvif.requetes();
        for (std::size_t i = onvif_avant; i < o.size(); ++i) tout.emplace_back(o[i].arrivee, "Chœur " + o[i].operation);
        std::stable_sort(tout.begin(), tout.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> r;
        for (auto& [t, quoi] : tout) r.push_back(quoi);
        return r;
    }
    std::vector<std::string> recus_de(const std::string& camera) {
        std::vector<std::string> r;
        for (const std::string& s : recus())
            if (s.rfind(camera + " ", 0) == 0) r.push_back(s.substr(camera.size() + 1));
        return r;
    }
    // Whether a zero speed order waits in the camera's slot (it is then taken away).
    static bool zero_poste(const std::shared_ptr<CameraRuntime>& rt) {
        // This works only because envoi_manuel leaves speed orders in the slot. An empty slot
        // gives false, and the zoom speed is not looked at. Taking the order away lets the next
        // call tell a new zero from an old one.
        std::lock_guard l(rt->_vitesse_verrou);
        const bool zero = rt->_vitesse_a_envoyer && rt->_vitesse_a_envoyer->pan == 0.0 &&
                          rt->_vitesse_a_envoyer->tilt == 0.0;
        rt->_vitesse_a_envoyer.reset();
        return zero;
    }
};

TEST_F(Ordres, AReplacingStopGoesBehindThePendingPlacement) {
    essai::CaptureJournal capture({.noms = {"vistrel.autopilot.bridge"}});
    occuper(choeur);
    occuper(tribune);
    p->_lacher_pid(choeur);
    p->_placer_ptz(choeur, Pose{0.5, -0.25, 0.4});
    EXPECT_EQ(file(choeur), (std::vector<std::string>{"stop", "placer"}));
    // The waiting stop is withdrawn and a new one goes to the back. Had the old one merely kept
    // its place, the placement would leave after it and the camera would travel although it had
    // just been released.
    p->_lacher_pid(choeur);
    EXPECT_EQ(file(choeur), (std::vector<std::string>{"placer", "stop"}));
    // Twice released then placed: one stop, then the placement.
    p->_lacher_pid(tribune);
    p->_lacher_pid(tribune);
    p->_placer_ptz(tribune, Pose{0.1, 0.1, 0.0});
    EXPECT_EQ(file(tribune), (std::vector<std::string>{"stop", "placer"}));
    EXPECT_TRUE(recus().empty());
    lacher.set();
    finir();
    // Datagrams: the queue is idle once they left, the camera reads them a moment later.
    EXPECT_TRUE(visca.attendre_recus(visca_avant + 2, 10.0));
    EXPECT_EQ(recus_de("Chœur"), (std::vector<std::string>{"GetStatus", "AbsoluteMove", "Stop"}));
    // The VISCA camera has no absolute move: only its stop goes out.
    EXPECT_EQ(recus_de("Tribune"), (std::vector<std::string>{"stop", "zoom-stop"}));
    // Index 0 after the set-up is the GetStatus that reads the starting position, so the move is
    // the request after it.
    const auto absolu = onvif.requetes().at(onvif_avant + 1).corps;
    EXPECT_NE(absolu.find("x=\"0.5000\" y=\"-0.2500\""), std::string::npos) << absolu;
    EXPECT_NE(absolu.find("<tt:Zoom x=\"0.4000\"/>"), std::string::npos) << absolu;
    // From the start position read first: each axis at its share of the speed, one straight line.
    EXPECT_NE(absolu.find("<tptz:Speed><tt:PanTilt x=\"0.50\" y=\"0.25\"/>"), std::string::npos) << absolu;
    EXPECT_EQ(capture.compter_contenant("Placement PTZ Tribune refusé : "), 1);
}

TEST_F(Ordres, OfTwoPendingPlacementsOnlyTheSecondLeaves) {
    occuper(choeur);
    const int avant = p->_etat(choeur->id).generation;
    p->_placer_ptz(choeur, Pose{0.5, 0.5, 0.1});
    p->_placer_ptz(choeur, Pose{-0.5, 0.25, 0.2}, {.strict = true});
    // Announced at once, before anything leaves.
    const auto annonce = choeur->placement.load();
    ASSERT_TRUE(annonce && annonce->pose);
    EXPECT_EQ(*annonce->pose, (std::array<double, 3>{-0.5, 0.25, 0.2}));
    EXPECT_TRUE(choeur->placement_strict.load());
    // The generation rises with each request, including the one that is replaced before it leaves:
    // two requests, two steps, though one order is left in the queue.
    EXPECT_EQ(p->_etat(choeur->id).generation, avant + 2);
    EXPECT_EQ(file(choeur), std::vector<std::string>{"placer"});
    lacher.set();
    finir();
    // A single GetStatus: the starting position is read when the order runs, not when it is
    // queued, so the replaced placement costs the camera nothing.
    EXPECT_EQ(recus_de("Chœur"), (std::vector<std::string>{"GetStatus", "AbsoluteMove"}));
    EXPECT_NE(onvif.requetes().back().corps.find("x=\"-0.5000\" y=\"0.2500\""), std::string::npos);
    // Announced again once the camera took it.
    EXPECT_GE(choeur->placement.load()->depuis, annonce->depuis);
    // The two dates may be equal, so a second announcement is recognised by its being another
    // record.
    EXPECT_NE(choeur->placement.load(), annonce);
}

TEST_F(Ordres, AHardStopDuringAStalledAbsoluteMoveStopsAfterIt) {
    // The camera's handler refers to these two locals, so the held request has to be released and
    // the queue finished before the test body ends. While the answer is withheld, the queue thread
    // is inside the first placement.
    Evenement tenu, rendre;
    onvif.ajouter_operation("AbsoluteMove", [&](const essai::RequeteOnvif&) {
        tenu.set();
        rendre.wait_for(10.0);
        return essai::ReponseOnvif(200, "<tptz:AbsoluteMoveResponse/>");
    });
    _EtatCam& etat = p->_etat(choeur->id);
    p->_placer_ptz(choeur, Pose{0.5, 0.5, 0.5});
    etat.etat = "transition";
    etat.vise = "tracking";
    etat.zone_id = 3;
    ASSERT_TRUE(tenu.wait_for(5.0));
    p->_placer_ptz(choeur, Pose{0.1, 0.1, 0.1});
    EXPECT_EQ(file(choeur), std::vector<std::string>{"placer"});

    // A hard stop acts in two ways: it removes the waiting placement and queues a stop behind the
    // move in progress, and it posts a zero speed in the slot at once. The announcement and the
    // camera's state are cleared without waiting for the motors.
    p->_arreter(choeur, "arrêt");
    EXPECT_EQ(file(choeur), std::vector<std::string>{"stop"});
    EXPECT_TRUE(zero_poste(choeur));
    EXPECT_EQ(choeur->placement.load(), nullptr);
    EXPECT_EQ(etat.etat, "veille");
    EXPECT_EQ(etat.zone_id, std::nullopt);
    rendre.set();
    finir();
    EXPECT_EQ(recus_de("Chœur"), (std::vector<std::string>{"GetStatus", "AbsoluteMove", "Stop"}));
    // The move taken after the stop does not announce itself again.
    EXPECT_EQ(choeur->placement.load(), nullptr);

    // Idle: nothing through the queue, only the zero speed.
    p->_arreter(choeur, "arrêt");
    EXPECT_TRUE(zero_poste(choeur));
    EXPECT_TRUE(file(choeur).empty());
    EXPECT_TRUE(au_repos());
}

TEST_F(Ordres, ARefusalUndoesOnlyTheNewestPlacement) {
    essai::CaptureJournal capture({.noms = {"vistrel.autopilot.bridge"}});
    Evenement en_route;
    // actuel is asked on the queue thread just before the placement, so blocking in it keeps this
    // order on its way. It returns true once released, and the placement goes on to be refused.
    p->_placer_ptz(tribune, Pose{0.1, 0.2, 0.3}, {.actuel = [&] {
                                                      en_route.set();
                                                      return lacher.wait_for(10.0);
                                                  }});
    ASSERT_TRUE(en_route.wait_for(5.0));
    // A newer placement, with its own follow-up, asked while the first is on its way.
    std::vector<bool> suites;
    _EtatCam& etat = p->_etat(tribune->id);
    p->_placer_ptz(tribune, Pose{0.4, 0.5, 0.6}, {.ensuite = [&](bool ok) { suites.push_back(ok); }});
    etat.etat = "transition";
    etat.vise = "tracking";
    etat.zone_id = 3;
    lacher.set();
    finir();
    EXPECT_EQ(suites, std::vector<bool>{false});
    // The first refusal undoes nothing, since a newer placement exists. The second calls its
    // follow-up with false and leaves the state to it. Further down, a refusal with no follow-up
    // puts the state back to "veille" and clears the zone.
    EXPECT_EQ(etat.etat, "transition");
    EXPECT_EQ(etat.zone_id, 3);
    EXPECT_EQ(capture.compter("Placement PTZ Tribune refusé : cette caméra ne sait pas aller à une position"), 2);
    const std::string ligne = "Tribune : placement refusé par les moteurs (ordre perdu ?), on réessaie";
    const auto avant = page(*hub);
    EXPECT_EQ(std::count(avant.begin(), avant.end(), ligne), 1);

    // Alone, the refused placement forgets the camera; the episode is not said again.
    p->_placer_ptz(tribune, Pose{0.7, 0.0, 0.0});
    finir();
    EXPECT_EQ(etat.etat, "veille");
    EXPECT_EQ(etat.zone_id, std::nullopt);
    EXPECT_EQ(tribune->placement.load(), nullptr);
    const auto lignes = page(*hub);
    EXPECT_EQ(std::count(lignes.begin(), lignes.end(), ligne), 1);
    EXPECT_TRUE(recus().empty());
}

TEST_F(Ordres, AReplacedProjectOrARemovedCameraSkipsPendingOrders) {
    occuper(choeur);
    p->_placer_ptz(choeur, Pose{0.5, 0.5, 0.5});
    p->_lacher_pid(choeur);
    p->projet = std::make_shared<Projet>("");
    p->_publier_projet();
    // Queued under the new project: it counts.
    p->_moteur(choeur, "stop", Passerelle::_ordre_stop(choeur));
    // Three orders now wait: the placement and the stop of the replaced project, and this last
    // stop. The first two are still taken from the queue but skipped when their turn comes, so the
    // camera receives one Stop.
    lacher.set();
    finir();
    EXPECT_EQ(recus_de("Chœur"), std::vector<std::string>{"Stop"});

    // Without this, the order queued by occuper would end at once and the placement could leave
    // before the camera is withdrawn.
    lacher.clear();
    occuper(choeur);
    p->_placer_ptz(choeur, Pose{0.5, 0.5, 0.5});
    {
        std::lock_guard l(p->_verrou_moteurs);
        p->_cameras_retirees.insert(choeur->id);
    }
    // For a withdrawn camera the release is not even queued, whereas the placement queued earlier
    // stays and is skipped when served. The list below still shows one Stop because it counts from
    // the set-up: it is the one from the first half.
    p->_lacher_pid(choeur);
    EXPECT_EQ(file(choeur), std::vector<std::string>{"placer"});
    lacher.set();
    finir();
    EXPECT_EQ(recus_de("Chœur"), std::vector<std::string>{"Stop"});
}

TEST_F(Ordres, ARefusedStopOrDepartureIsSaidLikeALostOrder) {
    essai::CaptureJournal capture({.noms = {"vistrel.autopilot.bridge"}});
    onvif.fautes(100);
    p->_lacher_pid(choeur);
    finir();
    p->_lacher_pid(choeur);
    finir();
    const std::string stop = "Chœur : ordre « stop » refusé par les moteurs (refus de la caméra)";
    auto dits = [&](const std::string& ligne) {
        const auto l = page(*hub);
        return std::count(l.begin(), l.end(), ligne);
    };
    EXPECT_EQ(dits(stop), 1);
    // The engine log keeps both refusals while the page says the first only; the same minute
    // applies as for other problems, so after 60 s a further refusal is said again.
    EXPECT_EQ(capture.compter("Ordre moteur « stop » sur Chœur : refus de la caméra"), 2);
    horloge->avancer(60.0);
    p->_lacher_pid(choeur);
    finir();
    EXPECT_EQ(dits(stop), 2);
    onvif.fautes(0);

    onvif.fautes(100);
    p->_moteur(choeur, "depart", Passerelle::_ordre_vitesse(choeur, 0.5, -0.5, 0.0));
    finir();
    onvif.fautes(0);
    // A refused departure has its own line and is said at once, even though a refused stop was
    // said at the same clock time.
    EXPECT_EQ(dits("Chœur : ordre « depart » refusé par les moteurs (refus de la caméra)"), 1);
    EXPECT_EQ(dits(stop), 2);

    // An order that fails: its error's kind and the first 100 characters of its text.
    p->_moteur(tribune, "depart", [] { throw ErreurConnexion(std::string(120, 'e')); });
    finir();
    EXPECT_EQ(dits("Tribune : ordre « depart » refusé par les moteurs (ConnectionError : " + std::string(100, 'e') + ")"),
              1);
}

TEST_F(Ordres, OneThreadPerCameraWhileOrdersWaitAndOptionalOrdersGiveWay) {
    std::vector<std::string> fils;
    std::mutex m;
    auto noter = [&] {
        std::lock_guard l(m);
        fils.push_back(nom_fil_courant());
    };
    // Idle: an optional order is taken.
    p->_moteur(choeur, "depart", noter, {.facultatif = true});
    finir();
    occuper(choeur);
    // An optional order is dropped, not postponed, when the camera is busy. Here nothing waits but
    // one order is running; the second attempt finds "a" waiting as well. Only the idle departure
    // and "a" run, hence two names.
    p->_moteur(choeur, "depart", noter, {.facultatif = true});
    EXPECT_TRUE(file(choeur).empty());
    p->_moteur(choeur, "a", noter);
    p->_moteur(choeur, "depart", noter, {.facultatif = true});
    EXPECT_EQ(file(choeur), std::vector<std::string>{"a"});
    lacher.set();
    finir();
    EXPECT_EQ(fils, (std::vector<std::string>{"moteur-22", "moteur-22"}));
    EXPECT_TRUE(recus().empty());
}

TEST_F(Ordres, TheBridgeGoneAThreadHeldByTheCameraEndsOnItsOwn) {
    Evenement tenu, rendre;
    onvif.ajouter_operation("AbsoluteMove", [&](const essai::RequeteOnvif&) {
        tenu.set();
        rendre.wait_for(10.0);
        return essai::ReponseOnvif(200, "<tptz:AbsoluteMoveResponse/>");
    });
    p->_placer_ptz(choeur, Pose{0.5, 0.5, 0.5});
    ASSERT_TRUE(tenu.wait_for(5.0));
    p->_lacher_pid(choeur);
    // The weak pointer watches the state that the queue thread shares with the bridge without
    // keeping it alive.
    std::weak_ptr<FondPasserelle> fond = p->_fond;
    // The bridge goes while the camera still withholds its answer, without waiting for the thread.
    // The thread's own share keeps the state alive until the answer comes; it then ends without
    // serving the stop left in the queue.
    p.reset();
    EXPECT_FALSE(fond.expired());
    rendre.set();
    ASSERT_TRUE(attendre_que([&] { return fond.expired(); }, 10.0));
    // The stop that waited belonged to the bridge that is gone.
    EXPECT_EQ(recus_de("Chœur"), (std::vector<std::string>{"GetStatus", "AbsoluteMove"}));
    OptionsPasserelle op;
    op.projet = std::make_shared<Projet>("");
    p = std::make_unique<Passerelle>(hub, nullptr, op);
}

// Inline: the order has run, or failed and been said, before the call returns.
TEST(OrdresEnLigne, AnOrderRunsOrIsReportedBeforeTheCallReturns) {
    auto hub = std::make_shared<server::Hub>();
    OptionsPasserelle o;
    o.projet = std::make_shared<Projet>("");
    o.moteurs_en_fond = false;
    Passerelle p(hub, nullptr, o);
    auto rt = runtime_nu(8, "Jardin", "ptz");
    int fait = 0;
    // With nothing ever waiting inline, the optional order is not dropped and the replacing one
    // has nothing to replace: both run, giving 2.
    p._moteur(rt, "a", [&] { ++fait; }, {.facultatif = true});
    p._moteur(rt, "a", [&] { ++fait; }, {.remplace = true});
    EXPECT_EQ(fait, 2);
    p._moteur(rt, "stop", [] { throw ErreurValeur("bus en panne"); });
    EXPECT_EQ(page(*hub), std::vector<std::string>{"Jardin : ordre « stop » refusé par les moteurs (ValueError : bus en panne)"});
    // Inline orders leave no trace in the queues' records, not even after the one that failed.
    EXPECT_TRUE(p._servants.empty());
    EXPECT_TRUE(p._files_moteurs.empty());
}

}  // namespace
}  // namespace vistrel::autopilot
