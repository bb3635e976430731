#pragma once
// A simulated ONVIF camera's discovery side: joined to 239.255.255.250:3702 on the interface of
// its address, it answers each Probe to its sender with the messages `reponse` gives for
// n = 0, 1, 2, ... (one every `periode_s`) until it gives none. It keeps the Probes it received.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace essai {

class CameraWs {
public:
    // `reponse(n, message_id)`: the n-th answer to the Probe whose MessageID is given.
    using Reponse = std::function<std::optional<std::string>(int n, const std::string& message_id)>;
    CameraWs(const std::string& adresse, Reponse reponse, double periode_s = 0.0);
    ~CameraWs();
    CameraWs(const CameraWs&) = delete;
    CameraWs& operator=(const CameraWs&) = delete;

    std::vector<std::string> sondes() const;

    // A ProbeMatches in the standard's published forms: `forme` 0 with the ONVIF prefixes
    // (SOAP-ENV, wsa, wsdd), XAddrs before Scopes; 1 with s, a, d and Scopes first.
    static std::string probe_matches(int forme, const std::string& relates_to, const std::string& xaddrs,
                                     const std::string& scopes);

private:
    void boucle();

    Reponse reponse_;
    double periode_;
    int fd_ = -1;
    int envoi_ = -1;
    std::atomic<bool> fin_{false};
    std::thread fil_;
    mutable std::mutex m_;
    std::vector<std::string> sondes_;
};

}  // namespace essai
