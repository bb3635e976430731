// The engine as a user starts it: exit codes, external stops, the launcher, the crash log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pairs/enfant.hpp"

namespace fs = std::filesystem;
using essai::Enfant;

namespace {

const fs::path BUILD = VISTREL_BUILD_DIR;
const fs::path OUTILS = VISTREL_TEST_TOOLS_DIR;
const fs::path SOURCES = VISTREL_SOURCE_DIR;

// A page line as the engine log keeps it: the logger "regie", padded to its column.
std::string ligne_page(const std::string& texte) { return "regie" + std::string(24, ' ') + texte; }

std::string lire(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Moteur : public ::testing::Test {
protected:
    void SetUp() override {
        dossier = fs::temp_directory_path() / ("vistrel-moteur-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dossier);
        fs::create_directories(dossier);
        env = {"VISTREL_DATA_DIR=" + (dossier / "donnees").string(), "VISTREL_WATCH_STDIN="};
    }
    void TearDown() override { fs::remove_all(dossier); }

    std::vector<std::string> commande(const fs::path& programme, std::vector<std::string> args) {
        args.insert(args.begin(), programme.string());
        return args;
    }
    std::string journal() { return lire(dossier / "donnees" / "logs" / "vistrel.log"); }

    fs::path dossier;
    std::vector<std::string> env;
    const fs::path moteur = BUILD / "TessarineEngine";
    const fs::path essai = OUTILS / "moteur_essai";
    const std::string config = (SOURCES / "config.yaml").string();
};

TEST_F(Moteur, AideSurLaSortieStandardEtCodeZero) {
    Enfant e(commande(moteur, {"--help"}), env);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0);
    for (const char* t : {"usage: TessarineEngine", "Suivi PTZ automatique", "--config CONFIG", "fichier de configuration",
                          "backend PTZ simulé : rien n'est envoyé à la caméra", "--tracker TRACKER", "-v, --verbose"}) {
        EXPECT_NE(e.sortie().find(t), std::string::npos) << t;
    }
    EXPECT_FALSE(fs::exists(dossier / "donnees")) << "rien n'est journalisé avant l'analyse de la ligne de commande";
}

TEST_F(Moteur, LigneDeCommandeMalFormeeCodeDeux) {
    struct Cas {
        std::vector<std::string> args;
        std::string attendu;
    };
    for (const Cas& c : std::vector<Cas>{{{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
                                         {{"--inconnu"}, "unrecognized arguments: --inconnu"},
                                         {{"--config"}, "argument --config: expected one argument"}}) {
        Enfant e(commande(moteur, c.args), env);
        EXPECT_EQ(e.attendre(essai::BORNE_S), 2);
        EXPECT_NE(e.erreurs().find("usage: TessarineEngine"), std::string::npos);
        EXPECT_NE(e.erreurs().find(c.attendu), std::string::npos) << e.erreurs();
    }
}

TEST_F(Moteur, ConfigurationAbsenteCodeDeuxApresLeJournal) {
    Enfant e(commande(moteur, {"--config", "absente.yaml"}), env, dossier.string());
    EXPECT_EQ(e.attendre(essai::BORNE_S), 2);
    std::string j = journal();
    auto pos_journal = j.find("Journal : ");
    auto pos_config = j.find("Configuration : Config introuvable : absente.yaml");
    ASSERT_NE(pos_journal, std::string::npos) << j;
    ASSERT_NE(pos_config, std::string::npos) << j;
    EXPECT_LT(pos_journal, pos_config);
    EXPECT_NE(j.find("ERROR   main                         Configuration : "), std::string::npos) << j;
}

TEST_F(Moteur, SigtermArretPropreCodeZero) {
    Enfant e(commande(moteur, {"--config", config, "--no-server"}), env);
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    EXPECT_NE(journal().find("Arrêt demandé (signal SIGTERM)"), std::string::npos);
    EXPECT_EQ(journal().find("arrêt immédiat"), std::string::npos);
    // The page says which stop it was, never the page's own words.
    EXPECT_NE(journal().find(ligne_page("Arrêt demandé (signal SIGTERM)")), std::string::npos) << journal();
    EXPECT_EQ(journal().find("Arrêt demandé depuis l'interface"), std::string::npos) << journal();
}

TEST_F(Moteur, FinDeStdinSurveilleeSeulementAvecUn) {
    {
        auto env1 = env;
        env1.push_back("VISTREL_WATCH_STDIN=1");
        Enfant e(commande(moteur, {"--config", config, "--no-server"}), env1);
        ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
        e.ecrire_stdin("des données lues puis jetées\n");
        e.fermer_stdin();
        EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
        EXPECT_NE(journal().find("Arrêt demandé (fin de stdin : l'interface a disparu)"), std::string::npos);
        EXPECT_NE(journal().find(ligne_page("Arrêt demandé (fin de stdin : l'interface a disparu)")), std::string::npos)
            << journal();
        EXPECT_EQ(journal().find("Arrêt demandé depuis l'interface"), std::string::npos) << journal();
    }
    for (const char* valeur : {"true", " 1", "yes"}) {
        auto env2 = env;
        env2.push_back(std::string("VISTREL_WATCH_STDIN=") + valeur);
        Enfant e(commande(moteur, {"--config", config, "--no-server"}), env2);
        ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
        e.fermer_stdin();
        EXPECT_EQ(e.attendre(0.7), -1) << "la fin de stdin ne doit rien arrêter avec " << valeur;
    }
}

TEST_F(Moteur, ArretBloqueForceLaSortieApresLeDelai) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=bloque");
    env1.push_back("VISTREL_ARRET_EXTERNE_S=1");
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1);
    EXPECT_NE(journal().find("Arrêt propre bloqué depuis 1 s : arrêt immédiat du moteur"), std::string::npos) << journal();
}

TEST_F(Moteur, SecondSignalPendantUnArretBloque) {
    struct Cas {
        int premier, second;
        int code;
    };
    // A second Ctrl-C cuts a hung stop as a second stop signal does.
    for (Cas c : {Cas{SIGTERM, SIGTERM, 143}, Cas{SIGTERM, SIGHUP, 129}, Cas{SIGINT, SIGINT, 130}}) {
        SCOPED_TRACE(c.code);
        auto env1 = env;
        env1.push_back("ESSAI_MODE=bloque");
        env1.push_back("VISTREL_ARRET_EXTERNE_S=30");
        Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
        ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
        e.signal(c.premier);
        ASSERT_TRUE(e.attendre_texte("Arrêt bloqué pour l'essai", essai::BORNE_S));
        e.signal(c.second);
        EXPECT_EQ(e.attendre(essai::BORNE_S), c.code) << e.erreurs();
    }
}

TEST_F(Moteur, SignalApresLaFinDeStdin) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=bloque");
    env1.push_back("VISTREL_WATCH_STDIN=1");
    env1.push_back("VISTREL_ARRET_EXTERNE_S=30");
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.fermer_stdin();
    ASSERT_TRUE(e.attendre_texte("Arrêt bloqué pour l'essai", essai::BORNE_S));
    EXPECT_NE(e.erreurs().find("Arrêt demandé (fin de stdin : l'interface a disparu)"), std::string::npos);
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 143);
}

TEST_F(Moteur, InterruptionClavierArretPropre) {
    Enfant e(commande(moteur, {"--config", config, "--no-server"}), env);
    // Ctrl-C is caught from the start; the engine runs once the stop signals are caught too.
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.signal(SIGINT);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0);
    EXPECT_NE(journal().find("Interruption clavier"), std::string::npos);
}

TEST_F(Moteur, ReglageDiffereDeLArretSurLeDisqueApresLaSortie) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=ecrivain");
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.signal(SIGTERM);
    // The writer waits 30 s: only the ordered stop's flush puts the setting on disk in time.
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    EXPECT_EQ(lire(dossier / "donnees" / "reglage-essai.txt"), "réglage planifié à l'arrêt");
    EXPECT_NE(journal().find("Application détruite"), std::string::npos) << "le garde ne possède pas l'application";
}

TEST_F(Moteur, SansEntreeStandardNiSurveillanceNiMessage) {
    auto env1 = env;
    env1.push_back("VISTREL_WATCH_STDIN=1");
    Enfant e(commande(moteur, {"--config", config, "--no-server"}), env1, {}, true);
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    const std::string j = journal();
    EXPECT_EQ(j.find("Surveillance de stdin"), std::string::npos) << j;
    EXPECT_EQ(j.find("fin de stdin"), std::string::npos) << j;
    EXPECT_NE(j.find("Arrêt demandé (signal SIGTERM)"), std::string::npos) << j;
    EXPECT_EQ(e.erreurs().find("Surveillance de stdin"), std::string::npos) << e.erreurs();
}

TEST_F(Moteur, InterruptionClavierAvantLaBoucle) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=lent");
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    ASSERT_TRUE(e.attendre_texte("Construction de l'application", essai::BORNE_S)) << e.erreurs();
    e.signal(SIGINT);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1) << e.erreurs();
    EXPECT_NE(e.erreurs().find("KeyboardInterrupt: Interruption clavier avant le démarrage du moteur"),
              std::string::npos)
        << e.erreurs();
    EXPECT_NE(journal().find("CRITICAL main                         Exception non gérée"), std::string::npos)
        << journal();
    EXPECT_EQ(journal().find("Interruption clavier\n"), std::string::npos) << "la boucle n'a pas tourné";
}

TEST_F(Moteur, SecondeInterruptionClavierCoupeUnDemarrageBloque) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=lent");
    env1.push_back("ESSAI_CONSTRUCTION_S=60");
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    ASSERT_TRUE(e.attendre_texte("Construction de l'application", essai::BORNE_S)) << e.erreurs();
    e.signal(SIGINT);
    ASSERT_TRUE(e.attendre_livraison(SIGINT, essai::BORNE_S));
    e.signal(SIGINT);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1) << e.erreurs();
    EXPECT_NE(e.erreurs().find("Interruption clavier : arrêt immédiat du moteur"), std::string::npos) << e.erreurs();
}

TEST_F(Moteur, EchecDeConstructionCodeUn) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=echec");
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1);
    EXPECT_NE(journal().find("main                         \nCaméra introuvable\n"), std::string::npos) << journal();
}

TEST_F(Moteur, LigneInterfaceSelonLaConfigurationEtLesOptions) {
    struct Cas {
        std::vector<std::string> options;
        std::string attendu;  // "" when the line must be absent
    };
    const Cas cas[] = {
        {{}, "Interface : http://127.0.0.1:8137"},
        {{"--port", "9000", "--host", "0.0.0.0"}, "Interface : http://0.0.0.0:9000"},
        {{"--port", "0", "--host", ""}, "Interface : http://127.0.0.1:8137"},
        {{"--no-server"}, ""},
    };
    for (auto& c : cas) {
        fs::remove_all(dossier / "donnees");
        auto env1 = env;
        env1.push_back("ESSAI_MODE=echec");
        auto args = c.options;
        args.insert(args.begin(), {"--config", config});
        Enfant e(commande(essai, args), env1);
        EXPECT_EQ(e.attendre(essai::BORNE_S), 1);
        std::string j = journal();
        if (c.attendu.empty()) {
            EXPECT_EQ(j.find("Interface : "), std::string::npos) << j;
        } else {
            EXPECT_NE(j.find(c.attendu), std::string::npos) << j;
        }
    }
}

TEST_F(Moteur, CrashLogReçoitLesPilesAvecLesNomsDeThreads) {
    auto env1 = env;
    env1.push_back("ESSAI_MODE=crash");
    {
        Enfant premier(commande(moteur, {"--config", "absente.yaml"}), env);
        EXPECT_EQ(premier.attendre(essai::BORNE_S), 2);
    }
    Enfant e(commande(essai, {"--config", config, "--no-server"}), env1);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 128 + SIGSEGV);
    std::string crash = lire(dossier / "donnees" / "logs" / "crash.log");
    std::size_t entetes = 0;
    for (auto p = crash.find("\n=== session "); p != std::string::npos; p = crash.find("\n=== session ", p + 1)) ++entetes;
    EXPECT_EQ(entetes, 2u) << crash;
    EXPECT_NE(crash.find("Fatal error: Segmentation fault"), std::string::npos) << crash;
    EXPECT_NE(crash.find("\"cam-essai-crash\""), std::string::npos) << crash;
    EXPECT_NE(crash.find("\"arret-externe\""), std::string::npos) << "les autres threads aussi\n" << crash;
}

TEST_F(Moteur, LanceurSansBibliotheque) {
    fs::copy_file(moteur, dossier / "TessarineEngine");
    Enfant e(commande(dossier / "TessarineEngine", {"--help"}), env);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1);
    EXPECT_EQ(e.erreurs(), "Moteur incomplet : vistrel_main introuvable dans " + dossier.string() + "\n");
}

TEST_F(Moteur, LanceurPasseLesArgumentsEtRendLeCode) {
    fs::copy_file(moteur, dossier / "TessarineEngine");
    fs::copy_file(OUTILS / "factice" / "vistrel_main.so", dossier / "vistrel_main.so");
    // The first suffix wins: a broken second candidate is never loaded.
    std::ofstream(dossier / "vistrel_main.so.0") << "pas une bibliothèque";
    Enfant e(commande(dossier / "TessarineEngine", {"a", "b", "c"}), env);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 10);
}

TEST_F(Moteur, LanceurEndortLePoolDeCalculSaufChoixDeLUtilisateur) {
    fs::copy_file(moteur, dossier / "TessarineEngine");
    fs::copy_file(OUTILS / "factice" / "vistrel_main.so", dossier / "vistrel_main.so");
    // Whatever this test program was started with, the child begins without either rule.
    const char* avant_politique = std::getenv("OMP_WAIT_POLICY");
    const char* avant_tours = std::getenv("GOMP_SPINCOUNT");
    const std::string politique = avant_politique ? avant_politique : "";
    const std::string tours = avant_tours ? avant_tours : "";
    ::unsetenv("OMP_WAIT_POLICY");
    ::unsetenv("GOMP_SPINCOUNT");
    struct Cas {
        std::vector<std::string> env;
        std::string attendu;
    };
    const std::vector<Cas> cas = {
        {{}, "OMP_WAIT_POLICY=PASSIVE\nGOMP_SPINCOUNT=(absent)\n"},
        {{"OMP_WAIT_POLICY=ACTIVE"}, "OMP_WAIT_POLICY=ACTIVE\nGOMP_SPINCOUNT=(absent)\n"},
        {{"GOMP_SPINCOUNT=1000"}, "OMP_WAIT_POLICY=(absent)\nGOMP_SPINCOUNT=1000\n"},
    };
    for (const auto& c : cas) {
        auto e_env = env;
        e_env.insert(e_env.end(), c.env.begin(), c.env.end());
        Enfant e(commande(dossier / "TessarineEngine", {}), e_env);
        EXPECT_EQ(e.attendre(essai::BORNE_S), 7);
        EXPECT_EQ(e.sortie(), c.attendu) << (c.env.empty() ? "" : c.env[0]);
    }
    if (avant_politique) ::setenv("OMP_WAIT_POLICY", politique.c_str(), 1);
    if (avant_tours) ::setenv("GOMP_SPINCOUNT", tours.c_str(), 1);
}

}  // namespace
