#include "vistrel/server/telecommande/telecommande.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include "vistrel/projet/disposition.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/reseau/reseau.hpp"
#include "vistrel/server/streams.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/server/web_etat.hpp"

namespace vistrel::server::telecommande {

namespace fs = std::filesystem;
using http::ErreurHttp;
using http::Reponse;
using http::Requete;
using http::Tache;
namespace asio = http::asio;

namespace {

const Regex& motif_virtuel() {
    static const Regex r(
        "vEthernet|Hyper-V|VirtualBox|VMware|VMnet|WSL|Docker|vboxnet|virbr|veth|TAP|TUN|Tailscale|ZeroTier|Hamachi|"
        "WireGuard|OpenVPN|NordLynx|VPN|Loopback|Bluetooth|Npcap",
        Regex::SANS_CASSE);
    return r;
}

// Four decimal parts of 1 to 3 digits, at most 255, no leading zero; nothing around.
std::optional<std::uint32_t> lire_ipv4(std::string_view s) {
    std::uint32_t v = 0;
    int parties = 0;
    std::size_t i = 0;
    while (parties < 4) {
        std::size_t debut = i;
        unsigned n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - debut < 4) n = n * 10 + static_cast<unsigned>(s[i++] - '0');
        std::size_t long_ = i - debut;
        if (long_ == 0 || long_ > 3 || n > 255 || (long_ > 1 && s[debut] == '0')) return std::nullopt;
        v = (v << 8) | n;
        ++parties;
        if (parties < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return v;
}

bool dans(std::uint32_t a, const char* reseau, int longueur) {
    std::uint32_t base = *lire_ipv4(reseau);
    std::uint32_t masque = longueur == 0 ? 0 : ~std::uint32_t{0} << (32 - longueur);
    return (a & masque) == (base & masque);
}

bool privee(std::uint32_t a) {
    static const std::pair<const char*, int> BLOCS[] = {
        {"0.0.0.0", 8},      {"10.0.0.0", 8},      {"127.0.0.0", 8},      {"169.254.0.0", 16},  {"172.16.0.0", 12},
        {"192.0.0.0", 29},   {"192.0.0.170", 31},  {"192.0.2.0", 24},     {"192.168.0.0", 16},  {"198.18.0.0", 15},
        {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4},      {"255.255.255.255", 32},
    };
    for (const auto& [r, l] : BLOCS) {
        if (dans(a, r, l)) return true;
    }
    return false;
}

Json commande(const char* action) {
    Json c = Json::object();
    c["action"] = action;
    return c;
}

bool vrai(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0 || (v.is_number_unsigned() && v.get<std::uint64_t>() != 0);
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

struct Refus {};

// A member of a published record; null when absent or when the record is null. A record of
// another kind is a fault of its publisher.
const Json& champ(const Json& o, const char* nom) {
    static const Json nul;
    if (o.is_null()) return nul;
    if (!o.is_object()) throw ErreurValeur(std::string("membre « ") + nom + " » lu dans un " + o.type_name());
    auto it = o.find(nom);
    return it == o.end() ? nul : *it;
}

// The member when truthy, else `defaut`.
Json ou(const Json& v, Json defaut) { return vrai(v) ? v : std::move(defaut); }

// The member when present (null included), else `defaut`.
Json present_ou(const Json& o, const char* nom, Json defaut) {
    if (o.is_object() && o.contains(nom)) return o[nom];
    champ(o, nom);
    return defaut;
}

Json disposition_par_defaut() {
    Json d = Json::object();
    d["mode"] = "grille";
    d["ordre"] = Json::array();
    d["positions"] = Json::object();
    return d;
}

// The camera id of a camera plan's key: a whole text of decimal digits.
Json id_de_cle(const std::string& cle) {
    if (cle.empty() || cle.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    std::int64_t v = 0;
    auto [fin, ec] = std::from_chars(cle.data(), cle.data() + cle.size(), v);
    if (ec != std::errc() || fin != cle.data() + cle.size()) return nullptr;
    return v;
}

std::string texte_de(const Json& v) { return v.is_string() ? v.get<std::string>() : ecrire_json(v); }

const journal::Logger& log() { return journal::logger("vistrel.server.telecommande"); }

bool boucle_locale(const std::string& h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; }

}  // namespace

std::optional<std::string> adresse_locale() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in cible{};
    cible.sin_family = AF_INET;
    cible.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &cible.sin_addr);
    std::optional<std::string> r;
    sockaddr_in moi{};
    socklen_t n = sizeof moi;
    // Connecting a datagram socket only picks the route: nothing is sent.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&cible), sizeof cible) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&moi), &n) == 0) {
        char texte[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &moi.sin_addr, texte, sizeof texte)) r = std::string(texte);
    }
    ::close(fd);
    if (!r || r->empty() || r->rfind("127.", 0) == 0 || *r == "0.0.0.0") return std::nullopt;
    return r;
}

bool adresse_eligible(std::string_view ip) {
    auto a = lire_ipv4(ip);
    if (!a) return false;
    if (!privee(*a)) return false;
    if (dans(*a, "169.254.0.0", 16) || dans(*a, "127.0.0.0", 8) || *a == 0 || dans(*a, "224.0.0.0", 4)) return false;
    return true;
}

bool carte_virtuelle(std::string_view nom) { return !nom.empty() && motif_virtuel().cherche(nom); }

std::vector<Carte> cartes_systeme() {
    ifaddrs* liste = nullptr;
    if (::getifaddrs(&liste) != 0) lever_errno(errno, "getifaddrs");
    std::vector<Carte> cartes;
    for (ifaddrs* i = liste; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        auto it = std::find_if(cartes.begin(), cartes.end(), [&](const Carte& c) { return c.nom == i->ifa_name; });
        if (it == cartes.end()) {
            cartes.push_back(Carte{i->ifa_name, false, {}});
            it = cartes.end() - 1;
        }
        if (i->ifa_flags & IFF_UP) it->active = true;
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            char texte[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, texte, sizeof texte)) it->ipv4.emplace_back(texte);
        }
    }
    ::freeifaddrs(liste);
    return cartes;
}

AdressesLocales adresses_locales(const std::function<std::vector<Carte>()>& lister,
                                 const std::function<std::optional<std::string>()>& route) {
    AdressesLocales resultat;
    std::optional<std::string> preferee = route ? route() : std::nullopt;
    if (preferee && !adresse_eligible(*preferee)) preferee.reset();
    try {
        for (const auto& carte : lister()) {
            if (!carte.active) continue;
            for (const auto& ip : carte.ipv4) {
                if (!adresse_eligible(ip)) continue;
                std::string libelle = reseau::libelle_prise(carte.nom, true);
                auto it = std::find_if(resultat.begin(), resultat.end(), [&](auto& e) { return e.first == ip; });
                if (it != resultat.end()) {
                    it->second = libelle;
                } else {
                    resultat.emplace_back(ip, libelle);
                }
            }
        }
    } catch (const std::exception&) {
        // A listing that fails keeps what it found; the route's address may still stand in.
    }
    if (preferee && resultat.empty()) resultat.emplace_back(*preferee, "Réseau local");
    for (auto& [ip, libelle] : resultat) {
        if (ip == IP_POINT_ACCES && libelle.find("point d'accès") == std::string::npos) {
            libelle += " (point d'accès du PC)";
        }
    }
    std::stable_sort(resultat.begin(), resultat.end(), [&](const auto& a, const auto& b) {
        auto cle = [&](const auto& e) { return std::make_pair(carte_virtuelle(e.second), e.first != preferee); };
        return cle(a) < cle(b);
    });
    return resultat;
}

std::optional<std::string> qr_svg(const std::string& url) {
    std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!qr) throw ErreurValeur("QR code impossible pour ce texte (" + std::to_string(url.size()) + " octets)");
    const int echelle = 5, bord = 4;
    const int w = qr->width;
    const int cote = (w + 2 * bord) * echelle;
    std::string d;
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!(qr->data[y * w + x] & 1)) continue;
            d += "M" + std::to_string((x + bord) * echelle) + " " + std::to_string((y + bord) * echelle) + "h5v5h-5z";
        }
    }
    const std::string c = std::to_string(cote);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + c + " " + c + "\">" +
           "<path fill=\"#ffffff\" d=\"M0 0h" + c + "v" + c + "h-" + c + "z\"/>" + "<path fill=\"#0e1116\" d=\"" + d +
           "\"/></svg>";
}

std::optional<std::string> adresse_telecommande(const VuePorte& vue) {
    if (!vue.reseau_voulu || !vue.ip_reseau || vue.ip_reseau->empty()) return std::nullopt;
    return "http://" + *vue.ip_reseau + ":" + std::to_string(vue.port) + "/telecommande";
}

Json etat_telecommande(const VuePorte& vue, bool avec_qr, access::WebAccess* acces) {
    // Only the PC's panel, while the door is wanted and open, makes a pairing code exist.
    std::optional<std::string> code;
    if (avec_qr && !vue.adresses_reseau.empty() && vue.reseau_voulu && acces) code = acces->code_jumelage();
    const std::string port = std::to_string(vue.port);
    Json adresses = Json::array();
    for (const auto& [ip, nom] : vue.adresses_reseau) {
        const std::string adresse = "http://" + ip + ":" + port + "/telecommande";
        // The code rides after "#", so the phone's browser never sends it in a request line.
        const std::string lien =
            code && !code->empty() ? "http://" + ip + ":" + port + "/login?suite=/telecommande#j=" + *code : adresse;
        Json a = Json::object();
        a["nom"] = nom;
        a["adresse"] = adresse;
        a["qr"] = nullptr;
        if (avec_qr) {
            if (auto svg = qr_svg(lien)) a["qr"] = *svg;
        }
        adresses.push_back(std::move(a));
    }
    Json interfaces = Json::array();
    for (const auto& [ip, nom] : vue.interfaces_dispo) {
        Json i = Json::object();
        i["nom"] = nom;
        i["ip"] = ip;
        i["ecoute"] = std::any_of(vue.adresses_reseau.begin(), vue.adresses_reseau.end(),
                                  [&](const auto& e) { return e.first == ip; });
        i["virtuelle"] = carte_virtuelle(nom);
        interfaces.push_back(std::move(i));
    }
    Json etat = Json::object();
    etat["reseau"] = vue.reseau_voulu;
    if (avec_qr) etat["visites"] = vue.visites;
    auto adresse = adresse_telecommande(vue);
    etat["adresse"] = adresse ? Json(*adresse) : Json(nullptr);
    etat["adresses"] = adresses;
    etat["interfaces"] = std::move(interfaces);
    etat["interface"] = vue.reseau_voulu && vue.ip_reseau ? Json(*vue.ip_reseau) : Json(nullptr);
    etat["raison"] = vue.raison;
    etat["qr"] = adresses.empty() ? Json(nullptr) : adresses[0]["qr"];
    if (avec_qr) etat["jumelage"] = code ? Json(*code) : Json(nullptr);
    return etat;
}

// ---------------------------------------------------------------- orders

WebTelecommande::WebTelecommande(std::shared_ptr<Hub> hub, fs::path ui_dir, std::optional<Minuterie> minuterie,
                                 const Horloge& horloge)
    : hub_(std::move(hub)), ui_dir_(std::move(ui_dir)), minuterie_(std::move(minuterie)), horloge_(&horloge) {}

double WebTelecommande::maintenant() const {
    return minuterie_ && minuterie_->maintenant ? minuterie_->maintenant() : monotone_s();
}

void WebTelecommande::programmer(double delai_s, std::function<void()> f) {
    if (minuterie_ && minuterie_->programmer) {
        minuterie_->programmer(delai_s, std::move(f));
        return;
    }
    if (!ex_) return;
    auto t = std::make_shared<asio::steady_timer>(*ex_, http::secondes(delai_s));
    t->async_wait([t, f = std::move(f)](const boost::system::error_code& ec) {
        if (!ec) f();
    });
}

std::vector<Json> WebTelecommande::_jog(std::int64_t camera, double pan, double tilt, double zoom) {
    std::optional<Geste> avant;
    if (auto it = _jog_etat.find(camera); it != _jog_etat.end()) avant = it->second;
    _jog_etat[camera] = Geste{{pan, tilt, zoom}, maintenant() + JOG_DELAI_S};
    std::weak_ptr<bool> vivant = vivant_;
    programmer(JOG_DELAI_S + JOG_MARGE_S, [this, vivant, camera] {
        if (auto v = vivant.lock(); v && *v) _jog_expire(camera);
    });
    std::vector<Json> cmds;
    if (!avant || std::get<0>(avant->geste) != pan || std::get<1>(avant->geste) != tilt) {
        Json c = commande("camera_ptz");
        c["camera_id"] = camera;
        c["kind"] = "move";
        c["pan"] = pan;
        c["tilt"] = tilt;
        cmds.push_back(std::move(c));
    }
    if (!avant || std::get<2>(avant->geste) != zoom) {
        Json c = commande("camera_ptz");
        c["camera_id"] = camera;
        c["kind"] = "zoom";
        c["speed"] = zoom;
        cmds.push_back(std::move(c));
    }
    return cmds;
}

void WebTelecommande::_jog_expire(std::int64_t camera) {
    auto it = _jog_etat.find(camera);
    if (it == _jog_etat.end()) return;
    if (maintenant() < it->second.fin) return;
    _jog_etat.erase(it);
    Json c = commande("camera_ptz");
    c["camera_id"] = camera;
    c["kind"] = "stop";
    hub_->push_command(c);
}

std::optional<std::vector<Json>> WebTelecommande::_ordre_regie(const std::string& action, const Json& demande) {
    auto entier = [&](const char* nom) -> std::int64_t {
        auto it = demande.find(nom);
        if (it == demande.end() || !it->is_number_integer()) throw Refus{};
        if (it->is_number_unsigned()) {
            auto v = it->get<std::uint64_t>();
            if (v >= static_cast<std::uint64_t>(ENTIER_MAX)) throw Refus{};
            return static_cast<std::int64_t>(v);
        }
        auto v = it->get<std::int64_t>();
        if (v < 0 || v >= ENTIER_MAX) throw Refus{};
        return v;
    };
    auto vitesse = [&](const char* nom) -> double {
        auto it = demande.find(nom);
        if (it == demande.end()) return 0.0;
        if (!it->is_number()) throw Refus{};
        return std::max(-1.0, std::min(1.0, it->get<double>()));
    };
    auto autopilote = [&]() -> Json {
        auto t = hub_->telemetry();
        return t && t->autopilot.is_object() ? t->autopilot : Json::object();
    };
    try {
        if (action == "plan") {
            Json c = commande("plan_aller");
            c["zone_id"] = entier("zone_id");
            return std::vector<Json>{c};
        }
        if (action == "autopilot") {
            auto it = demande.find("value");
            bool valeur = it != demande.end() && vrai(*it);
            if (!valeur) {
                Json c = commande("autopilot_toggle");
                c["value"] = false;
                return std::vector<Json>{c};
            }
            Json ap = autopilote();
            if (vrai(ap.value("actif", Json(false))) && vrai(ap.value("suspendu", Json(false)))) {
                return std::vector<Json>{commande("autopilot_resume")};
            }
            Json c = commande("autopilot_toggle");
            c["value"] = true;
            return std::vector<Json>{c};
        }
        if (action == "mouvement") {
            Json ap = autopilote();
            std::int64_t id = entier("divert_id");
            Json c = commande("divert_direct");
            c["divert_id"] = id;
            c["projet"] = ap.contains("projet") ? ap["projet"] : Json(nullptr);
            c["requete"] = "tel-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count());
            return std::vector<Json>{c};
        }
        if (action == "disposition") {
            Json d = autopilot::disposition_regie(demande);
            Json c = commande("regie_disposition");
            c["appareil"] = "telephone";
            c["mode"] = d["mode"];
            c["ordre"] = d["ordre"];
            c["positions"] = d["positions"];
            return std::vector<Json>{c};
        }
        if (action == "mouvement_stop") return std::vector<Json>{commande("divert_stop")};
        if (action == "jog") {
            std::int64_t camera = entier("camera_id");
            double pan = vitesse("pan");
            double tilt = vitesse("tilt");
            double zoom = vitesse("zoom");
            return _jog(camera, pan, tilt, zoom);
        }
        if (action == "jog_stop") {
            std::int64_t camera = entier("camera_id");
            _jog_etat.erase(camera);
            Json c = commande("camera_ptz");
            c["camera_id"] = camera;
            c["kind"] = "stop";
            return std::vector<Json>{c};
        }
    } catch (const Refus&) {
        return std::nullopt;
    }
    return std::nullopt;
}

Tache<Reponse> WebTelecommande::_handle_telecommande_page(Requete&) const {
    co_return Reponse::depuis_fichier(ui_dir_ / "telecommande.html");
}

Tache<Reponse> WebTelecommande::_handle_telecommande_ordre(Requete& requete) {
    if (!ex_) ex_ = co_await asio::this_coro::executor;
    if (auto longueur = requete.entete("Content-Length")) {
        bool chiffres = !longueur->empty() && longueur->find_first_not_of("0123456789") == std::string::npos;
        if (chiffres && (longueur->size() > 18 || std::stoull(*longueur) > ORDRE_MAX)) {
            throw ErreurHttp(413, "Ordre trop grand (" + *longueur + " octets, limite " + std::to_string(ORDRE_MAX) +
                                      " octets)");
        }
    }
    std::string corps = co_await requete.corps();
    Json demande;
    try {
        // The strict reader: NaN and Infinity are no JSON.
        demande = Json::parse(corps);
    } catch (const std::exception&) {
        throw ErreurHttp(400, "Requête illisible");
    }
    const Json* action = nullptr;
    if (demande.is_object()) {
        auto it = demande.find("action");
        if (it != demande.end() && it->is_string()) action = &*it;
    }
    if (!action) throw ErreurHttp(400, "Ordre inconnu");
    const std::string nom = action->get<std::string>();
    Json ok = Json::object();
    ok["ok"] = true;
    if (auto o = ORDRES.find(nom); o != ORDRES.end()) {
        hub_->push_command(commande(o->second.c_str()));
        hub_->log("info", std::string("Télécommande : ") + (nom == "start" ? "direct demandé" : "arrêt demandé") +
                              " depuis le téléphone");
        co_return Reponse::json(ok);
    }
    auto cmds = _ordre_regie(nom, demande);
    if (!cmds) throw ErreurHttp(400, "Ordre inconnu");
    for (const auto& c : *cmds) hub_->push_command(c);
    co_return Reponse::json(ok);
}

// ---------------------------------------------------------------- panel, picture, visits, state poll

int WebTelecommande::port_public() const {
    if (!etat_) return 8137;
    // The main site's real port (the setting may be 0 in tests).
    if (etat_->runner && etat_->site_principal) return etat_->runner->port_du_site(etat_->site_principal);
    return etat_->port;
}

VuePorte WebTelecommande::vue_porte() const {
    VuePorte v;
    v.reseau_voulu = _reseau_voulu.load();
    v.ip_reseau = _ip_reseau;
    v.raison = _reseau_raison;
    v.interfaces_dispo = _interfaces_dispo;
    v.adresses_reseau = _adresses_reseau;
    v.visites = _visites_telecommande;
    v.port = port_public();
    return v;
}

std::optional<std::string> WebTelecommande::adresse_telecommande() const {
    return telecommande::adresse_telecommande(vue_porte());
}

Json WebTelecommande::etat_telecommande(bool avec_qr) {
    return telecommande::etat_telecommande(vue_porte(), avec_qr, acces_.get());
}

Json WebTelecommande::_etat_regie() const {
    auto t = hub_->telemetry();
    const Json tele = t ? t->to_dict() : Telemetry().to_dict();
    const Json studio = ou(champ(tele, "studio"), Json::object());
    const Json ap = ou(champ(tele, "autopilot"), Json::object());
    const Json refus = ou(champ(ap, "divert_direct_refus"), Json::object());

    Json cameras = Json::array();
    for (const Json& c : champ(studio, "cameras")) {
        Json o = Json::object();
        o["id"] = champ(c, "id");
        o["nom"] = present_ou(c, "name", "");
        o["online"] = vrai(champ(c, "online"));
        o["ptz"] = vrai(champ(c, "has_ptz"));
        cameras.push_back(std::move(o));
    }

    std::vector<Json> plans;
    for (const Json& z : champ(ap, "zones")) {
        const Json& num = champ(z, "plan_num");
        if (!vrai(num)) continue;
        Json o = Json::object();
        o["num"] = num;
        o["zone_id"] = z.at("id");
        o["nom"] = present_ou(z, "nom", "");
        o["camera_id"] = champ(z, "camera_id");
        plans.push_back(std::move(o));
    }
    std::stable_sort(plans.begin(), plans.end(), [](const Json& a, const Json& b) { return a["num"] < b["num"]; });

    Json mouvements = Json::array();
    const Json& plans_ap = champ(ap, "plans");
    if (vrai(plans_ap)) {
        if (!plans_ap.is_object()) throw ErreurValeur(std::string("plans de caméra lus dans un ") + plans_ap.type_name());
        for (const auto& [cle, plan] : plans_ap.items()) {
            for (const Json& d : champ(plan, "divertissements")) {
                if (d.is_object() && d.contains("enabled") && !vrai(d["enabled"])) continue;
                const Json& id = d.at("id");
                Json o = Json::object();
                o["id"] = id;
                o["nom"] = present_ou(d, "nom", "");
                o["camera_id"] = id_de_cle(cle);
                o["pret"] = !vrai(champ(refus, texte_de(id).c_str()));
                mouvements.push_back(std::move(o));
            }
        }
    }

    const Json rd = ou(champ(ap, "regie_disposition"), Json::object());
    Json autopilote = Json::object();
    autopilote["actif"] = vrai(champ(ap, "actif"));
    autopilote["suspendu"] = vrai(champ(ap, "suspendu"));
    autopilote["plan_en_route"] = champ(ap, "plan_en_route");
    autopilote["plan_en_route_s"] = ou(champ(ap, "plan_en_route_s"), 0);

    Json regie = Json::object();
    regie["programme"] = champ(studio, "program");
    regie["cameras"] = std::move(cameras);
    regie["plans"] = Json(plans);
    regie["mouvements"] = std::move(mouvements);
    regie["mouvement_en_cours"] = champ(ap, "divert_essai");
    regie["disposition"] = ou(champ(rd, "telephone"), disposition_par_defaut());
    regie["autopilot"] = std::move(autopilote);
    return regie;
}

Tache<Reponse> WebTelecommande::_handle_telecommande_etat(Requete& requete) {
    if (!ex_) ex_ = co_await asio::this_coro::executor;
    // A phone never gets the QR code, whatever it asks.
    const bool avec_qr = requete.param("qr") == std::optional<std::string>("1") &&
                         access::WebAccess::is_local_connection(requete);
    if (avec_qr && etat_ && etat_->runner) co_await _appliquer_reseau();

    Json etat = etat_telecommande(avec_qr);

    const auto& fournisseur = etat_ ? etat_->fournisseurs.stream_provider : std::function<Json()>();
    const Json flux = fournisseur ? fournisseur() : Json::object();
    auto t = hub_->telemetry();
    const Json tele = t ? t->to_dict() : Telemetry().to_dict();
    const bool pret = vrai(champ(flux, "saved_destinations"));
    std::string blocage;
    if (!vrai(champ(tele, "source_active"))) {
        blocage = "Aucune caméra en régie";
    } else if (!pret) {
        blocage = "Aucune destination réglée : choisissez-la sur le PC";
    }
    Json destinations = Json::array();
    for (const Json& d : champ(flux, "destinations")) {
        Json o = Json::object();
        o["target"] = present_ou(d, "target", "");
        o["active"] = vrai(champ(d, "active"));
        o["error"] = ou(champ(d, "error"), "");
        destinations.push_back(std::move(o));
    }
    const Json& uptime = champ(flux, "uptime");
    Json direct = Json::object();
    direct["active"] = vrai(champ(flux, "active"));
    direct["en_cours"] = vrai(champ(flux, "en_cours"));
    direct["uptime"] = vrai(uptime) ? uptime.get<double>() : 0.0;
    direct["destinations"] = std::move(destinations);
    direct["blocage"] = blocage;
    etat["direct"] = std::move(direct);

    etat["moteur"] = present_ou(tele, "status", "");
    Json journal = Json::array();
    for (const auto& e : hub_->recent_log(3)) {
        Json o = Json::object();
        o["level"] = e.level;
        o["msg"] = e.msg;
        journal.push_back(std::move(o));
    }
    etat["journal"] = std::move(journal);
    if (etat_ && etat_->etat_reseau) {
        etat["wifi"] = etat_->etat_reseau().at("appareils");
    } else {
        Json w = Json::object();
        w["envoye"] = 0.0;
        w["repere"] = nullptr;
        etat["wifi"] = std::move(w);
    }
    etat["regie"] = _etat_regie();
    etat["ambiance"] = ou(champ(tele, "ambiance"), Json::object());
    co_return Reponse::json(etat);
}

Tache<Reponse> WebTelecommande::_handle_programme_jpeg(Requete& requete) const {
    hub_->regarder("programme");
    ImageHub image = hub_->latest_frame();
    std::string jpeg = image.jpeg ? std::string(image.jpeg->begin(), image.jpeg->end()) : _attente_jpeg();
    if (etat_ && etat_->compter_appareil) etat_->compter_appareil(requete, jpeg.size());
    Reponse r = Reponse::texte(200, std::move(jpeg), "image/jpeg");
    r.fixer("Cache-Control", "no-store");
    co_return r;
}

void WebTelecommande::_noter_acces_telecommande(const Requete& requete, const Reponse& reponse) {
    if (!CHEMINS_VISITES.count(requete.chemin)) return;
    if (!requete.locale || !requete.distante) return;
    auto distante = access::ip_normalisee(requete.distante->address());
    auto locale = access::ip_normalisee(requete.locale->address());
    if (!distante || !locale) return;
    const std::string ip = distante->to_string();
    // The machine visiting itself is never recorded.
    if (distante->is_loopback() || *distante == *locale) return;
    if (std::any_of(_adresses_reseau.begin(), _adresses_reseau.end(), [&](const auto& e) { return e.first == ip; })) {
        return;
    }
    Json visite = Json::object();
    visite["ip"] = ip;
    visite["date"] = horloge_->murale();
    visite["connecte"] = requete.chemin == "/api/telecommande" && reponse.status == 200;
    _visites_telecommande[locale->to_string()] = std::move(visite);
    if (_visites_telecommande.size() > VISITES_MAX) _visites_telecommande.erase(_visites_telecommande.begin());
}

// ---------------------------------------------------------------- the door on the home network

void WebTelecommande::attacher(EtatWeb* etat, std::shared_ptr<access::WebAccess> acces) {
    etat_ = etat;
    acces_ = std::move(acces);
}

void WebTelecommande::soumettre_application() {
    if (!etat_) return;
    std::weak_ptr<bool> vivant = vivant_;
    etat_->poster([this, vivant] {
        auto v = vivant.lock();
        if (!v || !*v || !etat_->runner) return;
        http::lancer(etat_->runner->executor(), _appliquer_reseau(), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                log().warning("Télécommande : ouverture réseau impossible (%s)", x.what());
            }
        });
    });
}

void WebTelecommande::ouvrir_reseau(bool voulu, std::optional<std::string> interface) {
    _reseau_voulu.store(voulu);
    if (interface) choisir_interface(std::move(interface), false);
    soumettre_application();
}

void WebTelecommande::choisir_interface(std::optional<std::string> interface, bool appliquer) {
    if (!interface || interface->empty()) {
        std::lock_guard<std::mutex> l(interface_m_);
        _interface_voulue.reset();
    } else if (adresse_eligible(*interface)) {
        std::lock_guard<std::mutex> l(interface_m_);
        _interface_voulue = *interface;
    } else {
        log().warning("Télécommande : interface refusée %s (adresse non privée)", repr_texte(*interface));
        return;
    }
    if (appliquer) soumettre_application();
}

bool WebTelecommande::_deja_ouvert_par_config() const {
    const std::string& h = etat_ ? etat_->host : std::string();
    return h == "0.0.0.0" || h == "::" || h.empty();
}

std::optional<std::set<std::string>> WebTelecommande::_adresses_lan_ouvertes() const {
    if (_deja_ouvert_par_config()) return std::nullopt;
    std::set<std::string> r;
    for (const auto& [ip, site] : _sites_reseau) r.insert(ip);
    if (etat_ && !boucle_locale(etat_->host)) r.insert(etat_->host);
    return r;
}

std::size_t WebTelecommande::_couper_connexions(const std::set<std::string>& adresses) {
    if (!etat_ || !etat_->runner) return 0;
    return etat_->runner->couper_si([&](const http::tcp::endpoint& locale) {
        auto a = access::ip_normalisee(locale.address());
        return a && adresses.count(a->to_string()) > 0;
    });
}

Tache<> WebTelecommande::_appliquer_reseau() {
    auto ex = co_await asio::this_coro::executor;
    if (!_verrou_reseau) {
        _verrou_reseau = std::make_unique<http::SemaphoreFifo>(ex, 1);
        pool_ = std::make_unique<http::PoolTravail>("telecommande", 1);
    }
    co_await _verrou_reseau->acquerir();
    struct Liberer {
        http::SemaphoreFifo* s;
        ~Liberer() { s->liberer(); }
    } liberer{_verrou_reseau.get()};

    AdressesLocales disponibles;
    if (_reseau_voulu.load()) {
        auto lister = lister_adresses;
        disponibles = co_await pool_->executer(lister);
    }
    _interfaces_dispo = disponibles;
    const bool tout = _deja_ouvert_par_config();
    AdressesLocales choisies;
    if (tout) {
        choisies = disponibles;
    } else if (!disponibles.empty()) {
        std::optional<std::string> voulue;
        {
            std::lock_guard<std::mutex> l(interface_m_);
            voulue = _interface_voulue;
        }
        auto it = std::find_if(disponibles.begin(), disponibles.end(), [&](auto& e) { return voulue && e.first == *voulue; });
        choisies.push_back(it != disponibles.end() ? *it : disponibles.front());
    }
    auto choisie = [&](const std::string& ip) {
        return std::any_of(choisies.begin(), choisies.end(), [&](auto& e) { return e.first == ip; });
    };

    std::set<std::string> fermees;
    auto instantane = _sites_reseau;
    for (const auto& [ip, site] : instantane) {
        if (choisie(ip)) continue;
        _sites_reseau.erase(ip);
        etat_->runner->retirer_site(site);
        fermees.insert(ip);
    }
    if (!fermees.empty()) {
        _couper_connexions(fermees);
        if (acces_) {
            acces_->renouveler_sessions_reseau();
            acces_->oublier_jumelage();
        }
    }

    AdressesLocales ouvertes;
    std::vector<std::string> erreurs;
    const int port = etat_->runner->port_du_site(etat_->site_principal);
    for (const auto& [ip, nom] : choisies) {
        if (etat_->host == ip || tout) {
            ouvertes.emplace_back(ip, nom);
            continue;
        }
        if (!_sites_reseau.count(ip)) {
            try {
                _sites_reseau[ip] = etat_->runner->ajouter_site(ip, port);
            } catch (const boost::system::system_error& e) {
                erreurs.push_back(nom + " (" + ip + ") : " + e.code().message());
                continue;
            } catch (const std::system_error& e) {
                erreurs.push_back(nom + " (" + ip + ") : " + e.what());
                continue;
            }
        }
        ouvertes.emplace_back(ip, nom);
    }
    _adresses_reseau = ouvertes;
    _ip_reseau = ouvertes.empty() ? std::nullopt : std::optional<std::string>(ouvertes.front().first);
    std::string raison;
    for (std::size_t i = 0; i < erreurs.size(); ++i) raison += (i ? "; " : "") + erreurs[i];
    if (_reseau_voulu.load() && disponibles.empty()) {
        raison = "aucune adresse réseau privée : connectez le PC au Wi-Fi ou au câble";
    }
    if (!_reseau_voulu.load() && !boucle_locale(etat_->host)) {
        raison = "L'accès réseau reste ouvert par server.host dans config.yaml.";
    }
    if (!raison.empty() && raison != _reseau_raison) hub_->log_volet(volets::PERFORMANCES, "warn", "Télécommande : " + raison);
    _reseau_raison = raison;
}

std::shared_ptr<WebTelecommande> installer_telecommande(WebServer& serveur,
                                                        std::shared_ptr<access::WebAccess> acces) {
    auto t = std::make_shared<WebTelecommande>(serveur.etat().hub, serveur.etat().ui_dir);
    serveur.ajouter_partie([t, acces](EtatWeb& e) {
        t->attacher(&e, acces);
        if (acces) acces->adresses_ouvertes = [w = t.get()] { return w->_adresses_lan_ouvertes(); };
        e.apres_site_principal = [w = t.get(), &e]() -> Tache<> {
            if (e.host == "0.0.0.0" || e.host == "::" || e.host.empty()) {
                log().warning("server.host « %s » écoute sur toutes les adresses de la machine, publiques comprises : "
                              "l'accès réseau n'est pas limité au réseau privé",
                              e.host);
            }
            if (w->reseau_voulu()) co_await w->_appliquer_reseau();
        };
        e.gestionnaires["_handle_telecommande_page"] = [t](Requete& r) { return t->_handle_telecommande_page(r); };
        e.gestionnaires["_handle_telecommande_ordre"] = [t](Requete& r) { return t->_handle_telecommande_ordre(r); };
        e.gestionnaires["_handle_telecommande_etat"] = [t](Requete& r) { return t->_handle_telecommande_etat(r); };
        e.gestionnaires["_handle_programme_jpeg"] = [t](Requete& r) { return t->_handle_programme_jpeg(r); };
        // Behind the security headers, which the access part puts first.
        e.crochets.push_back([t](const Requete& q, Reponse& r) { t->_noter_acces_telecommande(q, r); });
    });
    return t;
}

}  // namespace vistrel::server::telecommande
