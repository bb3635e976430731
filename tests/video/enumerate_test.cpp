#include "vistrel/video/enumerate.hpp"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <fstream>

#include "video/essai_video.hpp"
#include "vistrel/video/avfoundation.hpp"

using namespace vistrel;
using namespace vistrel::video;
using essai_video::Niveau;

namespace {

// A capture whose release the test counts.
class CaptureComptee final : public Capture {
public:
    CaptureComptee(std::unique_ptr<Capture> c, int& liberees) : c_(std::move(c)), liberees_(liberees) {}
    bool isOpened() const override { return c_->isOpened(); }
    double get(int prop) const override { return c_->get(prop); }
    bool set(int prop, double v) override { return c_->set(prop, v); }
    bool read(cv::Mat& image) override { return c_->read(image); }
    void release() override {
        ++liberees_;
        c_->release();
    }

private:
    std::unique_ptr<Capture> c_;
    int& liberees_;
};

class ListeVide final : public EntreeCapture {
public:
    std::vector<SourceListee> sources() override { throw ErreurExecution("liste impossible"); }
    EntreeAV ouvrir(const std::string&, const OptionsAV&) override { throw ErreurExecution("jamais"); }
};

class Enumeration : public essai_video::Essai {};

}  // namespace

// v4l2loopback cannot be loaded here (no kernel module tree): the probe runs over clips that
// stand in for the devices, decoded for real by OpenCV through FFmpeg.
TEST_F(Enumeration, SondeDesIndexesQuiDonnentUneImage) {
    const std::string a = clip("a.mp4", "testsrc2=size=96x64:rate=25", {"-frames:v", "3", "-c:v", "libx264"});
    const std::string b = clip("b.mkv", "testsrc2=size=160x90:rate=25", {"-frames:v", "3", "-c:v", "libx264"});
    int liberees = 0;
    std::vector<std::pair<int, int>> ouvertes;
    auto ouvrir = [&](int index, int api) -> std::unique_ptr<Capture> {
        ouvertes.emplace_back(index, api);
        const std::string chemin = index == 0 ? a : index == 2 ? b : (dossier_ / "absent.mp4").string();
        return std::make_unique<CaptureComptee>(capture_fichier(chemin), liberees);
    };
    EXPECT_EQ(_probe(MAX_INDEX, ouvrir), (std::vector<EntreeSonde>{{0, 96, 64}, {2, 160, 90}}));
    EXPECT_EQ(ouvertes, (std::vector<std::pair<int, int>>{
                            {0, cv::CAP_V4L2}, {1, cv::CAP_V4L2}, {2, cv::CAP_V4L2}, {3, cv::CAP_V4L2}}))
        << "the back-end the USB source tries first on Linux";
    EXPECT_EQ(liberees, 4) << "every capture released";
    ouvertes.clear();
    EXPECT_TRUE(_probe(0, ouvrir).empty());
    EXPECT_TRUE(ouvertes.empty()) << "_probe(0) opens nothing";
}

TEST_F(Enumeration, UneErreurDeSondeLibereLaCapture) {
    int liberees = 0;
    auto ouvrir = [&](int, int) -> std::unique_ptr<Capture> {
        struct Cassee final : public Capture {
            bool isOpened() const override { return true; }
            double get(int) const override { return 0; }
            bool set(int, double) override { return false; }
            bool read(cv::Mat&) override { throw ErreurExecution("capture cassée"); }
            void release() override {}
        };
        return std::make_unique<CaptureComptee>(std::make_unique<Cassee>(), liberees);
    };
    EXPECT_THROW(_probe(MAX_INDEX, ouvrir), ErreurExecution);
    EXPECT_EQ(liberees, 1) << "released before the error goes on; the other indexes are not probed";
}

TEST_F(Enumeration, ListeMacSansOuverture) {
    EXPECT_TRUE(_mac_cameras().empty()) << "no avfoundation input here: an empty list";
    EXPECT_EQ(journal_->compter("Caméras USB illisibles : ", Niveau::WARNING), 1);
    ListeVide vide;
    EXPECT_TRUE(_mac_cameras(vide).empty());
    EXPECT_EQ(journal_->compter("Caméras USB illisibles : liste impossible", Niveau::WARNING), 1);
    EXPECT_TRUE(_windows_names(0.0).empty());
}

TEST_F(Enumeration, NoeudsVideoEtNomsDeCarte) {
    // Plain files named like nodes: listed without probing, never taken for capture cards.
    for (const char* nom : {"video0", "video12", "videoX", "vhci", "video"}) std::ofstream(dossier_ / nom) << "";
    EXPECT_EQ(noeuds_video(dossier_), (std::vector<int>{0, 12}));
    EXPECT_EQ(nom_carte(0, dossier_), std::nullopt);
    EXPECT_EQ(nom_carte(5, dossier_), std::nullopt);
    EXPECT_TRUE(noeuds_video(dossier_ / "absent").empty()) << "an unreadable folder gives an empty list";
    for (const auto& e : list_cameras(false)) EXPECT_EQ(e["verified"], false);
}

TEST(NomsDesCameras, CarteSinonTaille) {
    const std::vector<EntreeSonde> sondes = {{0, 1280, 720}, {2, 640, 480}};
    auto carte = [](int index) -> std::optional<std::string> {
        if (index == 2) return "HD Pro Webcam C920";
        return std::nullopt;
    };
    const auto l = cameras_sondees(sondes, {}, carte);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].dump(), R"({"index":0,"name":"Caméra 0 — 1280×720","verified":true})");
    EXPECT_EQ(l[1]["name"], "HD Pro Webcam C920");
    EXPECT_EQ(cameras_sondees(sondes, {"A", "B"}, carte)[0]["name"], "A") << "one Windows name per camera";
    EXPECT_EQ(cameras_sondees(sondes, {"A"}, carte)[1]["name"], "HD Pro Webcam C920");
}
