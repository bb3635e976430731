// Movement thumbnails in a temporary data folder: real JPEG encodes of generated pictures,
// named by the SHA-256 of the written bytes, written once, owner-only, never half written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "autopilot/empreinte_essai.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::autopilot {
namespace {

namespace fs = std::filesystem;
using essai_empreinte::sha256_fichier;

// Fixture for the thumbnail tests. The thumbnail folder sits under the test's data folder and is
// not made here: the first successful save has to create it, and several tests check that it is
// still absent.
class Apercus : public essai::DossierDonnees {
protected:
    fs::path dossier() const { return dir / "projects" / "apercus-mouvements"; }
    // Every name of the folder ending in ".tmp".
    std::vector<std::string> temporaires() const {
        std::vector<std::string> v;
        // A folder that does not exist yet counts as holding no temporary file.
        if (!fs::exists(dossier())) return v;
        for (const auto& n : noms(dossier()))
            if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) v.push_back(n);
        return v;
    }
};

// A noisy picture: every size and seed gives other bytes.
cv::Mat image(int w, int h, int graine = 1) {
    // cv::Mat takes rows before columns, so the height goes first.
    cv::Mat m(h, w, CV_8UC3);
    // A fixed seed: two calls with the same arguments give the same pixels, hence the same key.
    cv::RNG rng(static_cast<std::uint64_t>(graine));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Throws `Genre` with exactly that message.
template <typename Genre>
auto leve(const char* message) {
    return testing::ThrowsMessage<Genre>(testing::StrEq(message));
}

TEST_F(Apercus, TaillesEtCle) {
    struct Cas {
        int w, h, lw, lh;
    };
    // Source size, then expected size: fitted into 640 x 360 with the proportions kept, never
    // enlarged. 1440 x 1080 is scaled by 1/3 to 480 x 360; 10000 x 5 is scaled by 0.064, where a
    // height of 0.32 is held at 1.
    const std::vector<Cas> cas = {
        {1920, 1080, 640, 360}, {1280, 720, 640, 360}, {1440, 1080, 480, 360},
        {1080, 1920, 202, 360},  // 202.5 goes to the even neighbour
        {320, 240, 320, 240},   {10000, 5, 640, 1},   {7, 3, 7, 3},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string cle = enregistrer_apercu(image(c.w, c.h));
        const fs::path p = chemin_apercu(cle);
        ASSERT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(sha256_fichier(p), cle);
        // Read unchanged, because the default mode converts to three channels and would make the
        // channel check below pass for a grey file too.
        const cv::Mat lue = cv::imread(p.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(lue.empty());
        EXPECT_EQ(lue.cols, c.lw);
        EXPECT_EQ(lue.rows, c.lh);
        EXPECT_EQ(lue.channels(), 3);
    }
    EXPECT_TRUE(temporaires().empty());
}

TEST_F(Apercus, PremierEnregistrementFaitLesDossiersPrives) {
    ASSERT_FALSE(fs::exists(dir / "projects"));
    const std::string cle = enregistrer_apercu(image(64, 48));
    EXPECT_TRUE(fs::is_directory(dossier()));
    struct stat st {};
    ASSERT_EQ(::stat(chemin_apercu(cle).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dossier().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(noms(dossier()), std::vector<std::string>{cle + ".jpg"});
}

TEST_F(Apercus, MemeImageUnSeulFichierQuiNeChangePlus) {
    const cv::Mat m = image(800, 600);
    const std::string cle = enregistrer_apercu(m);
    const fs::path p = chemin_apercu(cle);
    // An old date shows whether the second save touched the file.
    struct utimbuf t {1000000000, 1000000000};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
    // The clone has its own buffer, so an equal key shows that the pixels count and not the
    // address.
    EXPECT_EQ(enregistrer_apercu(m.clone()), cle);
    // The file clock may count from another epoch than the system clock, so the date is converted
    // before comparing.
    EXPECT_EQ(fs::last_write_time(p), fs::file_time_type(std::chrono::file_clock::from_sys(
                                          std::chrono::sys_seconds(std::chrono::seconds(1000000000)))));
    EXPECT_EQ(noms(dossier()).size(), 1u);

    // A damaged file under the key is trusted all the same: it is never rewritten.
    ecrire(p, "abîmé");
    EXPECT_EQ(enregistrer_apercu(m), cle);
    EXPECT_EQ(lire(p), "abîmé");
}

TEST_F(Apercus, Recadrages) {
    const cv::Mat m = image(1280, 720);
    const std::string entier = enregistrer_apercu(m);
    EXPECT_EQ(enregistrer_apercu(m, {}), entier);
    // Fractions of the picture: x, y, width, height.
    const std::string gauche = enregistrer_apercu(m, {0.0, 0.0, 0.5, 0.5});
    const std::string droite = enregistrer_apercu(m, {0.5, 0.5, 0.5, 0.5});
    EXPECT_NE(gauche, droite);
    EXPECT_NE(gauche, entier);
    // Four saves but three files, since an empty crop means the whole picture.
    EXPECT_EQ(noms(dossier()).size(), 3u);
    // 640 × 360 of the source, so not reduced; a sliver keeps at least one pixel.
    const cv::Mat g = cv::imread(chemin_apercu(gauche).string());
    EXPECT_EQ(g.size(), cv::Size(640, 360));
    const cv::Mat fin = cv::imread(chemin_apercu(enregistrer_apercu(m, {0.2, 0.2, 0.0, 0.0})).string());
    EXPECT_EQ(fin.size(), cv::Size(1, 1));
}

TEST_F(Apercus, EntreesRefusees) {
    EXPECT_THAT([] { enregistrer_apercu(cv::Mat()); }, leve<ErreurValeur>("Image vide : aucun aperçu"));
    EXPECT_THAT([] { enregistrer_apercu(cv::Mat(0, 10, CV_8UC3)); }, leve<ErreurValeur>("Image vide : aucun aperçu"));
    EXPECT_THROW(enregistrer_apercu(image(10, 10), {0.0, 0.0, 1.0}), ErreurValeur);
    EXPECT_THROW(enregistrer_apercu(image(10, 10), {0.0, std::nan(""), 1.0, 1.0}), ErreurValeur);
    // Two channels: the JPEG encoder refuses them.
    const cv::Mat deux(20, 20, CV_8UC2, cv::Scalar(10, 200));
    EXPECT_THAT([&] { enregistrer_apercu(deux); }, leve<ErreurValeur>("Compression de l’aperçu impossible"));
    // Even the encoder's refusal comes before the folder is made, so a failed save leaves nothing
    // on disk.
    EXPECT_FALSE(fs::exists(dossier()));
}

TEST_F(Apercus, ClesRefusees) {
    const std::string bonne(64, 'a');
    // One broken rule each: upper case, one character short, one too many, a trailing newline, a
    // letter outside hexadecimal, a path climbing out of the folder, nothing at all. The climbing
    // path is 64 characters long, so a length check alone would let it through.
    const std::vector<std::string> mauvaises = {
        std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), bonne + "\n",
        std::string(63, 'a') + "g", "../" + std::string(61, 'a'), "",
    };
    for (const auto& cle : mauvaises) {
        SCOPED_TRACE(cle);
        EXPECT_THAT([&] { chemin_apercu(cle); }, leve<ErreurValeur>("Aperçu inconnu"));
    }
    EXPECT_EQ(chemin_apercu(bonne), dossier() / (bonne + ".jpg"));
    EXPECT_FALSE(fs::exists(dir / "projects"));
}

TEST_F(Apercus, RenommageRefuseNeLaissePasDeTemporaire) {
    const cv::Mat m = image(320, 200);
    const std::string cle = enregistrer_apercu(m);
    const fs::path p = chemin_apercu(cle);
    fs::remove(p);
    // A directory now holds the thumbnail's name, and a file cannot be renamed over it. Its
    // content also keeps a plain remove from clearing the way.
    fs::create_directory(p);
    fs::create_directory(p / "occupe");
    EXPECT_THROW(enregistrer_apercu(m), ErreurOS);
    EXPECT_TRUE(temporaires().empty());
    EXPECT_TRUE(fs::is_directory(p / "occupe"));
}

TEST_F(Apercus, HuitFilsPourUneImage) {
    const cv::Mat m = image(1920, 1080, 7);
    // Sized before the threads start: each writes only its own element, so no lock is needed.
    std::vector<std::string> cles(8);
    std::atomic<int> erreurs{0};
    {
        // The jthreads join when this block closes, so the checks below read finished results.
        std::vector<std::jthread> fils;
        for (int i = 0; i < 8; ++i) {
            fils.emplace_back([&, i] {
                try {
                    cles[i] = enregistrer_apercu(m);
                } catch (...) {
                    // An exception leaving a thread's function would end the whole program, so it
                    // is counted instead.
                    ++erreurs;
                }
            });
        }
    }
    EXPECT_EQ(erreurs.load(), 0);
    for (const auto& c : cles) EXPECT_EQ(c, cles[0]);
    EXPECT_EQ(noms(dossier()), std::vector<std::string>{cles[0] + ".jpg"});
    EXPECT_EQ(sha256_fichier(chemin_apercu(cles[0])), cles[0]);
}

}  // namespace
}  // namespace vistrel::autopilot
