/*
 * Plain grey pictures are submitted to an EncodeurProgramme, and the tests check what reaches the
 * subscribers of its relay, what is logged and which threads exist. Encoding happens on a named
 * thread of the encoder, so a test waits on a counter or a message before it asserts. Received
 * init and fragment messages are joined into an MP4 and decoded again, and the grey level tells
 * which picture came out. A fragment leaves when the following picture arrives, so fragment counts
 * run one behind image counts within a run of the encoder.
 */
#include "vistrel/output/programme_h264.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/relais.hpp"

using namespace vistrel;
using namespace vistrel::output;
using vistrel::journal::Niveau;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// What one subscriber of the relay received, from the encoding thread.
struct Recu {
    // Messages arrive on the encoder's thread while the test thread reads them; mutable lets the
    // const readers take the lock.
    mutable std::mutex m;
    std::vector<std::pair<std::string, std::string>> messages;

    video::Abonne abonne() {
        return [this](const std::string& genre, const video::Octets& octets) {
            std::lock_guard l(m);
            // A null payload is stored as an empty string, so a message without content still
            // counts.
            messages.emplace_back(genre, octets ? *octets : std::string());
        };
    }
    int compter(const std::string& genre) const {
        std::lock_guard l(m);
        int n = 0;
        for (const auto& [g, o] : messages) n += g == genre;
        return n;
    }
    std::vector<std::pair<std::string, std::string>> copie() const {
        std::lock_guard l(m);
        return messages;
    }
    // The MP4 file a player builds from the last init segment and the fragments after it.
    std::string mp4() const {
        std::lock_guard l(m);
        std::string f;
        for (const auto& [g, o] : messages) {
            // A new init restarts the file: after init A, frag 1, init B, frag 2 the result is B
            // followed by frag 2, since fragments of an earlier header cannot be read with a later
            // one.
            if (g == "init") f = o;
            if (g == "frag") f += o;
        }
        return f;
    }
};

// Waits for a thread of the encoder, never for a time rule.
using essai::attendre;

// Looks for an exact name in the program's own thread registry. The encoder's thread is named
// after the encoder, so "caméra 7" gives "caméra 7-h264"; tests that look for a thread use
// distinct camera names to avoid finding one another's.
bool fil_existe(const std::string& nom) {
    for (const auto& f : fils_enregistres())
        if (f.nom == nom) return true;
    return false;
}

cv::Mat gris(int w, int h, int valeur) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(valeur, valeur, valeur)); }
// The luma a decoder gives back for a BGR grey (limited range).
int luma_de(int gris) { return 16 + (gris * 219 + 127) / 255; }

const std::vector<std::string> X264 = {"libx264"};

// What decoding measured: the size is that of the last image, and luma holds one sample per image,
// in decoding order.
struct Decode {
    int images = 0;
    int largeur = 0;
    int hauteur = 0;
    std::vector<int> luma;
};

Decode decoder(const std::string& mp4) {
    Decode d;
    video::EntreeAV e = video::ouvrir_memoire(mp4);
    const int index = e.flux_video();
    // EXPECT and a return replace ASSERT, which cannot be used in a function that returns a value.
    EXPECT_GE(index, 0);
    if (index < 0) return d;
    video::ContexteCodec dec = video::ouvrir_decodeur(e, index);
    video::decoder_tout(e, index, dec.get(), [&](const AVFrame* im) {
        ++d.images;
        d.largeur = im->width;
        d.hauteur = im->height;
        // One sample at the centre is enough because the pictures are uniform. The row offset uses
        // linesize, which may exceed the width through padding: for 320x180 this reads row 90,
        // column 160.
        d.luma.push_back(im->data[0][(im->height / 2) * im->linesize[0] + im->width / 2]);
    });
    return d;
}

// GoogleTest builds a new fixture for each test, so the captured log lines of one test do not show
// up in the next.
class Encodeur : public ::testing::Test {
protected:
    essai::CaptureJournal capture{{.noms = {"vistrel.output.programme_h264"}}};
};

}  // namespace

// The lists are compared as ordered vectors, so moving an option fails as surely as changing it.
// The GOP length g is the image rate cut to a whole number, with a floor of 1: 29.97 gives 29,
// while 0 and NaN give 1. An encoder name without its own settings gets g and bf alone.
TEST(OptionsEncodeur, ParEncodeurDansLOrdre) {
    EXPECT_EQ(options_encodeur("h264_nvenc", 30), (Options{{"g", "30"},
                                                           {"bf", "0"},
                                                           {"preset", "p1"},
                                                           {"tune", "ull"},
                                                           {"zerolatency", "1"},
                                                           {"rc", "vbr"},
                                                           {"forced_idr", "1"}}));
    EXPECT_EQ(options_encodeur("h264_qsv", 30),
              (Options{{"g", "30"}, {"bf", "0"}, {"preset", "veryfast"}, {"look_ahead", "0"}, {"async_depth", "1"},
                       {"forced_idr", "1"}}));
    EXPECT_EQ(options_encodeur("h264_amf", 0),
              (Options{{"g", "1"}, {"bf", "0"}, {"usage", "ultralowlatency"}, {"quality", "speed"},
                       {"rc", "vbr_latency"}}));
    EXPECT_EQ(options_encodeur("h264_mf", 29.97),
              (Options{{"g", "29"}, {"bf", "0"}, {"hw_encoding", "1"}, {"scenario", "display_remoting"}}));
    EXPECT_EQ(options_encodeur("h264_videotoolbox", 30),
              (Options{{"g", "30"}, {"bf", "0"}, {"realtime", "1"}, {"allow_sw", "0"}}));
    EXPECT_EQ(options_encodeur("libx264", 30),
              (Options{{"g", "30"}, {"bf", "0"}, {"preset", "ultrafast"}, {"tune", "zerolatency"}}));
    EXPECT_EQ(options_encodeur("h264_autre", 25), (Options{{"g", "25"}, {"bf", "0"}}));
    EXPECT_EQ(options_encodeur("h264_autre", std::nan("")), (Options{{"g", "1"}, {"bf", "0"}}));
}

// The hardware lists for auto and gpu are not pinned here; what matters is that the software
// encoder is absent from them, so a fallback to it has to be asked for by an explicit list.
TEST(EncodeursMateriels, JamaisLeLogiciel) {
    for (const std::string mode : {"auto", "gpu", "cpu"}) {
        const auto liste = encodeurs_materiels(mode);
        EXPECT_EQ(std::count(liste.begin(), liste.end(), "libx264"), 0) << mode;
    }
    EXPECT_TRUE(encodeurs_materiels("cpu").empty());
}

// Before the first picture the encoder reports itself available although no codec is open:
// availability means that nothing has been refused yet, not that an encoder was found. An empty
// relay description likewise means that no size is known.
TEST_F(Encodeur, ConstruitSansRienOuvrir) {
    EncodeurProgramme enc;
    EXPECT_TRUE(enc.disponible());
    EXPECT_FALSE(enc.regarde());
    EXPECT_FALSE(enc.codec());
    EXPECT_FALSE(enc.raison());
    EXPECT_EQ(enc.nom(), "programme");
    EXPECT_EQ(enc.relais()->description().dump(), "{}");
    EXPECT_EQ(enc.relais()->marge(), 0.1);
    enc.fermer();  // without a thread: returns at once
    enc.fermer();
}

// A picture submitted while nobody is subscribed costs neither a thread nor an encoder opening,
// and it is not counted.
TEST_F(Encodeur, RienSansAbonne) {
    EncodeurProgramme enc({}, X264, 0.1, "caméra 41");
    enc.soumettre(gris(64, 48, 100));
    EXPECT_FALSE(fil_existe("caméra 41-h264"));
    EXPECT_EQ(enc.images(), 0);
}

TEST_F(Encodeur, ImagesDecodeesParFFmpeg) {
    EncodeurProgramme enc({}, X264, 0.1, "caméra 7");
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    // The relay's muxer closes an image's fragment when the next image comes: 13 in, 12 out.
    for (int i = 0; i < 13; ++i) {
        enc.soumettre(gris(320, 180, 40 + 15 * i), 100.0 + i / 30.0);
        // Waiting for the count before the next submission means two pictures are never pending
        // together, so the totals below are exact.
        ASSERT_TRUE(attendre([&] { return enc.images() == i + 1; })) << i;
    }
    EXPECT_TRUE(fil_existe("caméra 7-h264"));
    EXPECT_EQ(enc.codec(), "libx264");
    EXPECT_EQ(recu.compter("init"), 1);
    EXPECT_EQ(recu.compter("frag"), 12);
    const auto messages = recu.copie();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().first, "init");
    const Json description = enc.relais()->description();
    EXPECT_EQ(description.value("width", 0), 320);
    EXPECT_EQ(description.value("height", 0), 180);
    EXPECT_EQ(description.value("marge", 0.0), 0.1);
    // The first letter of the name is capitalised for the log: "caméra 7" becomes "Caméra 7". The
    // line appears once although 13 images were encoded, because it belongs to the opening.
    EXPECT_EQ(capture.messages(Niveau::INFO), std::vector<std::string>{"Caméra 7 affiché en H.264 : libx264, 320x180"});

    const Decode d = decoder(recu.mp4());
    EXPECT_EQ(d.images, 12);
    EXPECT_EQ(d.largeur, 320);
    EXPECT_EQ(d.hauteur, 180);
    ASSERT_EQ(d.luma.size(), 12u);
    // Grey 40 gives luma 16 + 8887 / 255 = 50 in whole numbers. Successive pictures differ by 15
    // in grey, about 13 in luma, so a tolerance of 3 absorbs coding loss yet still exposes a
    // missing or swapped image.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(d.luma[i], luma_de(40 + 15 * i), 3) << i;

    // FFmpeg's own probe reads the same file.
    char modele[] = "/tmp/vistrel-h264-XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, which is why modele is a writable array and
    // not a pointer to a literal.
    const std::string dossier = ::mkdtemp(modele);
    const std::string lu = essai::sonder_mp4(dossier + "/apercu.mp4", recu.mp4());
    std::filesystem::remove_all(dossier);
    EXPECT_EQ(lu, "h264,320,180,12\n");
}

// Odd sizes are rounded down, 321x181 to 320x180, as 4:2:0 chroma covers pixels in pairs. The
// second picture is there to push the first one's fragment out, without which there would be
// nothing to decode.
TEST_F(Encodeur, TailleImpaireRameneeAuPair) {
    EncodeurProgramme enc({}, X264);
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(gris(321, 181, 90));
    ASSERT_TRUE(attendre([&] { return enc.images() == 1; }));
    enc.soumettre(gris(321, 181, 90));
    ASSERT_TRUE(attendre([&] { return enc.images() == 2; }));
    EXPECT_EQ(enc.relais()->description().value("width", 0), 320);
    EXPECT_EQ(enc.relais()->description().value("height", 0), 180);
    const Decode d = decoder(recu.mp4());
    EXPECT_EQ(d.largeur, 320);
    EXPECT_EQ(d.hauteur, 180);

    // One pixel high or wide: nothing to encode.
    enc.soumettre(gris(1, 180, 90));
    enc.soumettre(gris(320, 1, 90));
    enc.soumettre(gris(64, 48, 90));
    // Reaching 3 here shows that the two one-pixel pictures were not counted: rounded down to
    // even, a side of 1 would be 0.
    ASSERT_TRUE(attendre([&] { return enc.images() == 3; }));
    EXPECT_EQ(enc.relais()->description().value("width", 0), 64);
}

TEST_F(Encodeur, ChangementDeTailleNouvelEnTete) {
    EncodeurProgramme enc({}, X264);
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    // The repeated first size shows that an unchanged size does not reopen the encoder, and the
    // return to 160x90 that a size used earlier is opened afresh.
    const int tailles[][2] = {{160, 90}, {160, 90}, {96, 64}, {160, 90}};
    int n = 0;
    for (const auto& t : tailles) {
        enc.soumettre(gris(t[0], t[1], 120));
        ++n;
        ASSERT_TRUE(attendre([&] { return enc.images() == n; })) << n;
        // The description follows the opening and does not wait for a fragment: it says 96 for the
        // third picture although that run's header never reaches the subscriber.
        EXPECT_EQ(enc.relais()->description().value("width", 0), t[0]) << n;
    }
    // One opening per size change, each with its header.
    EXPECT_EQ(capture.messages(Niveau::INFO),
              (std::vector<std::string>{"Programme affiché en H.264 : libx264, 160x90",
                                        "Programme affiché en H.264 : libx264, 96x64",
                                        "Programme affiché en H.264 : libx264, 160x90"}));
    // One more picture at the last size releases the previous one with its header. Of the three
    // openings, the first and the last therefore deliver an init.
    enc.soumettre(gris(160, 90, 120));
    ASSERT_TRUE(attendre([&] { return enc.images() == 5; }));
    EXPECT_EQ(recu.compter("init"), 2);  // the 96 × 64 run ended before its image left the muxer
}

TEST_F(Encodeur, UnNouvelAbonneRecoitUneImageCleSansAttendre) {
    EncodeurProgramme enc({}, X264);
    Recu premier;
    enc.relais()->abonner(premier.abonne());
    // Declared outside the loop so that the second loop carries on both the image count and the
    // timestamps.
    int n = 0;
    for (; n < 5; ++n) {
        enc.soumettre(gris(128, 72, 30 + n), 10.0 + n / 30.0);
        ASSERT_TRUE(attendre([&] { return enc.images() == n + 1; }));
    }
    // Mid-GOP (a key frame every 30 images): the next picture becomes one for the newcomer.
    Recu second;
    enc.relais()->abonner(second.abonne());
    for (int k = 0; k < 2; ++k, ++n) {
        enc.soumettre(gris(128, 72, 200), 10.0 + n / 30.0);
        ASSERT_TRUE(attendre([&] { return enc.images() == n + 1; }));
    }
    const auto recus = second.copie();
    // The fragment of the fifth picture, released by the sixth, is not a key frame and does not go
    // to the newcomer. It gets the header and then the sixth picture, of grey 200, which the
    // seventh releases.
    ASSERT_EQ(recus.size(), 2u);
    EXPECT_EQ(recus[0].first, "init");
    EXPECT_EQ(recus[1].first, "frag");
    const Decode d = decoder(second.mp4());
    EXPECT_EQ(d.images, 1);
    ASSERT_EQ(d.luma.size(), 1u);
    EXPECT_NEAR(d.luma[0], luma_de(200), 3);
    // Seven pictures in, six fragments out: the arrival of the second subscriber costs the first
    // one nothing.
    EXPECT_EQ(premier.compter("frag"), 6);
}

TEST_F(Encodeur, ProcesseurRefuseSansJournal) {
    // Atomic because the encoder reads the mode through the lambda, possibly on its own thread,
    // while the test changes it. Index 2 is "cpu".
    std::atomic<int> mode{2};
    const std::vector<std::string> modes = {"auto", "gpu", "cpu"};
    EncodeurProgramme enc([&] { return modes[mode.load()]; });
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(gris(64, 48, 50));
    ASSERT_TRUE(attendre([&] { return recu.compter("fin") == 1; }));
    // The end is the first message, so no header was sent before the refusal, and its payload is
    // empty.
    EXPECT_EQ(recu.copie().front(), (std::pair<std::string, std::string>{"fin", ""}));
    EXPECT_EQ(enc.raison(), "réglage « Processeur » : programme en JPEG");
    EXPECT_FALSE(enc.disponible());
    EXPECT_FALSE(enc.codec());
    EXPECT_TRUE(capture.messages().empty());
    // Refused: further pictures are dropped.
    enc.soumettre(gris(64, 48, 50));
    EXPECT_EQ(recu.compter("fin"), 1);

    mode = 0;  // the mode changed: asked again
    // A refusal holds for the mode it was given under. disponible() reads the mode again, so the
    // change alone clears the reason, without a new picture.
    EXPECT_TRUE(enc.disponible());
    EXPECT_FALSE(enc.raison());
}

// With no mode reader at all, an explicitly empty list leads to the same refusal and the same
// reason as the processor setting.
TEST_F(Encodeur, ListeVideDonneeRefuseCommeLeProcesseur) {
    EncodeurProgramme enc({}, std::vector<std::string>{});
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(gris(64, 48, 50));
    ASSERT_TRUE(attendre([&] { return !enc.disponible(); }));
    EXPECT_EQ(enc.raison(), "réglage « Processeur » : programme en JPEG");
}

TEST_F(Encodeur, AucunEncodeurQuiSOuvre) {
    EncodeurProgramme enc({}, std::vector<std::string>{"h264_inexistant", "h264_autre_inexistant"});
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(gris(64, 48, 50));
    // The end reaches the viewers before the encoder's thread logs the line.
    ASSERT_TRUE(attendre([&] { return recu.compter("fin") == 1 && !capture.messages(Niveau::INFO).empty(); }));
    // The reason shown to callers is short, while the log line also names the encoders tried, in
    // order. Unlike the processor setting, which is a choice and leaves no trace in the log, this
    // failure is logged.
    EXPECT_EQ(enc.raison(), "aucun encodeur matériel : programme en JPEG");
    EXPECT_FALSE(enc.disponible());
    EXPECT_EQ(capture.messages(Niveau::INFO),
              std::vector<std::string>{"Programme H.264 indisponible (aucun encodeur matériel ne s'ouvre : "
                                       "h264_inexistant, h264_autre_inexistant) : retour en JPEG"});
    EXPECT_EQ(recu.compter("init"), 0);
}

// The list is tried in order, and one encoder failing to open is not a refusal as long as a later
// one succeeds.
TEST_F(Encodeur, LeDernierLogicielApresDesMaterielsQuiEchouent) {
    EncodeurProgramme enc({}, std::vector<std::string>{"h264_inexistant", "libx264"});
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(gris(64, 48, 50));
    ASSERT_TRUE(attendre([&] { return enc.images() == 1; }));
    EXPECT_EQ(enc.codec(), "libx264");
    EXPECT_TRUE(enc.disponible());
}

TEST_F(Encodeur, ReposApresLeDernierAbonnePuisRepart) {
    HorlogeEssai horloge;
    // Idle time is measured on the injected clock, while attente_max_s caps the thread's real wait
    // at 5 ms so that it soon notices the clock has moved.
    EncodeurProgramme enc({}, X264, 0.1, "caméra 9", OptionsEncodeur{.horloge = &horloge, .attente_max_s = 0.005});
    Recu recu;
    const auto jeton = enc.relais()->abonner(recu.abonne());
    for (int n = 1; n <= 2; ++n) {
        enc.soumettre(gris(64, 48, 80));
        ASSERT_TRUE(attendre([&] { return enc.images() == n; }));
    }
    ASSERT_EQ(enc.codec(), "libx264");
    ASSERT_EQ(recu.compter("init"), 1);
    enc.relais()->desabonner(jeton);
    horloge.avancer(4.9);
    // Real time for the thread to wake several times and decide wrongly, if it were going to;
    // without it the next check could pass before the thread had looked at the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(fil_existe("caméra 9-h264"));  // not yet REPOS_S without a subscriber
    EXPECT_EQ(enc.codec(), "libx264");
    // Now 5.1 s without a subscriber, against 4.9 s before: the two steps bracket the limit.
    horloge.avancer(0.2);
    ASSERT_TRUE(attendre([&] { return !fil_existe("caméra 9-h264"); }));
    EXPECT_FALSE(enc.codec());

    // A viewer comes back: a new thread opens the encoder again.
    enc.relais()->abonner(recu.abonne());
    for (int n = 3; n <= 4; ++n) {
        enc.soumettre(gris(64, 48, 80));
        ASSERT_TRUE(attendre([&] { return enc.images() == n; }));
    }
    EXPECT_EQ(enc.codec(), "libx264");
    // The reopened encoder sends its own header, released by the fourth picture.
    EXPECT_EQ(recu.compter("init"), 2);
}

TEST_F(Encodeur, FermerArreteLeFilEtUneImageLeRelance) {
    EncodeurProgramme enc({}, X264, 0.1, "caméra 12");
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(gris(64, 48, 80));
    ASSERT_TRUE(attendre([&] { return enc.images() == 1; }));
    enc.fermer();
    EXPECT_TRUE(attendre([&] { return !fil_existe("caméra 12-h264"); }, 2.0));
    EXPECT_FALSE(enc.codec());
    enc.fermer();
    // Closing is not final: the subscription survives it, so the next picture starts a thread
    // again, and the image count goes on from 1 to 2 instead of starting over.
    enc.soumettre(gris(64, 48, 80));
    ASSERT_TRUE(attendre([&] { return enc.images() == 2; }));
    EXPECT_TRUE(fil_existe("caméra 12-h264"));
}

// Subscribers are called on the encoder's own thread, so fermer() is called here from the thread
// it has to stop. If it waited for that thread to end, it would wait for itself. The first
// fragment appears while the second picture is being handled, and that picture must still be
// counted.
TEST_F(Encodeur, UnAbonneQuiFermeDepuisLeFilNeBloquePas) {
    auto enc = std::make_shared<EncodeurProgramme>(LecteurMode{}, X264);
    std::atomic<int> frags{0};
    enc->relais()->abonner([&, e = enc.get()](const std::string& genre, const video::Octets&) {
        if (genre == "frag" && ++frags == 1) e->fermer();
    });
    for (int n = 1; n <= 2; ++n) {
        enc->soumettre(gris(64, 48, 80));
        ASSERT_TRUE(attendre([&] { return enc->images() == n; }));
    }
    EXPECT_EQ(frags.load(), 1);
    EXPECT_TRUE(attendre([&] { return !enc->codec(); }));
}

// A single-channel picture ends the thread but is treated as a fault of that picture, not of the
// encoder: disponible() stays true, and the next BGR picture starts a new thread. The count of 1
// shows that the bad picture was not included.
TEST_F(Encodeur, UneImageQuiNEstPasBGRArreteLeFilSansRefus) {
    EncodeurProgramme enc({}, X264, 0.1, "caméra 13");
    Recu recu;
    enc.relais()->abonner(recu.abonne());
    enc.soumettre(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)));
    EXPECT_TRUE(attendre([&] { return !fil_existe("caméra 13-h264"); }));
    EXPECT_TRUE(enc.disponible());
    enc.soumettre(gris(64, 48, 80));
    ASSERT_TRUE(attendre([&] { return enc.images() == 1; }));
}
