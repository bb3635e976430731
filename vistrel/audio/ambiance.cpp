/*
 * Labels live sound as speech, singing/music or silence, and fetches the audio model this needs.
 * The source's input thread mixes blocks to mono in a buffer; a separate thread periodically takes
 * the latest window, gates it on level, resamples it, turns it into a log-mel patch, runs the
 * network, averages recent scores and confirms a change before publishing it. The two threads
 * share the buffer under one lock, while readers of the state use atomics. The model must be found
 * or downloaded, checked and loaded before the first periodic pass. The working state is held by
 * shared pointer, so a pass may outlast the detector.
 */
#include "vistrel/audio/ambiance.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <sstream>

#include "vistrel/acceleration.hpp"
#include "vistrel/audio/fourier.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/store.hpp"
#include "vistrel/vision/onnx_declaration.hpp"
#include "vistrel/vision/onnx_externe.hpp"

namespace vistrel::audio {

namespace fs = std::filesystem;

namespace {

// Score that a class group must exceed in decider. The comparisons are strict, so a score of
// exactly -2.0 still counts as silence.
constexpr float PLANCHER = -2.0f;
// Added before the logarithm, so a band with no energy gives log(0.001), about -6.91, instead of
// minus infinity. The constructor's trial patch is filled with that same value.
constexpr float DECALAGE_LOG = 0.001f;

// Periodic Hann window: the division is by the length, not the length minus one, so the first
// coefficient is 0 but the last is not.
std::array<float, LONGUEUR_TRAME> fenetre_hann() {
    std::array<float, LONGUEUR_TRAME> w{};
    for (int i = 0; i < LONGUEUR_TRAME; ++i)
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / LONGUEUR_TRAME));
    return w;
}

// Hertz to mel with the natural logarithm: 0 Hz gives 0, and 700 Hz gives 1127 × ln 2, about 781.
double mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// The largest score at these indices; a NaN never wins.
float plus_grand(std::span<const float> s, std::span<const int> indices) {
    // Minus infinity is also the answer for no indices or for nothing but NaN, and it fails every
    // comparison with PLANCHER in decider.
    float m = -std::numeric_limits<float>::infinity();
    for (const int i : indices)
        if (s[i] > m) m = s[i];
    return m;
}

// Shape for error messages: {1, 1, 96, 64} becomes "1×1×96×64", a negative dimension is shown as
// "?", and no dimension at all gives "scalaire".
std::string forme_texte(const std::vector<std::int64_t>& forme) {
    std::string r;
    for (const auto d : forme) r += (r.empty() ? "" : "×") + (d < 0 ? std::string("?") : std::to_string(d));
    return r.empty() ? "scalaire" : r;
}

// Keeps a multi-line OpenCV error down to what fits in a one-line message.
std::string premiere_ligne(const std::string& s) {
    const auto n = s.find('\n');
    return n == std::string::npos ? s : s.substr(0, n);
}

}  // namespace

// HANN and MEL are filled during static initialisation, so log_mel must not be called from another
// source file's static initialisers.
const std::array<float, LONGUEUR_TRAME> HANN = fenetre_hann();
const cv::Mat MEL = _matrice_mel();

// Resamples through the spectrum: forward transform of the whole signal, then an inverse of the
// new length. This treats the signal as periodic, so its two ends influence each other. Equal
// rates return a plain copy, even of an empty signal; otherwise an empty input or result throws.
std::vector<float> reechantillonner(std::span<const float> x, int taux, int cible) {
    if (taux <= 0 || cible <= 0)
        throw ErreurValeur("Rééchantillonnage impossible : taux " + std::to_string(taux) + " → " + std::to_string(cible) + " Hz");
    if (taux == cible) return {x.begin(), x.end()};
    // The product is formed in double, which avoids integer overflow, then rounded to the nearest
    // count: 46801 samples from 48000 to 16000 Hz make 15600.33, hence 15600.
    const double n_reel = std::nearbyint(static_cast<double>(x.size()) * cible / taux);
    const auto n = static_cast<std::size_t>(n_reel);
    if (x.empty() || n == 0)
        throw ErreurValeur("Rééchantillonnage impossible : " + std::to_string(x.size()) + " échantillons ne font aucun échantillon à " +
                           std::to_string(cible) + " Hz");
    const auto y = tfd_reelle_inverse(tfd_reelle(x), n);
    // Keeps the amplitude unchanged with an inverse that divides by its own length n: the samples
    // must in the end be divided by the input's length, here by a factor such as 15600 / 46801.
    const double echelle = static_cast<double>(n) / static_cast<double>(x.size());
    std::vector<float> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<float>(y[i] * echelle);
    return r;
}

// Triangular filters with one row per spectrum bin and one column per mel band, so that frames ×
// bins multiplied by this matrix gives frames × bands. Fewer than two bins would divide by zero
// below, hence the early return of zeros.
cv::Mat _matrice_mel(int n_mel, int n_spec, double lo, double hi) {
    cv::Mat m = cv::Mat::zeros(n_spec, n_mel, CV_32F);
    if (n_spec < 2 || n_mel < 1) return m;
    // Band j rises from edge j to edge j + 1 and falls to edge j + 2, so n_mel bands need n_mel +
    // 2 edges, evenly spaced in mel, and neighbouring bands overlap.
    std::vector<double> bords(n_mel + 2);
    const double m_lo = mel(lo), m_hi = mel(hi);
    for (int j = 0; j < n_mel + 2; ++j) bords[j] = m_lo + (m_hi - m_lo) * j / (n_mel + 1);
    const double nyquist = SR / 2.0;
    // Bin 0, the constant component, is skipped and keeps zero weight in every band.
    for (int k = 1; k < n_spec; ++k) {
        const double mk = mel(nyquist * k / (n_spec - 1));
        for (int j = 0; j < n_mel; ++j) {
            // The lower of the two slopes, clipped at 0, is the triangle. With edges at 100, 200
            // and 300 mel, a bin at 150 gets min(0.5, 1.5) = 0.5, one at 200 gets 1, and one at
            // 350 gets min(2.5, -0.5), clipped to 0.
            const double monte = (mk - bords[j]) / (bords[j + 1] - bords[j]);
            const double descend = (bords[j + 2] - mk) / (bords[j + 2] - bords[j + 1]);
            m.at<float>(k, j) = static_cast<float>(std::max(0.0, std::min(monte, descend)));
        }
    }
    return m;
}

// Gives one row per complete frame, at most TRAMES_PATCH; samples beyond the last kept frame are
// ignored. A signal shorter than one frame gives a matrix of 0 rows, which the caller has to
// check.
cv::Mat log_mel(std::span<const float> x) {
    // The length is tested first because the subtraction is unsigned and would wrap. With frames
    // of 400 samples every 160, for instance, 15600 samples give 15200 / 160 + 1 = 96 frames.
    const int trames = x.size() < static_cast<std::size_t>(LONGUEUR_TRAME)
                           ? 0
                           : static_cast<int>((x.size() - LONGUEUR_TRAME) / PAS_TRAME) + 1;
    const int lignes = std::min(TRAMES_PATCH, trames);
    if (lignes == 0) return cv::Mat(0, BANDES_MEL, CV_32F);
    // The kept frames in one matrix, windowed and padded, transformed row by row at once.
    thread_local cv::Mat cadres, spectre;
    // Being thread_local, the two matrices keep their memory from one call to the next on the same
    // thread, and create() allocates again only if the size changes.
    cadres.create(lignes, TAILLE_TFD, CV_64F);
    // create() does not clear its memory. These zeros are the padding between LONGUEUR_TRAME and
    // TAILLE_TFD, which the loop below does not write.
    cadres = 0.0;
    for (int t = 0; t < lignes; ++t) {
        auto* ligne = cadres.ptr<double>(t);
        const float* debut = x.data() + static_cast<std::size_t>(t) * PAS_TRAME;
        for (int i = 0; i < LONGUEUR_TRAME; ++i) ligne[i] = debut[i] * HANN[i];
    }
    cv::dft(cadres, spectre, cv::DFT_ROWS);
    // Each row in OpenCV's packed form: Re0, Re1, Im1, ..., Re255, Im255, Re256.
    constexpr int BINS = TAILLE_TFD / 2 + 1;
    // Magnitudes, not powers. This matrix must have as many columns as MEL has rows, or the
    // product below fails.
    cv::Mat amplitudes(lignes, BINS, CV_32F);
    for (int t = 0; t < lignes; ++t) {
        const auto* s = spectre.ptr<double>(t);
        auto* a = amplitudes.ptr<float>(t);
        // The first and last bins of a real signal's transform have no imaginary part, so each
        // takes a single slot. Bin k between them sits at 2k - 1 and 2k: bin 1 at 1 and 2, bin 255
        // at 509 and 510, which leaves 511 for the last.
        a[0] = static_cast<float>(std::abs(s[0]));
        for (int k = 1; k < BINS - 1; ++k) a[k] = static_cast<float>(std::hypot(s[2 * k - 1], s[2 * k]));
        a[BINS - 1] = static_cast<float>(std::abs(s[TAILLE_TFD - 1]));
    }
    cv::Mat patch;
    cv::gemm(amplitudes, MEL, 1.0, cv::noArray(), 0.0, patch);
    for (int t = 0; t < patch.rows; ++t) {
        auto* p = patch.ptr<float>(t);
        for (int j = 0; j < patch.cols; ++j) p[j] = std::log(p[j] + DECALAGE_LOG);
    }
    return patch;
}

// Speech needs to beat the singing voice strictly and pass the floor; music does not compete with
// it. Speech 1, voice 0.5, music 3 gives "parole"; speech and voice both at 0.5 give "chant";
// speech -2.5 with music -1 also gives "chant", because speech is under the floor.
std::string decider(std::span<const float> s) {
    // Guards the unchecked indexing in plus_grand, whose index lists go up to INDICE_MAX.
    if (s.size() <= static_cast<std::size_t>(INDICE_MAX))
        throw ErreurValeur("Scores d'ambiance incomplets : " + std::to_string(s.size()) + " classes");
    const float parole = plus_grand(s, PAROLE);
    const float voix = plus_grand(s, VOIX_CHANTEE);
    const float musique = plus_grand(s, MUSIQUE);
    if (parole > voix && parole > PLANCHER) return "parole";
    if (std::max(voix, musique) > PLANCHER) return "chant";
    return "silence";
}

// --- Classifier ---

struct ClassifieurYamnet::Session {
    // Kept for the error messages, which name the model file.
    fs::path fichier;
    cv::dnn::Net net;
    std::string sortie;

    [[noreturn]] void refuser(const std::string& raison) const {
        throw ErreurValeur("Modèle audio inutilisable : " + fichier.string() + " (" + raison + ")");
    }

    // Row 0 of the first output, which must be one vector of the model's classes.
    std::vector<float> executer(const cv::Mat& patch, const std::string& entree) {
        // The 1×1×rows×cols blob is a header over the patch's own memory, not a copy, so the patch
        // must be continuous and outlive the call. The const_cast is there because cv::Mat takes a
        // non-const pointer. Setting the input changes the network, so a session runs one pass at
        // a time.
        const int dims[] = {1, 1, patch.rows, patch.cols};
        net.setInput(cv::Mat(4, dims, CV_32F, const_cast<float*>(patch.ptr<float>())), entree);
        const cv::Mat r = net.forward(sortie);
        std::vector<std::int64_t> forme;
        for (int i = 0; i < r.dims; ++i) forme.push_back(r.size[i]);
        // The last dimension is taken as the class count: an output of 1×521 gives 521 scores, and
        // one with several rows gives the first. Requiring more than INDICE_MAX classes here lets
        // decider index the result.
        const std::int64_t classes = forme.empty() ? 0 : forme.back();
        if (r.depth() != CV_32F || !r.isContinuous() || r.channels() != 1 || classes <= INDICE_MAX || r.total() == 0)
            refuser("sortie " + forme_texte(forme) + " : un vecteur de plus de " + std::to_string(INDICE_MAX) +
                    " scores est attendu");
        const float* v = r.ptr<float>();
        // Copied out, so the scores do not depend on memory the network may reuse in its next
        // pass.
        return std::vector<float>(v, v + classes);
    }
};

// Checks the declared input and output before OpenCV parses the model, then loads it and tries it
// once. Any failure throws, so a constructed classifier has already completed one pass.
ClassifieurYamnet::ClassifieurYamnet(const fs::path& chemin) : _session(std::make_unique<Session>()) {
    // Done already by the engine's entry; a classifier made outside it still keeps to one core.
    acceleration::installer_parallelisme_opencv();
    auto& s = *_session;
    s.fichier = chemin;
    const auto d = vision::lire_declaration_onnx(chemin);
    if (d.entrees.empty()) s.refuser("aucune entrée");
    const auto& e = d.entrees.front();
    const std::vector<std::int64_t> attendue = {1, 1, TRAMES_PATCH, BANDES_MEL};
    // The shape must match exactly; a missing shape or a dynamic dimension is refused too, since
    // scores sends patches of this one size.
    if (!e.forme || *e.forme != attendue)
        s.refuser("entrée " + e.nom + " " + (e.forme ? forme_texte(*e.forme) : std::string("sans forme")) +
                  " au lieu de 1×1×96×64");
    if (d.sorties.empty()) s.refuser("aucune sortie");
    _entree = e.nom;
    s.sortie = d.sorties.front().nom;

    std::ifstream flux(chemin, std::ios::binary);
    std::ostringstream tout;
    tout << flux.rdbuf();
    if (!flux) throw ErreurOS("Modèle audio illisible : " + chemin.string());
    // A network read from a memory buffer gives OpenCV no folder in which to look for tensors
    // stored outside the model, so the model's folder is passed here to bring them into the bytes
    // first.
    const std::string octets = vision::integrer_donnees_externes(tout.str(), chemin.parent_path(), chemin.string());
    try {
        s.net = cv::dnn::readNetFromONNX(octets.data(), octets.size());
    } catch (const cv::Exception& ex) {
        throw ErreurValeur("Modèle audio illisible : " + chemin.string() + " (" + premiere_ligne(ex.err) + ")");
    }
    if (s.net.empty()) throw ErreurValeur("Modèle audio illisible : " + chemin.string());
    // Pins the built-in CPU path, whatever default backend this OpenCV was built with.
    s.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    s.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // One pass on a quiet patch: a graph OpenCV cannot run, or an output that is not the
    // classes' scores, fails here rather than at every analysis.
    const cv::Mat calme(TRAMES_PATCH, BANDES_MEL, CV_32F, cv::Scalar(std::log(DECALAGE_LOG)));
    try {
        s.executer(calme, _entree);
    } catch (const cv::Exception& ex) {
        throw ErreurValeur("Modèle audio inutilisable : " + chemin.string() + " (" + premiere_ligne(ex.err) + ")");
    }
}

// Defined here, where Session is complete, because the unique_ptr's deleter needs the full type.
ClassifieurYamnet::~ClassifieurYamnet() = default;

std::vector<float> ClassifieurYamnet::scores(std::span<const float> x16) {
    // One core: the vision models keep the rest of the machine.
    const acceleration::UnSeulCoeur un_coeur;
    const cv::Mat patch = log_mel(x16);
    // log_mel caps the number of rows, so a mismatch means the signal was too short. A longer
    // signal is cut without an error.
    if (patch.rows != TRAMES_PATCH)
        throw ErreurValeur("Analyse impossible : " + std::to_string(patch.rows) + " trames au lieu de " +
                           std::to_string(TRAMES_PATCH));
    return _session->executer(patch, _entree);
}

// --- Model files ---

const std::vector<std::pair<std::string, std::string>> MODELE_FICHIERS = {{"yamnet.onnx", ""}, {"yamnet.data", ""}};
const std::string MODELE_ZIP_SHA256;
const std::string MODELE_URL;

SourceModele source_modele() { return {MODELE_URL, MODELE_ZIP_SHA256, MODELE_FICHIERS}; }

namespace {

// Suffix of a file still being written. chemin_modele looks for the final names, so it does not
// take an unfinished download for a model.
const char* const TEMPORAIRE = ".partiel";
constexpr std::size_t BLOC_EMPREINTE = 1 << 20;
constexpr long DELAI_ATTENTE_S = 120;
// A server that trickles data would otherwise hold the detector's thread for ever.
constexpr long DELAI_TOTAL_S = 600;

// An unset or empty variable means there is no bundled model. When set, it becomes the sole place
// chemin_modele searches, and telecharger_modele refuses to run.
std::optional<fs::path> dossier_installe() {
    const char* v = std::getenv("VISTREL_BUNDLED_MODELS");
    if (!v || !*v) return std::nullopt;
    return fs::path(v) / DOSSIER_MODELE;
}

// Lower case is required because hex() writes lower case and digests are compared as plain text:
// the same digest in capitals would not match.
bool empreinte_valide(const std::string& e) {
    return e.size() == 64 && std::all_of(e.begin(), e.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// High half of the byte first: 0xAF gives "af".
std::string hex(const unsigned char* d, unsigned n) {
    static const char* const CHIFFRES = "0123456789abcdef";
    std::string r;
    for (unsigned i = 0; i < n; ++i) {
        r.push_back(CHIFFRES[d[i] >> 4]);
        r.push_back(CHIFFRES[d[i] & 15]);
    }
    return r;
}

// Incremental SHA-256: any number of ajouter calls, then finir once, since the context is not
// initialised again afterwards. Not copyable, because it owns the OpenSSL context.
class Empreinte {
public:
    Empreinte() : c_(EVP_MD_CTX_new()) {
        if (!c_ || EVP_DigestInit_ex(c_, EVP_sha256(), nullptr) != 1) throw ErreurExecution("SHA-256 indisponible");
    }
    ~Empreinte() { EVP_MD_CTX_free(c_); }
    Empreinte(const Empreinte&) = delete;
    Empreinte& operator=(const Empreinte&) = delete;
    void ajouter(const void* d, std::size_t n) { EVP_DigestUpdate(c_, d, n); }
    std::string finir() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(c_, d, &n);
        return hex(d, n);
    }

private:
    EVP_MD_CTX* c_;
};

std::string empreinte_octets(const std::string& s) {
    Empreinte e;
    e.ajouter(s.data(), s.size());
    return e.finir();
}

// libcurl's write callback, called repeatedly as data arrives. Returning a count other than the
// one received would make libcurl abort the transfer.
size_t recevoir(char* donnees, size_t taille, size_t n, void* utilisateur) {
    static_cast<std::string*>(utilisateur)->append(donnees, taille * n);
    return taille * n;
}

// HTTPS GET of the whole body: 120 s to connect and at most 120 s without data, 600 s in all.
std::string lire_url_https(const std::string& url) {
    // libcurl's global initialisation has to come before the first handle; call_once makes
    // simultaneous first callers wait for it.
    static std::once_flag une_fois;
    std::call_once(une_fois, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) throw ErreurOS("client HTTP indisponible");
    std::string corps;
    char erreur[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    // HTTPS is imposed on the first address and on redirections alike, so a redirection to plain
    // HTTP fails instead of being followed.
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "Tessarine-Studio");
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, DELAI_ATTENTE_S);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, DELAI_ATTENTE_S);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, DELAI_TOTAL_S);
    // Turns HTTP statuses of 400 and above into errors; otherwise the server's error page would be
    // returned as the body.
    curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, erreur);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, recevoir);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &corps);
    // Without a certificate file of its own, the transfer keeps libcurl's default authorities.
    const auto racines = contexte_ssl();
    if (racines) curl_easy_setopt(c.get(), CURLOPT_CAINFO, racines->c_str());
    const CURLcode rc = curl_easy_perform(c.get());
    if (rc == CURLE_OK) return corps;
    // libcurl may leave the buffer empty, in which case the generic text for the code is used.
    // Timeouts and failed connections get their own exception types; other failures become
    // ErreurOS.
    const std::string texte = erreur[0] ? std::string(erreur) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw ErreurDelai(texte, ETIMEDOUT);
    if (rc == CURLE_COULDNT_CONNECT) throw ErreurConnexion(texte, ECONNREFUSED);
    throw ErreurOS(texte);
}

// The archive read from memory; closed on every path.
class Archive {
public:
    // The zip source points into contenu without copying or freeing it (the 0 argument), so that
    // string must outlive the Archive. Once opened, the archive owns the source; if opening fails,
    // the source has to be freed here. The message is copied before zip_error_fini releases it.
    explicit Archive(const std::string& contenu) {
        zip_error_t e;
        zip_error_init(&e);
        zip_source_t* source = zip_source_buffer_create(contenu.data(), contenu.size(), 0, &e);
        if (source) {
            za_ = zip_open_from_source(source, ZIP_RDONLY, &e);
            if (!za_) zip_source_free(source);
        }
        if (!za_) {
            const std::string texte = zip_error_strerror(&e);
            zip_error_fini(&e);
            throw ErreurValeur(texte);
        }
        zip_error_fini(&e);
    }
    ~Archive() {
        // Closes without writing anything back, as befits an archive opened for reading.
        if (za_) zip_discard(za_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The first member, in the archive's order, whose name ends with "/" + nom.
    std::optional<zip_uint64_t> membre(const std::string& nom) const {
        const std::string fin = "/" + nom;
        const zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* m = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            if (!m) continue;
            const std::string_view v(m);
            // The slash in the suffix demands a whole file name inside a folder: "a/yamnet.onnx"
            // matches, while "a/old_yamnet.onnx" and a bare "yamnet.onnx" do not.
            if (v.size() >= fin.size() && v.substr(v.size() - fin.size()) == fin) return static_cast<zip_uint64_t>(i);
        }
        return std::nullopt;
    }

    // The whole decompressed member; the reader checks its CRC at the end.
    std::string lire(zip_uint64_t i) const {
        zip_file_t* f = zip_fopen_index(za_, i, 0);
        if (!f) throw ErreurValeur(zip_strerror(za_));
        std::string r;
        char bloc[1 << 16];
        for (;;) {
            const zip_int64_t n = zip_fread(f, bloc, sizeof bloc);
            if (n < 0) {
                // The text belongs to the open member, so it is copied before the member is
                // closed.
                const std::string texte = zip_file_strerror(f);
                zip_fclose(f);
                throw ErreurValeur(texte);
            }
            if (n == 0) break;
            r.append(bloc, static_cast<std::size_t>(n));
        }
        if (zip_fclose(f) != 0) throw ErreurValeur(zip_strerror(za_));
        return r;
    }

private:
    zip_t* za_ = nullptr;
};

// Creates or truncates the file, then loops, because write may accept only part of the data; an
// interrupted write is simply tried again.
void ecrire_fichier(const fs::path& chemin, const std::string& contenu) {
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) lever_errno(errno, chemin.string());
    std::size_t fait = 0;
    while (fait < contenu.size()) {
        const ssize_t n = ::write(fd, contenu.data() + fait, contenu.size() - fait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            lever_errno(e, chemin.string());
        }
        fait += static_cast<std::size_t>(n);
    }
    // Forces the data to disk before the caller renames the file to its final name; an error
    // reported by close counts as a failed write as well.
    if (::fsync(fd) != 0 || ::close(fd) != 0) lever_errno(errno, chemin.string());
}

}  // namespace

fs::path racine_moteur() { return UI_DIR().parent_path(); }

fs::path dossier_telechargement() { return store::data_dir() / "models" / DOSSIER_MODELE; }

// Returns the first model file of the first folder that holds the complete set. Without a bundled
// folder the order is the models folder under the root, the one two levels above it, then the
// download folder.
std::optional<fs::path> chemin_modele(const fs::path& racine) {
    std::vector<fs::path> candidats;
    if (auto installe = dossier_installe()) {
        candidats = {*installe};
    } else {
        candidats = {racine / "models" / DOSSIER_MODELE, racine.parent_path().parent_path() / "models" / DOSSIER_MODELE,
                     dossier_telechargement()};
    }
    for (const auto& c : candidats) {
        // Tests presence, not digests. The error code overload makes an unreadable folder count as
        // incomplete instead of throwing.
        const bool complet = std::all_of(MODELE_FICHIERS.begin(), MODELE_FICHIERS.end(), [&](const auto& f) {
            std::error_code ec;
            return fs::is_regular_file(c / f.first, ec);
        });
        if (complet) return c / MODELE_FICHIERS.front().first;
    }
    return std::nullopt;
}

// Refusals come first, before any network access or the commence callback. The archive's digest is
// then checked before it is opened, and every extracted file is checked again before it gets its
// final name.
fs::path telecharger_modele(std::optional<fs::path> dossier, LireUrl lire_url, const SourceModele& source,
                            const std::function<void()>& commence) {
    if (dossier_installe()) throw ErreurExecution("Modèle audio absent de l'installation : réinstallez le logiciel.");
    // No address or digest can be guessed: without them nothing is fetched.
    const bool configure = !source.url.empty() && empreinte_valide(source.zip_sha256) && !source.fichiers.empty() &&
                           std::all_of(source.fichiers.begin(), source.fichiers.end(),
                                       [](const auto& f) { return !f.first.empty() && empreinte_valide(f.second); });
    if (!configure) throw ErreurExecution("Modèle audio : téléchargement non configuré");
    const fs::path cible = dossier.value_or(dossier_telechargement());
    if (commence) commence();
    const std::string contenu = lire_url ? lire_url(source.url) : lire_url_https(source.url);
    if (empreinte_octets(contenu) != source.zip_sha256)
        throw ErreurValeur("Modèle audio téléchargé corrompu (empreinte différente)");
    std::error_code ec;
    fs::create_directories(cible, ec);
    if (ec) throw ErreurOS("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + cible.string() + "'", ec.value());
    // Reads from contenu, which is declared earlier and therefore destroyed later.
    const Archive archive(contenu);
    for (const auto& [nom, attendue] : source.fichiers) {
        const auto i = archive.membre(nom);
        if (!i) throw ErreurCle("");
        const fs::path temporaire = cible / (nom + TEMPORAIRE);
        ecrire_fichier(temporaire, archive.lire(*i));
        // The digest is taken from the file read back, so it covers the extraction and the writing
        // too. A mismatch removes the temporary file and leaves any existing model file of that
        // name untouched.
        if (_empreinte(temporaire) != attendue) {
            fs::remove(temporaire, ec);
            throw ErreurValeur("Modèle audio : " + nom + " corrompu");
        }
        // Same folder, so the rename replaces the old file in one step. Files renamed before a
        // later failure stay in place.
        if (::rename(temporaire.c_str(), (cible / nom).c_str()) != 0) lever_errno(errno, temporaire.string());
    }
    // The name comes from MODELE_FICHIERS, not from source, so a custom source must contain that
    // file for the returned path to exist.
    return cible / MODELE_FICHIERS.front().first;
}

// Opens the file to make sure it can be read. An empty result is not an error: it tells the caller
// to keep the default authorities.
std::optional<fs::path> contexte_ssl(const fs::path& certificats) {
    std::error_code ec;
    if (!fs::is_regular_file(certificats, ec)) return std::nullopt;
    std::ifstream f(certificats);
    if (!f) return std::nullopt;
    return certificats;
}

std::string _empreinte(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    if (!f) lever_errno(errno ? errno : ENOENT, chemin.string());
    Empreinte e;
    std::vector<char> bloc(BLOC_EMPREINTE);
    // The last, short read sets the stream's failure flag yet still delivers bytes, so gcount is
    // used before the loop tests the stream again. A file of 2.5 MiB is hashed as 1, 1 and 0.5
    // MiB.
    while (f) {
        f.read(bloc.data(), static_cast<std::streamsize>(bloc.size()));
        const auto n = f.gcount();
        if (n > 0) e.ajouter(bloc.data(), static_cast<std::size_t>(n));
    }
    if (f.bad()) lever_errno(EIO, chemin.string());
    return e.finir();
}

}  // namespace vistrel::audio

// --- The detector ---

namespace vistrel::audio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.audio.ambiance"); }

using TexteAtomique = PointeurPartage<const std::string>;

// Each published text is a new immutable string, so a reader holding the previous one is not
// disturbed by a change.
std::shared_ptr<const std::string> texte(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Samples of a window: 0.975 s at the source's rate, one more than the resampling needs.
std::size_t longueur_fenetre(int taux) {
    // At 48000 Hz, 0.975 s is 46800 samples, so the window is 46801. analyser trims any surplus
    // after resampling.
    return static_cast<std::size_t>(std::nearbyint(static_cast<double>(ECHANTILLONS) * taux / SR)) + 1;
}

}  // namespace

struct DetecteurAmbiance::Etat final : Auditeur {
    Etat(ObtenirSource s, double seuil_db, std::shared_ptr<Classifieur> c, Journal j, Telecharger t, const Horloge& h)
        : source(std::move(s)),
          seuil(seuil_db),
          classifieur(std::move(c)),
          journal(std::move(j)),
          telecharger(std::move(t)),
          horloge(h),
          depuis(h.monotone().secondes()),
          disponible(classifieur != nullptr) {
        // Allocated once here at its full size, so alimenter can write without allocating.
        anneau.assign(TAILLE_ANNEAU, 0.f);
    }

    // The getter's owner may be gone once the detector is stopped: it is only called under
    // this lock, and never after the stop.
    std::shared_ptr<SourceAudio> source_courante() {
        // The lock stays held while the getter runs, so a stop waits for a call in progress. The
        // getter must therefore not call back into arreter, which takes the same lock.
        std::lock_guard l(verrou_source);
        if (fin.is_set() || !source) return nullptr;
        return source();
    }

    // In the source's input thread: the mono mix written straight into the ring, nothing
    // allocated.
    void alimenter(const VueBloc& bloc) override {
        const int canaux = bloc.canaux;
        if (canaux <= 0) return;
        const std::size_t n = static_cast<std::size_t>(bloc.trames());
        if (n == 0) return;
        const std::int16_t* v = bloc.echantillons.data();
        // Averages the channels and scales 16-bit samples to between -1 and 1: a stereo pair of
        // 16384 and 0 gives 8192 / 32768 = 0.25.
        const auto mono = [&](std::size_t i) {
            if (canaux == 1) return static_cast<float>(v[i]) / 32768.0f;
            double somme = 0.0;
            for (int c = 0; c < canaux; ++c) somme += v[i * canaux + c];
            return static_cast<float>(somme / canaux) / 32768.0f;
        };
        std::lock_guard l(verrou);
        const std::size_t taille = anneau.size();
        // The buffer slides instead of wrapping: old samples move left by n and the new ones go at
        // the end, so the latest window is one contiguous tail. A block at least as long as the
        // buffer replaces it with its own last samples.
        if (n < taille) {
            std::memmove(anneau.data(), anneau.data() + n, (taille - n) * sizeof(float));
            for (std::size_t i = 0; i < n; ++i) anneau[taille - n + i] = mono(i);
        } else {
            for (std::size_t i = 0; i < taille; ++i) anneau[i] = mono(n - taille + i);
        }
        // Total received since the start, not capped at the buffer's size; dernier uses it to tell
        // real samples from the initial zeros.
        ecrit += static_cast<std::int64_t>(n);
    }

    // Returns a copy of the last n samples, so the lock is released before any analysis. Nothing
    // is returned until n samples have arrived, or if n exceeds the buffer.
    std::optional<std::vector<float>> dernier(std::size_t n) const {
        std::lock_guard l(verrou);
        if (ecrit < static_cast<std::int64_t>(n) || n > anneau.size()) return std::nullopt;
        return std::vector<float>(anneau.end() - static_cast<std::ptrdiff_t>(n), anneau.end());
    }

    // Changes the published state after CONFIRMATIONS identical results in a row. If that were 2,
    // "parole", "parole" would switch on the second, while "parole", "chant" would restart the
    // count at 1. A result equal to the current state drops the candidate.
    std::string tenir(const std::string& brut, double maintenant) {
        const auto courant = etat_courant.load();
        if (brut == *courant) {
            candidat.reset();
            vu = 0;
            return *courant;
        }
        if (candidat && *candidat == brut) {
            ++vu;
        } else {
            candidat = brut;
            vu = 1;
        }
        if (vu >= CONFIRMATIONS) {
            etat_courant.store(texte(brut));
            // The new state counts from its confirmation, not from the first pass that suggested
            // it.
            depuis.store(maintenant);
            candidat.reset();
            vu = 0;
        }
        return *etat_courant.load();
    }

    // One full pass. It changes scores, candidat and vu without a lock, so two passes must not
    // overlap.
    std::string analyser(std::optional<double> maintenant) {
        // A source that replaced the previous one is attached at the next pass.
        if (const auto s = source_courante(); s && s->analyse.load().get() != static_cast<Auditeur*>(this))
            s->analyse.store(moi.lock());
        // Too few samples yet: the state stays as it is and no confirmation is counted.
        const auto x = dernier(longueur_fenetre(TAUX));
        if (!x) return *etat_courant.load();
        double carres = 0.0;
        for (const float v : *x) carres += static_cast<double>(v) * v;
        // The small offset keeps the logarithm finite: digital silence comes out at -240 dB, and
        // full scale is about 0 dB.
        const double rms = std::sqrt(carres / static_cast<double>(x->size())) + 1e-12;
        const double niveau = 20.0 * std::log10(rms);
        niveau_db.store(niveau);
        std::string brut = ETATS[0];
        // A quiet window skips the network and empties the history, so the scores from before a
        // pause do not weigh on what follows.
        if (niveau < seuil || !classifieur) {
            scores.clear();
        } else {
            auto x16 = reechantillonner(*x, TAUX);
            // The min makes this resize shorten but not pad; a window that is too short is left
            // for the classifier to refuse.
            x16.resize(std::min<std::size_t>(x16.size(), ECHANTILLONS));
            scores.push_back(classifieur->scores(x16));
            while (scores.size() > LISSAGE) scores.pop_front();
            // Class-by-class mean of the passes kept, at most LISSAGE. At the start or after a
            // silence there are fewer, and the division uses their actual number.
            std::vector<float> moyenne(scores.back().size(), 0.f);
            for (const auto& s : scores) {
                if (s.size() != moyenne.size()) throw ErreurValeur("Scores d'ambiance de longueurs différentes");
                for (std::size_t i = 0; i < s.size(); ++i) moyenne[i] += s[i];
            }
            for (auto& m : moyenne) m /= static_cast<float>(scores.size());
            brut = decider(moyenne);
        }
        return tenir(brut, maintenant.value_or(horloge.monotone().secondes()));
    }

    // A classifier given at construction is used as is. Otherwise the model is looked for on disk,
    // then downloaded; any failure is thrown to boucle.
    void preparer() {
        if (classifieur) return;
        auto chemin = chemin_modele();
        if (!chemin) {
            // Said only once a download really starts: a refused one gives its reason alone.
            const auto commence = [this] {
                raison.store(texte("Téléchargement du modèle audio (14 Mo)…"));
                if (journal) journal("info", "Détection parole / chant : téléchargement du modèle (14 Mo)");
            };
            chemin = telecharger ? telecharger(commence) : telecharger_modele(std::nullopt, {}, source_modele(), commence);
        }
        // Loading can still throw, so disponible becomes true and the reason is cleared after it.
        classifieur = std::make_shared<ClassifieurYamnet>(*chemin);
        disponible.store(true);
        raison.store(texte(""));
    }

    // A failed preparation is published and ends the thread without another attempt. A failed pass
    // is merely logged, and the next one runs as usual.
    void boucle() {
        try {
            preparer();
        } catch (const std::exception& ex) {
            disponible.store(false);
            const std::string r = "Détection parole / chant indisponible : " + tronquer(ex.what(), 120);
            raison.store(texte(r));
            if (journal) journal("warn", r);
            log().warning("Ambiance sonore indisponible : %s", ex.what());
            return;
        }
        // Waiting on the stop event rather than sleeping lets a stop end the pause early. The
        // first pass comes after one full period.
        while (!fin.wait_for(PERIODE_S)) {
            try {
                analyser(std::nullopt);
            } catch (const std::exception& ex) {
                log().warning("Ambiance sonore : %s", ex.what());
            }
        }
    }

    ObtenirSource source;
    std::mutex verrou_source;
    const double seuil;
    std::shared_ptr<Classifieur> classifieur;
    const Journal journal;
    const Telecharger telecharger;
    // Held by reference, so the clock must outlive this state, which the thread may keep after the
    // detector is destroyed.
    const Horloge& horloge;
    // Lets analyser hand the source a shared pointer to this state; weak, because a strong one
    // would keep the state alive for ever.
    std::weak_ptr<Etat> moi;

    // The ring and its count; nothing else is guarded by this lock.
    mutable std::mutex verrou;
    std::vector<float> anneau;
    std::int64_t ecrit = 0;

    // The pass thread's own.
    std::deque<std::vector<float>> scores;
    // The state waiting for confirmation, and vu the number of passes in a row that gave it.
    std::optional<std::string> candidat;
    int vu = 0;

    // Published for etat().
    TexteAtomique etat_courant{texte(ETATS[0])};
    std::atomic<double> depuis;
    // Reported until the first window has been measured.
    std::atomic<double> niveau_db{-120.0};
    std::atomic<bool> disponible;
    TexteAtomique raison{texte("")};

    Evenement fin;
    // Guards demarre, so simultaneous calls to demarrer start one thread.
    std::mutex verrou_fil;
    bool demarre = false;
};

// The getter is copied into obtenir_source_ before being moved into the state, which relies on
// that member being declared before e_.
DetecteurAmbiance::DetecteurAmbiance(ObtenirSource obtenir_source, double seuil_silence_db,
                                     std::shared_ptr<Classifieur> classifieur, Journal journal, Telecharger telecharger,
                                     const Horloge& horloge)
    : obtenir_source_(obtenir_source),
      seuil_(seuil_silence_db),
      e_(std::make_shared<Etat>(std::move(obtenir_source), seuil_silence_db, std::move(classifieur), std::move(journal),
                                std::move(telecharger), horloge)) {
    // Must be set before the first pass, which attaches moi.lock() to the source.
    e_->moi = e_;
}

DetecteurAmbiance::DetecteurAmbiance(ObtenirSource obtenir_source, double seuil_silence_db, Journal journal)
    : DetecteurAmbiance(std::move(obtenir_source), seuil_silence_db, nullptr, std::move(journal)) {}

DetecteurAmbiance::~DetecteurAmbiance() {
    // The thread may still finish a pass: it holds its state, never this object nor the getter.
    std::lock_guard l(e_->verrou_source);
    // Under verrou_source, a getter call in progress ends first, and later passes find the stop
    // set and the getter gone.
    e_->fin.set();
    e_->source = nullptr;
}

// Later calls do nothing, even after arreter, since neither demarre nor the stop event is reset.
// The thread captures its own shared pointer to the state.
void DetecteurAmbiance::demarrer() {
    std::lock_guard l(e_->verrou_fil);
    if (e_->demarre) return;
    e_->demarre = true;
    auto e = e_;
    Fil("ambiance", [e] { e->boucle(); }, true);
}

// The source is obtained under the lock but detached after its release. This does not wait for the
// thread, which may still be finishing a pass.
void DetecteurAmbiance::arreter() {
    std::shared_ptr<SourceAudio> s;
    {
        std::lock_guard l(e_->verrou_source);
        e_->fin.set();
        if (e_->source) s = e_->source();
    }
    if (s) detacher(s->analyse, e_);
}

// Runs the pass on the caller's thread, so it must not be mixed with the thread started by
// demarrer. The optional time replaces the clock when a change of state is dated.
std::string DetecteurAmbiance::analyser(std::optional<double> maintenant) { return e_->analyser(maintenant); }

Json DetecteurAmbiance::etat() const {
    Json r = Json::object();
    r["etat"] = *e_->etat_courant.load();
    // Clamped at 0 because analyser may have been given a time ahead of the clock. The values are
    // loaded one by one, so a pass running meanwhile may update some of them between two loads.
    r["depuis_s"] = arrondi(std::max(0.0, e_->horloge.monotone().secondes() - e_->depuis.load()), 1);
    r["niveau_db"] = arrondi(e_->niveau_db.load(), 1);
    r["disponible"] = e_->disponible.load();
    r["raison"] = *e_->raison.load();
    return r;
}

// The listener is the state itself, so whoever holds it can go on feeding samples after the
// detector is gone.
std::shared_ptr<Auditeur> DetecteurAmbiance::auditeur() const { return e_; }
void DetecteurAmbiance::alimenter(const VueBloc& bloc) { e_->alimenter(bloc); }
std::optional<std::vector<float>> DetecteurAmbiance::_dernier(std::size_t n) const { return e_->dernier(n); }

std::int64_t DetecteurAmbiance::ecrit() const {
    std::lock_guard l(e_->verrou);
    return e_->ecrit;
}

std::size_t DetecteurAmbiance::scores_gardes() const { return e_->scores.size(); }

}  // namespace vistrel::audio
