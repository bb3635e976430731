/*
 * RtmpStreamer is run against files in a temporary folder, so its whole path from picture to
 * written packet works without a network. The fixed-loop tests replace the clock with one that
 * moves by itself and use the trace callback to see the number, sound samples and picture of each
 * slice sent. Pictures come either from a provider asked at each deadline or from submit(). The
 * remaining tests cover settings, stopping, thread names and the choice of encoder, several of
 * them on the real clock.
 */
#include "vistrel/output/rtmp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "output/paquets_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/horloge_auto.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/output.hpp"
#include "vistrel/output/son.hpp"

using namespace vistrel;
using namespace vistrel::output;
using essai::attendre;

namespace {

// The encode loop's clock, a microsecond late on each wake-up and letting the other threads run;
// the provider moves it further to make a stall.
class HorlogeAuto final : public essai::HorlogeAuto {
public:
    HorlogeAuto() : essai::HorlogeAuto(500.0, 1e-6, std::chrono::microseconds(50)) {}
};

// The trace function is called from the encode loop, so entries are added and copied under the
// lock.
struct Traces {
    std::mutex m;
    std::vector<TrancheEmise> t;
    std::function<void(const TrancheEmise&)> fonction() {
        return [this](const TrancheEmise& x) {
            std::lock_guard l(m);
            t.push_back(x);
        };
    }
    std::vector<TrancheEmise> copie() {
        std::lock_guard l(m);
        return t;
    }
};

// Sound source that counts what it is asked for.
struct SonCompte : SourceSon {
    std::mutex m;
    std::vector<std::int64_t> demandes;
    std::atomic<int> demarre{0}, arrete{0}, rearme{0};
    std::vector<std::int16_t> lire(std::int64_t n) override {
        std::lock_guard l(m);
        demandes.push_back(n);
        // n counts samples per channel, and the buffer holds two interleaved channels. The guard
        // on the next line matters because an empty request gives an empty vector.
        std::vector<std::int16_t> v(static_cast<std::size_t>(n) * 2, 0);
        if (n > 0) v[0] = 16384;
        return v;
    }
    void rearmer() override { ++rearme; }
    void demarrer() override { ++demarre; }
    void arreter() override { ++arrete; }
};

// A tiny picture, the fastest preset and the software encoder keep the runs short and independent
// of the graphics hardware.
ReglagesStreamer petit(const std::string& fichier) {
    ReglagesStreamer r;
    r.destinations = {{"file", fichier}};
    r.width = 64;
    r.height = 48;
    r.preset = "ultrafast";
    r.encoder = "cpu";
    return r;
}

// The streamer is handed back after it has stopped, so its counters can still be read.
struct Tour {
    std::unique_ptr<RtmpStreamer> streamer;
    std::vector<TrancheEmise> traces;
};

// Runs the loop on the injected clock until `n` slices have gone out; `pendant` gets the slice
// number of each deadline.
Tour faire_tourner(HorlogeAuto& h, std::int64_t n, const std::function<void(std::int64_t, HorlogeAuto&)>& pendant,
                   std::shared_ptr<SourceSon> son = nullptr) {
    essai::DossierTemporaire dossier;
    Traces traces;
    OptionsStreamer o;
    o.horloge = &h;
    o.trace = traces.fonction();
    auto r = petit(dossier / "boucle.flv");
    r.audio = son;
    Tour tour;
    tour.streamer = std::make_unique<RtmpStreamer>(r, o);
    RtmpStreamer* s = tour.streamer.get();
    auto image = std::make_shared<const cv::Mat>(48, 64, CV_8UC3, cv::Scalar(40, 80, 120));
    // Shared because std::function copies its callable: the copies must agree on the first
    // deadline.
    auto depart = std::make_shared<std::optional<double>>();
    s->video_provider([s, image, depart, n, &pendant, &h](double echeance) -> std::shared_ptr<const cv::Mat> {
        if (!*depart) *depart = echeance;
        // The first deadline is slice 0, and one 3.3 s later is slice 99. Rounding absorbs the
        // floating-point error of the subtraction.
        const auto k = static_cast<std::int64_t>(std::llround((echeance - **depart) * 30.0));
        // Once n slices are out, returning null sends nothing more, which lets callers compare
        // totals exactly.
        if (s->frames_sent() >= n) return nullptr;
        pendant(k, h);
        return image;
    });
    s->start();
    EXPECT_TRUE(attendre([&] { return s->frames_sent() >= n; }, 60.0));
    s->stop();
    // The loop must have ended before this function returns: the provider and the trace callback
    // refer to pendant and to traces, which do not outlive the call.
    EXPECT_TRUE(s->attendre_arret(10.0));
    tour.traces = traces.copie();
    return tour;
}

// The clock jumps 11.5 periods at slice 99, so the loop wakes at 110.5. It drops 100 to 105, sends
// 106 to 110 late and 111 in its turn. Slice 106 carries the sound of the six dropped slices and
// its own, 7 x 1470 = 10290 samples, starting at 100 x 1470 = 147000, so the sound has no gap.
TEST(BoucleFixe, UnArretDOnzeTranchesEnAbandonneSixEtLaPremiereRattrapeePorte10290Echantillons) {
    HorlogeAuto h;
    auto son = std::make_shared<SonCompte>();
    const auto tour = faire_tourner(
        h, 120,
        [](std::int64_t k, HorlogeAuto& hh) {
            if (k == 99) hh.avancer(11.5 / 30.0);  // wakes in slice 110's period
        },
        son);
    const auto& s = tour.streamer;
    const auto& traces = tour.traces;
    std::vector<std::int64_t> apres;
    for (const auto& t : traces)
        if (t.tranche > 99 && t.tranche <= 111) apres.push_back(t.tranche);
    EXPECT_EQ(apres, (std::vector<std::int64_t>{106, 107, 108, 109, 110, 111}));
    EXPECT_EQ(s->tranches_sautees(), 6);
    EXPECT_GE(s->tranches_rattrapees(), 4);
    EXPECT_EQ(s->trous(), 0);
    for (const auto& t : traces) {
        if (t.tranche == 106) {
            EXPECT_EQ(t.echantillons, 10290);
            EXPECT_EQ(t.pts_son, 147000);
        }
        if (t.tranche == 107) {
            EXPECT_EQ(t.echantillons, 1470);
        }
    }
    // Re-armed once for the whole run: a stall that is caught up does not re-arm the source.
    EXPECT_EQ(son->rearme.load(), 1);
    EXPECT_EQ(son->demarre.load(), 0) << "a lent source is never started";
    EXPECT_EQ(son->arrete.load(), 0);
}

// Waking at 130.5 drops slices 100 to 125, 26 of them, or 0.87 s, logged as 0.9. Slice 126 would
// owe 27 x 1470 = 39690 samples but carries at most 22050, half a second. The other 17640 become a
// blank, so its sound starts at 147000 + 17640 = 164640, which keeps it aligned with the picture.
TEST(BoucleFixe, UnArretDUneSecondeLaisseUnBlancDe17640EchantillonsEtDit0_9) {
    essai::CaptureJournal journal({{"vistrel.output.rtmp"}});
    HorlogeAuto h;
    const auto tour = faire_tourner(h, 140, [](std::int64_t k, HorlogeAuto& hh) {
        if (k == 99) hh.avancer(31.5 / 30.0);  // wakes in slice 130's period
    });
    const auto& s = tour.streamer;
    const auto& traces = tour.traces;
    EXPECT_EQ(s->tranches_sautees(), 26);
    EXPECT_EQ(s->trous(), 1);
    bool vue = false;
    for (const auto& t : traces) {
        if (t.tranche == 126) {
            vue = true;
            EXPECT_EQ(t.echantillons, 22050);
            EXPECT_EQ(t.pts_son, 164640);
        }
    }
    // Without this the test would pass if slice 126 had never been sent, as the checks inside the
    // loop would not run.
    EXPECT_TRUE(vue);
    EXPECT_EQ(journal.compter("Encodage : 0.9 s de retard d'un coup, resynchronisation (le son aura un blanc)"), 1);
    EXPECT_EQ(s->audio_echantillons(), 0) << "no source: silence, nothing read";
}

TEST(BoucleFixe, LeSonEstLuDansLeTamponDuSon) {
    // Two seconds buffered while nobody read: the start keeps only the delay, then every slice
    // takes exactly its share.
    auto tampon = std::make_shared<audio::Tampon>();
    // Two seconds of two interleaved channels, at a constant level of 1000 that gives the peak
    // checked below.
    std::vector<std::int16_t> bloc(static_cast<std::size_t>(audio::TAUX) * 2 * 2, 1000);
    tampon->ecrire(std::span<const std::int16_t>(bloc), 2);
    const std::int64_t avant = tampon->remplissage();
    HorlogeAuto h;
    const auto tour = faire_tourner(h, 30, [](std::int64_t, HorlogeAuto&) {}, std::make_shared<SonTampon>(tampon));
    // Reading 30 slices would by itself leave exactly avant - 30 x 1470; less than that means the
    // start threw old sound away.
    EXPECT_LT(tampon->remplissage() + 30 * 1470, avant) << "re-armed at the start";
    EXPECT_EQ(tour.streamer->audio_echantillons(), 30 * 1470);
    EXPECT_NEAR(tour.streamer->audio_crete(), 1000.0 / 32768.0, 1e-9);
}

// At 24 images a second a slice lasts 1837.5 samples. Boundaries are cut to whole samples from the
// slice number, 1837, 3675, 5512, 7350, so the shares alternate and the error never adds up.
TEST(BoucleFixe, LeSonDeChaqueTrancheSuitSonNumero) {
    // Slices carry 1470 at 30 images a second, 1837 and 1838 in turn at 24.
    for (const auto& [fps, attendus] :
         std::vector<std::pair<int, std::vector<std::int64_t>>>{{30, {1470, 1470, 1470}}, {24, {1837, 1838, 1837, 1838}}}) {
        essai::DossierTemporaire dossier;
        HorlogeAuto h;
        Traces traces;
        OptionsStreamer o;
        o.horloge = &h;
        o.trace = traces.fonction();
        auto r = petit(dossier / "son.flv");
        r.fps = fps;
        RtmpStreamer s(r, o);
        auto image = std::make_shared<const cv::Mat>(48, 64, CV_8UC3, cv::Scalar(0, 0, 0));
        s.video_provider([&](double) -> std::shared_ptr<const cv::Mat> {
            return s.frames_sent() < static_cast<std::int64_t>(attendus.size()) ? image : nullptr;
        });
        s.start();
        ASSERT_TRUE(attendre([&] { return s.frames_sent() >= static_cast<std::int64_t>(attendus.size()); }));
        s.stop();
        std::vector<std::int64_t> vus;
        for (const auto& t : traces.copie()) vus.push_back(t.echantillons);
        // Brings the list to the expected length: extra slices are cut off, and missing ones
        // become 0 and fail the comparison.
        vus.resize(attendus.size());
        EXPECT_EQ(vus, attendus) << fps;
        EXPECT_EQ(s.frames_repeated(), static_cast<std::int64_t>(attendus.size()) - 1) << "the same picture object";
    }
}

TEST(BoucleFixe, LaReserveDesImagesSoumises) {
    struct Cas {
        std::int64_t buffer;
        int soumises;
        std::vector<int> emises;  // indices of the submitted pictures, in slice order
        std::int64_t repetees;
    } cas[] = {
        {3, 2, {0, 1}, 0},     // two in one slice: both go, in order
        {3, 4, {1, 2, 3}, 0},  // four before the loop takes any: the oldest is dropped
        {0, 2, {1, 1}, 1},     // no reserve: the latest, repeated
        {-2, 2, {1, 1}, 1},    // a negative depth is no reserve
    };
    for (const auto& c : cas) {
        essai::DossierTemporaire dossier;
        HorlogeAuto h;
        Traces traces;
        OptionsStreamer o;
        o.horloge = &h;
        o.trace = traces.fonction();
        auto r = petit(dossier / "reserve.flv");
        r.buffer_frames = c.buffer;
        RtmpStreamer s(r, o);
        EXPECT_EQ(s.buffer_frames(), std::max<std::int64_t>(0, c.buffer));
        std::vector<std::shared_ptr<const cv::Mat>> images;
        for (int i = 0; i < c.soumises; ++i) {
            images.push_back(std::make_shared<const cv::Mat>(48, 64, CV_8UC3, cv::Scalar(i * 10, 0, 0)));
            // Submitted before the start, so the loop finds them waiting together and the depth of
            // the reserve decides which survive.
            s.submit(images.back());
        }
        s.start();
        ASSERT_TRUE(attendre([&] { return s.frames_sent() >= static_cast<std::int64_t>(c.emises.size()); }));
        s.stop();
        const auto t = traces.copie();
        ASSERT_GE(t.size(), c.emises.size());
        // Pictures are compared by address: the same object must come through, not an equal copy.
        for (std::size_t i = 0; i < c.emises.size(); ++i)
            EXPECT_EQ(t[i].image, images[static_cast<std::size_t>(c.emises[i])].get()) << c.buffer << " #" << i;
        // A lower bound, because the loop goes on repeating the last picture until stop() takes
        // effect.
        EXPECT_GE(s.frames_repeated(), c.repetees);
    }
}

// An exception from the provider ends the stream by itself, without a call to stop(). Its text
// becomes the error, and the usual closing line is still logged: three sends of the same picture
// object count as 3 encoded and 2 repeated.
TEST(Streamer, UneErreurDeCompositionTermineLeDirect) {
    essai::CaptureJournal journal({{"vistrel.output.rtmp"}});
    essai::DossierTemporaire dossier;
    HorlogeAuto h;
    OptionsStreamer o;
    o.horloge = &h;
    RtmpStreamer s(petit(dossier / "erreur.flv"), o);
    auto image = std::make_shared<const cv::Mat>(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    s.video_provider([&](double) -> std::shared_ptr<const cv::Mat> {
        if (s.frames_sent() >= 3) throw ErreurValeur("réserve illisible");
        return image;
    });
    s.start();
    ASSERT_TRUE(s.attendre_arret(10.0));
    EXPECT_EQ(s.frames_sent(), 3);
    EXPECT_EQ(s.last_error(), std::optional<std::string>("réserve illisible"));
    EXPECT_EQ(s.error(), std::optional<std::string>("réserve illisible"));
    EXPECT_EQ(journal.compter("Composition de sortie : réserve illisible"), 1);
    EXPECT_EQ(journal.compter("Diffusion arrêtée (3 images encodées, 2 répétées)"), 1);
    EXPECT_FALSE(s.alive());
}

TEST(Streamer, TailleMiseAPairEtModeDeCalcul) {
    ReglagesStreamer r;
    r.destinations = {};
    r.width = 1279;
    r.height = 721;
    // Mode names are case-sensitive: "GPU" is not recognised and, like "libx264", falls to the
    // processor.
    for (const auto& [demande, mode] : std::vector<std::pair<std::string, std::string>>{
             {"libx264", "cpu"}, {"gpu", "gpu"}, {"GPU", "cpu"}, {"auto", "auto"}, {"cpu", "cpu"}}) {
        r.encoder = demande;
        RtmpStreamer s(r);
        EXPECT_EQ(s.width(), 1278);
        EXPECT_EQ(s.height(), 720);
        EXPECT_EQ(s.encoder(), mode) << demande;
        EXPECT_FALSE(s.alive());
    }
    // Refused by the constructor, before start(). The exception is caught by hand to check that
    // its text names the setting.
    r.fps = 0;
    try {
        RtmpStreamer s(r);
        ADD_FAILURE() << "fps 0 has no time base";
    } catch (const ErreurValeur& e) {
        EXPECT_NE(std::string(e.what()).find("fps"), std::string::npos);
    }
}

// The missing destination is reported after the encoder and the sound source have been opened, so
// the failed start has to undo both. Because the streamer owns the source here, it starts and
// stops it once each, unlike a lent one.
TEST(Streamer, SansDestinationOuvreEtFermeLEncodeurEtLaSourceQuIlPossede) {
    ReglagesStreamer r = petit("");
    r.destinations = {};
    auto son = std::make_shared<SonCompte>();
    r.audio = son;
    RtmpStreamer s(r);
    s.possede_audio(true);
    try {
        s.start();
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "aucune destination configurée");
    }
    EXPECT_EQ(son->demarre.load(), 1);
    EXPECT_EQ(son->arrete.load(), 1);
    // The name of the encoder remains readable after the failed start.
    EXPECT_EQ(s.encoder_used(), std::optional<std::string>("libx264"));
    EXPECT_FALSE(s.alive());
}

TEST(Streamer, ArretEtFinUneSeuleFois) {
    essai::CaptureJournal journal({{"vistrel.output.rtmp"}});
    essai::DossierTemporaire dossier;
    RtmpStreamer s(petit(dossier / "x.flv"));
    EXPECT_TRUE(s.attendre_arret(-1.0)) << "never started";
    s.stop();  // no encode thread: the finish runs here, once
    s.stop();
    EXPECT_EQ(journal.compter("Diffusion arrêtée (0 images encodées, 0 répétées)"), 1);

    RtmpStreamer t(petit(dossier / "y.flv"));
    auto image = std::make_shared<const cv::Mat>(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    t.submit(image);
    t.start();
    ASSERT_TRUE(attendre([&] { return t.frames_sent() >= 3; }));
    t.stop();
    // A delay of zero is enough: stop() has already waited for the loop to end.
    EXPECT_TRUE(t.attendre_arret(0.0));
    t.stop();
    // One line from each streamer, although both were stopped twice.
    EXPECT_EQ(journal.compter_contenant("Diffusion arrêtée ("), 2);
    EXPECT_FALSE(t.alive());
    const auto lignes = essai::sonder_paquets({}, dossier / "y.flv");
    EXPECT_GE(lignes.size(), 3u) << "the recording's trailer is written by the time stop returns";
}

// The system names of this process's threads.
std::vector<std::string> noms_systeme() {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string nom;
        std::getline(f, nom);
        r.push_back(nom);
    }
    return r;
}

// On Linux a new thread inherits the name of the one that creates it. Threads the codec starts
// while being opened from the connection thread would therefore be called "rtmp-connexion" and
// keep that name long after it ended.
TEST(Streamer, LesFilsDeLEncodeurPortentLeNomDeLEncodageEtNonCeluiDeLaConnexion) {
    essai::DossierTemporaire dossier;
    auto r = petit(dossier / "noms.flv");
    r.width = 640;
    r.height = 360;
    RtmpStreamer s(r);
    s.submit(std::make_shared<const cv::Mat>(360, 640, CV_8UC3, cv::Scalar(9, 8, 7)));
    {
        // The application opens the encoder on its connection thread, which ends soon after.
        Fil connexion("rtmp-connexion", [&] { s.start(); }, false);
    }
    ASSERT_TRUE(attendre([&] { return s.frames_sent() >= 3; }));
    const auto noms = noms_systeme();
    EXPECT_EQ(std::count(noms.begin(), noms.end(), "rtmp-connexion"), 0) << "that thread has ended";
    // A lower bound, since the number of codec threads can depend on the machine.
    EXPECT_GE(std::count(noms.begin(), noms.end(), "rtmp-encodage"), 1);
    EXPECT_EQ(std::count(noms.begin(), noms.end(), "rtmp-encode"), 1);
    s.stop();
    EXPECT_TRUE(s.attendre_arret(10.0));
}

// Expects a machine on which none of the hardware encoders opens. Each failure is kept in the
// fallback text in the order tried, NVIDIA, Intel, VA-API, and an explicit "gpu" request adds a
// prefix saying it could not be met.
TEST(Streamer, LesEncodeursMaterielsEchouentIciPuisLibx264) {
    essai::DossierTemporaire dossier;
    for (const std::string mode : {"auto", "gpu"}) {
        acceleration::regler(Json(mode));  // forgets the refusals of an earlier run
        auto r = petit(dossier / ("repli-" + mode + ".flv"));
        r.encoder = mode;
        RtmpStreamer s(r);
        s.start();
        s.stop();
        EXPECT_EQ(s.encoder_used(), std::optional<std::string>("libx264"));
        const std::string repli = s.encoder_fallback();
        std::string attendu_debut = mode == "gpu" ? "carte graphique demandée, aucun encodeur matériel : processeur — " : "";
        // rfind from position 0 tests for a prefix: it can match nowhere but at the start.
        EXPECT_EQ(repli.rfind(attendu_debut + "NVIDIA indisponible ; ", 0), 0u) << repli;
        const auto q = repli.find(" ; Intel Quick Sync indisponible");
        const auto v = repli.find(" ; VA-API indisponible");
        EXPECT_NE(q, std::string::npos) << repli;
        EXPECT_NE(v, std::string::npos) << repli;
        EXPECT_LT(q, v);
    }
    // The setting is shared by the whole process, so it is put back for the tests that follow.
    acceleration::regler(Json("auto"));
}

// An unreadable bitrate must fail before an encoder is tried. Otherwise each hardware encoder
// would fail because of the bitrate and be remembered as refused for later streams; the list still
// holding 4 entries shows that this did not happen.
TEST(Streamer, UnDebitIlliblesEchoueAvantToutEncodeurMateriel) {
    essai::DossierTemporaire dossier;
    // Starts from a clean list, whatever refusals earlier tests left behind.
    acceleration::regler(Json("auto"));
    for (const std::string debit : {"4.5", "6M x", ""}) {
        auto r = petit(dossier / "debit.flv");
        r.encoder = "auto";
        r.video_bitrate = debit;
        RtmpStreamer s(r);
        EXPECT_THROW(s.start(), ErreurValeur) << debit;
        EXPECT_FALSE(s.encoder_used().has_value());
        EXPECT_EQ(acceleration::encodeurs(Json("auto")).size(), 4u) << "no hardware encoder was refused for it";
    }
}

// Units are decimal and case does not matter: "1.5k" is 1500 and " 6M " is 6000000 once trimmed. A
// fraction needs a unit, so "2.5m" is read but "4.5" is refused, as is a unit without a number. A
// JSON number is taken as it stands.
TEST(LectureDebit, TexteEtUnite) {
    struct Cas {
        Json v;
        std::int64_t attendu;
    } cas[] = {{"4500k", 4500000}, {" 6M ", 6000000}, {"2.5m", 2500000}, {"1.5k", 1500}, {"1500", 1500}, {4500, 4500}};
    for (const auto& c : cas) EXPECT_EQ(_parse_bitrate(c.v), c.attendu) << c.v.dump();
    for (const char* faux : {"4.5", "k", "", "6M x", "abc"}) EXPECT_THROW(_parse_bitrate(Json(faux)), ErreurValeur) << faux;
}

}  // namespace
