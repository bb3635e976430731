/*
 * Checks how video files are opened, read picture by picture, probed, turned into a thumbnail
 * strip and decoded ahead by a background thread. The Clips tests encode real files with FFmpeg
 * and mostly follow one path: ouvrir, then infos, then images, then repeated suivant calls. The
 * rule tests put SourceEssai in place of the file, so exact times can be fed to Images, sonder and
 * bande, and the seeks and sizes they ask for read back. The decoder tests mostly use CoupeEssai,
 * whose permits decide when the thread gets its next item. A CoupeEssai is declared before its
 * reader because the opener keeps a pointer to it.
 */
#include "vistrel/videos/clips.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pairs/ports.hpp"
#include "video/essai_video.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/ffmpeg.hpp"

using namespace vistrel;
using namespace vistrel::videos;
namespace fs = std::filesystem;
using essai_video::attendre_que;

namespace {

// Pictures given by the test: times, damage and rotation as it says; every picture a key frame
// unless `cles` names them.
class SourceEssai final : public SourceImages {
public:
    // The field order matters: tests build pictures by position, such as {t} or {0.0, false,
    // 180.0, 1920, 1080}. An empty pts stands for a picture without a timestamp.
    struct Image {
        std::optional<double> pts;
        bool corrompue = false;
        double rotation = 0.0;
        int l = 64, h = 36;
    };
    std::vector<Image> images;
    // Indices into images, not times.
    std::set<std::size_t> cles;
    std::optional<std::string> rotate;
    // Times passed to chercher, in call order. An empty list proves that no seek took place.
    std::vector<double> recherches;
    // Sizes asked of convertir, recorded before the reader applies its quarter turns.
    std::vector<cv::Size> conversions;
    cv::Mat motif;  // converted by area resizing when set

    static std::shared_ptr<SourceEssai> aux_temps(const std::vector<double>& temps) {
        auto s = std::make_shared<SourceEssai>();
        for (double t : temps) s->images.push_back({t});
        return s;
    }

    // Moves to the last listed picture that is a key frame with a time at or before t, or to the
    // first picture when there is none. With key frames {0} and t = 1.0, reading restarts at index
    // 0, so the reader under test must drop the pictures before its start itself. A picture
    // without a time is never landed on.
    bool chercher(double t) override {
        recherches.push_back(t);
        pos_ = 0;
        for (std::size_t i = 0; i < images.size(); ++i)
            if (images[i].pts && *images[i].pts <= t && (cles.empty() || cles.count(i))) pos_ = i;
        return true;
    }
    std::optional<ImageDecodee> suivante() override {
        if (pos_ >= images.size()) return std::nullopt;
        const Image im = images[pos_++];
        ImageDecodee d;
        d.pts_s = im.pts;
        d.corrompue = im.corrompue;
        d.rotation = im.rotation;
        // When motif is set, its size replaces the one given for the picture, so the fitting is
        // computed from the real pattern.
        d.largeur = motif.empty() ? im.l : motif.cols;
        d.hauteur = motif.empty() ? im.h : motif.rows;
        // Conversion happens only if the reader asks for it, and each request leaves its size in
        // conversions. The lambda holds a plain pointer to the source, so the source must outlive
        // the decoded picture.
        d.convertir = [this](int l, int h) {
            conversions.emplace_back(l, h);
            // The plain colour is not black, which lets the strip tests tell a filled cell from an
            // empty one.
            if (motif.empty()) return cv::Mat(h, l, CV_8UC3, cv::Scalar(10, 20, 30));
            cv::Mat m;
            cv::resize(motif, m, cv::Size(l, h), 0, 0, cv::INTER_AREA);
            return m;
        };
        return d;
    }
    std::optional<std::string> rotation_flux() const override { return rotate; }

private:
    std::size_t pos_ = 0;
};

// Reads to the end of the cut and keeps only the times; im has nothing left to give afterwards.
std::vector<double> temps_de(Images& im) {
    std::vector<double> t;
    while (auto it = im.suivant()) t.push_back(it->t);
    return t;
}

// Stream information made by hand, so that sonder and bande can run over a SourceEssai with a
// chosen duration and rate.
Infos infos_de(double duree, double cadence = 25.0) { return Infos{0, 0.0, duree, cadence}; }

// Returns the message of the ErreurValeur thrown by f, or an empty string when f throws nothing,
// so one comparison covers both outcomes. An exception of an unrelated type passes through and
// fails the test.
std::string refus(const std::function<void()>& f) {
    try {
        f();
    } catch (const ErreurValeur& e) {
        return e.what();
    }
    return "";
}

class Clips : public essai_video::Essai {
protected:
    // A clip of `n` images of testsrc2 at `taille` and `cadence`, encoded by `options`.
    std::string fait(const std::string& nom, const std::string& taille, int cadence, int n,
                     std::vector<std::string> options) {
        // The picture count sets the length: 10 pictures at 25 images/s last 0.4 s. The caller's
        // options come after it, with the encoder among them.
        std::vector<std::string> o = {"-frames:v", std::to_string(n)};
        o.insert(o.end(), options.begin(), options.end());
        return clip(nom, "testsrc2=size=" + taille + ":rate=" + std::to_string(cadence), o);
    }
    static std::vector<std::string> h264() { return {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}; }
};

}  // namespace

// ---- opening and stream information ------------------------------------------------------------

TEST_F(Clips, FormatsDeLaBibliotheque) {
    struct Cas {
        std::string nom;
        std::vector<std::string> encodeur;
    };
    for (const Cas& c : std::vector<Cas>{{"a.mp4", h264()},
                                         {"b.MOV", h264()},
                                         {"c.m4v", h264()},
                                         {"d.mkv", h264()},
                                         {"e.webm", {"-c:v", "libvpx", "-b:v", "200k"}},
                                         {"f.avi", {"-c:v", "mjpeg", "-q:v", "3"}}}) {
        const std::string chemin = fait(c.nom, "96x64", 25, 10, c.encodeur);
        video::EntreeAV e = ouvrir(chemin);
        const Infos i = infos(e);
        // The tolerance is a little more than one picture's 0.04 s, as containers do not all state
        // the duration in the same way.
        EXPECT_NEAR(i.duree, 0.4, 0.05) << c.nom;
        EXPECT_EQ(i.cadence, 25.0) << c.nom;
        Images im = images(e, i, 0.0, i.duree);
        std::vector<double> t;
        while (auto it = im.suivant()) {
            EXPECT_EQ(it->image.size(), cv::Size(96, 64)) << c.nom;
            // Rows must follow each other without padding, so the pixels can be used as one block.
            EXPECT_TRUE(it->image.isContinuous());
            t.push_back(it->t);
        }
        // An assertion that stops the test here, since t[0] and t[9] are read next.
        ASSERT_EQ(t.size(), 10u) << c.nom;
        EXPECT_EQ(t[0], 0.0) << c.nom;
        // The tenth picture is at 9 / 25 = 0.36 s.
        EXPECT_NEAR(t[9], 0.36, 1e-6) << c.nom << ": times from the pictures' own timestamps";
        const auto [duree, premiere] = sonder(chemin);
        EXPECT_EQ(duree, i.duree);
        EXPECT_EQ(premiere.size(), cv::Size(96, 64));
    }
}

TEST_F(Clips, RefusAvantOuvertureEtContenus) {
    // None of these files is created, so the message can only come from the name. For
    // std::filesystem, ".mp4" is a stem with no extension, and it is refused like "clip".
    for (const char* nom : {"x.mpg", "clip", ".mp4", "x.MP3"}) {
        EXPECT_EQ(refus([&] { ouvrir(dossier_ / nom); }), "Format vidéo non pris en charge") << nom;
    }
    // Another content than the extension says: FFmpeg's own failure.
    const std::string mkv = fait("vrai.mkv", "64x48", 25, 3, h264());
    fs::copy_file(mkv, dossier_ / "faux.mp4");
    EXPECT_THROW(ouvrir(dossier_ / "faux.mp4"), video::ErreurAV);
    // Upper-case extension: matroska.
    fs::copy_file(mkv, dossier_ / "VRAI.MKV");
    EXPECT_NO_THROW(infos(ouvrir(dossier_ / "VRAI.MKV")));
    // The extension is an accepted one and the content is a true MP4; what is refused is the
    // absence of a video stream.
    const std::string son = clip("son.mp4", "sine=d=0.3", {"-c:a", "aac"});
    EXPECT_EQ(refus([&] { infos(ouvrir(son)); }), "Ce fichier ne contient pas de vidéo");
}

// Two playlist texts bear video names and point to a listener on this machine. Opening must fail
// with FFmpeg's error, and the listener must have seen no connection.
TEST_F(Clips, UnePlaylistNommeeMp4NOuvreRienDAutre) {
    int port = 0;
    const int ecoute = essai::ecouter_local(port, true);
    ASSERT_GE(ecoute, 0);
    const fs::path piege = dossier_ / "x.mp4";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(piege) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://127.0.0.1:" << port
                         << "/seg.ts\n#EXT-X-ENDLIST\n";
    EXPECT_THROW(infos(ouvrir(piege)), video::ErreurAV);
    fs::path liste = dossier_ / "y.mkv";
    std::ofstream(liste) << "ffconcat version 1.0\nfile 'http://127.0.0.1:" << port << "/a.mp4'\n";
    EXPECT_THROW(infos(ouvrir(liste)), video::ErreurAV);
    // Leaves time for a late connection to reach the listener's queue before the queue is
    // examined.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This relies on a listening socket that does not block: with no connection pending, accept
    // must return -1 at once instead of waiting.
    EXPECT_LT(::accept(ecoute, nullptr, nullptr), 0) << "the test server received nothing";
    ::close(ecoute);
}

// The limit is inclusive: 7200 pictures at 1 image/s last exactly 7200 s and pass, while 14401 at
// 2 images/s last 7200.5 s and are refused. The 16 × 16 size keeps these long encodings cheap.
TEST_F(Clips, DureesLimites) {
    const std::string juste = fait("juste.mp4", "16x16", 1, 7200, h264());
    EXPECT_EQ(infos(ouvrir(juste)).duree, 7200.0);
    const std::string trop = fait("trop.mp4", "16x16", 2, 14401, h264());
    EXPECT_EQ(refus([&] { infos(ouvrir(trop)); }), "Durée vidéo inconnue ou supérieure à deux heures");
}

TEST_F(Clips, ImageTourneeLueDroite) {
    // An upright portrait picture, red in its top-left corner, stored lying on its side; the
    // rotation tag written into the file's display matrix sets it upright, as a player shows it.
    const std::string couche =
        clip("couche.mp4", "color=c=blue:s=1080x1920:d=0.12:r=25",
             {"-vf", "drawbox=x=0:y=0:w=300:h=300:color=red:t=fill,transpose=1", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p"});
    const std::string chemin = (dossier_ / "portrait.mp4").string();
    // Stream copy leaves the encoded pictures as they are and changes only the container's
    // rotation, so uprighting them falls to the reader.
    const auto r = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", couche, "-c", "copy",
                                      "-metadata:s:v:0", "rotate=90", chemin},
                                     60.0);
    ASSERT_EQ(r.code, 0) << r.erreurs;
    video::EntreeAV e = ouvrir(chemin);
    const Infos i = infos(e);
    Images im = images(e, i, 0.0, i.duree);
    auto premiere = im.suivant();
    ASSERT_TRUE(premiere);
    // Upright, the picture is 1080 × 1920. Fitted in a height of 720 it is scaled by 0.375, which
    // gives 405 × 720.
    EXPECT_EQ(premiere->image.size(), cv::Size(405, 720));
    // Matrix access is by row then column. The red square of 300 pixels becomes about 112 after
    // scaling, so (20, 20) is well inside it, and (700, 385) is near the bottom-right corner.
    const cv::Vec3b coin = premiere->image.at<cv::Vec3b>(20, 20);
    const cv::Vec3b autre = premiere->image.at<cv::Vec3b>(700, 385);
    // OpenCV stores blue, green, red, so index 2 is red and index 0 blue. The wide thresholds
    // absorb the encoding loss.
    EXPECT_GT(coin[2], 180) << "red in the top-left corner: upright";
    EXPECT_LT(coin[0], 80);
    EXPECT_GT(autre[0], 180) << "blue elsewhere";
}

TEST_F(Clips, CopieTronqueeRefuseeParLaSonde) {
    const std::string chemin = fait("entier.mkv", "64x48", 25, 50, h264());
    EXPECT_NO_THROW(sonder(chemin));
    const auto taille = fs::file_size(chemin);
    fs::copy_file(chemin, dossier_ / "tronque.mkv");
    // Matroska states its duration near the start of the file, so a copy cut to 60 % still
    // announces 2 s while its last pictures are gone. Only reading near the end reveals it.
    fs::resize_file(dossier_ / "tronque.mkv", taille * 6 / 10);
    EXPECT_EQ(refus([&] { sonder(dossier_ / "tronque.mkv"); }), "Fin de vidéo illisible — copie peut-être incomplète");
    // The clip lasts 50 / 25 = 2.0 s, so a start equal to the duration is already outside.
    EXPECT_EQ(refus([&] { sonder(chemin, 2.0); }), "Début de découpe hors de la vidéo");
    EXPECT_EQ(refus([&] { sonder(chemin, -0.1); }), "Début de découpe hors de la vidéo");
}

TEST_F(Clips, CadenceVariableEtTempsDesImages) {
    // 25 images/s with a 1.25 s gap after the tenth picture.
    const std::string chemin =
        clip("trou.mkv", "testsrc2=size=64x48:rate=25",
             {"-frames:v", "20", "-vf", "settb=1/1000,setpts='if(lt(N,10),N,N+30.25)/25/TB'", "-fps_mode", "vfr",
              "-enc_time_base:v", "1:1000", "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    video::EntreeAV e = ouvrir(chemin);
    const Infos i = infos(e);
    Images im = images(e, i, 0.0, i.duree);
    const auto t = temps_de(im);
    ASSERT_EQ(t.size(), 20u);
    // Picture 9 is at 9 / 25 = 0.36 s and picture 10 at (10 + 30.25) / 25 = 1.61 s.
    EXPECT_NEAR(t[10] - t[9], 1.25, 1e-3);
    LecteurClip l(chemin, 0.0, i.duree, nullptr, {64, 48});
    // Asking for a very late time takes pictures out of the reserve. Without that, the decoder
    // would stop with a full reserve before the twentieth picture and never reach the end. The
    // loop is bounded at 500 rounds so a stuck decoder fails instead of hanging.
    for (int k = 0; k < 500 && !l.eof(); ++k) {
        l.frame(1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(l.eof());
    EXPECT_EQ(l.error(), "");
    EXPECT_NEAR(l.intervalle(), 1.25, 1e-3) << "the gap widens the decoder's interval";
}

TEST_F(Clips, ImageAbimeeAvantLeDebutDeLaCoupe) {
    const std::string chemin = fait("abime.avi", "64x48", 10, 20, {"-c:v", "mjpeg", "-q:v", "3"});
    // The eleventh picture (t = 1.0 s) loses its JPEG markers.
    std::string octets;
    {
        std::ifstream f(chemin, std::ios::binary);
        octets.assign(std::istreambuf_iterator<char>(f), {});
    }
    // Searching from the "movi" list skips the headers. Each "00dc" after it begins one picture's
    // chunk, and eleven steps reach the picture at index 10.
    std::size_t pos = octets.find("movi");
    for (int k = 0; k <= 10; ++k) pos = octets.find("00dc", pos + 1);
    ASSERT_NE(pos, std::string::npos);
    // The first 8 bytes, the chunk's name and its length, are kept so the container can still be
    // walked. Only picture data is overwritten.
    for (std::size_t j = pos + 8; j < pos + 8 + 200 && j < octets.size(); ++j) octets[j] = '\x55';
    std::ofstream(dossier_ / "abime2.avi", std::ios::binary) << octets;
    video::EntreeAV e = ouvrir(dossier_ / "abime2.avi");
    const Infos i = infos(e);
    // At 10 images/s with every MJPEG picture a key frame, a start at 1.05 s is reached from the
    // picture at 1.0 s, which is the damaged one.
    Images im = images(e, i, 1.05, i.duree);
    EXPECT_ANY_THROW(im.suivant()) << "the damaged picture, decoded to reach the start, is never skipped silently";
    // From 1.15 s the reading restarts at 1.1 s, past the damage. This also shows that the same
    // opened file serves a second cut after a failed one.
    Images apres = images(e, i, 1.15, i.duree);
    EXPECT_TRUE(apres.suivant());
}

// ---- reading rules over the test source --------------------------------------------------------

TEST(ReglesDeLecture, DebutFinEtRepetitions) {
    // The third time is 10 µs before the start and is dropped; the fourth, 0.5 µs before it, is
    // kept. The duplicate 1.04 and the picture at exactly 1.12 test the other two rules.
    auto s = SourceEssai::aux_temps({0.0, 0.5, 1.0 - 0.00001, 1.0 - 0.0000005, 1.04, 1.04, 1.08, 1.12, 2.0});
    // With one key frame at index 0 the seek lands far before the start, and the earlier pictures
    // have to be read and discarded.
    s->cles = {0};
    Images im(s, 0.0, 3.0, 1.0, 1.12);
    const auto t = temps_de(im);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], 0.0) << "0.5 µs before the start counts as at the start";
    // Times are given from the start of the cut: 1.04 - 1.0 = 0.04.
    EXPECT_NEAR(t[1], 0.04, 1e-9);
    EXPECT_NEAR(t[2], 0.08, 1e-9) << "a repeated time once; the end excluded";
    EXPECT_EQ(s->recherches, (std::vector<double>{1.0}));

    auto z = SourceEssai::aux_temps({0.1, 0.2});
    Images sans(z, 0.0, 1.0, 0.0, 1.0);
    EXPECT_EQ(temps_de(sans), (std::vector<double>{0.1, 0.2}));
    EXPECT_TRUE(z->recherches.empty()) << "no seek from the start";

    // The stream's clock begins at 5.0 while the cut is expressed from 0, so start 0.04 means 5.04
    // in the stream. That picture comes out at 0.0 and the next at 0.04.
    auto b = SourceEssai::aux_temps({5.0, 5.04, 5.08});
    Images base(b, 5.0, 1.0, 0.04, 1.0);
    const auto tb = temps_de(base);
    ASSERT_EQ(tb.size(), 2u);
    EXPECT_NEAR(tb[0], 0.0, 1e-9);
    EXPECT_NEAR(tb[1], 0.04, 1e-9);
    EXPECT_EQ(b->recherches, (std::vector<double>{5.04})) << "sought on the stream's clock: base + start";
}

TEST(ReglesDeLecture, DebutHorsDuFlux) {
    for (double debut : {1e300, 3.5, static_cast<double>(INFINITY)}) {
        auto s = SourceEssai::aux_temps({0.0, 1.0, 2.0});
        // The end lies above both finite starts, so it is the duration of 3.0 that empties the
        // cut, even for a start only half a second too late.
        Images im(s, 0.0, 3.0, debut, 1e301);
        EXPECT_FALSE(im.suivant()) << debut;
        EXPECT_TRUE(s->recherches.empty()) << "nothing sought past the duration: " << debut;
    }
}

TEST(ReglesDeLecture, ImagesAbimeesOuSansHorodatage) {
    // One picture has no time at all, the other has a time but is marked damaged; both must give
    // the same refusal.
    for (const SourceEssai::Image& mauvaise : {SourceEssai::Image{std::nullopt}, SourceEssai::Image{0.5, true}}) {
        auto s = SourceEssai::aux_temps({0.0});
        s->images.push_back(mauvaise);
        s->images.push_back({1.5});
        s->cles = {0};
        Images im(s, 0.0, 3.0, 1.0, 3.0);  // the bad picture precedes the start
        // The reader walks from index 0 to its start at 1.0 and meets the bad picture on the way.
        // It must refuse there instead of going on to the good picture at 1.5.
        EXPECT_EQ(refus([&] { im.suivant(); }), "Image vidéo corrompue ou sans horodatage");
    }
}

TEST(ReglesDeLecture, AjustementEtQuartsDeTour) {
    // Pictures are reduced to the box with their proportions kept, and never enlarged: 640 × 360
    // stays as it is. 1920 × 1080 in a 720-wide box gives 1080 × 0.375 = 405 rows.
    EXPECT_EQ(taille_ajustee(1920, 1080, {1280, 720}), cv::Size(1280, 720));
    EXPECT_EQ(taille_ajustee(640, 360, {1280, 720}), cv::Size(640, 360));
    EXPECT_EQ(taille_ajustee(1920, 1080, {720, 1280}), cv::Size(720, 405));
    // The scaled height would be 64 / 5000 = 0.0128, so it is held at 1 to keep the picture from
    // vanishing.
    EXPECT_EQ(taille_ajustee(5000, 1, {64, 64}), cv::Size(64, 1));
    // Angles go to the nearest quarter turn, halves to the even one: 45 / 90 = 0.5 gives 0, 1.5
    // and 2.5 both give 2. The result is brought back into 0 to 3, so -90 gives 3 and 360 gives 0.
    for (const auto& [r, q] : std::vector<std::pair<double, int>>{
             {0, 0}, {45, 0}, {90, 1}, {135, 2}, {225, 2}, {270, 3}, {-90, 3}, {180, 2}, {-180, 2}, {360, 0}}) {
        EXPECT_EQ(quarts_de_tour(r), q) << r;
    }
    // The stream's rotation turns the box before the fitting; the picture's own rotation wins.
    auto s = SourceEssai::aux_temps({0.0});
    s->images[0].l = 1920;
    s->images[0].h = 1080;
    s->rotate = "90";
    Images im(s, 0.0, 1.0, 0.0, 1.0);
    auto it = im.suivant();
    ASSERT_TRUE(it);
    // The 1280 × 720 box is turned to 720 × 1280 first, the stored picture is converted to 720 ×
    // 405, and the quarter turn then makes it 405 × 720.
    EXPECT_EQ(s->conversions.back(), cv::Size(720, 405));
    EXPECT_EQ(it->image.size(), cv::Size(405, 720));
    auto p = SourceEssai::aux_temps({0.0});
    // Half a turn leaves the box as it is, hence 1280 × 720. Had the stream's 90 been applied, the
    // result would be 405 × 720.
    p->images[0] = {0.0, false, 180.0, 1920, 1080};
    p->rotate = "90";
    Images propre(p, 0.0, 1.0, 0.0, 1.0);
    EXPECT_EQ(propre.suivant()->image.size(), cv::Size(1280, 720));
    auto n = SourceEssai::aux_temps({0.0});
    n->rotate = "quatre-vingt-dix";
    Images mauvaise(n, 0.0, 1.0, 0.0, 1.0);
    // A rotation that is not a number is refused when a picture is read, not when Images is built.
    EXPECT_THROW(mauvaise.suivant(), ErreurValeur);
}

TEST(ReglesDeSonde, FinDuFichier) {
    // Runs the probe from 0.0 over the given times and returns its refusal, empty when the file is
    // accepted.
    auto essai = [](std::vector<double> temps, double duree, double cadence) {
        auto s = SourceEssai::aux_temps(temps);
        return refus([&] { sonder(s, infos_de(duree, cadence), 0.0); });
    };
    const std::string fin = "Fin de vidéo illisible — copie peut-être incomplète";
    // 25 images/s: the allowance is 0.15 s.
    EXPECT_EQ(essai({0.0, 1.0, 2.0, 9.9}, 10.0, 25), "");
    EXPECT_EQ(essai({0.0, 1.0, 2.0, 9.8}, 10.0, 25), fin);
    // 2 images/s: 0.5 s, the whole last half second.
    EXPECT_EQ(essai({0.0, 9.51}, 10.0, 2), "");
    EXPECT_EQ(essai({0.0, 9.51}, 10.0, 25), fin);
    EXPECT_EQ(essai({0.0, 9.51}, 10.0, 4), fin) << "4 images/s: 0.25 s";
    // Below 1 image/s, or none: 1 s, but the picture must still be in the last half second.
    EXPECT_EQ(essai({0.0, 9.51}, 10.0, 0.5), "");
    EXPECT_EQ(essai({0.0, 9.51}, 10.0, 0.0), "");
    // 9.45 is within the 1 s allowance but before 9.5, where the last half second begins.
    EXPECT_EQ(essai({0.0, 9.45}, 10.0, 0.5), fin);
    EXPECT_EQ(essai({0.0}, 10.0, 25), fin) << "nothing in the last half second";
    EXPECT_EQ(essai({}, 10.0, 25), "Aucune image lisible au début");
    auto s = SourceEssai::aux_temps({0.0, 0.5});
    EXPECT_EQ(refus([&] { sonder(s, infos_de(1.0, 25), 1.0); }), "Début de découpe hors de la vidéo");
}

TEST(ReglesDeSonde, ClipCourtSansSecondeRecherche) {
    auto s = SourceEssai::aux_temps({0.0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24, 0.28, 0.32, 0.36});
    const auto [duree, image] = sonder(s, infos_de(0.4, 25), 0.0);
    EXPECT_EQ(duree, 0.4);
    EXPECT_TRUE(s->recherches.empty()) << "the end check reads on from the first picture";
    // The lone picture is within the last half second of a 0.4 s clip, yet the first picture
    // cannot also serve as proof of the end.
    auto seule = SourceEssai::aux_temps({0.0});
    EXPECT_EQ(refus([&] { sonder(seule, infos_de(0.4, 25), 0.0); }),
              "Fin de vidéo illisible — copie peut-être incomplète")
        << "a further picture is needed";
    auto longue = SourceEssai::aux_temps({0.0, 0.5, 0.96});
    sonder(longue, infos_de(1.0, 25), 0.2);
    // The first seek goes to the start, the second to the last half second, 1.0 - 0.5. The picture
    // at 0.96 then satisfies the end check.
    EXPECT_EQ(longue->recherches, (std::vector<double>{0.2, 0.5}));
    EXPECT_EQ(longue->conversions.front(), cv::Size(64, 36)) << "the first picture fitted in 640 × 360";
}

// ---- strip -------------------------------------------------------------------------------------

TEST(Bande, TranchesEtCouverture) {
    std::vector<double> temps;
    for (int k = 0; k < 60; ++k) temps.push_back(k);
    auto s = SourceEssai::aux_temps(temps);
    s->motif = cv::Mat(480, 640, CV_8UC3);
    // Rows differ from one another, so a cell cut at the wrong height would not match the expected
    // pixels.
    for (int y = 0; y < 480; ++y) s->motif.row(y).setTo(cv::Scalar(y / 2, 255 - y / 2, (y * 7) % 256));
    const cv::Mat b = bande(s, infos_de(60.0), 10, 72);
    EXPECT_EQ(b.size(), cv::Size(1280, 72));
    // 60 s in 10 slices makes 6 s each, and a slice is represented by its middle: 3, 9, 15 and so
    // on.
    EXPECT_EQ(s->recherches, (std::vector<double>{3, 9, 15, 21, 27, 33, 39, 45, 51, 57}));
    // A cell is 1280 / 10 = 128 by 72. Twice that is 256 × 144, in which 640 × 480 fits at 192 ×
    // 144.
    EXPECT_EQ(s->conversions.front(), cv::Size(192, 144)) << "read at twice the cell size at most";
    cv::Mat lue, couverte;
    // The expected cell goes through the same two area reductions as the strip. Going straight
    // from 640 × 480 to 128 × 96 could round differently, and the comparison allows no difference
    // at all.
    cv::resize(s->motif, lue, cv::Size(192, 144), 0, 0, cv::INTER_AREA);
    cv::resize(lue, couverte, cv::Size(128, 96), 0, 0, cv::INTER_AREA);
    // To cover 128 × 72, the picture is brought to 128 × 96. The 24 extra rows are shared equally,
    // so 12 go above.
    EXPECT_EQ(cv::norm(b(cv::Rect(0, 0, 128, 72)), couverte(cv::Rect(0, 12, 128, 72)), cv::NORM_INF), 0.0)
        << "resized to 128 × 96 and cut to its rows 12 to 83";
}

TEST(Bande, CasesNoires) {
    // Pictures at the first five slices' middles, the third damaged, none after.
    auto s = SourceEssai::aux_temps({3.0, 9.0, 15.0, 21.0, 27.0});
    s->images[2].corrompue = true;
    const cv::Mat b = bande(s, infos_de(60.0), 10, 72);
    // countNonZero accepts a single channel only, so the colour cell is first viewed as one
    // channel. Cell k begins at column 128 × k.
    auto noire = [&](int k) { return cv::countNonZero(b(cv::Rect(k * 128, 0, 128, 72)).reshape(1)) == 0; };
    EXPECT_FALSE(noire(0));
    EXPECT_FALSE(noire(1));
    EXPECT_TRUE(noire(2)) << "the damaged slice";
    EXPECT_FALSE(noire(3));
    EXPECT_FALSE(noire(4));
    // For slice 5 the seek to 33 falls back to the picture at 27, which precedes the wanted time.
    // It must not be shown in the wrong place.
    for (int k = 5; k < 10; ++k) EXPECT_TRUE(noire(k)) << k;
    // Cells keep a 16:9 shape, so a single cell 9 high is 16 wide.
    EXPECT_EQ(bande(s, infos_de(60.0), 1, 9).size(), cv::Size(16, 9));
    EXPECT_THROW(bande(s, infos_de(60.0), 0, 72), ErreurValeur);
}

TEST_F(Clips, BandeDUnFichier) {
    const std::string chemin = fait("bande.mp4", "320x180", 25, 50, h264());
    const cv::Mat b = bande(chemin);
    EXPECT_EQ(b.size(), cv::Size(1280, 72));
    // The one-channel view counts three values per pixel, so this asks for more than a third of
    // them to be non-zero.
    EXPECT_GT(cv::countNonZero(b.reshape(1)), 1280 * 72);
}

// ---- clip decoder ------------------------------------------------------------------------------

namespace {

// A cut whose items the test releases one at a time; its closing is seen.
struct CoupeEssai {
    // Guards the counters and flags below, which the test and the decoder thread share.
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> temps;
    // A total since the beginning, not an increment. The call that reports the end needs a permit
    // too: with three times, the end comes out only at permis = 4.
    std::size_t permis = 0;
    std::size_t donnes = 0;
    double cadence = 25.0;
    // Each opened reading keeps a copy of this pointer, so its use count tells whether a reading
    // still exists.
    std::shared_ptr<int> ouverte = std::make_shared<int>(1);
    bool infinie = false;
    bool fini = false;  // the test is over: every waiting call returns none
    int actifs = 0;     // calls under way in a decoder thread

    // A decoder thread may still be in a call: it is let go and waited for.
    ~CoupeEssai() {
        // The mutex and the condition belong to this object, so a thread still waiting on them
        // must leave before they are destroyed. A reader's thread may outlive the reader itself.
        std::unique_lock l(m);
        fini = true;
        cv.notify_all();
        cv.wait(l, [&] { return actifs == 0; });
    }

    std::size_t nb() {
        std::lock_guard l(m);
        return donnes;
    }
    void permettre(std::size_t n) {
        std::lock_guard l(m);
        permis = n;
        cv.notify_all();
    }
    // The opener ignores the path, the bounds and the box it is given. The times in temps
    // therefore count from the start of the cut, and the pictures stay small even when the reader
    // is built for 3840 × 2160.
    LecteurClip::Ouvreur ouvreur(cv::Size taille = {16, 16}) {
        return [this, taille](const fs::path&, double, double, cv::Size) {
            auto jeton = ouverte;
            return LecteurClip::Lecture{[this, jeton, taille]() -> std::optional<Item> {
                                            std::unique_lock l(m);
                                            ++actifs;
                                            // Declared after the lock, so it is destroyed before
                                            // it: actifs goes down with the mutex still held, on
                                            // every way out of the call.
                                            struct Sortie {
                                                CoupeEssai& c;
                                                ~Sortie() {
                                                    --c.actifs;
                                                    c.cv.notify_all();
                                                }
                                            } sortie{*this};
                                            cv.wait(l, [&] { return fini || donnes < permis; });
                                            // The end is reported before donnes moves, so nb()
                                            // counts only items really given.
                                            if (fini || (!infinie && donnes >= temps.size())) return std::nullopt;
                                            const double t = infinie ? donnes * 0.04 : temps[donnes];
                                            ++donnes;
                                            // The first channel holds the item's rank counted from
                                            // 1, which valeur reads back to tell which picture was
                                            // returned.
                                            return Item{t, cv::Mat(taille.height, taille.width, CV_8UC3,
                                                                   cv::Scalar(static_cast<double>(donnes)))};
                                        },
                                        cadence};
        };
    }
    // Meaningful once the reader's thread has ended; until then the count may still change.
    bool fermee() const { return ouverte.use_count() == 1; }
};

// Each time is a product rather than a running sum, so rounding errors do not build up along the
// list.
std::vector<double> seq(int n, double pas) {
    std::vector<double> t;
    for (int k = 0; k < n; ++k) t.push_back(k * pas);
    return t;
}

// Returns the rank of a CoupeEssai picture, or -1 when there is none.
double valeur(const LecteurClip::Image& i) { return i ? (*i).at<cv::Vec3b>(0, 0)[0] : -1; }

}  // namespace

TEST(LecteurClip, Capacites) {
    // The reserve shrinks as the box grows, between a ceiling of 12 and a floor of 2: 640 × 360
    // gets no more than 1280 × 720, and 7680 × 4320 no fewer than 3840 × 2160.
    for (const auto& [taille, n] : std::vector<std::pair<cv::Size, int>>{{{1280, 720}, 12},
                                                                        {{1920, 1080}, 8},
                                                                        {{2560, 1440}, 4},
                                                                        {{3840, 2160}, 2},
                                                                        {{7680, 4320}, 2},
                                                                        {{640, 360}, 12}}) {
        EXPECT_EQ(LecteurClip::capacite(taille), n) << taille;
    }
}

TEST(LecteurClip, PretALaQuatriemeImage) {
    CoupeEssai c;
    c.temps = seq(20, 0.04);
    LecteurClip l("x.mp4", 0.0, 0.8, nullptr, {1280, 720}, c.ouvreur());
    EXPECT_EQ(l.max_frames(), 12);
    EXPECT_FALSE(l.pret());
    EXPECT_EQ(l.frame(0.0), nullptr) << "nothing decoded yet";
    c.permettre(3);
    ASSERT_TRUE(attendre_que([&] { return c.nb() == 3; }));
    // nb() tells that the item was handed over, not that the reader has stored it. The pause lets
    // it settle, so a reader that is ready too early would be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(l.pret());
    c.permettre(4);
    ASSERT_TRUE(attendre_que([&] { return l.pret(); }));

    CoupeEssai g;
    g.temps = seq(20, 0.04);
    // The reserve holds only two pictures at this size, so waiting for a fourth would never end.
    LecteurClip grand("x.mp4", 0.0, 0.8, nullptr, {3840, 2160}, g.ouvreur());
    g.permettre(1);
    ASSERT_TRUE(attendre_que([&] { return g.nb() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(grand.pret());
    g.permettre(2);
    ASSERT_TRUE(attendre_que([&] { return grand.pret(); })) << "ready with the second at 3840 × 2160";

    CoupeEssai t;
    t.temps = {0.0, 0.04, 0.08};
    LecteurClip court("x.mp4", 0.0, 0.12, nullptr, {1280, 720}, t.ouvreur());
    t.permettre(3);
    ASSERT_TRUE(attendre_que([&] { return t.nb() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(court.pret());
    // The fourth permit brings no picture; it lets the thread learn that the cut is over.
    t.permettre(4);
    ASSERT_TRUE(attendre_que([&] { return court.eof(); }));
    EXPECT_TRUE(court.pret()) << "three images, ended without error";
    EXPECT_EQ(court.error(), "");
}

TEST(LecteurClip, FrameFrameAEtRetard) {
    CoupeEssai c;
    c.temps = {0.2, 0.24, 0.28, 0.32, 0.36};
    LecteurClip l("x.mp4", 0.0, 0.4, nullptr, {16, 16}, c.ouvreur());
    c.permettre(3);
    ASSERT_TRUE(attendre_que([&] { return c.nb() == 3; }));
    ASSERT_TRUE(attendre_que([&] { return l.frame_a(10) != nullptr; }));
    EXPECT_FALSE(l.en_retard(100.0)) << "nothing taken yet";
    EXPECT_EQ(valeur(l.frame_a(0.0)), -1) << "before every item and nothing taken: none";
    EXPECT_EQ(valeur(l.frame(0.0)), 1) << "the first image whatever its time";
    // The answer is the latest item not after the given time: 0.24 for 0.25, hence the second.
    EXPECT_EQ(valeur(l.frame_a(0.25)), 2);
    EXPECT_EQ(valeur(l.frame_a(0.0)), 1) << "earlier than every item: the current one";
    EXPECT_EQ(valeur(l.frame_a(9.0)), 3) << "later than every item: the newest known";
    EXPECT_EQ(valeur(l.frame(0.21)), 1) << "frame_a advanced nothing";
    EXPECT_EQ(valeur(l.frame(0.26)), 2);
    EXPECT_EQ(valeur(l.frame(0.3)), 3);
    EXPECT_EQ(valeur(l.frame_a(0.21)), 1) << "passed items still answer";
    EXPECT_FALSE(l.en_retard(0.28 + 1.5));
    // Lateness is counted from the newest item received, at 0.28, not from the time last asked
    // for.
    EXPECT_TRUE(l.en_retard(0.28 + 1.51)) << "25 images/s: late past 1.5 s";
    c.permettre(6);  // the five items, then the end
    ASSERT_TRUE(attendre_que([&] { return l.eof(); }));
    EXPECT_FALSE(l.en_retard(100.0)) << "never late after the end";
    EXPECT_EQ(valeur(l.frame(100.0)), 5);
    EXPECT_EQ(valeur(l.frame(100.0)), 5) << "after the end, the last image on every call";
    EXPECT_EQ(l.error(), "");

    CoupeEssai t;
    t.temps = {0.0, 0.04, 1.29, 1.33};
    LecteurClip trou("x.mp4", 0.0, 1.37, nullptr, {16, 16}, t.ouvreur());
    t.permettre(3);
    ASSERT_TRUE(attendre_que([&] { return trou.frame_a(10) && valeur(trou.frame_a(10)) == 3; }));
    EXPECT_EQ(valeur(trou.frame(2.0)), 3);
    EXPECT_NEAR(trou.intervalle(), 1.25, 1e-9);
    EXPECT_FALSE(trou.en_retard(1.29 + 2.5));
    // The widest interval seen raises the limit: twice 1.25 s is 2.5 s, above the 1.5 s that
    // applied at a regular 25 images/s.
    EXPECT_TRUE(trou.en_retard(1.29 + 2.51)) << "a 1.25 s gap: late past 2.5 s";
    // Lets the thread finish its reading, so it is not held at the fourth item when the reader is
    // destroyed, which happens before t is.
    t.permettre(10);
}

TEST(LecteurClip, ControleDeFin) {
    // The cut from 10 to 20 lasts 10 s. A last picture at 9.0, one second short, is accepted; at
    // 8.9 the reading counts as interrupted.
    for (const auto& [derniere, attendu] : std::vector<std::pair<double, std::string>>{
             {9.0, ""}, {8.9, "Lecture interrompue avant la fin prévue du fichier"}}) {
        CoupeEssai c;
        // For 9.0 this gives 226 items, the last at index 225. The next line then sets the last
        // time exactly, whatever the rounding.
        c.temps = seq(static_cast<int>(derniere / 0.04 + 1.5), 0.04);
        c.temps.back() = derniere;
        c.permettre(1000);
        LecteurClip l("x.mp4", 10.0, 20.0, nullptr, {16, 16}, c.ouvreur());
        // The end is read before the reserve is taken: every picture decoded before it is taken.
        ASSERT_TRUE(attendre_que([&] {
            const bool fin = l.eof();
            l.frame(1e9);
            return fin;
        }));
        EXPECT_EQ(l.error(), attendu) << derniere;
        EXPECT_EQ(l.pret(), false);
    }
    CoupeEssai vide;
    // One permit is enough: the list is empty, so the first call already reports the end.
    vide.permettre(1);
    LecteurClip l("x.mp4", 0.0, 1.0, nullptr, {16, 16}, vide.ouvreur());
    ASSERT_TRUE(attendre_que([&] { return l.eof(); }));
    EXPECT_EQ(l.error(), "Lecture interrompue avant la fin prévue du fichier") << "a cut with no image";
}

TEST(LecteurClip, FermeEnAttenteDePlace) {
    CoupeEssai c;
    c.infinie = true;
    c.permettre(1000000);
    auto l = std::make_unique<LecteurClip>("x.mp4", 0.0, 100.0, nullptr, cv::Size{16, 16}, c.ouvreur());
    ASSERT_TRUE(attendre_que([&] { return c.nb() == 13; })) << "twelve in the reserve, the thirteenth waiting";
    EXPECT_TRUE(l->vivant());
    l->frame(0.0);
    ASSERT_TRUE(attendre_que([&] { return c.nb() == 14; })) << "a taken item makes room";
    // Closing twice, then cancelling, must be harmless.
    l->fermer();
    l->fermer();
    EXPECT_TRUE(l->cancel());
    ASSERT_TRUE(attendre_que([&] { return !l->vivant(); }));
    EXPECT_FALSE(l->eof()) << "a cancelled reader sets no end";
    EXPECT_TRUE(c.fermee()) << "the cut was closed";
    // Items are 0.04 s apart, so the thirteenth is at 12 × 0.04 = 0.48, the latest not after 0.5.
    EXPECT_EQ(valeur(l->frame(0.5)), 13) << "a cancelled reader still answers from its reserve";
    const double t0 = monotone_s();
    l->fermer(true);
    EXPECT_LT(monotone_s() - t0, 0.5) << "an ended reader's wait returns at once";
}

TEST(LecteurClip, VerificateurQuiBloque) {
    // Shared with the check function, because the thread may still be waiting on the event after
    // the reader is gone.
    auto debloque = std::make_shared<Evenement>();
    // The check runs in the decoder thread and holds it for up to 10 s, longer than the closing is
    // willing to wait.
    auto l = std::make_unique<LecteurClip>("x.mp4", 0.0, 1.0, [debloque] { debloque->wait_for(10.0); },
                                           cv::Size{16, 16});
    const double t0 = monotone_s();
    try {
        l->fermer(true);
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "Le fichier est encore occupé par le décodeur ; réessayez");
    }
    // The wait for the thread gives up after about 3 s and throws, so the caller is never held for
    // the check's full duration.
    EXPECT_NEAR(monotone_s() - t0, 3.0, 0.5);
    l.reset();  // the thread holds its state and ends by itself
    debloque->set();

    // An exception thrown by the check does not leave the thread: it ends the reading, and its
    // message appears in error() after a prefix.
    LecteurClip refuse("x.mp4", 0.0, 1.0, [] { throw ErreurValeur("Le fichier a changé : actualisez le catalogue"); },
                       {16, 16});
    ASSERT_TRUE(attendre_que([&] { return refuse.eof(); }));
    EXPECT_EQ(refuse.error(), "Lecture impossible : Le fichier a changé : actualisez le catalogue");
    EXPECT_FALSE(refuse.pret());
    EXPECT_FALSE(refuse.en_retard(100.0));
}

TEST_F(Clips, LecteurSurUnFichier) {
    const std::string chemin = fait("lecteur.mp4", "320x180", 25, 50, h264());
    LecteurClip l(chemin, 1.0, 2.0, nullptr, {160, 90});
    ASSERT_TRUE(attendre_que([&] { return l.pret(); }));
    // Continues past the end of decoding until the reserve is used up too, so the last pictures
    // are checked as well. Once the reader has been ready, frame must give a picture on each call.
    for (int k = 0; k < 400 && !(l.eof() && !l.pret()); ++k) {
        auto i = l.frame(1e9);
        ASSERT_TRUE(i);
        EXPECT_EQ(i->size(), cv::Size(160, 90));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(l.eof());
    EXPECT_EQ(l.error(), "");
    // A missing file does not make the constructor throw; the failure is reported by the thread
    // through eof() and error().
    LecteurClip absent((dossier_ / "absent.mp4").string(), 0.0, 1.0);
    ASSERT_TRUE(attendre_que([&] { return absent.eof(); }));
    // Only the beginning is compared, because the rest is the cause of the failure and may vary.
    EXPECT_EQ(absent.error().rfind("Lecture impossible : ", 0), 0u) << absent.error();
}

TEST_F(Clips, FrameALuDUnAutreFil) {
    const std::string chemin = fait("fils.mp4", "160x90", 25, 50, h264());
    LecteurClip l(chemin, 0.0, 2.0, nullptr, {160, 90});
    std::atomic<bool> fin{false};
    std::atomic<int> lues{0};
    // This thread only looks with frame_a, while the main one advances the reader with frame and
    // queries its state. The two share the reader without a lock of their own, so the protection
    // must be inside LecteurClip.
    std::thread sortie([&] {
        for (double t = 0.0; !fin.load(); t += 0.01) {
            if (l.frame_a(t)) ++lues;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (double t = 0.0; t < 3.0 && !(l.eof() && !l.pret()); t += 0.02) {
        l.frame(t);
        (void)l.en_retard(t);
        (void)l.error();
        (void)l.intervalle();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Must come before join, as this flag is the only thing that ends the other thread's loop.
    fin = true;
    sortie.join();
    // Scheduling decides how many looks succeed, so no more than one is required.
    EXPECT_GT(lues.load(), 0);
}
