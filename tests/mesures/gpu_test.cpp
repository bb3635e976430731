// The Mac's GPU counters read from ioreg's property lists, XML and binary (the binary made from
// the XML by plistutil), and a GPU tool that never answers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pairs/dossier_temporaire.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/performance.hpp"

using namespace vistrel;

namespace {

std::string plist(const std::string& corps) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)" +
           corps + "</plist>\n";
}

std::string lire(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

// The same list in Apple's binary encoding, through plistutil.
std::string en_binaire(const std::string& xml) {
    essai::DossierTemporaire d;
    std::ofstream(d / "a.plist", std::ios::binary) << xml;
    const auto r = executer_commande({"plistutil", "-i", d / "a.plist", "-o", d / "a.bin", "-f", "bin"}, 10.0);
    EXPECT_EQ(r.code, 0) << r.erreurs;
    const std::string b = lire(d / "a.bin");
    EXPECT_EQ(b.substr(0, 6), "bplist");
    return b;
}

const std::string APPLE = R"(<dict>
  <key>IOClass</key><string>AGXAcceleratorG13X</string>
  <key>model</key><string>Apple M1 Pro</string>
  <key>gpu-core-count</key><integer>10</integer>
  <key>PerformanceStatistics</key><dict>
    <key>Device Utilization %</key><integer>23</integer>
    <key>GPU Activity(%)</key><integer>99</integer>
    <key>In use system memory</key><integer>536870912</integer>
  </dict>
</dict>)";

const std::string AMD = R"(<dict>
  <key>IOClass</key><string>AMDRadeonX6000_AMDNavi14GraphicsAccelerator</string>
  <key>gpu-core-count</key><integer>0</integer>
  <key>PerformanceStatistics</key><dict>
    <key>GPU Activity(%)</key><real>7.5</real>
    <key>In use system memory</key><integer>1048576</integer>
  </dict>
</dict>)";

const std::string NU = R"(<dict>
  <key>model</key><string></string>
  <key>PerformanceStatistics</key><dict>
    <key>GPU Activity(%)</key><integer>4</integer>
  </dict>
</dict>)";

const std::string SANS_COMPTEUR = R"(<dict>
  <key>IOClass</key><string>IntelAccelerator</string>
  <key>PerformanceStatistics</key><dict><key>Tiler Utilization %</key><integer>3</integer></dict>
</dict>)";

const std::string MEMOIRE_NULLE = R"(<dict>
  <key>IOClass</key><string>AGXAcceleratorG14G</string>
  <key>PerformanceStatistics</key><dict>
    <key>Device Utilization %</key><integer>0</integer>
    <key>In use system memory</key><integer>0</integer>
  </dict>
</dict>)";

}  // namespace

TEST(CartesIoreg, LesDeuxEncodages) {
    struct Cas {
        const char* quoi;
        std::string corps;
        std::optional<double> total;
        const char* attendu;
    };
    const std::vector<Cas> cas = {
        {"un seul dictionnaire, 10 cœurs et mémoire unifiée", APPLE, 16384.0,
         R"j({"disponible":true,"cartes":[{"nom":"Apple M1 Pro (10 cœurs GPU, mémoire unifiée)","activite":23.0,)j"
         R"j("memoire_mo":512.0,"total_mo":16384.0}]})j"},
        {"unifiée sans total lisible", APPLE, std::nullopt,
         R"j({"disponible":true,"cartes":[{"nom":"Apple M1 Pro (10 cœurs GPU, mémoire unifiée)","activite":23.0,)j"
         R"j("memoire_mo":512.0,"total_mo":null}]})j"},
        {"une liste avec un élément qui n'est pas un dictionnaire, plusieurs cartes dans l'ordre",
         "<array><string>x</string>" + AMD + NU + SANS_COMPTEUR + "</array>", 8192.0,
         R"j({"disponible":true,"cartes":[{"nom":"AMDRadeonX6000_AMDNavi14GraphicsAccelerator","activite":7.5,)j"
         R"j("memoire_mo":null,"total_mo":null},{"nom":"GPU","activite":4.0,"memoire_mo":null,"total_mo":null}]})j"},
        {"mémoire utilisée nulle", MEMOIRE_NULLE, 100.0,
         R"j({"disponible":true,"cartes":[{"nom":"AGXAcceleratorG14G (mémoire unifiée)","activite":0.0,)j"
         R"j("memoire_mo":null,"total_mo":100.0}]})j"},
        {"aucun compteur", "<array>" + SANS_COMPTEUR + "</array>", 100.0,
         R"j({"disponible":false,"raison":"Compteur GPU non accessible"})j"},
        {"liste vide", "<array/>", 100.0, R"j({"disponible":false,"raison":"Compteur GPU non accessible"})j"},
    };
    for (const auto& c : cas) {
        const std::string xml = plist(c.corps);
        EXPECT_EQ(cartes_ioreg(xml, c.total), lire_json(c.attendu)) << c.quoi;
        EXPECT_EQ(cartes_ioreg(en_binaire(xml), c.total), cartes_ioreg(xml, c.total)) << c.quoi;
    }
}

TEST(CartesIoreg, SortiesIllisibles) {
    const std::string accessible = R"({"disponible":false,"raison":"Compteur GPU non accessible"})";
    EXPECT_EQ(ecrire_json(cartes_ioreg(""), FormeJson::serree), accessible);
    EXPECT_ANY_THROW(cartes_ioreg("ceci n'est pas une liste"));
    const std::string texte = plist(R"(<dict><key>PerformanceStatistics</key><dict>
        <key>GPU Activity(%)</key><string>beaucoup</string></dict></dict>)");
    EXPECT_ANY_THROW(cartes_ioreg(texte));
    // What the reader makes of a run: a failing, overrun or unreadable one is never a card.
    const auto run = [](int code, bool depasse, std::string sortie) {
        ResultatProcessus r;
        r.code = code;
        r.delai_depasse = depasse;
        r.sortie = std::move(sortie);
        return ecrire_json(gpu_ioreg(r, 1.0), FormeJson::serree);
    };
    EXPECT_EQ(run(0, false, ""), accessible);
    EXPECT_EQ(run(0, false, "<plist"), accessible);
    EXPECT_EQ(run(0, false, texte), accessible);
    EXPECT_EQ(run(1, false, plist(APPLE)), accessible);
    EXPECT_EQ(run(137, true, plist(APPLE)), accessible);
    EXPECT_EQ(gpu_ioreg(ResultatProcessus{0, false, plist(APPLE), ""}, 1.0)["disponible"], true);
}

// A GPU tool that never answers is killed: the panel and the heartbeat get their figures
// within 2 s, the GPU marked not accessible.
TEST(PerformanceSysteme, OutilGpuBloque) {
    essai::DossierTemporaire d;
    {
        std::ofstream f(d / "nvidia-smi");
        f << "#!/bin/sh\nexec sleep 60\n";
    }
    ::chmod((d / "nvidia-smi").c_str(), 0755);
    const std::string chemin = d.chemin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    essai::Variable path("PATH", chemin.c_str());
    HorlogeEssai h;
    PerformanceSysteme p(lecteur_proc(), h);
    const double debut = monotone_s();
    const Json s = p.snapshot();
    EXPECT_LT(monotone_s() - debut, 2.0);
    EXPECT_EQ(ecrire_json(s["gpu"], FormeJson::serree), R"({"disponible":false,"raison":"Compteur GPU non accessible"})");
    EXPECT_EQ(s["raison"], "");
}
