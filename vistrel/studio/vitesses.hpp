#pragma once
// L'emplacement des consignes, son fil, l'envoi et l'acquittement.
//
// The records and the state of a camera's one-slot speed queue. The operations that fill and
// serve the slot are members of CameraRuntime (vistrel/studio/runtime.hpp), defined in
// vitesses.cpp, because they read the camera's backend, name and held requests.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vistrel/commun/fil.hpp"

namespace vistrel::studio {

// One speed order: normalised speeds in [-1, 1]; an absent axis is not part of the order.
struct Consigne {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> zoom;

    bool operator==(const Consigne&) const = default;
};

// One accepted pan and tilt pair, dated on the camera's monotonic clock.
struct TraceVitesse {
    double t = 0.0;
    double pan = 0.0;
    double tilt = 0.0;

    bool operator==(const TraceVitesse&) const = default;
};

// A check evaluated under the slot's lock when the order is posted: false drops the order. It
// must not block nor take another lock of the camera.
using Garde = std::function<bool()>;

// The slot, its sender thread, the generation and the acknowledgement record of one camera.
// Lock order: `_moteur_io` before `_vitesse_verrou`, never the reverse; nothing that can block
// runs under `_vitesse_verrou`.
class FileVitesses {
public:
    static constexpr double TRACE_S = 12.0;
    static constexpr double VITESSE_ECART_UTILE = 0.02;
    static constexpr std::size_t TRACE_MAX = 1200;

    // Under _vitesse_verrou.
    std::optional<Consigne> _vitesse_a_envoyer;
    std::int64_t _vitesse_generation = 0;
    std::shared_ptr<Fil> _vitesse_thread;
    // Last accepted value per axis (pan, tilt, zoom); none: nothing established on that axis.
    std::array<std::optional<double>, 3> _derniere_envoyee{0.0, 0.0, 0.0};
    FileBornee<TraceVitesse> _trace{TRACE_MAX};

    mutable std::recursive_mutex _vitesse_verrou;
    std::recursive_mutex _moteur_io;
    Evenement _vitesse_reveil;
    std::atomic<std::thread::id> _vitesse_thread_id{};
    // Read without waiting by the position knowledge.
    std::atomic<double> _envoi_stamp{0.0};
    std::atomic<bool> _vitesse_en_attente{false};  // the slot holds an order
};

}  // namespace vistrel::studio
