/*
 * Checks how the program chooses between graphics card and processor for three jobs: decoding
 * cameras, encoding H.264 and running the analysis. Most tests build an Acceleration on the
 * Dependances of a Machine, whose lambdas read the machine's fields at call time, so a test can
 * change an answer midway and then count probes, clips and library loads. Camera openings go
 * through Ouvertures, which records a call before it throws or succeeds, and log lines are
 * captured by the Journal fixture and often compared as whole sentences. Other tests run against
 * the real FFmpeg and LibTorch, and some of these skip on a machine with a graphics device.
 * Several touch process-wide state, such as the shared mode, environment variables, Torch thread
 * counts and VERROU_MPS, so they must not run side by side in one process.
 */
#include "vistrel/acceleration.hpp"

#include <gtest/gtest.h>
#include <torch/script.h>
#include <torch/torch.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pairs/capture_journal.hpp"
#include "pairs/journaux_ffmpeg.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/macos.hpp"

using namespace vistrel;
using namespace vistrel::acceleration;
using journal::Niveau;

namespace {

namespace fs = std::filesystem;

// Every test sees the component's lines, debug included.
class Journal : public ::testing::Test {
protected:
    // Filters by level, so a test can require an exact warning without listing the INFO lines that
    // failed probes leave beside it.
    std::vector<std::string> lignes(Niveau n) { return capture_.messages(n); }
    // GoogleTest builds a new fixture for each test, so the capture starts empty; within a test,
    // vider() separates one phase from the next.
    essai::CaptureJournal capture_{{.noms = {"vistrel.acceleration"}, .racine_debug = true}};
};

// Tells the tests that expect hardware to fail whether they must skip: with a device node present,
// their outcome would depend on the drivers installed.
bool carte_presente() { return fs::exists("/dev/dri") || fs::exists("/dev/nvidia0"); }

// Encodes a real MP4 in memory whose pictures are plain greys of level 40 × i: 0, 40, 80 for three
// pictures. The cast to one byte wraps from the eighth picture on (280 becomes 24), so longer
// clips do not keep getting brighter.
std::string clip_reel(int images = 2) {
    video::ParametresEncodeur p;
    p.largeur = 256;
    p.hauteur = 144;
    std::vector<video::ImageRGB> im;
    for (int i = 0; i < images; ++i) {
        im.push_back({256, 144, std::vector<std::uint8_t>(256 * 144 * 3, static_cast<std::uint8_t>(40 * i)), i});
    }
    return video::encoder_en_memoire("mp4", "libx264", p, im);
}

// A tensor library whose answers the test chooses.
struct FauxTenseurs : Tenseurs {
    // High enough for the Metal check, which EtatMpsPasAPas shows refusing 2.13.0 and accepting
    // 2.14.1, so a default machine is usable on both routes.
    std::string version_texte = "2.15.0";
    bool metal_c = true, metal_u = true, cuda_c = true, cuda_u = true;
    // 784 values is 4 × 14 × 14, the size the real control convolution returns. The answer ignores
    // the device, so "mps" and "cpu" agree by default.
    std::function<std::vector<float>(const std::string&)> convolution = [](const std::string&) {
        return std::vector<float>(784, 1.0f);
    };
    // Gives 21168, the result with which an otherwise default machine passes the CUDA check in
    // EtatCudaSelonLaBibliotheque.
    std::function<double(const std::string&)> calcul = [](const std::string&) { return 108.0 * 196; };
    int caches_metal = 0, caches_cuda = 0;
    bool verrou_tenu_au_vidage = false;
    // Devices in the order the CUDA computation was asked for, to prove that the check ran on the
    // requested card and not on a default one.
    std::vector<std::string> devices_calcul;

    std::string version() const override { return version_texte; }
    bool metal_construit() override { return metal_c; }
    bool metal_utilisable() override { return metal_u; }
    bool cuda_construit() override { return cuda_c; }
    bool cuda_utilisable() override { return cuda_u; }
    std::vector<float> convolution_controle(const std::string& d) override { return convolution(d); }
    double calcul_cuda(const std::string& d) override {
        devices_calcul.push_back(d);
        return calcul(d);
    }
    void vider_cache_metal() override {
        ++caches_metal;
        // Sampled inside the call, because by the time vider_cache returns to the test the lock
        // has been given back and nothing could be observed.
        verrou_tenu_au_vidage = verrou_pris_ailleurs();
    }
    void vider_cache_cuda() override { ++caches_cuda; }

    // Whether another thread finds VERROU_MPS taken.
    static bool verrou_pris_ailleurs() {
        // VERROU_MPS is recursive, so try_lock on the thread that holds it would succeed and say
        // nothing. A second thread gets the true answer, releases at once what it took, and is
        // joined before libre is read.
        bool libre = false;
        std::thread t([&] {
            libre = VERROU_MPS.try_lock();
            if (libre) VERROU_MPS.unlock();
        });
        t.join();
        return !libre;
    }
};

// Replaced machine parts with counters.
struct Machine {
    // Accepted by the version check, so the default machine offers vaapi, cuda and vdpau as
    // candidates, in that order.
    std::string version = "59.37.100";
    std::vector<std::string> types = {"vaapi", "cuda", "vdpau"};
    std::function<std::string()> extrait = [] { return std::string("clip"); };
    // genre -> formats of its pictures; absent: the probe's opening fails
    std::map<std::string, std::vector<std::string>> formats;
    // Number of probes per type. Reading with [] inserts a zero, so tests that want to prove a
    // type was never probed use count() or empty().
    std::map<std::string, int> sondes;
    int extraits = 0;
    // Attempts to load the tensor library, counted before the possible throw: a failed load counts
    // too.
    int chargements = 0;
    // Shared with the Acceleration under test, so a test can change the library's answers or read
    // its counters after handing it over.
    std::shared_ptr<FauxTenseurs> tenseurs = std::make_shared<FauxTenseurs>();
    bool tenseurs_absents = false;
    std::optional<std::string> mac;
    bool nvidia = false;

    // The lambdas capture this, so the Machine must outlive the Acceleration built on it and must
    // stay at the same address; the tests declare it first. Nothing is copied out here, which is
    // what lets a later change to a field take effect.
    Dependances dependances() {
        Dependances d;
        d.version_video = [this] { return version; };
        d.types_materiels = [this] { return types; };
        d.fabriquer_extrait = [this] {
            // Counted before the maker runs, so a clip that cannot be made still shows as one
            // attempt.
            ++extraits;
            return extrait();
        };
        // Replaces the decoding of the probe clip. Looking the type up with find keeps "no entry"
        // (opening fails with EINVAL) apart from an entry that holds software formats (opening
        // works, but without the card).
        d.formats_decodes = [this](const std::string& genre, const std::string& clip) {
            EXPECT_EQ(clip, "clip");
            ++sondes[genre];
            auto it = formats.find(genre);
            if (it == formats.end()) throw video::ErreurAV(AVERROR(EINVAL), "appareil " + genre);
            return it->second;
        };
        d.tenseurs = [this]() -> std::shared_ptr<Tenseurs> {
            ++chargements;
            // An import error stands for a missing library, which the component must report as a
            // reason instead of letting it escape.
            if (tenseurs_absents) throw ErreurImport("libtorch introuvable");
            return tenseurs;
        };
        d.mac_non_arm64 = [this] { return mac; };
        d.carte_nvidia = [this] { return nvidia; };
        return d;
    }
};

// The camera's container opening, scripted: each call takes the next behaviour.
struct Ouvertures {
    // One recorded opening; an empty materiel means that the stream was opened for the processor.
    struct Appel {
        std::string url;
        std::optional<video::ConfigMateriel> materiel;
    };
    std::vector<Appel> appels;
    // Thrown by the hardware openings (none: they succeed); plain openings throw `plain`.
    std::exception_ptr materiel_echoue;
    // Thrown by openings made without hardware. Keeping it apart from materiel_echoue lets a test
    // make the card fail, the camera fail, or both.
    std::exception_ptr plain_echoue;

    // The returned function keeps a pointer to this object, which must outlive it. It also checks
    // that the caller's options and timeout arrive unchanged, and records the call before throwing
    // so that failed openings are counted.
    Ouvreur ouvreur() {
        return [this](const std::string& url, const video::OptionsAV& options, double timeout,
                      const std::optional<video::ConfigMateriel>& m) {
            EXPECT_EQ(options.at("rtsp_transport"), "tcp");
            EXPECT_EQ(timeout, 5.0);
            appels.push_back({url, m});
            if (m && materiel_echoue) std::rethrow_exception(materiel_echoue);
            if (!m && plain_echoue) std::rethrow_exception(plain_echoue);
            // An empty input is enough here: the tests using this opener look at the chosen type
            // and at the calls, never at the stream.
            return video::EntreeAV();
        };
    }
    std::optional<std::string> dernier_type() const {
        if (appels.empty() || !appels.back().materiel) return std::nullopt;
        return appels.back().materiel->genre;
    }
};

const video::OptionsAV OPTIONS = {{"rtsp_transport", "tcp"}};
const std::string URL = "rtsp://127.0.0.1:8554/cam";

// Compared as a whole line, so any change to the wording of this warning in the component must be
// made here too.
const std::string AVERTISSEMENT_GPU =
    "Carte graphique demandée, mais aucun décodage matériel ne s'ouvre sur ce poste : décodage par le processeur";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mode

TEST(Mode, Normaliser) {
    struct Cas {
        Json valeur;
        const char* attendu;
    };
    // Strings are trimmed and lowercased, then must equal a mode: " GPU \t" becomes "gpu", while
    // "g p u" keeps its inner spaces and falls back to "auto". The display name "Processeur" is
    // not a mode either, and values that are not strings, true and 1 included, give "auto".
    const Cas cas[] = {
        {nullptr, "auto"},     {false, "auto"},        {0, "auto"},           {0.0, "auto"},
        {"", "auto"},          {"   ", "auto"},        {" GPU \t", "gpu"},    {"CPU", "cpu"},
        {"cpu", "cpu"},        {"Processeur", "auto"}, {true, "auto"},        {"auto", "auto"},
        {Json::array(), "auto"}, {1, "auto"},          {"g p u", "auto"},
    };
    for (const auto& c : cas) EXPECT_EQ(normaliser(c.valeur), c.attendu) << c.valeur.dump();
    EXPECT_EQ(NOMS.at("auto"), "Automatique");
    EXPECT_EQ(NOMS.at("gpu"), "Carte graphique");
    EXPECT_EQ(NOMS.at("cpu"), "Processeur");
    // The order matters as well as the content, hence a comparison of sequences.
    EXPECT_EQ((std::vector<std::string>(MODES.begin(), MODES.end())), (std::vector<std::string>{"auto", "gpu", "cpu"}));
}

TEST(Mode, ReglerRendLeModeEnVigueur) {
    Machine m;
    Acceleration a(m.dependances());
    EXPECT_EQ(a.mode(), "auto");
    EXPECT_EQ(a.regler("CPU"), "cpu");
    EXPECT_EQ(a.mode(), "cpu");
    EXPECT_EQ(a.regler(" gpu "), "gpu");
    // An unknown value does not keep the previous "gpu": it puts the mode back to "auto".
    EXPECT_EQ(a.regler("n'importe"), "auto");
    EXPECT_EQ(a.mode(), "auto");
}

// The free functions regler and mode act on the same object that Acceleration::processus()
// returns, so a choice made through one is seen through the other.
TEST(Mode, ProcessusPartageLeMode) {
    // The shared mode outlives this test, so it is saved here and put back at the end; otherwise
    // later users of the process-wide object would start in "gpu".
    const std::string avant = mode();
    EXPECT_EQ(regler("gpu"), "gpu");
    EXPECT_EQ(mode(), "gpu");
    EXPECT_EQ(Acceleration::processus().mode(), "gpu");
    regler(avant);
}

TEST(Mode, ImageDeLaCarte) {
    EXPECT_TRUE(decodee_par_la_carte("nv12"));
    EXPECT_TRUE(decodee_par_la_carte("p010le"));
    EXPECT_TRUE(decodee_par_la_carte("p016le"));
    EXPECT_FALSE(decodee_par_la_carte("yuv420p"));
    EXPECT_FALSE(decodee_par_la_carte(""));
    // The cast selects the overload that takes a frame; a null frame counts as not decoded by the
    // card.
    EXPECT_FALSE(decodee_par_la_carte(static_cast<const AVFrame*>(nullptr)));
    video::ImageAV im = video::nouvelle_image();
    EXPECT_FALSE(decodee_par_la_carte(im.get()));  // format not readable
    im->format = AV_PIX_FMT_NV12;
    EXPECT_TRUE(decodee_par_la_carte(im.get()));
    im->format = AV_PIX_FMT_YUV420P;
    EXPECT_FALSE(decodee_par_la_carte(im.get()));
}

// ---------------------------------------------------------------------------------------------
// Decoding on this machine, with the real FFmpeg library

class DecodageReel : public Journal {
protected:
    void SetUp() override {
        // Skips before anything is created, because the tests below expect every hardware probe to
        // fail.
        if (carte_presente()) GTEST_SKIP() << "machine with a graphics device";
        // The process number keeps two test processes running at once from sharing, and deleting,
        // the same directory.
        dossier_ = fs::temp_directory_path() / ("acceleration-essai-" + std::to_string(::getpid()));
        fs::create_directories(dossier_);
        fichier_ = (dossier_ / "camera.mp4").string();
        // The stream is a temporary destroyed at the end of the statement, so the file is flushed
        // and closed before a test opens it.
        std::ofstream(fichier_, std::ios::binary) << clip_reel(3);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped; the path is then still empty and
        // there is nothing to delete.
        if (!dossier_.empty()) fs::remove_all(dossier_);
    }
    // Runs the component's choice with the real FFmpeg opening on the local clip. The second
    // member of the result is the hardware type used, or nothing when the processor decodes.
    std::pair<video::EntreeAV, std::optional<std::string>> ouvrir(Acceleration& a) {
        return a.ouvrir_flux(
            [](const std::string& url, const video::OptionsAV& o, double t, const std::optional<video::ConfigMateriel>& m) {
                return video::ouvrir_entree(url, o, t, m);
            },
            fichier_, {}, 5.0);
    }
    fs::path dossier_;
    std::string fichier_;
};

// On this machine a failed probe writes an INFO line, as the next test shows, so an empty capture
// proves that "cpu" mode skipped the probes.
TEST_F(DecodageReel, ModeCpuNeSondeJamais) {
    Acceleration a;
    a.regler("cpu");
    auto [conteneur, genre] = ouvrir(a);
    EXPECT_TRUE(conteneur);
    EXPECT_FALSE(genre.has_value());
    EXPECT_EQ(capture_.taille(), 0u);  // nothing probed, nothing logged
}

TEST_F(DecodageReel, SondesEchouentEtLeProcesseurDecode) {
    // FFmpeg's own messages go to a separate capture; capture_ listens to the component alone,
    // which keeps the line counts below exact.
    essai::CaptureJournal ffmpeg({.noms = {"libav"}, .racine_debug = true});
    essai::JournauxFfmpeg journaux;
    Acceleration a;
    const auto candidats = a._types_candidats();
    EXPECT_EQ(candidats, (std::vector<std::string>{"vaapi", "cuda", "vdpau"}));
    a.regler("gpu");

    auto [conteneur, genre] = ouvrir(a);
    EXPECT_FALSE(genre.has_value());
    const auto infos = lignes(Niveau::INFO);
    // One line for each of the three candidates: a failed probe moves on to the next type instead
    // of ending the search.
    ASSERT_EQ(infos.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // rfind with position 0 tests the beginning of the line. What stands in the brackets is
        // left open, since the kind of error depends on how each type fails on this machine.
        EXPECT_EQ(infos[i].rfind("Décodage matériel " + candidats[i] + " indisponible sur ce poste (", 0), 0u) << infos[i];
        EXPECT_EQ(infos[i].find("Cannot"), std::string::npos) << "the kind, never the text: " << infos[i];
    }
    // One warning for the whole search, given after the candidates have run out, and not one per
    // type.
    EXPECT_EQ(lignes(Niveau::WARNING), std::vector<std::string>{AVERTISSEMENT_GPU});
    EXPECT_TRUE(lignes(Niveau::DEBUG).empty());  // the clip was made with libx264
    // FFmpeg's own complaints of the missing cards ("Cannot load libcuda.so.1", no display) are
    // for the debug log, never the operator's.
    EXPECT_GT(ffmpeg.taille(), 0u);
    for (const auto& e : ffmpeg.lignes()) EXPECT_EQ(e.niveau, Niveau::DEBUG) << e.message;

    // The processor decodes the camera: its pictures say so.
    const int flux = conteneur.flux_video();
    video::ContexteCodec dec = video::ouvrir_decodeur(conteneur, flux);
    int images = 0;
    // Decodes the clip to its end: the three pictures written by SetUp must come out, none in a
    // card format.
    video::decoder_tout(conteneur, flux, dec.get(), [&](const AVFrame* im) {
        ++images;
        EXPECT_FALSE(decodee_par_la_carte(im));
    });
    EXPECT_EQ(images, 3);

    // Excluded for the life of the process: no new probe, no second warning until regler.
    capture_.vider();
    auto deuxieme = ouvrir(a);
    EXPECT_TRUE(deuxieme.first);
    EXPECT_EQ(capture_.taille(), 0u);
    // Choosing the mode again allows the warning once more but keeps the probe results: the next
    // opening repeats the warning and adds no INFO line.
    a.regler("gpu");
    ouvrir(a);
    EXPECT_EQ(lignes(Niveau::WARNING), std::vector<std::string>{AVERTISSEMENT_GPU});
    EXPECT_TRUE(lignes(Niveau::INFO).empty());
}

// The probes fail just as in "gpu" mode, but nobody asked for the card, so falling back to the
// processor deserves no warning.
TEST_F(DecodageReel, ModeAutoSeTait) {
    Acceleration a;
    auto [conteneur, genre] = ouvrir(a);
    EXPECT_TRUE(conteneur);
    EXPECT_FALSE(genre.has_value());
    EXPECT_TRUE(lignes(Niveau::WARNING).empty());
    EXPECT_EQ(lignes(Niveau::INFO).size(), 3u);  // the probes' own lines
}

TEST_F(DecodageReel, ExtraitDeSondeReel) {
    Acceleration a;
    const auto extrait = a._extrait_h264();
    ASSERT_TRUE(extrait.has_value());
    // An MP4 file begins with a box: four bytes of length, then its four-letter type, so "ftyp"
    // sits at offset 4.
    EXPECT_EQ(extrait->substr(4, 4), "ftyp");
    video::EntreeAV e = video::ouvrir_memoire(*extrait);
    const int flux = e.flux_video();
    video::ContexteCodec dec = video::ouvrir_decodeur(e, flux);
    EXPECT_EQ(dec->width, 256);
    EXPECT_EQ(dec->height, 144);
    std::vector<int> lumas;
    // Keeps the first luma byte of each picture; one pixel is enough because the pictures are
    // uniform.
    video::decoder_tout(e, flux, dec.get(), [&](const AVFrame* im) { lumas.push_back(im->data[0][0]); });
    ASSERT_EQ(lumas.size(), 2u);
    // Video luma runs from 16 for black to 235 for white, so grey 60 becomes 16 + 60 × 219 / 255,
    // about 67.5. The margins absorb the rounding and the loss of the encoding.
    EXPECT_NEAR(lumas[0], 16, 2);  // black, then dark grey 60
    EXPECT_NEAR(lumas[1], 67, 3);
    EXPECT_EQ(a._extrait_h264(), extrait);  // made once
}

// ---------------------------------------------------------------------------------------------
// Decoding choices through replaced parts

class Decodage : public Journal {};

TEST_F(Decodage, CandidatsSelonLaVersion) {
    struct Cas {
        std::string version;
        std::vector<std::string> attendus;
    };
    // The number before the first dot decides: 17 is refused, 18, 19 and 59 pass. A text that does
    // not begin with a digit, even " 18.0" with its leading space, gives no candidate instead of
    // an error.
    const Cas cas[] = {
        {"17.3.0", {}},
        {"18.0", {"vaapi", "cuda", "vdpau"}},
        {"19.1.2", {"vaapi", "cuda", "vdpau"}},
        {"59.37.100", {"vaapi", "cuda", "vdpau"}},
        {"x.1", {}},
        {"", {}},
        {" 18.0", {}},
    };
    for (const auto& c : cas) {
        Machine m;
        m.version = c.version;
        EXPECT_EQ(Acceleration(m.dependances())._types_candidats(), c.attendus) << c.version;
    }
    Machine m;
    // The library's order is ignored and "drm", which is no candidate here, is dropped: vaapi
    // comes first although it is listed last.
    m.types = {"drm", "vdpau", "vaapi"};  // the system's order, limited to what the library has
    EXPECT_EQ(Acceleration(m.dependances())._types_candidats(), (std::vector<std::string>{"vaapi", "vdpau"}));
}

// With a version that is too old there is no candidate, so no clip is made; "gpu" mode still tells
// the user that the request cannot be met.
TEST_F(Decodage, VersionTropAncienneAvertitEnModeGpu) {
    Machine m;
    m.version = "17.3.0";
    Acceleration a(m.dependances());
    a.regler("gpu");
    Ouvertures o;
    auto r = a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0);
    EXPECT_FALSE(r.second.has_value());
    EXPECT_EQ(lignes(Niveau::WARNING), std::vector<std::string>{AVERTISSEMENT_GPU});
    EXPECT_EQ(m.extraits, 0);
}

TEST_F(Decodage, BibliothequeSansAucunMaterielOuvreEnSilence) {
    Machine m;
    // A library built without any hardware type is a different case from one that is too old: the
    // opening goes to the processor with no warning, even in "gpu" mode.
    m.types.clear();
    Acceleration a(m.dependances());
    a.regler("gpu");
    Ouvertures o;
    EXPECT_FALSE(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second.has_value());
    EXPECT_EQ(capture_.taille(), 0u);
}

TEST_F(Decodage, SondeReussieEnNv12) {
    Machine m;
    m.formats["vaapi"] = {"yuv420p", "nv12"};  // a hardware picture among them is enough
    Acceleration a(m.dependances());
    Ouvertures o;
    auto r = a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0);
    EXPECT_EQ(r.second, "vaapi");
    ASSERT_EQ(o.appels.size(), 1u);
    EXPECT_EQ(o.appels[0].materiel, (video::ConfigMateriel{"vaapi", true}));
    EXPECT_EQ(o.appels[0].url, URL);
    // The second camera reuses the stored result, as the counts below show: one probe and one clip
    // for two openings.
    a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0);
    EXPECT_EQ(m.sondes["vaapi"], 1);  // probed once
    EXPECT_EQ(m.sondes.count("cuda"), 0u);  // the candidates after the chosen one are not probed
    EXPECT_EQ(m.extraits, 1);
    EXPECT_EQ(capture_.taille(), 0u);
}

TEST_F(Decodage, SondeSansImageMaterielleExclutEnSilence) {
    Machine m;
    // The probe opens and decodes, but into processor pictures, so the type is useless without
    // being in error: it is excluded with no log line, and cuda is tried next.
    m.formats["vaapi"] = {"yuv420p", "yuv420p"};
    m.formats["cuda"] = {"nv12"};
    Acceleration a(m.dependances());
    Ouvertures o;
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "cuda");
    EXPECT_EQ(capture_.taille(), 0u);
    a.regler("auto");  // does not bring vaapi back
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "cuda");
    EXPECT_EQ(m.sondes["vaapi"], 1);
    // The successful result survives regler just as the exclusion does.
    EXPECT_EQ(m.sondes["cuda"], 1);
}

TEST_F(Decodage, SondeEnErreurDonneLeGenreSansLeTexte) {
    Machine m;  // every probe's opening fails with an OSError
    Acceleration a(m.dependances());
    EXPECT_FALSE(a._sonder("vaapi"));
    EXPECT_EQ(lignes(Niveau::INFO), std::vector<std::string>{"Décodage matériel vaapi indisponible sur ce poste (OSError)"});
    // A failure is remembered as well: the second call returns false from the stored result and
    // does not open the device again.
    EXPECT_FALSE(a._sonder("vaapi"));
    EXPECT_EQ(m.sondes["vaapi"], 1);
}

TEST_F(Decodage, ExtraitImpossibleCompteCommeMarche) {
    Machine m;
    // Without the libx264 encoder there is no clip to probe with. That says nothing against the
    // card, so the first candidate is taken on trust and a real opening will decide.
    m.extrait = []() -> std::string { throw video::ErreurAV(AVERROR_ENCODER_NOT_FOUND, "libx264"); };
    Acceleration a(m.dependances());
    Ouvertures o;
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "vaapi");
    const auto debug = lignes(Niveau::DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    // The clip's failure is logged at DEBUG, with its text, as it concerns the probe and not the
    // user's card.
    EXPECT_EQ(debug[0], "Extrait H.264 de sonde impossible : Encoder not found: 'libx264'");
    EXPECT_TRUE(a._sonder("cuda"));  // no clip: counts as working, no line again
    EXPECT_EQ(lignes(Niveau::DEBUG).size(), 1u);
    EXPECT_EQ(m.extraits, 1);
    // No type was ever opened for a probe, even though both vaapi and cuda were declared working.
    EXPECT_TRUE(m.sondes.empty());
}

TEST_F(Decodage, FauteDeLaCameraRemonteTelleQuelle) {
    // Errors that the camera or the network causes. Opening again on the processor would meet the
    // same fault, so they reach the caller at once and must not count against the card.
    const std::vector<std::exception_ptr> fautes = {
        std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNREFUSED))),
        std::make_exception_ptr(video::ErreurAV(AVERROR_EXIT)),
        std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_UNAUTHORIZED)),
        std::make_exception_ptr(video::ErreurAV(AVERROR(ETIMEDOUT))),
        std::make_exception_ptr(ErreurDelai("délai")),
        std::make_exception_ptr(ErreurConnexion("refus")),
    };
    for (const auto& faute : fautes) {
        // A new machine for each fault, so that a type refused because of one fault cannot hide
        // the outcome of the next.
        Machine m;
        m.formats["vaapi"] = {"nv12"};
        Acceleration a(m.dependances());
        Ouvertures o;
        o.materiel_echoue = faute;
        EXPECT_ANY_THROW(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0));
        EXPECT_EQ(o.appels.size(), 1u);  // no second opening
        o.materiel_echoue = nullptr;
        // The same type is chosen again straight away and its probe count stays at 1: the fault
        // left no mark on vaapi.
        EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "vaapi");
        EXPECT_EQ(m.sondes["vaapi"], 1);
    }
    EXPECT_EQ(capture_.taille(), 0u);
}

TEST_F(Decodage, AutreEchecRefuseLeGenreQuandLeProcesseurOuvre) {
    Machine m;
    m.formats["vaapi"] = {"nv12"};
    Acceleration a(m.dependances());
    Ouvertures o;
    // ENOSYS is not a camera fault, so the component opens the stream a second time without the
    // card. Since that works, the card is to blame and the type is refused.
    o.materiel_echoue = std::make_exception_ptr(video::ErreurAV(AVERROR(ENOSYS), "h264"));
    auto r = a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0);
    EXPECT_FALSE(r.second.has_value());
    // First the opening with vaapi, then the plain one for the same camera.
    ASSERT_EQ(o.appels.size(), 2u);
    EXPECT_FALSE(o.appels[1].materiel.has_value());
    EXPECT_EQ(lignes(Niveau::INFO), std::vector<std::string>{"Ouverture avec décodage vaapi refusée (OSError) — sans la carte"});
    // The next camera skips vaapi at once; the others' probes fail.
    o.appels.clear();
    EXPECT_FALSE(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second.has_value());
    // The refused type is not even attempted, and cuda and vdpau have no formats in this machine,
    // so a single plain opening remains.
    ASSERT_EQ(o.appels.size(), 1u);
    EXPECT_FALSE(o.appels[0].materiel.has_value());
    EXPECT_EQ(m.sondes["vaapi"], 1);
    // After regler it is tried again, without a new probe.
    a.regler("auto");
    o.appels.clear();
    o.materiel_echoue = nullptr;
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "vaapi");
    EXPECT_EQ(m.sondes["vaapi"], 1);
}

// When the plain opening fails too, nothing proves that the card was at fault, so the type stays
// available. Refusing it here would push later cameras to the processor because of one unreachable
// camera.
TEST_F(Decodage, ProcesseurQuiEchoueAussiNeRefusePas) {
    Machine m;
    m.formats["vaapi"] = {"nv12"};
    Acceleration a(m.dependances());
    Ouvertures o;
    o.materiel_echoue = std::make_exception_ptr(video::ErreurAV(AVERROR_UNKNOWN));
    o.plain_echoue = std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNRESET)));
    // A try block instead of EXPECT_THROW, because the error number has to show which of the two
    // openings' errors came out.
    try {
        a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0);
        FAIL();
    } catch (const video::ErreurAV& e) {
        EXPECT_EQ(e.code_errno(), ECONNRESET);  // the plain opening's error
    }
    // The line is written although the type is not finally refused: it reports the failed attempt,
    // before the result of the plain opening is known.
    EXPECT_EQ(lignes(Niveau::INFO), std::vector<std::string>{"Ouverture avec décodage vaapi refusée (UnknownError) — sans la carte"});
    o.materiel_echoue = nullptr;
    o.plain_echoue = nullptr;
    // No call to regler in between: vaapi is usable at the very next opening.
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "vaapi");
}

TEST_F(Decodage, RefusEnCoursDeFlux) {
    Machine m;
    m.formats["vaapi"] = {"nv12"};
    Acceleration a(m.dependances());
    Ouvertures o;
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "vaapi");
    // The decoder stops giving pictures: the source refuses the type and reconnects.
    a.refuser("vaapi", "ne rend plus d'images");
    // The second refusal is silent. Several cameras may lose the same decoder together, and the
    // user needs one line.
    a.refuser("vaapi", "ne rend plus d'images");
    const std::string ligne = "Carte graphique : le décodage vaapi ne rend plus d'images — caméras sur le processeur";
    EXPECT_EQ(lignes(Niveau::WARNING), std::vector<std::string>{ligne});
    // The probe succeeded earlier, but a refusal outweighs it until regler is called.
    EXPECT_FALSE(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second.has_value());
    a.regler("auto");
    EXPECT_EQ(a.ouvrir_flux(o.ouvreur(), URL, OPTIONS, 5.0).second, "vaapi");
    EXPECT_EQ(m.sondes["vaapi"], 1);
    a.refuser("vaapi", "ne rend plus d'images");
    // After regler the type works again, so a new failure is news and is announced a second time.
    EXPECT_EQ(lignes(Niveau::WARNING), (std::vector<std::string>{ligne, ligne}));
}

// Eight threads make 160 openings on a machine whose one type fails its probe. Deciding to warn
// and noting that the warning was given must be one step under a lock, otherwise two threads could
// both write it.
TEST_F(Decodage, AvertissementGpuUneSeuleFoisEntreFils) {
    Machine m;
    m.types = {"vaapi"};
    Acceleration a(m.dependances());
    a.regler("gpu");
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        fils.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                // A generic lambda that ignores its arguments: Ouvertures would record calls in a
                // vector that the threads would then share.
                a.ouvrir_flux([](auto&&...) { return video::EntreeAV(); }, URL, OPTIONS, 5.0);
            }
        });
    }
    for (auto& f : fils) f.join();
    EXPECT_EQ(lignes(Niveau::WARNING).size(), 1u);
    EXPECT_GE(m.sondes["vaapi"], 1);  // two cameras may both probe; the result is the same
}

TEST(FauteDeLaCamera, GenresDErreur) {
    struct Cas {
        std::exception_ptr e;
        bool camera;
    };
    // Refused or broken connections, timeouts, missing or forbidden resources, HTTP errors, end of
    // stream and unreadable data count as the camera's fault. Missing functions, bad arguments,
    // lack of memory and unknown or external errors do not, since the hardware decoder may have
    // caused them. For system errors the number decides and not the class: ErreurOS is true with
    // ECONNREFUSED and false with EIO.
    const Cas cas[] = {
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNREFUSED))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNRESET))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNABORTED))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(EPIPE))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ESHUTDOWN))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ETIMEDOUT))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ENOENT))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(EACCES))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(EPERM))), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_EOF)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_EXIT)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_BAD_REQUEST)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_UNAUTHORIZED)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_FORBIDDEN)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_NOT_FOUND)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_OTHER_4XX)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_SERVER_ERROR)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_INVALIDDATA)), true},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ENOSYS))), false},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(EINVAL))), false},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ENOMEM))), false},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_UNKNOWN)), false},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_EXTERNAL)), false},
        {std::make_exception_ptr(ErreurConnexion("x")), true},
        {std::make_exception_ptr(ErreurDelai("x")), true},
        {std::make_exception_ptr(ErreurOS("x", ECONNREFUSED)), true},
        {std::make_exception_ptr(std::system_error(ETIMEDOUT, std::generic_category())), true},
        {std::make_exception_ptr(ErreurOS("x", EIO)), false},
        {std::make_exception_ptr(ErreurValeur("x")), false},
        {std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const auto& c : cas) {
        // The table holds exception pointers, which keep the real type; rethrowing is the way to
        // get the reference that the function examines.
        try {
            std::rethrow_exception(c.e);
        } catch (const std::exception& e) {
            EXPECT_EQ(_faute_de_la_camera(e), c.camera) << nom_type(e) << " " << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Encoders

class Encodeurs : public Journal {};

TEST_F(Encodeurs, OrdreSelonLeMode) {
    Machine m;
    Acceleration a(m.dependances());
    // libx264 stays last in each hardware list, so a caller that goes through the list in order
    // always ends on the processor.
    const std::vector<std::string> materiel = {"h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"};
    EXPECT_EQ(a.encodeurs("cpu"), std::vector<std::string>{"libx264"});
    EXPECT_EQ(a.encodeurs("auto"), materiel);
    EXPECT_EQ(a.encodeurs("gpu"), materiel);
    EXPECT_EQ(a.encodeurs("libx264"), materiel);  // not a mode: auto
    EXPECT_EQ(a.encodeurs(), materiel);
    a.regler("cpu");
    EXPECT_EQ(a.encodeurs(), std::vector<std::string>{"libx264"});
    // An empty text means "follow the current mode", exactly like no argument, whereas an unknown
    // text such as "libx264" above means "auto".
    EXPECT_EQ(a.encodeurs(""), std::vector<std::string>{"libx264"});
    // An explicit mode wins over the one that was set, for this call alone.
    EXPECT_EQ(a.encodeurs("gpu"), materiel);
}

TEST_F(Encodeurs, PhrasesDurables) {
    // Texts that mean the encoder will never work on this machine, as opposed to a passing
    // failure. They are searched for anywhere in the message, without regard to case.
    const char* phrases[] = {"not implemented", "not supported", "no capable",   "cannot load",
                             "could not load",  "unsupported",   "no device",    "not found",
                             "operation not permitted"};
    for (const char* p : phrases) {
        // A fresh object per phrase: otherwise the refusal recorded for an earlier phrase could
        // answer true in place of the match.
        Machine m;
        Acceleration a(m.dependances());
        std::string texte = std::string("Échec : ") + p + " ici";
        // The prefix takes 9 bytes because É is two bytes in UTF-8, so index 10 is the second
        // letter of the phrase: "not implemented" becomes "nOt implemented". The cast to unsigned
        // char is required, as toupper is undefined for negative values.
        texte[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(texte[10])));  // mixed case
        EXPECT_TRUE(a.refuser_encodeur("h264_qsv", ErreurExecution(texte))) << texte;
    }
    Machine m;
    Acceleration a(m.dependances());
    // A timeout or a busy device may pass, so these encoders stay in the list and will be tried
    // again.
    EXPECT_FALSE(a.refuser_encodeur("h264_qsv", ErreurDelai("timed out")));
    EXPECT_FALSE(a.refuser_encodeur("h264_qsv", video::ErreurAV(AVERROR(EBUSY))));
    // libx264 is never refused, whatever the message says: it is the last resort, and without it
    // the list could become empty.
    EXPECT_FALSE(a.refuser_encodeur("libx264", ErreurExecution("not implemented")));
    // Still four entries: none of the three calls above removed anything.
    EXPECT_EQ(a.encodeurs("auto").size(), 4u);
    // FFmpeg says "Encoder not found": durable.
    EXPECT_TRUE(a.refuser_encodeur("h264_vaapi", video::ErreurAV(AVERROR_ENCODER_NOT_FOUND, "x")));
}

TEST_F(Encodeurs, RefusDurableAnnonceUneFois) {
    Machine m;
    // With an NVIDIA card present the likely cause is its driver, and the warning gives that
    // advice instead of the general sentence.
    m.nvidia = true;
    Acceleration a(m.dependances());
    const ErreurExecution e("No capable devices found");
    EXPECT_TRUE(a.refuser_encodeur("h264_nvenc", e));
    // Returns true again without a second line: the answer describes the error, and the
    // announcement is made at the first refusal.
    EXPECT_TRUE(a.refuser_encodeur("h264_nvenc", e));
    const std::string nvidia =
        "Encodeur NVIDIA (NVENC) indisponible : le pilote NVIDIA est probablement trop ancien pour cette version de "
        "FFmpeg (570 ou plus requis). Mettez à jour le pilote NVIDIA ; en attendant, la puce Intel ou AMD, sinon le "
        "processeur, encode à sa place.";
    EXPECT_EQ(lignes(Niveau::WARNING), std::vector<std::string>{nvidia});
    EXPECT_EQ(a.encodeurs("auto"), (std::vector<std::string>{"h264_qsv", "h264_vaapi", "libx264"}));
    EXPECT_TRUE(a.refuser_encodeur("h264_qsv", ErreurExecution("Unsupported")));
    EXPECT_EQ(lignes(Niveau::WARNING).back(), "Encodeur Intel Quick Sync indisponible sur ce poste : il ne sera plus essayé");
    EXPECT_EQ(a.encodeurs("gpu"), (std::vector<std::string>{"h264_vaapi", "libx264"}));

    // Restores the refused encoders and allows their warnings again.
    a.regler("auto");
    EXPECT_EQ(a.encodeurs().size(), 4u);
    EXPECT_TRUE(a.refuser_encodeur("h264_nvenc", e));
    // The NVIDIA warning, the Intel one, then the NVIDIA one again after regler.
    EXPECT_EQ(lignes(Niveau::WARNING).size(), 3u);
    EXPECT_EQ(lignes(Niveau::WARNING).back(), nvidia);
}

// Without any NVIDIA device, its driver is not blamed: the refusal is said as any encoder's.
TEST_F(Encodeurs, SansCarteNvidiaRienSurSonPilote) {
    Machine m;
    Acceleration a(m.dependances());
    EXPECT_TRUE(a.refuser_encodeur("h264_nvenc", ErreurExecution("Cannot load libcuda.so.1")));
    EXPECT_EQ(lignes(Niveau::WARNING),
              std::vector<std::string>{"Encodeur NVIDIA indisponible sur ce poste : il ne sera plus essayé"});
    EXPECT_EQ(a.encodeurs("auto"), (std::vector<std::string>{"h264_qsv", "h264_vaapi", "libx264"}));
    // The machine's own answer, on this machine.
    Acceleration reelle;
    EXPECT_TRUE(reelle.refuser_encodeur("h264_nvenc", ErreurExecution("Cannot load libcuda.so.1")));
    bool nvidia = false;
    std::error_code ec;
    // With an error code the iterator becomes an end iterator when the directory is missing, so a
    // system without it counts as having no card instead of throwing.
    for (const auto& e : fs::directory_iterator("/sys/bus/pci/devices", ec)) {
        std::ifstream f(e.path() / "vendor");
        std::string v;
        // The PCI vendor number of NVIDIA. Once one device matches, the short circuit keeps the
        // result true and later files are not read.
        nvidia = nvidia || (f >> v && v == "0x10de");
    }
    // Holds in both directions: the driver is named when such a device is present and left out
    // when none is.
    EXPECT_EQ(lignes(Niveau::WARNING).back().find("pilote NVIDIA") != std::string::npos, nvidia)
        << lignes(Niveau::WARNING).back();
}

// Ties the list of phrases to reality: the text that FFmpeg really gives for a missing card must
// be recognised as durable, or the encoder would be tried again for each recording.
TEST_F(Encodeurs, NvencReelSansCarteEstDurable) {
    if (carte_presente()) GTEST_SKIP() << "machine with a graphics device";
    Acceleration a;
    video::ParametresEncodeur p;
    p.largeur = 256;
    p.hauteur = 144;
    try {
        video::ouvrir_encodeur_video("h264_nvenc", p);
        FAIL() << "h264_nvenc opened without a card";
    } catch (const std::exception& e) {
        EXPECT_TRUE(a.refuser_encodeur("h264_nvenc", e)) << nom_type(e) << ": " << e.what();
    }
    ASSERT_EQ(lignes(Niveau::WARNING).size(), 1u);
    // No card at all: nothing about an NVIDIA driver.
    EXPECT_EQ(lignes(Niveau::WARNING)[0], "Encodeur NVIDIA indisponible sur ce poste : il ne sera plus essayé");
    // The refusal removed h264_nvenc from the front; the real presence of Intel or AMD encoders is
    // not examined until they are tried.
    EXPECT_EQ(a.encodeurs().front(), "h264_qsv");
    EXPECT_EQ(a.encodeurs().back(), "libx264");
    // The software encoder at the end of the list opens.
    EXPECT_NO_THROW(video::ouvrir_encodeur_video(a.encodeurs().back(), p));
}

// Eight threads report the same failure together. Marking the encoder as refused and deciding to
// announce it must be one step, or more than one of them would write the warning.
TEST_F(Encodeurs, RefusConcurrentsUnSeulAnnonce) {
    Machine m;
    Acceleration a(m.dependances());
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        fils.emplace_back([&] { a.refuser_encodeur("h264_vaapi", ErreurExecution("no device")); });
    }
    for (auto& f : fils) f.join();
    EXPECT_EQ(lignes(Niveau::WARNING).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Analysis device

class Analyse : public Journal {};

TEST_F(Analyse, ModeCpuNeChargeRien) {
    Machine m;
    Acceleration a(m.dependances());
    // The mode given in the call outweighs the card that is asked for, and the answer comes before
    // the tensor library is loaded.
    EXPECT_EQ(a.device_analyse("cuda:0", "cpu"), (std::pair<std::string, std::string>{"cpu", "processeur (réglage)"}));
    a.regler("cpu");
    EXPECT_EQ(a.device_analyse(), (std::pair<std::string, std::string>{"cpu", "processeur (réglage)"}));
    EXPECT_EQ(m.chargements, 0);
}

// Needs a LibTorch built without CUDA or Metal, as the expected reasons say. The same reason is
// reworded for each mode: "auto" states it in brackets, "gpu" also recalls that the card was asked
// for.
TEST_F(Analyse, LibTorchReelSansCuda) {
    Acceleration a;
    const Controle sans_cuda{false, "LibTorch installé sans CUDA — voir scripts/paquets-debian.txt"};
    EXPECT_EQ(a.etat_cuda(), sans_cuda);
    // The build is checked before the card number matters, so the reason is the same for any
    // index.
    EXPECT_EQ(a.etat_cuda("cuda:1"), sans_cuda);
    EXPECT_FALSE(a.cuda_disponible());
    EXPECT_EQ(a.etat_mps(), (Controle{false, "PyTorch installé sans Metal (MPS)"}));
    EXPECT_EQ(a.device_analyse("cuda:0", "auto"),
              (std::pair<std::string, std::string>{"cpu", "processeur (LibTorch installé sans CUDA — voir scripts/paquets-debian.txt)"}));
    EXPECT_EQ(a.device_analyse("cuda:0", "gpu"),
              (std::pair<std::string, std::string>{
                  "cpu", "carte graphique demandée, mais LibTorch installé sans CUDA — voir scripts/paquets-debian.txt : processeur"}));
    EXPECT_TRUE(lignes(Niveau::WARNING).empty());  // refusals before a computation travel in the note

    // The device chosen really runs a small TorchScript model.
    const auto [device, note] = a.device_analyse();
    torch::jit::Module modele("Petit");
    modele.register_parameter("w", torch::full({4, 3, 3, 3}, 0.5), false);
    modele.define(R"(
        def forward(self, x):
            return torch.conv2d(x, self.w).relu().sum()
    )");
    modele.to(torch::Device(device));
    const auto chemin = fs::temp_directory_path() / ("petit-" + std::to_string(::getpid()) + ".torchscript");
    // Saving and loading again makes the model travel through a file, with its weights placed on
    // the chosen device at loading.
    modele.save(chemin.string());
    torch::jit::Module relu = torch::jit::load(chemin.string(), torch::Device(device));
    fs::remove(chemin);
    const double somme = relu.forward({torch::ones({1, 3, 16, 16}, torch::Device(device))}).toTensor().item<double>();
    // A 3 × 3 kernel on 16 × 16 leaves 14 × 14 positions in 4 channels. Each sums 3 × 3 × 3 = 27
    // ones times 0.5, that is 13.5, so 784 × 13.5 = 10584. These values are exact in binary, which
    // allows a strict comparison.
    EXPECT_DOUBLE_EQ(somme, 4 * 14 * 14 * 27 * 0.5);
}

TEST_F(Analyse, ConvolutionDeControleReelle) {
    auto t = dependances_reelles().tenseurs();
    const auto r = t->convolution_controle("cpu");
    ASSERT_EQ(r.size(), 4u * 14u * 14u);
    // The same convolution by hand, in double precision.
    auto entree = [](int c, int y, int x) { return -1.0 + 2.0 * (c * 256 + y * 16 + x) / 767.0; };
    auto poids = [](int o, int c, int y, int x) { return -0.5 + 1.0 * (((o * 3 + c) * 3 + y) * 3 + x) / 107.0; };
    std::vector<float> attendu;
    for (int o = 0; o < 4; ++o) {
        for (int y = 0; y < 14; ++y) {
            for (int x = 0; x < 14; ++x) {
                double s = 0;
                for (int c = 0; c < 3; ++c) {
                    for (int ky = 0; ky < 3; ++ky) {
                        for (int kx = 0; kx < 3; ++kx) s += entree(c, y + ky, x + kx) * poids(o, c, ky, kx);
                    }
                }
                // Pushed in the order channel, row, column, which must match the flattened order
                // of the library's result.
                attendu.push_back(static_cast<float>(s));
            }
        }
    }
    EXPECT_TRUE(_resultats_proches(r, attendu));
    auto faux = r;
    // One wrong value among the 784 is enough to reject the whole result.
    faux[100] += 0.01f;
    EXPECT_FALSE(_resultats_proches(faux, attendu));
    // LibTorch's own exception for an unknown device must arrive as the program's error type, the
    // one callers know how to name.
    EXPECT_THROW(t->convolution_controle("pas-un-device"), ErreurExecution);
    EXPECT_THROW(t->calcul_cuda("cuda:0"), ErreurExecution);  // no CUDA in this build
}

TEST(Tolerance, ResultatsProches) {
    struct Cas {
        float obtenu, attendu;
        bool proche;
    };
    // The accepted gap grows with the expected value: 0.00009 around 0, 0.0009 around 1 and 0.09
    // around 100 pass, while 0.00012, 0.0012 and 0.2 do not. NaN is never close, so a card that
    // returns it is caught.
    const Cas cas[] = {
        {1.0f, 1.0f, true},        {1.0009f, 1.0f, true},   {1.0012f, 1.0f, false}, {0.00009f, 0.0f, true},
        {0.00012f, 0.0f, false},   {-100.09f, -100.0f, true}, {-100.2f, -100.0f, false},
        {std::nanf(""), 1.0f, false},
    };
    for (const auto& c : cas) EXPECT_EQ(_resultats_proches({c.obtenu}, {c.attendu}), c.proche) << c.obtenu;
    // Results of different lengths are not close; the shorter one is not compared as a prefix.
    EXPECT_FALSE(_resultats_proches({1.0f}, {1.0f, 2.0f}));
}

TEST_F(Analyse, EtatCudaSelonLaBibliotheque) {
    struct Cas {
        std::function<void(Machine&)> regler;
        Controle attendu;
    };
    // Listed in the order of the checks: library present, built with CUDA, card usable, and last a
    // small computation on the card.
    const Cas cas[] = {
        {[](Machine& m) { m.tenseurs_absents = true; }, {false, "PyTorch absent"}},
        {[](Machine& m) { m.tenseurs->cuda_c = false; }, {false, "LibTorch installé sans CUDA — voir scripts/paquets-debian.txt"}},
        {[](Machine& m) { m.tenseurs->cuda_u = false; }, {false, "pas de carte NVIDIA, ou pilote trop ancien"}},
        {[](Machine&) {}, {true, ""}},
    };
    for (const auto& c : cas) {
        Machine m;
        c.regler(m);
        Acceleration a(m.dependances());
        EXPECT_EQ(a.etat_cuda("cuda:1"), c.attendu);
        EXPECT_EQ(a.cuda_disponible("cuda:1"), c.attendu.utilisable);
    }
    // The three refusals come before any computation, so they are carried by the returned reason
    // alone.
    EXPECT_TRUE(lignes(Niveau::WARNING).empty());

    Machine m;
    m.tenseurs->calcul = [](const std::string&) -> double { throw ErreurExecution("CUDA error: out of memory"); };
    Acceleration a(m.dependances());
    // The note keeps the kind of error and the warning its text: the first is short enough to
    // display, the second helps to find the cause.
    EXPECT_EQ(a.etat_cuda(), (Controle{false, "la carte refuse le calcul (RuntimeError)"}));
    EXPECT_EQ(lignes(Niveau::WARNING),
              std::vector<std::string>{"La carte graphique refuse le calcul (CUDA error: out of memory) : analyse sur le processeur"});
}

TEST_F(Analyse, RouteCuda) {
    Machine m;
    Acceleration a(m.dependances());
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(a.device_analyse("cuda:1", "auto"), (P{"cuda:1", "carte graphique (cuda:1)"}));
    EXPECT_EQ(m.tenseurs->devices_calcul, std::vector<std::string>{"cuda:1"});  // the card asked was checked
    // The device name is trimmed and lowercased like a mode, so the value returned can be passed
    // to the library as it is.
    EXPECT_EQ(a.device_analyse(" CUDA:2 ", "gpu"), (P{"cuda:2", "carte graphique (cuda:2)"}));
    // The wish names no CUDA card, so the first one is used; "cpu" as a device does not turn the
    // card off, the mode does.
    EXPECT_EQ(a.device_analyse("cpu", "auto"), (P{"cuda:0", "carte graphique (cuda:0)"}));
    EXPECT_EQ(a.device_analyse("mps", "n'importe"), (P{"cuda:0", "carte graphique (cuda:0)"}));
    // Imposed results.
    EXPECT_EQ(a.device_analyse("cuda:0", "auto", true), (P{"cuda:0", "carte graphique (cuda:0)"}));
    EXPECT_EQ(a.device_analyse("cuda:0", "gpu", false),
              (P{"cpu", "carte graphique demandée, mais pas de carte graphique utilisable : processeur"}));
    EXPECT_EQ(a.device_analyse("cuda:0", "auto", Impose(false, "raison R")), (P{"cpu", "processeur (raison R)"}));
    // The "cpu" mode wins even over an imposed yes.
    EXPECT_EQ(a.device_analyse("cuda:0", "cpu", true), (P{"cpu", "processeur (réglage)"}));
    m.tenseurs->cuda_u = false;
    // cuda:0 was usable a few lines above and is refused now: the state is examined again at each
    // call, not remembered.
    EXPECT_EQ(a.device_analyse("cuda:0", "auto"), (P{"cpu", "processeur (pas de carte NVIDIA, ou pilote trop ancien)"}));
}

// The Metal route is called directly because device_analyse takes the CUDA one here, even when
// asked for "mps", as RouteCuda shows.
TEST_F(Analyse, RouteMetal) {
    Machine m;
    Acceleration a(m.dependances());
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(a._device_metal("cpu", std::nullopt), (P{"cpu", "processeur (réglage)"}));
    EXPECT_EQ(a._device_metal("gpu", false), (P{"cpu", "puce graphique demandée, mais pas de Metal utilisable : processeur"}));
    EXPECT_EQ(a._device_metal("auto", Impose(false, "une raison")), (P{"cpu", "processeur (une raison)"}));
    EXPECT_EQ(a._device_metal("auto", true), (P{"mps", "puce graphique Apple (Metal)"}));
    EXPECT_EQ(a._device_metal("gpu", std::nullopt), (P{"mps", "puce graphique Apple (Metal)"}));  // real check, usable
    m.tenseurs->metal_u = false;
    EXPECT_EQ(a._device_metal("auto", std::nullopt),
              (P{"cpu", "processeur (pas de Metal utilisable sur ce Mac (macOS trop ancien ou machine virtuelle))"}));
}

TEST_F(Analyse, EtatMpsPasAPas) {
    struct Cas {
        std::function<void(Machine&)> regler;
        Controle attendu;
        int chargements;
    };
    // The number of loads shows the order of the checks: the kind of Mac is examined first, so
    // Rosetta and Intel are refused with 0 loads. Versions are compared by number, major first:
    // 2.13.0 is too old, 3.0 passes although its minor number is 0, and "2" without a minor number
    // is refused. The text is quoted whole in the reason, suffix included.
    const Cas cas[] = {
        {[](Machine& m) { m.mac = "rosetta"; }, {false, std::string(NOTE_ROSETTA)}, 0},
        {[](Machine& m) { m.mac = "intel"; }, {false, "Mac Intel : pas de Metal pour l'analyse"}, 0},
        {[](Machine& m) { m.tenseurs_absents = true; }, {false, "PyTorch absent"}, 1},
        {[](Machine& m) { m.tenseurs->metal_c = false; }, {false, "PyTorch installé sans Metal (MPS)"}, 1},
        {[](Machine& m) { m.tenseurs->metal_u = false; },
         {false, "pas de Metal utilisable sur ce Mac (macOS trop ancien ou machine virtuelle)"}, 1},
        {[](Machine& m) { m.tenseurs->version_texte = "2.13.0"; },
         {false, "PyTorch 2.13.0 trop ancien pour Metal (2.14 et macOS 14 requis)"}, 1},
        {[](Machine& m) { m.tenseurs->version_texte = "1.13.1+dfsg"; },
         {false, "PyTorch 1.13.1+dfsg trop ancien pour Metal (2.14 et macOS 14 requis)"}, 1},
        {[](Machine& m) { m.tenseurs->version_texte = "2"; }, {false, "PyTorch 2 trop ancien pour Metal (2.14 et macOS 14 requis)"}, 1},
        {[](Machine& m) { m.tenseurs->version_texte = "2.14.1"; }, {true, ""}, 1},
        {[](Machine& m) { m.tenseurs->version_texte = "2.15.0"; }, {true, ""}, 1},
        {[](Machine& m) { m.tenseurs->version_texte = "3.0"; }, {true, ""}, 1},
    };
    for (const auto& c : cas) {
        Machine m;
        c.regler(m);
        Acceleration a(m.dependances());
        EXPECT_EQ(a.etat_mps(), c.attendu) << c.attendu.raison;
        EXPECT_EQ(m.chargements, c.chargements) << c.attendu.raison;
    }
    EXPECT_TRUE(lignes(Niveau::WARNING).empty());
}

TEST_F(Analyse, MetalCalculeFauxOuRefuse) {
    Machine m;
    // Both flags start at the opposite of the value expected at the end, so the test also fails if
    // one of the two computations never happens.
    bool verrou_pendant_metal = false, verrou_pendant_cpu = true;
    m.tenseurs->convolution = [&](const std::string& d) {
        if (d == "mps") {
            verrou_pendant_metal = FauxTenseurs::verrou_pris_ailleurs();
            // 1.01 against 1.0 is about nine times the gap that the tolerance accepts around 1.
            return std::vector<float>(784, 1.01f);
        }
        verrou_pendant_cpu = FauxTenseurs::verrou_pris_ailleurs();
        return std::vector<float>(784, 1.0f);
    };
    Acceleration a(m.dependances());
    EXPECT_EQ(a.etat_mps(), (Controle{false, "la puce graphique calcule faux"}));
    EXPECT_TRUE(verrou_pendant_metal);
    EXPECT_FALSE(verrou_pendant_cpu);  // the expected result is computed before the lock
    EXPECT_EQ(lignes(Niveau::WARNING), std::vector<std::string>{"La puce graphique calcule faux : analyse sur le processeur"});

    capture_.vider();
    // Replaced after the Acceleration was built, which works because the fake calls whatever its
    // field holds at that moment. The first failure is not remembered either: the check runs again
    // and gives a different reason.
    m.tenseurs->convolution = [](const std::string& d) -> std::vector<float> {
        if (d == "mps") throw ErreurType("MPS ne prend pas ce type");
        return std::vector<float>(784, 1.0f);
    };
    EXPECT_EQ(a.etat_mps(), (Controle{false, "la puce graphique refuse le calcul (TypeError)"}));
    EXPECT_EQ(lignes(Niveau::WARNING),
              std::vector<std::string>{"La puce graphique refuse le calcul (MPS ne prend pas ce type) : analyse sur le processeur"});
}

TEST_F(Analyse, NoteSansAnalyse) {
    struct Cas {
        std::optional<std::string> mac;
        bool chargement;
        std::optional<std::string> note;
    };
    // A note needs both conditions: a Mac without arm64, and a library that could not be loaded.
    // The last case has the Mac but another error, for which the machine is not the explanation.
    const Cas cas[] = {
        {"rosetta", true, std::string(NOTE_ROSETTA)},
        {"intel", true, std::string(NOTE_MAC_INTEL)},
        {std::nullopt, true, std::nullopt},
        {"rosetta", false, std::nullopt},
    };
    for (const auto& c : cas) {
        Machine m;
        m.mac = c.mac;
        Acceleration a(m.dependances());
        if (c.chargement) {
            EXPECT_EQ(a.note_sans_analyse(ErreurImport("libtorch_cpu.so")), c.note);
        } else {
            // Damaged weights would fail on any machine, so blaming the Mac would mislead.
            EXPECT_EQ(a.note_sans_analyse(ErreurValeur("poids abîmés")), c.note);
        }
    }
    EXPECT_EQ(note_sans_analyse(ErreurImport("x")), std::nullopt);  // this machine is no Mac
    EXPECT_EQ(NOTE_ROSETTA, "puce Apple indisponible : moteur Intel (Rosetta), installer un moteur arm64");
    EXPECT_EQ(NOTE_MAC_INTEL, "aucune sur Mac Intel (PyTorch n'y est plus publié) : régie sans suivi");
}

TEST_F(Analyse, ReglesDeFormulation) {
    // Ordinary notes never say "indisponible" or "refusée": the panel shows those in orange.
    std::vector<std::string> notes;
    // Ten machines, each with one trait changed, tried in two modes on both routes: 40 notes. A
    // new reason in the component should get its machine here.
    for (auto regler : std::vector<std::function<void(Machine&)>>{
             [](Machine&) {},
             [](Machine& m) { m.tenseurs_absents = true; },
             [](Machine& m) { m.tenseurs->cuda_c = false; },
             [](Machine& m) { m.tenseurs->cuda_u = false; },
             [](Machine& m) { m.tenseurs->calcul = [](const std::string&) -> double { throw ErreurExecution("x"); }; },
             [](Machine& m) { m.tenseurs->metal_c = false; },
             [](Machine& m) { m.tenseurs->metal_u = false; },
             [](Machine& m) { m.tenseurs->version_texte = "2.0"; },
             [](Machine& m) { m.mac = "intel"; },
             [](Machine& m) {
                 m.tenseurs->convolution = [](const std::string& d) { return std::vector<float>(784, d == "mps" ? 2.f : 1.f); };
             },
         }) {
        for (const char* mode : {"auto", "gpu"}) {
            Machine m;
            // Applied before the Acceleration is built, as the tests of single states do.
            regler(m);
            Acceleration a(m.dependances());
            notes.push_back(a._device_cuda("cuda:0", mode, std::nullopt).second);
            notes.push_back(a._device_metal(mode, std::nullopt).second);
        }
    }
    for (const auto& n : notes) {
        EXPECT_EQ(n.find("indisponible"), std::string::npos) << n;
        EXPECT_EQ(n.find("refusée"), std::string::npos) << n;
    }
}

TEST_F(Analyse, ViderCache) {
    Machine m;
    Acceleration a(m.dependances());
    a.vider_cache("cpu");
    a.vider_cache("");
    // Neither "cpu" nor an empty device has a cache to empty, so neither counter moves.
    EXPECT_EQ(m.tenseurs->caches_metal + m.tenseurs->caches_cuda, 0);
    a.vider_cache("mps");
    EXPECT_EQ(m.tenseurs->caches_metal, 1);
    // The Metal cache must be emptied under VERROU_MPS, so that it cannot happen while another
    // thread is computing on Metal.
    EXPECT_TRUE(m.tenseurs->verrou_tenu_au_vidage);
    a.vider_cache("cuda:1");
    EXPECT_EQ(m.tenseurs->caches_cuda, 1);
    m.tenseurs_absents = true;
    // Emptying a cache is a courtesy at the end of some work: with no library there is nothing to
    // empty, and the caller must not fail for it.
    EXPECT_NO_THROW(a.vider_cache("mps"));
    EXPECT_NO_THROW(vider_cache("cuda:0"));  // the real library, without CUDA
    EXPECT_NO_THROW(vider_cache("mps"));
    EXPECT_EQ(capture_.taille(), 0u);
}

TEST(Environnement, RendreCartesVisibles) {
    // Copied into a string, since the pointer from getenv may become invalid once the variable is
    // changed below.
    const auto avant = std::getenv("CUDA_VISIBLE_DEVICES") ? std::optional<std::string>(std::getenv("CUDA_VISIBLE_DEVICES"))
                                                         : std::nullopt;
    ::setenv("CUDA_VISIBLE_DEVICES", "", 1);
    // The argument is the value the variable should return to; nothing means that it did not
    // exist, so it is removed and not left empty. CUDA reads an empty value as "no card visible".
    _rendre_cartes_visibles(std::nullopt);
    EXPECT_EQ(std::getenv("CUDA_VISIBLE_DEVICES"), nullptr);
    _rendre_cartes_visibles(std::nullopt);  // both absent: nothing
    EXPECT_EQ(std::getenv("CUDA_VISIBLE_DEVICES"), nullptr);
    ::setenv("CUDA_VISIBLE_DEVICES", "-1", 1);
    // A "-1", which hides the cards from CUDA, is replaced by the list known from before.
    _rendre_cartes_visibles(std::string("0,1"));
    EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "0,1");
    _rendre_cartes_visibles(std::string("0,1"));
    EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "0,1");
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    // A variable that has disappeared is created again.
    _rendre_cartes_visibles(std::string("1"));
    EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "1");
    // The environment is put back before the last call, which works on the process's own value and
    // not on one passed by the test.
    if (avant) {
        ::setenv("CUDA_VISIBLE_DEVICES", avant->c_str(), 1);
    } else {
        ::unsetenv("CUDA_VISIBLE_DEVICES");
    }
    rendre_cartes_visibles();  // back to what the process saw at start
    EXPECT_EQ(std::getenv("CUDA_VISIBLE_DEVICES") != nullptr, avant.has_value());
}

TEST(Environnement, PreparerTorchNEcrasePasLUtilisateur) {
    ::setenv("PYTORCH_ENABLE_MPS_FALLBACK", "0", 1);
    ::unsetenv("OPENBLAS_NUM_THREADS");
    // Fills in what is missing and leaves what is set: the user's "0" stays, while the absent
    // thread count becomes "1".
    preparer_torch();
    EXPECT_STREQ(std::getenv("PYTORCH_ENABLE_MPS_FALLBACK"), "0");
    EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "1");
    ::unsetenv("PYTORCH_ENABLE_MPS_FALLBACK");
    preparer_torch();
    // A second call finds its own value in place and changes nothing.
    preparer_torch();
    EXPECT_STREQ(std::getenv("PYTORCH_ENABLE_MPS_FALLBACK"), "1");
}

TEST(Environnement, FilsAnalyseMoitieDesProcesseursEntreUnEtHuit) {
    // Half the processors, rounded down and kept between 1 and 8: 3 gives 1, 15 gives 7, 64 gives
    // 8. Zero still gives one thread.
    const std::vector<std::pair<int, int>> cas = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4},
                                                  {15, 7}, {16, 8}, {17, 8}, {64, 8}};
    for (const auto& [processeurs, fils] : cas) EXPECT_EQ(fils_analyse(processeurs), fils) << processeurs;
    EXPECT_GE(processeurs_disponibles(), 1);
}

TEST(Environnement, ReglerFilsTorchUneFoisParProcessus) {
    const char* choix = std::getenv("OMP_NUM_THREADS");
    const int fils = regler_fils_torch();
    EXPECT_EQ(fils, at::get_num_threads());
    // With OMP_NUM_THREADS set, the user has chosen the number, so the program's own rule is not
    // expected to apply.
    if (!choix) {
        EXPECT_EQ(fils, fils_analyse(processeurs_disponibles()));
    }
    EXPECT_EQ(at::get_num_interop_threads(), 1);
    // A later choice of the process (a test pinning its tiny model to one thread) is not undone.
    at::set_num_threads(1);
    // The second call returns the count in force, 1, instead of applying the rule again.
    EXPECT_EQ(regler_fils_torch(), 1);
    // Thread counts belong to the whole process, so the next tests get back the number they would
    // have had.
    at::set_num_threads(fils);
}

TEST(VerrouMps, LeVidageDansUneInferenceMetal) {
    // An inference on Metal holds the lock; the cache release it may call on its way takes the
    // lock again on the same thread, and gives back only its own hold.
    Machine m;
    Acceleration a(m.dependances());
    {
        // Plays the inference. With a mutex that is not recursive, the call below would wait for
        // ever on its own thread.
        std::lock_guard<std::recursive_mutex> inference(VERROU_MPS);
        a.vider_cache("mps");
        EXPECT_EQ(m.tenseurs->caches_metal, 1);
        // Seen from another thread the lock is still taken: the release in vider_cache undid its
        // own hold and left the outer one.
        EXPECT_TRUE(FauxTenseurs::verrou_pris_ailleurs());
    }
    // Free once the outer guard is gone, so the two holds were balanced.
    EXPECT_FALSE(FauxTenseurs::verrou_pris_ailleurs());
}
