/*
 * Decides whether camera decoding, video encoding and tensor analysis run on the graphics card or
 * on the processor, and gives a readable reason when the processor is chosen. An Acceleration
 * object holds the mode, the refused decoders and encoders and the cached probe verdicts, and
 * reaches FFmpeg, LibTorch and the system through the functions in Dependances. Opening a stream
 * goes from the mode to the candidate types, then a probe on a small clip, then the real opening,
 * with a retry without the card. The analysis device is settled by running a real convolution.
 * verrou_ guards the lists and caches and is not recursive, so it is released before a probe or an
 * opening starts. The free functions at the end share one instance for the whole process.
 */
#include "vistrel/acceleration.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <sys/utsname.h>

#include <torch/cuda.h>
#include <torch/torch.h>
#include <torch/version.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/video/recueil_av.hpp"

namespace vistrel::acceleration {

// Held while Metal computes in etat_mps and while its cache is released in vider_cache. Being
// recursive, it lets a thread that already owns it call either one without blocking itself.
std::recursive_mutex VERROU_MPS;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.acceleration"); }

// An unset variable gives nullopt, which stays distinct from one set to an empty text. The value
// is copied because a later setenv or unsetenv may invalidate the pointer that getenv returned.
std::optional<std::string> lire_env(const char* nom) {
    const char* v = std::getenv(nom);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// What the process saw at start: this file is loaded with the engine, before any library
// could change it.
const std::optional<std::string> CARTES_VISIBLES = lire_env("CUDA_VISIBLE_DEVICES");

// Phrases that make an encoder failure durable (a missing or unusable encoder, an old driver).
constexpr std::array<std::string_view, 9> REFUS_DURABLES = {
    "not implemented", "not supported", "no capable",   "cannot load",           "could not load",
    "unsupported",     "no device",     "not found",    "operation not permitted"};

// ---- LibTorch ----

template <typename F>
auto garder(F&& f) -> decltype(f()) {
    // LibTorch errors leave here as ErreurExecution with the backtrace cut off, since callers put
    // the message in a log line. Other exceptions pass through unchanged.
    try {
        return f();
    } catch (const c10::Error& e) {
        throw ErreurExecution(e.what_without_backtrace());
    }
}

// The LibTorch side of Tenseurs. Calls that can raise a c10::Error go through garder, so the
// checks further down see the engine's own exception type.
class TenseursTorch final : public Tenseurs {
public:
    std::string version() const override { return TORCH_VERSION; }

    bool metal_construit() override {
#ifdef __APPLE__
        return true;
#else
        return false;
#endif
    }

    bool metal_utilisable() override {
        return garder([] { return at::hasMPS(); });
    }

    bool cuda_construit() override {
        // CUDA and HIP builds both count here: LibTorch presents HIP cards under the "cuda" device
        // name.
        return garder([] { return at::detail::getCUDAHooks().hasCUDART() || at::hasHIP(); });
    }

    bool cuda_utilisable() override {
        return garder([] { return torch::cuda::is_available(); });
    }

    // The inputs are fixed ramps, so two devices can be compared value by value. 768 numbers fill
    // 1x3x16x16 and 108 fill 4x3x3x3; with no padding the output is 1x4x14x14, hence 784 floats.
    std::vector<float> convolution_controle(const std::string& device) override {
        return garder([&] {
            torch::NoGradGuard sans_gradient;
            const torch::Device ou(device);
            auto entree = torch::linspace(-1.0, 1.0, 768).reshape({1, 3, 16, 16});
            auto poids = torch::linspace(-0.5, 0.5, 108).reshape({4, 3, 3, 3});
            // The result is brought back to the processor and made contiguous because the next
            // lines read it through a raw pointer as one flat run of floats.
            auto r = torch::conv2d(entree.to(ou), poids.to(ou)).to(torch::kCPU).contiguous();
            const float* d = r.data_ptr<float>();
            // Copied out, as the tensor that owns the memory is released on return.
            return std::vector<float>(d, d + r.numel());
        });
    }

    // With inputs and weights all ones, each output value is 3x3x3 = 27, and the 4x14x14 = 784 of
    // them sum to 21168. etat_cuda ignores the number: a card that cannot compute shows itself by
    // an exception.
    double calcul_cuda(const std::string& device) override {
        return garder([&] {
            torch::NoGradGuard sans_gradient;
            const torch::Device ou(device);
            const auto options = torch::TensorOptions().device(ou);
            auto x = torch::ones({1, 3, 16, 16}, options);
            auto w = torch::ones({4, 3, 3, 3}, options);
            const double somme = torch::conv2d(x, w).sum().item<double>();
            // Waits for the card to finish, so that an error still pending in its queue surfaces
            // inside garder. A device written without an index gives -1, which means the current
            // card.
            torch::cuda::synchronize(ou.has_index() ? ou.index() : -1);
            return somme;
        });
    }

    void vider_cache_metal() override {
        // LibTorch 1.13 offers no Metal cache release to C++; Metal builds are macOS-only.
    }

    void vider_cache_cuda() override {
        garder([] {
            // Without a usable card nothing has been cached, so the library lookup is skipped.
            if (!torch::cuda::is_available()) return;
            // The CUDA allocator lives in libc10_cuda, present only in CUDA builds of the library.
            void* bib = ::dlopen("libc10_cuda.so", RTLD_LAZY | RTLD_NOLOAD);
            // RTLD_NOLOAD returns a handle only when the library is already in the process. A null
            // handle therefore means a build without CUDA, not an error.
            if (!bib) return;
            using Vider = void (*)();
            // The function is looked up at run time under its mangled C++ name, so this file links
            // without the CUDA library. If the symbol is absent, the release is skipped. The
            // dlclose that follows gives back the reference taken by dlopen and does not unload a
            // library others still use.
            if (auto f = reinterpret_cast<Vider>(::dlsym(bib, "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv"))) f();
            ::dlclose(bib);
        });
    }
};

// ---- the probe clip and its decoding ----

std::string fabriquer_extrait_reel() {
    // The probe clip is made in memory with the software encoder, so building it does not depend
    // on the card under test. The size given to the encoder must match that of the images below.
    video::ParametresEncodeur p;
    p.largeur = 256;
    p.hauteur = 144;
    p.images_par_seconde = 30;
    p.format_pixel = "yuv420p";
    std::vector<video::ImageRGB> images;
    for (int i = 0; i < 2; ++i) {
        video::ImageRGB im;
        im.largeur = 256;
        im.hauteur = 144;
        // Three bytes per pixel make 256 x 144 x 3 = 110592 bytes. The first image is filled with
        // 0 and the second with 60, with pts 0 and 1.
        im.pixels.assign(256 * 144 * 3, static_cast<std::uint8_t>(60 * i));
        im.pts = i;
        images.push_back(std::move(im));
    }
    return video::encoder_en_memoire("mp4", "libx264", p, images);
}

// Decodes the whole clip with the given hardware type and returns one format name per decoded
// image. The names are what _sonder judges: an opening that succeeds does not prove that the card
// did the decoding.
std::vector<std::string> formats_decodes_reels(const std::string& genre, const std::string& extrait) {
    video::EntreeAV entree = video::ouvrir_memoire(extrait, video::ConfigMateriel{genre, true});
    const int flux = entree.flux_video();
    if (flux < 0) throw video::ErreurAV(AVERROR_STREAM_NOT_FOUND, "extrait");
    video::ContexteCodec decodeur = video::ouvrir_decodeur(entree, flux);
    std::vector<std::string> formats;
    video::decoder_tout(entree, flux, decodeur.get(),
                        [&](const AVFrame* image) { formats.push_back(video::format_en_memoire(image)); });
    // The decoder was opened from this input, so it is released before the input is closed.
    decodeur.reset();
    entree.fermer();
    return formats;
}

// Gives nullopt off macOS and on a native arm64 process. Under Rosetta uname does not report
// arm64, so a second test is needed to tell a translated process from a real Intel Mac. If uname
// fails, that second test decides alone.
std::optional<std::string> mac_non_arm64_reel() {
    if (!macos::EST_MAC) return std::nullopt;
    struct utsname u {};
    if (::uname(&u) == 0 && std::string_view(u.machine) == "arm64") return std::nullopt;
    return macos::sous_rosetta() ? "rosetta" : "intel";
}

// ASCII digits only, whatever the locale. An empty text is refused, which makes carte_cuda reject
// a bare "cuda:".
bool chiffres(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The CUDA card a configured device names; "cuda:0" when it names none.
std::string carte_cuda(const std::string& demande) {
    // "cuda:1" is kept as it is, while "cuda", "cuda:" and "cuda:x" become "cuda:0". The prefix
    // test comes first and guarantees that substr(5) stays within the text.
    const std::string t = minuscules(nettoyer(demande));
    if (t.rfind("cuda:", 0) == 0 && chiffres(std::string_view(t).substr(5))) return t;
    return "cuda:0";
}

// Turns a verdict supplied by the caller into a Controle. The reason is blank when the device is
// usable; otherwise it is the caller's, or the default if none was given.
Controle controle_impose(const Impose& i, const char* raison_defaut) {
    return {i.utilisable, i.utilisable ? std::string() : i.raison.value_or(raison_defaut)};
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// An NVIDIA device on the PCI bus (vendor 0x10de), whether its driver is loaded or not.
bool carte_nvidia_reelle() {
    // With the error_code form, a missing directory gives an empty loop instead of an exception,
    // and the answer is then false.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/pci/devices", ec)) {
        std::ifstream f(e.path() / "vendor");
        std::string v;
        if (f >> v && minuscules(v) == "0x10de") return true;
    }
    return false;
}

}  // namespace

// Binds each dependency to the real system. types_systeme is not set here and keeps the value
// Dependances gives it.
Dependances dependances_reelles() {
    Dependances d;
    d.version_video = [] { return video::version_interface(); };
    d.types_materiels = [] { return video::types_materiels(); };
    d.fabriquer_extrait = &fabriquer_extrait_reel;
    d.formats_decodes = &formats_decodes_reels;
    d.tenseurs = [] {
        // Built at the first call and shared by later ones. C++ makes the initialisation of a
        // local static safe when several threads arrive together.
        static const auto t = std::make_shared<TenseursTorch>();
        return std::shared_ptr<Tenseurs>(t);
    };
    d.mac_non_arm64 = &mac_non_arm64_reel;
    d.carte_nvidia = &carte_nvidia_reelle;
    return d;
}

Acceleration::Acceleration(Dependances d) : dep_(std::move(d)) {}

// Built on first use, so code that runs during static initialisation can ask for it without
// depending on the order in which files are initialised.
Acceleration& Acceleration::processus() {
    static Acceleration a;
    return a;
}

namespace {

// The camera streams' road to the hardware, through the engine's one instance.
class DecodageProcessus : public video::DecodageCarte {
public:
    std::pair<video::EntreeAV, std::optional<std::string>> ouvrir_flux(const video::OuvreurAV& ouvrir,
                                                                       const std::string& url,
                                                                       const video::OptionsAV& options,
                                                                       double timeout) override {
        return Acceleration::processus().ouvrir_flux(ouvrir, url, options, timeout);
    }
    bool decodee_par_la_carte(const AVFrame* image) const noexcept override {
        // The namespace must be written out: inside the class the bare name finds this method and
        // hides the free function.
        return acceleration::decodee_par_la_carte(image);
    }
    void refuser(const std::string& genre, const std::string& raison) override {
        Acceleration::processus().refuser(genre, raison);
    }
};

// Handed to the video sources before main runs, wherever the compute mode is linked in.
const bool decodage_branche = [] {
    // The initialiser is run for its side effect; the constant exists to give it a place to run.
    // The object registered here holds no state and looks up the instance at each call.
    video::brancher_decodage_carte(std::make_shared<DecodageProcessus>());
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compute mode and camera decoding

std::string normaliser(const Json& valeur) {
    // A falsy value is read as an empty text. Anything that matches no entry of MODES ends up as
    // "auto", so a badly written setting is not an error.
    const std::string t = minuscules(nettoyer(vrai(valeur) ? texte_de(valeur) : std::string()));
    for (const auto& m : MODES) {
        if (t == m) return m;
    }
    return "auto";
}

// Changes the mode and gives refused decoders and encoders a new chance, and lets the fallback
// warning appear again. The probe verdicts and the clip are kept, so a type whose probe failed
// stays excluded even after a new setting.
std::string Acceleration::regler(const Json& valeur) {
    const std::string m = normaliser(valeur);
    std::lock_guard<std::mutex> l(verrou_);
    // The mode is stored as its index in MODES, in an atomic, which lets mode() read it without
    // taking verrou_.
    mode_.store(static_cast<int>(std::find(MODES.begin(), MODES.end(), m) - MODES.begin()));
    refuses_.clear();
    encodeurs_refuses_.clear();
    repli_dit_.store(false);
    return MODES[static_cast<std::size_t>(mode_.load())];
}

std::string Acceleration::mode() const { return MODES[static_cast<std::size_t>(mode_.load())]; }

bool decodee_par_la_carte(std::string_view format_pixel) noexcept {
    return FORMATS_CARTE.find(format_pixel) != FORMATS_CARTE.end();
}

// Judges the image actually decoded, not the type that was requested, so a decoder that quietly
// went back to software is noticed.
bool decodee_par_la_carte(const AVFrame* image) noexcept {
    return decodee_par_la_carte(video::format_en_memoire(image));
}

// Types offered by the library and wanted on this system. An empty list means no hardware
// decoding, and also covers a version or a type list that cannot be read, so callers see no
// exception from either query.
std::vector<std::string> Acceleration::_types_candidats() const {
    std::string version;
    std::vector<std::string> offerts;
    try {
        version = dep_.version_video();
    } catch (...) {
        return {};
    }
    const std::string majeur = version.substr(0, version.find('.'));
    // "18.1.0" gives "18" and is accepted; "17.3" is too low, and a version that does not begin
    // with a plain number is refused. The limit of six digits keeps std::stoi from overflowing.
    if (!chiffres(majeur) || majeur.size() > 6 || std::stoi(majeur) < 18) return {};
    try {
        offerts = dep_.types_materiels();
    } catch (...) {
        return {};
    }
    std::vector<std::string> candidats;
    // The loop runs over types_systeme, not over the library's list, so the system's order of
    // preference decides which type ouvrir_flux tries first.
    for (const auto& t : dep_.types_systeme) {
        if (std::find(offerts.begin(), offerts.end(), t) != offerts.end()) candidats.push_back(t);
    }
    return candidats;
}

// extrait_ has three states: unset means not yet tried, empty means that the making failed,
// anything else is the clip. A failure is thus remembered and not tried again.
std::optional<std::string> Acceleration::_extrait_h264() {
    {
        std::lock_guard<std::mutex> l(verrou_);
        if (extrait_) return extrait_->empty() ? std::nullopt : extrait_;
    }
    // The clip is made without the lock, as encoding takes time. Two threads may each make one;
    // the last stored wins, which does no harm since both come from the same recipe.
    std::string octets;
    try {
        octets = dep_.fabriquer_extrait();
        if (octets.empty()) throw ErreurExecution("extrait vide");
    } catch (const std::exception& e) {
        log().debug("Extrait H.264 de sonde impossible : %s", e.what());
        octets.clear();
    }
    std::lock_guard<std::mutex> l(verrou_);
    extrait_ = octets;
    if (octets.empty()) return std::nullopt;
    return octets;
}

// Tells whether a type really decodes on this machine, and keeps the verdict for the life of the
// object. The lock is not held during the probe: _extrait_h264 takes the same mutex, and holding
// it here would block the thread for good.
bool Acceleration::_sonder(const std::string& genre) {
    {
        std::lock_guard<std::mutex> l(verrou_);
        if (auto it = sondes_.find(genre); it != sondes_.end()) return it->second;
    }
    bool resultat = true;
    // Without a clip the probe cannot run: the opening and the camera's own test decide.
    if (auto extrait = _extrait_h264()) {
        resultat = false;
        try {
            // A card this machine may lack: FFmpeg's complaints (a driver library that does not
            // load, no display) go to the debug log, the verdict below is the engine's.
            video::RecueilAV essai(true);
            // One image held by the card is enough for a positive verdict. If decoding throws, the
            // catch puts the verdict back to false.
            for (const auto& format : dep_.formats_decodes(genre, *extrait)) {
                if (!resultat && decodee_par_la_carte(format)) resultat = true;
            }
        } catch (const std::exception& e) {
            log().info("Décodage matériel %s indisponible sur ce poste (%s)", genre, nom_type(e));
            resultat = false;
        }
    }
    std::lock_guard<std::mutex> l(verrou_);
    sondes_[genre] = resultat;
    return resultat;
}

// Separates failures of the stream from failures of the card. A true answer makes ouvrir_flux pass
// the error on and leave the type usable; a false one leads to a retry without the card. Unknown
// errors count as false, so they get that retry.
bool _faute_de_la_camera(const std::exception& exc) {
    int numero = 0;
    if (auto* av = dynamic_cast<const video::ErreurAV*>(&exc)) {
        switch (av->code_av()) {
            case AVERROR_EOF:
            case AVERROR_EXIT:
            case AVERROR_INVALIDDATA:
            case AVERROR_HTTP_BAD_REQUEST:
            case AVERROR_HTTP_UNAUTHORIZED:
            case AVERROR_HTTP_FORBIDDEN:
            case AVERROR_HTTP_NOT_FOUND:
            case AVERROR_HTTP_OTHER_4XX:
            case AVERROR_HTTP_SERVER_ERROR: return true;
            // Codes not listed go on to the errno table below: a timeout carried as ETIMEDOUT is
            // still the camera's, while EINVAL is not.
            default: break;
        }
        numero = av->code_errno();
    } else if (dynamic_cast<const ErreurConnexion*>(&exc) || dynamic_cast<const ErreurDelai*>(&exc) ||
               dynamic_cast<const ErreurFichierIntrouvable*>(&exc) || dynamic_cast<const ErreurPermission*>(&exc)) {
        return true;
    } else if (auto* os = dynamic_cast<const ErreurOS*>(&exc)) {
        numero = os->code_errno();
    } else if (auto* sys = dynamic_cast<const std::system_error*>(&exc)) {
        numero = sys->code().value();
    }
    switch (numero) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ESHUTDOWN:
        case ETIMEDOUT:
        case ENOENT:
        case EACCES:
        case EPERM: return true;
        default: return false;
    }
}

// Returns the open input with the hardware type used, or nullopt when the processor decodes. Apart
// from camera faults, a failure with the card leads to a second opening without it.
std::pair<video::EntreeAV, std::optional<std::string>> Acceleration::ouvrir_flux(const Ouvreur& ouvrir,
                                                                                 const std::string& url,
                                                                                 const video::OptionsAV& options,
                                                                                 double timeout) {
    auto sans_carte = [&] { return ouvrir(url, options, timeout, std::nullopt); };
    const std::string m = mode();
    if (m == "cpu") return {sans_carte(), std::nullopt};

    bool rien_offert = false;
    try {
        // An empty list ends the search here, before the warning further down, so a library
        // without hardware types stays silent even in "gpu" mode. If the query throws, the flag
        // stays false and _types_candidats deals with the failure.
        rien_offert = dep_.types_materiels().empty();
    } catch (...) {
    }
    if (rien_offert) return {sans_carte(), std::nullopt};

    std::optional<std::string> choisi;
    for (const auto& genre : _types_candidats()) {
        {
            std::lock_guard<std::mutex> l(verrou_);
            // Refusals are checked before the probe, which spares a probe for a type that has
            // already failed on a real stream.
            if (refuses_.count(genre)) continue;
        }
        if (_sonder(genre)) {
            choisi = genre;
            break;
        }
    }
    if (!choisi) {
        // exchange lets a single thread through, so many cameras opening together give one warning
        // until regler resets the flag.
        if (m == "gpu" && !repli_dit_.exchange(true)) {
            log().warning(
                "Carte graphique demandée, mais aucun décodage matériel ne s'ouvre sur ce poste : décodage par le processeur");
        }
        return {sans_carte(), std::nullopt};
    }

    try {
        return {ouvrir(url, options, timeout, video::ConfigMateriel{*choisi, true}), choisi};
    } catch (const std::exception& e) {
        // The camera's or the network's failure is the caller's: the type stays as it is.
        if (_faute_de_la_camera(e)) throw;
        log().info("Ouverture avec décodage %s refusée (%s) — sans la carte", *choisi, nom_type(e));
    }
    // Opened before the type is refused, and the order matters: if the plain opening throws as
    // well, the exception leaves here and the card is not blamed for a stream that fails either
    // way.
    video::EntreeAV conteneur = sans_carte();
    {
        std::lock_guard<std::mutex> l(verrou_);
        refuses_.insert(*choisi);
    }
    return {std::move(conteneur), std::nullopt};
}

// Records a type found bad after opening; later openings skip it until regler is called. insert
// tells whether the type is new, so several cameras reporting the same failure give one warning.
void Acceleration::refuser(const std::string& genre, const std::string& raison) {
    bool nouveau = false;
    {
        std::lock_guard<std::mutex> l(verrou_);
        nouveau = refuses_.insert(genre).second;
    }
    if (nouveau) log().warning("Carte graphique : le décodage %s %s — caméras sur le processeur", genre, raison);
}

// ---------------------------------------------------------------------------------------------
// Encoders

std::vector<std::string> Acceleration::encodeurs(const Json& mode_) const {
    // The parameter hides the member of the same name: a truthy argument wins, otherwise the
    // instance's own mode is read through mode().
    const std::string m = normaliser(vrai(mode_) ? mode_ : Json(mode()));
    if (m == "cpu") return {"libx264"};
    // The order is the order of preference. "auto" and "gpu" give the same list, and the software
    // encoder closes it in both cases, so the caller has something to fall back on.
    static const std::vector<std::string> materiels =
        macos::EST_MAC ? std::vector<std::string>{"h264_videotoolbox"}
                       : std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_vaapi"};
    std::vector<std::string> liste;
    {
        std::lock_guard<std::mutex> l(verrou_);
        for (const auto& e : materiels) {
            if (!encodeurs_refuses_.count(e)) liste.push_back(e);
        }
    }
    liste.emplace_back("libx264");
    return liste;
}

// Returns true when the encoder is out for good, even if it was already refused, and false when
// the failure may be temporary. libx264 is not refusable, because it is the last resort in
// encodeurs.
bool Acceleration::refuser_encodeur(const std::string& codec, const std::exception& exc) {
    if (codec == "libx264") return false;
    // The text is put in lower case to match the phrases in REFUS_DURABLES. "Cannot load
    // libcuda.so.1" contains "cannot load" and is durable; a message with none of the phrases
    // leaves the encoder in the list.
    const std::string texte = minuscules(nom_type(exc) + " " + exc.what());
    const bool durable = std::any_of(REFUS_DURABLES.begin(), REFUS_DURABLES.end(),
                                     [&](std::string_view p) { return texte.find(p) != std::string::npos; });
    if (!durable) return false;
    {
        std::lock_guard<std::mutex> l(verrou_);
        // The first message is kept, cut to 160. emplace changes nothing when the codec is already
        // there, and the early return then avoids a repeated warning.
        if (!encodeurs_refuses_.emplace(codec, tronquer(exc.what(), 160)).second) return true;
    }
    // The driver is blamed only where an NVIDIA device exists.
    if (codec == "h264_nvenc" && dep_.carte_nvidia && dep_.carte_nvidia()) {
        log().warning(
            "Encodeur NVIDIA (NVENC) indisponible : le pilote NVIDIA est probablement trop ancien pour cette version de "
            "FFmpeg (570 ou plus requis). Mettez à jour le pilote NVIDIA ; en attendant, la puce Intel ou AMD, sinon le "
            "processeur, encode à sa place.");
    } else {
        log().warning("Encodeur %s indisponible sur ce poste : il ne sera plus essayé", nom_encodeur(codec));
    }
    // The library's own words (an errno, a library name) stay in the debug log.
    log().debug("Encodeur %s refusé : %s", codec, exc.what());
    return true;
}

std::string nom_encodeur(std::string_view codec) {
    // std::less<> allows a search by string_view without building a string. An encoder missing
    // from the table is shown under its codec name.
    static const std::map<std::string, std::string, std::less<>> NOMS_ENCODEURS = {
        {"h264_nvenc", "NVIDIA"},        {"h264_qsv", "Intel Quick Sync"}, {"h264_vaapi", "VA-API"},
        {"h264_amf", "AMD"},             {"h264_mf", "de Windows"},        {"h264_videotoolbox", "VideoToolbox"},
        {"libx264", "processeur"},
    };
    const auto i = NOMS_ENCODEURS.find(codec);
    return i == NOMS_ENCODEURS.end() ? std::string(codec) : i->second;
}

// ---------------------------------------------------------------------------------------------
// Analysis device

void preparer_torch() {
    // overwrite = 0: a value chosen by the user wins.
    ::setenv("PYTORCH_ENABLE_MPS_FALLBACK", "1", 0);
    // Must be read before the setenv that follows, after which the variable exists in every case.
    // Since setenv can collide with a getenv on another thread, this belongs early in the process.
    const bool choisi = std::getenv("OPENBLAS_NUM_THREADS") != nullptr;
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    // The user's own thread count is left to act, without the direct call below.
    if (choisi) return;
    // The linear-algebra library comes in with the engine library and may have read its thread
    // count already: when it is OpenBLAS, tell it directly.
    for (const char* nom : {"libblas.so.3", "libopenblas.so.0"}) {
        // RTLD_NOLOAD finds the library only if it is already in the process, so nothing new is
        // pulled in.
        void* bib = ::dlopen(nom, RTLD_LAZY | RTLD_NOLOAD);
        if (!bib) continue;
        using Fixer = void (*)(int);
        // libblas.so.3 may be an implementation other than OpenBLAS; the symbol is then missing
        // and nothing is called.
        if (auto f = reinterpret_cast<Fixer>(::dlsym(bib, "openblas_set_num_threads"))) f(1);
        ::dlclose(bib);
    }
}

// Half of the processors, between 1 and 8: 1 gives 0, raised to 1; 6 gives 3; 32 gives 16, lowered
// to 8.
int fils_analyse(int processeurs) { return std::clamp(processeurs / 2, 1, 8); }

// The affinity mask counts the processors this process may run on, which can be fewer than the
// machine has. If it cannot be read, the hardware count is used, and since that may be 0 when
// unknown, the result is kept at 1 or more.
int processeurs_disponibles() {
    cpu_set_t masque;
    CPU_ZERO(&masque);
    if (::sched_getaffinity(0, sizeof masque, &masque) == 0) return std::max(1, CPU_COUNT(&masque));
    return std::max(1u, std::thread::hardware_concurrency());
}

int regler_fils_torch() {
    // The settings are applied once per process, whichever thread comes first; later calls just
    // return the count in force. A count given through OMP_NUM_THREADS is respected.
    static std::once_flag une_fois;
    std::call_once(une_fois, [] {
        const int processeurs = processeurs_disponibles();
        if (!std::getenv("OMP_NUM_THREADS")) at::set_num_threads(fils_analyse(processeurs));
        try {
            at::set_num_interop_threads(1);
        } catch (const c10::Error&) {
            // Already started by earlier work: its own count stays.
        }
        log().info("Analyse sur %d fils de calcul (%d processeurs)", at::get_num_threads(), processeurs);
    });
    return at::get_num_threads();
}

// A missing function or an exception gives nullopt, the same answer as a machine with nothing to
// report, so the callers go on with their other checks.
std::optional<std::string> Acceleration::_mac_non_arm64() const {
    if (!dep_.mac_non_arm64) return std::nullopt;
    try {
        return dep_.mac_non_arm64();
    } catch (...) {
        return std::nullopt;
    }
}

// Explains a missing analysis library when the kind of Mac is the cause. Errors other than
// ErreurImport get no note.
std::optional<std::string> Acceleration::note_sans_analyse(const std::exception& exc) const {
    if (!dynamic_cast<const ErreurImport*>(&exc)) return std::nullopt;
    const auto mac = _mac_non_arm64();
    if (mac == "rosetta") return std::string(NOTE_ROSETTA);
    if (mac == "intel") return std::string(NOTE_MAC_INTEL);
    return std::nullopt;
}

// The tolerance has a fixed part, for expected values near zero, and a part proportional to the
// value. For 2.0 it is 0.0001 + 0.002 = 0.0021, so 2.002 passes and 2.003 fails. Lists of
// different lengths do not match.
bool _resultats_proches(const std::vector<float>& obtenu, const std::vector<float>& attendu) {
    if (obtenu.size() != attendu.size()) return false;
    for (std::size_t i = 0; i < obtenu.size(); ++i) {
        const double a = attendu[i];
        const double o = obtenu[i];
        // Written so that NaN fails.
        if (!(std::fabs(o - a) <= 0.0001 + 0.001 * std::fabs(a))) return false;
    }
    return true;
}

// Goes from the cheap checks to the costly one: kind of Mac, library, Metal support, version, then
// a real computation. The first failure gives the reason. The verdict is not cached, so each call
// that gets that far computes again.
Controle Acceleration::etat_mps() {
    const auto mac = _mac_non_arm64();
    if (mac == "rosetta") return {false, std::string(NOTE_ROSETTA)};
    if (mac == "intel") return {false, "Mac Intel : pas de Metal pour l'analyse"};
    std::shared_ptr<Tenseurs> t;
    try {
        t = dep_.tenseurs();
        // A null pointer is turned into an exception so that it shares the answer given when the
        // library fails to load.
        if (!t) throw ErreurImport("bibliothèque de tenseurs absente");
    } catch (...) {
        return {false, "PyTorch absent"};
    }
    try {
        if (!t->metal_construit()) return {false, "PyTorch installé sans Metal (MPS)"};
        if (!t->metal_utilisable()) {
            return {false, "pas de Metal utilisable sur ce Mac (macOS trop ancien ou machine virtuelle)"};
        }
    } catch (...) {
        return {false, "PyTorch installé sans Metal (MPS)"};
    }
    const std::string version = t->version();
    std::vector<int> nombres;
    // Takes the first two runs of digits: "2.9.1" gives {2, 9}. A run of more than nine digits is
    // replaced by 999999999, because std::stoi would overflow.
    for (std::size_t i = 0; i < version.size() && nombres.size() < 2;) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < version.size() && version[j] >= '0' && version[j] <= '9') ++j;
        const std::string run = version.substr(i, j - i);
        nombres.push_back(run.size() > 9 ? 999999999 : std::stoi(run));
        i = j;
    }
    // Compared as numbers: against a minimum of {2, 14}, {2, 9} is too old, although as text "9"
    // sorts after "14". A version with a single number, {2}, also ranks below {2, 14}.
    if (std::lexicographical_compare(nombres.begin(), nombres.end(), MPS_TORCH_MINIMUM.begin(),
                                     MPS_TORCH_MINIMUM.end())) {
        return {false, "PyTorch " + version + " trop ancien pour Metal (2.14 et macOS 14 requis)"};
    }
    try {
        // The processor's result is the reference. It is computed before the Metal lock is taken,
        // so other Metal work does not wait for it.
        const std::vector<float> attendu = t->convolution_controle("cpu");
        std::vector<float> obtenu;
        {
            std::lock_guard<std::recursive_mutex> l(VERROU_MPS);
            obtenu = t->convolution_controle("mps");
        }
        // A chip can finish without an error and still return wrong numbers, which is why the
        // values are compared and not just the absence of an exception.
        if (_resultats_proches(obtenu, attendu)) return {true, ""};
        log().warning("La puce graphique calcule faux : analyse sur le processeur");
        return {false, "la puce graphique calcule faux"};
    } catch (const std::exception& e) {
        log().warning("La puce graphique refuse le calcul (%s) : analyse sur le processeur", e.what());
        return {false, "la puce graphique refuse le calcul (" + nom_type(e) + ")"};
    }
}

// Same progression as etat_mps, but the last step checks that the computation runs, not what it
// returns. The device must be the card that will be used, since another one may behave
// differently.
Controle Acceleration::etat_cuda(const std::string& device) {
    std::shared_ptr<Tenseurs> t;
    try {
        t = dep_.tenseurs();
        if (!t) throw ErreurImport("bibliothèque de tenseurs absente");
    } catch (...) {
        return {false, "PyTorch absent"};
    }
    bool construit = false;
    try {
        // An exception leaves the flag false and is reported like a build without CUDA.
        construit = t->cuda_construit();
    } catch (...) {
    }
    // The engine links LibTorch from the project's package list.
    if (!construit) return {false, "LibTorch installé sans CUDA — voir scripts/paquets-debian.txt"};
    try {
        if (!t->cuda_utilisable()) return {false, "pas de carte NVIDIA, ou pilote trop ancien"};
        t->calcul_cuda(device);
        return {true, ""};
    } catch (const std::exception& e) {
        log().warning("La carte graphique refuse le calcul (%s) : analyse sur le processeur", e.what());
        return {false, "la carte refuse le calcul (" + nom_type(e) + ")"};
    }
}

bool Acceleration::cuda_disponible(const std::string& device) { return etat_cuda(device).utilisable; }

// Returns the device and the sentence that explains it. A supplied verdict replaces the real test.
// "gpu" does not force the chip: it changes the wording when the processor has to take over.
std::pair<std::string, std::string> Acceleration::_device_metal(const std::string& m, const std::optional<Impose>& mps) {
    if (m == "cpu") return {"cpu", "processeur (réglage)"};
    const Controle c = mps ? controle_impose(*mps, "pas de Metal utilisable") : etat_mps();
    if (c.utilisable) return {"mps", "puce graphique Apple (Metal)"};
    if (m == "gpu") return {"cpu", "puce graphique demandée, mais " + c.raison + " : processeur"};
    return {"cpu", "processeur (" + c.raison + ")"};
}

std::pair<std::string, std::string> Acceleration::_device_cuda(const std::string& demande, const std::string& m,
                                                               const std::optional<Impose>& cuda) {
    if (m == "cpu") return {"cpu", "processeur (réglage)"};
    // The card is settled before the check, so the one tested is the one returned.
    const std::string carte = carte_cuda(demande);
    const Controle c = cuda ? controle_impose(*cuda, "pas de carte graphique utilisable") : etat_cuda(carte);
    if (c.utilisable) return {carte, "carte graphique (" + carte + ")"};
    if (m == "gpu") return {"cpu", "carte graphique demandée, mais " + c.raison + " : processeur"};
    return {"cpu", "processeur (" + c.raison + ")"};
}

std::pair<std::string, std::string> Acceleration::device_analyse(const std::string& demande, const Json& mode_,
                                                                 const std::optional<Impose>& cuda,
                                                                 const std::optional<Impose>& mps) {
    const std::string m = normaliser(vrai(mode_) ? mode_ : Json(mode()));
    // Returns before any check, so the "cpu" mode does not touch the card.
    if (m == "cpu") return {"cpu", "processeur (réglage)"};
    // On macOS the configured CUDA card means nothing.
    if (macos::EST_MAC) return _device_metal(m, mps);
    return _device_cuda(demande, m, cuda);
}

// The prefix test accepts numbered devices such as "cuda:1"; a device like "cpu" releases nothing.
// Errors are swallowed because a failed release must not interrupt the caller.
void Acceleration::vider_cache(const std::string& device) {
    try {
        auto t = dep_.tenseurs();
        if (!t) return;
        if (device.rfind("mps", 0) == 0) {
            std::lock_guard<std::recursive_mutex> l(VERROU_MPS);
            t->vider_cache_metal();
        } else if (device.rfind("cuda", 0) == 0) {
            t->vider_cache_cuda();
        }
    } catch (...) {
    }
}

// Puts the variable back to the given starting state. nullopt means that it did not exist and has
// to be removed, which is different from setting it to an empty text. When nothing has changed,
// the environment is not written.
void _rendre_cartes_visibles(const std::optional<std::string>& au_depart) {
    const auto maintenant = lire_env("CUDA_VISIBLE_DEVICES");
    if (maintenant == au_depart) return;
    if (!au_depart) {
        ::unsetenv("CUDA_VISIBLE_DEVICES");
    } else {
        ::setenv("CUDA_VISIBLE_DEVICES", au_depart->c_str(), 1);
    }
}

void rendre_cartes_visibles() { _rendre_cartes_visibles(CARTES_VISIBLES); }

// ---------------------------------------------------------------------------------------------
// The engine's instance

std::string regler(const Json& valeur) { return Acceleration::processus().regler(valeur); }
std::string mode() { return Acceleration::processus().mode(); }

// This function and its neighbours pass through the same instance as the camera streams, so a mode
// set or a type refused by one caller holds for the others.
std::pair<video::EntreeAV, std::optional<std::string>> ouvrir_flux(const Ouvreur& ouvrir, const std::string& url,
                                                                   const video::OptionsAV& options, double timeout) {
    return Acceleration::processus().ouvrir_flux(ouvrir, url, options, timeout);
}

void refuser(const std::string& genre, const std::string& raison) { Acceleration::processus().refuser(genre, raison); }

std::vector<std::string> encodeurs(const Json& mode_) { return Acceleration::processus().encodeurs(mode_); }

bool refuser_encodeur(const std::string& codec, const std::exception& exc) {
    return Acceleration::processus().refuser_encodeur(codec, exc);
}

std::optional<std::string> note_sans_analyse(const std::exception& exc) {
    return Acceleration::processus().note_sans_analyse(exc);
}

Controle etat_mps() { return Acceleration::processus().etat_mps(); }
Controle etat_cuda(const std::string& device) { return Acceleration::processus().etat_cuda(device); }
bool cuda_disponible(const std::string& device) { return Acceleration::processus().cuda_disponible(device); }

std::pair<std::string, std::string> device_analyse(const std::string& demande, const Json& mode_,
                                                   const std::optional<Impose>& cuda, const std::optional<Impose>& mps) {
    return Acceleration::processus().device_analyse(demande, mode_, cuda, mps);
}

void vider_cache(const std::string& device) { Acceleration::processus().vider_cache(device); }

}  // namespace vistrel::acceleration
