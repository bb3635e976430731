#pragma once
// The engine's local web server: one thread "webserver" with its own event loop serving the
// page, its streams, the REST routes and the phone remote behind one route table. The hub is
// the only state it shares with the control room.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::audio {
class TestClap;
}
namespace vistrel::video {
class RelaisH264;
}
namespace vistrel::videos {
class ServiceVideos;
}

namespace vistrel::server {

// What a relay is asked for: a camera id, or none for the programme.
using CibleVideo = std::optional<std::int64_t>;

// The application's operations the server serves; an absent one is handled by its reader.
struct FournisseursWeb {
    // Clean full-size JPEG of a camera; null when there is no image.
    std::function<Jpeg(std::int64_t camera_id)> capture_provider;
    // The H.264 relay of a camera or of the programme; null when there is none.
    std::function<std::shared_ptr<video::RelaisH264>(CibleVideo)> video_provider;
    // A camera as it leaves in the live output; null when there is nothing.
    std::function<Jpeg(std::int64_t camera_id)> synchro_provider;
    // The current clap test, or null.
    std::function<std::shared_ptr<audio::TestClap>()> clap_provider;
    // REST read routes: the running configuration, local capture devices, image settings and
    // video formats of the camera being tuned, camera book, live output, known people.
    std::function<Json()> config_provider;
    std::function<Json()> sources_provider;
    std::function<Json()> imaging_provider;
    std::function<Json()> vformat_provider;
    std::function<Json()> saved_provider;
    std::function<Json()> stream_provider;
    std::function<Json()> identities_provider;
    // Camera exchange trace (per-camera cursors in, at once and without network), motor position
    // (the selected camera, or one), field of view, calibration panel and read-only inventory.
    std::function<Json(const Json& curseurs)> trace_provider;
    std::function<Json(std::optional<std::int64_t> camera_id)> position_provider;
    std::function<Json(const Json&)> fov_provider;
    std::function<Json(const Json&)> fov_courbe_provider;
    std::function<Json(const Json&)> fov_zoom_provider;
    std::function<Json(const Json&)> fov_recadrage_provider;
    std::function<Json()> fov_reset_provider;
    std::function<Json(const Json&)> etalonnage_provider;
    std::function<Json(const Json&)> inventaire_provider;
    // Measurements of the performance panel; the last analysed image of a camera (null: none);
    // the engine's state at the head of the log extract.
    std::function<Json()> performance_provider;
    std::function<Jpeg(std::int64_t camera_id)> analysis_image_provider;
    std::function<std::string()> journal_etat_provider;
    // The network scan (deep: with the TCP sweep). It blocks for the whole scan and, when given
    // `trouve`, reports each device through it as soon as it is known, from any of its threads.
    std::function<Json(bool deep, const std::function<void(Json appareil)>& trouve)> discover_provider;
    // The two halves of a reference photo, present together or not at all: the analysis of the
    // image file's bytes (it keeps the photo pending), and the choice (person index, name, body
    // reference, face reference, mode: values as the page sent them; a null index gives up).
    std::function<Json(const std::string& octets)> photo_analyser;
    std::function<Json(const Json& i, const Json& nom, const Json& corps, const Json& visage, const Json& mode)>
        photo_referencer;
    // The clip-diversion service whose catalogue the video library routes read and ask.
    std::shared_ptr<videos::ServiceVideos> videos_provider;
};

// The server's state as its parts see it (vistrel/server/web_etat.hpp).
struct EtatWeb;

class WebServer {
public:
    static constexpr double SONDE_S = 0.1;
    static constexpr std::size_t CORPS_MAX = 1048576;
    static constexpr std::size_t PHOTO_MAX = 26214400;
    inline static const std::set<std::string> ROUTES_GROS_CORPS = {"/api/photo"};
    // Longest wait for the web thread's end once stop() has asked.
    static constexpr double ARRET_MAX_S = 3.0;
    // Longest wait, once the hub has stopped, for the pages' last log lines before the close.
    static constexpr double DERNIERES_LIGNES_S = 1.0;

    WebServer(std::shared_ptr<Hub> hub, std::string host = "127.0.0.1", int port = 8137,
              FournisseursWeb fournisseurs = {}, std::filesystem::path ui_dir = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the web thread and returns at once; a failure to listen is reported by that thread
    // (engine log, page log, a shutdown command).
    void start();
    // Asks the loop to close every site and connection and end; any thread, any number of times.
    // Once the hub has stopped, each page gets its last log lines first (DERNIERES_LIGNES_S at most).
    void stop();
    // Waits at most `delai_s` for the web thread to end; true when it has.
    bool joindre(double delai_s = ARRET_MAX_S);

    // A part of the server (access control, REST routes, phone remote...) installs its
    // middleware, hooks and named handlers; before start() only.
    void ajouter_partie(std::function<void(EtatWeb&)> installer);
    EtatWeb& etat() { return *d_; }

    const std::string& host() const;
    int port() const;
    // The port the main site really listens on (0 until it listens): useful with port 0.
    int port_ecoute() const { return port_ecoute_.load(); }
    // True once the main site listens; false again after a failed start.
    bool en_service() const { return en_service_.load(); }
    // The error text of a start or a loop that failed by itself, not through stop(); none
    // otherwise. Any thread.
    std::optional<std::string> echec() const;

private:
    void _run();

    std::shared_ptr<EtatWeb> d_;
    Fil thread_;
    std::atomic<int> port_ecoute_{0};
    std::atomic<bool> en_service_{false};
    std::atomic<bool> demarre_{false};
    PointeurPartage<const std::string> echec_;
};

}  // namespace vistrel::server
