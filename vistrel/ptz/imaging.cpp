/*
 * Reads and changes a camera's image settings through ONVIF SOAP requests, and describes them as
 * JSON. Reading needs a video source token: one is obtained if none is held, then the current
 * settings and the permitted options are fetched and combined. Changing a scalar or an exposure
 * parameter reads first, because the camera's other values are sent back with the new one. Mode
 * and focus commands write directly with the token already held and do not connect by themselves,
 * so a successful connection has to come before them.
 */
#include "vistrel/ptz/imaging.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/store.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::ptz {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.ptz.imaging"); }

const char* const _NS =
    "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

// Links the name used in the JSON to the ONVIF element. The same tables drive reading and writing,
// so an entry added to one of them takes part in both.
struct Scalaire {
    const char* cle;
    const char* element;
};
const Scalaire _SCALARS[] = {
    {"brightness", "Brightness"}, {"contrast", "Contrast"}, {"saturation", "ColorSaturation"}, {"sharpness", "Sharpness"}};

// `enveloppe` tells where the value sits: true when it is inside a Mode child of the element,
// false when it is the element's own text. Reading and writing both follow it.
struct ModeImage {
    const char* cle;
    const char* balise;
    bool enveloppe;
};
const ModeImage _MODES[] = {
    {"backlight", "BacklightCompensation", true}, {"wdr", "WideDynamicRange", true}, {"ircut", "IrCutFilter", false}};

const Scalaire _EXPOSITION[] = {{"exposure_time", "ExposureTime"}, {"gain", "Gain"}, {"iris", "Iris"}};

// The content of the first element whose opening tag holds `balise` (any case), up to the
// first closing tag that holds it (`exacte`: whose name ends with it).
std::optional<std::string> bloc(const std::string& xml, const std::string& balise, bool exacte) {
    auto b = bloc_xml(xml, balise, true, false, exacte);
    if (!b) return std::nullopt;
    return xml.substr(b->debut, b->fin - b->debut);
}

// The default covers three cases alike: no such element, no Mode inside it, or an empty Mode.
std::string mode_fixe(const std::string& xml, const char* element, const char* defaut) {
    auto b = bloc(xml, element, true);
    if (!b) return defaut;
    auto m = xml_first(*b, "Mode");
    return m && !m->empty() ? *m : std::string(defaut);
}

std::string fixe0(double v) { return fixe(v, 0); }

const char* const ILLISIBLE = "Réglages d'image illisibles : rien n'a été modifié (la caméra n'a pas donné ses valeurs actuelles)";

}  // namespace

std::vector<std::string> _modes_offerts(const std::string& options, const std::string& balise) {
    // Matches only words of letters enclosed between two tags, so numeric limits among the options
    // are not taken for modes.
    static const Regex mots(R"(>\s*([A-Za-z]+)\s*<)");
    static const Regex lettres(R"(^[A-Za-z]+$)");
    std::vector<std::string> vus;
    for (std::size_t depart = 0;;) {
        const auto b = bloc_xml(options, balise, true, false, false, depart);
        if (!b) break;
        // Resumes after the element just read, so options given as repeated elements are all
        // collected.
        depart = b->suite;
        const std::string contenu = options.substr(b->debut, b->fin - b->debut);
        std::vector<std::string> trouves;
        for (auto& w : mots.tous(contenu)) trouves.push_back(w[1]);
        // With no inner tags there is nothing between a closing and an opening bracket to match;
        // the whole content is then taken if it is a single word, such as AUTO.
        if (trouves.empty()) {
            const std::string nu = nettoyer(contenu);
            if (lettres.cherche(nu)) trouves.push_back(nu);
        }
        for (auto& w : trouves) {
            const std::string haut = majuscules(w);
            if (std::find(vus.begin(), vus.end(), haut) == vus.end()) vus.push_back(haut);
        }
    }
    // Sorting makes the list independent of the order in the reply: ON then OFF comes out as OFF,
    // ON. `_decrire` relies on the first entry when the camera gives no current value.
    std::sort(vus.begin(), vus.end());
    return vus;
}

std::optional<std::string> _mode_courant(const std::string& settings, const std::string& balise, bool enveloppe) {
    auto b = bloc(settings, balise, false);
    if (!b) return std::nullopt;
    if (enveloppe) return xml_first(*b, "Mode");
    std::string nu = nettoyer(*b);
    if (nu.empty()) return std::nullopt;
    return nu;
}

std::string _exposure_mode(const std::string& xml) { return mode_fixe(xml, "Exposure", "AUTO"); }
std::string _wb_mode(const std::string& xml) { return mode_fixe(xml, "WhiteBalance", "AUTO"); }
std::string _backlight(const std::string& xml) { return mode_fixe(xml, "BacklightCompensation", "OFF"); }

// The media and imaging addresses are derived from the device address, so that member has to be
// declared before them in the class. A device address without "device_service" in it serves
// unchanged for all three.
OnvifImaging::OnvifImaging(const std::string& host, long long port, std::string username, std::string password,
                           const std::string& onvif_url, double timeout, std::shared_ptr<OnvifSoapBackend> backend)
    : username_(std::move(username)),
      password_(std::move(password)),
      timeout_(timeout),
      _device_url(adresse_device(host, port, onvif_url)),
      _media_url(remplacer_tout(_device_url, "device_service", "media_service")),
      _img_url(remplacer_tout(_device_url, "device_service", "imaging_service")),
      _backend(std::move(backend)) {}

bool OnvifImaging::available() const { return jeton_.disponible(); }

std::string OnvifImaging::token() const { return jeton_.jeton(); }

std::shared_ptr<OnvifSoapBackend> OnvifImaging::_envoyeur() const {
    // A backend given at construction takes precedence over the one looked up by address and user
    // name.
    if (_backend) return _backend;
    return backend_pour(_device_url, username_);
}

std::string OnvifImaging::_send(const std::string& url, const std::string& body, bool swallow) {
    // With a backend, the service is named rather than addressed, and the handling of failures is
    // handed over through `swallow`. The lock below covers direct exchanges alone.
    if (auto b = _envoyeur()) return b->envoyer_service(url == _img_url ? "imaging" : "media", body, swallow);
    try {
        std::lock_guard l(_lock);
        return envoyer_direct(url, body, _NS, username_, password_, timeout_);
    } catch (const std::exception&) {
        // A tolerated failure becomes an empty reply, so callers that ask for this must treat
        // empty text as no answer.
        if (swallow) return "";
        throw;
    }
}

bool OnvifImaging::connect() {
    static const Regex jeton(R"re(token="([^"]+)")re");
    std::string rep;
    try {
        rep = _send(_media_url, "<trt:GetVideoSources/>");
    } catch (...) {
        // The panel reads the settings every few seconds: one line per episode, not one per read.
        const std::string cause = cause_lecture(std::current_exception(), "des réglages d'image");
        if (jeton_.echec_nouveau(cause)) log().info("Réglages d'image indisponibles : %s", cause);
        jeton_.indisponible();
        return false;
    }
    // The first token in the reply is kept, so on a camera with several video sources the settings
    // concern the first one listed.
    auto m = jeton.premier(rep);
    bool nouvelle_absence = false;
    // The success line below dereferences `m`, which relies on `retenir` returning false when it
    // is handed no token.
    if (!jeton_.retenir(m ? std::optional<std::string>((*m)[1]) : std::nullopt, nouvelle_absence)) {
        if (nouvelle_absence) log().info("Réglages d'image indisponibles : la caméra n'annonce aucune source vidéo");
        return false;
    }
    log().info("Réglages d'image ONVIF disponibles (source %s)", sans_controles((*m)[1]));
    return true;
}

std::optional<OnvifImaging::Lecture> OnvifImaging::_lire() {
    if (!available() && !connect()) return std::nullopt;
    // The token is text chosen by the camera, so it is escaped before being placed in the request.
    const std::string t = echapper_xml(token());
    Lecture l;
    try {
        // Settings and options are fetched as a pair: if either request throws, the caller gets
        // nothing rather than half a reading.
        l.settings = _send(_img_url, "<timg:GetImagingSettings><timg:VideoSourceToken>" + t +
                                         "</timg:VideoSourceToken></timg:GetImagingSettings>");
        l.options =
            _send(_img_url, "<timg:GetOptions><timg:VideoSourceToken>" + t + "</timg:VideoSourceToken></timg:GetOptions>");
    } catch (const std::exception& e) {
        log().debug("Lecture des réglages d'image : %s", store::url_sans_identifiants(e.what()));
        return std::nullopt;
    }
    return l;
}

Json OnvifImaging::_decrire(const Lecture& l) const {
    auto entree = [](const std::string& valeur, std::pair<std::optional<double>, std::optional<double>> plage) {
        Json e = Json::object();
        // A value that is no number throws here. The setters count on that: they call `_decrire`
        // just to have an unreadable reply refused.
        e["value"] = reel_depuis_texte(valeur);
        e["min"] = *plage.first;
        e["max"] = plage.second ? Json(*plage.second) : Json(nullptr);
        return e;
    };
    Json d = Json::object();
    d["available"] = true;
    for (auto& s : _SCALARS) {
        auto v = xml_first(l.settings, s.element);
        auto plage = xml_range(l.options, s.element);
        // A setting is listed only if the camera gives both its current value and a minimum. This
        // also protects `entree`, which dereferences the minimum unconditionally; a missing
        // maximum becomes null.
        if (!v || !plage.first) continue;
        d[s.cle] = entree(*v, plage);
    }
    auto af = xml_first(l.settings, "AutoFocusMode");
    d["focus_mode"] = af && !af->empty() ? *af : std::string("AUTO");
    d["exposure_mode"] = _exposure_mode(l.settings);
    d["wb_mode"] = _wb_mode(l.settings);
    d["backlight"] = _backlight(l.settings);
    for (auto& m : _MODES) {
        auto choix = _modes_offerts(l.options, m.balise);
        // A mode with no announced choice is left out of the description altogether.
        if (choix.empty()) continue;
        auto courant = _mode_courant(l.settings, m.balise, m.enveloppe);
        Json e = Json::object();
        e["value"] = courant && !courant->empty() ? *courant : choix.front();
        e["choix"] = choix;
        d[m.cle] = std::move(e);
    }
    // Both replies are narrowed to their Exposure element first, so that an element of the same
    // name elsewhere is not read by mistake. If either reply lacks it, no exposure parameter is
    // listed.
    auto bs = bloc(l.settings, "Exposure", true);
    auto bo = bloc(l.options, "Exposure", true);
    if (bs && bo) {
        for (auto& p : _EXPOSITION) {
            auto v = xml_first(*bs, p.element);
            auto plage = xml_range(*bo, p.element);
            if (!v || !plage.first) continue;
            d[p.cle] = entree(*v, plage);
        }
    }
    return d;
}

Json OnvifImaging::describe() {
    auto l = _lire();
    // Without a reading the answer holds `available` alone; the focus question is not even sent.
    if (!l) return Json{{"available", false}};
    Json d = _decrire(*l);
    d["focus"] = _mise_au_point();
    return d;
}

bool OnvifImaging::_mise_au_point() {
    // A focus the camera can drive is one it offers to move continuously; a camera without a
    // focus motor refuses the question or leaves that out (its refusal is no failure here).
    const std::string rep = _send(_img_url,
                                  "<timg:GetMoveOptions><timg:VideoSourceToken>" + echapper_xml(token()) +
                                      "</timg:VideoSourceToken></timg:GetMoveOptions>",
                                  true);
    // A failed request left `rep` empty, so it finds no element and answers false.
    return bloc(rep, "Continuous", true).has_value();
}

// `contenu` goes into the request as it is, so callers must escape any text they did not build
// themselves. When persistence is not wanted the element is omitted, not sent as false.
void OnvifImaging::_ecrire(const std::string& contenu, bool persistance) {
    _send(_img_url, "<timg:SetImagingSettings><timg:VideoSourceToken>" + echapper_xml(token()) +
                        "</timg:VideoSourceToken><timg:ImagingSettings>" + contenu + "</timg:ImagingSettings>" +
                        (persistance ? "<timg:ForcePersistence>true</timg:ForcePersistence>" : "") +
                        "</timg:SetImagingSettings>");
}

void OnvifImaging::set_scalar(const std::string& name, double value) {
    // Held from the reading to the write. Without it, two simultaneous changes, say brightness and
    // contrast, could each send back the other's old value. `_send` may take `_lock` while this is
    // held, so the two must not be taken in the opposite order.
    std::lock_guard verrou(_operation_lock);
    const Scalaire* cible = nullptr;
    for (auto& s : _SCALARS)
        if (name == s.cle) cible = &s;
    // An unknown name is refused before any exchange with the camera.
    if (!cible) throw ErreurValeur("Réglage inconnu : " + name);
    value = finite_float(value);
    auto l = _lire();
    if (!l) throw ErreurExecution(ILLISIBLE);
    (void)_decrire(*l);  // a reply that does not read as numbers refuses the change, before any write
    // Every scalar the camera gave goes back with its value as read (some cameras reset the fields a
    // write leaves out); one it did not give is left out rather than guessed.
    std::string contenu;
    // Setting contrast to 60 on a camera that reports brightness 50 and no sharpness sends
    // brightness 50 and contrast 60, with no sharpness element.
    for (auto& s : _SCALARS) {
        std::optional<double> v;
        if (&s == cible) v = value;
        else if (auto t = xml_first(l->settings, s.element)) v = reel_depuis_texte(*t);
        if (v) contenu += std::string("<tt:") + s.element + ">" + fixe0(*v) + "</tt:" + s.element + ">";
    }
    _ecrire(contenu, true);
}

void OnvifImaging::set_exposure_param(const std::string& name, double value) {
    std::lock_guard verrou(_operation_lock);
    auto l = _lire();
    const Scalaire* cible = nullptr;
    for (auto& p : _EXPOSITION)
        if (name == p.cle) cible = &p;
    if (!cible) throw ErreurValeur("Paramètre d'exposition inconnu : " + name);
    value = finite_float(value);
    // The outcome of the reading is judged only after the name and the value, so a wrong name is
    // reported as such even when the camera did not answer.
    if (!l) throw ErreurExecution(ILLISIBLE);
    (void)_decrire(*l);
    const auto bs = bloc(l->settings, "Exposure", true);
    // The mode is forced to MANUAL along with the values, so changing one parameter also takes the
    // camera out of automatic exposure.
    std::string contenu = "<tt:Exposure><tt:Mode>MANUAL</tt:Mode>";
    for (auto& p : _EXPOSITION) {
        std::optional<double> v;
        if (&p == cible) v = value;
        else if (bs) {
            if (auto t = xml_first(*bs, p.element)) v = reel_depuis_texte(*t);
        }
        if (v) contenu += std::string("<tt:") + p.element + ">" + fixe0(*v) + "</tt:" + p.element + ">";
    }
    contenu += "</tt:Exposure>";
    _ecrire(contenu, false);
}

void OnvifImaging::set_mode(const std::string& name, const std::string& value) {
    const ModeImage* m = nullptr;
    for (auto& x : _MODES)
        if (name == x.cle) m = &x;
    if (!m) throw ErreurValeur("Réglage inconnu : " + name);
    // Upper case comes before escaping: the reverse order would also capitalise the entities that
    // escaping produces.
    const std::string mode = echapper_xml(majuscules(value));
    const std::string el = m->balise;
    // For the name "wdr" and the value "on", ON goes inside a Mode child of WideDynamicRange; for
    // "ircut" the value is written directly as the text of IrCutFilter.
    const std::string contenu = m->enveloppe ? "<tt:" + el + "><tt:Mode>" + mode + "</tt:Mode></tt:" + el + ">"
                                             : "<tt:" + el + ">" + mode + "</tt:" + el + ">";
    _ecrire(contenu, true);
}

void OnvifImaging::set_focus_mode(bool automatique) {
    _ecrire(std::string("<tt:Focus><tt:AutoFocusMode>") + (automatique ? "AUTO" : "MANUAL") + "</tt:AutoFocusMode></tt:Focus>",
            false);
}

// Sends the mode alone, with no time, gain or iris, and without asking for persistence.
void OnvifImaging::set_exposure_mode(bool automatique) {
    _ecrire(std::string("<tt:Exposure><tt:Mode>") + (automatique ? "AUTO" : "MANUAL") + "</tt:Mode></tt:Exposure>", false);
}

void OnvifImaging::focus_move(double speed) {
    // Speeds are bounded to −1..1, so 2.5 is sent as 1.00. The request carries no duration or
    // target: ending the movement is the role of `focus_stop`.
    const double v = std::max(-1.0, std::min(1.0, finite_float(speed)));
    _send(_img_url, "<timg:Move><timg:VideoSourceToken>" + echapper_xml(token()) +
                        "</timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>" + fixe(v, 2) +
                        "</tt:Speed></tt:Continuous></timg:Focus></timg:Move>");
}

void OnvifImaging::focus_stop() {
    _send(_img_url, "<timg:Stop><timg:VideoSourceToken>" + echapper_xml(token()) + "</timg:VideoSourceToken></timg:Stop>");
}

}  // namespace vistrel::ptz
