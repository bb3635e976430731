#include "vistrel/output/destination.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "output/paquets_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/journaux_ffmpeg.hpp"
#include "pairs/ports.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "pairs/serveur_rtmp.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::output;
using essai::attendre;
using Clock = std::chrono::steady_clock;

namespace {

double depuis(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The waits between attempts, recorded; the `arret`-th one reports a stop.
struct Attentes {
    std::mutex m;
    std::vector<double> delais;
    std::size_t arret = 1000;
    double reel_max = 0.0;  // real sleep of each wait, at most
    std::function<bool(const Evenement&, double)> fonction() {
        return [this](const Evenement& stop, double d) {
            std::size_t n;
            {
                std::lock_guard l(m);
                delais.push_back(d);
                n = delais.size();
            }
            if (n >= arret) return true;
            return stop.wait_for(std::min(d, reel_max));
        };
    }
    std::vector<double> copie() {
        std::lock_guard l(m);
        return delais;
    }
};

// A destination's announcements, recorded as its worker makes them.
struct Annonces {
    std::mutex m;
    std::vector<EvenementDestination> liste;
    std::function<void(const EvenementDestination&)> fonction() {
        return [this](const EvenementDestination& e) {
            std::lock_guard l(m);
            liste.push_back(e);
        };
    }
    std::vector<EvenementDestination> copie() {
        std::lock_guard l(m);
        return liste;
    }
    void vider() {
        std::lock_guard l(m);
        liste.clear();
    }
};

// nginx's answer to a second encoder on a key already published, as the operator reads it.
const std::string REFUS_DEJA_PUBLIEE = "le serveur refuse la diffusion : Already publishing — la clé est déjà utilisée";

// The waits between attempts, each held until the test lets it go (or the stop comes).
struct Pas {
    std::mutex m;
    std::condition_variable cv;
    int atteints = 0;
    int permis = 0;
    std::function<bool(const Evenement&, double)> fonction() {
        return [this](const Evenement& stop, double) {
            std::unique_lock l(m);
            const int n = ++atteints;
            cv.notify_all();
            while (permis < n && !stop.is_set()) cv.wait_for(l, std::chrono::milliseconds(50));
            return stop.is_set();
        };
    }
    // Until the worker waits after its n-th attempt.
    bool atteint(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::duration<double>(essai::BORNE_S), [&] { return atteints >= n; });
    }
    void permettre(int n) {
        std::lock_guard l(m);
        permis = n;
        cv.notify_all();
    }
};

// A listener that takes connections and never says a word.
struct Muet {
    int s = -1;
    int port = 0;
    Muet() {
        s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(s, 8);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Muet() { ::close(s); }
};

// FFmpeg's lines reach the engine's log, and a failure's cause, as in the engine.
using essai::JournauxFfmpeg;

class DestinationEssai : public ::testing::Test {
protected:
    static void SetUpTestSuite() { flux_ = new essai::FluxEssai(essai::bruit_h264(320, 240, 4)); }
    static void TearDownTestSuite() { delete flux_; }
    static const AVCodecParameters* modele() { return flux_->parametres.get(); }
    static PaquetPtr paquet(std::int64_t pts, bool key = true, bool video = true) {
        return essai::variante(flux_->paquets[static_cast<std::size_t>(pts) % flux_->paquets.size()], pts, key, video);
    }
    // Submits packets from `pts` on until the destination has written 20 of them.
    static bool ecrire_vingt(Destination& d, std::int64_t& pts) {
        return attendre([&] {
            d.submit(paquet(pts++));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return d.packets() >= 20;
        });
    }
    static essai::FluxEssai* flux_;
};
essai::FluxEssai* DestinationEssai::flux_ = nullptr;

TEST_F(DestinationEssai, UnPortRefuseEssaieApres1_2_5_10_10sAvecUnSeulAvertissement) {
    essai::CaptureJournal journal({{"vistrel.output.destination"}});
    Attentes attentes;
    attentes.arret = 5;
    const int port = essai::port_libre();
    OptionsDestination o;
    o.attendre = attentes.fonction();
    Destination d("youtube", "rtmp://127.0.0.1:" + std::to_string(port) + "/live2/clef-refusee", o);
    d.open(modele(), nullptr);
    EXPECT_TRUE(d.pending());
    ASSERT_TRUE(attendre([&] { return attentes.copie().size() >= 5; }));
    ASSERT_TRUE(d.attendre_fin(5.0));
    EXPECT_EQ(attentes.copie(), (std::vector<double>{1.0, 2.0, 5.0, 10.0, 10.0}));
    EXPECT_EQ(journal.compter_contenant("Destination youtube interrompue : "), 1);
    EXPECT_FALSE(journal.contient("clef-refusee"));
    ASSERT_TRUE(d.error().has_value());
    EXPECT_EQ(d.error()->find("clef-refusee"), std::string::npos);
    EXPECT_FALSE(d.alive());
    EXPECT_EQ(d.state(), "stopped");
    d.close();
}

TEST_F(DestinationEssai, UnPairMuetEchoueEn3sEtOpenEstRefuseTantQueSonTravailleurVit) {
    essai::CaptureJournal journal({{"vistrel.output.destination"}});
    Muet muet;
    Attentes attentes;
    attentes.reel_max = 5.0;
    OptionsDestination o;
    o.attendre = attentes.fonction();
    Destination d("custom", "rtmp://127.0.0.1:" + std::to_string(muet.port) + "/live/clef-muette", o);
    const auto t0 = Clock::now();
    d.open(modele(), nullptr);
    EXPECT_EQ(d.state(), "connecting");
    ASSERT_TRUE(attendre([&] { return !attentes.copie().empty(); }, 6.0));
    const double echec = depuis(t0);
    EXPECT_GE(echec, 2.5);
    EXPECT_LE(echec, 3.6) << "the handshake gives up within its time-out";
    EXPECT_EQ(d.state(), "reconnecting");

    // A second attempt blocks in the handshake again; close waits for it, bounded.
    ASSERT_TRUE(attendre([&] { return d.state() == "reconnecting"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // inside the next attempt
    std::atomic<double> duree_close{-1.0};
    std::thread fermeture([&] {
        const auto t = Clock::now();
        d.close();
        duree_close = depuis(t);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    try {
        d.open(modele(), nullptr);
        ADD_FAILURE() << "open must be refused while the worker lives";
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "destination encore en cours de fermeture");
    }
    fermeture.join();
    EXPECT_GE(duree_close.load(), 0.0);
    EXPECT_LE(duree_close.load(), 3.6);
    EXPECT_FALSE(d.pending());
    d.open(modele(), nullptr);  // the worker has ended: accepted
    EXPECT_TRUE(d.pending());
    d.close();
    EXPECT_FALSE(journal.contient("clef-muette"));
}

TEST_F(DestinationEssai, SeulUnePremiereImageCleOuvreLaFileEtRienNEntreAvantOpenNiApresClose) {
    essai::DossierTemporaire dossier;
    Destination d("file", dossier / "essai.flv");
    d.submit(paquet(0));
    EXPECT_EQ(d.dropped() + d.hors_ligne() + d.packets(), 0);
    d.open(modele(), nullptr);
    d.submit(paquet(0, false));         // video, not a key frame
    d.submit(paquet(1, true, false));   // sound
    for (int i = 2; i < 6; ++i) d.submit(paquet(i, i == 2));
    d.submit(paquet(6, false, false));  // sound without a sound template: queued, skipped
    d.close();
    EXPECT_EQ(d.packets(), 4) << "the key frame is the first packet queued";
    EXPECT_EQ(d.state(), "stopped");
    d.submit(paquet(7));
    EXPECT_EQ(d.packets(), 4);
    const auto lignes = essai::sonder_paquets({}, dossier / "essai.flv");
    ASSERT_EQ(lignes.size(), 4u);
    EXPECT_TRUE(lignes[0].key);
}

TEST_F(DestinationEssai, UnNginxGeleDebordeLaFileEnvoieAuHorsLigneEtLaReprise) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    essai::CaptureJournal journal({{"vistrel.output.destination"}});
    HorlogeEssai horloge;
    Attentes attentes;
    attentes.reel_max = 0.5;
    OptionsDestination o;
    o.horloge = &horloge;
    o.attendre = attentes.fonction();
    Destination d("custom", nginx.base() + "/gel", o);
    d.open(modele(), nullptr);
    std::int64_t pts = 0;
    ASSERT_TRUE(ecrire_vingt(d, pts));
    EXPECT_EQ(d.state(), "sending");
    EXPECT_TRUE(d.alive());

    nginx.geler();
    // The writer fills the socket, blocks, and the queue overflows behind it.
    ASSERT_TRUE(attendre(
        [&] {
            d.submit(paquet(pts++));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return d.dropped() > 0;
        },
        10.0));
    EXPECT_EQ(d.dropped(), 151);
    const char* retard = "Diffusion custom en retard : reprise à la prochaine image-clé";
    EXPECT_EQ(journal.compter(retard), 1);
    auto deborder = [&] {
        for (std::size_t i = 0; i <= QUEUE_DEPTH; ++i) d.submit(paquet(pts++));
    };
    horloge.avancer(10.0);
    deborder();
    EXPECT_EQ(d.dropped(), 302);
    EXPECT_EQ(journal.compter(retard), 1) << "10 s later: the same episode";
    horloge.avancer(30.5);
    deborder();
    EXPECT_EQ(d.dropped(), 453);
    EXPECT_EQ(journal.compter(retard), 2) << "more than 30 s after the previous overflow";

    // 40 packets wait behind the blocked write when it times out.
    for (int i = 0; i < 40; ++i) d.submit(paquet(pts++));
    ASSERT_TRUE(attendre([&] { return d.state() == "reconnecting"; }, 8.0));
    EXPECT_EQ(d.hors_ligne(), 40);
    for (int i = 0; i < 3; ++i) d.submit(paquet(pts++));
    EXPECT_EQ(d.hors_ligne(), 43);
    EXPECT_EQ(d.dropped(), 453);

    nginx.degeler();
    const std::int64_t avant = d.packets();
    ASSERT_TRUE(attendre(
        [&] {
            d.submit(paquet(pts++));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return d.state() == "sending" && d.packets() > avant;
        },
        20.0));
    EXPECT_FALSE(d.error().has_value()) << "a packet written clears the error";
    d.close();
    EXPECT_EQ(d.state(), "stopped");
}

// Late is a state: from the first overflow while connected until the queue has stayed low for
// RETARD_FIN_S, told once as it starts (with what that overflow dropped) and once as it ends
// (with the whole episode's drops); overflows within it start nothing more.
TEST_F(DestinationEssai, UnRetardDureDuPremierDebordementJusquALaFileResorbee) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    HorlogeEssai horloge;
    OptionsDestination o;
    o.horloge = &horloge;
    Destination d("custom", nginx.base() + "/retard", o);
    Annonces annonces;
    d.annonces(annonces.fonction());
    auto retards = [&] {
        std::vector<EvenementDestination> r;
        for (const auto& e : annonces.copie())
            if (e.type == EvenementDestination::Type::retard || e.type == EvenementDestination::Type::retard_fin)
                r.push_back(e);
        return r;
    };
    d.open(modele(), nullptr);
    std::int64_t pts = 0;
    ASSERT_TRUE(ecrire_vingt(d, pts));
    {
        const auto a = annonces.copie();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].type, EvenementDestination::Type::connexion);
    }
    EXPECT_FALSE(d.en_retard());
    EXPECT_EQ(d.describe()["en_retard"], false);

    // Packets come faster than the writer takes them: the queue overflows.
    auto deborder = [&] {
        const std::int64_t avant = d.dropped();
        for (int i = 0; i < 1000000 && d.dropped() == avant; ++i) d.submit(paquet(pts++));
    };
    deborder();
    EXPECT_EQ(d.dropped(), 151);
    EXPECT_TRUE(d.en_retard());
    EXPECT_EQ(d.describe()["en_retard"], true);
    ASSERT_EQ(retards().size(), 1u);
    EXPECT_EQ(retards()[0].type, EvenementDestination::Type::retard);
    EXPECT_EQ(retards()[0].perdues, 151);

    // A second overflow 4 s later belongs to the same lateness, and so does what follows.
    horloge.avancer(4.0);
    deborder();
    const std::int64_t perdues = d.dropped();
    EXPECT_GT(perdues, 151);
    horloge.avancer(Destination::RETARD_FIN_S - 0.5);
    // Written once the worker has looked at the clock since it moved.
    const std::int64_t ecrits = d.packets();
    for (int i = 0; i < 3; ++i) d.submit(paquet(pts++));
    ASSERT_TRUE(attendre([&] { return d.packets() >= ecrits + 3; }, 10.0));
    EXPECT_TRUE(d.en_retard()) << "the queue has been low for less than RETARD_FIN_S";
    EXPECT_EQ(retards().size(), 1u);

    horloge.avancer(0.5);
    ASSERT_TRUE(attendre([&] { return !d.en_retard(); }, 10.0));
    const auto r = retards();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].type, EvenementDestination::Type::retard_fin);
    EXPECT_EQ(r[1].name, "custom");
    EXPECT_EQ(r[1].perdues, perdues);
    EXPECT_EQ(d.state(), "sending");
    d.close();
}

TEST(CauseEchec, LesMotsDeLOperateurDepuisLErreurEtLeJournalDeFFmpeg) {
    const std::string resolution = "[tcp @ 0x55] Failed to resolve hostname nulle.part: Name or service not known";
    const std::string tls = "[tls @ 0x56] IO error: Connection timed out";
    const std::string coupe = "le serveur a coupé la connexion sans accepter la diffusion — vérifiez l'adresse et la clé";
    struct Cas {
        int code;
        std::vector<std::string> lignes;
        bool rtmps, connecte;
        std::optional<std::string> attendu;
        bool fichier = false;
    } cas[] = {
        // FFmpeg's own error says only "Input/output error" here.
        {AVERROR(EIO), {resolution, "[rtmp @ 0x57] Cannot open connection tcp://nulle.part:1935"}, false, false, "adresse introuvable"},
        {AVERROR(EIO), {resolution}, true, false, "adresse introuvable"},
        {AVERROR(ECONNREFUSED), {}, false, false, "connexion refusée"},
        {AVERROR(ECONNREFUSED), {}, true, false, "connexion refusée"},
        {AVERROR(EIO), {tls, "[rtmps @ 0x58] Cannot open connection tls://127.0.0.1:1935"}, true, false,
         "le serveur ne répond pas en RTMPS"},
        {AVERROR_EXIT, {}, true, false, "le serveur ne répond pas en RTMPS"},
        {AVERROR_EXIT, {}, false, false, "le serveur ne répond pas"},
        {AVERROR(ETIMEDOUT), {}, false, true, "le serveur ne répond plus"},
        {AVERROR(EPIPE), {}, false, true, "connexion coupée par le serveur"},
        {AVERROR(ECONNRESET), {}, true, true, "connexion coupée par le serveur"},
        {AVERROR(ENOSPC), {}, false, true, "disque plein"},
        // The ingest's own refusal: FFmpeg says only EPERM, its line says why.
        {AVERROR(EPERM), {"[rtmp @ 0x59] Server error: Already publishing"}, false, false,
         REFUS_DEJA_PUBLIEE},
        {AVERROR(EPERM), {"[rtmp @ 0x59] Server error: Publishing refused\x01"}, true, true,
         "le serveur refuse la diffusion : Publishing refused"},
        {AVERROR(EPERM), {"[rtmp @ 0x59] Server error: "}, false, false, "le serveur refuse la diffusion"},
        // Nothing more to say than the error's own text.
        {AVERROR(EPERM), {}, false, false, std::nullopt},
        {AVERROR(EIO), {}, false, true, std::nullopt},
        {AVERROR(EIO), {}, false, false, std::nullopt, true},
        // A plain RTMP ingest that hangs up before it accepts the stream (a publish check, a
        // wrong application name, a firewall's reset), however the socket tells it.
        {AVERROR(EIO), {}, false, false, coupe},
        {AVERROR(ECONNRESET), {}, false, false, coupe},
        {AVERROR(EPIPE), {}, false, false, coupe},
        {AVERROR_EOF, {}, false, false, coupe},
        {AVERROR(EIO), {"[tcp @ 0x5a] Connection reset by peer"}, false, false, coupe},
        {AVERROR_EOF, {}, false, false, std::nullopt, true},
        {AVERROR_INVALIDDATA, {}, false, true, std::nullopt},
        {0, {}, false, false, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(cause_echec(c.code, c.lignes, !c.fichier, c.rtmps, c.connecte), c.attendu);
    }
}

// A second encoder on a key already published: nginx refuses it ("Already publishing"), said
// in words on the destination and to the operator, at the first attempt and, after a failure
// of another kind, at the first refusal.
TEST_F(DestinationEssai, UneCleDejaDiffuseeEstRefuseeParLeServeurEnToutesLettres) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    JournauxFfmpeg journaux;
    const std::string& refus = REFUS_DEJA_PUBLIEE;
    Annonces annonces;
    auto copie = [&] { return annonces.copie(); };

    Destination premier("youtube", nginx.base() + "/cle-partagee-1234");
    premier.open(modele(), nullptr);
    std::int64_t pts = 0;
    ASSERT_TRUE(ecrire_vingt(premier, pts));

    essai::CaptureJournal journal({{"vistrel.output.destination"}});
    Attentes attentes;
    attentes.reel_max = 0.2;
    OptionsDestination o;
    o.attendre = attentes.fonction();
    Destination second("custom", nginx.base() + "/cle-partagee-1234", o);
    second.annonces(annonces.fonction());
    second.open(modele(), nullptr);
    ASSERT_TRUE(attendre([&] { return attentes.copie().size() >= 3; }, 20.0));
    EXPECT_EQ(second.error(), refus);
    EXPECT_EQ(second.describe()["error"], refus);
    EXPECT_EQ(second.state(), "reconnecting");
    ASSERT_GE(copie().size(), 1u);
    EXPECT_EQ(copie().size(), 1u) << "the same refusal again is not told again";
    EXPECT_EQ(copie()[0].type, EvenementDestination::Type::echec_connexion);
    EXPECT_EQ(copie()[0].cause, refus);
    EXPECT_EQ(journal.compter("Destination custom interrompue : " + refus), 1);
    second.close();
    EXPECT_FALSE(journal.contient("cle-partagee-1234"));

    // First refused for another cause (no server yet on that port), then by the server.
    essai::DossierTemporaire dossier2;
    essai::ServeurRtmp nginx2(dossier2 / "nginx");
    nginx2.demarrer();
    nginx2.arreter();
    annonces.vider();
    // Its next attempt waits until another encoder publishes on its key.
    Evenement occupee;
    OptionsDestination o2;
    o2.attendre = [&occupee](const Evenement& stop, double) {
        while (!occupee.wait_for(0.05))
            if (stop.is_set()) return true;
        return stop.is_set();
    };
    Destination tardif("custom", nginx2.base() + "/deja-prise", o2);
    tardif.annonces(annonces.fonction());
    tardif.open(modele(), nullptr);
    ASSERT_TRUE(attendre([&] { return !copie().empty(); }, 20.0));
    EXPECT_EQ(copie()[0].cause, "connexion refusée");
    nginx2.relancer();
    Destination occupant("youtube", nginx2.base() + "/deja-prise");
    occupant.open(modele(), nullptr);
    std::int64_t pts2 = 0;
    ASSERT_TRUE(ecrire_vingt(occupant, pts2));
    occupee.set();
    ASSERT_TRUE(attendre([&] { return copie().size() >= 2; }, 30.0));
    const auto a = copie();
    EXPECT_EQ(a[1].type, EvenementDestination::Type::echec_connexion);
    EXPECT_EQ(a[1].cause, refus);
    EXPECT_EQ(tardif.error(), refus);
    tardif.close();
    occupant.close();
    premier.close();
}

// Refused by the server, then the server gone (a failure not told inside the outage), then
// refused again: the refusal is told again, since the operator may have acted meanwhile.
TEST_F(DestinationEssai, UnRefusQuiRevientApresUneAutrePanneEstDitDeNouveau) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    JournauxFfmpeg journaux;
    const std::string& refus = REFUS_DEJA_PUBLIEE;
    Annonces annonces;
    auto copie = [&] { return annonces.copie(); };

    Destination occupant("youtube", nginx.base() + "/cle-retour");
    occupant.open(modele(), nullptr);
    std::int64_t pts = 0;
    ASSERT_TRUE(ecrire_vingt(occupant, pts));

    Pas pas;
    OptionsDestination o;
    o.attendre = pas.fonction();
    Destination d("custom", nginx.base() + "/cle-retour", o);
    d.annonces(annonces.fonction());
    d.open(modele(), nullptr);
    ASSERT_TRUE(pas.atteint(1));
    EXPECT_EQ(d.error(), refus);

    nginx.arreter();
    pas.permettre(1);
    ASSERT_TRUE(pas.atteint(2));
    EXPECT_EQ(d.error(), std::optional<std::string>("connexion refusée"));
    EXPECT_EQ(copie().size(), 1u) << "a failure inside the outage is not told";

    // The other encoder is back on the key before the next attempt.
    nginx.relancer();
    const std::int64_t avant = occupant.packets();
    ASSERT_TRUE(attendre([&] {
        occupant.submit(paquet(pts++));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return occupant.packets() >= avant + 20;
    }));
    pas.permettre(2);
    ASSERT_TRUE(pas.atteint(3));
    EXPECT_EQ(d.error(), refus);
    const auto a = copie();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].type, EvenementDestination::Type::echec_connexion);
    EXPECT_EQ(a[0].cause, refus);
    EXPECT_EQ(a[1].type, EvenementDestination::Type::echec_connexion);
    EXPECT_EQ(a[1].cause, refus);
    d.close();
    occupant.close();
}

// An ingest whose publish check answers 403 hangs up before the stream is accepted: said in
// one French sentence, never FFmpeg's error nor the destination's name.
TEST_F(DestinationEssai, UnIngestQuiRepond403EstDitEnFrancais) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::RepondeurTcp controle("127.0.0.1", 0, essai::RepondeurTcp::Mode::REPONDRE_PUIS_RACCROCHER,
                                 "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx", "http://127.0.0.1:" + std::to_string(controle.port()) + "/publier");
    nginx.demarrer();
    JournauxFfmpeg journaux;
    essai::CaptureJournal journal({{"vistrel.output.destination"}});
    Annonces annonces;
    Attentes attentes;
    attentes.arret = 2;
    OptionsDestination o;
    o.attendre = attentes.fonction();
    Destination d("custom", nginx.base() + "/cle-refusee", o);
    d.annonces(annonces.fonction());
    d.open(modele(), nullptr);
    ASSERT_TRUE(d.attendre_fin(30.0));
    EXPECT_GE(controle.connexions(), 1) << "nginx asked its publish check";
    const std::string cause = "le serveur a coupé la connexion sans accepter la diffusion — vérifiez l'adresse et la clé";
    EXPECT_EQ(d.error(), cause);
    EXPECT_EQ(d.describe()["error"], cause);
    EXPECT_EQ(journal.compter("Destination custom interrompue : " + cause), 1);
    const auto a = annonces.copie();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].type, EvenementDestination::Type::echec_connexion);
    EXPECT_EQ(a[0].cause, cause);
}

TEST_F(DestinationEssai, UnPortRefuseEstAnnonceUneFoisAvecSaCause) {
    Attentes attentes;
    attentes.arret = 3;
    OptionsDestination o;
    o.attendre = attentes.fonction();
    Destination d("youtube", "rtmp://127.0.0.1:" + std::to_string(essai::port_libre()) + "/live2/clef-refusee", o);
    Annonces annonces;
    d.annonces(annonces.fonction());
    d.open(modele(), nullptr);
    ASSERT_TRUE(d.attendre_fin(10.0));
    EXPECT_EQ(d.error(), std::optional<std::string>("connexion refusée"));
    const auto a = annonces.copie();
    ASSERT_EQ(a.size(), 1u) << "three failed attempts, one announcement";
    EXPECT_EQ(a[0].type, EvenementDestination::Type::echec_connexion);
    EXPECT_EQ(a[0].name, "youtube");
    EXPECT_TRUE(a[0].live);
    EXPECT_EQ(a[0].cause, "connexion refusée");
}

TEST(TexteErreur, AdresseEtClefRemplaceesPremiereLigne200Caracteres) {
    const std::string url = "rtmp://h:1/live/ma-clef";
    struct Cas {
        std::string message;
        std::string attendu;
    } cas[] = {
        {"échec vers " + url + " refusé", "échec vers custom refusé"},
        {"chemin /live/ma-clef introuvable", "chemin /live/custom introuvable"},
        {"  première\nseconde", "première"},
        {std::string(300, 'x'), std::string(200, 'x')},
        {"   ", "RuntimeError"},
    };
    for (const auto& c : cas)
        EXPECT_EQ(texte_erreur(ErreurExecution(c.message), url, "ma-clef", "custom"), c.attendu) << c.message;
}

}  // namespace
