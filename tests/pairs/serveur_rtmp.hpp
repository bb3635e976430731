#pragma once
// A real RTMP ingest on 127.0.0.1 for the live-output tests: Debian's nginx with its RTMP module
// run as a child in a folder of its own (no daemon, no master process), application "live" that
// relays what it receives and records it whole as FLV. Frozen with SIGSTOP, it keeps its
// connections open and reads nothing.
#include <memory>
#include <string>

namespace essai {

class Enfant;

class ServeurRtmp {
public:
    // The module shipped by libnginx-mod-rtmp.
    static constexpr const char* MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

    // `dossier`: an empty folder that the server takes as its prefix. `on_publish`: an HTTP
    // address nginx asks before it accepts a stream (a status other than 2xx refuses it).
    explicit ServeurRtmp(std::string dossier, std::string on_publish = {});
    ~ServeurRtmp();
    ServeurRtmp(const ServeurRtmp&) = delete;
    ServeurRtmp& operator=(const ServeurRtmp&) = delete;

    // Starts nginx and waits until it accepts connections; throws std::runtime_error otherwise.
    void demarrer();
    void arreter();
    // Starts again on the same port after arreter.
    void relancer();
    void geler();
    void degeler();
    int port() const { return port_; }
    // rtmp://127.0.0.1:PORT/live
    std::string base() const;
    // The FLV the server recorded for stream `nom`.
    std::string enregistrement(const std::string& nom) const;
    // Whether nginx and its module are installed here.
    static bool disponible();

private:
    // Starts nginx on `conf`; false when it ended without accepting.
    bool lancer(const std::string& conf);
    std::string journal() const;
    std::string dossier_;
    std::string on_publish_;
    int port_ = 0;
    bool gele_ = false;
    std::unique_ptr<Enfant> enfant_;
};

}  // namespace essai
