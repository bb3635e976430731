#include "vistrel/video/discover/discover.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/discover/outils.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger(LOGGER); }

std::optional<std::array<int, 4>> nombres(const std::string& ip) {
    if (!outils::ipv4_pointee(ip)) return std::nullopt;
    std::array<int, 4> n{};
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        n[k] = std::stoi(ip.substr(i));
        i = ip.find('.', i) + 1;
    }
    return n;
}

// The state of one call: the stored entries in the order of their first insertion, their
// ranks, and the one lock over both.
class Fusion {
public:
    explicit Fusion(const Trouve& trouve) : trouve_(trouve) {}

    void publier(const std::string& source, const DeviceEntry& entry) {
        const int rang = _RANG.find(source)->second;
        DeviceEntry copie;
        {
            std::lock_guard l(verrou_);
            const std::string& ip = entry.adresse();
            auto r = rangs_.find(ip);
            if (r != rangs_.end() && r->second >= rang) return;
            rangs_[ip] = rang;
            stocker(entry);
            copie = entry;
        }
        _finaliser(copie);
        if (!trouve_) return;
        try {
            trouve_(copie);
        } catch (const std::exception&) {
            log().exception(journal::Niveau::DEBUG, std::current_exception(), "Appareil non transmis");
        }
    }

    // Only once every method thread has ended: no lock from here on.
    bool connue(const std::string& ip) const { return index_.count(ip) > 0; }
    DeviceEntry& stockee(const std::string& ip) { return devices_[index_.at(ip)]; }
    void stocker(const DeviceEntry& entry) {
        auto [it, nouvelle] = index_.emplace(entry.adresse(), devices_.size());
        if (nouvelle)
            devices_.push_back(entry);
        else
            devices_[it->second] = entry;  // replaced whole, in its place
    }
    std::vector<DeviceEntry>& devices() { return devices_; }

private:
    const Trouve& trouve_;
    std::mutex verrou_;  // plain: publier never calls out while holding it
    std::vector<DeviceEntry> devices_;
    std::map<std::string, std::size_t> index_;
    std::map<std::string, int> rangs_;
};

}  // namespace

DeviceEntry& _finaliser(DeviceEntry& entry) {
    if (!entry.rtsp) entry.rtsp = rtsp_candidates(entry.adresse());
    entry.web = "http://" + entry.adresse() + "/";
    return entry;
}

void trier_par_adresse(std::vector<DeviceEntry>& entrees) {
    std::stable_sort(entrees.begin(), entrees.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
        const auto na = nombres(a.adresse()), nb = nombres(b.adresse());
        if (na && nb) return *na < *nb;
        if (na || nb) return na.has_value();  // a host name after every dotted address
        return a.adresse() < b.adresse();
    });
}

std::vector<DeviceEntry> discover(bool deep, double timeout, const Trouve& trouve, const MethodesDecouverte& m) {
    Fusion fusion(trouve);
    using Appel = std::function<std::vector<DeviceEntry>(const Trouve& vu)>;
    const auto methode = [&fusion](std::string source, Appel appel) {
        return [&fusion, source = std::move(source), appel = std::move(appel)] {
            const Trouve vu = [&fusion, &source](const DeviceEntry& e) { fusion.publier(source, e); };
            for (const auto& e : appel(vu)) fusion.publier(source, e);
        };
    };
    const auto rapide = [&](const Trouve& vu) {
        std::vector<DeviceEntry> tous;
        if (deep) return tous;
        for (const auto& local_ip : m.local_addresses())
            for (auto& e : m.scan_tessarine(local_ip, vu)) tous.push_back(std::move(e));
        return tous;
    };
    std::vector<std::function<void()>> taches = {
        methode("onvif", [&](const Trouve& vu) { return m.ws_discover(timeout, vu); }),
        methode("mdns", [&](const Trouve& vu) { return m.mdns_discover(std::max(timeout, 1.0), vu); }),
        methode("rapide", rapide),
    };
    std::vector<std::exception_ptr> erreurs(taches.size());
    {
        outils::Pool pool(taches.size(), 3, [&](std::size_t i) {
            try {
                taches[i]();
            } catch (...) {
                erreurs[i] = std::current_exception();
            }
        });
        pool.attendre();
    }
    for (const auto& e : erreurs)
        if (e) log().warning("Découverte : une méthode a échoué (%s)", echapper_controles(message_erreur(e)));

    if (deep) {
        for (const auto& local_ip : m.local_addresses()) {
            for (const auto& e : m.scan_subnet(local_ip)) {
                const std::string& ip = e.adresse();
                if (fusion.connue(ip)) {
                    fusion.stockee(ip).ports = e.ports ? *e.ports : std::vector<int>{};
                } else if (ip != local_ip) {
                    fusion.stocker(e);
                    if (trouve) {
                        DeviceEntry copie = e;
                        trouve(_finaliser(copie));
                    }
                }
            }
        }
    }
    std::vector<DeviceEntry> resultat;
    for (auto& e : fusion.devices()) resultat.push_back(_finaliser(e));
    trier_par_adresse(resultat);
    return resultat;
}

}  // namespace vistrel::video
