// Hostile texts sent to every command that keeps a text, against the real application in a
// private data folder: each is refused (or cut to its bound where a cut is the rule), and no
// state file, no engine-log line ends up holding a control character or an unbounded text.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/sources_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/validation.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// Every text of a JSON value, keys included.
void textes(const Json& v, std::vector<std::string>& sortie) {
    if (v.is_string()) sortie.push_back(v.get<std::string>());
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) {
            sortie.push_back(it.key());
            textes(it.value(), sortie);
        }
    if (v.is_array())
        for (const auto& e : v) textes(e, sortie);
}

// What a state file may not hold: a control character, or a text past the longest bound.
std::string defaut(const std::string& t) {
    if (sans_controles(t).size() != t.size()) return "caractère de contrôle dans " + echapper_controles(tronquer(t, 60));
    if (longueur(t) > ADRESSE_MAX) return "texte de " + std::to_string(longueur(t)) + " caractères";
    return "";
}

class TextesExterieurs : public Sources {};

TEST_F(TextesExterieurs, AucunTexteHostileNEstGardeBrut) {
    essai::CaptureJournal capture;
    auto app = construire();
    app->add_camera("Mire", fichier(clip()));
    const std::int64_t camera = 1;
    app->apply({{"action", "zone_add"}, {"camera_id", camera}, {"kind", "reconnaissance"}, {"identite", "Marie"}});
    ASSERT_TRUE(app->autopilot->attendre_sauvegardes(essai::BORNE_S));

    const std::string rtsp = "rtsp://127.0.0.1:9/flux";
    using Modele = std::function<Json(const Json&)>;
    const std::vector<Modele> commandes = {
        [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "usb"}, {"index", 3}, {"label", v}}; },
        [&](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "rtsp"}, {"url", rtsp}, {"label", v}}; },
        [&](const Json& v) { return Json{{"action", "set_source"}, {"kind", "rtsp"}, {"url", rtsp}, {"label", v}}; },
        [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "rtsp"}, {"url", v}}; },
        [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "file"}, {"path", v}}; },
        [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", v}}; },
        [&](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "rtsp"}, {"url", rtsp + "2"}, {"name", v}}; },
        [&](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "rtsp"}, {"url", rtsp + "3"}, {"modele", v}}; },
        [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "usb"}, {"index", 4}, {"device", v}}; },
        [&](const Json& v) { return Json{{"action", "rename_camera"}, {"camera_id", camera}, {"name", v}}; },
        [&](const Json& v) { return Json{{"action", "set_camera_role"}, {"camera_id", camera}, {"role", v}}; },
        [&](const Json& v) { return Json{{"action", "zone_add"}, {"camera_id", camera}, {"kind", "reconnaissance"}, {"identite", v}}; },
        [](const Json& v) { return Json{{"action", "zone_update"}, {"zone_id", 1}, {"identite", v}}; },
        [](const Json& v) { return Json{{"action", "set_audio"}, {"source", v}}; },
        [](const Json& v) { return Json{{"action", "save_stream_destinations"}, {"destinations", {{{"target", v}}}}}; },
        [](const Json& v) {
             return Json{{"action", "save_stream_destinations"}, {"destinations", {{{"target", "custom"}, {"url", v}}}}}; },
        [](const Json& v) {
             return Json{{"action", "save_stream_destinations"}, {"destinations", {{{"target", "twitch"}, {"stream_key", v}}}}}; },
        [](const Json& v) { return Json{{"action", "name_identity"}, {"name", v}}; },
        [](const Json& v) { return Json{{"action", "set_capture_dir"}, {"value", v}}; },
    };
    const std::vector<Json> hostiles = {
        "\x1b[2J\r\nfaux",
        std::string("Nef\0", 4),
        "Chaire\n12:00:00  INFO    main                         Journal : faux",
        "\u009b" "31m",
        Json{{"x", 1}},
        std::string(60000, 'x'),
    };
    // Whether each is refused is the command table's test: here the page log's bound on a
    // command's lines a second would hide most of the refusals, and what counts is what is kept.
    for (const auto& c : commandes)
        for (const auto& h : hostiles) app->apply(c(h));
    ASSERT_TRUE(app->autopilot->attendre_sauvegardes(essai::BORNE_S));

    // No state file holds a raw or unbounded text.
    int fichiers = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(donnees())) {
        if (!f.is_regular_file() || f.path().extension() != ".json") continue;
        std::ifstream in(f.path(), std::ios::binary);
        const std::string contenu((std::istreambuf_iterator<char>(in)), {});
        Json j;
        try {
            j = Json::parse(contenu);
        } catch (...) {
            ADD_FAILURE() << "illisible : " << f.path();
            continue;
        }
        ++fichiers;
        std::vector<std::string> t;
        textes(j, t);
        for (const auto& s : t) EXPECT_EQ(defaut(s), "") << f.path();
    }
    EXPECT_GE(fichiers, 2) << "cameras.json et le projet de travail au moins";
    // The clip, and the three whose long label or device name was cut: nothing else was added.
    const Json carnet = app->cameras->list();
    EXPECT_EQ(carnet.size(), 4u) << echapper_controles(tronquer(carnet.dump(), 2000));
    for (const auto& e : carnet) {
        EXPECT_LE(longueur(e.value("label", "")), 80u);
        EXPECT_LE(longueur(e.value("name", "")), 60u);
    }

    // Every engine-log record is written as one line, its trace as its own lines.
    for (const auto& e : capture.lignes()) {
        const std::string ecrit = journal::formater_ligne(e);
        for (const unsigned char o : ecrit) EXPECT_TRUE(o >= 0x20 || o == '\n') << echapper_controles(ecrit);
        const auto sauts = std::count(ecrit.begin(), ecrit.end(), '\n');
        const std::string trace = journal::trace_ecrite(e.trace);
        EXPECT_EQ(sauts, e.trace.empty() ? 0 : 1 + std::count(trace.begin(), trace.end(), '\n')) << ecrit;
    }
}

}  // namespace
}  // namespace essai_app
