/*
 * Exercises ViscaIPBackend over real UDP sockets against a simulated camera, checking the bytes
 * sent, which replies end a wait, and how failures are counted and logged. Replies are read while
 * the test goes on, so the tests poll with attendre() or attendre_recus() before looking at the
 * result. The durations the driver judges come from a test clock moved by hand, so silence and
 * ageing cost no real time. Most tests start from connecte(): with the header on, datagram 0 is
 * then the RESET, its wait is over, and the test's own orders start at index 1.
 */
#include "vistrel/ptz/visca.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "pairs/capture_journal.hpp"
#include "pairs/visca_camera.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"

using namespace vistrel;
using namespace vistrel::ptz;
using essai::CameraVisca;
using essai::Octets;

namespace {

// The driver with its send failures and platform explanation chosen by the test.
class Pilote : public ViscaIPBackend {
public:
    using ViscaIPBackend::fixer_sequence;
    using ViscaIPBackend::ViscaIPBackend;
    int erreur = 0;           // errno given to every send while set
    int erreur_une_fois = 0;  // errno given to the next send only
    std::optional<std::string> explication;

protected:
    // The one-shot error goes first, then the lasting one, and only then the real send. A
    // simulated failure sends nothing, so the camera does not count that datagram.
    int emettre(int fd, const sockaddr_in& cible, const std::uint8_t* d, std::size_t n) override {
        if (erreur_une_fois) {
            // Reads and clears the error in one step, so the send after this one goes through
            // unless erreur is set too.
            return std::exchange(erreur_une_fois, 0);
        }
        if (erreur) return erreur;
        return ViscaIPBackend::emettre(fd, cible, d, n);
    }
    // While empty, the driver reports the system's error as it is; once set, the text is put in
    // front of it.
    std::optional<std::string> expliquer(const std::exception&) override { return explication; }
};

// Polls every millisecond on the real clock, not the test clock, because the camera and the
// sockets run in real time.
bool attendre(const std::function<bool()>& condition, double delai_s = 3.0) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (std::chrono::steady_clock::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, so that a condition met during the final sleep still counts.
    return condition();
}

// The 8-byte header of an order: two fixed bytes, the payload length on two bytes and the sequence
// number on four, high byte first. For example entete(9, 1) gives 01 00 00 09 00 00 00 01.
Octets entete(std::uint16_t longueur, std::uint32_t seq) {
    return {0x01, 0x00, static_cast<std::uint8_t>(longueur >> 8), static_cast<std::uint8_t>(longueur),
            static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
}

Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Written out whole because its first two bytes are not those entete() produces.
const Octets RESET = {0x02, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
// A stopped axis has direction 03 but still carries speed 01, not 00.
const Octets ARRET_PT = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
const Octets ARRET_ZOOM = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};

class Visca : public ::testing::Test {
protected:
    // A negative port means the camera's own. Port 0 is passed on as it is, which the test of a
    // RESET that cannot leave relies on.
    std::unique_ptr<Pilote> pilote(CameraVisca& c, bool entete = true, int port = -1) {
        return std::make_unique<Pilote>("127.0.0.1", port < 0 ? c.port() : port, 1, entete, 24, 20, 7, 60.0, 0.5,
                                        horloge);
    }
    // Connects and waits until the camera's answer to the RESET has been read.
    std::unique_ptr<Pilote> connecte(CameraVisca& c, bool entete = true) {
        auto b = pilote(c, entete);
        b->connect();
        // Without the header no RESET is sent, so there would be nothing to wait for.
        if (entete) {
            EXPECT_TRUE(c.attendre_recus(1, 3.0));
            // Without this wait, a late answer to the RESET could end the wait opened by the
            // test's first order.
            EXPECT_TRUE(attendre([&] { return !b->attente_depuis(); }));
        }
        return b;
    }
    // The payloads the camera got after the first `depuis` datagrams.
    std::vector<Octets> charges(CameraVisca& c, std::size_t depuis = 0) {
        std::vector<Octets> v;
        auto r = c.recus();
        for (std::size_t i = depuis; i < r.size(); ++i) v.push_back(c.charge(r[i].octets));
        return v;
    }

    CameraVisca cam;
    // Shared by the fixture and its drivers, so avancer() moves the time that they judge by.
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    // Keeps only the driver's own log, which lets tests count its lines exactly.
    essai::CaptureJournal capture{{.noms = {"vistrel.ptz.visca"}}};
};

}  // namespace

TEST(ViscaRegles, EchelleDesVitesses) {
    struct Cas {
        double v;
        int max, attendu;
    };
    // The size of v times the maximum is rounded, halves going to the even number: 0.0625 × 24 =
    // 1.5 gives 2, and 0.125 × 20 = 2.5 gives 2 as well. Below 0.001 the result is 0; from there
    // on it is at least 1, so a slight push still moves. The sign is dropped, as the direction
    // travels apart.
    for (auto c : std::vector<Cas>{{0.0009, 24, 0}, {0.001, 24, 1}, {1.0, 24, 24}, {-1.0, 20, 20}, {0.0625, 24, 2},
                                   {0.125, 20, 2}, {0.375, 20, 8}, {0.5, 7, 4}, {0.92, 7, 6}, {0.93, 7, 7}}) {
        EXPECT_EQ(ViscaIPBackend::_scale(c.v, c.max), c.attendu) << c.v << " × " << c.max;
    }
}

TEST(ViscaRegles, AdresseSilenceEtVitessesMaximales) {
    EXPECT_EQ(ViscaIPBackend("h", 1, 1).addr_byte(), 0x81);
    EXPECT_EQ(ViscaIPBackend("h", 1, 7).addr_byte(), 0x87);
    // Address 17 comes back to the byte of address 1.
    EXPECT_EQ(ViscaIPBackend("h", 1, 17).addr_byte(), 0x81);
    // The silence allowed is four times the timeout, but not less than 0.5 s: 0.1 × 4 = 0.4 is
    // raised to 0.5.
    for (auto [t, s] : std::vector<std::pair<double, double>>{{0.5, 2.0}, {0.1, 0.5}, {1.0, 4.0}}) {
        EXPECT_EQ(ViscaIPBackend("h", 1, 1, true, 24, 20, 7, 60.0, t).silence_max_s(), s);
    }
    ViscaIPBackend defaut("h");
    EXPECT_EQ(defaut.port(), 52381);
    EXPECT_EQ(defaut.latency_ms(), 60.0);
    EXPECT_EQ(defaut.timeout(), 0.5);
    EXPECT_EQ(defaut.max_pan(), 24);
    EXPECT_EQ(defaut.max_tilt(), 20);
    EXPECT_EQ(defaut.max_zoom(), 7);
    // Top speeds that their field cannot carry are bounded.
    ViscaIPBackend grand("h", 1, 1, true, 255, 300, 16);
    EXPECT_EQ(grand.max_pan(), 24);
    EXPECT_EQ(grand.max_tilt(), 20);
    // The zoom maximum may reach 8 because the packet carries the speed minus one: 8 leaves as 7,
    // the 0x27 expected further down.
    EXPECT_EQ(grand.max_zoom(), 8);
    // Zero and negative maxima are raised to 1, so each axis keeps at least one speed.
    ViscaIPBackend nul("h", 1, 1, true, 0, -5, 0);
    EXPECT_EQ(nul.max_pan(), 1);
    EXPECT_EQ(nul.max_tilt(), 1);
    EXPECT_EQ(nul.max_zoom(), 1);
}

TEST(ViscaRegles, CeQuiCompteCommeReponse) {
    struct Cas {
        Octets d;
        bool entete, attendu;
    };
    // The accepted messages have three bytes or more, start at 0x90 or above, have 4, 5 or 6 as
    // the high half of their second byte and end with 0xFF. With the header on, a long enough
    // datagram is judged on what follows the header, which is why the one ending in 80 41 FF
    // fails.
    const std::vector<Cas> cas = {
        {{0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, true, true},  // RESET reply
        {{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x90, 0x41, 0xFF}, true, true},
        {{0x90, 0x41, 0xFF}, true, true},  // shorter than a header
        {{0x90, 0x51, 0xFF}, false, true},
        {{0x90, 0x61, 0x41, 0xFF}, false, true},  // an Error is a reply
        {{0xF0, 0x41, 0xFF}, false, true},
        {{0x80, 0x41, 0xFF}, true, false},
        {{0x90, 0x70, 0xFF}, true, false},
        {{0x90, 0x41, 0xFE}, true, false},
        {{0x90, 0xFF}, true, false},
        {{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x80, 0x41, 0xFF}, true, false},
        // Without the header the bytes are judged whole.
        {{0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, false, false},
    };
    for (auto& c : cas) EXPECT_EQ(ViscaIPBackend::_est_reponse(c.d, c.entete), c.attendu);
}

TEST_F(Visca, ConnexionEnvoieLeResetEtLeJournalise) {
    auto b = pilote(cam);
    b->connect();
    ASSERT_TRUE(cam.attendre_recus(1, 3.0));
    EXPECT_EQ(cam.recus()[0].octets, RESET);
    // The camera's answer to the RESET ends the wait it opened.
    EXPECT_TRUE(attendre([&] { return !b->attente_depuis(); }));
    // It must be the last line, so the camera's answer has added none.
    EXPECT_EQ(capture.messages().back(), "VISCA over IP connecté → 127.0.0.1:" + std::to_string(cam.port()));
}

TEST_F(Visca, PaquetsExacts) {
    struct Cas {
        std::function<Resultat(ViscaIPBackend&)> ordre;
        Octets charge;
    };
    // A drive gives the pan speed, the tilt speed, then the directions: pan 01 left and 02 right,
    // tilt 01 up and 02 down, 03 for none. Inputs beyond 1 are bounded, so move(2, 0) equals
    // move(1, 0). For move(-0.0625, 0.375), 1.5 rounds to 2 and 7.5 to 8. A zoom byte holds the
    // direction and the speed minus one: -0.5 × 7 rounds to 4 and leaves as 0x33.
    const std::vector<Cas> cas = {
        {[](auto& b) { return b.move(1, 1); }, {0x81, 0x01, 0x06, 0x01, 0x18, 0x14, 0x02, 0x01, 0xFF}},
        {[](auto& b) { return b.move(-1, -1); }, {0x81, 0x01, 0x06, 0x01, 0x18, 0x14, 0x01, 0x02, 0xFF}},
        {[](auto& b) { return b.move(2, 0); }, {0x81, 0x01, 0x06, 0x01, 0x18, 0x01, 0x02, 0x03, 0xFF}},
        {[](auto& b) { return b.move(1, 0); }, {0x81, 0x01, 0x06, 0x01, 0x18, 0x01, 0x02, 0x03, 0xFF}},
        {[](auto& b) { return b.move(0, 0); }, ARRET_PT},
        {[](auto& b) { return b.move(-0.0625, 0.375); }, {0x81, 0x01, 0x06, 0x01, 0x02, 0x08, 0x01, 0x01, 0xFF}},
        {[](auto& b) { return b.zoom(1); }, {0x81, 0x01, 0x04, 0x07, 0x26, 0xFF}},
        {[](auto& b) { return b.zoom(-1); }, {0x81, 0x01, 0x04, 0x07, 0x36, 0xFF}},
        {[](auto& b) { return b.zoom(-0.5); }, {0x81, 0x01, 0x04, 0x07, 0x33, 0xFF}},
        {[](auto& b) { return b.zoom(0.0005); }, ARRET_ZOOM},
    };
    for (auto& c : cas) {
        // A new camera and driver for each case, so that each order is the first after its RESET
        // and carries sequence 0.
        CameraVisca camera;
        auto b = connecte(camera);
        EXPECT_EQ(c.ordre(*b), true);
        ASSERT_TRUE(camera.attendre_recus(2, 3.0));
        // First order after connect: sequence 0, length of the payload.
        EXPECT_EQ(camera.recus()[1].octets, concat(entete(static_cast<std::uint16_t>(c.charge.size()), 0), c.charge));
    }
    // The whole first datagram of a full-speed move right and up.
    auto b = connecte(cam);
    b->move(1, 1);
    ASSERT_TRUE(cam.attendre_recus(2, 3.0));
    EXPECT_EQ(cam.recus()[1].octets, (Octets{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x81, 0x01, 0x06, 0x01,
                                             0x18, 0x14, 0x02, 0x01, 0xFF}));
}

TEST_F(Visca, LesVitessesBorneesNeDebordentPasDeLeurChamp) {
    // Built directly because pilote() fixes the maxima at 24, 20 and 7. These exceed what the
    // fields carry, so full speed must leave as 0x18 and 0x14, and the zoom as 7.
    auto b = std::make_unique<Pilote>("127.0.0.1", cam.port(), 1, true, 255, 255, 16, 60.0, 0.5, horloge);
    b->connect();
    b->move(1, -1);
    b->zoom(1);
    b->zoom(-1);
    // Four datagrams: the RESET, then three orders. charges(cam, 1) skips the RESET.
    ASSERT_TRUE(cam.attendre_recus(4, 3.0));
    auto v = charges(cam, 1);
    EXPECT_EQ(v[0], (Octets{0x81, 0x01, 0x06, 0x01, 0x18, 0x14, 0x02, 0x02, 0xFF}));
    EXPECT_EQ(v[1], (Octets{0x81, 0x01, 0x04, 0x07, 0x27, 0xFF}));
    EXPECT_EQ(v[2], (Octets{0x81, 0x01, 0x04, 0x07, 0x37, 0xFF}));
}

TEST_F(Visca, NumerosDeSequence) {
    auto b = connecte(cam);
    // Drives and zooms share one counter, which starts at 0: this zoom takes 0 and the move takes
    // 1.
    b->zoom(0.5);
    b->move(0.5, 0);
    // The largest 32-bit number: the next order carries it and the one after wraps to 0.
    b->fixer_sequence(4294967295u);
    b->zoom(1);
    b->zoom(1);  // zoom orders are never deduplicated
    ASSERT_TRUE(cam.attendre_recus(5, 3.0));
    auto r = cam.recus();
    auto en_tete = [&](int i) { return Octets(r[i].octets.begin(), r[i].octets.begin() + 8); };
    EXPECT_EQ(en_tete(1), entete(6, 0));
    EXPECT_EQ(en_tete(2), entete(9, 1));
    EXPECT_EQ(en_tete(3), entete(6, 4294967295u));
    EXPECT_EQ(en_tete(4), entete(6, 0));
}

TEST_F(Visca, SansEnteteNiResetNiSequence) {
    CameraVisca nue(false);
    // A silent camera keeps the wait open, so its starting time can be checked.
    nue.reponse(CameraVisca::Reponse::muette);
    auto b = pilote(nue, false);
    b->connect();
    EXPECT_FALSE(b->attente_depuis());  // nothing awaited before the first order
    b->zoom(1);
    // With no RESET, the first order is what opens the wait, dated by the test clock.
    EXPECT_EQ(b->attente_depuis(), horloge->maintenant());
    b->move(1, 0);
    ASSERT_TRUE(nue.attendre_recus(2, 3.0));
    EXPECT_EQ(nue.recus()[0].octets, (Octets{0x81, 0x01, 0x04, 0x07, 0x26, 0xFF}));
    EXPECT_EQ(nue.recus()[1].octets, (Octets{0x81, 0x01, 0x06, 0x01, 0x18, 0x01, 0x02, 0x03, 0xFF}));
    // The camera's bare replies are read too.
    nue.reponse(CameraVisca::Reponse::normale);
    b->zoom(0);
    EXPECT_TRUE(attendre([&] { return !b->attente_depuis(); }));
}

TEST_F(Visca, RegleDeRenvoiDuDrive) {
    struct Cas {
        const char* nom;
        double pan1, pan2;
        double ecart_s;
        bool stop_entre;
        bool renvoye;
    };
    // Drives are compared by speed step, not by input: 0.5 × 24 = 12 and 0.51 × 24 = 12.24 are
    // both step 12, while 0.6 gives 14. An identical drive is held back until it is 0.5 s old.
    // Stops go out each time, and stop() makes the driver forget the last drive.
    const std::vector<Cas> cas = {
        {"même pas de vitesse", 0.5, 0.51, 0.0, false, false},
        {"identique récent", 0.5, 0.5, 0.49, false, false},
        {"identique vieux de 0,5 s", 0.5, 0.5, 0.5, false, true},
        {"arrêt répété", 0.0, 0.0, 0.0, false, true},
        {"autre drive", 0.5, 0.6, 0.0, false, true},
        {"après stop", 0.5, 0.5, 0.0, true, true},
    };
    const Octets marque = {0x81, 0x01, 0x04, 0x07, 0x26, 0xFF};
    for (auto& c : cas) {
        CameraVisca camera;
        auto b = connecte(camera);
        EXPECT_EQ(b->move(c.pan1, 0), true) << c.nom;
        if (c.stop_entre) b->stop();
        horloge->avancer(c.ecart_s);
        // The RESET and the first drive make 2; stop() adds a drive stop and a zoom stop.
        const std::size_t avant = c.stop_entre ? 4 : 2;
        ASSERT_TRUE(camera.attendre_recus(avant, 3.0));
        // A drive held back as a repeat still returns true, so the result alone cannot tell
        // whether it was sent.
        EXPECT_EQ(b->move(c.pan2, 0), true) << c.nom;
        b->zoom(1);  // a marker: once it is in, anything sent before it is in too
        ASSERT_TRUE(attendre([&] { return charges(camera).back() == marque; })) << c.nom;
        // The marker accounts for one datagram, and a drive that was sent again for the second.
        EXPECT_EQ(camera.nb_recus() - avant, c.renvoye ? 2u : 1u) << c.nom;
    }
}

TEST_F(Visca, UnArretPerduEstRenvoyeAuProchainOrdre) {
    auto b = connecte(cam);
    b->move(1, 0);
    ASSERT_TRUE(attendre([&] { return cam.etat().sens_pan == 2; }));
    // The network loses the stop drive.
    cam.perdre_prochain([&](const Octets& d) { return cam.charge(d) == ARRET_PT; });
    // The send itself worked, so the driver returns true and cannot know of the loss. That is why
    // a repeated stop must not be held back.
    EXPECT_EQ(b->move(0, 0), true);
    // A lost datagram is still recorded and counted, marked perdu, but does not change the
    // simulated camera's state.
    ASSERT_TRUE(attendre([&] { return cam.nb_recus() == 3; }));
    EXPECT_TRUE(cam.recus()[2].perdu);
    EXPECT_TRUE(cam.etat().en_mouvement());
    // The next order stops the camera.
    EXPECT_EQ(b->move(0, 0), true);
    ASSERT_TRUE(attendre([&] { return !cam.etat().en_mouvement(); }));
    EXPECT_EQ(cam.etat().sens_pan, 3);
}

TEST_F(Visca, UnDrivePerduEstRenvoyeQuandIlVieillit) {
    auto b = connecte(cam);
    // Nine bytes is the length of a drive; the RESET and the zoom orders are shorter.
    cam.perdre_prochain([&](const Octets& d) { return cam.charge(d).size() == 9; });
    b->move(1, 0);
    ASSERT_TRUE(cam.attendre_recus(2, 3.0));
    EXPECT_FALSE(cam.etat().en_mouvement());
    // At 0.5 s the drive is old enough to repeat. Without this step the second identical move
    // would be held back and the camera would stay still.
    horloge->avancer(0.5);
    b->move(1, 0);
    ASSERT_TRUE(attendre([&] { return cam.etat().sens_pan == 2; }));
}

TEST_F(Visca, UnDriveDontLEnvoiEchoueEstRenvoye) {
    auto b = connecte(cam);
    // A drive that failed to leave must not be remembered as the last one sent, otherwise the
    // identical move that follows at once would be held back. Its speed is 0.5 × 24 = 12, hence
    // 0x0C.
    b->erreur_une_fois = ENETUNREACH;
    EXPECT_EQ(b->move(0.5, 0), false);
    EXPECT_EQ(b->move(0.5, 0), true);
    ASSERT_TRUE(cam.attendre_recus(2, 3.0));
    EXPECT_EQ(charges(cam, 1)[0], (Octets{0x81, 0x01, 0x06, 0x01, 0x0C, 0x01, 0x02, 0x03, 0xFF}));
}

TEST_F(Visca, StopMoveAllEtFermeture) {
    auto b = connecte(cam);
    EXPECT_EQ(b->move_all(1, 0, -1), true);
    EXPECT_EQ(b->stop(), true);
    // The RESET, two orders from move_all() and two from stop().
    ASSERT_TRUE(cam.attendre_recus(5, 3.0));
    auto v = charges(cam, 1);
    EXPECT_EQ(v[0], (Octets{0x81, 0x01, 0x06, 0x01, 0x18, 0x01, 0x02, 0x03, 0xFF}));  // the drive first
    EXPECT_EQ(v[1], (Octets{0x81, 0x01, 0x04, 0x07, 0x36, 0xFF}));
    EXPECT_EQ(v[2], ARRET_PT);
    EXPECT_EQ(v[3], ARRET_ZOOM);
    // This driver has no position to give, even when connected.
    EXPECT_FALSE(b->get_position());
    // Starts the count again, so the two datagrams below can only come from close().
    cam.effacer();
    b->close();
    ASSERT_TRUE(cam.attendre_recus(2, 3.0));
    EXPECT_EQ(charges(cam), (std::vector<Octets>{ARRET_PT, ARRET_ZOOM}));
    EXPECT_FALSE(b->connecte());
    b->close();  // a second close does nothing
    try {
        // After close(), orders throw the same error as before the first connect() instead of
        // returning false.
        b->move(1, 0);
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "connect() n'a pas été appelé");
    }
}

TEST_F(Visca, AvantConnexion) {
    auto b = pilote(cam);
    b->close();  // sends nothing, raises nothing
    // Even null speeds must throw: a stop without a connection is not quietly accepted.
    for (auto ordre : std::vector<std::function<void()>>{[&] { b->move(0, 0); }, [&] { b->zoom(0.5); },
                                                          [&] { b->stop(); }, [&] { b->move_all(0, 0, 0); }}) {
        try {
            ordre();
            FAIL();
        } catch (const ErreurExecution& e) {
            EXPECT_STREQ(e.what(), "connect() n'a pas été appelé");
        }
    }
    // The value is checked before the connection, so NaN gives ErreurValeur although connect() was
    // not called.
    EXPECT_THROW(b->move(std::nan(""), 0), ErreurValeur);
    EXPECT_EQ(cam.nb_recus(), 0u);
}

TEST_F(Visca, UneCameraMuetteEstSignaleeParSesOrdres) {
    cam.reponse(CameraVisca::Reponse::muette);
    auto b = pilote(cam);
    b->connect();  // connects all the same
    const double t0 = horloge->maintenant();
    EXPECT_EQ(b->attente_depuis(), t0);  // the wait starts when the RESET leaves
    horloge->avancer(1.9);
    EXPECT_EQ(b->zoom(0.5), true);
    horloge->avancer(0.1);  // exactly 2.0 s of silence already counts
    // The order is still sent, as the count of 4 datagrams below shows. False tells of the
    // silence, not of a failed send.
    EXPECT_EQ(b->zoom(0.5), false);
    EXPECT_EQ(b->echecs(), 1);
    EXPECT_EQ(b->derniere_erreur().value(), "aucune réponse VISCA depuis 2.0 s");
    // 2.0 + 1.26 = 3.26 s, shown as 3.3: the silence runs from the RESET and later orders do not
    // restart it.
    horloge->avancer(1.26);
    EXPECT_EQ(b->move(0.3, 0), false);
    EXPECT_EQ(b->derniere_erreur().value(), "aucune réponse VISCA depuis 3.3 s");
    EXPECT_EQ(b->echecs_suite(), 2);
    EXPECT_TRUE(capture.messages().size() == 1);  // only the connection line: silence is not logged
    // A camera that answers again (an Error reply is an answer) ends it.
    ASSERT_TRUE(cam.attendre_recus(4, 3.0));  // the earlier orders stay unanswered
    cam.reponse(CameraVisca::Reponse::erreur);
    cam.delai(0.05);  // the answer comes after this order has been judged
    EXPECT_EQ(b->zoom(0.5), false);
    ASSERT_TRUE(attendre([&] { return !b->attente_depuis(); }));
    EXPECT_EQ(b->echecs_suite(), 0);
    EXPECT_FALSE(b->derniere_erreur());
    // The answer cleared the run of failures and the last error, but the total keeps all three.
    EXPECT_EQ(b->echecs(), 3);
    // The next order starts a new wait.
    cam.reponse(CameraVisca::Reponse::muette);
    // Time that passes with nothing awaited is not silence, so the next order succeeds after 5 s
    // and its wait starts now.
    horloge->avancer(5.0);
    EXPECT_EQ(b->zoom(0.2), true);
    EXPECT_EQ(b->attente_depuis(), horloge->maintenant());
}

TEST_F(Visca, SeulesLesReponsesDeLaCameraComptent) {
    cam.reponse(CameraVisca::Reponse::muette);
    // With no header there is no RESET, so the zoom below opens the only wait.
    auto b = connecte(cam, false);
    b->zoom(0.5);
    ASSERT_TRUE(cam.attendre_recus(1, 3.0));
    ASSERT_TRUE(b->attente_depuis());
    // The bytes would be a valid reply, but the sender is wrong. The next datagram is the
    // opposite: the right sender, but bytes that are no reply.
    cam.envoyer_depuis_autre_adresse({0x90, 0x41, 0xFF});
    cam.envoyer({0x90, 0x70, 0xFF});
    // One more datagram that is no answer: once the engine has read it, it has judged the two
    // before (it reads in order, one datagram at a time).
    cam.envoyer({0x90, 0x70, 0xFF});
    // Checking that a wait is still open proves something only once the driver has read what was
    // sent to it.
    ASSERT_TRUE(cam.attendre_client_a_tout_lu(3.0));
    EXPECT_TRUE(b->attente_depuis());
    cam.envoyer({0x90, 0x51, 0xFF});
    EXPECT_TRUE(attendre([&] { return !b->attente_depuis(); }));
}

TEST_F(Visca, UneErreurDEnvoiEstDiteUneFoisParEpisode) {
    auto b = connecte(cam);
    // The connection line is already there, so the counts below are relative to it.
    const std::size_t lignes = capture.messages().size();
    b->erreur = EHOSTDOWN;
    EXPECT_EQ(b->zoom(0.5), false);
    // After 3 s the same error is counted as a failure but not logged again.
    horloge->avancer(3.0);
    EXPECT_EQ(b->zoom(0.5), false);
    EXPECT_EQ(b->echecs(), 2);
    auto l = capture.messages();
    ASSERT_EQ(l.size(), lignes + 1);
    // The number and the wording are those of Linux.
    EXPECT_EQ(l.back(), "Envoi VISCA échoué : [Errno 112] Host is down");
    EXPECT_EQ(b->derniere_erreur().value(), "[Errno 112] Host is down");
    horloge->avancer(9.0);  // 12 s after the warning
    b->zoom(0.5);
    EXPECT_EQ(capture.messages().size(), lignes + 2);
    b->erreur = ENETUNREACH;  // another error number: at once
    b->zoom(0.5);
    EXPECT_EQ(capture.messages().size(), lignes + 3);
    b->zoom(0.5);
    EXPECT_EQ(capture.messages().size(), lignes + 3);
    // The total counts each failed send, logged or not: two before the 9 s step, one after it, and
    // two with the other error.
    EXPECT_EQ(b->echecs(), 5);
    // A reply closes the episode: the next error is warned again.
    b->erreur = 0;
    b->zoom(0.5);
    ASSERT_TRUE(attendre([&] { return b->echecs_suite() == 0; }));
    // The same error number as the last one logged, and no time has passed: only the reply in
    // between lets it be logged again.
    b->erreur = ENETUNREACH;
    b->zoom(0.5);
    EXPECT_EQ(capture.messages().size(), lignes + 4);
}

TEST_F(Visca, LExplicationDuSystemeAccompagneLEchec) {
    auto b = connecte(cam);
    b->explication = "accès au réseau local refusé";
    b->erreur = EHOSTUNREACH;
    EXPECT_EQ(b->move(0.5, 0.5), false);
    // The same parts are joined in two ways: the last error puts the system's text in brackets,
    // the log line puts it after a dash.
    EXPECT_EQ(b->derniere_erreur().value(), "accès au réseau local refusé ([Errno 113] No route to host)");
    EXPECT_EQ(capture.messages().back(), "Envoi VISCA échoué : accès au réseau local refusé — [Errno 113] No route to host");
}

TEST_F(Visca, UnStopDontLePremierEnvoiEchoueEnvoieQuandMemeLeSecond) {
    auto b = connecte(cam);
    // Hits the drive stop, which goes first. The zoom stop must still leave, or the zoom would
    // keep running; the result is false because one of the two failed.
    b->erreur_une_fois = ENETUNREACH;
    EXPECT_EQ(b->stop(), false);
    ASSERT_TRUE(cam.attendre_recus(2, 3.0));
    EXPECT_EQ(charges(cam, 1), (std::vector<Octets>{ARRET_ZOOM}));
    // Its sequence number was spent all the same.
    const Octets d = cam.recus()[1].octets;
    // The failed drive stop used 0, so the zoom stop carries 1.
    EXPECT_EQ(Octets(d.begin(), d.begin() + 8), entete(6, 1));
}

TEST_F(Visca, LeResetQuiNePartPasFaitEchouerLaConnexion) {
    // Port 0 is refused by the system before anything leaves.
    auto b = pilote(cam, true, 0);
    try {
        b->connect();
        FAIL();
    } catch (const ErreurConnexion&) {
        FAIL() << "sans explication, l'erreur du système sort telle quelle";
    } catch (const ErreurOS& e) {
        // Without an explanation, the caller gets the system's error with its number untouched.
        EXPECT_EQ(e.code_errno(), EINVAL);
        EXPECT_STREQ(e.what(), "[Errno 22] Invalid argument");
    }
    auto c = pilote(cam, true, 0);
    // With an explanation, connect() throws ErreurConnexion instead, with the text in front and
    // the original error kept as its cause.
    c->explication = "accès au réseau local refusé";
    try {
        c->connect();
        FAIL();
    } catch (const ErreurConnexion& e) {
        EXPECT_STREQ(e.what(), "accès au réseau local refusé ([Errno 22] Invalid argument)");
        EXPECT_TRUE(e.cause());
    }
    // Nothing was logged, and the driver can still be closed.
    EXPECT_TRUE(capture.messages().empty());
    // A failed connect() must leave the driver in a state where close() does not throw.
    c->close();
}

TEST_F(Visca, UneNouvelleConnexionRemplaceLAncienne) {
    auto b = connecte(cam);
    // No close() comes first: connecting again is enough to send a new RESET, and the first order
    // after it carries sequence 0.
    b->connect();
    ASSERT_TRUE(cam.attendre_recus(2, 3.0));
    EXPECT_EQ(cam.recus()[1].octets, RESET);
    ASSERT_TRUE(attendre([&] { return !b->attente_depuis(); }));
    b->zoom(1);
    ASSERT_TRUE(cam.attendre_recus(3, 3.0));
    EXPECT_EQ(cam.recus()[2].octets, concat(entete(6, 0), {0x81, 0x01, 0x04, 0x07, 0x26, 0xFF}));
    // Shows that replies are still read after the reconnection.
    ASSERT_TRUE(attendre([&] { return !b->attente_depuis(); }));
}

TEST_F(Visca, LaCameraSimuleeRepondAuxDemandesDePosition) {
    // The simulated camera integrates the drive, so an inquiry answers a real position.
    auto b = connecte(cam);
    b->move(1, 0);
    ASSERT_TRUE(attendre([&] { return cam.etat().pan > 0; }));
    b->stop();
    // The position must have settled before it is read, or it could change between this read and
    // the inquiry.
    ASSERT_TRUE(attendre([&] { return !cam.etat().en_mouvement(); }));
    const int pan = cam.etat().pan;
    ASSERT_GT(pan, 0);

    // A separate socket asks the camera directly, since the driver's get_position() returns
    // nothing.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Two seconds at most: if no reply comes, recv() returns -1 and the length check fails instead
    // of the test hanging.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(cam.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The inquiry has 5 bytes. Sequence 7 is an arbitrary non-zero number, so finding it in the
    // reply shows that it was copied from the request.
    const Octets demande = concat(entete(5, 7), {0x81, 0x09, 0x06, 0x12, 0xFF});
    ::sendto(fd, demande.data(), demande.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::uint8_t r[64];
    const ssize_t n = ::recv(fd, r, sizeof r, 0);
    ::close(fd);
    // An 8-byte header, then 11 bytes: two to open, four for pan, four for tilt and the closing
    // 0xFF.
    ASSERT_EQ(n, 8 + 11);
    EXPECT_EQ(r[0], 0x01);
    EXPECT_EQ(r[1], 0x11);
    EXPECT_EQ(r[7], 7);  // the request's sequence number
    EXPECT_EQ(r[8], 0x90);
    EXPECT_EQ(r[9], 0x50);
    // Each byte carries four bits, the highest first: 0, 1, 2, 3 would read as 0x123, or 291.
    const int lu = (r[10] << 12) | (r[11] << 8) | (r[12] << 4) | r[13];
    EXPECT_EQ(lu, pan);
    EXPECT_EQ(r[18], 0xFF);
}

TEST_F(Visca, UnNomDHoteEstResoluALaConnexion) {
    // Built directly because pilote() always uses the numeric address.
    Pilote b("localhost", cam.port(), 1, true, 24, 20, 7, 60.0, 0.5, horloge);
    b.connect();
    ASSERT_TRUE(cam.attendre_recus(1, 3.0));
    EXPECT_EQ(cam.recus()[0].octets, RESET);
    // Replies are recognised by the resolved address.
    EXPECT_TRUE(attendre([&] { return !b.attente_depuis(); }));
}
