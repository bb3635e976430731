/*
 * Turns a camera's SOAP replies into a JSON report of titled sections, each a list of labelled
 * lines. A request goes out through `_demander`, which reduces every failure to an empty text;
 * `_racine` turns that text into a document, or a null root, and the small readers pull names,
 * texts and bounds out of it. Sections therefore need no error path of their own: a refused read
 * simply yields no lines for its part. `tout` runs the five sections in order on one object, whose
 * `refus` and `reussites` they share, and derives the final verdict from these two.
 */
#include "vistrel/ptz/inventaire.hpp"

#include <algorithm>
#include <map>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/ptz/soap.hpp"

namespace vistrel::ptz {

// Keys are looked up as substrings of the announced URIs, so whatever precedes them in a URI does
// not matter. Each key must begin with "PanTilt" or count as zoom, because `moteurs` reads the
// family from its first seven characters. The size is part of the type and is repeated in the
// header, so a new row changes both.
const std::array<std::pair<std::string_view, std::string_view>, 9> ESPACES = {{
    {"PanTiltSpaces/VelocityGenericSpace",
     "générique [-1, 1] — ce qu'on envoie ; sa traduction en °/s appartient au constructeur"},
    {"PanTiltSpaces/VelocitySpaceDegrees",
     "DEGRÉS/S — on pourrait demander une vitesse réelle : plus d'étalonnage de vitesse à faire"},
    {"PanTiltSpaces/VelocitySpaceFOV",
     "CHAMPS/S — l'unité exacte de « fov_per_s_max » : la compensation de zoom deviendrait le travail de la caméra"},
    {"ZoomSpaces/VelocityGenericSpace", "générique [-1, 1] — ce qu'on envoie au zoom"},
    {"ZoomSpaces/VelocitySpaceMillimeter",
     "MILLIMÈTRES/S — la focale en vitesse physique, sans la courbe mesurée de l'objectif"},
    {"PanTiltSpaces/GenericSpeedSpace", "générique [0, 1] — la vitesse d'un AbsoluteMove"},
    {"PanTiltSpaces/SpeedSpaceDegrees",
     "DEGRÉS/S — un placement à vitesse réelle : la durée d'un trajet A→B tenue sans rien mesurer"},
    {"PanTiltSpaces/PositionGenericSpace", "générique [-1, 1] — les positions absolues qu'on envoie"},
    {"PanTiltSpaces/TranslationGenericSpace", "déplacement RELATIF — inutilisé ici, on vise des positions absolues"},
}};

// Compared exactly, case included, with the local names of the children of the imaging options; a
// name absent from this set is marked "non" in the `image` section.
const std::set<std::string, std::less<>> IMAGE_PILOTEE = {"Brightness", "ColorSaturation", "Contrast", "Exposure",
                                                          "Focus",      "Sharpness",       "WhiteBalance"};

// A case-sensitive substring test: "PanTiltSpaces/SpeedSpaceDegrees" is physical,
// "PanTiltSpaces/PositionGenericSpace" is not. `moteurs` applies it to the table's keys, not to
// the camera's raw URIs.
bool _physique(std::string_view cle) {
    for (std::string_view unite : {"Degrees", "FOV", "Millimeter"})
        if (cle.find(unite) != std::string_view::npos) return true;
    return false;
}

// All four keys are written even when their text is empty, so a reader of the line can count on
// them.
Json _ligne(std::string nom, std::string valeur, std::string marque, std::string detail) {
    Json l = Json::object();
    l["nom"] = std::move(nom);
    l["valeur"] = std::move(valeur);
    l["marque"] = std::move(marque);
    l["detail"] = std::move(detail);
    return l;
}

namespace {

constexpr const char* JOINT = " · ";

// Visits the element, then its descendants in document order, until `f` answers true.
template <typename F>
void parcourir(pugi::xml_node element, F&& f) {
    // The position is held in this one handle, moved by child, sibling and parent links. A null
    // `element` ends the walk before `f` is called.
    pugi::xml_node n = element;
    while (n) {
        if (n.type() == pugi::node_element && f(n)) return;
        // An answer of false does not prune: the children of an element are visited whether or not
        // it matched.
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n != element && !n.next_sibling()) n = n.parent();
        // Back at the starting element, the walk must stop before taking a sibling, or it would
        // run on into the rest of the document outside the requested subtree.
        if (n == element) return;
        n = n.next_sibling();
    }
}

// The separator goes before each text but the first, so one text comes back unchanged and an empty
// list gives an empty string.
std::string joindre(const std::vector<std::string>& textes, const char* joint) {
    std::string r;
    for (std::size_t i = 0; i < textes.size(); ++i) r += (i ? joint : "") + textes[i];
    return r;
}

// Keeps the order of first appearance, which a set would lose; the linear search suits the short
// lists built here.
void ajouter_distinct(std::vector<std::string>& v, std::string t) {
    if (std::find(v.begin(), v.end(), t) == v.end()) v.push_back(std::move(t));
}

// The part after the last "/", the whole text without one.
std::string dernier_segment(const std::string& t) {
    // "PanTiltSpaces/SpeedSpaceDegrees" gives "SpeedSpaceDegrees"; a text ending in "/" gives an
    // empty string.
    const auto p = t.rfind('/');
    return p == std::string::npos ? t : t.substr(p + 1);
}

// Every white-space character removed.
std::string compacter(std::string_view t) { return joindre(decouper_blancs(t), ""); }

bool local_egal(pugi::xml_node e, std::string_view nom) { return _local(e.name()) == nom; }

// The first element named `premier`, else the first named `second`.
pugi::xml_node premier_de(const Racine& r, std::string_view premier, std::string_view second) {
    // The node returned points into the document held by `r`, so the caller must keep that Racine
    // alive while using it.
    if (!r) return {};
    auto tous = _tous(r.element, premier);
    // The second name is a fallback only: it is searched when the first occurs nowhere, even if an
    // element of the second name comes earlier in the document.
    if (tous.empty()) tous = _tous(r.element, second);
    return tous.empty() ? pugi::xml_node() : tous.front();
}

// `vide` is stored whether or not there are lines. Sections with a member of their own build the
// same three keys by hand.
Json section(const char* titre, Json lignes, const char* vide) {
    Json s = Json::object();
    s["titre"] = titre;
    s["lignes"] = std::move(lignes);
    s["vide"] = vide;
    return s;
}

// A body naming a token: the camera's text goes in escaped, so it can only ever be a token.
std::string avec_jeton(const char* avant, const std::string& jeton, const char* apres) {
    return avant + echapper_xml(jeton) + apres;
}

}  // namespace

// ---- XML readers ---------------------------------------------------------------------------

std::string _local(std::string_view balise) {
    // "{urn:a}Min" and "tt:Min" both become "Min"; a name with neither mark is returned whole.
    if (const auto p = balise.rfind('}'); p != std::string_view::npos) balise.remove_prefix(p + 1);
    // The parser keeps the prefix a reply wrote: it goes the same way as a namespace.
    if (const auto p = balise.rfind(':'); p != std::string_view::npos) balise.remove_prefix(p + 1);
    return std::string(balise);
}

// Both members of the result are filled only at the very end, so each early return hands back an
// empty Racine that tests false.
Racine _racine(std::string_view xml) {
    Racine r;
    if (xml.empty()) return r;
    // Nodes are mere handles into their document. Shared ownership lets a Racine be copied or
    // returned while its `element` stays valid.
    auto document = std::make_shared<pugi::xml_document>();
    // The parser works on its own copy of the text, so `xml` need not outlive this call.
    if (!document->load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return r;
    // One root element and no text beside it, as a well-formed document has.
    pugi::xml_node racine;
    for (pugi::xml_node c = document->first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            // A second top-level element rejects the whole text: "<a/><b/>" gives no root rather
            // than the first one.
            if (racine) return r;
            racine = c;
        } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            return r;
        }
    }
    if (!racine) return r;
    // Moving the pointer leaves the document where it is on the heap, so `racine` still refers to
    // it.
    r.document = std::move(document);
    r.element = racine;
    return r;
}

// Pieces split by a comment or a CDATA section are joined. For "<a>12<b/>34</a>" the result is
// "12". A null node gives an empty string.
std::string texte_propre(pugi::xml_node element) {
    std::string t;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
    }
    return t;
}

// The callback never answers true, so the whole subtree is walked and matches nested inside other
// matches are returned too.
std::vector<pugi::xml_node> _tous(pugi::xml_node element, std::string_view nom) {
    std::vector<pugi::xml_node> r;
    parcourir(element, [&](pugi::xml_node e) {
        if (local_egal(e, nom)) r.push_back(e);
        return false;
    });
    return r;
}

std::string _texte(pugi::xml_node element, std::string_view nom, std::string_view defaut) {
    std::string r(defaut);
    parcourir(element, [&](pugi::xml_node e) {
        if (!local_egal(e, nom)) return false;
        std::string t = nettoyer(texte_propre(e));
        // A blank match does not end the search: with "<Min/>" followed by "<Min>3</Min>", the
        // answer is "3".
        if (t.empty()) return false;
        r = std::move(t);
        return true;
    });
    return r;
}

// Min and Max are looked up separately through the whole subtree, so an element holding an XRange
// and then a YRange, both complete, shows the bounds of XRange. A lone Min of 0 gives "0 … " with
// nothing after it.
std::string _bornes(pugi::xml_node element) {
    const std::string mn = _texte(element, "Min");
    const std::string mx = _texte(element, "Max");
    if (mn.empty() && mx.empty()) return "";
    return mn + " … " + mx;
}

// Texts come out in document order: AUTO, MANUAL, 1 and again 1 give "AUTO · MANUAL · 1".
std::string _valeurs(pugi::xml_node element) {
    std::vector<std::string> vus;
    parcourir(element, [&](pugi::xml_node e) {
        std::string t = nettoyer(texte_propre(e));
        if (!t.empty()) ajouter_distinct(vus, std::move(t));
        return false;
    });
    return joindre(vus, JOINT);
}

std::string _jeton(std::string_view xml, std::string_view nom, const std::string& defaut) {
    if (const Racine r = _racine(xml)) {
        for (pugi::xml_node e : _tous(r.element, nom)) {
            // pugixml returns an empty string for a missing attribute, so a missing token and an
            // empty one are passed over alike.
            const char* jeton = e.attribute("token").value();
            // The conversion to std::string copies the value before the document is released. The
            // parser has already decoded its entities, unlike the raw search below.
            if (*jeton) return jeton;
        }
    }
    // This search works on plain text, so it can still find a token in a reply that does not
    // parse. An empty reply matches nothing and leads to `defaut`.
    static const Regex brut(R"re(token="([^"]+)")re");
    if (auto m = brut.premier(xml)) return decoder_entites((*m)[1]);
    return defaut;
}

// ---- the inventory -------------------------------------------------------------------------

Inventaire::Inventaire(Envoyeur envoyer) : envoyer_(std::move(envoyer)) {}

std::string Inventaire::_demander(const std::string& service, const std::string& corps) {
    // The operation is the local name of the body's first prefixed tag:
    // "<tds:GetDeviceInformation/>" is noted as "GetDeviceInformation". A body without one is
    // noted by a shortened copy of itself.
    static const Regex operation(R"(<\w+:(\w+))");
    const auto m = operation.premier(corps);
    const std::string nom = m ? (*m)[1] : tronquer(corps, 24);
    std::string reponse;
    try {
        if (envoyer_) reponse = envoyer_(service, corps);
    } catch (...) {
        // A throwing sender ends as an empty reply, so it takes the same refusal path as a silent
        // camera and the other reads go on.
        reponse.clear();
    }
    // Tested on the raw text, so a fault is caught whatever prefix its element bears and without
    // parsing.
    if (reponse.empty() || reponse.find("Fault") != std::string::npos) {
        // Repeated refusals stay in this list as they come; `tout` removes the duplicates from its
        // own copy.
        refus.push_back(nom);
        return "";
    }
    // Counts replies that passed the test above, before parsing; `tout` bases its "ok" on this
    // number.
    ++reussites;
    return reponse;
}

Json Inventaire::identite() {
    // The order here is the order of the lines shown. A field the camera leaves blank gets no
    // line.
    static const std::array<std::pair<const char*, const char*>, 5> CHAMPS = {{{"Manufacturer", "Fabricant"},
                                                                                {"Model", "Modèle"},
                                                                                {"FirmwareVersion", "Firmware"},
                                                                                {"SerialNumber", "Numéro de série"},
                                                                                {"HardwareId", "Matériel"}}};
    const Racine r = _racine(_demander("device", "<tds:GetDeviceInformation/>"));
    Json lignes = Json::array();
    if (r)
        for (const auto& [element, libelle] : CHAMPS)
            if (std::string v = _texte(r.element, element); !v.empty()) lignes.push_back(_ligne(libelle, std::move(v)));
    return section("Qui est cette caméra", std::move(lignes), "la caméra n'a pas répondu à GetDeviceInformation");
}

Json Inventaire::services() {
    static const std::array<std::pair<const char*, const char*>, 6> SERVICES = {{{"PTZ", "mouvement"},
                                                                                  {"Imaging", "réglages d'image"},
                                                                                  {"Media", "flux et encodeur"},
                                                                                  {"Events", "notifications"},
                                                                                  {"Analytics", "analyse embarquée"},
                                                                                  {"Device", "identité, réseau"}}};
    const Racine r = _racine(_demander("device", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"));
    std::set<std::string, std::less<>> noms;
    if (r)
        parcourir(r.element, [&](pugi::xml_node e) {
            // One walk gathers each element name, at any depth; a service then counts as offered
            // when an element bears exactly its name.
            noms.insert(_local(e.name()));
            return false;
        });
    Json lignes = Json::array();
    // A parsed reply puts at least its root's name in the set, so an empty set means nothing was
    // read. No lines are then written, rather than six misleading "non".
    if (!noms.empty())
        for (const auto& [service, mot] : SERVICES)
            lignes.push_back(_ligne(service, mot, noms.count(service) ? "oui" : "non"));
    return section("Quels services elle offre", std::move(lignes), "la caméra n'a pas répondu à GetCapabilities");
}

// The two replies are used independently: either one can be refused and the other still gives its
// lines. The conclusion depends on GetNodes alone and stays empty when that is refused.
Json Inventaire::moteurs() {
    const std::string noeuds = _demander("ptz", "<tptz:GetNodes/>");
    const std::string confs = _demander("ptz", "<tptz:GetConfigurations/>");
    Json lignes = Json::array();
    std::string conclusion;

    if (!noeuds.empty()) {
        const Racine r = _racine(noeuds);
        // A set, because several nodes may announce the same URI and an unknown one must be listed
        // once.
        std::set<std::string> uris;
        if (r)
            for (const char* nom : {"URI", "SpaceURI"})
                for (pugi::xml_node e : _tous(r.element, nom)) uris.insert(nettoyer(texte_propre(e)));
        // One line per text, so that no key is ever found across the end of one URI and the
        // start of the next: a line break never survives the compaction.
        std::string compact;
        for (const auto& u : uris) compact += compacter(u) + "\n";

        std::vector<std::string> physiques;
        for (const auto& [cle, sens] : ESPACES) {
            const bool annonce = compact.find(cle) != std::string::npos;
            // Seven is the length of "PanTilt"; every other key is filed under zoom.
            const std::string famille = cle.substr(0, 7) == "PanTilt" ? "PanTilt" : "Zoom";
            // Each known space gets a line, such as "PanTilt · VelocityGenericSpace", even when it
            // is not announced; its meaning is given only when it is.
            lignes.push_back(_ligne(famille + JOINT + dernier_segment(std::string(cle)), "", annonce ? "oui" : "non",
                                    annonce ? std::string(sens) : ""));
            if (annonce && _physique(cle)) physiques.push_back(dernier_segment(std::string(cle)));
        }
        for (const auto& u : uris) {
            // An element without text has put an empty string in the set, and it would otherwise
            // appear as a nameless space.
            if (u.empty()) continue;
            // Compacted as for the table lookup above, so that both passes agree on which URIs are
            // known.
            const std::string c = compacter(u);
            const bool connu = std::any_of(ESPACES.begin(), ESPACES.end(),
                                           [&](const auto& e) { return c.find(e.first) != std::string::npos; });
            if (!connu) lignes.push_back(_ligne(dernier_segment(u), "autre espace", "info", "annoncé, non exploité ici"));
        }
        // Read node by node, so a camera with two nodes can show each of these labels twice.
        if (r)
            for (pugi::xml_node noeud : _tous(r.element, "PTZNode"))
                for (const auto& [champ, libelle] : {std::pair{"MaximumNumberOfPresets", "Presets"},
                                                     std::pair{"HomeSupported", "Position « home »"}})
                    if (std::string v = _texte(noeud, champ); !v.empty()) lignes.push_back(_ligne(libelle, std::move(v)));
        // `physiques` holds only announced keys of the table, so an unknown URI never changes this
        // text, even if its name mentions a physical unit.
        conclusion = physiques.empty()
                         ? "Aucun espace en unité physique : la caméra ne parle que le générique [-1, 1], dont la norme ne "
                           "dit rien — ni l'échelle, ni la régularité. « Mou de 0 à 10 %, puis ça s'emballe » est donc "
                           "conforme, et la seule réponse est de MESURER : c'est l'étalonnage 🎯 de l'onglet 📏."
                         : "Cette caméra accepte une consigne en unité PHYSIQUE (" + joindre(physiques, ", ") +
                               ") : une vitesse y est LINÉAIRE par définition. Plus besoin d'étalonner la courbe du moteur.";
    }

    if (!confs.empty()) {
        if (const Racine r = _racine(confs)) {
            for (pugi::xml_node conf : _tous(r.element, "PTZConfiguration")) {
                // Both values go through `dernier_segment`: a duration such as "PT5S" has no "/"
                // and passes unchanged, while a space URI is cut to its last part.
                for (const auto& [champ, libelle] : {std::pair{"DefaultPTZTimeout", "Délai avant arrêt auto"},
                                                     std::pair{"DefaultContinuousPanTiltVelocitySpace", "Espace par défaut"}})
                    if (std::string v = _texte(conf, champ); !v.empty()) lignes.push_back(_ligne(libelle, dernier_segment(v)));
                for (pugi::xml_node vitesse : _tous(conf, "DefaultPTZSpeed")) {
                    for (pugi::xml_node enfant = vitesse.first_child(); enfant; enfant = enfant.next_sibling()) {
                        // Only the direct child elements are wanted, one line for each; their
                        // values are held in attributes, not in text.
                        if (enfant.type() != pugi::node_element) continue;
                        std::vector<std::string> paires;
                        for (pugi::xml_attribute a : enfant.attributes()) {
                            // Namespace declarations are not attributes of the element.
                            const std::string_view nom = a.name();
                            if (nom == "xmlns" || nom.substr(0, 6) == "xmlns:") continue;
                            // An element with x="1" and y="0.5" is shown as "x=1 y=0.5", in the
                            // order the camera wrote them.
                            paires.push_back(std::string(nom) + "=" + a.value());
                        }
                        lignes.push_back(_ligne("Vitesse par défaut · " + _local(enfant.name()), joindre(paires, " ")));
                    }
                }
            }
            // Searched from the root, so the limits of all configurations come after the lines
            // above, pan/tilt first and then zoom.
            for (const auto& [element, libelle] :
                 {std::pair{"PanTiltLimits", "Limites pan/tilt"}, std::pair{"ZoomLimits", "Limites de zoom"}})
                for (pugi::xml_node e : _tous(r.element, element)) lignes.push_back(_ligne(libelle, _bornes(e)));
        }
    }

    Json s = Json::object();
    s["titre"] = "Les moteurs : ce qu'ils acceptent comme consigne";
    s["lignes"] = std::move(lignes);
    s["conclusion"] = conclusion;
    s["vide"] = "la caméra n'a répondu ni à GetNodes ni à GetConfigurations — elle n'a peut-être pas de moteurs";
    return s;
}

Json Inventaire::image() {
    // The token comes first because both imaging requests name it. If GetVideoSources is refused,
    // the default token is tried instead of giving up.
    const std::string jeton = _jeton(_demander("media", "<trt:GetVideoSources/>"), "VideoSources", "VideoSource_0");
    const Racine options = _racine(_demander(
        "imaging", avec_jeton("<timg:GetOptions><timg:VideoSourceToken>", jeton, "</timg:VideoSourceToken></timg:GetOptions>")));
    const Racine reglages = _racine(_demander(
        "imaging", avec_jeton("<timg:GetImagingSettings><timg:VideoSourceToken>", jeton,
                              "</timg:VideoSourceToken></timg:GetImagingSettings>")));

    // Current values are keyed by local name, to be matched below with the option of the same
    // name.
    std::map<std::string, std::string, std::less<>> actuelles;
    if (pugi::xml_node e = premier_de(reglages, "ImagingSettings20", "ImagingSettings")) {
        for (pugi::xml_node enfant = e.first_child(); enfant; enfant = enfant.next_sibling()) {
            if (enfant.type() != pugi::node_element) continue;
            std::string v = nettoyer(texte_propre(enfant));
            // A simple setting has its own text, such as "50"; one made of child elements has
            // none, so the values found beneath it are joined instead.
            if (v.empty()) v = _valeurs(enfant);
            if (!v.empty()) actuelles[_local(enfant.name())] = std::move(v);
        }
    }
    Json lignes = Json::array();
    // The options decide which lines exist: a setting with a current value but no option is not
    // listed, and an option without a value gets a line with an empty one.
    if (pugi::xml_node e = premier_de(options, "ImagingOptions20", "ImagingOptions")) {
        for (pugi::xml_node enfant = e.first_child(); enfant; enfant = enfant.next_sibling()) {
            if (enfant.type() != pugi::node_element) continue;
            const std::string nom = _local(enfant.name());
            const auto actuelle = actuelles.find(nom);
            std::string detail = _bornes(enfant);
            // A range reads like "0 … 100"; without Min or Max, as for a list of modes, the
            // distinct values are shown.
            if (detail.empty()) detail = _valeurs(enfant);
            lignes.push_back(_ligne(nom, actuelle == actuelles.end() ? "" : actuelle->second,
                                    IMAGE_PILOTEE.count(nom) ? "oui" : "non", std::move(detail)));
        }
    }
    Json s = Json::object();
    s["titre"] = "L'image : ce qui se règle, et dans quelles plages";
    s["lignes"] = std::move(lignes);
    // The token actually used in the requests, which may be the default one.
    s["source"] = jeton;
    s["vide"] = "la caméra n'expose pas le service Imaging";
    return s;
}

Json Inventaire::encodeur() {
    static const std::array<std::pair<const char*, const char*>, 4> PLAGES = {{{"FrameRateRange", "Cadence"},
                                                                                {"BitrateRange", "Débit (kb/s)"},
                                                                                {"GovLengthRange", "GOP"},
                                                                                {"EncodingIntervalRange", "Intervalle"}}};
    // Only one profile is queried: the token found in the GetProfiles reply, or the default when
    // there is none.
    const std::string jeton = _jeton(_demander("media", "<trt:GetProfiles/>"), "Profiles", "Profile_0");
    const Racine r = _racine(_demander(
        "media", avec_jeton("<trt:GetVideoEncoderConfigurationOptions><trt:ProfileToken>", jeton,
                            "</trt:ProfileToken></trt:GetVideoEncoderConfigurationOptions>")));
    Json lignes = Json::array();
    if (r) {
        // A vector keeps the camera's order, and a size offered under several encodings appears
        // once, for example "1920×1080".
        std::vector<std::string> resolutions;
        for (pugi::xml_node e : _tous(r.element, "ResolutionsAvailable"))
            ajouter_distinct(resolutions, _texte(e, "Width") + "×" + _texte(e, "Height"));
        if (!resolutions.empty()) lignes.push_back(_ligne("Résolutions", joindre(resolutions, JOINT)));
        for (const auto& [element, libelle] : PLAGES) {
            pugi::xml_node premier;
            // The lambda captures this view because C++17 does not let it capture a structured
            // binding.
            const std::string_view cherche = element;
            parcourir(r.element, [&](pugi::xml_node e) {
                if (!local_egal(e, cherche)) return false;
                premier = e;
                // Stops at the first range of that name, so further ones, for other encodings, are
                // not shown.
                return true;
            });
            if (premier) lignes.push_back(_ligne(libelle, _bornes(premier)));
        }
        // Unlike the resolutions, the profile names come out sorted as well as distinct.
        std::set<std::string> profils;
        for (pugi::xml_node e : _tous(r.element, "H264ProfilesSupported"))
            if (std::string t = nettoyer(texte_propre(e)); !t.empty()) profils.insert(std::move(t));
        if (!profils.empty())
            lignes.push_back(_ligne("Profils H.264", joindre(std::vector<std::string>(profils.begin(), profils.end()), JOINT)));
    }
    Json s = Json::object();
    s["titre"] = "Le flux : ce que l'encodeur accepte";
    s["lignes"] = std::move(lignes);
    s["profil"] = jeton;
    s["vide"] = "la caméra n'a pas répondu à GetVideoEncoderConfigurationOptions";
    return s;
}

Json Inventaire::tout() {
    // The pointers are to virtual methods, so a derived class's override is the one called. The
    // names on the left serve only as titles of interrupted sections.
    const std::array<std::pair<const char*, Json (Inventaire::*)()>, 5> LECTURES = {{{"Identite", &Inventaire::identite},
                                                                                     {"Services", &Inventaire::services},
                                                                                     {"Moteurs", &Inventaire::moteurs},
                                                                                     {"Image", &Inventaire::image},
                                                                                     {"Encodeur", &Inventaire::encodeur}}};
    Json sections = Json::array();
    for (const auto& [titre, lire] : LECTURES) {
        std::string genre;
        try {
            sections.push_back((this->*lire)());
            // Skips the replacement section below, which is reached only after an exception.
            continue;
        } catch (const std::exception& e) {
            genre = nom_type(e);
        } catch (...) {
            genre = "Exception";
        }
        sections.push_back(section(titre, Json::array(), ""));
        sections.back()["vide"] = "lecture interrompue : " + genre;
    }
    // Sorted on a copy, so `refus` keeps its order of events. The sort must precede std::unique,
    // which only removes neighbours that are equal.
    std::vector<std::string> refuses = refus;
    std::sort(refuses.begin(), refuses.end());
    refuses.erase(std::unique(refuses.begin(), refuses.end()), refuses.end());
    Json r = Json::object();
    // One accepted request is enough, even if other requests were refused or a section was
    // interrupted.
    r["ok"] = reussites > 0;
    r["sections"] = std::move(sections);
    r["refus"] = refuses;
    return r;
}

Json inventorier(Envoyeur envoyer) {
    // A fresh object for each inventory, since `refus` and `reussites` are not reset by `tout` and
    // would carry over from one run to the next.
    Inventaire inventaire(std::move(envoyer));
    return inventaire.tout();
}

}  // namespace vistrel::ptz
