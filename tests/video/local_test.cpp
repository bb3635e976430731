#include "vistrel/video/local.hpp"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "pairs/horloge_auto.hpp"
#include "video/essai_video.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::video;
using essai_video::Niveau;

namespace {

class SourceFichier : public essai_video::Essai {};

}  // namespace

TEST_F(SourceFichier, BoucleNumerotationEtTaille) {
    const std::string chemin = clip("cinq.mp4", "testsrc=size=96x64:rate=50",
                                    {"-frames:v", "5", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    FileSource s(chemin, true, false);
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
    s.open();
    EXPECT_EQ(s.size(), std::make_pair(96, 64));
    EXPECT_DOUBLE_EQ(s.fps(), 50.0);
    EXPECT_EQ(journal_->compter("Fichier ouvert : " + chemin + " (50.0 fps, 96x64)", Niveau::INFO), 1);
    std::vector<std::int64_t> numeros;
    cv::Mat premiere;
    for (int i = 0; i < 12; ++i) {
        auto f = s.read();
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->image.type(), CV_8UC3);
        numeros.push_back(f->index);
        if (i == 0) premiere = f->image.clone();
        if (i == 5) {
            EXPECT_EQ(cv::norm(f->image, premiere, cv::NORM_INF), 0.0) << "the loop starts from the first image";
        }
    }
    EXPECT_EQ(numeros, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    s.close();
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
    s.close();
    s.open();
    EXPECT_EQ(s.read()->index, 12) << "numbers go on across openings";
}

TEST_F(SourceFichier, SansBoucleLaFinRendRien) {
    const std::string chemin = clip("trois.mkv", "testsrc=size=64x48:rate=25",
                                    {"-frames:v", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    FileSource s(chemin, false, false);
    s.open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.read());
    EXPECT_FALSE(s.read());
    EXPECT_FALSE(s.read());
}

TEST_F(SourceFichier, CadenceDuFichierSansRattrapage) {
    const std::string chemin = clip("dix.mp4", "testsrc=size=64x48:rate=25",
                                    {"-frames:v", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    essai::HorlogeAuto h;
    FileSource s(chemin, true, true, h);
    s.open();
    const double ouverture = h.maintenant();
    auto a = s.read();
    EXPECT_NEAR(a->timestamp - ouverture, 0.04, 1e-9) << "the first image is due one period after the opening";
    auto b = s.read();
    EXPECT_NEAR(b->timestamp - a->timestamp, 0.04, 1e-9);
    // A reader three periods late: no sleep, and the next image is one period after it.
    h.avancer(0.12);
    const std::size_t avant = h.sommeils().size();
    auto c = s.read();
    EXPECT_EQ(h.sommeils().size(), avant) << "a late read does not sleep";
    auto d = s.read();
    EXPECT_NEAR(d->timestamp - c->timestamp, 0.04, 1e-9) << "no burst to catch up";

    FileSource libre(chemin, true, false, h);
    libre.open();
    const std::size_t n = h.sommeils().size();
    for (int i = 0; i < 5; ++i) libre.read();
    EXPECT_EQ(h.sommeils().size(), n) << "realtime false never sleeps";
}

TEST_F(SourceFichier, FichierAbsent) {
    const std::string chemin = (dossier_ / "absent.mp4").string();
    FileSource s(chemin);
    try {
        s.open();
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_EQ(std::string(e.what()), "Impossible d'ouvrir la vidéo : " + chemin);
    }
    s.close();
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
}

// ---- USB -------------------------------------------------------------------------------------

namespace {

// A stand-in device: opens or not, gives images or not, records property writes.
struct Appareil {
    bool ouvre = true;
    bool images = true;
    std::map<int, double> proprietes = {{cv::CAP_PROP_FRAME_WIDTH, 640.0},
                                        {cv::CAP_PROP_FRAME_HEIGHT, 480.0},
                                        {cv::CAP_PROP_FPS, 29.97}};
    std::set<int> refusees;  // properties the device keeps whatever is written
    std::vector<std::pair<int, double>> ecritures;
    int liberations = 0;
};

class CaptureFactice final : public Capture {
public:
    explicit CaptureFactice(Appareil& a) : a_(a) {}
    bool isOpened() const override { return a_.ouvre; }
    double get(int prop) const override {
        auto it = a_.proprietes.find(prop);
        if (it == a_.proprietes.end()) throw std::runtime_error("propriété illisible");
        return it->second;
    }
    bool set(int prop, double v) override {
        a_.ecritures.emplace_back(prop, v);
        if (a_.refusees.count(prop)) return false;
        a_.proprietes[prop] = v;
        return true;
    }
    bool read(cv::Mat& image) override {
        if (!a_.images) return false;
        image = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
        return true;
    }
    void release() override { ++a_.liberations; }

private:
    Appareil& a_;
};

class SourceUsb : public essai_video::Essai {};

}  // namespace

TEST_F(SourceUsb, EssaisParDorsale) {
    EXPECT_EQ(essais_capture("msmf"), (std::vector<EssaiCapture>{{cv::CAP_MSMF, "MSMF"}}));
    EXPECT_EQ(essais_capture("dshow"), (std::vector<EssaiCapture>{{cv::CAP_DSHOW, "DSHOW"}}));
    const std::vector<EssaiCapture> linux_ = {{cv::CAP_V4L2, "V4L2"}};
    EXPECT_EQ(essais_capture("auto"), linux_) << "V4L2 named on Linux, never OpenCV's any-back-end choice";
    EXPECT_EQ(essais_capture("autre"), linux_);
    UsbSource s(0, 1280, 720, 30, "MSMF");
    EXPECT_EQ(s.backend(), "msmf");
}

TEST_F(SourceUsb, LaDorsaleQuiDonneUneImageEstAdoptee) {
    std::map<int, Appareil> appareils;
    appareils[cv::CAP_V4L2].proprietes[cv::CAP_PROP_FOURCC] = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    std::vector<int> apis;
    UsbSource s(3, 1280, 720, 30, "auto", [&](int index, int api) {
        EXPECT_EQ(index, 3);
        apis.push_back(api);
        return std::make_unique<CaptureFactice>(appareils[api]);
    });
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
    s.open();
    EXPECT_EQ(apis, std::vector<int>{cv::CAP_V4L2});
    EXPECT_EQ(appareils[cv::CAP_V4L2].liberations, 0) << "the adopted capture stays open";
    EXPECT_EQ(s.size(), std::make_pair(1280, 720));
    EXPECT_EQ(journal_->compter("USB #3 ouverte via V4L2 — 1280x720, format MJPG", Niveau::INFO), 1);
    // 29.97 against 30 is within the tolerance: the rate is not written; the buffer is one image.
    const auto& e = appareils[cv::CAP_V4L2].ecritures;
    EXPECT_EQ(e, (std::vector<std::pair<int, double>>{
                     {cv::CAP_PROP_FRAME_WIDTH, 1280}, {cv::CAP_PROP_FRAME_HEIGHT, 720}, {cv::CAP_PROP_BUFFERSIZE, 1}}));
    auto a = s.read();
    auto b = s.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(b->index, 1);
    EXPECT_GE(b->timestamp, a->timestamp);
    s.close();
    EXPECT_EQ(appareils[cv::CAP_V4L2].liberations, 1);
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
    s.open();
    EXPECT_EQ(s.read()->index, 2) << "numbers go on across a close and a reopen";
}

TEST_F(SourceUsb, EchecDeLaDorsale) {
    struct Cas {
        bool ouvre;
        const char* rapport;
    };
    for (const Cas c : {Cas{false, "V4L2: ouverture refusée"}, Cas{true, "V4L2: aucune image"}}) {
        Appareil a;
        a.ouvre = c.ouvre;
        a.images = false;
        UsbSource s(1, 1280, 720, 30, "auto", [&](int, int) { return std::make_unique<CaptureFactice>(a); });
        try {
            s.open();
            FAIL() << c.rapport;
        } catch (const ErreurExecution& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Impossible d'ouvrir la caméra USB #1.\n  Essais : ") + c.rapport +
                          "\n  Une autre application l'utilise-t-elle (Teams, Zoom, l'appareil photo Windows) ?");
        }
        EXPECT_EQ(s.size(), std::make_pair(0, 0));
        EXPECT_EQ(a.liberations, 1) << "a capture that is not adopted is released";
    }
    EXPECT_EQ(journal_->compter("USB", Niveau::INFO), 0) << "nothing logged for failed attempts";
}

// Cameras of a saved book open together at start, and an operator clicks fast: absent devices
// opened and released from many threads at once leave the heap sound (checked under the
// address sanitizer) and each open fails with its own message.
TEST_F(SourceUsb, AppareilsAbsentsOuvertsEnsemble) {
    std::vector<int> absents;
    for (int i = 0; i < 100 && absents.size() < 20; ++i)
        if (!std::filesystem::exists("/dev/video" + std::to_string(i))) absents.push_back(i);
    ASSERT_EQ(absents.size(), 20u);
    constexpr int FILS = 8;
    constexpr int TOURS = 50;
    std::atomic<int> echecs{0};
    std::atomic<int> autres{0};
    for (int tour = 0; tour < TOURS; ++tour) {
        std::atomic<std::size_t> suivant{0};
        std::atomic<int> prets{0};
        std::vector<std::thread> fils;
        for (int f = 0; f < FILS; ++f) {
            fils.emplace_back([&] {
                // All threads start their first open together.
                prets.fetch_add(1);
                while (prets.load() < FILS) std::this_thread::yield();
                for (std::size_t i = suivant++; i < absents.size(); i = suivant++) {
                    UsbSource s(absents[i]);
                    try {
                        s.open();
                        autres.fetch_add(1);
                    } catch (const ErreurExecution& e) {
                        if (std::string(e.what()).rfind("Impossible d'ouvrir la caméra USB #" +
                                                            std::to_string(absents[i]) + ".\n  Essais : V4L2: ",
                                                        0) == 0)
                            echecs.fetch_add(1);
                        else
                            autres.fetch_add(1);
                    }
                    s.close();
                }
            });
        }
        for (auto& f : fils) f.join();
    }
    EXPECT_EQ(echecs.load(), TOURS * 20);
    EXPECT_EQ(autres.load(), 0);
}

TEST_F(SourceUsb, DirectShowDemandeMJPGEtPrevientDuYUY2) {
    struct Cas {
        std::string backend;
        int largeur;
        bool averti;
    };
    for (const Cas& c : {Cas{"dshow", 1280, true}, Cas{"dshow", 800, false}, Cas{"msmf", 1280, false}}) {
        Appareil a;
        a.proprietes[cv::CAP_PROP_FOURCC] = cv::VideoWriter::fourcc('Y', 'U', 'Y', '2');
        a.refusees.insert(cv::CAP_PROP_FOURCC);  // a device that stays in YUY2
        bool mjpg = false;
        UsbSource s(0, c.largeur, 720, 30, c.backend, [&](int, int) {
            return std::make_unique<CaptureFactice>(a);
        });
        const int avant = journal_->compter("DSHOW en YUY2 non compressé", Niveau::WARNING);
        s.open();
        for (auto& [p, v] : a.ecritures)
            if (p == cv::CAP_PROP_FOURCC && v == cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) mjpg = true;
        EXPECT_EQ(mjpg, c.backend == "dshow") << c.backend << " asks MJPG, Media Foundation nothing";
        EXPECT_EQ(journal_->compter("DSHOW en YUY2 non compressé", Niveau::WARNING) - avant, c.averti ? 1 : 0)
            << c.backend << " " << c.largeur;
    }
}

TEST(UsbOutils, EcritureSeulementAuDelaDeLaTolerance) {
    struct Cas {
        std::optional<double> actuelle;
        double voulue;
        bool ecrit;
    };
    for (const Cas c : {Cas{29.97, 30, false}, Cas{25, 30, true}, Cas{29.5, 30, false}, Cas{std::nullopt, 30, true}}) {
        Appareil a;
        a.proprietes.clear();
        if (c.actuelle) a.proprietes[cv::CAP_PROP_FPS] = *c.actuelle;
        CaptureFactice cap(a);
        _set_if_needed(cap, cv::CAP_PROP_FPS, c.voulue);
        EXPECT_EQ(!a.ecritures.empty(), c.ecrit) << (c.actuelle ? *c.actuelle : -1);
    }
}

TEST(UsbOutils, CodeDeFormat) {
    EXPECT_EQ(_fourcc_str(cv::VideoWriter::fourcc('M', 'J', 'P', 'G')), "MJPG");
    EXPECT_EQ(_fourcc_str(cv::VideoWriter::fourcc(' ', ' ', ' ', ' ')), "");
    EXPECT_EQ(_fourcc_str(cv::VideoWriter::fourcc('Y', '8', ' ', ' ')), "Y8");
    EXPECT_EQ(_fourcc_str(0.0), "");
}
