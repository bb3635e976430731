/*
 * Checks how config::load_config reads a YAML configuration: which texts it refuses and with what
 * error type and message, which values it converts, and what it logs. Tests share a fixture that
 * moves the process into a scratch directory, writes config.yaml there and loads it by relative
 * name. Most go through a helper that turns a raised error into its message, so that tables of
 * cases can be compared as plain strings. Others load directly and look at the returned Json or at
 * the captured log lines.
 */
#include "vistrel/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

// Smallest text the tests treat as acceptable: every required section, a max_speed, and autostart
// off so that no ptz.host is needed. Tests derive variants by find and replace on exact substrings
// with hard-coded lengths (14 for "max_speed: 0.5", 16 for "{backend: visca}"). Rewording it makes
// find return npos, and replace then throws std::out_of_range.
const std::string BASE =
    "video: {autostart: false}\nptz: {backend: visca}\ndetection: {}\ntracking: {}\n"
    "framing: {max_speed: 0.5}\npid: {}\ntarget: {}\ndisplay: {}\n";

class Config : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dossier = fs::temp_directory_path() / ("vistrel-config-" + std::to_string(::getpid()));
        fs::create_directories(dossier);
        precedent = fs::current_path();
        // Messages quote the path as given, so working inside the directory lets the tests expect
        // a bare "config.yaml".
        fs::current_path(dossier);
    }
    void TearDown() override {
        // Must come before the removal: otherwise the process would be left in a deleted
        // directory, and the next SetUp could not read its current path.
        fs::current_path(precedent);
        fs::remove_all(dossier);
    }
    void ecrire(const std::string& texte, const std::string& nom = "config.yaml") {
        // Binary mode keeps the bytes exactly as written, including the invalid UTF-8 case. The
        // temporary stream closes at the end of this statement, so the file is complete before
        // anyone loads it, and each call replaces the previous content.
        std::ofstream(nom, std::ios::binary) << texte;
    }
    // The message of the error raised, or "" when none.
    template <typename E>
    std::string refus(const std::string& texte) {
        ecrire(texte);
        try {
            // Only E and types derived from it are caught. Any other exception escapes and fails
            // the test, so the template argument is itself an assertion about the error type.
            config::load_config("config.yaml");
        } catch (const E& e) {
            return e.what();
        }
        return "";
    }
    fs::path dossier, precedent;
    essai::CaptureJournal capture;
};

TEST_F(Config, FichierAbsentVideMalFormeOuSansConfiguration) {
    EXPECT_THROW(config::load_config("absente.yaml"), ErreurFichierIntrouvable);
    try {
        config::load_config("absente.yaml");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Config introuvable : absente.yaml");
    }
    struct Cas {
        std::string texte;
        std::string debut;
    };
    // A file of zero bytes and one holding only comments are told apart: the second parses, but to
    // an empty document. The expected texts are prefixes, since the malformed cases end with
    // details that vary with the fault.
    const Cas cas[] = {
        {"", "config.yaml est vide — restaurer le fichier de configuration"},
        {"# rien\n\n", "config.yaml ne contient pas de configuration exploitable (lu : document vide)"},
        {"- a\n- b\n", "config.yaml ne contient pas de configuration exploitable (lu : liste)"},
        {"bonjour\n", "config.yaml ne contient pas de configuration exploitable (lu : texte)"},
        {"42\n", "config.yaml ne contient pas de configuration exploitable (lu : nombre)"},
        {"a: [1, 2\n", "config.yaml est mal formé : "},
        {"a: 1\n---\nb: 2\n", "config.yaml est mal formé : "},
        {"a: !!python/object:os.system x\n", "config.yaml est mal formé : "},
        {"video: {}\ndisplay: {}\nptz: {}\n", "Sections manquantes dans config.yaml : detection, tracking, framing, pid, target"},
        {"a: \xff\xfe\n", "le fichier n'est pas en UTF-8 valide"},
    };
    for (auto& c : cas) {
        std::string m = refus<ErreurValeur>(c.texte);
        // rfind with position 0 can only match at index 0, which makes this a starts-with test.
        EXPECT_EQ(m.rfind(c.debut, 0), 0u) << "«" << c.texte << "» → «" << m << "»";
    }
}

// The absent sections come out in a fixed order, video ahead of pid, separated by a comma and a
// space.
TEST_F(Config, OrdreDesSectionsManquantes) {
    EXPECT_EQ(refus<ErreurValeur>("ptz: {}\ndetection: {}\ntracking: {}\nframing: {max_speed: 1}\ntarget: {}\ndisplay: {}\n"),
              "Sections manquantes dans config.yaml : video, pid");
}

TEST_F(Config, VitesseMaximale) {
    struct Cas {
        std::string valeur;
        std::string refus;  // "" when accepted
    };
    // The accepted range excludes 0 and includes 1. Quoted numbers are converted, and true passes
    // too. NaN needs its own cases because every ordered comparison with it is false, so a test
    // such as v <= 0 || v > 1 would let it through. Refused values are printed as floats: 0 shows
    // as 0.0.
    const Cas cas[] = {
        {"1", ""},
        {"0.5", ""},
        {"'0.5'", ""},
        {"true", ""},
        {"0", "framing.max_speed doit être dans ]0, 1] (=0.0)"},
        {"2", "framing.max_speed doit être dans ]0, 1] (=2.0)"},
        {"-0.1", "framing.max_speed doit être dans ]0, 1] (=-0.1)"},
        {".inf", "framing.max_speed doit être dans ]0, 1] (=inf)"},
        {".nan", "framing.max_speed doit être dans ]0, 1] (=nan)"},
        {"'nan'", "framing.max_speed doit être dans ]0, 1] (=nan)"},
    };
    for (auto& c : cas) {
        std::string texte = BASE;
        texte.replace(texte.find("max_speed: 0.5"), 14, "max_speed: " + c.valeur);
        EXPECT_EQ(refus<ErreurValeur>(texte), c.refus) << c.valeur;
    }
    // The error type depends on the fault: text that is not a number is a value error, a list is a
    // type error, and a missing max_speed is a key error.
    std::string texte = BASE;
    texte.replace(texte.find("max_speed: 0.5"), 14, "max_speed: 'vite'");
    EXPECT_NE(refus<ErreurValeur>(texte), "");
    texte = BASE;
    texte.replace(texte.find("max_speed: 0.5"), 14, "max_speed: [1]");
    EXPECT_NE(refus<ErreurType>(texte), "") << "une liste n'est pas une erreur de configuration";
    texte = BASE;
    texte.replace(texte.find("{max_speed: 0.5}"), 16, "{}");
    EXPECT_NE(refus<ErreurCle>(texte), "");
}

TEST_F(Config, HoteRequisPourUneCameraReseauDemarreeSeule) {
    struct Cas {
        std::string video, ptz;
        bool refuse;
    };
    // The first case has no autostart key and is still refused, so an absent key counts as true.
    // An empty host counts as missing. 'null' is quoted because a bare null would be the YAML null
    // instead of a backend name.
    const Cas cas[] = {
        {"{}", "{backend: visca}", true},
        {"{autostart: false}", "{backend: visca}", false},
        {"{autostart: true}", "{backend: onvif, host: ''}", true},
        {"{autostart: true}", "{backend: tessarine, host: 10.0.0.5}", false},
        {"{autostart: true}", "{backend: 'null'}", false},
        // Compared as the backend factory reads it: capitals name the same network backend.
        {"{autostart: true}", "{backend: VISCA}", true},
    };
    for (auto& c : cas) {
        std::string texte = "video: " + c.video + "\nptz: " + c.ptz +
                            "\ndetection: {}\ntracking: {}\nframing: {max_speed: 0.5}\npid: {}\ntarget: {}\ndisplay: {}\n";
        std::string m = refus<ErreurValeur>(texte);
        EXPECT_EQ(m == "ptz.host est requis pour démarrer automatiquement une caméra réseau", c.refuse) << texte << m;
    }
    EXPECT_NE(refus<ErreurCle>("video: {}\nptz: {}\ndetection: {}\ntracking: {}\nframing: {max_speed: 0.5}\npid: {}\ntarget: {}\ndisplay: {}\n"),
              "") << "backend absent avec autostart";
    // "framing:" with nothing after it is a null value: the key exists, so the section is not
    // reported missing, and the failure comes when max_speed is read from it.
    EXPECT_NE(refus<ErreurType>("video: {}\nptz: {}\ndetection: {}\ntracking: {}\nframing:\npid: {}\ntarget: {}\ndisplay: {}\n"), "")
        << "une section nulle passe la présence puis échoue";
}

TEST_F(Config, LatenceEtClesIgnoreesJournalisees) {
    struct Cas {
        std::string valeur;
        std::string avertissement;  // "" when none
    };
    // The threshold is exclusive and is compared before rounding: 300 is silent, while 300.4 warns
    // although the message shows 300. Quoted numbers are converted first.
    const Cas cas[] = {
        {"300", ""},
        {"300.4", "ptz.latency_ms = 300 ms : c'est beaucoup. Le suivi sera mou. Vérifie la valeur avec tools/measure_latency"},
        {"'450'", "ptz.latency_ms = 450 ms : c'est beaucoup. Le suivi sera mou. Vérifie la valeur avec tools/measure_latency"},
    };
    for (auto& c : cas) {
        // Without this, a warning from the previous case would still be found by the loop below.
        capture.vider();
        std::string texte = BASE;
        texte.replace(texte.find("{backend: visca}"), 16, "{backend: visca, latency_ms: " + c.valeur + "}");
        EXPECT_EQ(refus<ErreurValeur>(texte), "");
        std::string vu;
        for (auto& l : capture.lignes())
            if (l.niveau == journal::Niveau::WARNING) vu = l.message;
        EXPECT_EQ(vu, c.avertissement) << c.valeur;
    }
    capture.vider();
    std::string texte = BASE;
    texte.replace(texte.find("{max_speed: 0.5}"), 16, "{max_speed: 0.5, target_x: 0.5, deadzone_y: 0.1}");
    ecrire(texte);
    Json cfg = config::load_config("config.yaml");
    // The keys are reported as ignored but stay in the returned configuration.
    EXPECT_TRUE(cfg["framing"].contains("target_x"));
    EXPECT_TRUE(cfg["framing"].contains("deadzone_y"));
    int infos = 0;
    for (auto& l : capture.lignes())
        if (l.message == "framing.target_* / deadzone_* : clés ignorées (le cadrage se règle dans le volet Cadrage)") ++infos;
    // Two such keys are present, yet the message is logged once for the whole group.
    EXPECT_EQ(infos, 1);
}

TEST_F(Config, ValeursYamlConvertiesUneFois) {
    // BASE ends with a newline, so server becomes one more top-level section. 0x1F90 is 4096 +
    // 3840 + 144 = 8080. Unquoted yes becomes a boolean, the date stays text, and the numeric key
    // 3 becomes the string "3".
    ecrire(BASE + "server:\n  port: 0x1F90\n  host: '127.0.0.1'\n  nom: \"8137\"\n  actif: yes\n  rien: ~\n  liste: [1, 2.5, -.inf]\n"
                  "  date: 2024-01-02\n  clef_num:\n    3: trois\n");
    Json cfg = config::load_config("config.yaml");
    const Json& s = cfg["server"];
    EXPECT_EQ(s["port"], 8080);
    EXPECT_EQ(s["host"], "127.0.0.1");
    EXPECT_EQ(s["nom"], "8137") << "un scalaire entre guillemets reste un texte";
    EXPECT_EQ(s["actif"], true);
    EXPECT_TRUE(s["rien"].is_null());
    EXPECT_EQ(s["liste"][1], 2.5);
    EXPECT_TRUE(std::isinf(s["liste"][2].get<double>()));
    EXPECT_EQ(s["date"], "2024-01-02");
    EXPECT_EQ(s["clef_num"]["3"], "trois");
    // Order of the file kept.
    std::vector<std::string> cles;
    for (auto& [k, v] : cfg.items()) cles.push_back(k);
    // An object sorted by key would start with detection and end with video, so these two checks
    // catch a loss of insertion order.
    EXPECT_EQ(cles.front(), "video");
    EXPECT_EQ(cles.back(), "server");
}

TEST_F(Config, DossierALaPlaceDuFichier) {
    fs::create_directory("dossier.yaml");
    EXPECT_THROW(config::load_config("dossier.yaml"), ErreurOS);
    // EXPECT_THROW also accepts types derived from ErreurOS, so a second load makes sure the error
    // is not the missing-file one.
    try {
        config::load_config("dossier.yaml");
    } catch (const ErreurFichierIntrouvable&) {
        ADD_FAILURE() << "un dossier n'est pas un fichier absent";
    } catch (...) {
    }
}

}  // namespace

namespace {

TEST_F(Config, TextesHostilesRefusesCommeMalFormes) {
    // Each ends in an invalid-value error naming the file, never in an endless read or another kind.
    struct Cas {
        std::string texte, attendu;
    };
    // Several of these texts also lack the required sections, yet the malformed message is
    // expected: parsing must fail before sections are checked. The third is a valid configuration
    // followed by a second document. In the fifth, the alias refers to the list still being built,
    // which would never end if expanded.
    for (const Cas& c : std::vector<Cas>{
             {",", "config.yaml est mal formé : "},
             {"\"x\"\n,\n", "config.yaml est mal formé : "},
             {BASE + "---\na: 1\n", "config.yaml est mal formé : un seul document YAML est attendu"},
             {"a: &a [1]\nb: !!python/object:os.system {}\n", "config.yaml est mal formé : étiquette non prise en charge"},
             {"a: &x [*x]\n", "config.yaml est mal formé : "},
             {"a: {<<: 3}\n", "config.yaml est mal formé : « << » attend un dictionnaire"},
             {std::string(300, '[') + std::string(300, ']'), "config.yaml est mal formé : "},
         }) {
        EXPECT_EQ(refus<ErreurValeur>(c.texte).rfind(c.attendu, 0), 0u) << c.texte.substr(0, 40) << " -> " << refus<ErreurValeur>(c.texte);
    }
}

TEST_F(Config, AliasEnCascadeBornes) {
    // Nine levels of ten aliases each would build a billion values.
    std::string texte = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level lists the previous one ten times: a0 holds 10 values, a1 100, a2 1000. The text
    // itself stays under a few kilobytes, so a limit on file size cannot stop it; the values have
    // to be counted during expansion.
    for (int i = 1; i < 10; ++i) {
        std::string p = "*a" + std::to_string(i - 1);
        texte += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
        for (int k = 1; k < 10; ++k) texte += ", " + p;
        texte += "]\n";
    }
    EXPECT_NE(refus<ErreurValeur>(texte).find("trop de valeurs"), std::string::npos) << refus<ErreurValeur>(texte);
}

TEST_F(Config, FichierTropVolumineux) {
    // The padding is a 5 MiB comment after a valid configuration, so size is the only possible
    // reason to refuse it.
    EXPECT_NE(refus<ErreurValeur>(BASE + "# " + std::string(5u << 20, 'x') + "\n").find("config.yaml est trop volumineux"),
              std::string::npos);
}

TEST_F(Config, ScalairesAChiffresSoulignes) {
    struct Cas {
        std::string ecrit;
        Json attendu;
    };
    // Underscores are dropped before conversion, but a prefix with no digit left, as in 0x_, stays
    // text. A leading 0 means octal: 0_17 is 8 + 7 = 15. Integers too large for 64 bits become
    // floating point: the long hexadecimal value is 2^64, one more than an unsigned 64-bit integer
    // can hold.
    for (const Cas& c : std::vector<Cas>{{"0_", 0},
                                         {"-0_", 0},
                                         {"0x_", "0x_"},
                                         {"0b_", "0b_"},
                                         {"-0x_", "-0x_"},
                                         {"0x_1_0", 16},
                                         {"0b1_1", 3},
                                         {"0_17", 15},
                                         {"1_000", 1000},
                                         {"._", "._"},
                                         {"1_0.5", 10.5},
                                         {"0x1_0000_0000_0000_0000", 18446744073709551616.0},
                                         {"99999999999999999999", 1e20}}) {
        ecrire(BASE + "server: {v: " + c.ecrit + "}\n");
        Json cfg;
        // ASSERT stops the test here, since the comparison below needs a loaded configuration.
        ASSERT_NO_THROW(cfg = config::load_config("config.yaml")) << c.ecrit;
        EXPECT_EQ(cfg["server"]["v"], c.attendu) << c.ecrit;
    }
}

TEST_F(Config, ClesDeFusion) {
    // pid merges c before b, so smoothing is 3 from c, max_speed 0.5 comes from b, and its own
    // gain 7 replaces the 1 from c. In target the written key stands before the merge, in pid
    // after it: position does not matter. framing gets its required max_speed only through the
    // merge, which must therefore happen before validation.
    ecrire("video: {autostart: false}\nptz: {backend: visca}\ndetection: {}\ntracking: {}\n"
           "base: &b {max_speed: 0.5, smoothing: 2}\nautre: &c {smoothing: 3, gain: 1}\n"
           "framing: {<<: *b}\npid: {<<: [*c, *b], gain: 7}\ntarget: {smoothing: 9, <<: *b}\ndisplay: {}\n");
    Json cfg = config::load_config("config.yaml");
    EXPECT_EQ(cfg["framing"], Json::parse(R"({"max_speed": 0.5, "smoothing": 2})"));
    EXPECT_EQ(cfg["pid"]["smoothing"], 3) << "le premier dictionnaire de la liste l'emporte";
    EXPECT_EQ(cfg["pid"]["max_speed"], 0.5);
    EXPECT_EQ(cfg["pid"]["gain"], 7) << "une clé écrite l'emporte sur la fusion";
    EXPECT_EQ(cfg["target"]["smoothing"], 9);
    EXPECT_FALSE(cfg["pid"].contains("<<"));
    // A quoted "<<" is an ordinary key.
    ecrire(BASE + "server: {\"<<\": 1}\n");
    EXPECT_EQ(config::load_config("config.yaml")["server"]["<<"], 1);
}

}  // namespace

TEST_F(Config, MotorNumbersMustReadAsFiniteNumbers) {
    struct Cas {
        std::string ptz;
        std::string refus;  // "" when accepted
    };
    // Text that is no number, an infinity, a list and a decimal comma are refused, with the
    // offending value quoted in the message. Numeric text is accepted, and so are an empty string
    // and null.
    const Cas cas[] = {
        {"{backend: visca, fov_per_s_max: vite}", "ptz.fov_per_s_max doit être un nombre fini (=vite)"},
        {"{backend: visca, zoom_ratio: .inf}", "ptz.zoom_ratio doit être un nombre fini (=inf)"},
        {"{backend: visca, pan_min_deg: [1]}", "ptz.pan_min_deg doit être un nombre fini (=[1])"},
        {"{backend: visca, tilt_zero_deg: '12,5'}", "ptz.tilt_zero_deg doit être un nombre fini (=12,5)"},
        {"{backend: visca, fov_wide_deg: '62.5', zoom_units_s_max: 0.3, zoom_compensation: 1}", ""},
        {"{backend: visca, zoom_ratio: '', pan_range_deg: null}", ""},
    };
    for (const auto& c : cas) {
        // Autostart is off so that the absent host cannot raise its own error ahead of the one
        // under test.
        const std::string texte = "video: {autostart: false}\nptz: " + c.ptz +
                                  "\ndetection: {}\ntracking: {}\nframing: {max_speed: 0.5}\npid: {}\ntarget: {}\ndisplay: {}\n";
        EXPECT_EQ(refus<ErreurValeur>(texte), c.refus) << c.ptz;
    }
}
