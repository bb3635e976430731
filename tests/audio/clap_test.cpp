// The clap test: its recording on a clock that its sleeps move forward (a recording of 5 s runs
// at once and every slot lands on time), its sound assembly, envelope, description, pictures
// and WAV.
#include "vistrel/audio/clap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "pairs/enfant.hpp"
#include "pairs/horloge_auto.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::audio;
using Octets = std::shared_ptr<const std::vector<unsigned char>>;

// The text "jpeg" and the picture's number stand in for the picture's bytes, so a test can tell
// from `image(2)` being "jpeg2" that a slot kept the picture read for it.
Octets jpeg(int i) {
    const std::string s = "jpeg" + std::to_string(i);
    return std::make_shared<const std::vector<unsigned char>>(s.begin(), s.end());
}

// 0.04 s of stereo sound, as a source delivers it between two pictures.
void son_de_tranche(SourceAudio& s, std::int16_t v) {
    // 1764 frames are 0.04 s at 44 100 Hz, one slot at 25 pictures a second. The vector is twice
    // as long because left and right samples are interleaved.
    std::vector<std::int16_t> b(1764 * 2, v);
    s.ecrire(VueBloc{b, 2});
}

// A recording on a simulated clock, with a source to feed it. The reader given to `demarrer` keeps
// a pointer to this object, so a case has to wait for the end of its recording (`attendre`) before
// the object goes away.
struct Banc {
    // Each sleep lands a nanosecond past its deadline, as a real one does.
    essai::HorlogeAuto horloge{1000.0, 1e-9};
    std::shared_ptr<TestClap> test = std::make_shared<TestClap>(horloge);
    std::shared_ptr<Silence> source = std::make_shared<Silence>();
    // Number of the next picture to be read, passed to `lire`. It runs on from one recording to
    // the next unless a case sets it back to 0.
    int appels = 0;

    // `lire(appel)`: the picture of that call (sound is fed by the default before each one).
    bool lancer(double duree, std::function<Octets(int)> lire = {}, bool avec_source = true) {
        auto* b = this;
        // The default reader writes the sound first, then returns the picture, so block i is
        // stamped at slot i. Block 10 is loud (16000) and the others faint (100), which gives the
        // envelope a known peak.
        auto l = lire ? std::move(lire) : [b](int i) {
            son_de_tranche(*b->source, static_cast<std::int16_t>(i == 10 ? 16000 : 100));
            return jpeg(i);
        };
        return test->demarrer(7, duree, [b, l] { return l(b->appels++); }, avec_source ? source : nullptr, 44100);
    }
    std::string attendre() {
        // The limit is in real time, not on `horloge`, so that a stuck recording ends the wait
        // after 20 s. The state is returned as it is then: "enregistrement" makes the caller's
        // comparison fail.
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (test->decrire()["etat"] == "enregistrement" && std::chrono::steady_clock::now() < fin)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return test->decrire()["etat"];
    }
};

TEST(Clap, ANewTest) {
    TestClap t;
    // Comparing the whole text also fixes the order of the keys, the null camera and the 0.0
    // written as a decimal number.
    EXPECT_EQ(t.decrire().dump(), R"({"etat":"vide","essai":0,"erreur":"","camera_id":null,"duree_s":0.0,"fps":25})");
    EXPECT_EQ(t.image(0), std::nullopt);
    EXPECT_EQ(t.wav(), std::nullopt);
}

TEST(Clap, Recordings) {
    struct Cas {
        const char* nom;
        std::function<void(Banc&)> verifier;
    };
    const std::vector<Cas> cas = {
        {"durées",
         [](Banc& b) {
             // A duration is brought into 5 to 30 s: 2 gives 5 and 45 gives 30. NaN, which
             // compares false with everything, has to come out as 30 too. At 25 pictures a second
             // that makes 125 or 750 pictures.
             for (const auto& [demande, gardee] :
                  std::vector<std::pair<double, double>>{{2, 5}, {45, 30}, {std::nan(""), 30}}) {
                 ASSERT_TRUE(b.lancer(demande));
                 EXPECT_EQ(b.test->duree_s(), gardee);
                 EXPECT_EQ(b.attendre(), "pret");
                 EXPECT_EQ(b.test->decrire()["duree_s"], gardee);
                 EXPECT_EQ(b.test->decrire()["images"].size(), static_cast<std::size_t>(gardee * 25));
                 // The recording is over, so its thread no longer touches the counter, and the
                 // next one numbers its pictures from 0 again.
                 b.appels = 0;
             }
             EXPECT_EQ(b.test->decrire()["essai"], 3);
         }},
        {"un second départ pendant l'enregistrement, un point repris par un autre",
         [](Banc& b) {
             // `lu` tells the test that picture 1 is being read, and `continuer` holds the
             // recorder there. Meanwhile picture 0 is kept, two blocks of sound have been written
             // and the state cannot change.
             Evenement continuer, lu;
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 son_de_tranche(*b.source, 100);
                 if (i == 1) {
                     lu.set();
                     continuer.wait();
                 }
                 return jpeg(i);
             }));
             ASSERT_TRUE(lu.wait_for(10));
             EXPECT_EQ(b.source->clap.load(), b.test);
             // While a recording runs, a second start returns false and a refusal is ignored: the
             // try number, camera 7 and the empty error below must be unchanged.
             EXPECT_FALSE(b.test->demarrer(8, 10, {}, nullptr, 44100));
             b.test->refuser("non");
             const Json d = b.test->decrire();
             EXPECT_EQ(d["essai"], 1);
             EXPECT_EQ(d["camera_id"], 7);
             EXPECT_EQ(d["erreur"], "");
             // One slot out of 125, or 0.04 s out of 5 s, is 0.008.
             EXPECT_EQ(d["progression"], 0.008);
             EXPECT_EQ(d["images"], Json::array({0.0}));
             // Two blocks make 3528 frames, and 3528 / 220 leaves 16 whole envelope steps. The
             // envelope can be read during the recording, while the WAV cannot.
             EXPECT_EQ(d["son"]["enveloppe"].size(), 2u * 1764 / 220);
             EXPECT_EQ(b.test->image(0), "jpeg0");
             EXPECT_EQ(b.test->image(1), std::nullopt);
             EXPECT_EQ(b.test->wav(), std::nullopt);
             auto autre = std::make_shared<TestClap>();
             // The other test takes the source's point while this recording is still held. On
             // ending, the recording may clear the point if it still holds it, but must leave
             // `autre` in place.
             b.source->clap.store(autre);
             continuer.set();
             EXPECT_EQ(b.attendre(), "pret");
             EXPECT_EQ(b.source->clap.load(), autre);
         }},
        {"aucune image",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5, [&](int) -> Octets {
                 son_de_tranche(*b.source, 100);
                 return nullptr;
             }));
             EXPECT_EQ(b.attendre(), "erreur");
             EXPECT_EQ(b.test->decrire()["erreur"], "aucune image de cette caméra");
             // Read as soon as the state has changed, so the recording has to leave the source's
             // point before it publishes its final state.
             EXPECT_EQ(b.source->clap.load(), nullptr);
         }},
        {"aucun son",
         [](Banc& b) {
             // Pictures arrive but there is no source. Without sound the whole try is an error,
             // and the pictures already read are not offered either.
             ASSERT_TRUE(b.lancer(5, jpeg, false));
             EXPECT_EQ(b.attendre(), "erreur");
             const Json d = b.test->decrire();
             EXPECT_EQ(d["erreur"], "aucun son reçu (source audio coupée ?)");
             EXPECT_FALSE(d.contains("images"));
             EXPECT_EQ(b.test->image(0), std::nullopt);
             EXPECT_EQ(b.test->wav(), std::nullopt);
         }},
        {"un lecteur qui échoue après quelques images",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 son_de_tranche(*b.source, 100);
                 // Pictures 0, 1 and 2 were kept before the exception. The try still ends as
                 // "pret", with the message in `erreur`, and what was recorded stays readable.
                 if (i == 3) throw ErreurExecution("caméra fermée");
                 return jpeg(i);
             }));
             EXPECT_EQ(b.attendre(), "pret");
             const Json d = b.test->decrire();
             EXPECT_EQ(d["erreur"], "enregistrement interrompu : caméra fermée");
             EXPECT_EQ(d["images"], Json::array({0.0, 0.04, 0.08}));
             EXPECT_EQ(b.test->image(2), "jpeg2");
             EXPECT_NE(b.test->wav(), std::nullopt);
         }},
        {"un arrêt de 0,5 s rattrapé sans créneau sauté",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 son_de_tranche(*b.source, 100);
                 // Picture 10 is read at 0.40 s and the clock jumps to 0.90 s. Slots 11 (0.44 s)
                 // to 22 (0.88 s) are then overdue, and slot 23 (0.92 s) is the first that can
                 // still be on time.
                 if (i == 10) b.horloge.avancer(0.5);
                 return jpeg(i);
             }));
             EXPECT_EQ(b.attendre(), "pret");
             const Json images = b.test->decrire()["images"];
             ASSERT_EQ(images.size(), 125u);
             // Slots 11 to 22 are read back to back at the end of the stall, then on time again.
             for (int i = 11; i <= 22; ++i) EXPECT_EQ(images[i], 0.9) << i;
             EXPECT_EQ(images[23], 0.92);
             EXPECT_EQ(images[124], 4.96);
         }},
        {"un bloc perdu",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 // Two missing blocks are 2 x 1764 / 44 100 s = 80 ms.
                 if (i != 50 && i != 51) son_de_tranche(*b.source, 100);
                 return jpeg(i);
             }));
             EXPECT_EQ(b.attendre(), "pret");
             EXPECT_EQ(b.test->decrire()["erreur"], "son incomplet : 80 ms perdus");
         }},
        {"deux blocs remis en retard avec le suivant : rien de perdu",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 // Blocks 50 and 51 come along with 52. By then the number of samples matches the
                 // time elapsed again, so the gap counts as lateness and not as loss.
                 if (i == 52)
                     for (int k = 0; k < 3; ++k) son_de_tranche(*b.source, 100);
                 else if (i != 50 && i != 51)
                     son_de_tranche(*b.source, 100);
                 return jpeg(i);
             }));
             EXPECT_EQ(b.attendre(), "pret");
             EXPECT_EQ(b.test->decrire()["erreur"], "");
             ASSERT_NE(b.test->wav(), std::nullopt);
             // A 44-byte header, then 5 s x 44 100 = 220 500 mono samples of two bytes.
             EXPECT_EQ(b.test->wav()->size(), 44u + 2u * 220500);
         }},
        {"un son livré par rafales, complet",
         [](Banc& b) {
             // Blocks delivered so far; the loop below catches up to the current picture. 124 % 3
             // is 1, so without the extra condition blocks 123 and 124 would not be delivered.
             int livres = 0;
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 // Three slices at a time, the last ones at the last picture.
                 if (i % 3 == 2 || i == 124)
                     for (; livres <= i; ++livres) son_de_tranche(*b.source, 100);
                 return jpeg(i);
             }));
             EXPECT_EQ(b.attendre(), "pret");
             EXPECT_EQ(b.test->decrire()["erreur"], "");
             EXPECT_EQ(b.test->wav()->size(), 44u + 2u * 220500);
         }},
        {"10 ms perdus au milieu",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5, [&](int i) {
                 if (i == 50) {
                     // 1323 frames instead of 1764: 441 are missing, which is 10 ms.
                     std::vector<std::int16_t> court(1323 * 2, 100);
                     b.source->ecrire(VueBloc{court, 2});
                 } else {
                     son_de_tranche(*b.source, 100);
                 }
                 return jpeg(i);
             }));
             EXPECT_EQ(b.attendre(), "pret");
             EXPECT_EQ(b.test->decrire()["erreur"], "son incomplet : 10 ms perdus");
         }},
        {"son et enveloppe prêts",
         [](Banc& b) {
             ASSERT_TRUE(b.lancer(5));
             EXPECT_EQ(b.attendre(), "pret");
             const Json d = b.test->decrire();
             EXPECT_EQ(d["erreur"], "");
             EXPECT_FALSE(d.contains("progression"));
             // Block i arrives with picture i: its first sample was 0.04 s earlier.
             EXPECT_EQ(d["son"]["debut_s"], -0.04);
             EXPECT_EQ(d["son"]["pas_s"], 220.0 / 44100);
             const auto& env = d["son"]["enveloppe"];
             // 220 500 / 220 gives 1002 whole steps. Values are relative to the loudest one, block
             // 10, so a faint step is 100 / 16000 = 0.00625, shown as 0.006.
             EXPECT_EQ(env.size(), 125u * 1764 / 220);
             EXPECT_EQ(*std::max_element(env.begin(), env.end()), 1.0);
             EXPECT_EQ(env[0], 0.006);
             EXPECT_EQ(b.test->image(-1), std::nullopt);
             EXPECT_EQ(b.test->image(125), std::nullopt);
         }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc b;
        c.verifier(b);
    }
}

TEST(Clap, SoundAssemblyAndEnvelope) {
    const auto bloc = [](double t, std::vector<std::int16_t> e, int canaux = 1) { return TestClap::Bloc{t, std::move(e), canaux}; };
    const std::vector<std::int16_t> b441(441, 7);
    // A block's time is when it arrived, at its end: the first, 10 ms long, began at 10.000. The
    // second comes at 10.025 instead of 10.020, but the third ends at 10.030, just where 30 ms of
    // sound should.
    const auto s = TestClap::_son_depuis({bloc(10.010, b441), bloc(10.025, b441), bloc(10.030, b441)}, 44100);
    EXPECT_NEAR(s.debut, 10.000, 1e-12);
    EXPECT_EQ(s.mono.size(), 3u * 441);
    EXPECT_EQ(s.perdu_s, 0.0) << "late blocks, the last on time: jitter";
    // Channels are averaged and truncated towards zero: 3.5 gives 3, -0.5 gives 0 and -3.5 gives
    // -3.
    const auto stereo = TestClap::_son_depuis({bloc(1.0, {3, 4, 100, -101, -3, -4}, 2)}, 44100);
    EXPECT_EQ(stereo.mono, (std::vector<std::int16_t>{3, 0, -3}));

    // 1000 samples hold four steps of 220, and the last 120 are dropped. Sample 100 is in step 0
    // and sample 500 in step 2. Peaks are absolute values: 16384 becomes 1.0 and 8192 becomes 0.5.
    std::vector<std::int16_t> mille(1000, 0);
    mille[500] = -16384;
    mille[100] = 8192;
    const auto [pas, env] = TestClap::_enveloppe(mille, 44100);
    EXPECT_EQ(pas, 220.0 / 44100);
    EXPECT_EQ(env, (std::vector<double>{0.5, 0.0, 1.0, 0.0}));
    // Silence has no peak to divide by and must give zeros, not NaN. Fewer samples than one step
    // give an empty envelope.
    EXPECT_EQ(TestClap::_enveloppe(std::vector<std::int16_t>(1000, 0), 44100).second, std::vector<double>(4, 0.0));
    EXPECT_TRUE(TestClap::_enveloppe(std::vector<std::int16_t>(219, 5), 44100).second.empty());
    EXPECT_EQ(TestClap::_enveloppe(std::vector<std::int16_t>(480, 5), 48000).second.size(), 2u);
}

TEST(Clap, TheWavIsOneChannelOfTheRecordedLength) {
    Banc b;
    ASSERT_TRUE(b.lancer(5));
    ASSERT_EQ(b.attendre(), "pret");
    const auto w = b.test->wav();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->size(), 44u + 2u * 125 * 1764);
    EXPECT_EQ(w->substr(0, 4), "RIFF");
    EXPECT_EQ(w->substr(8, 8), "WAVEfmt ");
    // `mkdtemp` writes the folder's name over the X's, so this has to be a modifiable array.
    char modele[] = "/tmp/vistrel-clap-XXXXXX";
    const fs::path dossier = ::mkdtemp(modele);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffprobe opens it.
    std::ofstream(dossier / "son.wav", std::ios::binary) << *w;
    essai::Enfant p({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate,duration_ts",
                     "-of", "default=noprint_wrappers=1", (dossier / "son.wav").string()},
                    {});
    ASSERT_EQ(p.attendre(30), 0) << p.erreurs();
    // ffprobe prints the fields in its own order, not in the order asked for. `duration_ts` is the
    // number of samples here, so a wrong length in the header would show.
    EXPECT_EQ(p.sortie(), "codec_name=pcm_s16le\nsample_rate=44100\nchannels=1\nduration_ts=" + std::to_string(125 * 1764) + "\n");
    fs::remove_all(dossier);
}

}  // namespace
