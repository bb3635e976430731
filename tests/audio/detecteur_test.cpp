// The ambiance detector: its ring fed as a source feeds it, its passes at the test's times with
// a scripted classifier, and its own thread with the tiny model on live tones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <numbers>
#include <thread>

#include "pairs/variable_environnement.hpp"
#include "tests/audio/son_essai.hpp"
#include "tests/audio/yamnet_essai.hpp"
#include "vistrel/audio/ambiance.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/partage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::audio;
using essai::Echantillons;

// Samples the detector needs before a pass measures a level: with one fewer, the pass leaves the
// initial -120 dB.
constexpr std::size_t FENETRE = 42999;

// Goes through the source, so the sound reaches the detector only once a pass has attached it.
// Cases about the ring alone call `alimenter` instead.
void ecrire(SourceAudio& s, const Echantillons& e, int canaux = 1) {
    s.ecrire(VueBloc{std::span<const std::int16_t>(e), canaux});
}

// Scores that the rule reads as this word.
std::vector<float> scores_de(const std::string& mot) {
    // One class raised to 3 among scores of -10 decides the word. Any other word, such as
    // "silence", leaves them all at -10.
    std::vector<float> s(300, -10.f);
    if (mot == "parole") s[PAROLE[0]] = 3.f;
    if (mot == "chant") s[VOIX_CHANTEE[0]] = 3.f;
    return s;
}

// Gives the scores it was told, one call after the other (the last one again when out), and
// counts the calls.
class ClassifieurScripte : public Classifieur {
public:
    std::vector<float> scores(std::span<const float> x16) override {
        ++appels;
        longueur = x16.size();
        // The last scores taken are kept, so an exhausted script goes on giving the same answer.
        // Emptying `script` from a test does not reset `dernier`.
        if (!script.empty()) {
            dernier = script.front();
            script.pop_front();
        }
        return dernier;
    }
    // Adds to the end of the queue: a test that left scores unused clears `script` first, or they
    // would come before the new ones.
    void dire(std::initializer_list<std::vector<float>> s) { script.insert(script.end(), s); }
    std::deque<std::vector<float>> script;
    std::vector<float> dernier = scores_de("silence");
    int appels = 0;
    std::size_t longueur = 0;
};

// A detector without its thread: the test calls the passes itself. A pass takes its time as an
// argument while `etat` reads `horloge`, so a case that checks `depuis_s` has to move the clock as
// well.
struct Banc {
    HorlogeEssai horloge{500.0};
    std::shared_ptr<Silence> source = std::make_shared<Silence>();
    std::shared_ptr<ClassifieurScripte> classifieur = std::make_shared<ClassifieurScripte>();
    std::shared_ptr<DetecteurAmbiance> d;
    explicit Banc(bool avec_classifieur = true, double seuil = -50.0) {
        // The getter holds its own share of the source, so it does not depend on this object's
        // address.
        auto s = source;
        d = std::make_shared<DetecteurAmbiance>([s] { return s; }, seuil,
                                                avec_classifieur ? classifieur : nullptr, nullptr, nullptr, horloge);
    }
    // One pass attaches the detector; then the source's blocks reach it.
    void brancher() { d->analyser(horloge.maintenant()); }
    // 8000 / 32768 is about -12.2 dB, well above the -50 dB threshold, and zeros are far below it.
    // By default a whole window is written, so nothing of the earlier sound remains in the next
    // measure.
    void fort(std::size_t n = FENETRE) { ecrire(*source, Echantillons(n, 8000)); }
    void calme(std::size_t n = FENETRE) { ecrire(*source, Echantillons(n, 0)); }
    std::string passe(double t) { return d->analyser(t); }
};

TEST(Detecteur, Cases) {
    struct Cas {
        const char* nom;
        std::function<void()> verifier;
    };
    const std::vector<Cas> cas = {
        {"rien avant 42 999 échantillons",
         [] {
             Banc b(false);
             b.brancher();
             EXPECT_EQ(b.source->analyse.load(), b.d->auditeur());
             // One sample short of a window: the pass leaves the level at its initial -120 dB. The
             // single sample written later completes the window, and the next pass gives a real
             // level.
             b.fort(FENETRE - 1);
             EXPECT_EQ(b.passe(501), "silence");
             const Json e = b.d->etat();
             EXPECT_EQ(e.dump(), R"({"etat":"silence","depuis_s":0.0,"niveau_db":-120.0,"disponible":false,"raison":""})");
             b.horloge.avancer(2.34);
             // The time is counted from the detector's creation at 500 and rounded to one decimal:
             // 2.34 gives 2.3.
             EXPECT_EQ(b.d->etat()["depuis_s"], 2.3);
             b.fort(1);
             b.passe(502);
             EXPECT_EQ(b.d->etat()["niveau_db"], arrondi(20 * std::log10(8000 / 32768.0 + 1e-12), 1));
         }},
        {"un bloc de 52 920 ou plus",
         [] {
             Banc b;
             Echantillons e(60000);
             // The values show which samples were kept, and the modulo keeps them within 16 bits.
             // Of 60 000 samples the ring holds the last 52 920, so its oldest is number 7080.
             for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::int16_t>(i % 30000);
             b.d->alimenter(VueBloc{e, 1});
             // `ecrit` counts what was received, not what the ring still holds.
             EXPECT_EQ(b.d->ecrit(), 60000);
             const auto anneau = b.d->_dernier(DetecteurAmbiance::TAILLE_ANNEAU);
             ASSERT_TRUE(anneau);
             ASSERT_EQ(anneau->size(), 52920u);
             EXPECT_EQ(anneau->front(), static_cast<float>((60000 - 52920) % 30000) / 32768.f);
             EXPECT_EQ(anneau->back(), static_cast<float>(59999 % 30000) / 32768.f);
             // A block shorter than the ring shifts it.
             b.d->alimenter(VueBloc{Echantillons{1, 2}, 1});
             EXPECT_EQ(*b.d->_dernier(3), (std::vector<float>{anneau->back(), 1 / 32768.f, 2 / 32768.f}));
             // An empty block changes nothing.
             b.d->alimenter(VueBloc{Echantillons{}, 2});
             EXPECT_EQ(b.d->ecrit(), 60002);
         }},
        {"voies opposées et trois voies",
         [] {
             Banc b;
             Echantillons stereo;
             // Channels are averaged, so opposite ones cancel out to 0. Below, (3 + 4 + 8) / 3
             // gives 5, and `ecrit` goes from 10 to 11 because it counts frames, not samples.
             for (int i = 0; i < 10; ++i) stereo.insert(stereo.end(), {16384, -16384});
             b.d->alimenter(VueBloc{stereo, 2});
             EXPECT_EQ(*b.d->_dernier(10), std::vector<float>(10, 0.f));
             b.d->alimenter(VueBloc{Echantillons{3, 4, 8}, 3});
             EXPECT_EQ(b.d->_dernier(1)->back(), 5 / 32768.f);
             EXPECT_EQ(b.d->ecrit(), 11);
         }},
        {"une fenêtre de zéros : -240 dB",
         [] {
             Banc b;
             b.brancher();
             b.calme();
             EXPECT_EQ(b.passe(501), "silence");
             // The 1e-12 added before the logarithm gives zeros a finite level: 20 x log10(1e-12)
             // = -240. That is under the threshold, so the classifier is not called.
             EXPECT_EQ(b.d->etat()["niveau_db"], -240.0);
             EXPECT_EQ(b.classifieur->appels, 0);
         }},
        {"un niveau égal au seuil va au classifieur",
         [] {
             // The threshold is computed as the level is, so the two are exactly equal, and
             // equality is enough to call the classifier.
             Banc b(true, 20 * std::log10(8000 / 32768.0 + 1e-12));
             b.brancher();
             b.fort();
             b.passe(501);
             EXPECT_EQ(b.classifieur->appels, 1);
             // The classifier does not get the 42 999 samples of the window but its own input
             // length, after conversion.
             EXPECT_EQ(b.classifieur->longueur, static_cast<std::size_t>(ECHANTILLONS));
             // A threshold higher by 1e-9 blocks the call. The comparison therefore uses the
             // unrounded level: -12.2, as shown in `etat`, would have passed.
             Banc c(true, 20 * std::log10(8000 / 32768.0 + 1e-12) + 1e-9);
             c.brancher();
             c.fort();
             c.passe(501);
             EXPECT_EQ(c.classifieur->appels, 0);
         }},
        {"du son fort sans classifieur",
         [] {
             Banc b(false);
             b.brancher();
             // Without a classifier the state stays "silence" however loud the sound is, but the
             // level must still follow each window up and down.
             for (int i = 0; i < 3; ++i) {
                 b.fort();
                 EXPECT_EQ(b.passe(501 + i), "silence");
                 EXPECT_GT(b.d->etat()["niveau_db"].get<double>(), -20.0);
                 b.calme();
                 b.passe(501.5 + i);
                 EXPECT_EQ(b.d->etat()["niveau_db"], -240.0);
             }
         }},
        {"confirmer et oublier",
         [] {
             // A new word is taken after two passes in a row that read it. Here 501 reads speech
             // once and the quiet pass at 502 cancels it, so 503 counts as the first again and 504
             // confirms.
             Banc b;
             b.brancher();
             b.fort();
             // Once then silence again: forgotten.
             b.classifieur->dire({scores_de("parole"), scores_de("silence"), scores_de("silence")});
             EXPECT_EQ(b.passe(501), "silence");
             b.calme();
             b.passe(502);
             b.fort();
             // The quiet pass did not use the classifier, so scores for silence are still in the
             // queue and would be read at 503.
             b.classifieur->script.clear();
             b.classifieur->dire({scores_de("parole"), scores_de("parole")});
             EXPECT_EQ(b.passe(503), "silence");
             EXPECT_EQ(b.passe(504), "parole");
             b.horloge.avancer(4.0);  // now 504
             // The state dates from the pass that confirmed it, 504. Counted from the first
             // reading, at 503, this would be 1.0.
             EXPECT_EQ(b.d->etat()["depuis_s"], 0.0);
             b.horloge.avancer(1.25);
             // 1.25 is exact in binary and lies halfway between two decimals; the rounding gives
             // 1.2, not 1.3.
             EXPECT_EQ(b.d->etat()["depuis_s"], 1.2);
             // Alternating chant and silence never confirms either.
             b.calme();
             b.passe(505);  // quiet: "silence" once
             b.fort();
             b.classifieur->dire({scores_de("chant")});
             EXPECT_EQ(b.passe(506), "parole");  // "chant" once
             b.calme();
             EXPECT_EQ(b.passe(507), "parole");  // "silence" once: the count restarts
             b.fort();
             b.classifieur->script.clear();
             // The silence at 507 broke the run begun at 506, so singing needs two more passes:
             // 508 is the first and 509 the second.
             b.classifieur->dire({scores_de("chant"), scores_de("chant")});
             EXPECT_EQ(b.passe(508), "parole");
             EXPECT_EQ(b.passe(509), "chant");
         }},
        {"l'historique : vidé par un passage calme, coupé à trois",
         [] {
             Banc b;
             b.brancher();
             b.fort();
             for (int i = 1; i <= 4; ++i) {
                 b.passe(500 + i);
                 // One score vector is kept per loud pass, three at most: the counts are 1, 2, 3,
                 // 3. The quiet pass at 506 then empties the history.
                 EXPECT_EQ(b.d->scores_gardes(), static_cast<std::size_t>(std::min(i, 3)));
             }
             b.calme();
             b.passe(506);
             EXPECT_EQ(b.d->scores_gardes(), 0u);
             // After a quiet pass, one speech vector alone decides.
             b.fort();
             b.classifieur->script.clear();
             b.classifieur->dire({scores_de("parole"), scores_de("parole")});
             b.passe(507);
             EXPECT_EQ(b.passe(508), "parole");
         }},
        {"depuis_s jamais négatif",
         [] {
             Banc b;
             b.brancher();
             b.fort();
             b.classifieur->dire({scores_de("chant"), scores_de("chant")});
             // The passes are dated 600 and 601 while the clock is still at 500. The difference,
             // -101, has to be shown as 0.0.
             b.passe(600);
             EXPECT_EQ(b.passe(601), "chant");
             EXPECT_EQ(b.d->etat()["depuis_s"], 0.0);
         }},
        {"un point tenu par un autre",
         [] {
             Banc b;
             b.brancher();
             auto autre = std::make_shared<DetecteurAmbiance>([] { return nullptr; });
             // Another detector's listener takes the source's point. Stopping must clear the point
             // only if it is still the detector's own.
             b.source->analyse.store(autre->auditeur());
             b.d->arreter();
             EXPECT_EQ(b.source->analyse.load(), autre->auditeur());
             // Stopped: the getter is not asked again, so nothing is attached any more.
             b.source->analyse.store(nullptr);
             b.passe(501);
             EXPECT_EQ(b.source->analyse.load(), nullptr);
         }},
        {"arrêter détache",
         [] {
             Banc b;
             b.brancher();
             b.d->arreter();
             EXPECT_EQ(b.source->analyse.load(), nullptr);
         }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        c.verifier();
    }
}

TEST(Detecteur, StartsOneThreadAndNeverAfterStopping) {
    // Counts the threads registered under this name in the whole process, so the test compares
    // with `avant` and not with zero.
    auto nombre = [] {
        int n = 0;
        for (const auto& f : fils_enregistres()) n += f.nom == "ambiance";
        return n;
    };
    const auto attendre = [&](int n) {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (nombre() != n && std::chrono::steady_clock::now() < fin) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return nombre();
    };
    const int avant = nombre();
    // With a classifier supplied, the thread has no model to find or download.
    auto c = std::make_shared<ClassifieurScripte>();
    {
        DetecteurAmbiance d([] { return nullptr; }, -50.0, c);
        d.demarrer();
        d.demarrer();
        EXPECT_EQ(attendre(avant + 1), avant + 1);
        // The count is already right here; the pause gives a second thread, wrongly started by the
        // second call, time to register and be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(nombre(), avant + 1);
        d.arreter();
        EXPECT_EQ(attendre(avant), avant);
        d.demarrer();
    }
    // Stopping before any start also has to be final: the later `demarrer` must leave the count
    // unchanged.
    DetecteurAmbiance d([] { return nullptr; }, -50.0, c);
    d.arreter();
    d.demarrer();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nombre(), avant);
}

// The download is announced only when it really starts: a refusal before it (an installed
// engine, no address) is said alone.
TEST(Detecteur, WithoutAModelItSaysWhy) {
    using Commence = std::function<void()>;
    struct Cas {
        DetecteurAmbiance::Telecharger telecharger;  // none: the engine's own
        std::string raison;
        bool annonce;
    };
    char modele[] = "/tmp/vistrel-detecteur-XXXXXX";
    const fs::path dossier = ::mkdtemp(modele);
    // A new, empty data folder, so that the result does not depend on what the machine already has
    // in its own.
    essai::Variable donnees("VISTREL_DATA_DIR", dossier.c_str());
    essai::Variable installe("VISTREL_BUNDLED_MODELS", nullptr);
    // Makes a message longer than the limit. The expected text keeps "é" and 119 x's, so the cut
    // is at 120 characters: "é" counts as one, though it takes two bytes in UTF-8.
    const std::string longue(200, 'x');
    const std::vector<Cas> cas = {
        {{}, "Détection parole / chant indisponible : Modèle audio : téléchargement non configuré", false},
        {[](const Commence&) -> fs::path { throw ErreurExecution("Modèle audio : téléchargement non configuré"); },
         "Détection parole / chant indisponible : Modèle audio : téléchargement non configuré", false},
        {[&](const Commence& commence) -> fs::path {
             commence();
             throw ErreurValeur("é" + longue);
         },
         "Détection parole / chant indisponible : é" + longue.substr(0, 119), true},
        {[&](const Commence& commence) {
             // The download succeeds as far as the detector can tell, but the path does not exist.
             // The failure comes from loading the model, after the announcement.
             commence();
             return dossier / "absent" / "yamnet.onnx";
         },
         "Détection parole / chant indisponible : Modèle ONNX introuvable : " + (dossier / "absent" / "yamnet.onnx").string(),
         true},
    };
    for (const auto& c : cas) {
        std::vector<std::string> page;
        // Messages come from the detector's thread while the test reads `page`. Both objects are
        // declared before the detector, whose callback refers to them.
        std::mutex m;
        auto d = std::make_shared<DetecteurAmbiance>(
            [] { return nullptr; }, -50.0, nullptr,
            [&](const std::string& niveau, const std::string& message) {
                std::lock_guard l(m);
                page.push_back(niveau + " " + message);
            },
            c.telecharger);
        d->demarrer();
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The reason is empty at first; `rfind` with position 0 tests for a prefix, so the loop
        // waits for the final sentence. `page` is compared right after, so the message has to be
        // sent before the reason can be read.
        while (d->etat()["raison"].get<std::string>().rfind("Détection", 0) != 0 && std::chrono::steady_clock::now() < fin)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(d->etat()["raison"], c.raison);
        EXPECT_EQ(d->etat()["disponible"], false);
        std::vector<std::string> attendu;
        if (c.annonce) attendu.push_back("info Détection parole / chant : téléchargement du modèle (14 Mo)");
        attendu.push_back("warn " + c.raison);
        std::lock_guard l(m);
        EXPECT_EQ(page, attendu) << c.raison;
        d->arreter();
    }
    fs::remove_all(dossier);
}

// Scores of speech from the low mel bands and of singing from the high ones: a band's mean
// log-mel over the patch, scaled so that a quiet patch stays under the floor.
essai::yamnet::Modele modele_bandes() {
    auto m = essai::yamnet::modele_nul();
    const auto bandes = [&](int classe, int de, int a) {
        // The weights over 96 time steps and the chosen bands add up to 3, so the sum is three
        // times the mean log-mel. With the bias, a mean of -6.9078 scores -3 and a mean of -5.9078
        // scores 0.
        const float w = 3.0f / (96.0f * static_cast<float>(a - de + 1));
        for (int t = 0; t < 96; ++t)
            for (int j = de; j <= a; ++j) m.poids[static_cast<std::size_t>(classe) * essai::yamnet::ENTREES + t * 64 + j] = w;
        m.biais[classe] = 3.0f * 6.9078f - 3.0f;
    };
    // Has to come before the two calls to `bandes`, which replace this bias for their own class.
    for (auto& b : m.biais) b = -10.f;
    bandes(PAROLE[0], 0, 9);
    bandes(VOIX_CHANTEE[0], 36, 47);
    return m;
}

// Writes a tone into whichever source is current, ten times faster than real time.
class Alimentation {
public:
    explicit Alimentation(std::shared_ptr<SourceAudio> s) : source_(std::move(s)) {
        // The thread uses the other members, so it is started in the constructor's body, once they
        // are initialised.
        fil_ = std::thread([this] {
            // Runs on from block to block, so the sine has no jump at the joins while the
            // frequency stays the same.
            std::int64_t i = 0;
            while (!fin_) {
                // 4410 samples are 0.1 s of sound at 44 100 Hz, written about every 10 ms.
                Echantillons bloc(4410);
                const double f = frequence_.load();
                for (auto& v : bloc) v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * f * static_cast<double>(i++) / TAUX));
                source_.load()->ecrire(VueBloc{bloc, 1});
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // The thread must be joined before the members go: it reads them, and destroying a
    // `std::thread` that is still joinable ends the program.
    ~Alimentation() {
        fin_ = true;
        fil_.join();
    }
    // Called while the thread is writing, hence the shared pointer and the atomic. A block already
    // made at the old frequency may still reach the new source.
    void jouer(double f, std::shared_ptr<SourceAudio> s) {
        source_.store(std::move(s));
        frequence_ = f;
    }

private:
    PointeurPartage<SourceAudio> source_;
    std::atomic<double> frequence_{300.0};
    std::atomic<bool> fin_{false};
    std::thread fil_;
};

TEST(Detecteur, TheThreadHearsSpeechThenSingingOnANewSource) {
    char modele[] = "/tmp/vistrel-detecteur-XXXXXX";
    const fs::path dossier = ::mkdtemp(modele);
    auto classifieur = std::make_shared<ClassifieurYamnet>(essai::yamnet::ecrire(dossier, modele_bandes()));
    auto premiere = std::make_shared<Silence>();
    auto seconde = std::make_shared<Silence>();
    std::shared_ptr<SourceAudio> courante = premiere;
    // Guards `courante`: the detector's thread reads it through the getter while the test replaces
    // it.
    std::mutex m;
    auto d = std::make_shared<DetecteurAmbiance>(
        [&] {
            std::lock_guard l(m);
            return courante;
        },
        -50.0, classifieur);
    const auto depuis = [](std::chrono::steady_clock::time_point debut) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    };
    // Returns the time waited. A condition that is not met gives 5 s or more, which fails the
    // limits of 1 and 2 s below.
    const auto attendre = [&](auto&& fait) {
        const auto debut = std::chrono::steady_clock::now();
        while (!fait() && depuis(debut) < 5.0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return depuis(debut);
    };
    // The tone starts for the detector when its source is attached, at the next pass.
    {
        Alimentation a(premiere);
        d->demarrer();
        EXPECT_LT(attendre([&] { return premiere->analyse.load() == d->auditeur(); }), 1.0);
        // Ten blocks, about 0.1 s of real time, fill a window; the remaining margin is for the two
        // passes that confirm the word. The 300 Hz tone falls in the low bands, which this model
        // reads as speech.
        EXPECT_LT(attendre([&] { return d->etat()["etat"] == "parole"; }), 2.0);
        {
            // The lock is released before the waits below; held longer, it would block the getter,
            // and the detector could not move to the new source.
            std::lock_guard l(m);
            courante = seconde;
        }
        a.jouer(3000.0, seconde);
        EXPECT_LT(attendre([&] { return seconde->analyse.load() == d->auditeur(); }), 1.0);
        EXPECT_LT(attendre([&] { return d->etat()["etat"] == "chant"; }), 2.0);
        // The previous source's point is left as it was.
        EXPECT_EQ(premiere->analyse.load(), d->auditeur());
        d->arreter();
    }
    // Stopping clears the point of the source in use.
    EXPECT_EQ(seconde->analyse.load(), nullptr);
    // The detector shares the classifier, so both are let go before the folder that holds the
    // model is removed.
    d.reset();
    classifieur.reset();
    fs::remove_all(dossier);
}

}  // namespace
