#pragma once
// The network scan behind the interface's "Scanner" button: each device is reported as soon as
// the discovery knows it, and again once its camera has told its own RTSP addresses over ONVIF.
// The search itself belongs to the discovery component; this side drives it and resolves the
// addresses on a pool of its own while the search still runs.
#include <functional>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::server {
class Hub;
}

namespace vistrel::app {

// What the scan uses of the discovery component.
struct Decouverte {
    using Trouve = std::function<void(const Json& appareil)>;
    // Runs every method, calls `trouve` outside its own lock each time a device becomes known or
    // better known (from its method threads, or the calling thread), and returns every entry by
    // address once all methods have finished.
    std::function<Json(bool deep, double timeout, const Trouve& trouve)> discover;
    // [{"profile", "uri"}] in the camera's order, or empty when no address was obtained.
    std::function<Json(const std::string& onvif_url, const std::string& user, const std::string& password,
                       double timeout)>
        get_stream_uris;
    // Whether the mDNS browsing library can be used.
    std::function<bool()> mdns_available;

    // The discovery component on the machine's networks, the stream addresses asked over ONVIF.
    static Decouverte du_reseau();
};

// Resolution workers of one scan.
inline constexpr int RESOLUTIONS_SIMULTANEES = 8;
inline constexpr double DELAI_DECOUVERTE_S = 1.5;
inline constexpr double DELAI_ADRESSES_S = 5.0;

// The scan; returns every entry in the discovery's order, a resolved one as its resolution's
// copy. Every call of `trouve` has happened when it returns. An error of the discovery itself
// goes up (the closing page line is then not written).
Json discover_network(server::Hub& hub, const Decouverte& decouverte, bool deep, const Decouverte::Trouve& trouve);

}  // namespace vistrel::app
