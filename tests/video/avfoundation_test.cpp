/*
 * Runs the USB camera source against a fake capture input, so neither a camera nor macOS is
 * needed. The fake hands out FFmpeg test pictures, and the tests set what it lists, which modes it
 * refuses, how long an opening hangs and how many packets the decoding thread may take. Device
 * filtering and mode choice are checked first, then the opening with a time limit, then the source
 * built on both. Openings are shared through a static registry by key, so each test that leaves
 * one running uses its own key or camera name; reusing one could hand a test another's opening.
 */
#include "vistrel/video/avfoundation.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <tuple>

#include "video/essai_video.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"

using namespace vistrel;
using namespace vistrel::video;
using essai_video::attendre_que;
using essai_video::Niveau;

namespace {

// The registry of threads covers the whole process, so an opening left by an earlier test is
// counted too. Callers compare with a count taken beforehand instead of expecting a fixed number.
int fils_ouverture() {
    int n = 0;
    for (const auto& f : fils_enregistres()) n += f.nom == "usb-ouverture";
    return n;
}

// A latch the test opens once.
class Loquet {
public:
    void ouvrir() {
        std::lock_guard l(m_);
        ouvert_ = true;
        // Several threads can wait on one latch, for example when two attempts run the same
        // opening function, so all are woken.
        cv_.notify_all();
    }
    // Closing wakes nobody and stops nobody who has already passed; it holds the threads that
    // arrive afterwards.
    void fermer() {
        std::lock_guard l(m_);
        ouvert_ = false;
    }
    void attendre() {
        std::unique_lock l(m_);
        // Counted under the mutex before the wait begins, so a test that sees a count above zero
        // knows a thread has arrived and found the latch closed. The counter is atomic because
        // tests read it without the mutex.
        if (!ouvert_) ++retenus;
        cv_.wait(l, [&] { return ouvert_; });
    }
    std::atomic<int> retenus{0};  // waits that found it closed

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ouvert_ = false;
};

// A capture input made of FFmpeg's lavfi: testsrc2 at the mode asked, in nv12, for the modes it
// accepts; the others fail with `refus`. Openings may wait on a latch; packets are handed out only
// as the test allows (EAGAIN otherwise), so the decoding thread's pace is the test's.
class EntreeEssai final : public EntreeCapture {
public:
    std::vector<SourceListee> liste;
    std::optional<std::string> echec_liste;
    std::set<std::tuple<int, int, std::string>> acceptes;  // empty: every mode
    int refus = EINVAL;
    std::optional<int> erreur_fixe;  // every opening fails with this errno
    std::shared_ptr<Loquet> loquet;  // openings wait on it when set
    Loquet lecture;                          // reads wait on it while it is closed
    std::atomic<int> erreur_lecture{0};      // reads allowed fail with it when not 0

    std::vector<SourceListee> sources() override {
        // Counted before a possible failure, so a listing that throws still shows as an attempt.
        ++listes;
        if (echec_liste) throw ErreurExecution(*echec_liste);
        return liste;
    }

    EntreeAV ouvrir(const std::string& nom, const OptionsAV& options) override {
        {
            // The attempt is recorded before the latch and before any refusal, so the list also
            // holds openings that hang or fail. The lock ends with this block: a test can then
            // read the list while the opening is still held on the latch.
            std::lock_guard l(m_);
            ouvertures_.emplace_back(nom, options);
        }
        if (loquet) loquet->attendre();
        // This failure comes before the options are looked at, so it hits every mode alike,
        // whatever `acceptes` holds.
        if (erreur_fixe) throw ErreurAV(AVERROR(*erreur_fixe), nom);
        // `at` throws if the source leaves an option out, so a missing size or rate fails the test
        // instead of falling back to a default.
        const std::string taille = options.at("video_size");
        const auto x = taille.find('x');
        // For "64x48" the separator is at position 2, which gives l = 64 and h = 48.
        const int l = std::stoi(taille.substr(0, x)), h = std::stoi(taille.substr(x + 1));
        const std::string cadence = options.at("framerate");
        // The rate is compared as text: with {1920, 1080, "50"} accepted, a request for "30" is
        // refused, and so would be "50.00".
        if (!acceptes.empty() && !acceptes.count({l, h, cadence})) throw ErreurAV(AVERROR(refus), nom);
        return ouvrir_entree_format("lavfi", "testsrc2=size=" + taille + ":rate=" + cadence + ",format=nv12", {}, 10.0);
    }

    int lire(EntreeAV& entree, AVPacket* paquet) override {
        // The gate is passed before the mutex is taken, so the test can still call permettre()
        // while the decoding thread is held here.
        lecture.attendre();
        {
            std::lock_guard l(m_);
            // With no permission left the refusal is counted, which is how the test learns that
            // the thread has come back. A permission of -1 fails both tests on its value and is
            // never used up.
            if (permis_ == 0) {
                ++attentes_;
                return AVERROR(EAGAIN);
            }
            if (permis_ > 0) --permis_;
        }
        // The injected error is reached by permitted reads alone. While the permission is 0 the
        // thread keeps getting EAGAIN, so a test must also call permettre() to make the error
        // appear.
        if (const int r = erreur_lecture.load()) return r;
        return EntreeCapture::lire(entree, paquet);
    }

    // Lets `n` more packets through (negative: all) and returns the count of refused reads so far.
    int permettre(int n) {
        std::lock_guard l(m_);
        // The new value replaces what was left instead of adding to it. It is set under the same
        // lock that reads the count, so a later refusal can only come once the packets allowed
        // here have been asked for.
        permis_ = n < 0 ? -1 : n;
        return attentes_;
    }
    // True once the decoding thread came back for a packet after those allowed were decoded.
    bool apres(int attentes) {
        std::lock_guard l(m_);
        // An equal count means no read has been refused since permettre() returned, so the
        // permitted packets may still be in decoding.
        return attentes_ > attentes;
    }
    std::vector<std::pair<std::string, OptionsAV>> ouvertures() {
        // A copy is returned, so the test can walk through it while an opening thread adds another
        // entry.
        std::lock_guard l(m_);
        return ouvertures_;
    }
    std::atomic<int> listes{0};
    // A latch starts closed; left that way, the first read would block until some test opened it.
    EntreeEssai() { lecture.ouvrir(); }

private:
    std::mutex m_;
    // Reads still allowed: 0 refuses them, -1 puts no limit. The start at 0 means an opened source
    // gives no image until the test asks for one.
    int permis_ = 0;
    int attentes_ = 0;
    std::vector<std::pair<std::string, OptionsAV>> ouvertures_;
};

SourceListee video_(const std::string& appareil, const std::string& description) {
    return {appareil, description, std::vector<std::string>{"video"}};
}

// Gives the same authorisation state whatever it is asked about; nullopt stands for a state that
// could not be determined.
AvfSource::Autorisation etat(std::optional<std::string> e) {
    return [e](std::string_view) { return e; };
}

// These delays are long enough for the test input to open and stop within them. A test that needs
// a time-out lowers a single one, such as ouverture_s or fermeture_s to 0.05.
DelaisAvf courts() { return DelaisAvf{.ouverture_s = 5.0, .garde_s = 5.0, .fermeture_s = 2.0, .pause_s = 0.001}; }

// An exception_ptr can only be inspected by throwing it again, and it must not be null, so callers
// check that first. Anything other than an ErreurOS gives 0.
int errno_de_cause(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ErreurOS& x) {
        return x.code_errno();
    } catch (...) {
        return 0;
    }
}

// An empty result means that the opening succeeded, and the source is then left open for the
// caller to close.
std::string message_de(AvfSource& s) {
    try {
        s.open();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Fixture for the tests that open a source; the log they search, journal_, comes from its base
// class.
class Avf : public essai_video::Essai {};

}  // namespace

// ---- device list, index, modes -----------------------------------------------------------------

TEST(ListeAppareils, FiltrageDansLOrdreDeFFmpeg) {
    EntreeEssai e;
    e.liste = {video_("0", "FaceTime HD Camera"),
               video_("1", "  USB Camera  "),
               video_("2", "Capture screen 0"),
               {"3", "MacBook Pro Microphone", std::vector<std::string>{"audio"}},
               video_("4", "capture SCREEN 12"),
               video_("5", "Capture screen"),
               video_("6", "Capture screen 0 bis"),
               video_("7", "   "),
               {"8", std::nullopt, std::vector<std::string>{"video"}},
               video_("x", "Caméra sans numéro"),
               {"9", "Sans médias", std::nullopt},
               {"10", "Médias vides", std::vector<std::string>{}},
               video_("11", "FaceTime HD Camera")};
    // A screen is dropped when its whole name is "Capture screen" and a number, in any case, so 2
    // and 4 go while 5 and 6 stay. Blank or absent names, a non-numeric index and devices without
    // a video medium go too. Names are trimmed, and two cameras with the same name are both kept,
    // since their indexes tell them apart.
    EXPECT_EQ(lister(e), (std::vector<EntreeAppareil>{{0, "FaceTime HD Camera"},
                                                       {1, "USB Camera"},
                                                       {5, "Capture screen"},
                                                       {6, "Capture screen 0 bis"},
                                                       {11, "FaceTime HD Camera"}}));
    // A listing that fails must reach the caller as an error; an empty list would read as "no
    // camera connected".
    e.echec_liste = "liste impossible";
    EXPECT_THROW(lister(e), ErreurExecution);
}

TEST(ListeAppareils, SansEntreeAvfoundationUnePhraseFrancaise) {
    ASSERT_FALSE(format_entree_present("avfoundation")) << "Debian's libavdevice has no avfoundation input";
    try {
        // Called without an argument, lister() goes to the real input, so the missing format has
        // to surface as an error that names it.
        lister();
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_NE(std::string(e.what()).find("« avfoundation »"), std::string::npos) << e.what();
    }
}

TEST(ListeAppareils, ChoisirIndex) {
    const std::vector<EntreeAppareil> c = {{0, "Cam"}, {1, "Autre"}, {2, "Cam"}};
    // Without a name the index is taken as given, and is not checked against the list, even an
    // empty one.
    EXPECT_EQ(choisir_index("", 3, c), 3);
    EXPECT_EQ(choisir_index("", 3, {}), 3);
    // Index 2 already carries the name asked, so it wins over the first match at 0. With index 5,
    // which no camera has, the first match is taken instead. Case matters in names, so "cam" finds
    // nothing.
    EXPECT_EQ(choisir_index("Cam", 2, c), 2);
    EXPECT_EQ(choisir_index("Cam", 5, c), 0);
    EXPECT_EQ(choisir_index("cam", 0, c), std::nullopt);
    EXPECT_EQ(choisir_index("Autre", 0, c), 1);
}

TEST(ListeAppareils, EchelleDesModes) {
    struct Cas {
        int l, h;
        double fps;
        std::size_t n;
    };
    // The counts are sizes times rates, with what was asked counted once if the ladder already
    // holds it. 1280x720 at 30 gives 3 x 8 = 24; a rate of 12 is a ninth, giving 27. 1024x576 is a
    // fourth size: 4 x 8 = 32, or 4 x 9 = 36 at 12.
    for (const Cas& c : {Cas{1280, 720, 30, 24}, Cas{1280, 720, 12, 27}, Cas{1024, 576, 30, 32},
                         Cas{1024, 576, 12, 36}, Cas{1920, 1080, 29.97, 24}}) {
        EXPECT_EQ(_modes(c.l, c.h, c.fps).size(), c.n) << c.l << "x" << c.h << "@" << c.fps;
    }
    const auto m = _modes(1280, 720, 30);
    EXPECT_EQ(m[0], (Mode{1280, 720, 30}));
    // All the rates of one size come before the next size, so with eight rates the second size
    // starts at 8 and the third at 16. The size asked is thus kept as long as some rate works.
    EXPECT_EQ(m[1], (Mode{1280, 720, 29.97}));
    EXPECT_EQ(m[2], (Mode{1280, 720, 25}));
    EXPECT_EQ(m[8], (Mode{1920, 1080, 30}));
    EXPECT_EQ(m[16], (Mode{640, 480, 30}));
    const auto n = _modes(1024, 576, 12);
    EXPECT_EQ(n[1], (Mode{1024, 576, 30}));
    // Here the extra rate of 12 leads a block of nine, so 15 closes the first block at 8 and the
    // next size starts at 9.
    EXPECT_EQ(n[8], (Mode{1024, 576, 15}));
    EXPECT_EQ(n[9], (Mode{1920, 1080, 12}));
    const auto p = _modes(1920, 1080, 29.97);
    // A standard rate that was asked for moves to the front, and the others follow in their usual
    // order.
    EXPECT_EQ(p[0], (Mode{1920, 1080, 29.97}));
    EXPECT_EQ(p[1], (Mode{1920, 1080, 30}));
}

TEST(ListeAppareils, CadenceEtRefus) {
    for (const auto& [fps, texte] : std::vector<std::pair<double, std::string>>{
             {30, "30"}, {60.0, "60"}, {25.0, "25"}, {29.97, "29.97"}, {59.94, "59.94"}, {23.976, "23.98"},
             {12.5, "12.50"}}) {
        // Whole rates carry no decimals and the others have two, so 23.976 becomes "23.98" and
        // 12.5 becomes "12.50". This text is what the input receives as its framerate.
        EXPECT_EQ(_cadence(fps), texte) << fps;
    }
    // EIO and EINVAL count as a refused mode, after which the next mode is worth trying. Other
    // errors concern the device itself, and going through the ladder would only repeat them.
    EXPECT_TRUE(_format_refuse(ErreurAV(AVERROR(EIO))));
    EXPECT_TRUE(_format_refuse(ErreurAV(AVERROR(EINVAL))));
    EXPECT_FALSE(_format_refuse(ErreurAV(AVERROR(EBUSY))));
    EXPECT_FALSE(_format_refuse(ErreurAV(AVERROR(ENOENT))));
    EXPECT_FALSE(_format_refuse(ErreurAV(AVERROR_EOF)));
    EXPECT_FALSE(_format_refuse(ErreurExecution("sans numéro")));
    EXPECT_FALSE(_format_refuse(std::runtime_error("autre")));
}

// ---- bounded opening ---------------------------------------------------------------------------

namespace {

// An opened resource whose release the test counts.
struct Jeton {
    int valeur = 0;
    std::shared_ptr<std::atomic<int>> fermetures;
    Jeton(int v, std::shared_ptr<std::atomic<int>> f) : valeur(v), fermetures(std::move(f)) {}
    // The counter pointer leaves the source empty, so a moved-from token adds nothing when
    // destroyed and one resource counts as one release. Declaring the moves also removes copying,
    // which keeps a single owner.
    Jeton(Jeton&& o) noexcept : valeur(o.valeur), fermetures(std::move(o.fermetures)) {}
    // Assignment swaps in the new counter without touching the old one; releases are counted by
    // destruction alone.
    Jeton& operator=(Jeton&& o) noexcept {
        valeur = o.valeur;
        fermetures = std::move(o.fermetures);
        return *this;
    }
    ~Jeton() {
        if (fermetures) ++*fermetures;
    }
};
using O = Ouverture<Jeton>;

struct Ouvreur {
    std::shared_ptr<std::atomic<int>> appels = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> fermetures = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Loquet> loquet;  // the opening waits on it when set
    bool echoue = false;
    O::Fonction fonction() const {
        // Everything is captured by value, with shared counters, because the opening may outlive
        // the attempt that started it. Later changes to `loquet` or `echoue` do not affect a
        // function already made.
        return [a = appels, f = fermetures, l = loquet, e = echoue] {
            // The call's number becomes the token's value, so a test can tell which call produced
            // the token it received.
            const int n = ++*a;
            if (l) l->attendre();
            if (e) throw ErreurAV(AVERROR(EIO), "essai");
            return Jeton(n, f);
        };
    }
};

// An empty result means that the opening finished in time; its token is then dropped here and
// counted as released. Errors other than the time-out pass through.
std::string message_attente(const std::string& cle, const O::Fonction& f, double delai, double garde) {
    try {
        O::attendre(cle, f, delai, garde);
    } catch (const ErreurDelaiOuverture& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(OuvertureBornee, FinieDansLeDelai) {
    Ouvreur o;
    const int avant = fils_ouverture();
    Jeton j = O::attendre("ob-fini", o.fonction(), 2.0, 5.0);
    EXPECT_EQ(j.valeur, 1);
    EXPECT_FALSE(O::en_cours("ob-fini"));
    EXPECT_TRUE(attendre_que([&] { return fils_ouverture() == avant; })) << "the thread ends once its outcome is taken";
    // The token is still held here, so a release counted now would mean it had been closed on its
    // way from the opening thread.
    EXPECT_EQ(*o.fermetures, 0);
}

TEST(OuvertureBornee, ReussiteTardiveRepriseDansLaGarde) {
    Ouvreur o;
    o.loquet = std::make_shared<Loquet>();
    EXPECT_EQ(message_attente("ob-tard", o.fonction(), 0.05, 5.0), "ouverture de ob-tard toujours en cours");
    EXPECT_TRUE(O::en_cours("ob-tard"));
    o.loquet->ouvrir();
    // A second opener with its own counters shows which function ran: a resumed opening leaves
    // these at 0.
    Ouvreur autre;
    Jeton j = O::attendre("ob-tard", autre.fonction(), 2.0, 5.0);
    EXPECT_EQ(j.valeur, 1);
    EXPECT_EQ(*o.appels, 1);
    EXPECT_EQ(*autre.appels, 0) << "the running opening is resumed, not started again";
    EXPECT_FALSE(O::en_cours("ob-tard"));
    Jeton k = O::attendre("ob-tard", autre.fonction(), 2.0, 5.0);
    EXPECT_EQ(*autre.appels, 1) << "the next attempt starts a new opening";
}

TEST(OuvertureBornee, PersonneDansLaGardeLaRessourceEstRendue) {
    Ouvreur o;
    o.loquet = std::make_shared<Loquet>();
    // With a guard of only 0.1 s and nobody coming back, the finished resource has to be released
    // instead of waiting for a caller.
    EXPECT_FALSE(message_attente("ob-garde", o.fonction(), 0.02, 0.1).empty());
    o.loquet->ouvrir();
    EXPECT_TRUE(attendre_que([&] { return *o.fermetures == 1; })) << "the guard closes what nobody collected";
    EXPECT_FALSE(O::en_cours("ob-garde"));
    Ouvreur autre;
    // The value 1 comes from this opener's own first call, so the key was free again and no closed
    // resource was handed out.
    EXPECT_EQ(O::attendre("ob-garde", autre.fonction(), 2.0, 0.1).valeur, 1);
    EXPECT_EQ(*autre.appels, 1);
}

TEST(OuvertureBornee, EchecTardifRenduALaTentativeSuivante) {
    Ouvreur o;
    o.loquet = std::make_shared<Loquet>();
    o.echoue = true;
    EXPECT_FALSE(message_attente("ob-echec", o.fonction(), 0.02, 5.0).empty());
    o.loquet->ouvrir();
    Ouvreur autre;
    try {
        O::attendre("ob-echec", autre.fonction(), 2.0, 5.0);
        FAIL();
    } catch (const ErreurAV& e) {
        EXPECT_EQ(e.code_errno(), EIO) << "the opening's own error, its kind and code kept";
    }
    EXPECT_EQ(*autre.appels, 0);
    // The late error is delivered once; after that the key is free, and this attempt makes a real
    // call.
    EXPECT_EQ(O::attendre("ob-echec", autre.fonction(), 2.0, 5.0).valeur, 1);
}

TEST(OuvertureBornee, JamaisRevenueUnSeulFilParCle) {
    Ouvreur o;
    o.loquet = std::make_shared<Loquet>();
    // A leftover thread ending during the loop would lower the count and spoil the comparison with
    // avant + 1. The result is ignored because the count taken next serves as the base anyway.
    attendre_que([] { return fils_ouverture() == 0; }, 5.0);  // earlier tests' openings have ended
    const int avant = fils_ouverture();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(message_attente("ob-jamais", o.fonction(), 0.02, 5.0), "ouverture de ob-jamais toujours en cours");
    }
    EXPECT_EQ(*o.appels, 1);
    EXPECT_EQ(fils_ouverture(), avant + 1);
    o.loquet->ouvrir();  // lets the thread end with the test
    EXPECT_EQ(O::attendre("ob-jamais", o.fonction(), 2.0, 5.0).valeur, 1);
}

TEST(OuvertureBornee, DeuxAttentesSurUneOuverture) {
    Ouvreur premiere;
    premiere.loquet = std::make_shared<Loquet>();
    Ouvreur seconde;
    std::optional<int> a, b;
    std::thread t1([&] { a = O::attendre("ob-deux", premiere.fonction(), 5.0, 5.0).valeur; });
    // The second thread starts once the first function is running, so the key already has an
    // opening when it arrives.
    ASSERT_TRUE(attendre_que([&] { return *premiere.appels == 1; }));
    std::thread t2([&] { b = O::attendre("ob-deux", seconde.fonction(), 5.0, 5.0).valeur; });
    // The pause gives the second thread time to join the wait. Should it come later, it starts its
    // own opening and the sum checked below is still 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    premiere.loquet->ouvrir();
    t1.join();
    t2.join();
    ASSERT_TRUE(a && b);
    // One took the first opening; the other found it taken and waited on a new one, started with
    // its own function or, when it took the first, with the other's.
    EXPECT_EQ(*premiere.appels + *seconde.appels, 2);
}

TEST(OuvertureBornee, DelaiNul) {
    Ouvreur o;
    o.loquet = std::make_shared<Loquet>();
    EXPECT_EQ(message_attente("ob-zero", o.fonction(), 0.0, 5.0), "ouverture de ob-zero toujours en cours");
    o.loquet->ouvrir();
    std::optional<int> v;
    // A delay of zero never waits for the opening, so the test has to poll. The tries that time
    // out resume the same opening, which is why a single call is counted at the end.
    ASSERT_TRUE(attendre_que([&] {
        try {
            v = O::attendre("ob-zero", o.fonction(), 0.0, 5.0).valeur;
            return true;
        } catch (const ErreurDelaiOuverture&) {
            return false;
        }
    }));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(*o.appels, 1);
}

// ---- the source --------------------------------------------------------------------------------

TEST(SourceAvf, ConstructionEtLibelle) {
    AvfSource d;
    EXPECT_EQ(d.appareil(), "");
    EXPECT_EQ(d.index(), 0);
    EXPECT_EQ(d.width(), 1280);
    EXPECT_EQ(d.height(), 720);
    EXPECT_EQ(d.fps(), 30.0);
    EXPECT_EQ(d._libelle(), "#0");
    EXPECT_EQ(d.cle(), "#0");
    EXPECT_EQ(d.nom(), "#0");
    EXPECT_EQ(d.size(), std::make_pair(0, 0));
    // Spaces around the name are dropped before it serves as key and label; the key is the bare
    // name, while the label adds the quotes.
    AvfSource n("  HD Webcam ");
    EXPECT_EQ(n.appareil(), "HD Webcam");
    EXPECT_EQ(n._libelle(), "« HD Webcam »");
    EXPECT_EQ(n.cle(), "HD Webcam");
    AvfSource c("Cam\x1b[31m\n");
    EXPECT_EQ(c._libelle(), "« Cam\\x1b[31m »") << "control characters never reach a log line";
    // Without a name, the index is what identifies the camera.
    AvfSource sans(std::string(), 3);
    EXPECT_EQ(sans._libelle(), "#3");

    struct Cas {
        int l, h;
        double fps;
        const char* reglage;
    };
    // NaN and infinity have their own cases because a plain test for fps <= 0 lets both through.
    // The message must name the setting at fault.
    for (const Cas& k : {Cas{0, 720, 30, "width"}, Cas{1280, -1, 30, "height"}, Cas{1280, 720, 0, "fps"},
                         Cas{1280, 720, std::nan(""), "fps"}, Cas{1280, 720, INFINITY, "fps"}}) {
        try {
            AvfSource s("x", 0, k.l, k.h, k.fps);
            ADD_FAILURE() << k.reglage;
        } catch (const ErreurValeur& e) {
            EXPECT_NE(std::string(e.what()).find(k.reglage), std::string::npos) << e.what();
        }
    }
}

TEST_F(Avf, RefusDeMacOSAvantToutAcces) {
    for (const auto& [acces, attendu] : std::vector<std::pair<std::string, std::string>>{
             {"refusee", "Caméra USB « Cam » : accès refusé par macOS — autorisez Tessarine Studio dans Réglages "
                         "Système › Confidentialité et sécurité › Caméra"},
             {"restreinte", "Caméra USB « Cam » : accès bloqué par un profil de gestion ou le contrôle parental "
                            "(Réglages Système › Confidentialité et sécurité › Caméra)"}}) {
        auto e = std::make_shared<EntreeEssai>();
        e->liste = {video_("0", "Cam")};
        // The camera is present in the list, so the authorisation state is the one thing that can
        // make this opening fail.
        AvfSource s("Cam", 0, 1280, 720, 30, e, etat(acces), courts());
        try {
            s.open();
            FAIL();
        } catch (const ErreurPermission& x) {
            EXPECT_EQ(std::string(x.what()), attendu);
        }
        EXPECT_EQ(e->listes, 0) << "nothing is listed nor opened while access is refused";
        EXPECT_TRUE(e->ouvertures().empty());
    }
}

TEST_F(Avf, AppareilAbsentNommeLesCamerasVues) {
    auto e = std::make_shared<EntreeEssai>();
    e->liste = {video_("0", "A"), video_("1", "B")};
    AvfSource s("Cam absente", 0, 1280, 720, 30, e, etat("accordee"), courts());
    EXPECT_EQ(message_de(s), "Caméra USB « Cam absente » absente : est-elle branchée ? (caméras vues : A, B)");
    // The same source is opened again after its failure, and the message shows that the devices
    // are listed anew at each attempt.
    e->liste.clear();
    EXPECT_EQ(message_de(s), "Caméra USB « Cam absente » absente : est-elle branchée ? (caméras vues : aucune)");
    EXPECT_TRUE(e->ouvertures().empty());
}

TEST_F(Avf, IndexDeplaceEtPremieresImages) {
    auto e = std::make_shared<EntreeEssai>();
    e->liste = {video_("0", "Autre"), video_("2", "Cam B")};
    // The index given is out of date: the name is found at 2, and the source adopts that index and
    // logs the change.
    AvfSource s("Cam B", 0, 64, 48, 30, e, etat("accordee"), courts());
    auto charge = std::make_shared<Charge>(0.05);
    s.fixer_charge(charge);
    // This name labels the decoding time in the load figures; log lines keep the device's own
    // label.
    s.fixer_nom("caméra 1");
    s.open();
    EXPECT_EQ(journal_->compter("Caméra USB « Cam B » : index 0 → 2", Niveau::INFO), 1);
    EXPECT_EQ(s.index(), 2);
    ASSERT_EQ(e->ouvertures().size(), 1u);
    // In avfoundation's input syntax the part after the colon is the audio device, so "none" opens
    // the camera without a microphone.
    EXPECT_EQ(e->ouvertures()[0].first, "2:none");
    EXPECT_EQ(e->ouvertures()[0].second,
              (OptionsAV{{"video_size", "64x48"}, {"framerate", "30"}, {"pixel_format", "nv12"}}));
    EXPECT_EQ(journal_->compter("refusé", Niveau::INFO), 0) << "the requested mode was accepted at once";
    EXPECT_EQ(journal_->compter("USB « Cam B » ouverte via AVFoundation (#2) — 64x48", Niveau::INFO), 1);
    EXPECT_EQ(s.size(), std::make_pair(64, 48));

    EXPECT_FALSE(s.read(0.1)) << "no image before the input gives one";
    int attentes = e->permettre(1);
    auto premiere = s.read(5.0);
    ASSERT_TRUE(premiere);
    EXPECT_EQ(premiere->index, 0);
    EXPECT_EQ(premiere->image.type(), CV_8UC3);
    EXPECT_EQ(premiere->image.size(), cv::Size(64, 48));
    // testsrc2's picture, converted from nv12: not uniform.
    cv::Scalar moyenne, ecart;
    cv::meanStdDev(premiere->image, moyenne, ecart);
    EXPECT_GT(ecart[0] + ecart[1] + ecart[2], 10.0);

    // Waiting for the thread to come back before allowing more keeps the first image apart from
    // the next three.
    ASSERT_TRUE(attendre_que([&] { return e->apres(attentes); }));
    attentes = e->permettre(3);
    ASSERT_TRUE(attendre_que([&] { return e->apres(attentes); }));
    auto troisieme = s.read(1.0);
    ASSERT_TRUE(troisieme);
    // The images are numbered 0, then 1, 2 and 3. The source keeps the newest, so the read gives
    // 3, and 1 and 2 are never seen.
    EXPECT_EQ(troisieme->index, 3) << "three images between reads: the third, numbers jumping by 3";
    EXPECT_GT(troisieme->timestamp, premiere->timestamp);
    EXPECT_FALSE(s.read(0.2)) << "a silent input: nothing after the time-out, never the same record again";

    // Decoding time was noted under the camera's name.
    charge->tourner(perf_s() + 1.0);
    const auto parts = charge->detail("decodage");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].first, "caméra 1");

    s.close();
    EXPECT_FALSE(s.read(5.0)) << "after close the next read returns at once with nothing";
    s.close();
    EXPECT_EQ(journal_->compter("décodage arrêté", Niveau::WARNING), 0) << "a stop is not a failure";
}

TEST_F(Avf, JamaisDeuxFoisLeMemeEnregistrement) {
    auto e = std::make_shared<EntreeEssai>();
    e->liste = {video_("0", "Flot")};
    AvfSource s("Flot", 0, 32, 24, 30, e, etat("accordee"), courts());
    s.open();
    // With no limit the decoder may run ahead of the reader, so numbers can jump between reads but
    // must strictly grow. Starting from -1 lets the first image be 0.
    e->permettre(-1);
    std::int64_t precedent = -1;
    for (int i = 0; i < 300; ++i) {
        auto f = s.read(2.0);
        ASSERT_TRUE(f);
        ASSERT_GT(f->index, precedent) << "a read never gives the record it gave last";
        precedent = f->index;
    }
    s.close();
}

TEST_F(Avf, CarteQuiNOffreQue1080pA50) {
    auto e = std::make_shared<EntreeEssai>();
    e->liste = {video_("0", "Carte")};
    e->acceptes = {{1920, 1080, "50"}};
    e->refus = EIO;
    AvfSource s("Carte", 0, 1920, 1080, 30, e, etat("accordee"), courts());
    s.open();
    std::vector<std::string> cadences;
    for (const auto& [nom, o] : e->ouvertures()) cadences.push_back(o.at("framerate"));
    // The accepted rate is seventh in the ladder, so seven openings are made, all at the size
    // asked, before any other size is tried.
    EXPECT_EQ(cadences, (std::vector<std::string>{"30", "29.97", "25", "60", "59.94", "24", "50"}));
    EXPECT_EQ(journal_->compter("Caméra USB « Carte » : 1920x1080 à 30 i/s refusé, 1920x1080 à 50 i/s retenu",
                                Niveau::INFO),
              1);
    EXPECT_EQ(s.size(), std::make_pair(1920, 1080));
    e->permettre(1);
    auto f = s.read(5.0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image.size(), cv::Size(1920, 1080));
    s.close();
}

TEST_F(Avf, MessagesDesOuverturesRefusees) {
    const std::string autour = "aucun format accepté autour de 640x360 à 25 i/s";
    const std::string occupee = "occupée par une autre application (FaceTime, Photo Booth, Zoom, Teams) ou débranchée";
    const std::string acces = ", ou accès refusé (Réglages Système › Confidentialité et sécurité › Caméra)";
    struct Cas {
        std::string nom;
        std::optional<std::string> autorisation;
        int refus;         // every mode fails with it
        std::size_t essais;  // openings tried
        std::string debut;   // the first line
    };
    int n = 0;
    // 640x360 is not a standard size, so the ladder has 4 sizes x 8 rates = 32 modes, all tried
    // for EINVAL and EIO. EBUSY stops after one opening. The hint about refused access appears
    // only when the authorisation state is unknown.
    for (const Cas& c : std::vector<Cas>{
             {"EINVAL", "accordee", EINVAL, 32, " : " + autour + ", ou appareil verrouillé par une autre application"},
             {"EIO", "accordee", EIO, 32, " inaccessible : " + occupee + ", ou " + autour},
             {"EBUSY", "accordee", EBUSY, 1, " inaccessible : " + occupee},
             {"EBUSY sans état", std::nullopt, EBUSY, 1, " inaccessible : " + occupee + acces}}) {
        auto e = std::make_shared<EntreeEssai>();
        const std::string nom = "Refus " + std::to_string(n++);
        e->liste = {video_("0", nom)};
        e->erreur_fixe = c.refus;
        AvfSource s(nom, 0, 640, 360, 25, e, etat(c.autorisation), courts());
        try {
            s.open();
            ADD_FAILURE() << c.nom;
        } catch (const ErreurConnexion& x) {
            const std::string m = x.what();
            // The first line is meant to be readable alone; the system's error number and text
            // follow on a second one.
            EXPECT_EQ(m.substr(0, m.find('\n')), "Caméra USB « " + nom + " »" + c.debut) << c.nom;
            EXPECT_NE(m.find("\n  Détail : [Errno " + std::to_string(c.refus) + "]"), std::string::npos) << m;
            ASSERT_TRUE(x.cause()) << c.nom;
            EXPECT_EQ(errno_de_cause(x.cause()), c.refus);
        }
        EXPECT_EQ(e->ouvertures().size(), c.essais) << c.nom;
    }
}

TEST_F(Avf, AucuneImageDansLeDelai) {
    for (const auto& [acces, attendu] : std::vector<std::pair<std::string, std::string>>{
             {"non_demandee", "Caméra USB « Muette 1 » : autorisation en attente — acceptez la demande d'accès à la "
                              "caméra (Réglages Système › Confidentialité et sécurité › Caméra)"},
             {"accordee", "Caméra USB « Muette 2 » : aucune image — fermez FaceTime, Photo Booth, Zoom ou Teams, ou "
                          "vérifiez le signal de la carte de capture"}}) {
        auto e = std::make_shared<EntreeEssai>();
        const std::string nom = acces == "accordee" ? "Muette 2" : "Muette 1";
        e->liste = {video_("0", nom)};
        // The latch keeps the opening from returning, so the limit of 0.05 s set below runs out.
        // What is reported then depends on the authorisation: a pending request is a permission
        // error, a granted one a connection error.
        e->loquet = std::make_shared<Loquet>();
        DelaisAvf d = courts();
        d.ouverture_s = 0.05;
        AvfSource s(nom, 0, 64, 48, 30, e, etat(acces), d);
        std::string m;
        try {
            s.open();
        } catch (const ErreurPermission& x) {
            EXPECT_EQ(acces, "non_demandee");
            m = x.what();
        } catch (const ErreurConnexion& x) {
            EXPECT_EQ(acces, "accordee");
            m = x.what();
        }
        EXPECT_EQ(m, attendu);
        EXPECT_TRUE(Ouverture<EntreeAV>::en_cours(nom)) << "the opening goes on for the next attempt";
        e->loquet->ouvrir();
        // The next attempt, on a new object as the camera's retry makes, receives that opening.
        AvfSource reprise(nom, 0, 64, 48, 30, e, etat(acces), courts());
        reprise.open();
        // Still one opening: the second source resumed the hanging one through the shared key
        // instead of starting its own.
        EXPECT_EQ(e->ouvertures().size(), 1u);
        reprise.close();
    }
}

TEST_F(Avf, DecodeurQuiNeSArretePas) {
    auto e = std::make_shared<EntreeEssai>();
    e->liste = {video_("0", "Lente")};
    DelaisAvf d = courts();
    d.fermeture_s = 0.05;
    AvfSource s("Lente", 0, 32, 24, 30, e, etat("accordee"), d);
    s.open();
    // The latch is closed before the packet is allowed, so the thread's next read stops at the
    // gate and outlasts the closing delay of 0.05 s.
    e->lecture.fermer();
    e->permettre(1);
    ASSERT_TRUE(attendre_que([&] { return e->lecture.retenus > 0; })) << "the thread is held in its read";
    s.close();
    EXPECT_EQ(journal_->compter("Caméra USB « Lente » : fermeture en attente du décodeur", Niveau::WARNING), 1);
    // While the old thread is still alive a new opening is refused, so two decoders never run for
    // one source.
    EXPECT_EQ(message_de(s), "le précédent décodeur USB n'est pas arrêté");
    e->lecture.ouvrir();
    // A try that succeeds leaves the source open, and polling ends there; the close below matches
    // that one opening.
    ASSERT_TRUE(attendre_que([&] { return message_de(s).empty(); })) << "reopened once the thread ended";
    s.close();
}

TEST_F(Avf, ErreurDeDecodageJournalisee) {
    auto e = std::make_shared<EntreeEssai>();
    e->liste = {video_("0", "Cassée")};
    AvfSource s("Cassée", 0, 32, 24, 30, e, etat("accordee"), courts());
    s.open();
    e->permettre(1);
    // One good image first, so that the failure strikes a source that is already running.
    ASSERT_TRUE(s.read(5.0));
    // The input fails under the decoder: the source stops, says why, and gives nothing more.
    e->erreur_lecture = AVERROR(EIO);
    // The error is seen by permitted reads only, so reads are allowed without limit to let it
    // through.
    e->permettre(-1);
    EXPECT_FALSE(s.read(5.0));
    // The log line is waited for, since it need not be there yet when the read returns.
    EXPECT_TRUE(journal_->attendre("Caméra USB « Cassée » : décodage arrêté ([Errno 5]", Niveau::WARNING, 5.0));
    s.close();
}
