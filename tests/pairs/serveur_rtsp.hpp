#pragma once
// A real RTSP server on 127.0.0.1 for the camera tests: the helper program serveur_rtsp
// (GStreamer) run as a child, serving a live generated pattern in H.264 or H.265 ("h264",
// "h265" tuned for latency; "h264b", "h265b" with B-frames, a keyframe a second). It can be
// stopped and started again on the same port (a camera that goes away and comes back) and
// frozen with SIGSTOP (a camera that keeps its connection open and sends nothing).
#include <memory>
#include <string>

namespace essai {

class Enfant;

class ServeurRtsp {
public:
    // `programme`: the helper's path (VISTREL_TEST_TOOLS_DIR "/serveur_rtsp"). `motif`: "balle"
    // (a moving ball) or "barre" (a white bar on black, 4 pixels further left each image).
    // `son`: "aucun" (picture only), "pcma" (1 kHz sine, PCMA 8 kHz mono), "opus" (the same,
    // Opus 48 kHz stereo), "deux" (that Opus track, then a 300 Hz PCMA track).
    explicit ServeurRtsp(std::string programme, std::string codec = "h264", int largeur = 320, int hauteur = 240,
                         int cadence = 25, std::string motif = "balle", std::string son = "aucun");
    ~ServeurRtsp();
    ServeurRtsp(const ServeurRtsp&) = delete;
    ServeurRtsp& operator=(const ServeurRtsp&) = delete;

    // Starts the server and waits until it listens; throws std::runtime_error otherwise.
    void demarrer();
    // SIGTERM, then waits for the end.
    void arreter();
    void geler();
    void degeler();
    bool actif() const { return static_cast<bool>(enfant_); }

    int port() const { return port_; }
    // rtsp://[identifiants@]127.0.0.1:PORT/essai
    std::string url(const std::string& identifiants = {}) const;

private:
    std::string programme_;
    std::string codec_;
    int largeur_, hauteur_, cadence_;
    std::string motif_;
    std::string son_;
    int port_;
    bool gele_ = false;
    std::unique_ptr<Enfant> enfant_;
};

}  // namespace essai
