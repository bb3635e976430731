#pragma once
// The page's picture and WebSocket streams: MJPEG programme, cameras and synchronisation view,
// single pictures, the clap test, the telemetry-and-command WebSocket and the H.264 relay
// WebSocket with its bounded hand-off between the relay's thread and the event loop.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/server/http/async.hpp"

namespace vistrel::server {

namespace asio = boost::asio;

inline constexpr const char* _BOUNDARY = "vistrelframe";
inline constexpr double FPS_MAX = 30.0;
inline constexpr std::size_t MJPEG_FILS = 16;
inline constexpr std::size_t WS_VIDEO_MAX = 4096;
inline constexpr std::size_t WS_COMMANDES_MAX = 65536;
inline constexpr int SYNCHRO_FPS = 25;
inline constexpr std::size_t VIDEO_FILE_MAX = 300;
inline constexpr int VU_HZ = 30;
inline constexpr double TELEMETRIE_RAPPEL_S = 0.5;

// The pause a client asked for between two pictures: 1/fps for 0.1 <= fps < FPS_MAX (the first
// "fps" of the query counts), else 0 (every new picture). Never fails.
double intervalle_demande(const std::vector<std::pair<std::string, std::string>>& query);

// The pool in which the MJPEG streams wait for pictures ("mjpeg-attente-N"), made once.
http::PoolTravail& executeur_mjpeg();
// The pool for the other blocking work of the routes (captures, file checks, WAV).
http::PoolTravail& executeur_web();

// The dark waiting picture (320 × 180, every byte 18, JPEG quality 70), encoded once.
const std::string& _attente_jpeg();

// The bounded queue between a relay's subscriber (any thread) and the /video handler (the
// event loop). At most one wake-up of the loop is pending; a consumer that falls behind gets
// everything taken so far, then the saturation mark, and nothing more.
class _FileVideo : public std::enable_shared_from_this<_FileVideo> {
public:
    struct Message {
        std::string genre;  // "init", "frag", "fin", or "fallback" (the saturation mark)
        std::shared_ptr<const std::string> octets;
        std::optional<Json> description;  // with "init" only
    };

    static std::shared_ptr<_FileVideo> creer(asio::any_io_executor loop, std::size_t max_fragments = 8,
                                             std::size_t max_octets = 16777216);

    // Any thread; never waits beyond a short lock.
    void recevoir(const std::string& genre, std::shared_ptr<const std::string> octets,
                  std::optional<Json> description = std::nullopt);
    // Event loop only: the oldest message; none once closed.
    http::Tache<std::optional<Message>> prendre();
    // Event loop only: nothing more is taken or stored; a pending prendre() ends with none.
    void fermer();

    std::size_t taille() const;
    std::size_t octets() const;
    bool saturee() const;
    // Wake-ups scheduled on the loop so far.
    std::size_t reveils() const;

private:
    _FileVideo(asio::any_io_executor loop, std::size_t max_fragments, std::size_t max_octets);

    asio::any_io_executor _loop;
    const std::size_t _max_fragments;
    const std::size_t _max_octets;
    mutable std::mutex _verrou;  // _file, _octets, _reveil_prevu, _fermee, _saturee; nothing else held with it
    std::deque<Message> _file;
    std::size_t _octets = 0;
    bool _reveil_prevu = false;
    bool _fermee = false;
    bool _saturee = false;
    std::size_t _reveils = 0;
    // Taken around the scheduling of a wake-up (outside _verrou) and by fermer(), so that no
    // wake-up can reach the loop once the queue is closed.
    std::mutex _poste;
    bool _plus_de_reveil = false;
    std::shared_ptr<http::EvenementAsync> _event;
};

}  // namespace vistrel::server
