// scripts/installer.sh in a checkout of the test's own, with fake dpkg-query, apt-get, sudo, id
// and npm first on PATH: nothing is ever installed on the machine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pairs/dossier_temporaire.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/processus.hpp"

namespace fs = std::filesystem;
using vistrel::ResultatProcessus;

namespace {

std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

void ecrire(const fs::path& p, const std::string& texte, bool executable = false) {
    std::ofstream(p, std::ios::binary) << texte;
    if (executable) ::chmod(p.c_str(), 0755);
}

int compter(const std::string& texte, const std::string& motif) {
    int n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
    return n;
}

// A checkout (scripts/installer.sh and its manifest) and the fake system tools. `installes`
// lists what dpkg knows ("name" or "name reinstreq"); `mode` is how apt-get behaves.
struct Caisse {
    essai::DossierTemporaire d;
    fs::path racine = d.chemin / "depot";
    fs::path faux = d.chemin / "faux";
    essai::Variable path{"PATH", nullptr};
    essai::Variable donnees{"VISTREL_DATA_DIR", nullptr};
    essai::Variable attente{"VISTREL_SETUP_ATTENTE_S", nullptr};
    essai::Variable delai{"VISTREL_SETUP_DELAI_S", nullptr};
    essai::Variable frontal{"DEBIAN_FRONTEND", nullptr};

    explicit Caisse(const std::string& manifeste = "# Paquets\nalpha\nbeta  # le second\n\ngamma+x\n") {
        fs::create_directories(racine / "scripts");
        fs::create_directories(faux / "bin");
        fs::copy_file(fs::path(VISTREL_SOURCE_DIR) / "scripts" / "installer.sh", racine / "scripts" / "installer.sh");
        ecrire(racine / "scripts" / "paquets-debian.txt", manifeste);
        const std::string f = faux.string();
        ecrire(faux / "bin" / "dpkg-query", R"(#!/bin/bash
echo "dpkg-query $*" >>)" + f + R"(/appels
shift 2
for p in "$@"; do
  ligne=$(awk -v p="$p" '$1 == p' )" + f + R"(/installes)
  [ -n "$ligne" ] || { echo "dpkg-query: no packages found matching $p" >&2; continue; }
  case "$ligne" in *reinstreq) echo "$p reinstreq reinstreq half-installed";; *) echo "$p install ok installed";; esac
done
)", true);
        ecrire(faux / "bin" / "apt-get", R"(#!/bin/bash
echo "apt-get $*" >>)" + f + R"(/appels
echo "apt-get $1 : DEBIAN_FRONTEND=$DEBIAN_FRONTEND"
[ "$1" = install ] || exit 0
mode=$(cat )" + f + R"(/mode)
case "$mode" in
  echec) echo "E: Impossible de trouver le paquet" >&2; exit 100;;
  bloque) exec sleep 60;;
  incomplet) exit 0;;
  lent) sleep 1.5;;
esac
for p in "$@"; do case "$p" in -*|install) ;; *) awk -v p="$p" '$1 != p' )" + f + R"(/installes >)" + f + R"(/n; echo "$p" >>)" + f + R"(/n; mv )" + f + R"(/n )" + f + R"(/installes;; esac; done
)", true);
        ecrire(faux / "bin" / "sudo", "#!/bin/bash\necho \"sudo $1\" >>" + f + "/appels\nexec \"$@\"\n", true);
        ecrire(faux / "bin" / "id", "#!/bin/bash\necho 1000\n", true);
        ecrire(faux / "bin" / "npm", "#!/bin/bash\nexit 0\n", true);
        ecrire(faux / "installes", "alpha\nbeta\ngamma+x\n");
        ecrire(faux / "mode", "ok");
        ::setenv("PATH", (faux.string() + "/bin:/usr/bin:/bin").c_str(), 1);
    }
    ResultatProcessus lancer(std::vector<std::string> arguments = {}, double delai_s = 60.0) {
        arguments.insert(arguments.begin(), {"bash", (racine / "scripts" / "installer.sh").string()});
        return vistrel::executer_commande(arguments, delai_s, racine.string());
    }
    std::string appels() const { return lire(faux / "appels"); }
    fs::path journal() const { return racine / "logs" / "installation.log"; }
};

const char* const VERIFICATION = "[VISTREL_SETUP] Vérification des composants…\n";

}  // namespace

TEST(Installateur, RienNeManque) {
    Caisse c;
    const auto r = c.lancer();
    EXPECT_EQ(r.code, 0) << r.erreurs;
    EXPECT_EQ(r.sortie, VERIFICATION);
    EXPECT_EQ(compter(c.appels(), "apt-get"), 0);
    EXPECT_EQ(compter(c.appels(), "dpkg-query -W"), 1);  // one inspection of the whole list
    EXPECT_FALSE(fs::exists(c.racine / ".vistrel-setup.lock"));
    EXPECT_FALSE(fs::exists(c.racine / "logs"));
}

TEST(Installateur, LesManquantsInstallesUneFois) {
    Caisse c;
    ecrire(c.faux / "installes", "alpha\n");
    fs::create_directories(c.racine / "logs");
    ecrire(c.journal(), std::string(2'000'001, 'a'));
    ecrire(c.racine / "logs" / "installation.previous.log", "ancien");
    const auto r = c.lancer();
    EXPECT_EQ(r.code, 0) << r.sortie << r.erreurs;
    EXPECT_EQ(r.sortie, std::string(VERIFICATION) + "[VISTREL_SETUP] Installation automatique : beta, gamma+x…\n" +
                            "[VISTREL_SETUP] Composants prêts. Démarrage du logiciel…\n");
    const std::string appels = c.appels();
    EXPECT_NE(appels.find("sudo apt-get\napt-get update -qq\n"), std::string::npos) << appels;
    EXPECT_NE(appels.find("sudo env\napt-get install -y --no-install-recommends beta gamma+x\n"), std::string::npos)
        << appels;
    EXPECT_EQ(compter(appels, "apt-get install"), 1);
    // The old log moved aside once it passed 2,000,000 bytes; each child after its header.
    EXPECT_EQ(fs::file_size(c.racine / "logs" / "installation.previous.log"), 2'000'001u);
    EXPECT_EQ(lire(c.journal()), "\n--- Preparation du moteur ---\napt-get update : DEBIAN_FRONTEND=\n"
                                 "\n--- Preparation du moteur ---\napt-get install : DEBIAN_FRONTEND=noninteractive\n");
    EXPECT_EQ(lire(c.racine / ".vistrel-setup.lock"), "0");

    // Exactly 2,000,000 bytes stay for the first child; its lines then pass the size, and the
    // second child starts a new log. The log goes to the data folder when one is named.
    Caisse d;
    ecrire(d.faux / "installes", "alpha\nbeta\n");
    fs::create_directories(d.racine / "logs");
    ecrire(d.journal(), std::string(2'000'000, 'b'));
    EXPECT_EQ(d.lancer().code, 0);
    EXPECT_EQ(lire(d.racine / "logs" / "installation.previous.log").substr(1'999'999),
              "b\n--- Preparation du moteur ---\napt-get update : DEBIAN_FRONTEND=\n");
    EXPECT_EQ(lire(d.journal()), "\n--- Preparation du moteur ---\napt-get install : DEBIAN_FRONTEND=noninteractive\n");
    ecrire(d.faux / "installes", "alpha\n");
    ::setenv("VISTREL_DATA_DIR", (d.d.chemin / "donnees").c_str(), 1);
    EXPECT_EQ(d.lancer().code, 0);
    EXPECT_TRUE(fs::exists(d.d.chemin / "donnees" / "logs" / "installation.log"));
}

TEST(Installateur, EchecsEtRefus) {
    struct Cas {
        const char* mode;
        std::string phrase;
    };
    const std::vector<Cas> cas = {
        {"echec", "Installation automatique impossible. Vérifiez Internet et l'accès au dossier, puis relancez le "
                  "logiciel. Détails : "},
        {"bloque", "Installation trop longue. Vérifiez Internet et relancez. Détails : "},
        {"incomplet", "Installation incomplète. Consultez logs/installation.log puis relancez."},
    };
    for (const auto& k : cas) {
        Caisse c;
        ::setenv("VISTREL_SETUP_DELAI_S", "1", 1);
        ecrire(c.faux / "installes", "alpha\nbeta\n");
        ecrire(c.faux / "mode", k.mode);
        const double debut = vistrel::monotone_s();
        const auto r = c.lancer();
        EXPECT_LT(vistrel::monotone_s() - debut, 10.0) << k.mode;
        EXPECT_EQ(r.code, 2) << k.mode;
        std::string attendu = "[VISTREL_SETUP] ERROR : " + k.phrase;
        if (k.phrase.back() == ' ') attendu += c.journal().string();
        EXPECT_NE(r.sortie.find(attendu + "\n"), std::string::npos) << r.sortie;
        EXPECT_TRUE(r.erreurs.empty()) << r.erreurs;
    }
    {
        Caisse c;
        ecrire(c.faux / "installes", "alpha\nbeta\n");
        ecrire(c.faux / "mode", "echec");
        c.lancer();
        EXPECT_NE(lire(c.journal()).find("E: Impossible de trouver le paquet"), std::string::npos);
    }
}

TEST(Installateur, ManifesteInvalide) {
    for (const std::string ligne : {"libfoo (>= 1.2)", "libfoo=1.2", "lib foo", "Libfoo", "libfoo:amd64"}) {
        Caisse c("alpha\n" + ligne + "\n");
        const auto r = c.lancer();
        EXPECT_EQ(r.code, 2) << ligne;
        EXPECT_EQ(r.sortie, "[VISTREL_SETUP] ERROR : Manifeste des dépendances invalide : " + ligne + "\n");
        EXPECT_EQ(compter(c.appels(), "apt-get"), 0);
    }
}

TEST(Installateur, Inspection) {
    Caisse c;
    ecrire(c.faux / "installes", "alpha\nbeta reinstreq\n");
    auto r = c.lancer({"--check"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.sortie, "{\"missing\": [\"beta\", \"gamma+x\"], \"constraints\": [], \"repair\": true}\n");
    EXPECT_EQ(compter(c.appels(), "apt-get"), 0);
    // With a further argument it installs, the damaged package reinstalled.
    r = c.lancer({"--check", "encore"});
    EXPECT_EQ(r.code, 0) << r.sortie;
    EXPECT_NE(c.appels().find("apt-get install -y --no-install-recommends --reinstall beta gamma+x"), std::string::npos);
    r = c.lancer({"--check"});
    EXPECT_EQ(r.sortie, "{\"missing\": [], \"constraints\": [], \"repair\": false}\n");
}

TEST(Installateur, DeuxLancementsEnsemble) {
    Caisse c;
    ecrire(c.faux / "installes", "alpha\n");
    ecrire(c.faux / "mode", "lent");
    ResultatProcessus premier, second;
    std::thread a([&] { premier = c.lancer(); });
    // The second starts once the first holds the lock and installs.
    const double fin = vistrel::monotone_s() + 20.0;
    while (c.appels().find("apt-get install") == std::string::npos && vistrel::monotone_s() < fin)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second = c.lancer();
    a.join();
    EXPECT_EQ(premier.code, 0) << premier.sortie;
    EXPECT_EQ(second.code, 0) << second.sortie;
    EXPECT_EQ(second.sortie, std::string(VERIFICATION) + "[VISTREL_SETUP] Une autre installation est en cours…\n");
    EXPECT_EQ(compter(c.appels(), "apt-get install"), 1);
}

TEST(Installateur, VerrouTenuJusquAuDelai) {
    Caisse c;
    ecrire(c.faux / "installes", "alpha\n");
    const int fd = ::open((c.racine / ".vistrel-setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "xy", 2), 2);  // a lock file that holds something keeps it
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ::setenv("VISTREL_SETUP_ATTENTE_S", "0", 1);
    auto r = c.lancer();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.sortie, std::string(VERIFICATION) +
                            "[VISTREL_SETUP] ERROR : Une autre préparation est encore en cours. Réessayez après sa "
                            "fermeture.\n");
    ::setenv("VISTREL_SETUP_ATTENTE_S", "1", 1);
    r = c.lancer();
    EXPECT_EQ(compter(r.sortie, "Une autre installation est en cours…"), 1);
    EXPECT_EQ(r.code, 2);
    ::close(fd);
    EXPECT_EQ(lire(c.racine / ".vistrel-setup.lock"), "xy");
    EXPECT_EQ(compter(c.appels(), "apt-get"), 0);
}
