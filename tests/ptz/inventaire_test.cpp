/*
 * Checks how the PTZ inventory turns a camera's ONVIF replies into a JSON report. Most tests give
 * Inventaire a sender function that stands for the camera: each request goes through _demander,
 * which returns the reply or records a refusal, and the section methods build rows from the text.
 * Some sections need two steps, since a token read from one reply is put into the next request, so
 * the order of the recorded requests matters. The small readers are tested alone first, then each
 * section, then the whole report over a simulated HTTP camera with reply files.
 */
#include "vistrel/ptz/inventaire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "pairs/camera_onvif.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/onvif_soap.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

// Answers by operation (the local name of the body's first element); records every request.
struct Camera {
    std::map<std::string, std::string> reponses;
    std::vector<std::pair<std::string, std::string>> recus;  // (service, body)
    Envoyeur envoyeur() {
        // The function keeps a pointer to this Camera, so the Camera must outlive each Inventaire
        // built on it and must not be moved. In return, changes to reponses take effect on the
        // next request.
        return [this](const std::string& service, const std::string& corps) {
            recus.emplace_back(service, corps);
            // The name ends at the first slash, closing bracket or space after the opening
            // bracket. A body opening with tds:GetNodes followed by a slash gives the element
            // tds:GetNodes, then the operation GetNodes.
            const auto fin = corps.find_first_of("/> ", 1);
            const std::string element = corps.substr(1, fin - 1);
            // Without a colon, find returns npos and npos + 1 wraps to 0, so an unprefixed name is
            // kept whole.
            const std::string op = element.substr(element.find(':') + 1);
            auto it = reponses.find(op);
            return it == reponses.end() ? std::string() : it->second;
        };
    }
};

// Declares just the s and tt prefixes, although bodies also use tds, trt, timg and tptz. That is
// enough because pugixml does not resolve namespaces and the readers compare local names.
std::string env(const std::string& corps) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
           "<s:Body>" +
           corps + "</s:Body></s:Envelope>";
}

// Sections stand in a fixed order: 0 identity, 1 services, 2 motors, 3 image, 4 encoder. The
// result is a reference into the report, so the report must stay alive while it is used.
const Json& section(const Json& inventaire, std::size_t i) { return inventaire["sections"][i]; }

std::vector<std::string> noms(const Json& lignes) {
    std::vector<std::string> r;
    for (const auto& l : lignes) r.push_back(l["nom"].get<std::string>());
    return r;
}

// Builds the expected row with the same _ligne the sections use, so comparisons cover all the
// fields of a row at once, including an empty detail.
Json ligne(const std::string& nom, const std::string& valeur, const std::string& marque, const std::string& detail = "") {
    return _ligne(nom, valeur, marque, detail);
}

// The root of a text, for the readers' tests.
struct Lu {
    Racine r;
    explicit Lu(const std::string& xml) : r(_racine(xml)) {}
    pugi::xml_node operator*() const { return r.element; }
};

}  // namespace

TEST(InventaireDemande, RefusEtReussites) {
    // Each case sends one body to a new Inventaire, so both counters start from zero. An empty
    // reply, a reply containing "SOAP Fault" and a thrown ErreurConnexion all end as a refusal
    // with an empty result. The match is case-sensitive: "soap fault" in lower case is accepted as
    // an ordinary reply.
    struct Cas {
        std::string corps, reponse;
        bool leve;
        std::string refus;  // empty: accepted
    };
    // With no prefixed element to name the operation, the refusal is labelled with the start of
    // the body. The cut counts characters, not bytes: the expected label has 24 characters but 26
    // bytes in UTF-8, and a cut at 24 bytes would lose the final "pr".
    const std::string longue = "un corps sans élément préfixé, assez long";
    for (const auto& c : std::vector<Cas>{
             {"<tds:GetDeviceInformation/>", "", false, "GetDeviceInformation"},
             {"<tds:GetDeviceInformation/>", "<a>SOAP Fault</a>", false, "GetDeviceInformation"},
             {"<tds:GetDeviceInformation/>", "<a>soap fault</a>", false, ""},
             {"<tds:GetDeviceInformation/>", "", true, "GetDeviceInformation"},
             {longue, "", false, "un corps sans élément pr"},
             {"court", "", false, "court"},
         }) {
        Inventaire inv([&](const std::string&, const std::string&) -> std::string {
            // The exception must not leave _demander; a dropped connection costs one answer and
            // the inventory goes on.
            if (c.leve) throw ErreurConnexion("refusé");
            return c.reponse;
        });
        const std::string r = inv._demander("device", c.corps);
        if (c.refus.empty()) {
            EXPECT_EQ(r, c.reponse);
            EXPECT_EQ(inv.reussites, 1);
            EXPECT_TRUE(inv.refus.empty());
        } else {
            EXPECT_EQ(r, "");
            EXPECT_EQ(inv.reussites, 0);
            EXPECT_EQ(inv.refus, std::vector<std::string>{c.refus}) << c.corps;
        }
    }
    // An accepted reply comes back unchanged; a refusal twice stands twice.
    Inventaire inv([](const std::string&, const std::string& corps) { return corps == "<a:B/>" ? std::string("  x\n") : ""; });
    EXPECT_EQ(inv._demander("ptz", "<a:B/>"), "  x\n");
    inv._demander("ptz", "<a:C/>");
    inv._demander("ptz", "<a:C/>");
    EXPECT_EQ(inv.refus, (std::vector<std::string>{"C", "C"}));
    EXPECT_EQ(inv.reussites, 1);
}

TEST(InventaireLecteurs, NomsRacinesTextes) {
    // Both ways of writing a qualified name, braces around the namespace or a prefix and a colon,
    // reduce to the same local name.
    EXPECT_EQ(_local("{http://www.onvif.org/ver10/schema}Min"), "Min");
    EXPECT_EQ(_local("tt:Min"), "Min");
    EXPECT_EQ(_local("Min"), "Min");
    // A root is given only for a complete document with exactly one top element. Empty text, an
    // unclosed element, two roots and plain text all give a false Racine, which callers must test
    // before using the node.
    EXPECT_FALSE(_racine(""));
    EXPECT_FALSE(_racine("<a><b></b>"));
    EXPECT_FALSE(_racine("<a/><b/>"));
    EXPECT_FALSE(_racine("pas du XML"));
    ASSERT_TRUE(_racine("<?xml version=\"1.0\"?><a/>"));

    // The search includes the starting node itself, ignores prefixes and returns matches in
    // document order, so the outer Min comes first and the nested one second.
    Lu tous("<x:Min><y:Min>1</y:Min><Max/></x:Min>");
    EXPECT_EQ(_tous(*tous, "Min").size(), 2u);
    EXPECT_EQ(_tous(*tous, "Min").front(), *tous);

    // A first match that has only children or blanks is passed over.
    Lu t("<r><V><c>x</c></V><V>   </V><V> deux </V></r>");
    EXPECT_EQ(_texte(*t, "V"), "deux");
    EXPECT_EQ(_texte(*t, "W"), "");
    EXPECT_EQ(_texte(*t, "W", "rien"), "rien");

    // The bounds are the first Min and the first Max found anywhere below the node. With an XRange
    // of -1 to 1 followed by a YRange of -2 to 2, the result is therefore the X range. A missing
    // Min leaves its side blank, and with neither bound the text is empty rather than a lone
    // ellipsis.
    struct Cas {
        const char* xml;
        const char* bornes;
    };
    for (const auto& c : {Cas{"<r><Min>0</Min><Max>100</Max></r>", "0 … 100"}, Cas{"<r><Max>5</Max></r>", " … 5"},
                          Cas{"<r><X/></r>", ""},
                          Cas{"<r><XRange><Min>-1</Min><Max>1</Max></XRange><YRange><Min>-2</Min><Max>2</Max></YRange></r>",
                              "-1 … 1"}})
        EXPECT_EQ(_bornes(*Lu(c.xml)), c.bornes) << c.xml;

    // Blank texts are dropped and repeats are kept once, at their first position. The order is
    // that of the document, not alphabetical: "tête" comes before "b" below, and the node's own
    // text counts as well as its children's.
    EXPECT_EQ(_valeurs(*Lu("<m><Mode>AUTO</Mode><Mode> </Mode><Mode>MANUAL</Mode><Mode>AUTO</Mode></m>")), "AUTO · MANUAL");
    EXPECT_EQ(_valeurs(*Lu("<m/>")), "");
    EXPECT_EQ(_valeurs(*Lu("<m>tête<a>b</a></m>")), "tête · b");

    // An empty token is skipped in favour of the next P, and the value found is not trimmed,
    // because it has to go back to the camera exactly as given.
    EXPECT_EQ(_jeton("<r><P token=\"\"/><P token=\" p2 \"/></r>", "P", "d"), " p2 ");
    // When no P carries a token, one found elsewhere in the reply is taken before the default.
    // Entities are decoded even when the text is not valid XML, as in the next case, and the
    // default "d" is left for a reply with no token at all.
    EXPECT_EQ(_jeton("<r><Q token=\"q&amp;1\"/><P/></r>", "P", "d"), "q&1");
    EXPECT_EQ(_jeton("<r token=\"a&lt;b\"", "P", "d"), "a<b");
    EXPECT_EQ(_jeton("", "P", "d"), "d");
}

TEST(InventaireLecteurs, ParcoursSansPile) {
    // A reply nested a hundred thousand deep is read in a loop.
    std::string xml;
    // A reader that called itself once per level would risk exhausting the stack at this depth, so
    // the descent has to keep its own position instead of recursing.
    for (int i = 0; i < 100000; ++i) xml += "<a>";
    xml += "<Min>3</Min>";
    for (int i = 0; i < 100000; ++i) xml += "</a>";
    Lu r(xml);
    ASSERT_TRUE(r.r);
    EXPECT_EQ(_texte(*r, "Min"), "3");
    EXPECT_EQ(_tous(*r, "a").size(), 100000u);
}

TEST(Inventaire, CameraMuette) {
    const Json r = inventorier([](const std::string&, const std::string&) { return std::string(); });
    EXPECT_FALSE(r["ok"].get<bool>());
    ASSERT_EQ(r["sections"].size(), 5u);
    // Even with no reply at all, a section keeps its place, with an empty row list and a "vide"
    // text to show instead.
    for (const auto& s : r["sections"]) {
        EXPECT_TRUE(s["lignes"].empty());
        EXPECT_TRUE(s.contains("vide"));
    }
    // With no token to read, the image and encoder sections fall back to these default names and
    // still send their requests, which is why all nine operations appear among the refusals.
    EXPECT_EQ(section(r, 3)["source"], "VideoSource_0");
    EXPECT_EQ(section(r, 4)["profil"], "Profile_0");
    EXPECT_EQ(section(r, 2)["conclusion"], "");
    // The report lists refusals alphabetically, not in the order of sending: GetCapabilities comes
    // first here although GetDeviceInformation is requested before it.
    EXPECT_EQ(r["refus"], Json({"GetCapabilities", "GetConfigurations", "GetDeviceInformation", "GetImagingSettings",
                                "GetNodes", "GetOptions", "GetProfiles", "GetVideoEncoderConfigurationOptions",
                                "GetVideoSources"}));
    // Iteration follows insertion order, so this also fixes the order in which the keys are
    // written out; sorted keys would put "refus" before "sections".
    std::vector<std::string> cles;
    for (const auto& [k, v] : r.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"ok", "sections", "refus"}));
}

TEST(Inventaire, IdentiteEtServices) {
    Camera cam;
    cam.reponses["GetDeviceInformation"] =
        env("<tds:GetDeviceInformationResponse><tds:Manufacturer> Lumen </tds:Manufacturer><tds:Model>LX</tds:Model>"
            "<tds:FirmwareVersion>2.4</tds:FirmwareVersion><tds:SerialNumber>  </tds:SerialNumber>"
            "</tds:GetDeviceInformationResponse>");
    cam.reponses["GetCapabilities"] =
        env("<tds:Capabilities><tt:Device/><tt:Media/><tt:Extension><tt:PTZ/></tt:Extension></tds:Capabilities>");
    Inventaire inv(cam.envoyeur());
    const Json id = inv.identite();
    // The blank serial number gives no row, and neither does a field missing from the reply.
    // Values are trimmed.
    EXPECT_EQ(id["lignes"], Json({ligne("Fabricant", "Lumen", "info"), ligne("Modèle", "LX", "info"),
                                  ligne("Firmware", "2.4", "info")}));
    EXPECT_EQ(id["titre"], "Qui est cette caméra");
    const Json sv = inv.services();
    // A service counts as offered when its element is present at any depth: PTZ is nested inside
    // Extension here and is still marked "oui". The six rows are fixed, with "non" for those not
    // found.
    EXPECT_EQ(sv["lignes"], Json({ligne("PTZ", "mouvement", "oui"), ligne("Imaging", "réglages d'image", "non"),
                                  ligne("Media", "flux et encodeur", "oui"), ligne("Events", "notifications", "non"),
                                  ligne("Analytics", "analyse embarquée", "non"), ligne("Device", "identité, réseau", "oui")}));

    // This reply holds a Fault element but not the words "SOAP Fault", and it must be recorded as
    // a refusal all the same.
    cam.reponses["GetCapabilities"] = env("<s:Fault><s:Reason><s:Text>non</s:Text></s:Reason></s:Fault>");
    // Refusals accumulate in an Inventaire, so a new one is used to see those of this call alone.
    Inventaire refus(cam.envoyeur());
    EXPECT_TRUE(refus.services()["lignes"].empty());
    EXPECT_EQ(refus.refus, std::vector<std::string>{"GetCapabilities"});
    // A reply that does not parse gives no lines rather than six marked "non".
    cam.reponses["GetCapabilities"] = "<tds:Capabilities>";
    Inventaire casse(cam.envoyeur());
    EXPECT_TRUE(casse.services()["lignes"].empty());
}

TEST(Inventaire, Image) {
    Camera cam;
    cam.reponses["GetVideoSources"] = env("<trt:VideoSources token=\"Src_2\"/>");
    cam.reponses["GetImagingSettings"] =
        env("<timg:ImagingSettings20><tt:Brightness>50</tt:Brightness><tt:Exposure><tt:Mode>AUTO</tt:Mode>"
            "<tt:Gain>33</tt:Gain></tt:Exposure><tt:ImagingSettings><tt:Contrast>9</tt:Contrast></tt:ImagingSettings>"
            "</timg:ImagingSettings20><timg:ImagingSettings20><tt:Sharpness>1</tt:Sharpness></timg:ImagingSettings20>");
    cam.reponses["GetOptions"] =
        env("<timg:ImagingOptions20><tt:Brightness><tt:Min>0</tt:Min><tt:Max>100</tt:Max></tt:Brightness>"
            "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Mode>MANUAL</tt:Mode></tt:Exposure>"
            "<tt:IrCutFilterModes>ON</tt:IrCutFilterModes><tt:IrCutFilterModes>OFF</tt:IrCutFilterModes>"
            "<tt:IrCutFilterModes>AUTO</tt:IrCutFilterModes><tt:Sharpness/></timg:ImagingOptions20>");
    Inventaire inv(cam.envoyeur());
    const Json s = inv.image();
    // Rows come from the options, with the current value looked up in the settings. Contrast has a
    // setting but no option, so it gets no row. IrCutFilterModes is repeated three times and gives
    // three rows, each with its own text as detail and marked "non" because no setting matches.
    // Sharpness has its value in a second settings block; its own row stays without a value yet is
    // marked "oui".
    EXPECT_EQ(s["lignes"], Json({ligne("Brightness", "50", "oui", "0 … 100"), ligne("Exposure", "AUTO · 33", "oui", "AUTO · MANUAL"),
                                 ligne("IrCutFilterModes", "", "non", "ON"), ligne("IrCutFilterModes", "", "non", "OFF"),
                                 ligne("IrCutFilterModes", "", "non", "AUTO"), ligne("Sharpness", "", "oui", "")}));
    EXPECT_EQ(s["source"], "Src_2");
    ASSERT_EQ(cam.recus.size(), 3u);
    // Request 0 asked for the sources; the token it returned, Src_2, must be in both that follow,
    // options first and then settings.
    EXPECT_EQ(cam.recus[1], (std::pair<std::string, std::string>{
                                "imaging", "<timg:GetOptions><timg:VideoSourceToken>Src_2</timg:VideoSourceToken></timg:GetOptions>"}));
    EXPECT_EQ(cam.recus[2].second,
              "<timg:GetImagingSettings><timg:VideoSourceToken>Src_2</timg:VideoSourceToken></timg:GetImagingSettings>");
    std::vector<std::string> cles;
    for (const auto& [k, v] : s.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"titre", "lignes", "source", "vide"}));
}

TEST(Inventaire, JetonEchappeDansLaRequeteSuivante) {
    // Markup in a camera's token never becomes markup of the next request, from an attribute
    // the parser decoded or from the raw-text fallback.
    for (const std::string& sources :
         {env("<trt:VideoSources token=\"x&lt;/timg:VideoSourceToken&gt;&lt;timg:SetImagingSettings&gt;\"/>"),
          std::string("<non XML token=\"x&lt;/timg:VideoSourceToken&gt;&lt;timg:SetImagingSettings&gt;\"")}) {
        Camera cam;
        cam.reponses["GetVideoSources"] = sources;
        Inventaire inv(cam.envoyeur());
        // The report shows the token decoded, whereas the request below must carry it escaped
        // again; using one form for both would break either the display or the request.
        EXPECT_EQ(inv.image()["source"], "x</timg:VideoSourceToken><timg:SetImagingSettings>");
        EXPECT_EQ(cam.recus[1].second,
                  "<timg:GetOptions><timg:VideoSourceToken>x&lt;/timg:VideoSourceToken&gt;&lt;timg:SetImagingSettings&gt;"
                  "</timg:VideoSourceToken></timg:GetOptions>");
    }
}

TEST(Inventaire, Encodeur) {
    Camera cam;
    cam.reponses["GetProfiles"] = env("<trt:Profiles fixed=\"true\" token=\"Main\"/>");
    cam.reponses["GetVideoEncoderConfigurationOptions"] = env(
        "<trt:Options><tt:JPEG><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
        "</tt:ResolutionsAvailable><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>25</tt:Max></tt:FrameRateRange></tt:JPEG>"
        "<tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>"
        "<tt:ResolutionsAvailable><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable>"
        "<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange><tt:BitrateRange/>"
        "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported><tt:H264ProfilesSupported>High</tt:H264ProfilesSupported>"
        "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported><tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported>"
        "</tt:H264></trt:Options>");
    Inventaire inv(cam.envoyeur());
    const Json s = inv.encodeur();
    // Resolutions are gathered across codecs without repeats, in order of appearance, so 1920×1080
    // stands once. The frame rate is the first range found, the JPEG one (1 to 25), not the H264
    // one (1 to 30). An empty BitrateRange keeps its row with no value, while an element that is
    // absent gives no row. The H.264 profiles are sorted and made unique.
    EXPECT_EQ(s["lignes"], Json({ligne("Résolutions", "1920×1080 · 1280×720", "info"), ligne("Cadence", "1 … 25", "info"),
                                 ligne("Débit (kb/s)", "", "info"), ligne("Profils H.264", "Baseline · High · Main", "info")}));
    EXPECT_EQ(s["profil"], "Main");
    EXPECT_EQ(cam.recus[1].second,
              "<trt:GetVideoEncoderConfigurationOptions><trt:ProfileToken>Main</trt:ProfileToken>"
              "</trt:GetVideoEncoderConfigurationOptions>");
}

namespace {

// Builds a GetNodes reply announcing the given spaces, each written as its family and name after
// the common ONVIF prefix.
std::string uris(std::initializer_list<const char*> espaces) {
    std::string r = "<tptz:GetNodesResponse><tptz:PTZNode token=\"n\"><tt:SupportedPTZSpaces>";
    for (const char* e : espaces) r += std::string("<tt:S><tt:URI>http://www.onvif.org/ver10/tptz/") + e + "</tt:URI></tt:S>";
    return r + "</tt:SupportedPTZSpaces></tptz:PTZNode></tptz:GetNodesResponse>";
}

}  // namespace

TEST(InventaireMoteurs, EspacesEtConclusion) {
    // These are entries 1, 4, 6 and 8 of the table whose full order is listed at the end of this
    // test.
    const std::string generiques[] = {"PanTiltSpaces/VelocityGenericSpace", "ZoomSpaces/VelocityGenericSpace",
                                      "PanTiltSpaces/GenericSpeedSpace", "PanTiltSpaces/PositionGenericSpace"};
    struct Cas {
        std::string noeuds;
        std::vector<int> oui;  // entries of the table announced, from 1
        std::string conclusion;
    };
    const std::string aucun = "Aucun espace en unité physique : la caméra ne parle que le générique [-1, 1], dont la norme ne "
                              "dit rien — ni l'échelle, ni la régularité. « Mou de 0 à 10 %, puis ça s'emballe » est donc "
                              "conforme, et la seule réponse est de MESURER : c'est l'étalonnage 🎯 de l'onglet 📏.";
    const auto physique = [](const std::string& noms) {
        return "Cette caméra accepte une consigne en unité PHYSIQUE (" + noms +
               ") : une vitesse y est LINÉAIRE par définition. Plus besoin d'étalonner la courbe du moteur.";
    };
    // The conclusion names the announced physical spaces in table order, not in the camera's
    // order: SpeedSpaceDegrees is announced first in the third case but named second. Generic
    // spaces are left out of the sentence. In the last case the reply is accepted but unreadable,
    // so the nine rows are still there, all "non", unlike a refused GetNodes.
    for (const auto& c : std::vector<Cas>{
             {env(uris({generiques[0].c_str(), generiques[1].c_str(), generiques[2].c_str(), generiques[3].c_str()})),
              {1, 4, 6, 8}, aucun},
             {env(uris({generiques[0].c_str(), "PanTiltSpaces/VelocitySpaceDegrees"})), {1, 2}, physique("VelocitySpaceDegrees")},
             {env(uris({"PanTiltSpaces/SpeedSpaceDegrees", "PanTiltSpaces/VelocitySpaceDegrees"})), {2, 7},
              physique("VelocitySpaceDegrees, SpeedSpaceDegrees")},
             // Over several lines, or with blanks inside, a URI still counts for its key; a
             // longer name that begins with a key counts as that key.
             {env("<a><URI>\n  http://x/PanTiltSpaces/\n  VelocitySpace FOV\n</URI><SpaceURI>ZoomSpaces/VelocitySpaceMillimeterPlus</SpaceURI></a>"),
              {3, 5}, physique("VelocitySpaceFOV, VelocitySpaceMillimeter")},
             {"<pas fini", {}, aucun},
         }) {
        Camera cam;
        cam.reponses["GetNodes"] = c.noeuds;
        Inventaire inv(cam.envoyeur());
        const Json s = inv.moteurs();
        // GetConfigurations is not answered here, so nothing follows the table. The check is fatal
        // because the loop below indexes nine rows.
        ASSERT_EQ(s["lignes"].size(), 9u) << c.noeuds;
        for (std::size_t i = 0; i < 9; ++i) {
            // The table is counted from 1 in the cases and from 0 in the loop, hence the added
            // one.
            const bool oui = std::find(c.oui.begin(), c.oui.end(), int(i) + 1) != c.oui.end();
            const Json& l = s["lignes"][i];
            EXPECT_EQ(l["marque"], oui ? "oui" : "non") << i;
            EXPECT_EQ(l["detail"], oui ? std::string(ESPACES[i].second) : "") << i;
            EXPECT_EQ(l["valeur"], "");
        }
        EXPECT_EQ(s["conclusion"], c.conclusion);
    }
    EXPECT_EQ(_ligne("x")["marque"], "info");
    // The sender gives the same empty node reply to both requests, so the names listed are those
    // of the table alone, which fixes its order.
    EXPECT_EQ(noms(Inventaire([](auto&, auto&) { return env(uris({})); }).moteurs()["lignes"]),
              (std::vector<std::string>{"PanTilt · VelocityGenericSpace", "PanTilt · VelocitySpaceDegrees",
                                        "PanTilt · VelocitySpaceFOV", "Zoom · VelocityGenericSpace",
                                        "Zoom · VelocitySpaceMillimeter", "PanTilt · GenericSpeedSpace",
                                        "PanTilt · SpeedSpaceDegrees", "PanTilt · PositionGenericSpace",
                                        "PanTilt · TranslationGenericSpace"}));
}

TEST(InventaireMoteurs, AutresEspacesNoeudsEtConfigurations) {
    Camera cam;
    cam.reponses["GetNodes"] = env(
        "<tptz:GetNodesResponse><tptz:PTZNode><tt:SupportedPTZSpaces>"
        "<tt:A><tt:URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace</tt:URI></tt:A>"
        "<tt:A><tt:URI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionSpaceDegrees</tt:URI></tt:A>"
        "<tt:A><tt:SpaceURI>http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionSpaceDegrees</tt:SpaceURI></tt:A>"
        "<tt:A><tt:URI></tt:URI></tt:A>"
        "<tt:A><tt:URI>http://a/AbsolutePosition</tt:URI></tt:A>"
        "</tt:SupportedPTZSpaces><tt:MaximumNumberOfPresets>255</tt:MaximumNumberOfPresets>"
        "<tt:HomeSupported>true</tt:HomeSupported></tptz:PTZNode>"
        "<tptz:PTZNode><tt:MaximumNumberOfPresets> 8 </tt:MaximumNumberOfPresets></tptz:PTZNode></tptz:GetNodesResponse>");
    cam.reponses["GetConfigurations"] = env(
        "<tptz:GetConfigurationsResponse>"
        "<tptz:PTZConfiguration token=\"c1\"><tt:DefaultContinuousPanTiltVelocitySpace>"
        "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace</tt:DefaultContinuousPanTiltVelocitySpace>"
        "<tt:DefaultPTZSpeed><tt:PanTilt x=\"0.5\" y=\"0.5\" space=\"http://s/GenericSpeedSpace\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\"/><tt:Zoom x=\"1\"/></tt:DefaultPTZSpeed>"
        "<tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>"
        "<tt:PanTiltLimits><tt:Range><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>"
        "<tt:YRange><tt:Min>-0.5</tt:Min><tt:Max>0.5</tt:Max></tt:YRange></tt:Range></tt:PanTiltLimits>"
        "<tt:ZoomLimits><tt:Range><tt:XRange><tt:Min>0</tt:Min><tt:Max>1</tt:Max></tt:XRange></tt:Range></tt:ZoomLimits>"
        "</tptz:PTZConfiguration>"
        "<tptz:PTZConfiguration token=\"c2\"><tt:DefaultPTZTimeout>PT1S</tt:DefaultPTZTimeout><tt:PanTiltLimits/>"
        "<tt:ZoomLimits/></tptz:PTZConfiguration></tptz:GetConfigurationsResponse>");
    Inventaire inv(cam.envoyeur());
    const Json s = inv.moteurs();
    const Json lignes = s["lignes"];
    // In order: nine table rows, three other spaces, three node rows (two presets and one home),
    // the first configuration's timeout and default space, its two speeds, the second
    // configuration's timeout, then pan/tilt limits and zoom limits for both. That makes 24.
    ASSERT_EQ(lignes.size(), 9u + 3u + 3u + 2u + 2u + 1u + 2u + 2u) << lignes.dump(1);
    std::vector<Json> apres(lignes.begin() + 9, lignes.end());
    EXPECT_EQ(Json(apres),
              Json({ligne("AbsolutePosition", "autre espace", "info", "annoncé, non exploité ici"),
                    ligne("PositionSpaceDegrees", "autre espace", "info", "annoncé, non exploité ici"),
                    ligne("PositionGenericSpace", "autre espace", "info", "annoncé, non exploité ici"),
                    ligne("Presets", "255", "info"), ligne("Position « home »", "true", "info"), ligne("Presets", "8", "info"),
                    ligne("Délai avant arrêt auto", "PT5S", "info"), ligne("Espace par défaut", "VelocityGenericSpace", "info"),
                    ligne("Vitesse par défaut · PanTilt", "x=0.5 y=0.5 space=http://s/GenericSpeedSpace", "info"),
                    ligne("Vitesse par défaut · Zoom", "x=1", "info"), ligne("Délai avant arrêt auto", "PT1S", "info"),
                    ligne("Limites pan/tilt", "-1 … 1", "info"), ligne("Limites pan/tilt", "", "info"),
                    ligne("Limites de zoom", "0 … 1", "info"), ligne("Limites de zoom", "", "info")}));
    // A space outside the table never makes the conclusion physical.
    EXPECT_EQ(s["conclusion"].get<std::string>().rfind("Aucun espace en unité physique :", 0), 0u);
    std::vector<std::string> cles;
    for (const auto& [k, v] : s.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"titre", "lignes", "conclusion", "vide"}));

    // GetNodes refused: only the configuration lines, no conclusion.
    cam.reponses.erase("GetNodes");
    Inventaire sans(cam.envoyeur());
    const Json t = sans.moteurs();
    // These nine are not the table of spaces: they are the 2 + 2 + 1 + 2 + 2 configuration rows
    // counted above, which do not depend on GetNodes.
    EXPECT_EQ(t["lignes"].size(), 9u);
    EXPECT_EQ(t["conclusion"], "");
    EXPECT_EQ(sans.refus, std::vector<std::string>{"GetNodes"});
}

namespace {

// Sends one request and then fails, to show that tout calls the sections through virtual dispatch
// and contains an error thrown in the middle of one.
class InventairePanne : public Inventaire {
public:
    using Inventaire::Inventaire;
    Json moteurs() override {
        _demander("ptz", "<tptz:GetNodes/>");
        throw ErreurType("lecture impossible");
    }
};

}  // namespace

TEST(Inventaire, SectionInterrompue) {
    Camera cam;
    cam.reponses["GetVideoSources"] = env("<trt:VideoSources token=\"V\"/>");
    cam.reponses["GetProfiles"] = env("<trt:Profiles token=\"P\"/>");
    InventairePanne inv(cam.envoyeur());
    const Json r = inv.tout();
    ASSERT_EQ(r["sections"].size(), 5u);
    // The partial section is replaced as a whole: it keeps its title, has no rows and no
    // conclusion key, and gives the kind of error in "vide". The sections after it are still read.
    EXPECT_EQ(section(r, 2), Json({{"titre", "Moteurs"}, {"lignes", Json::array()}, {"vide", "lecture interrompue : TypeError"}}));
    EXPECT_EQ(section(r, 3)["source"], "V");
    EXPECT_EQ(section(r, 4)["profil"], "P");
    // Just two operations are answered in this test, so one successful section out of five is not
    // required to be complete for the report to be ok.
    EXPECT_TRUE(r["ok"].get<bool>());
    // What the failed section did not reach is not sent.
    EXPECT_EQ(cam.recus.size(), 8u);
}

namespace {

// A file that cannot be opened gives an empty string, which the caller must reject, since an empty
// reply would otherwise pass for a refusal.
std::string fixture(const std::string& operation) {
    std::ifstream f(std::string(VISTREL_SOURCE_DIR) + "/tests/ptz/inventaire/" + operation + ".xml", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TEST(InventaireCamera, NeufLecturesParLeTransportDuMoteur) {
    // Listed in the order the inventory sends them; the request indexes used at the end of the
    // test rely on it.
    const std::vector<std::string> operations = {"GetDeviceInformation", "GetCapabilities",    "GetNodes",
                                                 "GetConfigurations",    "GetVideoSources",    "GetOptions",
                                                 "GetImagingSettings",   "GetProfiles",        "GetVideoEncoderConfigurationOptions"};
    essai::CameraOnvif cam;
    for (const auto& op : operations) {
        // GetConfigurations gets its normal body with status 500, so the refusal must come from
        // the HTTP status.
        essai::ReponseOnvif rep(op == "GetConfigurations" ? 500 : 200, fixture(op));
        ASSERT_FALSE(rep.corps.empty()) << op;
        rep.brut = true;
        // The reply is captured by value because the handler runs after this loop iteration has
        // ended.
        cam.ajouter_operation(op, [rep](const essai::RequeteOnvif&) { return rep; });
    }
    ParametresOnvif p = cam.parametres();
    p.timeout = 3.0;
    auto backend = OnvifSoapBackend::creer(p);
    const auto lire = backend->lecture_service();
    ASSERT_TRUE(lire);
    const Json r = inventorier(lire);

    EXPECT_EQ(cam.operations(), operations);
    for (const auto& q : cam.requetes()) EXPECT_TRUE(q.authentifiee) << q.operation;
    const auto journal = backend->echanges_depuis(0, true);
    EXPECT_EQ(journal.size(), 9u);
    // Inventory reads have their own counter and leave the exchange counter at zero. The read
    // refused with status 500 is counted and logged like the others.
    EXPECT_EQ(backend->nombre_lectures(), 9u);
    EXPECT_EQ(backend->nombre_echanges(), 0u);

    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["refus"], Json({"GetConfigurations"}));
    EXPECT_EQ(section(r, 0)["lignes"], Json({ligne("Fabricant", "Optique Lumen", "info"), ligne("Modèle", "LX-20 PTZ", "info"),
                                             ligne("Firmware", "V2.4.1 build 230517", "info"),
                                             ligne("Matériel", "LX20-HW3", "info")}));
    std::vector<std::string> marques;
    for (const auto& l : section(r, 1)["lignes"]) marques.push_back(l["marque"].get<std::string>());
    EXPECT_EQ(marques, (std::vector<std::string>{"oui", "oui", "oui", "oui", "non", "oui"}));

    const Json moteurs = section(r, 2);
    std::vector<std::string> oui;
    for (const auto& l : moteurs["lignes"])
        if (l["marque"] == "oui") oui.push_back(l["nom"].get<std::string>());
    EXPECT_EQ(oui, (std::vector<std::string>{"PanTilt · VelocityGenericSpace", "Zoom · VelocityGenericSpace",
                                             "PanTilt · GenericSpeedSpace", "PanTilt · PositionGenericSpace"}));
    // With GetConfigurations refused no configuration rows follow, so the last row is the node's
    // home position.
    EXPECT_EQ(noms(moteurs["lignes"]).back(), "Position « home »");
    // Index 9 is the first row after the nine of the table.
    EXPECT_EQ(moteurs["lignes"][9]["nom"], "PositionGenericSpace");
    EXPECT_EQ(moteurs["lignes"][10]["nom"], "ZoomGenericSpeedSpace");
    EXPECT_EQ(moteurs["conclusion"].get<std::string>().rfind("Aucun espace en unité physique :", 0), 0u);

    const Json image = section(r, 3);
    EXPECT_EQ(image["source"], "VideoSource_1");
    EXPECT_EQ(image["lignes"][1], ligne("Brightness", "50", "oui", "0 … 100"));
    EXPECT_EQ(image["lignes"][4], ligne("Exposure", "AUTO · 33 · 33333", "oui", "33 … 33"));
    EXPECT_EQ(noms(image["lignes"]),
              (std::vector<std::string>{"BacklightCompensation", "Brightness", "ColorSaturation", "Contrast", "Exposure",
                                        "IrCutFilterModes", "IrCutFilterModes", "IrCutFilterModes", "Sharpness",
                                        "WhiteBalance"}));
    const Json encodeur = section(r, 4);
    EXPECT_EQ(encodeur["profil"], "MainStream");
    EXPECT_EQ(encodeur["lignes"],
              Json({ligne("Résolutions", "1920×1080 · 1280×720", "info"), ligne("Cadence", "1 … 25", "info"),
                    ligne("Débit (kb/s)", "256 … 16384", "info"), ligne("GOP", "1 … 300", "info"),
                    ligne("Intervalle", "1 … 1", "info"), ligne("Profils H.264", "Baseline · High · Main", "info")}));
    const auto requetes = cam.requetes();
    // Requests 5 and 8 are GetOptions and GetVideoEncoderConfigurationOptions. Their tokens differ
    // from the defaults VideoSource_0 and Profile_0, which shows they were taken from the
    // preceding replies.
    EXPECT_NE(requetes[5].corps.find("<timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken>"), std::string::npos);
    EXPECT_NE(requetes[8].corps.find("<trt:ProfileToken>MainStream</trt:ProfileToken>"), std::string::npos);
}
