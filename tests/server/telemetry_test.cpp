/*
 * Checks how a telemetry record becomes JSON and how its serialised text is cached. A record goes
 * out by two routes: to_dict() gives a 29-member object, and texte_telemetrie() gives the same
 * members as text with the pass number at the end. The cache tests then hand shared records to
 * CacheTelemetrie and compare the returned text pointers, so that reuse can be told apart from a
 * second serialisation giving equal content.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::server {
namespace {

// The record has its 29 members; the page message carries the pass number beside them.
TEST(Telemetry, ParDefautVingtNeufMembresDansLOrdreEtLaPasseACote) {
    // Compared as a raw string, so member order, the space after each colon and comma, and 0.0
    // rather than 0 all count; a comparison of parsed JSON would miss such changes.
    const std::string attendu =
        "{\"fps\": 0.0, \"in_deadzone\": true, \"has_target\": false, \"target_id\": null, "
        "\"ptz_backend\": \"null\", \"ptz_connected\": false, \"tracks\": [], \"designee\": null, "
        "\"designee_nom\": \"\", \"tracks_detail\": [], \"detail_camera\": null, \"frame_width\": 0, "
        "\"frame_height\": 0, \"status\": \"demarrage\", \"status_message\": \"\", \"source_label\": \"\", "
        "\"source_active\": false, \"source_pending\": false, \"streaming\": false, \"loading\": \"\", "
        "\"models_ready\": false, \"moteur_perime\": false, \"ui_date\": 0.0, \"ambiance\": {}, "
        "\"studio\": {}, \"autopilot\": {}, \"analyse\": {}, \"visee_detail\": null, \"fil_detail\": null, \"passe\": null}";
    const Telemetry t;
    EXPECT_EQ(texte_telemetrie(t), attendu);
    EXPECT_EQ(t.to_dict().size(), 29u);
    EXPECT_FALSE(t.to_dict().contains("passe"));
}

TEST(Telemetry, ValeursPorteesTellesQuelles) {
    Telemetry t;
    t.fps = 29.9;
    t.in_deadzone = false;
    t.has_target = true;
    t.target_id = 12;
    t.ptz_backend = "visca";
    t.tracks = Json::array({Json{{"id", 12}, {"x", 0.25}}});
    t.designee = 3;
    t.designee_nom = "Zoé";
    t.detail_camera = 2;
    t.frame_width = 1920;
    t.frame_height = 1080;
    t.status = "actif";
    t.source_label = "Caméra 1";
    // A whole number held as a floating value must keep its decimal part: 1.7e9 is expected below
    // as 1700000000.0, with no exponent.
    t.ui_date = 1.7e9;
    t.studio = Json{{"cameras", Json::array({1, 2})}, {"programme", 1}};
    t.visee_detail = Json{{"tete", 0.1}};
    t.passe = 415;
    const Json d = t.to_dict();
    EXPECT_EQ(d["target_id"], 12);
    EXPECT_EQ(d["tracks"], t.tracks);
    EXPECT_EQ(d["studio"], t.studio);
    EXPECT_EQ(d["visee_detail"], t.visee_detail);
    EXPECT_TRUE(d["fil_detail"].is_null());
    EXPECT_FALSE(d.contains("passe"));
    const std::string texte = texte_telemetrie(t);
    EXPECT_NE(texte.find("\"fil_detail\": null, \"passe\": 415}"), std::string::npos) << texte;
    EXPECT_NE(texte.find("\"designee_nom\": \"Zo\\u00e9\""), std::string::npos);
    EXPECT_NE(texte.find("\"source_label\": \"Cam\\u00e9ra 1\""), std::string::npos);
    EXPECT_NE(texte.find("\"ui_date\": 1700000000.0"), std::string::npos);
    // Adding passe to the 29 members must equal the parsed text, which also shows that the escaped
    // accents read back as the original strings.
    Json message = d;
    message["passe"] = 415;
    EXPECT_EQ(lire_json(texte), message);
}

TEST(Telemetry, ConteneursParDefautPropresAChaqueRecord) {
    Telemetry a;
    const Telemetry b;
    a.tracks.push_back(Json{{"id", 1}});
    a.studio["x"] = 1;
    EXPECT_TRUE(b.tracks.empty());
    EXPECT_TRUE(b.studio.empty());
}

TEST(Telemetry, ToDictRendUneCopieQueLAppelantPeutModifier) {
    Telemetry t;
    t.studio = Json{{"cameras", Json::array({1})}};
    Json premier = t.to_dict();
    const Json second = t.to_dict();
    premier.erase("studio");
    premier["log"] = Json::array();
    EXPECT_EQ(second.size(), 29u);
    EXPECT_EQ(second["studio"], t.studio);
    EXPECT_EQ(t.to_dict(), second);
}

TEST(CacheTelemetrie, UnTexteParRecordPublie) {
    CacheTelemetrie cache;
    auto a = std::make_shared<const Telemetry>();
    const auto p1 = cache.texte(a);
    const auto p2 = cache.texte(a);
    EXPECT_EQ(p1.texte, p2.texte);  // not serialised again
    EXPECT_EQ(p1.record, a);
    EXPECT_EQ(*p1.texte, texte_telemetrie(*a));

    // Same content, new record: a new publication, serialised again.
    auto b = std::make_shared<const Telemetry>(*a);
    const auto p3 = cache.texte(b);
    // Compares the pointers, while the next line compares the strings: the cache goes by the
    // record's identity, not by its content.
    EXPECT_NE(p3.texte, p1.texte);
    EXPECT_EQ(*p3.texte, *p1.texte);

    Telemetry c;
    c.status = "actif";
    const auto p4 = cache.texte(std::make_shared<const Telemetry>(c));
    EXPECT_NE(p4.texte->find("\"status\": \"actif\""), std::string::npos);
}

TEST(CacheTelemetrie, UnRecordIllisibleNEstPasGarde) {
    CacheTelemetrie cache;
    auto bon = std::make_shared<const Telemetry>();
    const auto p = cache.texte(bon);
    Telemetry t;
    t.status_message = std::string("\xff\xfe");  // not UTF-8
    EXPECT_ANY_THROW(cache.texte(std::make_shared<const Telemetry>(t)));
    // Getting the first pointer back shows that the failed serialisation did not displace the text
    // already held for bon.
    EXPECT_EQ(cache.texte(bon).texte, p.texte);
}

}  // namespace
}  // namespace vistrel::server
