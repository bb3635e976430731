#pragma once
// The web server's state as its parts see it: what they share on the server's event loop, and
// where each part installs its middleware, hooks and named route handlers.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vistrel/server/http/cadre.hpp"
#include "vistrel/server/web.hpp"

namespace vistrel::server {

namespace asio = boost::asio;

struct EtatWeb {
    std::shared_ptr<Hub> hub;
    std::string host;
    int port = 8137;
    FournisseursWeb fournisseurs;
    std::filesystem::path ui_dir;

    // Installed by the parts before the start. An empty access middleware lets everything pass
    // (tests of the frame only).
    http::Intergiciel intergiciel_acces;
    std::vector<http::Crochet> crochets;
    // Handlers by the name the route table gives them.
    std::map<std::string, http::Gestionnaire> gestionnaires;
    // The network meter's count of bytes sent to a device; none: nothing is counted.
    std::function<void(const http::Requete&, std::size_t)> compter_appareil;
    // The network gauge's payload (asking counts as a look at the gauge); none: no meter.
    std::function<Json()> etat_reseau;
    // Tasks started once every site of the start is open.
    std::vector<std::function<http::Tache<>()>> taches_de_fond;
    // Awaited by the start after the main site opens (the phone's door).
    std::function<http::Tache<>()> apres_site_principal;

    // Published by the web thread while its loop runs, none once it has ended; other threads
    // post to it through poster().
    std::atomic<asio::io_context*> loop{nullptr};
    std::unique_ptr<asio::io_context> contexte;
    // Held by the posts of other threads and by the end of the loop.
    std::mutex m_loop;
    // The loop was stopped where it stood (guarded by m_loop).
    bool loop_coupee = false;
    std::shared_ptr<http::Serveur> runner;
    std::atomic<bool> arret{false};
    int site_principal = 0;

    // Shared by every page, touched only on the loop.
    double _vu_stamp = 0.0;
    Json _vu_cache;
    bool _vu_present = false;
    CacheTelemetrie _telemetrie_cache;
    // Each open page's telemetry task, set once it has ended: the stop lets them send their
    // last page-log lines before the connections close.
    std::vector<std::weak_ptr<http::EvenementAsync>> _telemetries;

    // Posts `f` to the loop; false (`f` dropped) once the loop has ended. Any thread.
    bool poster(std::function<void()> f);

    // The number of a camera in a path segment (decimal, optional sign); none otherwise.
    static std::optional<std::int64_t> lire_camera_id(const std::string& segment);
};

// Registers the stream handlers (MJPEG, pictures, clap, /ws, /video) under their names.
void installer_flux(EtatWeb& etat);
// Registers the video library handlers (vistrel/server/videos.hpp).
void installer_videos(EtatWeb& etat);

}  // namespace vistrel::server
