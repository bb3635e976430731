#pragma once
// Machine gauges on request, outside the video loop: the machine's and the engine's processor
// use, the engine's and the machine's memory, and the graphics cards' activity. No GPU value
// is ever made up: without a counter the answer says the measure is not available.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/processus.hpp"

namespace vistrel {

// Where the figures come from; a reading that fails throws, its kind names the failure.
class LecteurSysteme {
public:
    struct TempsMachine {
        double total = 0.0;  // every category but the two guest ones, seconds
        double idle = 0.0;   // idle plus I/O wait, seconds
    };
    virtual ~LecteurSysteme() = default;
    virtual TempsMachine temps_machine() = 0;
    // User plus system time of the engine's process, seconds.
    virtual double temps_processus() = 0;
    virtual double memoire_processus_octets() = 0;
    // Used memory of the machine, percent.
    virtual double memoire_machine_pourcent() = 0;
    virtual double memoire_totale_octets() = 0;
    // Logical processors; 0 when the system does not say.
    virtual int processeurs() = 0;
    // The GPU answer: {"disponible": true, "cartes"} or {"disponible": false, "raison"}.
    virtual Json lire_gpu() = 0;
};

// This machine through /proc, and the NVIDIA cards through nvidia-smi when it is installed.
std::unique_ptr<LecteurSysteme> lecteur_proc();

// The NVIDIA cards from the lines of "nvidia-smi --query-gpu=name,utilization.gpu,memory.used,
// memory.total --format=csv,noheader,nounits"; a line without a numeric activity gives no card.
Json cartes_nvidia(std::string_view sortie);
// The Mac's GPU reading: property-list output, the matching objects as roots, depth 1, objects
// of class IOAccelerator.
inline const std::vector<std::string> IOREG_GPU = {"/usr/sbin/ioreg", "-a", "-r", "-d", "1", "-c", "IOAccelerator"};

// The cards of an ioreg output, XML or binary property list; `memoire_totale_mo` is the total
// that unified-memory cards carry. Pure. An unreadable list or an activity that is not a number
// throws; the reader turns that into the unavailable answer.
Json cartes_ioreg(std::string_view octets, std::optional<double> memoire_totale_mo = std::nullopt);
// The GPU answer of one run of the tool: a failed, overrun or unreadable run is "Compteur GPU
// non accessible".
Json gpu_ioreg(const ResultatProcessus& resultat, std::optional<double> memoire_totale_mo);
#ifdef __APPLE__
// Runs IOREG_GPU, killed after 1.5 s.
Json _lire_gpu_mac(std::optional<double> memoire_totale_mo);
#endif

// The machine's total memory in units of 1048576 bytes, one decimal; absent when unreadable.
std::optional<double> _memoire_totale_mo(LecteurSysteme& lecteur);

inline constexpr std::string_view GPU_INDISPONIBLE = "Mesure GPU indisponible";
inline constexpr std::string_view GPU_INACCESSIBLE = "Compteur GPU non accessible";

class PerformanceSysteme {
public:
    static constexpr double CACHE_S = 1.0;
    static constexpr double GPU_S = 5.0;

    // Measures nothing yet.
    explicit PerformanceSysteme(std::unique_ptr<LecteurSysteme> lecteur = lecteur_proc(),
                                const Horloge& horloge = horloge_systeme());
    PerformanceSysteme(const PerformanceSysteme&) = delete;
    PerformanceSysteme& operator=(const PerformanceSysteme&) = delete;

    // {"cpu_machine", "cpu_moteur", "memoire_mo", "memoire_machine", "raison", "gpu"},
    // measured again at most once a second, the cards at most every 5 s. Any thread; never
    // throws for a failed measure.
    Json snapshot();

private:
    std::mutex lock_;  // held for the whole snapshot, the card reading included
    const std::unique_ptr<LecteurSysteme> lecteur_;
    const Horloge& horloge_;
    std::optional<double> stamp_;
    Json cache_ = Json::object();
    std::optional<double> gpu_stamp_;
    Json gpu_;
    std::optional<double> cpu_;
    std::optional<LecteurSysteme::TempsMachine> machine_cpu_;
};

}  // namespace vistrel
