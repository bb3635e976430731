#pragma once
// USB cameras and capture cards on macOS through FFmpeg's capture input: the device list and
// the mode ladder, a bounded opening that never leaves the camera's retries stuck behind a
// device without signal, and the source that decodes the device in a thread of its own.
// The capture input is a port: by default FFmpeg's "avfoundation" (absent from Linux builds of
// FFmpeg), so the same opening, ladder and decoding run over any input that lists devices and
// opens them by name.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/video/base.hpp"
#include "vistrel/video/ffmpeg.hpp"

namespace vistrel::video {

// One source as the capture input lists it.
struct SourceListee {
    std::optional<std::string> appareil;     // device name: the index as text for avfoundation
    std::optional<std::string> description;  // the human name
    std::optional<std::vector<std::string>> medias;  // "video", "audio", ...
};

// The capture input the device source reads through.
class EntreeCapture {
public:
    virtual ~EntreeCapture() = default;
    // Every source the input lists, in its own order. Opens no device.
    virtual std::vector<SourceListee> sources() = 0;
    // Opens input `nom` ("2:none") with the demuxer options; ErreurAV on failure.
    virtual EntreeAV ouvrir(const std::string& nom, const OptionsAV& options) = 0;
    // The next packet of an opened input, as av_read_frame answers (EAGAIN: nothing ready).
    virtual int lire(EntreeAV& entree, AVPacket* paquet);
};

// FFmpeg's "avfoundation" input; its listing fails with a French sentence where this FFmpeg
// has no such input.
std::shared_ptr<EntreeCapture> entree_avfoundation();

// One video capture device, in the input's numbering order.
struct EntreeAppareil {
    int index = 0;
    std::string nom;
    bool operator==(const EntreeAppareil&) const = default;
};

struct Mode {
    int largeur = 0;
    int hauteur = 0;
    double fps = 0.0;
    bool operator==(const Mode&) const = default;
};

inline const std::array<std::pair<int, int>, 3> TAILLES = {{{1920, 1080}, {1280, 720}, {640, 480}}};
inline const std::array<double, 8> CADENCES = {30, 29.97, 25, 60, 59.94, 24, 50, 15};

// Serialises the device listings of the whole process (openings and enumeration).
std::mutex& _verrou_liste();

// The video devices of `entree` (every camera, no screen capture, no audio-only device), in
// its order. The input's own failures pass through.
std::vector<EntreeAppareil> lister(EntreeCapture& entree);
std::vector<EntreeAppareil> lister();
// The current number of the device named `nom`: `index` when several carry that name and it is
// one of them, else the first; none when absent. An empty name gives `index` unchanged.
std::optional<int> choisir_index(const std::string& nom, int index, const std::vector<EntreeAppareil>& cameras);
// The modes to try, the requested one first: each size (asked, then TAILLES) at every rate
// (asked, then CADENCES), without repeats.
std::vector<Mode> _modes(int largeur, int hauteur, double fps);
// "30", "29.97", "12.50".
std::string _cadence(double fps);
// True when the opening error says this size or rate is refused (EINVAL or EIO).
bool _format_refuse(const std::exception& erreur);
bool _format_refuse(std::exception_ptr erreur);

// The bounded opening's time-outs, told apart from the opening's own errors.
class ErreurDelaiOuverture : public ErreurDelai {
public:
    using ErreurDelai::ErreurDelai;
};

// At most one opening per key for the whole process, run in its own "usb-ouverture" thread and
// waited for a bounded time. An opening left running is resumed by the next wait on its key; a
// finished one nobody collects within `garde_s` gives up what it opened (the device and its
// lamp are released). Whoever takes a finished opening owns its result.
template <typename T>
class Ouverture {
public:
    using Fonction = std::function<T()>;
    static constexpr double GARDE_S = 30.0;

    static T attendre(const std::string& cle, Fonction fonction, double delai_s, double garde_s = GARDE_S) {
        for (int passe = 0; passe < 2; ++passe) {
            std::shared_ptr<Etat> o;
            {
                std::lock_guard l(registre().verrou);
                auto& en_cours = registre().en_cours;
                auto it = en_cours.find(cle);
                if (it != en_cours.end()) {
                    o = it->second;
                } else {
                    o = std::make_shared<Etat>();
                    o->cle = cle;
                    en_cours[cle] = o;
                    try {
                        Fil("usb-ouverture", [o, fonction, garde_s] { courir(o, fonction, garde_s); }, true);
                    } catch (...) {
                        en_cours.erase(cle);
                        throw;
                    }
                }
            }
            if (!o->fini.wait_for(delai_s)) throw ErreurDelaiOuverture("ouverture de " + cle + " toujours en cours");
            {
                std::lock_guard l(registre().verrou);
                if (o->pris.is_set()) continue;
                o->pris.set();
                retirer(o);
            }
            if (o->erreur) std::rethrow_exception(o->erreur);
            return std::move(*o->resultat);
        }
        throw ErreurDelaiOuverture("ouverture de " + cle + " impossible à reprendre");
    }

    // Whether an opening is registered under `cle` now.
    static bool en_cours(const std::string& cle) {
        std::lock_guard l(registre().verrou);
        return registre().en_cours.count(cle) != 0;
    }

private:
    struct Etat {
        std::string cle;
        Evenement fini;
        Evenement pris;  // set once, under the registry's lock, after fini
        // Written by the opening thread before fini, read by others only after it.
        std::optional<T> resultat;
        std::exception_ptr erreur;
    };
    struct Registre {
        std::mutex verrou;  // never held while waiting
        std::map<std::string, std::shared_ptr<Etat>> en_cours;
    };
    // Never destroyed: an opening thread blocked in the device may outlive every static.
    static Registre& registre() {
        static Registre* r = new Registre;
        return *r;
    }
    // Under the lock: only the entry that is still this very opening leaves the registry.
    static void retirer(const std::shared_ptr<Etat>& o) {
        auto& en_cours = registre().en_cours;
        auto it = en_cours.find(o->cle);
        if (it != en_cours.end() && it->second == o) en_cours.erase(it);
    }
    static void courir(const std::shared_ptr<Etat>& o, const Fonction& fonction, double garde_s) {
        try {
            o->resultat.emplace(fonction());
        } catch (...) {
            o->erreur = std::current_exception();
        }
        o->fini.set();
        if (o->pris.wait_for(garde_s)) return;
        {
            std::lock_guard l(registre().verrou);
            if (o->pris.is_set()) return;
            o->pris.set();
            retirer(o);
        }
        try {
            o->resultat.reset();  // nobody came for it: close what was opened
        } catch (...) {
        }
    }
};

// The time bounds of a device source; tests shorten them.
struct DelaisAvf {
    double ouverture_s = 8.0;  // OUVERTURE_S: the wait for the bounded opening
    double garde_s = 30.0;     // a finished opening waits this long to be collected
    double fermeture_s = 3.0;  // close() waits this long for the decoding thread
    double pause_s = 0.004;    // PAUSE_S: the decoding thread's pause when nothing is ready
};

// A USB camera or capture card found by its name, opened at the first mode it accepts and
// decoded in "usb-decode", which keeps only the latest image dated on the device's clock.
class AvfSource : public VideoSource {
public:
    using Autorisation = std::function<std::optional<std::string>(std::string_view media)>;

    // ErreurValeur naming the setting for a size not above 0 or a rate not finite or not above 0.
    explicit AvfSource(std::string nom = "", int index = 0, int width = 1280, int height = 720, double fps = 30.0,
                       std::shared_ptr<EntreeCapture> entree = nullptr, Autorisation autorisation = nullptr,
                       DelaisAvf delais = {});
    // Stops decoding without waiting: the thread holds its state and closes the input itself.
    ~AvfSource() override;

    void open() override;
    FramePtr read() override { return read(5.0); }
    // An image newer than the one read last; null after `timeout` without one, or once stopped.
    FramePtr read(double timeout);
    void close() override;
    std::pair<int, int> size() const override;
    bool datee_par_source() const override { return true; }
    bool accepte_charge() const override { return true; }
    void fixer_charge(std::shared_ptr<Charge> charge) override;
    void fixer_nom(const std::string& nom) override;

    const std::string& appareil() const { return appareil_; }
    int index() const { return index_; }
    int width() const { return width_; }
    int height() const { return height_; }
    double fps() const { return fps_; }
    std::string nom() const;
    // "« name »", or "#index" when no device is named; control characters escaped.
    std::string _libelle() const;
    // The opening's registry key: the name, or "#index".
    std::string cle() const;
    // Opens device `index` at the first mode of the ladder it accepts (in "usb-ouverture").
    EntreeAV _ouvrir(int index) const;

    struct Etat;

private:
    std::string appareil_;
    int index_;
    int width_;
    int height_;
    double fps_;
    std::shared_ptr<EntreeCapture> entree_;
    Autorisation autorisation_;
    DelaisAvf delais_;
    std::shared_ptr<Etat> e_;
    std::shared_ptr<Evenement> fil_;  // set when the last decoding thread ended; null: none started
    FramePtr dernier_rendu_;  // the reader's own: the record read() returned last
};

}  // namespace vistrel::video
