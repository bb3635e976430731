#pragma once
// Simulated phones (and other devices) answering mDNS queries themselves on 224.0.0.251:5353,
// joined on the interface of a given address. Each service is answered from the first query
// heard plus its delay; a delayed one is also announced unasked at that moment. Answers carry
// PTR, SRV, TXT and the host's addresses, in one order or the reverse.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace essai {

struct ServiceMdns {
    std::string type;    // "_tessarine-ptz._tcp.local"
    std::string label;   // the instance label
    std::string hote;    // "iphone-lea.local"
    std::optional<std::string> ipv4, ipv6;
    std::uint16_t port = 8554;
    double retard_s = 0;  // after the first query heard
    bool inverse = false;  // records in the reverse order, all in the answer section
};

class TelephoneMdns {
public:
    TelephoneMdns(const std::string& adresse, std::vector<ServiceMdns> services);
    ~TelephoneMdns();
    TelephoneMdns(const TelephoneMdns&) = delete;
    TelephoneMdns& operator=(const TelephoneMdns&) = delete;
    int requetes() const { return requetes_.load(); }

private:
    void boucle();
    void repondre(const std::vector<std::pair<std::string, std::uint16_t>>& questions, double maintenant);
    void annoncer(const ServiceMdns& s);
    void envoyer(const std::vector<std::string>& reponses, const std::vector<std::string>& supplements);

    std::vector<ServiceMdns> services_;
    int fd_ = -1;
    std::atomic<bool> fin_{false};
    std::atomic<int> requetes_{0};
    std::thread fil_;
};

}  // namespace essai
