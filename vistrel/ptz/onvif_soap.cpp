#include "vistrel/ptz/onvif_soap.hpp"

#include <cmath>
#include <map>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/store.hpp"

namespace vistrel::ptz {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.ptz.onvif_soap"); }

const char* const _ENV_NS =
    "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

const std::map<std::string, std::string> _NOMS_COURTS = {
    {"ContinuousMove", "Move"}, {"AbsoluteMove", "AbsMove"}, {"RelativeMove", "RelMove"},
    {"GetStatus", "Status"},    {"GetProfiles", "Profils"},  {"GetCapabilities", "Capacités"},
};

struct Registre {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, std::weak_ptr<OnvifSoapBackend>> entrees;
};
Registre& _PAR_CAMERA() {
    static auto* r = new Registre;
    return *r;
}

std::string signe2(double v) { return fmt::sprintf("%+.2f", v); }

// The failure text of an exchange: the error's first line, or the platform's explanation.
std::string texte_echec(std::exception_ptr err) {
    std::string texte;
    std::string genre = "Exception";
    try {
        std::rethrow_exception(err);
    } catch (const std::exception& e) {
        // The camera's own words may reach this text: no control character goes to the log.
        texte = nettoyer(sans_controles(e.what()));
        genre = nom_type(e);
    } catch (...) {
    }
    std::string t = texte.empty() ? genre : tronquer(premiere_ligne(texte), 120);
    if (auto phrase = macos::explication_reseau(err)) t = *phrase + " (" + t + ")";
    return store::url_sans_identifiants(t);
}

}  // namespace

std::string adresse_device(const std::string& host, long long port, const std::string& onvif_url) {
    if (!onvif_url.empty()) return onvif_url;
    return "http://" + host + ":" + std::to_string(port) + "/onvif/device_service";
}

std::pair<double, double> vitesses_proportionnelles(std::pair<double, double> depart, std::pair<double, double> arrivee,
                                                    double vitesse, double plancher) {
    const double course_pan = std::abs(arrivee.first - depart.first);
    const double course_tilt = std::abs(arrivee.second - depart.second);
    const double plus_longue = std::max(course_pan, course_tilt);
    vitesse = std::max(plancher, std::min(1.0, vitesse));
    if (plus_longue <= 1e-06) return {vitesse, vitesse};
    const double v_pan = vitesse * course_pan / plus_longue;
    const double v_tilt = vitesse * course_tilt / plus_longue;
    auto borner = [&](double course, double v) { return course <= 1e-06 ? 0.0 : std::max(plancher, v); };
    return {borner(course_pan, v_pan), borner(course_tilt, v_tilt)};
}

bool _est_lecture(const std::string& body) {
    static const Regex r(R"(<\w+:Get\w+)");
    return r.cherche(body);
}

std::shared_ptr<OnvifSoapBackend> backend_pour(const std::string& device_url, const std::string& username) {
    auto& r = _PAR_CAMERA();
    std::lock_guard l(r.m);
    auto it = r.entrees.find({device_url, username});
    if (it == r.entrees.end()) return nullptr;
    auto b = it->second.lock();
    if (!b) r.entrees.erase(it);
    return b;
}

OnvifSoapBackend::OnvifSoapBackend(ParametresOnvif p, std::shared_ptr<const Horloge> horloge)
    : PTZBackend(p.latency_ms, std::move(horloge)),
      p_(std::move(p)),
      device_url_(adresse_device(p_.host, p_.port, p_.onvif_url)),
      ptz_url_(remplacer_tout(device_url_, "device_service", "ptz_service")),
      media_url_(remplacer_tout(device_url_, "device_service", "media_service")),
      profile_token_(p_.profile_token) {}

std::shared_ptr<OnvifSoapBackend> OnvifSoapBackend::creer(ParametresOnvif p, std::shared_ptr<const Horloge> horloge) {
    std::shared_ptr<OnvifSoapBackend> b(new OnvifSoapBackend(std::move(p), std::move(horloge)));
    auto& r = _PAR_CAMERA();
    std::lock_guard l(r.m);
    r.entrees[{b->device_url_, b->p_.username}] = b;
    return b;
}

OnvifSoapBackend::~OnvifSoapBackend() = default;

std::string OnvifSoapBackend::profile_token() const {
    std::lock_guard l(verrou_token_);
    return profile_token_;
}

std::optional<std::array<double, 3>> OnvifSoapBackend::last_move() const {
    std::lock_guard l(_verrou_ordres);
    return _last_move;
}

std::string OnvifSoapBackend::_security_header() const { return ws_security_header(p_.username, p_.password); }

std::string OnvifSoapBackend::_enveloppe(const std::string& body) const {
    std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope ";
    e += _ENV_NS;
    e += ">";
    e += _security_header();
    e += "<s:Body>";
    e += body;
    e += "</s:Body></s:Envelope>";
    return e;
}

std::string OnvifSoapBackend::_libelle(const std::string& body) {
    static const Regex operation(R"(<\w+:(\w+))");
    static const Regex pantilt(R"re(PanTilt x="([-\d.]+)" y="([-\d.]+)")re");
    static const Regex zoom(R"re(Zoom x="([-\d.]+)")re");
    std::string nom = "requête";
    if (auto m = operation.premier(body)) {
        auto it = _NOMS_COURTS.find((*m)[1]);
        nom = it == _NOMS_COURTS.end() ? (*m)[1] : it->second;
    }
    std::string details;
    try {
        if (auto m = pantilt.premier(body))
            details += "p" + signe2(reel_depuis_texte((*m)[1])) + " t" + signe2(reel_depuis_texte((*m)[2]));
        if (auto m = zoom.premier(body)) details += (details.empty() ? "" : " ") + ("z" + signe2(reel_depuis_texte((*m)[1])));
    } catch (const std::exception&) {
        // Every body of this backend writes well-formed numbers.
    }
    return details.empty() ? nom : nom + " " + details;
}

std::string OnvifSoapBackend::_send(const std::string& url, const std::string& body, bool swallow, bool moteurs) {
    const std::string enveloppe = _enveloppe(body);
    const std::string libelle = _libelle(body);
    const bool lecture = _est_lecture(body);
    std::string corps;
    double ms = 0.0;
    {
        // Only the exchange itself and the counters it moves are held under the lock: reading the
        // reply, however large, never holds back the camera's other requests. Orders and reads
        // each go one at a time, on locks of their own: a status that never answers never
        // delays a move or its stop.
        std::unique_lock l(lecture ? _lock_lectures : _lock);
        const double debut = horloge().monotone().secondes();
        try {
            corps = http::poster(url, enveloppe, {"Content-Type: application/soap+xml; charset=utf-8"}, p_.timeout).corps;
            if (moteurs) lecture ? _noter_reponse_lecture() : _noter_reponse();
            ms = (horloge().monotone().secondes() - debut) * 1000.0;
        } catch (...) {
            auto err = std::current_exception();
            const std::string echec = texte_echec(err);
            if (moteurs) lecture ? compter_echec_lecture(echec) : compter_echec(echec);
            noter_echange(libelle, "⚠ " + echec, (horloge().monotone().secondes() - debut) * 1000.0, lecture);
            if (swallow) {
                log().debug("Commande PTZ ONVIF perdue : %s",
                            sans_controles(store::url_sans_identifiants(message_erreur(err))));
                return "";
            }
            if (macos::explication_reseau(err)) {
                ErreurConnexion c(echec);
                c.avec_cause(err);
                throw c;
            }
            throw;
        }
    }
    std::string texte = utf8_valide(corps) ? std::move(corps) : decoder_remplacement(corps);
    noter_echange(libelle, verdict_faute(texte), ms, lecture);
    return texte;
}

std::string OnvifSoapBackend::envoyer_service(const std::string& service, const std::string& corps, bool swallow) {
    const std::string device = remplacer_tout(ptz_url_, "ptz_service", "device_service");
    std::string url = ptz_url_;
    bool moteurs = false;
    if (service == "device") url = device;
    else if (service == "media") url = remplacer_tout(device, "device_service", "media_service");
    else if (service == "imaging") url = remplacer_tout(device, "device_service", "imaging_service");
    else {
        if (service == "ptz") url = remplacer_tout(device, "device_service", "ptz_service");
        moteurs = true;
    }
    return _send(url, corps, swallow, moteurs);
}

std::string OnvifSoapBackend::lire_service(const std::string& service, const std::string& corps) {
    return envoyer_service(service, corps, true);
}

PTZBackend::LectureService OnvifSoapBackend::lecture_service() {
    return [moi = shared_from_this()](const std::string& service, const std::string& corps) {
        return moi->lire_service(service, corps);
    };
}

std::string OnvifSoapBackend::_fetch_profile_token() {
    const std::string rep = _send(media_url_, "<trt:GetProfiles/>", false);
    auto jeton = attribut_element(rep, "Profiles", "token");
    if (!jeton) throw ErreurConnexion("la caméra n'annonce aucun profil média");
    return decoder_entites(*jeton);
}

void OnvifSoapBackend::connect() {
    if (profile_token().empty()) {
        std::string t = _fetch_profile_token();
        std::lock_guard l(verrou_token_);
        profile_token_ = std::move(t);
    }
    // The token is the camera's text: no control character goes to the log.
    log().info("ONVIF PTZ connecté → %s (profil %s)", store::url_sans_identifiants(ptz_url_),
               sans_controles(store::url_sans_identifiants(profile_token())));
    stop();
}

void OnvifSoapBackend::close() {
    try {
        stop();
    } catch (...) {
    }
}

bool OnvifSoapBackend::_ordonner(const std::string& body) {
    const std::string rep = _send(ptz_url_, body, true);
    return !rep.empty() && rep.find("Fault") == std::string::npos;
}

Resultat OnvifSoapBackend::stop(bool pantilt, bool zoom) {
    const std::string body = "<tptz:Stop><tptz:ProfileToken>" + echapper_xml(profile_token()) +
                             "</tptz:ProfileToken><tptz:PanTilt>" + (pantilt ? "true" : "false") +
                             "</tptz:PanTilt><tptz:Zoom>" + (zoom ? "true" : "false") + "</tptz:Zoom></tptz:Stop>";
    std::lock_guard l(_verrou_ordres);
    if (!_ordonner(body)) return false;
    const std::array<double, 3> cur = _last_move.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
    _last_move = std::array<double, 3>{pantilt ? 0.0 : cur[0], pantilt ? 0.0 : cur[1], zoom ? 0.0 : cur[2]};
    return true;
}

Resultat OnvifSoapBackend::move(double pan, double tilt) {
    double p = clamp(pan);
    double t = clamp(tilt);
    if (p_.invert_tilt) t = -t;
    return _continuous(p, t, std::nullopt);
}

Resultat OnvifSoapBackend::zoom(double speed) { return _continuous(std::nullopt, std::nullopt, clamp(speed)); }

Resultat OnvifSoapBackend::move_all(double pan, double tilt, double zoom) {
    double p = clamp(pan);
    double t = clamp(tilt);
    const double z = clamp(zoom);
    if (p_.invert_tilt) t = -t;
    return _continuous(p, t, z);
}

Resultat OnvifSoapBackend::_continuous(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom) {
    std::lock_guard l(_verrou_ordres);
    const std::array<double, 3> cur = _last_move.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
    const double vx = pan.value_or(cur[0]);
    const double vy = tilt.value_or(cur[1]);
    const double vz = zoom.value_or(cur[2]);
    const std::array<double, 3> state{arrondi(vx, 3), arrondi(vy, 3), arrondi(vz, 3)};
    if (_last_move && *_last_move == state) {
        noter_echange("Move p" + signe2(vx) + " t" + signe2(vy) + " z" + signe2(vz), "rien (dédupliqué)");
        return true;
    }
    if (state[0] == 0.0 && state[1] == 0.0 && state[2] == 0.0) return stop(true, true);
    const bool pt_zero = state[0] == 0.0 && state[1] == 0.0;
    const bool z_zero = state[2] == 0.0;
    bool arret_pt = true, arret_z = true;
    if (pt_zero && (cur[0] != 0.0 || cur[1] != 0.0)) arret_pt = stop(true, false).value_or(false);
    if (z_zero && cur[2] != 0.0) arret_z = stop(false, true).value_or(false);
    const bool parti = arret_pt && arret_z;
    const bool bouge = (!pt_zero && (state[0] != arrondi(cur[0], 3) || state[1] != arrondi(cur[1], 3))) ||
                       (!z_zero && state[2] != arrondi(cur[2], 3));
    if (!bouge) return parti;
    const std::string body = "<tptz:ContinuousMove><tptz:ProfileToken>" + echapper_xml(profile_token()) +
                             "</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x=\"" + fixe(vx, 3) + "\" y=\"" +
                             fixe(vy, 3) + "\"/><tt:Zoom x=\"" + fixe(vz, 3) +
                             "\"/></tptz:Velocity></tptz:ContinuousMove>";
    if (!_ordonner(body)) return false;
    // A refused group Stop keeps that group's old speeds, so the next identical order tries again.
    _last_move = std::array<double, 3>{arret_pt ? state[0] : cur[0], arret_pt ? state[1] : cur[1],
                                       arret_z ? state[2] : cur[2]};
    return parti;
}

Resultat OnvifSoapBackend::absolute_move(double pan, double tilt, std::optional<double> zoom, double speed,
                                     std::optional<std::pair<double, double>> depuis) {
    pan = clamp(pan);
    tilt = clamp(tilt);
    const double vitesse = std::max(0.05, std::min(1.0, speed));
    double v_pan = vitesse, v_tilt = vitesse;
    if (depuis) std::tie(v_pan, v_tilt) = vitesses_proportionnelles(*depuis, {pan, tilt}, vitesse);
    if (p_.invert_tilt) tilt = -tilt;
    std::string position = "<tt:PanTilt x=\"" + fixe(pan, 4) + "\" y=\"" + fixe(tilt, 4) + "\"/>";
    if (zoom) position += "<tt:Zoom x=\"" + fixe(std::max(0.0, std::min(1.0, clamp(*zoom, 0.0, 1.0))), 4) + "\"/>";
    const std::string body = "<tptz:AbsoluteMove><tptz:ProfileToken>" + echapper_xml(profile_token()) +
                             "</tptz:ProfileToken><tptz:Position>" + position +
                             "</tptz:Position><tptz:Speed><tt:PanTilt x=\"" + fixe(v_pan, 2) + "\" y=\"" + fixe(v_tilt, 2) +
                             "\"/><tt:Zoom x=\"" + fixe(vitesse, 2) + "\"/></tptz:Speed></tptz:AbsoluteMove>";
    std::lock_guard l(_verrou_ordres);
    const bool ok = _ordonner(body);
    if (ok) _last_move.reset();
    return ok;
}

namespace {

// A coordinate as a camera writes it: sign, digits, point, exponent.
bool coordonnee(std::string_view v) {
    return v.find_first_not_of("-0123456789.eE") == std::string_view::npos;
}

}  // namespace

std::optional<Position> OnvifSoapBackend::get_position() {
    const std::string rep = _send(ptz_url_,
                                  "<tptz:GetStatus><tptz:ProfileToken>" + echapper_xml(profile_token()) +
                                      "</tptz:ProfileToken></tptz:GetStatus>",
                                  true);
    if (rep.empty()) return std::nullopt;
    // Each attribute is read on its own: cameras write x and y in either order.
    std::optional<std::string> x, y;
    for (std::size_t p = 0; !x && !y;) {
        const auto b = balise_xml(rep, "PanTilt", p);
        if (!b) break;
        x = attribut_xml(rep, b->debut, b->fin, "x", coordonnee);
        y = attribut_xml(rep, b->debut, b->fin, "y", coordonnee);
        if (b->suite <= p) break;
        p = b->suite;
    }
    const auto z = attribut_element(rep, "Zoom", "x", coordonnee);
    if (!x && !y && !z) return std::nullopt;
    Position pos;
    const auto statut = balise_xml(rep, "MoveStatus");
    pos.moving = statut && statut->fin < rep.size() && rep.find("MOVING", statut->suite) != std::string::npos;
    if (x) pos.pan = reel_depuis_texte(*x);
    if (y) {
        const double t = reel_depuis_texte(*y);
        pos.tilt = p_.invert_tilt ? -t : t;
    }
    if (z) pos.zoom = reel_depuis_texte(*z);
    return pos;
}

}  // namespace vistrel::ptz
