// The RTSP source against a real GStreamer RTSP server on 127.0.0.1, and its decode loop on
// clips made by FFmpeg's encoders.
#include "vistrel/video/rtsp.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <set>

#include "pairs/flux_essai.hpp"
#include "pairs/journaux_ffmpeg.hpp"
#include "pairs/ports.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "video/essai_video.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/video/relais.hpp"

using namespace vistrel;
using namespace vistrel::video;
using essai_video::Niveau;

namespace {

const std::string PROGRAMME = VISTREL_TEST_TOOLS_DIR "/serveur_rtsp";

// Short bounds: a silent camera is noticed after 2.5 s, outages wait 0.1 s then at most 0.4 s.
DelaisRtsp rapides() {
    DelaisRtsp d;
    d.ouverture_s = 2.5;
    d.fermeture_s = 3.0;
    d.reconnexion_max_s = 0.4;
    return d;
}

// The same with a patient opening, for a test that only needs the camera to answer: the test
// server starts its encoder for its first viewer (about 1.3 s on a quiet machine), which on a
// loaded one outlasts 2.5 s.
DelaisRtsp patients() {
    DelaisRtsp d = rapides();
    d.ouverture_s = 10.0;
    return d;
}

// A relay that records its owner's calls, and can hold the decode thread inside pousser.
class RelaisTemoin final : public Relais {
public:
    void demarrer(const AVStream*, const void* p) override {
        std::lock_guard l(m);
        ++demarrages;
        proprietaire = p;
    }
    void pousser(const AVPacket*, const void* p) override {
        std::unique_lock l(m);
        ++paquets;
        if (p != proprietaire) ++etrangers;
        if (retenir) {
            retenu = true;
            cv.notify_all();
            cv.wait(l, [&] { return !retenir; });
        }
    }
    void arreter(const void* p) override {
        std::lock_guard l(m);
        if (p == proprietaire) ++arrets;
        cv.notify_all();
    }
    template <typename P>
    bool attendre(P predicat, double delai_s) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::duration<double>(delai_s), predicat);
    }
    void relacher() {
        std::lock_guard l(m);
        retenir = false;
        cv.notify_all();
    }

    std::mutex m;
    std::condition_variable cv;
    int demarrages = 0, paquets = 0, etrangers = 0, arrets = 0;
    const void* proprietaire = nullptr;
    bool retenir = false, retenu = false;
};

// Local ports of this machine's established TCP connections to 127.0.0.1:`port`.
std::set<int> connexions_vers(int port) {
    std::set<int> ports;
    std::ifstream f("/proc/net/tcp");
    std::string ligne;
    std::getline(f, ligne);  // the header
    while (std::getline(f, ligne)) {
        unsigned local_ip = 0, local_port = 0, distant_ip = 0, distant_port = 0, etat = 0;
        if (std::sscanf(ligne.c_str(), " %*d: %8X:%4X %8X:%4X %2X", &local_ip, &local_port, &distant_ip, &distant_port,
                        &etat) != 5)
            continue;
        // 0100007F is 127.0.0.1 as the kernel writes it; 01 is ESTABLISHED.
        if (distant_ip == 0x0100007Fu && static_cast<int>(distant_port) == port && etat == 1)
            ports.insert(static_cast<int>(local_port));
    }
    return ports;
}

class Rtsp : public essai_video::Essai {
protected:
    // Images read for `duree_s` from the first one (a client that joins waits for a keyframe);
    // each read bounded by 2 s.
    std::vector<FramePtr> lire_pendant(RtspSource& s, double duree_s) {
        std::vector<FramePtr> v;
        if (auto f = s.read(4.0)) v.push_back(f);
        const double fin = horloge_video() + duree_s;
        while (horloge_video() < fin) {
            if (auto f = s.read(2.0)) v.push_back(f);
        }
        return v;
    }
    // Opens `s`, whose short opening bound is what the test checks, on a stream that a first
    // viewer with a patient bound has already started: joining a running stream takes well
    // under a second, the encoder's first start does not on a loaded machine.
    void ouvrir_sur_flux_lance(const essai::ServeurRtsp& serveur, RtspSource& s) {
        RtspSource premier(serveur.url(), true, 0.1, 0, true, patients());
        premier.open();
        ASSERT_TRUE(premier.read(10.0)) << "the test server sends no picture";
        s.open();
        premier.close();
    }
    // The first `n` images read (a client that joins waits for a keyframe), the wait bounded by
    // `delai_s` in all: on a loaded machine the camera's pace varies, the count asked does not.
    std::vector<FramePtr> lire_images(RtspSource& s, std::size_t n, double delai_s = 15.0) {
        std::vector<FramePtr> v;
        const double fin = horloge_video() + delai_s;
        while (v.size() < n && horloge_video() < fin) {
            if (auto f = s.read(std::max(0.05, fin - horloge_video()))) v.push_back(f);
        }
        return v;
    }
    static void verifier_suite(const std::vector<FramePtr>& v) {
        for (std::size_t i = 1; i < v.size(); ++i) {
            EXPECT_GT(v[i]->index, v[i - 1]->index);
            EXPECT_GT(v[i]->timestamp, v[i - 1]->timestamp);
        }
    }
    std::string clip_court(const std::string& nom = "court.mp4") {
        return clip(nom, "testsrc=size=64x48:rate=25",
                    {"-frames:v", "50", "-c:v", "libx264", "-g", "5", "-bf", "0", "-pix_fmt", "yuv420p"});
    }
};

}  // namespace

TEST_F(Rtsp, LitLeServeurH264) {
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 320, 240, 25);
    serveur.demarrer();
    auto charge = std::make_shared<Charge>(0.001);
    auto relais = std::make_shared<RelaisTemoin>();
    RtspSource s(serveur.url(), true, 0.1, 0, true, patients());
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
    s.fixer_charge(charge);
    s.fixer_nom("Cam essai");
    s.fixer_relais(relais);
    const int niveau_ffmpeg = av_log_get_level();
    s.open();
    EXPECT_EQ(av_log_get_level(), niveau_ffmpeg) << "FFmpeg's messages stay visible to the rest of the engine";
    EXPECT_EQ(journal_->compter("RTSP ouvert : Cam essai (320x240)", Niveau::INFO), 1);
    EXPECT_EQ(s.size(), std::make_pair(320, 240));
    EXPECT_TRUE(s.se_reconnecte());
    const auto v = lire_images(s, 10);
    ASSERT_GE(v.size(), 10u) << "paquets " << relais->paquets << ", erreurs " << s.erreurs_decodage();
    EXPECT_EQ(v[0]->image.rows, 240);
    EXPECT_EQ(v[0]->image.cols, 320);
    EXPECT_EQ(v[0]->image.type(), CV_8UC3);
    verifier_suite(v);
    EXPECT_LE(v.back()->timestamp, horloge_video()) << "an image is never dated after its arrival";
    EXPECT_EQ(s.decodage(), std::optional<std::string>("processeur"));
    EXPECT_EQ(s.erreurs_decodage(), 0);
    charge->tourner();
    EXPECT_GT(charge->part("decodage"), 0.0);
    ASSERT_EQ(charge->detail("decodage").size(), 1u);
    EXPECT_EQ(charge->detail("decodage")[0].first, "Cam essai");
    {
        std::lock_guard l(relais->m);
        EXPECT_EQ(relais->demarrages, 1);
        EXPECT_GT(relais->paquets, 10);
        EXPECT_EQ(relais->etrangers, 0) << "packets are pushed as the owner that started the relay";
    }
    s.close();
    EXPECT_FALSE(s.se_reconnecte());
    EXPECT_FALSE(s.read(0.1));
    EXPECT_GE(relais->arrets, 1);
    EXPECT_NO_THROW(s.close());
}

TEST_F(Rtsp, LitLeServeurH265SansProfilBasseLatence) {
    essai::ServeurRtsp serveur(PROGRAMME, "h265", 320, 240, 25);
    serveur.demarrer();
    RtspSource s(serveur.url(), true, 0.1, 0, false, patients());
    s.open();
    const auto v = lire_images(s, 5);
    ASSERT_GE(v.size(), 5u);
    verifier_suite(v);
    EXPECT_EQ(s.size(), std::make_pair(320, 240));
    s.close();
}

// Left edge of the served bar (white on black, a seventh of the width, wrapping at the edges),
// or none when the picture does not show it cleanly: a grey picture, a block of noise, a smear.
std::optional<int> bord_de_barre(const cv::Mat& bgr) {
    const int l = bgr.cols, h = bgr.rows;
    if (l <= 0 || h <= 0 || bgr.type() != CV_8UC3) return std::nullopt;
    std::vector<double> colonnes(static_cast<std::size_t>(l), 0.0), lignes(static_cast<std::size_t>(h), 0.0);
    for (int y = 0; y < h; ++y) {
        const auto* p = bgr.ptr<std::uint8_t>(y);
        for (int x = 0; x < l; ++x) {
            const double v = (p[3 * x] + p[3 * x + 1] + p[3 * x + 2]) / 3.0;
            colonnes[static_cast<std::size_t>(x)] += v / h;
            lignes[static_cast<std::size_t>(y)] += v / l;
        }
    }
    auto claire = [&](int x) { return colonnes[static_cast<std::size_t>((x + l) % l)] >= 190.0; };
    int claires = 0, debuts = 0, melees = 0, bord = -1;
    for (int x = 0; x < l; ++x) {
        const double v = colonnes[static_cast<std::size_t>(x)];
        if (v > 60.0 && !claire(x)) ++melees;  // neither bar nor background
        if (claire(x)) ++claires;
        if (claire(x) && !claire(x - 1)) {
            ++debuts;
            bord = x;
        }
    }
    // The edges of the bar may blur over a column or two each.
    if (debuts != 1 || melees > 4 || claires < l / 10 || claires > l / 5) return std::nullopt;
    // The bar runs from top to bottom: every row holds the same share of white.
    const double moyenne = std::accumulate(lignes.begin(), lignes.end(), 0.0) / h;
    for (double v : lignes) {
        if (std::abs(v - moyenne) > 12.0) return std::nullopt;
    }
    return bord;
}

// Every image shows the bar, and the bar has moved 4 pixels left per image number since the
// previous image: neither a decoded-from-nothing picture nor an image out of its place.
void verifier_barre(const std::vector<FramePtr>& v) {
    std::optional<int> avant;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto bord = bord_de_barre(v[i]->image);
        ASSERT_TRUE(bord) << "image " << i << " (number " << v[i]->index << ") does not show the bar";
        if (i > 0 && avant) {
            const int l = v[i]->image.cols;
            const auto pas = static_cast<int>((v[i]->index - v[i - 1]->index) % l);
            const int attendu = (((*avant - 4 * pas) % l) + l) % l;
            const int ecart = std::abs(*bord - attendu);
            EXPECT_LE(std::min(ecart, l - ecart), 2)
                << "image " << i << " (number " << v[i]->index << "): bar at " << *bord << ", expected " << attendu;
        }
        avant = bord;
    }
}

// A camera with B-frames and a keyframe a second: a connection to a running stream mostly
// joins in mid-group, and even on a fresh stream the analysis keeps none of the first
// pictures. Only real pictures reach the reader, in their order, after the first connection
// and after a reconnection.
class RtspImagesReelles : public Rtsp, public ::testing::WithParamInterface<const char*> {};

TEST_P(RtspImagesReelles, SeulementDesImagesEntieresDansLOrdre) {
    essai::ServeurRtsp serveur(PROGRAMME, GetParam(), 320, 240, 25, "barre");
    serveur.demarrer();
    DelaisRtsp d = rapides();
    d.ouverture_s = 5.0;  // the encoders' look-ahead delays the first picture
    // Another viewer keeps the camera's stream running, so that the source joins it mid-way.
    RtspSource temoin(serveur.url(), true, 0.1, 1, true, d);
    temoin.open();
    ASSERT_TRUE(temoin.read(5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RtspSource s(serveur.url(), true, 0.1, 0, true, d);
    s.open();
    const auto premiere = lire_images(s, 10);
    ASSERT_GE(premiere.size(), 10u) << "erreurs " << s.erreurs_decodage();
    verifier_barre(premiere);
    verifier_suite(premiere);

    temoin.close();
    serveur.arreter();
    ASSERT_TRUE(journal_->attendre("RTSP perdu (", Niveau::WARNING, 4.0));
    // The last images of the first connection, not read yet: the restarted camera draws its
    // pattern from the start again.
    while (s.read(0.05)) {
    }
    serveur.demarrer();
    // The restarted camera's encoder with its look-ahead is slow to answer on a loaded machine:
    // the source retries until it does.
    ASSERT_TRUE(journal_->attendre("RTSP ouvert : ", Niveau::INFO, 30.0, 3));
    const auto seconde = lire_images(s, 10);
    ASSERT_GE(seconde.size(), 10u) << "erreurs " << s.erreurs_decodage();
    verifier_barre(seconde);
    verifier_suite(seconde);
    EXPECT_GT(seconde.front()->index, premiere.back()->index);
    s.close();
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspImagesReelles, ::testing::Values("h265b", "h264b"));

TEST_F(Rtsp, RedemarrageDuServeurUnePerteUnRetablissement) {
    essai::JournauxFfmpeg journaux;
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 160, 120, 25);
    serveur.demarrer();
    RtspSource s(serveur.url("cadreur:mot-secret"), true, 0.1, 0, true, patients());
    s.fixer_nom("Scène");
    s.open();
    const auto avant = lire_pendant(s, 0.4);
    ASSERT_FALSE(avant.empty());
    serveur.arreter();
    ASSERT_TRUE(journal_->attendre("RTSP perdu (", Niveau::WARNING, 3.0));
    // Let a few attempts fail on the closed port, growing their wait to the ceiling.
    ASSERT_TRUE(journal_->attendre("Reconnexion échouée : ", Niveau::WARNING, 3.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(s.se_reconnecte()) << "the source leads its own reconnection";
    serveur.demarrer();
    ASSERT_TRUE(journal_->attendre("RTSP rétabli après ", Niveau::INFO, 15.0));
    const auto apres = lire_pendant(s, 0.4);
    ASSERT_FALSE(apres.empty());
    EXPECT_GT(apres.front()->index, avant.back()->index) << "numbers never go back across reconnections";
    EXPECT_GT(apres.front()->timestamp, avant.back()->timestamp);
    EXPECT_EQ(journal_->compter("RTSP perdu (", Niveau::WARNING), 1);
    EXPECT_EQ(journal_->compter("Reconnexion échouée : ", Niveau::WARNING), 1) << "the same failure is said once";
    const auto retabli = journal_->messages("RTSP rétabli après ", Niveau::INFO);
    ASSERT_EQ(retabli.size(), 1u);
    EXPECT_NE(retabli[0].find(" tentative(s) : Scène"), std::string::npos) << retabli[0];
    EXPECT_GE(s.reconnexions(), 3);
    const auto perdu = journal_->messages("RTSP perdu (", Niveau::WARNING);
    EXPECT_NE(perdu[0].find(" — reconnexion #1 dans 0.1s"), std::string::npos) << perdu[0];
    EXPECT_EQ(journal_->messages("Reconnexion échouée : ", Niveau::WARNING),
              std::vector<std::string>{"Reconnexion échouée : Impossible d'ouvrir le flux RTSP : connexion refusée (Scène)"});
    s.close();
    EXPECT_EQ(journal_->tout().find("mot-secret"), std::string::npos) << "no credential in any log line";
    // FFmpeg's own lines of the failed openings, and the system's words, stay at debug level.
    for (const auto& e : journal_->lignes()) {
        if (e.niveau < Niveau::INFO) continue;
        for (const char* mot : {"[Errno", "@ 0x", "Connection refused", "Detail technique"})
            EXPECT_EQ(e.message.find(mot), std::string::npos) << e.message;
    }
    EXPECT_GT(journal_->compter("Connection refused", Niveau::DEBUG), 0) << "the library's account kept for debugging";
}

// A server gone: the source that leads its reconnection no longer gives the last image of the
// lost connection, even to a reader that does not wait for a new one.
TEST_F(Rtsp, ServeurArreteLaDerniereImageNestPlusDonnee) {
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 160, 120, 25);
    serveur.demarrer();
    RtspSource s(serveur.url(), false, 0.1, 0, true, patients());
    s.open();
    ASSERT_TRUE(essai::attendre([&] { return s.read(0.0) != nullptr; }, 15.0));
    serveur.arreter();
    ASSERT_TRUE(journal_->attendre("RTSP perdu (", Niveau::WARNING, 5.0));
    EXPECT_TRUE(s.se_reconnecte());
    EXPECT_EQ(s.read(0.0), nullptr);
    s.close();
}

TEST_F(Rtsp, ServeurGeleDetecteDansLeDelai) {
    essai::JournauxFfmpeg journaux;
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 160, 120, 25);
    serveur.demarrer();
    RtspSource s(serveur.url(), true, 0.1, 0, true, rapides());
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur_flux_lance(serveur, s));
    ASSERT_FALSE(lire_pendant(s, 0.3).empty());
    // The connection stays open and nothing comes: only the read deadline can tell.
    serveur.geler();
    const double t0 = horloge_video();
    ASSERT_TRUE(journal_->attendre("RTSP perdu (", Niveau::WARNING, 2.5 + 1.5));
    const double detecte = horloge_video() - t0;
    EXPECT_GE(detecte, 2.0) << "not before the bound";
    EXPECT_TRUE(s.se_reconnecte());
    serveur.degeler();
    // The loss woke the reader with nothing; images come again once the camera sends.
    EXPECT_EQ(lire_images(s, 1).size(), 1u) << "images again once the camera sends";
    s.close();
    // What FFmpeg says of the picture cut short and of the failed reopenings is for debugging.
    for (const auto& e : journal_->lignes())
        if (e.nom == "libav") EXPECT_EQ(e.niveau, Niveau::DEBUG) << e.message;
    EXPECT_EQ(journal_->compter("RTSP perdu (la caméra ne répond pas)", Niveau::WARNING), 1);
}

TEST_F(Rtsp, InjoignableSansIdentifiantsNiFil) {
    const int port = essai::port_libre();
    const std::string url = "rtsp://admin:motdepasse-secret@127.0.0.1:" + std::to_string(port) + "/live";
    RtspSource s(url, true, 0.1, 0, true, rapides());
    EXPECT_EQ(s.nom(), "rtsp://127.0.0.1:" + std::to_string(port) + "/live");
    try {
        s.open();
        FAIL();
    } catch (const ErreurConnexion& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("Impossible d'ouvrir le flux RTSP : connexion refusée\n    rtsp://127.0.0.1:" + std::to_string(port) +
                              "/live\n",
                          0),
                  0u)
            << m;
        EXPECT_NE(m.find("       ping 127.0.0.1\n"), std::string::npos);
        EXPECT_NE(m.find("  Detail technique : "), std::string::npos);
        EXPECT_EQ(m.find("motdepasse-secret"), std::string::npos) << m;
        EXPECT_TRUE(e.cause()) << "the underlying error stays reachable";
    }
    EXPECT_EQ(journal_->tout().find("motdepasse-secret"), std::string::npos);
    EXPECT_FALSE(s.se_reconnecte());
    EXPECT_FALSE(s.read(0.05));
    EXPECT_NO_THROW(s.close());
}

// A server that takes the connection and never answers: the first line, which the camera's
// state shows, says so.
TEST_F(Rtsp, ServeurMuetDitSaCauseDesLaPremiereLigne) {
    essai::RepondeurTcp muet("127.0.0.1", 0, essai::RepondeurTcp::Mode::SILENCE);
    DelaisRtsp d = rapides();
    d.ouverture_s = 1.0;
    RtspSource s("rtsp://cadreur:mot-secret@127.0.0.1:" + std::to_string(muet.port()) + "/live", true, 0.1, 0, true, d);
    try {
        s.open();
        FAIL();
    } catch (const ErreurConnexion& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.substr(0, m.find('\n')), "Impossible d'ouvrir le flux RTSP : la caméra ne répond pas") << m;
        EXPECT_EQ(m.find("mot-secret"), std::string::npos) << m;
    }
    EXPECT_GE(muet.connexions(), 1);
}

TEST(CauseOuverture, LesMotsDeLOperateurDepuisLeCodeDeFFmpeg) {
    struct Cas {
        int code;
        const char* attendu;
    } cas[] = {
        {AVERROR(ETIMEDOUT), "la caméra ne répond pas"},
        {AVERROR_EXIT, "la caméra ne répond pas"},
        {AVERROR(ECONNREFUSED), "connexion refusée"},
        {AVERROR(EHOSTUNREACH), "caméra injoignable sur le réseau"},
        {AVERROR_HTTP_UNAUTHORIZED, "identifiant ou mot de passe refusé par la caméra"},
        {AVERROR_HTTP_NOT_FOUND, "la caméra ne connaît pas ce flux"},
        {AVERROR(ECONNRESET), "connexion interrompue"},
        {AVERROR_EOF, "fin du flux RTSP"},
        {AVERROR_INVALIDDATA, "flux illisible"},
        {AVERROR_BUG, "erreur inattendue du flux"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.code);
        const ErreurAV e(c.code, "rtsp://127.0.0.1/x");
        EXPECT_EQ(cause_ouverture(e, c.code), c.attendu);
    }
    EXPECT_EQ(cause_ouverture(ErreurValeur("première ligne\nseconde rtsp://u:p@h/x"), 0), "première ligne");
    EXPECT_EQ(cause_ouverture(ErreurValeur("rtsp://u:motdepasse@h/x refusée")), "rtsp://h/x refusée");
}

TEST_F(Rtsp, FluxSansImage) {
    const std::string son = (dossier_ / "son.m4a").string();
    const auto r = vistrel::executer_commande(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", son}, 30.0);
    ASSERT_EQ(r.code, 0) << r.erreurs;
    auto relais = std::make_shared<RelaisTemoin>();
    RtspSource s(son, true, 0.1, 0, true, rapides(), ENTREES_FICHIER);
    s.fixer_relais(relais);
    try {
        s.open();
        FAIL();
    } catch (const ErreurValeur& e) {
        EXPECT_EQ(std::string(e.what()), "Aucun flux vidéo dans " + son);
    }
    EXPECT_FALSE(s.se_reconnecte());
    EXPECT_EQ(relais->demarrages, 0);
}

TEST_F(Rtsp, FinDeFluxReconnexionsPuisAbandon) {
    // A file is read as fast as it decodes and a lost connection forgets its last image: a pass
    // long enough for a loaded machine's reader to be woken during it.
    const std::string chemin = clip("long.mp4", "testsrc=size=64x48:rate=25",
                                    {"-frames:v", "500", "-c:v", "libx264", "-g", "5", "-bf", "0", "-pix_fmt", "yuv420p"});
    // Waits long enough for the reader to see every pass, even on a loaded machine.
    RtspSource s(chemin, true, 0.3, 2, true, rapides(), ENTREES_FICHIER);
    s.open();
    std::vector<std::int64_t> vus;
    // Each end of the clip wakes the reader with nothing; the source stops after its last pass.
    for (;;) {
        if (auto f = s.read(2.0)) vus.push_back(f->index);
        else if (!s.se_reconnecte()) break;
    }
    EXPECT_FALSE(s.se_reconnecte()) << "given up";
    EXPECT_EQ(s.reconnexions(), 3);
    ASSERT_FALSE(vus.empty());
    EXPECT_TRUE(std::is_sorted(vus.begin(), vus.end())) << "never back";
    // A pass of the 500-image clip gives at most 500 images: a number past 500 comes from a later
    // pass.
    EXPECT_GT(vus.back(), 500) << "numbering goes on after a reconnection";
    const auto perdus = journal_->messages("RTSP perdu (fin du flux RTSP) — reconnexion #", Niveau::WARNING);
    EXPECT_EQ(perdus, (std::vector<std::string>{"RTSP perdu (fin du flux RTSP) — reconnexion #1 dans 0.3s",
                                                "RTSP perdu (fin du flux RTSP) — reconnexion #2 dans 0.3s"}));
    EXPECT_EQ(journal_->compter("RTSP : abandon après 3 reconnexions", Niveau::ERROR), 1);
    EXPECT_EQ(journal_->compter("RTSP rétabli", Niveau::INFO), 0) << "no attempt failed";
    EXPECT_FALSE(s.read(0.05));
    // Given up: the source may be opened again, and its numbers keep rising. Closed first, as
    // the acquisition does: the thread that gave up may still be releasing its input.
    s.close();
    s.open();
    // The wake-up that close gave a reader may still be pending: one read may come back empty.
    auto f = s.read(2.0);
    if (!f) f = s.read(2.0);
    ASSERT_TRUE(f);
    EXPECT_GT(f->index, vus.back()) << "numbers keep rising across reopenings";
    s.close();
}

TEST_F(Rtsp, EchecsDeReconnexionPuisRetablissement) {
    const std::string chemin = clip_court();
    const std::string cache = chemin + ".cache";
    RtspSource s(chemin, true, 0.05, 0, true, rapides(), ENTREES_FICHIER);
    s.fixer_nom("Fichier");
    s.open();
    std::filesystem::rename(chemin, cache);
    ASSERT_TRUE(journal_->attendre("RTSP perdu (fin du flux RTSP) — reconnexion #1 dans 0.1s", Niveau::WARNING, 3.0));
    ASSERT_TRUE(journal_->attendre("Reconnexion échouée : ", Niveau::WARNING, 3.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::filesystem::rename(cache, chemin);
    ASSERT_TRUE(journal_->attendre("RTSP rétabli après ", Niveau::INFO, 3.0));
    const auto echecs = journal_->messages("Reconnexion échouée : ", Niveau::WARNING);
    ASSERT_EQ(echecs.size(), 1u) << "one line per distinct failure text";
    EXPECT_EQ(echecs[0], "Reconnexion échouée : Impossible d'ouvrir le flux RTSP : flux introuvable (Fichier)");
    const auto retabli = journal_->messages("RTSP rétabli après ", Niveau::INFO)[0];
    int tentatives = 0;
    ASSERT_EQ(std::sscanf(retabli.c_str(), "RTSP rétabli après %d tentative(s) : ", &tentatives), 1) << retabli;
    EXPECT_GE(tentatives, 3) << "waits of 0.05, 0.1, 0.2, 0.4 s in 0.6 s";
    EXPECT_NE(retabli.find(" : Fichier"), std::string::npos);
    s.close();
}

TEST_F(Rtsp, FermetureDurantLAttenteDeReconnexion) {
    const std::string chemin = clip_court();
    DelaisRtsp d = rapides();
    d.reconnexion_max_s = 10.0;
    RtspSource s(chemin, true, 30.0, 0, true, d, ENTREES_FICHIER);
    s.open();
    ASSERT_TRUE(journal_->attendre("reconnexion #1 dans 10.0s", Niveau::WARNING, 3.0)) << "capped by the ceiling";
    const double t0 = horloge_video();
    s.close();
    EXPECT_LT(horloge_video() - t0, 1.0) << "the wait is a wait on the stop event";
    EXPECT_EQ(journal_->messages("", Niveau::WARNING).size(), 1u) << "nothing but the loss is said";
    EXPECT_EQ(journal_->compter("RTSP ouvert", Niveau::INFO), 1) << "no connection attempt after close";
}

TEST_F(Rtsp, FermetureDurantUneTentativeDeReconnexionSansAvertissement) {
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 160, 120, 25);
    serveur.demarrer();
    RtspSource s(serveur.url(), true, 0.1, 0, true, rapides());
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur_flux_lance(serveur, s));
    ASSERT_FALSE(lire_pendant(s, 0.3).empty());
    // Frozen, the camera still takes connections and answers nothing: the attempt that follows
    // the loss (0.1 s later) hangs until its 2.5 s bound. The lost connection stays open until
    // the attempt begins: a new connection to the camera is the attempt under way.
    const std::set<int> avant_la_perte = connexions_vers(serveur.port());
    serveur.geler();
    ASSERT_TRUE(journal_->attendre("RTSP perdu (", Niveau::WARNING, 6.0));
    ASSERT_TRUE(essai::attendre(
        [&] {
            for (int p : connexions_vers(serveur.port()))
                if (!avant_la_perte.count(p)) return true;
            return false;
        },
        5.0))
        << "no reconnection attempt";
    const auto avertissements = [&] { return journal_->messages("", Niveau::WARNING).size(); };
    const auto avant = avertissements();
    const double t0 = horloge_video();
    s.close();
    EXPECT_LT(horloge_video() - t0, 2.0) << "the attempt is cut short";
    EXPECT_FALSE(s.se_reconnecte());
    EXPECT_EQ(avertissements(), avant) << "a stop the engine asked for is no failure";
    EXPECT_EQ(journal_->compter("Reconnexion échouée", Niveau::WARNING), 0);
    serveur.degeler();
}

TEST_F(Rtsp, FermetureQuiExpireLaisseLeFilPosseder) {
    const std::string chemin = clip_court();
    auto relais = std::make_shared<RelaisTemoin>();
    relais->retenir = true;
    DelaisRtsp d = rapides();
    d.fermeture_s = 0.2;
    auto s = std::make_unique<RtspSource>(chemin, true, 0.1, 0, true, d, ENTREES_FICHIER);
    s->fixer_relais(relais);
    s->open();
    ASSERT_TRUE(relais->attendre([&] { return relais->retenu; }, 3.0));
    s->close();
    EXPECT_EQ(journal_->compter("RTSP : fermeture en attente du décodeur", Niveau::WARNING), 1);
    EXPECT_FALSE(s->se_reconnecte());
    try {
        s->open();
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "le précédent décodeur RTSP n'est pas arrêté");
    }
    EXPECT_EQ(relais->arrets, 0) << "the input stays with the thread";
    // Destroying the source while its thread is still inside the relay: the thread owns its state.
    s.reset();
    relais->relacher();
    EXPECT_TRUE(relais->attendre([&] { return relais->arrets == 1; }, 3.0)) << "the thread released its input";
}

TEST_F(Rtsp, PlafondDeConversionsEtLectureSansAttente) {
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 160, 120, 25);
    serveur.demarrer();
    RtspSource s(serveur.url(), true, 0.1, 0, true, patients());
    s.fixer_conversion_fps(5.0);
    s.open();
    const auto v = lire_pendant(s, 1.2);
    ASSERT_GE(v.size(), 3u);
    EXPECT_GE(s.conversions_evitees(), 12) << "about 20 a second at 25 images/s";
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i]->index - v[i - 1]->index, 3);
    s.close();

    RtspSource libre(serveur.url(), false, 0.1, 0, true, patients());
    libre.open();
    const double t0 = horloge_video();
    libre.read();
    EXPECT_LT(horloge_video() - t0, 0.1) << "without drop_late_frames a read never waits";
    FramePtr f;
    for (int i = 0; i < 100 && !f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f = libre.read();
    }
    ASSERT_TRUE(f);
    libre.close();
}

TEST(RtspHevc, AccesAleatoireSelonLeTypeDeLUnite) {
    auto unite = [](int type) { return std::string{static_cast<char>(type << 1), '\x01', '\xAF'}; };
    const std::string debut("\0\0\1", 3), debut4("\0\0\0\1", 4);
    auto longueur = [](const std::string& u) { return std::string{'\0', '\0', '\0', static_cast<char>(u.size())} + u; };
    struct Cas {
        std::string octets;
        std::optional<bool> attendu;
        const char* quoi;
    };
    const std::vector<Cas> cas = {
        {debut + unite(19), true, "IDR_W_RADL"},
        {debut4 + unite(20), true, "IDR_N_LP"},
        {debut + unite(21), true, "CRA"},
        {debut + unite(16), true, "BLA_W_LP"},
        {debut + unite(23), true, "reserved IRAP"},
        {debut + unite(1), false, "TRAIL_R"},
        {debut + unite(0), false, "TRAIL_N"},
        {debut + unite(8), false, "RASL_N"},
        {debut + unite(24), false, "reserved non-IRAP"},
        // Parameter sets and an SEI before the picture: the picture decides.
        {debut4 + unite(32) + debut4 + unite(33) + debut + unite(34) + debut + unite(39) + debut + unite(19), true,
         "VPS SPS PPS SEI IDR"},
        {debut4 + unite(35) + debut + unite(1), false, "AUD TRAIL"},
        {debut4 + unite(32) + debut4 + unite(33) + debut4 + unite(34), std::nullopt, "parameter sets only"},
        {longueur(unite(32)) + longueur(unite(21)), true, "length-prefixed CRA"},
        {longueur(unite(1)), false, "length-prefixed TRAIL"},
        {std::string("\0\0\0\x7F", 4) + unite(19), std::nullopt, "length past the end"},
        {"", std::nullopt, "empty"},
    };
    for (const auto& c : cas) EXPECT_EQ(acces_aleatoire_hevc(c.octets), c.attendu) << c.quoi;
}

TEST(RtspSimple, FermerSansOuvrir) {
    RtspSource s("rtsp://127.0.0.1:1/x");
    EXPECT_NO_THROW(s.close());
    EXPECT_NO_THROW(s.close());
    EXPECT_FALSE(s.se_reconnecte());
    EXPECT_EQ(s.reconnexions(), 0);
    EXPECT_EQ(s.erreurs_decodage(), 0);
}

TEST(RtspRelais, UnRelaisEnPropreJusquAuPretDeLaCamera) {
    RtspSource source("rtsp://127.0.0.1:1/x");
    ASSERT_NE(source.relais(), nullptr) << "la source démarre, nourrit et arrête un relais dès sa construction";
    auto camera = std::make_shared<RelaisH264>();
    source.fixer_relais(camera);
    EXPECT_EQ(source.relais(), camera);
}
