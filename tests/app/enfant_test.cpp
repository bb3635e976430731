// The engine as a user starts it, on a free port of 127.0.0.1: the interface first, the timed
// steps, the status, the model failure reported, the ordered stop; and the inputs that stop it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pairs/enfant.hpp"
#include "pairs/navigateur.hpp"
#include "pairs/ports.hpp"
#include "server/client_web.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"

namespace {

namespace fs = std::filesystem;
using essai::Enfant;

// Starts the built engine as a child process and judges it from outside: by its HTTP and WebSocket
// answers, its exit code and the journal it leaves in the data folder. The fixture gives each test
// a folder and a port, writes the YAML configuration and builds the command line and environment
// that Enfant runs. A normal run goes in order: prepare the files, start, wait for a status or a
// text, send SIGTERM, wait for code 0, then read the journal once nothing more is written to it.
// Runs that must fail get no signal and are expected to end by themselves with code 1.
const fs::path BUILD = VISTREL_BUILD_DIR;
// Shared by both sides: env() hands it to the engine and get() sends it back as a bearer token.
// Its 43 characters respect the rule quoted in the invalid key case below, 32 to 128 letters,
// digits, "_" or "-".
const std::string CLE = "cle-d-essai-de-l-interface-0123456789abcdef";

// A file that cannot be opened gives "", so a search for a required text then fails, while a check
// that a text is absent passes.
std::string lire(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One HTTP exchange on 127.0.0.1; the whole answer, "" when nothing answers.
std::string get(int port, const std::string& chemin, bool cle = false) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each recv to two seconds, so that an engine that accepts the connection and then says
    // nothing cannot block the test.
    timeval t{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return {};
    }
    std::string r = "GET " + chemin + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (cle) r += "Authorization: Bearer " + CLE + "\r\n";
    // Asks the server to close after its answer. The loop below reads until the end of the
    // connection, and on one kept open it would end only at the receive timeout.
    r += "Connection: close\r\n\r\n";
    (void)::send(s, r.data(), r.size(), MSG_NOSIGNAL);
    std::string reponse;
    char tampon[4096];
    for (;;) {
        ssize_t n = ::recv(s, tampon, sizeof tampon, 0);
        // Zero is the server's close, a negative value an error or the timeout. In each case what
        // has already arrived is returned, so an answer can be partial.
        if (n <= 0) break;
        reponse.append(tampon, static_cast<std::size_t>(n));
    }
    ::close(s);
    return reponse;
}

// The body starts after the first blank line, four characters long as "\r\n\r\n". Without that
// line the answer is incomplete or empty, and the body is "".
std::string corps(const std::string& reponse) {
    auto p = reponse.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reponse.substr(p + 4);
}

// Gives each test its own folder and port. The helpers read both members when they are called, so
// a test that changes the port must do so before it calls config().
class Enfants : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's folder. What an earlier run left under the same name is removed first.
        dossier = fs::temp_directory_path() / ("vistrel-app-enfant-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dossier);
        fs::create_directories(dossier);
        port = essai::port_libre();
    }
    void TearDown() override { fs::remove_all(dossier); }

    // A configuration with `serveur` as its server section (the port is added), `reste` after.
    fs::path config(const std::string& serveur = "", const std::string& reste = "",
                    const std::string& video = "video:\n  source: file\n  autostart: false\n") const {
        const fs::path p = dossier / "config.yaml";
        std::ofstream f(p);
        // The text of `serveur` continues the server section, so its lines need a two-space
        // indent; `reste` comes last and holds whole sections starting at the margin. The quotes
        // around "null" make YAML read a string and not an absent value.
        f << "server:\n  host: 127.0.0.1\n  port: " << port << "\n" << serveur
          << video << "ptz:\n  backend: \"null\"\n"
             "detection:\n  model: absent.pt\n  conf: 0.35\n  iou: 0.5\n  device: cpu\n"
             "tracking:\n  type: bytetrack\n  with_reid: false\nframing:\n  max_speed: 0.8\n"
             "pid:\n  pan:\n    kp: 0.9\ntarget:\n  mode: auto\ndisplay:\n  enabled: false\n"
          << reste;
        return p;
    }
    // Keeps the data, and so the journal, inside the test's folder. The models folder is only
    // named here: it exists when the test has created it.
    std::vector<std::string> env(const std::string& cle = CLE) const {
        return {"VISTREL_DATA_DIR=" + (dossier / "donnees").string(), "VISTREL_WATCH_STDIN=",
                "VISTREL_WEB_TOKEN=" + cle, "VISTREL_BUNDLED_MODELS=" + (dossier / "modeles").string()};
    }
    std::vector<std::string> commande(const fs::path& cfg) const {
        return {(BUILD / "TessarineEngine").string(), "--config", cfg.string()};
    }
    std::string journal() const { return lire(dossier / "donnees" / "logs" / "vistrel.log"); }

    // Polls /api/state until its status is `attendu`.
    bool attendre_statut(const std::string& attendu, double delai_s) const {
        // The deadline is checked between requests, so a slow last request can carry the return a
        // little past it. A steady clock is not moved by a change of the system time.
        const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
        while (std::chrono::steady_clock::now() < fin) {
            const std::string c = corps(get(port, "/api/state", true));
            if (!c.empty()) {
                try {
                    // An answer that is not JSON, or is cut short, throws and counts as "not yet":
                    // early in the start this is expected. An answer without a status gives "",
                    // which matches no status awaited here.
                    if (vistrel::Json::parse(c).value("status", "") == attendu) return true;
                } catch (...) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A one-second clip of a generated pattern.
    fs::path clip() const {
        const fs::path chemin = dossier / "mire.mp4";
        // 25 frames at 25 per second make the one second. A failed ffmpeg is recorded as a test
        // failure with its error output, but the path is returned all the same.
        auto r = vistrel::executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=64x48:rate=25", "-frames:v", "25", "-c:v", "libx264",
                                             "-pix_fmt", "yuv420p", chemin.string()},
                                            60.0);
        EXPECT_EQ(r.code, 0) << r.erreurs;
        return chemin;
    }

    // The shipped configuration on this test's port, its simulated camera playing `mire`; empty
    // when the shipped file no longer has the lines replaced.
    fs::path config_livree(const fs::path& mire) const {
        std::string texte = lire(fs::path(VISTREL_SOURCE_DIR) / "config.yaml");
        for (const auto& [avant, apres] :
             {std::pair<std::string, std::string>{"port: 8137", "port: " + std::to_string(port)},
              {"url: assets/demo.mp4", "url: " + mire.string()}}) {
            // Only the first occurrence is replaced, for example "port: 8137" by "port: " and this
            // test's port. When the text is gone, the empty path makes the caller stop, instead of
            // starting an engine on the shipped port.
            const auto p = texte.find(avant);
            EXPECT_NE(p, std::string::npos) << avant;
            if (p == std::string::npos) return {};
            texte.replace(p, avant.size(), apres);
        }
        const fs::path cfg = dossier / "config.yaml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the engine reads it.
        std::ofstream(cfg) << texte;
        return cfg;
    }

    fs::path dossier;
    int port = 0;
};

TEST_F(Enfants, CarnetVideInterfaceEnAttentePuisArretPropre) {
    // The folder exists but stays empty, which leads to the missing sound model expected at the
    // end of this test.
    fs::create_directories(dossier / "modeles");
    Enfant e(commande(config()), env());
    ASSERT_TRUE(e.attendre_texte("Serveur prêt", essai::BORNE_S)) << e.erreurs();
    ASSERT_TRUE(attendre_statut("attente", essai::BORNE_S)) << e.erreurs();
    EXPECT_NE(get(port, "/health").find("200 OK"), std::string::npos);
    ASSERT_TRUE(e.attendre_texte("Suivi indisponible : ", essai::BORNE_S)) << e.erreurs();
    // Until the engine has installed its handler, SIGTERM would kill it outright, with neither an
    // ordered stop nor code 0.
    ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S));
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    const std::string j = journal();
    // Each step must leave two lines: one ending in "…" when it begins, and one marked "⏱"
    // followed by a dash when it is done.
    for (const char* etape : {"serveur web", "liaison PTZ", "bibliothèques natives", "ouverture des caméras", "son"}) {
        EXPECT_NE(j.find(std::string("Démarrage : ") + etape + "…"), std::string::npos) << etape;
        EXPECT_NE(j.find(std::string("⏱ Démarrage : ") + etape + " — "), std::string::npos) << etape;
    }
    // The interface comes first, the libraries before the cameras.
    EXPECT_LT(j.find("⏱ Démarrage : serveur web"), j.find("Démarrage : liaison PTZ…"));
    // The "…" picks the line that begins the step, as the timed line has a dash there. The loop
    // above has already checked that both texts exist: a missing second one would give npos, the
    // largest value, and satisfy this comparison.
    EXPECT_LT(j.find("⏱ Démarrage : bibliothèques natives"), j.find("Démarrage : ouverture des caméras…"));
    const auto arret = j.find("Arrêt…");
    ASSERT_NE(arret, std::string::npos) << j;
    // The search starts at the stop line, so the end has to be written after it.
    EXPECT_NE(j.find("Terminé", arret), std::string::npos) << j;
    EXPECT_EQ(j.find("arrêt immédiat"), std::string::npos) << j;
    // An installed engine never fetches the sound model: the page says to reinstall.
    EXPECT_NE(j.find("Détection parole / chant indisponible : Modèle audio absent de l'installation : réinstallez le logiciel."),
              std::string::npos)
        << j;
}

TEST_F(Enfants, SourceConfigureeOuverteAuDemarrage) {
    const fs::path mire = clip();
    // With autostart on, the engine must open this clip without any command from a page.
    const std::string video = "video:\n  source: file\n  url: " + mire.string() + "\n  autostart: true\n";
    Enfant e(commande(config("", "ambiance:\n  enabled: false\n", video)), env());
    ASSERT_TRUE(attendre_statut("actif", essai::BORNE_S)) << e.erreurs();
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    const std::string j = journal();
    const std::string label = "Fichier " + mire.filename().string();
    // The same label is searched in two lines, "Ouverture de Fichier mire.mp4…" and then "Source :
    // Fichier mire.mp4", to show that the opening is announced before the source is in place.
    const auto ouverture = j.find("Ouverture de " + label + "…");
    const auto source = j.find("Source : " + label);
    ASSERT_NE(ouverture, std::string::npos) << j;
    ASSERT_NE(source, std::string::npos) << j;
    EXPECT_LT(ouverture, source) << "chargement puis actif";
    EXPECT_NE(j.find("Source branchée sur la régie : " + label), std::string::npos) << j;
}

TEST_F(Enfants, CameraDuCarnetOuverteAuDemarrage) {
    const fs::path mire = clip();
    fs::create_directories(dossier / "donnees");
    {
        // The store lives in its own block so that it is gone before the engine opens the same
        // file.
        vistrel::store::CameraStore carnet(dossier / "donnees" / "cameras.json",
                                           std::make_shared<vistrel::store::CoffreMemoire>());
        carnet.add("Mire", vistrel::Json{{"source", "file"}, {"url", mire.string()}});
    }
    // The default video section has autostart off, so the active status has to come from the
    // camera saved above.
    Enfant e(commande(config("", "ambiance:\n  enabled: false\n")), env());
    ASSERT_TRUE(attendre_statut("actif", essai::BORNE_S)) << e.erreurs();
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    const std::string j = journal();
    EXPECT_NE(j.find("Régie : 1 caméra(s)"), std::string::npos) << j;
    EXPECT_NE(j.find("Terminé"), std::string::npos) << j;
}

TEST_F(Enfants, PortPrisArretDansLOrdre) {
    // The test takes the port itself and keeps listening on it for the whole run, so the engine's
    // own bind fails.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int oui = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    Enfant e(commande(config("", "ambiance:\n  enabled: false\n")), env());
    // Stopped in order, yet a failed run: a supervisor tells it from a normal end.
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1) << e.erreurs();
    ::close(s);
    const std::string j = journal();
    // The ready line is written even though the port is taken, so by itself it does not prove that
    // the interface is being served. The failure has to follow it.
    const auto pret = j.find("Serveur prêt");
    const auto impossible = j.find("Interface web impossible (");
    ASSERT_NE(pret, std::string::npos) << j;
    ASSERT_NE(impossible, std::string::npos) << j;
    EXPECT_LT(pret, impossible);
    EXPECT_NE(j.find(") — arrêt", impossible), std::string::npos) << j;
    // The stop's own line names the failure; nobody asked for it.
    const auto cause = j.find("Arrêt du moteur : interface web impossible (", impossible);
    ASSERT_NE(cause, std::string::npos) << j;
    EXPECT_NE(j.find("Address already in use", cause), std::string::npos) << j;
    EXPECT_EQ(j.find("Arrêt demandé"), std::string::npos) << j;
    // From here the search looks for the failure a second time, after the end line: the cause has
    // to be repeated there.
    const auto termine = j.find("Terminé", impossible);
    ASSERT_NE(termine, std::string::npos) << j;
    EXPECT_NE(j.find("Arrêt du moteur : interface web impossible (", termine), std::string::npos)
        << "le dernier mot du moteur dit l'échec : " << j;
}

TEST_F(Enfants, EntreesInvalidesArretentAvantToutSocket) {
    // `serveur` and `reste` go to config(), `cle` to the environment. An empty `attendu` means
    // that only the exit code and the steps not reached are checked.
    struct Cas {
        std::string serveur, reste, cle, attendu;
    };
    // Six rows put a word or a number where another type is needed; the last has a valid
    // configuration and a key of 5 characters, below the minimum of 32.
    const Cas cas[] = {
        {"  stream_width: large\n", "", CLE, ""},
        {"  stream_quality: bonne\n", "", CLE, ""},
        {"  stream_fps: vite\n", "", CLE, ""},
        {"", "studio:\n  thumb_width: petite\n", CLE, ""},
        {"", "studio: 5\n", CLE, ""},
        {"", "ambiance:\n  seuil_silence_db: fort\n", CLE, ""},
        {"", "", "court", "Clé web invalide : 32 à 128 caractères A-Z, a-z, 0-9, _ ou - requis"},
    };
    for (const auto& c : cas) {
        // The journal sits in this folder. Removing it keeps the lines of one row from answering
        // for the next.
        fs::remove_all(dossier / "donnees");
        Enfant e(commande(config(c.serveur, c.reste)), env(c.cle));
        EXPECT_EQ(e.attendre(essai::BORNE_S), 1) << c.serveur << c.reste << e.erreurs();
        const std::string j = journal();
        // Both absences count: the refusal has to come before the server is announced and before a
        // camera is opened.
        EXPECT_EQ(j.find("Serveur prêt"), std::string::npos) << j;
        EXPECT_EQ(j.find("Démarrage : ouverture des caméras"), std::string::npos) << j;
        if (!c.attendu.empty()) {
            EXPECT_NE(j.find(c.attendu), std::string::npos) << j;
        }
    }
}

TEST_F(Enfants, SectionServeurQuiNEstPasUneTable) {
    const fs::path p = dossier / "config.yaml";
    {
        std::ofstream f(p);
        // "server:" with nothing under it is a null in YAML, not a table. The file is written by
        // hand because config() always puts a host and a port there.
        f << "server:\nvideo:\n  source: file\nptz:\n  backend: \"null\"\ndetection:\n  model: a.pt\n"
             "tracking:\n  type: bytetrack\nframing:\n  max_speed: 0.8\npid:\n  pan:\n    kp: 1\n"
             "target:\n  mode: auto\ndisplay:\n  enabled: false\n";
    }
    Enfant e(commande(p), env());
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1) << e.erreurs();
    EXPECT_EQ(journal().find("Serveur prêt"), std::string::npos);
}

TEST_F(Enfants, PortIllisibleSansEcoute) {
    const fs::path p = dossier / "config.yaml";
    {
        // Here the section is a table but its port is a word. The block closes the file before the
        // engine is started.
        std::ofstream f(p);
        f << "server:\n  port: huit\nvideo:\n  source: file\nptz:\n  backend: \"null\"\ndetection:\n  model: a.pt\n"
             "tracking:\n  type: bytetrack\nframing:\n  max_speed: 0.8\npid:\n  pan:\n    kp: 1\n"
             "target:\n  mode: auto\ndisplay:\n  enabled: false\n";
    }
    Enfant e(commande(p), env());
    EXPECT_EQ(e.attendre(essai::BORNE_S), 1) << e.erreurs();
    const std::string j = journal();
    EXPECT_EQ(j.find("Serveur prêt"), std::string::npos) << j;
    // Unlike a plain exit, this failure still has to pass through the engine's stop, which writes
    // this line.
    EXPECT_NE(j.find("Arrêt…"), std::string::npos) << j;
}

}  // namespace

TEST_F(Enfants, EtatDeLaDiffusionSansLaCle) {
    const fs::path mire = clip();
    fs::create_directories(dossier / "donnees");
    // The destination is on disk before the engine starts, so the key is one it has loaded and
    // could repeat in its answer.
    std::ofstream(dossier / "donnees" / "streaming.json")
        << R"({"destinations": [{"target": "twitch", "stream_key": "CLE-DE-DIFFUSION-SECRETE", "url": ""}]})";
    const std::string video = "video:\n  source: file\n  url: " + mire.string() + "\n  autostart: true\n";
    Enfant e(commande(config("", "ambiance:\n  enabled: false\n", video)), env());
    ASSERT_TRUE(attendre_statut("actif", essai::BORNE_S)) << e.erreurs();
    const std::string reponse = get(port, "/api/stream", true);
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    ASSERT_NE(reponse.find("200 OK"), std::string::npos) << reponse;
    // The search covers the whole answer, headers included, before the body is parsed.
    EXPECT_EQ(reponse.find("CLE-DE-DIFFUSION-SECRETE"), std::string::npos) << reponse;
    const vistrel::Json etat = vistrel::Json::parse(corps(reponse));
    EXPECT_EQ(etat["active"], false);
    // The page learns that a key exists, never which one.
    EXPECT_EQ(etat["has_key"], true);
    EXPECT_EQ(etat["saved_destinations"],
              vistrel::Json::parse(R"([{"target": "twitch", "url": "", "has_key": true}])"));
    EXPECT_EQ(etat["source_active"], true);
    // The size is asserted first because the next lines index the only camera.
    ASSERT_EQ(etat["synchro_video"]["cameras"].size(), 1u) << etat.dump();
    EXPECT_EQ(etat["synchro_video"]["cameras"][0]["nom"], "Fichier " + mire.filename().string());
    EXPECT_TRUE(etat["synchro_video"]["cameras"][0].contains("retard_ms")) << etat.dump();
}

// The shipped configuration as the start script runs it, on its simulated camera: the camera
// opens at start and the programme picture is the clip's, not the waiting placeholder.
TEST_F(Enfants, ConfigurationLivreeMontreLaCameraSimulee) {
    const fs::path mire = clip();
    const fs::path cfg = config_livree(mire);
    ASSERT_FALSE(cfg.empty());
    Enfant e(commande(cfg), env());
    ASSERT_TRUE(attendre_statut("actif", essai::BORNE_S)) << e.erreurs();
    // The first request starts the watching; the pictures follow.
    cv::Mat image;
    // The status can be active before a picture of the clip is served, so the picture is requested
    // until it is bright enough or the time is up.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(essai::BORNE_S);
    while (std::chrono::steady_clock::now() < fin) {
        const std::string c = corps(get(port, "/programme.jpg", true));
        image = cv::imdecode(std::vector<unsigned char>(c.begin(), c.end()), cv::IMREAD_COLOR);
        // The sum of the three channel means runs from 0 to 765; 150 is an average of 50 per
        // channel. The waiting picture is darker than that and the test pattern brighter.
        if (!image.empty() && cv::mean(image)[0] + cv::mean(image)[1] + cv::mean(image)[2] > 150) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The engine is stopped before the picture is judged, so a wrong picture does not skip the
    // check of the ordered stop. `image` keeps the last one decoded.
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    ASSERT_FALSE(image.empty());
    const cv::Scalar m = cv::mean(image);
    EXPECT_GT(m[0] + m[1] + m[2], 150) << "le fond d'attente sombre, pas la mire";
    const std::string j = journal();
    EXPECT_NE(j.find("Source : Fichier " + mire.filename().string()), std::string::npos) << j;
    EXPECT_EQ(j.find("KeyError"), std::string::npos) << j;
    // Tracking is expected to be unavailable here, and the camera's picture has to be shown all
    // the same.
    EXPECT_NE(j.find("Suivi indisponible : "), std::string::npos) << j;
}

// The phone remote on the shipped configuration: its one camera is the configured clip, opened
// as a source and without motors, so no arrow can move anything; the page says so, offers no
// camera and keeps its arrows off instead of sending orders for a camera that does not exist.
TEST_F(Enfants, ConfigurationLivreeTelecommandeDitPourquoiRienNeBouge) {
    const fs::path mire = clip();
    const fs::path cfg = config_livree(mire);
    ASSERT_FALSE(cfg.empty());
    Enfant e(commande(cfg), env());
    ASSERT_TRUE(attendre_statut("actif", essai::BORNE_S)) << e.erreurs();
    // Read while the engine runs and examined after its stop, like the page below.
    const std::string reponse = get(port, "/api/telecommande", true);
    std::string page;
    // The browser is optional: without it `page` stays empty, and the test still checks the
    // interface's answer before it is skipped.
    const auto chromium = essai::programme("chromium");
    if (chromium) {
        // The login page takes the access key from the address as it takes a pairing code.
        std::vector<std::string> args = {*chromium, "--headless", "--disable-gpu", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--user-data-dir=" + (dossier / "profil").string(),
                                         "--virtual-time-budget=8000", "--dump-dom"};
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        // The part after "#" stays in the browser and is not sent in the request; the page itself
        // has to read the key there. The remote is then the page whose content is checked.
        args.push_back("http://127.0.0.1:" + std::to_string(port) + "/login?suite=/telecommande#j=" + CLE);
        // The dump shows the document after its scripts have run. The virtual time budget lets 8
        // seconds of the page's timers pass without waiting that long for real.
        page = vistrel::executer_commande(args, 60.0).sortie;
    }
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();

    ASSERT_NE(reponse.find("200 OK"), std::string::npos) << reponse;
    const vistrel::Json regie = vistrel::Json::parse(corps(reponse))["regie"];
    ASSERT_EQ(regie["cameras"].size(), 1u) << regie.dump();
    // The identifier and the absent motors explain what the page shows: a camera is listed by the
    // engine, but none that the arrows could drive.
    const vistrel::Json& camera = regie["cameras"][0];
    EXPECT_EQ(camera["id"], -1) << "la source configurée, ouverte comme une source à la main";
    EXPECT_EQ(camera["nom"], "Fichier " + mire.filename().string());
    EXPECT_EQ(camera["ptz"], false) << "un fichier n'a pas de moteurs";

    // Skipping ends the test here. The checks above have run by then and any failure among them
    // still counts.
    if (!chromium) GTEST_SKIP() << "chromium n'est pas installé (paquet Debian chromium)";
    EXPECT_NE(page.find("<p id=\"immobile\" class=\"blocage\">Aucune caméra motorisée dans la régie : les flèches "
                        "ne pilotent rien.</p>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<select id=\"camera\"></select>"), std::string::npos) << page;
    // A boolean attribute is written as disabled="" in the dumped document, so this text is found
    // only if the button is really off.
    EXPECT_NE(page.find("<button data-jog=\"0,1,0\" disabled=\"\">"), std::string::npos) << page;
}

// Pages and clients reading every kind of route while the engine stops: the stop ends in order
// with code 0 every time, whatever was being served at that moment.
TEST_F(Enfants, ArretPendantQueLesPagesLisent) {
    const fs::path mire = clip();
    const std::string video = "video:\n  source: file\n  url: " + mire.string() + "\n  autostart: true\n";
    const std::vector<std::string> routes = {"/api/stream", "/api/state", "/api/image", "/api/cameras"};
    const std::vector<std::pair<std::string, std::string>> cle = {{"Authorization", "Bearer " + CLE}};
    // A fault in the order of the stop depends on timing, so the whole run is repeated twenty
    // times, each with new data and a newly chosen port.
    for (int essai_n = 0; essai_n < 20; ++essai_n) {
        fs::remove_all(dossier / "donnees");
        port = essai::port_libre();
        Enfant e(commande(config("", "ambiance:\n  enabled: false\n", video)), env());
        ASSERT_TRUE(attendre_statut("actif", essai::BORNE_S)) << e.erreurs();
        // Answers per route, the telemetry's messages last.
        std::vector<std::atomic<int>> lus(routes.size() + 1);
        std::atomic<bool> fin{false};
        std::vector<std::thread> lecteurs;
        // Ends the readers on every way out of the round, including the return hidden in a failed
        // ASSERT: destroying a thread that has not been joined would terminate the test program.
        // It is declared after the flag, the counters and the threads, so it is destroyed before
        // them, while they can still be used.
        struct Joindre {
            std::atomic<bool>& fin;
            std::vector<std::thread>& lecteurs;
            ~Joindre() {
                fin.store(true);
                for (auto& t : lecteurs) t.join();
            }
        } joindre{fin, lecteurs};
        const int p = port;
        for (std::size_t i = 0; i < routes.size(); ++i) {
            // Two readers for each of the four routes, and two more for the WebSocket below: ten
            // threads in all. The loop index and the port are captured by value, as each thread
            // needs its own route.
            for (int k = 0; k < 2; ++k) {
                lecteurs.emplace_back([&, i, p] {
                    while (!fin.load()) {
                        // Once the engine is stopping, a request may be refused or cut off. The
                        // exception is swallowed so that the reader goes on trying until the end
                        // of the round.
                        try {
                            if (essai_web::requete(p, "GET", routes[i], {}, cle).status == 200) ++lus[i];
                        } catch (const std::exception&) {
                        }
                    }
                });
            }
        }
        for (int k = 0; k < 2; ++k) {
            lecteurs.emplace_back([&, p] {
                while (!fin.load()) {
                    try {
                        // A connection that ends brings the reader back here to open another, so
                        // new connections also arrive during the stop.
                        essai_web::ClientWs page(p, "/ws", cle);
                        while (!fin.load() && page.lire()) ++lus[routes.size()];
                    } catch (const std::exception&) {
                    }
                }
            });
        }
        // The stop comes while every route is being read.
        ASSERT_TRUE(essai_web::attendre_que([&] {
            // All five counters must reach 3, the four routes and the WebSocket, before the signal
            // is sent.
            return std::all_of(lus.begin(), lus.end(), [](const std::atomic<int>& n) { return n.load() >= 3; });
        })) << e.erreurs();
        e.signal(SIGTERM);
        // The readers are still running during this wait; they are told to end only when the round
        // is left.
        const int code = e.attendre(essai::BORNE_S);
        EXPECT_EQ(code, 0) << "essai " << essai_n << " : " << e.erreurs();
        const std::string j = journal();
        // If the stop line is missing, the inner search gives npos, the outer one starts there and
        // finds nothing, and the check fails as it should.
        EXPECT_NE(j.find("Terminé", j.find("Arrêt…")), std::string::npos) << "essai " << essai_n << " : " << j;
        const std::string crash = lire(dossier / "donnees" / "logs" / "crash.log");
        // A round without a crash.log reads as "" and passes.
        EXPECT_EQ(crash.find("Fatal error"), std::string::npos) << "essai " << essai_n << " : " << crash;
    }
}

// An idle engine stopped by SIGTERM frees what it made, its web server's state with the page's
// open /ws included: the leak checker, run at the launcher's _exit, finds nothing.
TEST_F(Enfants, ArretSansFuite) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's engine takes the memory a leak checker maps: none can run inside it.
    GTEST_SKIP() << "pas de vérification des fuites sous ThreadSanitizer";
#endif
    // `serveur` is added to the server section, and `page` says whether a client holds /ws open
    // when the stop comes.
    struct Cas {
        const char* nom;
        std::string serveur;
        bool page;
    };
    const std::vector<Cas> cas = {{"interface et page ouverte", "", true}, {"sans interface", "  enabled: false\n", false}};
    const std::vector<std::pair<std::string, std::string>> cle = {{"Authorization", "Bearer " + CLE}};
    for (const auto& c : cas) {
        fs::remove_all(dossier / "donnees");
        fs::create_directories(dossier / "modeles");
        port = essai::port_libre();
        std::vector<std::string> variables = env();
        const std::string piege = std::string(VISTREL_TEST_TOOLS_DIR) + "/fuites_a_la_sortie.so";
#if defined(__SANITIZE_ADDRESS__)
        // This engine carries its own leak checker; its runtime then no longer comes first.
        const char* options = std::getenv("ASAN_OPTIONS");
        variables.push_back("LD_PRELOAD=" + piege);
        // An unset variable gives a null pointer, which must not reach std::string. The settings
        // already in place are kept and the two needed here are added after them.
        variables.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                            ":detect_leaks=1:verify_asan_link_order=0");
        variables.push_back(std::string("VISTREL_ASAN_OPTIONS_ENFANTS=") + (options ? options : ""));
#else
        // Here the leak checker is a library of its own, loaded before the one that runs it at the
        // exit.
        variables.push_back("LD_PRELOAD=" VISTREL_LSAN ":" + piege);
#endif
        Enfant e(commande(config(c.serveur)), variables);
        // This wait serves both rows: without the web interface there is no status to ask for, but
        // the text still appears in the output.
        ASSERT_TRUE(e.attendre_texte("Suivi indisponible : ", essai::BORNE_S)) << c.nom << " : " << e.erreurs();
        // Lives until the end of the round, so the connection is still open when the signal
        // arrives and while the engine stops.
        std::optional<essai_web::ClientWs> page;
        if (c.page) {
            ASSERT_TRUE(attendre_statut("attente", essai::BORNE_S)) << c.nom << " : " << e.erreurs();
            page.emplace(port, "/ws", cle);
            // One message read proves that the connection is set up on the engine's side too, so
            // its state is part of what has to be freed.
            ASSERT_TRUE(page->lire()) << c.nom;
        }
        ASSERT_TRUE(e.attendre_capture(SIGTERM, essai::BORNE_S)) << c.nom;
        e.signal(SIGTERM);
        EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << c.nom << " : " << e.erreurs();
        // The result is looked for in words, because code 0 alone would not show that the check
        // had run.
        EXPECT_NE(e.erreurs().find("Fuites vérifiées à la sortie : aucune"), std::string::npos)
            << c.nom << " : " << e.erreurs();
        const std::string j = journal();
        EXPECT_NE(j.find("Terminé", j.find("Arrêt…")), std::string::npos) << c.nom << " : " << j;
    }
}
