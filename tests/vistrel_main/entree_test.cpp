#include <gtest/gtest.h>
#include <sys/resource.h>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel_main/main.hpp"

using namespace vistrel;
using namespace vistrel_main;

namespace {

Arguments lire(std::vector<std::string> args) { return parse_args(args); }

int code_de(std::vector<std::string> args, std::string* texte = nullptr) {
    try {
        parse_args(args);
    } catch (const FinArguments& f) {
        if (texte) *texte = f.texte;
        return f.code;
    }
    return -1;
}

}  // namespace

TEST(LigneDeCommande, OptionsEtFormes) {
    auto a = lire({"--config", "c.yaml", "--dry-run", "--video=clip.mp4", "--no-display", "--no-server", "--port", "9000",
                   "--host", "0.0.0.0", "--tracker", "bytetrack", "-v"});
    EXPECT_EQ(a.config, "c.yaml");
    EXPECT_TRUE(a.dry_run && a.no_display && a.no_server && a.verbose);
    EXPECT_EQ(a.video, "clip.mp4");
    EXPECT_EQ(a.port, 9000);
    EXPECT_EQ(a.host, "0.0.0.0");
    EXPECT_EQ(a.tracker, "bytetrack");
    auto d = lire({});
    EXPECT_EQ(d.config, "config.yaml");
    EXPECT_FALSE(d.video || d.port || d.host || d.tracker);
    EXPECT_EQ(lire({"--conf", "x.yaml"}).config, "x.yaml") << "préfixe unique";
    EXPECT_EQ(lire({"--port", "-1"}).port, -1);
}

TEST(LigneDeCommande, AideEtErreurs) {
    std::string t;
    EXPECT_EQ(code_de({"-h"}, &t), 0);
    EXPECT_NE(t.find("désactive l'interface web"), std::string::npos);
    struct Cas {
        std::vector<std::string> args;
        std::string message;
    };
    for (auto& c : std::vector<Cas>{{{"--port", "9.5"}, "invalid int value: '9.5'"},
                                    {{"--no"}, "ambiguous option: --no could match --no-display, --no-server"},
                                    {{"--dry-run=1"}, "ignored explicit argument '1'"},
                                    {{"fichier"}, "unrecognized arguments: fichier"}}) {
        EXPECT_EQ(code_de(c.args, &t), 2);
        EXPECT_NE(t.find(c.message), std::string::npos) << t;
        EXPECT_EQ(t.rfind("usage: TessarineEngine [-h] [--config CONFIG]", 0), 0u);
    }
}

TEST(LigneDeCommande, SurchargesDeLaConfiguration) {
    auto base = [] {
        return Json::parse(R"({"video":{"source":"rtsp"},"ptz":{"backend":"visca"},"display":{},"tracking":{"type":"botsort"}})");
    };
    {
        Json cfg = base();
        appliquer_arguments(cfg, lire({"--port", "0", "--host", "", "--tracker", "", "--video", ""}));
        EXPECT_EQ(cfg["server"], Json::object()) << "rien de donné : seule la section server vide apparaît";
        EXPECT_EQ(cfg["tracking"]["type"], "botsort");
        EXPECT_EQ(cfg["video"], Json::parse(R"({"source":"rtsp"})"));
    }
    {
        Json cfg = base();
        cfg["server"] = Json::parse(R"({"enabled":false,"x":1})");
        appliquer_arguments(cfg, lire({"--dry-run", "--video", "clip.mp4", "--port", "9000", "--host", "0.0.0.0", "--no-display"}));
        EXPECT_EQ(cfg["dry_run"], true);
        EXPECT_EQ(cfg["ptz"]["backend"], "null");
        EXPECT_EQ(cfg["video"], Json::parse(R"({"source":"file","url":"clip.mp4","autostart":true})"));
        EXPECT_EQ(cfg["server"], Json::parse(R"({"enabled":false,"x":1,"port":9000,"host":"0.0.0.0"})"));
        EXPECT_EQ(cfg["display"]["enabled"], false);
    }
    {
        Json cfg = base();
        appliquer_arguments(cfg, lire({"--no-server", "--tracker", "ocsort"}));
        EXPECT_EQ(cfg["server"]["enabled"], false);
        EXPECT_EQ(cfg["tracking"]["type"], "ocsort");
    }
}

TEST(LimiteDeFichiers, Cibles) {
    const auto inf = static_cast<unsigned long long>(RLIM_INFINITY);
    struct Cas {
        Limites actuelles;
        std::optional<Limites> visees;
    };
    const Cas cas[] = {
        {{256, inf}, Limites{4096, inf}},
        {{256, 1024}, Limites{1024, 1024}},
        {{10240, inf}, std::nullopt},
        {{inf, inf}, std::nullopt},
        {{4096, 8192}, std::nullopt},
    };
    for (auto& c : cas) {
        auto r = limites_visees(c.actuelles);
        ASSERT_EQ(r.has_value(), c.visees.has_value()) << c.actuelles.souple;
        if (r) {
            EXPECT_EQ(r->souple, c.visees->souple);
            EXPECT_EQ(r->dure, c.visees->dure);
        }
    }
}
