// The video library routes against a fake catalogue over a real folder: snapshot and requests,
// the control-room-only folder choice, clip files with byte ranges, and trim strips decoded from
// clips made with FFmpeg's own encoder, kept in a first-in first-out cache of 64.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "client_web.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/server/http/cadre.hpp"
#include "vistrel/server/videos.hpp"
#include "vistrel/server/web_etat.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/videos/clips.hpp"
#include "vistrel/videos/catalogue.hpp"

namespace {

using namespace essai_web;
using vistrel::ErreurValeur;
using vistrel::Json;
using vistrel::lire_json;
using vistrel::server::WebVideos;
namespace http = vistrel::server::http;
namespace videos = vistrel::videos;

// A clip of `n` pictures at 10 per second going from blue to red, in a container FFmpeg's own
// MPEG-4 encoder fills.
std::string clip(int n, int pas_pts = 1, int fps = 10) {
    // The pictures' pts are k * pas_pts, counted in steps of 1 / fps second: clip(20) spaces
    // twenty pictures 0.1 s apart, while a large step gives a very long clip from only two
    // pictures.
    vistrel::video::ParametresEncodeur p;
    p.largeur = 160;
    p.hauteur = 90;
    p.images_par_seconde = fps;
    // MP4 keeps the codec's configuration in the container's own header instead of repeating it in
    // the stream, so the encoder is asked for a global header.
    p.entete_global = true;
    std::vector<vistrel::video::ImageRGB> images;
    for (int k = 0; k < n; ++k) {
        vistrel::video::ImageRGB im;
        im.largeur = 160;
        im.hauteur = 90;
        im.pts = static_cast<std::int64_t>(k) * pas_pts;
        // Integer ramp from 0 on the first picture to 255 on the last: with n = 20, k = 9 gives
        // 255 * 9 / 19 = 120, and blue takes the remaining 135. A single picture has no ramp, and
        // the test on n avoids dividing by zero.
        const int rouge = n > 1 ? 255 * k / (n - 1) : 0;
        for (int i = 0; i < 160 * 90; ++i) {
            im.pixels.push_back(static_cast<std::uint8_t>(rouge));
            im.pixels.push_back(40);
            im.pixels.push_back(static_cast<std::uint8_t>(255 - rouge));
        }
        images.push_back(std::move(im));
    }
    return vistrel::video::encoder_en_memoire("mp4", "mpeg4", p, images);
}

// Catalogue held in memory: rows are added by the tests, requests are written down instead of
// being carried out, and the answer is completed from another thread. The mutex guards the rows,
// the recorded requests and the thread list, since the server calls in while the test reads. File
// paths still go through the real chemin_video, so its checks are exercised too.
class FauxCatalogue : public videos::CatalogueVideos {
public:
    explicit FauxCatalogue(fs::path dossier) : dossier_(std::move(dossier)) {}
    ~FauxCatalogue() override { joindre(); }
    // Its threads end with the test, whoever holds the catalogue last: a job of the server's
    // pool may release it after the test, on its own thread.
    void joindre() {
        // The list is taken out under the lock and joined outside it, so a slow thread never
        // blocks the other methods. The swap leaves the member empty: a second call, from the
        // destructor after an explicit one, finds nothing to join.
        std::vector<std::thread> fils;
        {
            std::lock_guard l(m_);
            fils.swap(fils_);
        }
        for (auto& t : fils) t.join();
    }

    Json snapshot() const override {
        std::lock_guard l(m_);
        // Every field but the rows and the folder is constant, which lets a test compare the
        // served JSON with a second call to this method.
        return Json{{"dossier", dossier_.string()}, {"videos", lignes_}, {"erreur", ""}, {"revision", 7}};
    }
    std::optional<Json> trouver(const std::string& ident) const override {
        std::lock_guard l(m_);
        for (const auto& ligne : lignes_) {
            // The row is returned by copy, so the caller can keep reading it once the lock is
            // released, even if resigner changes the signature meanwhile.
            if (ligne["id"] == ident) return ligne;
        }
        return std::nullopt;
    }
    fs::path chemin(const Json& ligne) const override {
        // Counts the times a path is asked for. The strip tests read it to tell a strip made anew,
        // which needs the path, from one served out of the cache, which does not.
        chemins.fetch_add(1);
        return videos::chemin_video(dossier_, ligne.at("fichier").get<std::string>());
    }
    std::shared_ptr<videos::Achevement> demander(const std::string& action, const Json& args) override {
        // Refusals at once are thrown before the request is recorded, so they leave no trace in
        // `demandes`. A refusal set through `refuser` comes later, through the Achevement, and its
        // request stays recorded.
        std::lock_guard l(m_);
        if (arrete) throw ErreurValeur("Catalogue arrêté");
        if (occupe) throw ErreurValeur("Le catalogue est occupé ; réessayez");
        demandes.push_back(Json::array({action, args}));
        auto a = std::make_shared<videos::Achevement>();
        // Copied here so that the thread works on its own text and its own share of the
        // Achevement; it touches neither this object nor the mutex.
        const std::string refus = refuser;
        // Carried out on another thread, as the catalogue's own does.
        fils_.emplace_back([a, refus] {
            if (refus.empty()) {
                a->achever(Json{{"ok", true}});
            } else {
                // The exception travels as a pointer, to be raised again on the side that waits
                // for the result.
                a->echouer(std::make_exception_ptr(ErreurValeur(refus)));
            }
        });
        return a;
    }

    void ajouter(Json ligne) {
        std::lock_guard l(m_);
        lignes_.push_back(std::move(ligne));
    }
    // Changes only the signature, as if the file had been replaced under the same id and name. An
    // unknown id changes nothing.
    void resigner(const std::string& id, Json signature) {
        std::lock_guard l(m_);
        for (auto& ligne : lignes_) {
            if (ligne["id"] == id) ligne["signature"] = std::move(signature);
        }
    }
    std::vector<Json> lire_demandes() {
        std::lock_guard l(m_);
        return demandes;
    }

    // Mutable because chemin is const, and atomic because the test reads it while the server's
    // threads may be adding to it.
    mutable std::atomic<int> chemins{0};
    // Set by the tests between requests: both make demander throw, `arrete` being looked at first.
    bool arrete = false, occupe = false;
    std::string refuser;

private:
    fs::path dossier_;
    mutable std::mutex m_;
    Json lignes_ = Json::array();
    std::vector<Json> demandes;
    std::vector<std::thread> fils_;
};

// Service handed to the server: it owns the fake catalogue and stands for the Auto pilot bridge.
// `prevenu` counts the notices that reach the bridge, `avec_pilote` says whether there is one, and
// `echec_pilote`, when not empty, is the message it fails with.
class FauxService : public videos::ServiceVideos {
public:
    explicit FauxService(fs::path dossier) : cat(std::move(dossier)) {}
    videos::CatalogueVideos& catalogue() override { return cat; }
    bool dossier_videos_choisi() override {
        if (!avec_pilote) return false;
        // Counted before the possible failure, so a notice that throws is counted as well; without
        // a pilot nothing is counted.
        prevenu.fetch_add(1);
        if (!echec_pilote.empty()) throw ErreurValeur(echec_pilote);
        return true;
    }
    FauxCatalogue cat;
    bool avec_pilote = true;
    std::string echec_pilote;
    std::atomic<int> prevenu{0};
};

std::string id_de(int n, const std::string& prefixe = "a") {
    // Pads with zeros to 32 characters in all: id_de(64, "c7n") is "c7n", 27 zeros, then "64". The
    // prefix and the digits together must not exceed 32 characters, since the padding length is an
    // unsigned subtraction.
    const std::string nombre = std::to_string(n);
    return prefixe + std::string(32 - prefixe.size() - nombre.size(), '0') + nombre;
}

// A temporary library folder holding a clip, and a server with a service over it. The strip
// cache lives as long as the process: each library's signatures carry its own number.
struct Bibliotheque {
    Bibliotheque(bool distant = false) {
        // Shared by every library of the process, so two tests using the same id, id_de(1), still
        // get different signatures and therefore different cache keys.
        static std::atomic<int> serie{0};
        numero = ++serie;
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char modele[] = "/tmp/vistrel-videos-XXXXXX";
        dossier = fs::path(mkdtemp(modele));
        ecrire(dossier / "clip.mp4", clip(20));
        service = std::make_shared<FauxService>(dossier);
        service->cat.ajouter(Json{{"id", id_de(1)}, {"fichier", "clip.mp4"}, {"signature", Json::array({numero, 2})}});
        vistrel::server::FournisseursWeb f;
        f.videos_provider = service;
        // Stays empty unless `distant` is set; a library made without it keeps the server's
        // ordinary access middleware.
        std::function<void(vistrel::server::WebServer&)> avant;
        if (distant) {
            avant = [](vistrel::server::WebServer& w) {
                w.ajouter_partie([](vistrel::server::EtatWeb& e) {
                    // Replaces the access middleware by one that takes the caller's address from a
                    // request header, so a test on one machine can pose as another. Without the
                    // header, the real peer address is left as it is. The rest of the chain then
                    // runs as usual.
                    e.intergiciel_acces = [](http::Requete& r,
                                             const http::Gestionnaire& suivant) -> http::Tache<http::Reponse> {
                        auto pair = r.entete("X-Essai-Pair");
                        if (pair) r.distante = tcp::endpoint(asio::ip::make_address(*pair), 50000);
                        co_return co_await suivant(r);
                    };
                });
            };
        }
        serveur = std::make_unique<ServeurEssai>(f, true, avant);
    }
    ~Bibliotheque() {
        // The order matters: the server goes first so that no request can start another catalogue
        // thread or read the folder, then the threads are joined, and only then is the folder
        // removed.
        serveur.reset();
        service->cat.joindre();
        // With an error code, remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
    int port() const { return serveur->port; }
    int numero = 0;
    fs::path dossier;
    std::shared_ptr<FauxService> service;
    std::unique_ptr<ServeurEssai> serveur;
};

TEST(Videos, SansServiceIndisponible) {
    ServeurEssai s;
    // Without a service, the 503 comes before the body is looked at: "[]" gets the same answer as
    // a valid action, whereas InstantaneEtDemandes expects 400 for it.
    for (auto [methode, corps] : {std::pair{"GET", ""}, std::pair{"POST", "{\"action\": \"actualiser\"}"},
                                  std::pair{"POST", "[]"}}) {
        auto r = requete(s.port, methode, "/api/videos", corps);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.corps, "Catalogue vidéo indisponible");
    }
    EXPECT_EQ(requete(s.port, "GET", "/api/videos/file/" + id_de(1)).status, 503);
    EXPECT_EQ(requete(s.port, "GET", "/api/videos/strip/" + id_de(1) + ".jpg").status, 503);
}

TEST(Videos, InstantaneEtDemandes) {
    Bibliotheque b;
    auto lecture = requete(b.port(), "GET", "/api/videos");
    EXPECT_EQ(lecture.status, 200);
    EXPECT_EQ(lire_json(lecture.corps), b.service->cat.snapshot());

    struct Cas {
        std::string corps;
        int status;
        Json reponse;  // null: only ok false with some message
        bool mis_en_file;
    };
    const Json ok = {{"ok", true}};
    auto refus = [](const char* m) { return Json{{"ok", false}, {"message", m}}; };
    // The first four are valid JSON refused by the route itself, with a fixed message: not an
    // object, no action, an action outside the accepted names, an action that is not a string. For
    // text that is not JSON, the message is left open. The last two reach the catalogue with their
    // extra fields untouched.
    const std::vector<Cas> cas = {
        {"[]", 400, refus("Requête invalide"), false},
        {"{}", 400, refus("Action vidéo inconnue"), false},
        {R"({"action": "projet_dossier", "dossier": "/tmp"})", 400, refus("Action vidéo inconnue"), false},
        {R"({"action": 3})", 400, refus("Action vidéo inconnue"), false},
        {"{pas du json", 400, nullptr, false},
        {R"({"action": "ordre", "ids": ["b", "a"]})", 200, ok, true},
        {R"({"action": "decouper", "id": "x", "debut": 1.5, "fin": 3})", 200, ok, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        // The list grows from case to case, so each one is judged by the difference it makes.
        const auto avant = b.service->cat.lire_demandes().size();
        auto r = requete(b.port(), "POST", "/api/videos", c.corps, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, c.status);
        Json v = lire_json(r.corps);
        if (c.reponse.is_null()) {
            EXPECT_EQ(v["ok"], false);
            EXPECT_FALSE(v["message"].get<std::string>().empty());
        } else {
            EXPECT_EQ(v, c.reponse);
        }
        auto demandes = b.service->cat.lire_demandes();
        // An assertion that stops the test, because back() below needs at least one element.
        ASSERT_EQ(demandes.size(), avant + (c.mis_en_file ? 1 : 0));
        if (c.mis_en_file) {
            // The whole object, action included, goes to the catalogue.
            EXPECT_EQ(demandes.back()[1], lire_json(c.corps));
            EXPECT_EQ(demandes.back()[0], lire_json(c.corps)["action"]);
        }
    }
    // The catalogue's own refusals, at once or once carried out.
    const std::string corps = R"({"action": "renommer", "id": "x", "nom": "y"})";
    // The first two refusals are thrown by demander, the third arrives through the Achevement from
    // the other thread. All three reach the client in the same shape, ok false with the
    // catalogue's message.
    b.service->cat.arrete = true;
    EXPECT_EQ(lire_json(requete(b.port(), "POST", "/api/videos", corps).corps), refus("Catalogue arrêté"));
    b.service->cat.arrete = false;
    b.service->cat.occupe = true;
    EXPECT_EQ(lire_json(requete(b.port(), "POST", "/api/videos", corps).corps),
              refus("Le catalogue est occupé ; réessayez"));
    b.service->cat.occupe = false;
    b.service->cat.refuser = "Un fichier porte déjà ce nom";
    auto r = requete(b.port(), "POST", "/api/videos", corps);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(lire_json(r.corps), refus("Un fichier porte déjà ce nom"));
    // None of the actions accepted above is "dossier", so the bridge has not been told of
    // anything.
    EXPECT_EQ(b.service->prevenu.load(), 0);
}

// The folder is chosen on the control-room PC only; once the catalogue has taken it, the Auto
// pilot bridge is told, and only then.
TEST(Videos, ChoixDuDossier) {
    Bibliotheque b(true);
    const std::string corps = R"({"action": "dossier", "dossier": "/srv/clips"})";
    // The refusal for a distant peer is plain text with 403, not the JSON of the other refusals,
    // and it falls before the catalogue is asked: nothing is recorded.
    auto distant = requete(b.port(), "POST", "/api/videos", corps, {{"X-Essai-Pair", "192.168.1.20"}});
    EXPECT_EQ(distant.status, 403);
    EXPECT_EQ(distant.corps, "Choisissez le dossier depuis l'application sur le PC");
    EXPECT_TRUE(b.service->cat.lire_demandes().empty());
    EXPECT_EQ(b.service->prevenu.load(), 0);
    // Other actions from the network are served.
    EXPECT_EQ(requete(b.port(), "POST", "/api/videos", R"({"action": "actualiser"})", {{"X-Essai-Pair", "10.1.2.3"}})
                  .status,
              200);

    // The three ways the local machine can appear: IPv4, the same address mapped into IPv6 as a
    // dual-stack socket reports it, and IPv6 loopback.
    for (const char* local : {"127.0.0.1", "::ffff:127.0.0.1", "::1"}) {
        SCOPED_TRACE(local);
        const int avant = b.service->prevenu.load();
        auto r = requete(b.port(), "POST", "/api/videos", corps, {{"X-Essai-Pair", local}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(lire_json(r.corps), (Json{{"ok", true}}));
        EXPECT_EQ(b.service->prevenu.load(), avant + 1);
    }
    const int prevenu = b.service->prevenu.load();
    // The catalogue now refuses through its thread. The count must stay put, which shows that the
    // route waits for the result before telling the bridge.
    b.service->cat.refuser = "Choisissez un dossier local existant";
    auto refuse = requete(b.port(), "POST", "/api/videos", corps);
    EXPECT_EQ(refuse.status, 400);
    EXPECT_EQ(lire_json(refuse.corps), (Json{{"ok", false}, {"message", "Choisissez un dossier local existant"}}));
    EXPECT_EQ(b.service->prevenu.load(), prevenu);
    b.service->cat.refuser.clear();

    // Here the catalogue has accepted and the bridge fails afterwards: the client gets the
    // bridge's message with 400. With no bridge at all, the same request simply succeeds.
    b.service->echec_pilote = "Projet verrouillé";
    auto pilote = requete(b.port(), "POST", "/api/videos", corps);
    EXPECT_EQ(pilote.status, 400);
    EXPECT_EQ(lire_json(pilote.corps), (Json{{"ok", false}, {"message", "Projet verrouillé"}}));
    b.service->echec_pilote.clear();
    b.service->avec_pilote = false;
    EXPECT_EQ(lire_json(requete(b.port(), "POST", "/api/videos", corps).corps), (Json{{"ok", true}}));
}

TEST(Videos, FichierAvecPlages) {
    Bibliotheque b;
    const std::string contenu = clip(20);
    // Written over the fixture's clip so that the bytes compared below are exactly those on disk,
    // without relying on two encodings being identical.
    ecrire(b.dossier / "clip.mp4", contenu);
    const auto taille = contenu.size();
    // The fixed ranges below reach byte 199 or take the last 50, so the file has to be comfortably
    // longer.
    ASSERT_GT(taille, 1000u);
    const std::string cible = "/api/videos/file/" + id_de(1);
    struct Cas {
        std::string plage;
        int status;
        std::size_t debut, longueur;
    };
    // A range that is reversed, unreadable or in another unit is ignored and the whole file is
    // sent with 200. One that is well formed but starts at the size itself, one past the last
    // byte, gets 416. A suffix counts from the end: "bytes=-50" starts at taille - 50.
    const std::vector<Cas> cas = {
        {"", 200, 0, taille},
        {"bytes=0-99", 206, 0, 100},
        {"bytes=100-199", 206, 100, 100},
        {"bytes=-50", 206, taille - 50, 50},
        {"bytes=" + std::to_string(taille - 10) + "-", 206, taille - 10, 10},
        {"bytes=10-5", 200, 0, taille},
        {"bytes=abc", 200, 0, taille},
        {"octets=0-3", 200, 0, taille},
        {"bytes=" + std::to_string(taille) + "-", 416, 0, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.plage);
        std::vector<std::pair<std::string, std::string>> entetes;
        if (!c.plage.empty()) entetes.emplace_back("Range", c.plage);
        auto r = requete(b.port(), "GET", cible, "", entetes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.entete("Cache-Control").value_or(""), "no-store");
        if (c.status == 416) {
            EXPECT_EQ(r.entete("Content-Range").value_or(""), "bytes */" + std::to_string(taille));
            continue;
        }
        EXPECT_EQ(r.entete("Content-Type").value_or(""), "video/mp4");
        EXPECT_EQ(r.corps, contenu.substr(c.debut, c.longueur));
        if (c.status == 206) {
            // The end in Content-Range is inclusive, hence the minus one: 100 bytes from 100 read
            // "bytes 100-199/" and the size.
            EXPECT_EQ(r.entete("Content-Range").value_or(""), "bytes " + std::to_string(c.debut) + "-" +
                                                                 std::to_string(c.debut + c.longueur - 1) + "/" +
                                                                 std::to_string(taille));
        }
    }
    EXPECT_EQ(requete(b.port(), "GET", "/api/videos/file/" + id_de(99)).status, 404);
    // Rows whose file is gone, outside the folder, a link, or not a clip.
    ecrire(b.dossier.parent_path() / (b.dossier.filename().string() + "-dehors.mp4"), contenu);
    // The link points to a valid clip of the same folder, so it is refused for being a link and
    // not for where it leads.
    fs::create_symlink(b.dossier / "clip.mp4", b.dossier / "lien.mp4");
    ecrire(b.dossier / "notes.txt", "x");
    const std::vector<std::string> fichiers = {"parti.mp4", "../" + b.dossier.filename().string() + "-dehors.mp4",
                                               "lien.mp4", "notes.txt"};
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
        SCOPED_TRACE(fichiers[i]);
        b.service->cat.ajouter(Json{{"id", id_de(static_cast<int>(i), "f")}, {"fichier", fichiers[i]}, {"signature", nullptr}});
        auto r = requete(b.port(), "GET", "/api/videos/file/" + id_de(static_cast<int>(i), "f"));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.corps, "Vidéo indisponible");
    }
    // This file lies beside the library's folder, so the destructor's remove_all would leave it
    // behind.
    fs::remove(b.dossier.parent_path() / (b.dossier.filename().string() + "-dehors.mp4"));
}

TEST(Videos, FriseDecodeeUneFoisParVersion) {
    Bibliotheque b;
    const std::string cible = "/api/videos/strip/" + id_de(1) + ".jpg";
    auto r = requete(b.port(), "GET", cible);
    ASSERT_EQ(r.status, 200) << r.corps;
    EXPECT_EQ(r.entete("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(r.entete("Cache-Control").value_or(""), "private, max-age=3600");
    cv::Mat image = cv::imdecode(std::vector<std::uint8_t>(r.corps.begin(), r.corps.end()), cv::IMREAD_COLOR);
    // Ten cells of 128 by 72, the 16:9 proportion of the 160 by 90 clip. The size is asserted
    // before pixels are read at fixed places.
    ASSERT_EQ(image.cols, 1280);
    ASSERT_EQ(image.rows, 72);
    // Left to right in time: the first cell is still blue, the ninth red. (The clip's last picture
    // sits at the stream's announced end, its last sample having no duration: the last slice, which
    // reads up to that end excluded, stays black.)
    const auto premiere = image.at<cv::Vec3b>(36, 64), derniere = image.at<cv::Vec3b>(36, 8 * 128 + 64);
    EXPECT_GT(premiere[0], premiere[2] + 100);
    EXPECT_GT(derniere[2], derniere[0] + 100);
    EXPECT_EQ(b.service->cat.chemins.load(), 1);

    auto encore = requete(b.port(), "GET", cible);
    EXPECT_EQ(encore.corps, r.corps);
    // Still one: the cache is looked up before the catalogue is asked for the path.
    EXPECT_EQ(b.service->cat.chemins.load(), 1);

    // A new version of the file: a new strip, the old one stays.
    b.service->cat.resigner(id_de(1), Json::array({b.numero, 3}));
    EXPECT_EQ(requete(b.port(), "GET", cible).status, 200);
    EXPECT_EQ(b.service->cat.chemins.load(), 2);
    auto cache = WebVideos::bandes_en_cache();
    const std::string n = std::to_string(b.numero);
    // The key is the id with the signature written as text, with a space after the comma, and a
    // null signature is written "None".
    EXPECT_NE(std::find(cache.begin(), cache.end(), WebVideos::CleBande{id_de(1), "[" + n + ", 2]"}), cache.end());
    EXPECT_NE(std::find(cache.begin(), cache.end(), WebVideos::CleBande{id_de(1), "[" + n + ", 3]"}), cache.end());
    EXPECT_EQ(WebVideos::cle_bande(Json{{"id", "x"}, {"signature", nullptr}}), (WebVideos::CleBande{"x", "None"}));
}

TEST(Videos, FriseRefuseeSansEntrerAuCache) {
    Bibliotheque b;
    // Two pictures at 1 per second with pts 0 and 7300 announce about 7300 s, just over the two
    // hours (7200 s) allowed, without encoding thousands of pictures.
    ecrire(b.dossier / "long.mp4", clip(2, 7300, 1));
    ecrire(b.dossier / "faux.mp4", "pas une vidéo");
    b.service->cat.ajouter(Json{{"id", id_de(1, "l")}, {"fichier", "long.mp4"}, {"signature", b.numero}});
    b.service->cat.ajouter(Json{{"id", id_de(1, "x")}, {"fichier", "faux.mp4"}, {"signature", 1}});
    b.service->cat.ajouter(Json{{"id", id_de(1, "p")}, {"fichier", "parti.mp4"}, {"signature", 1}});
    auto longue = requete(b.port(), "GET", "/api/videos/strip/" + id_de(1, "l") + ".jpg");
    EXPECT_EQ(longue.status, 404);
    EXPECT_EQ(longue.corps, "Frise indisponible : Durée vidéo inconnue ou supérieure à deux heures");
    for (const char* p : {"x", "p"}) {
        auto r = requete(b.port(), "GET", "/api/videos/strip/" + id_de(1, p) + ".jpg");
        EXPECT_EQ(r.status, 404);
        // Only the start is compared: the reason that follows differs between a file that cannot
        // be decoded and one that is gone.
        EXPECT_EQ(r.corps.rfind("Frise indisponible : ", 0), 0u) << r.corps;
    }
    EXPECT_EQ(requete(b.port(), "GET", "/api/videos/strip/" + id_de(5, "z") + ".jpg").status, 404);
    // The cache also holds strips of tests run earlier in the process, so the search is for this
    // id and not for an empty cache.
    for (const auto& cle : WebVideos::bandes_en_cache()) EXPECT_NE(cle.first, id_de(1, "l"));
    // Tried again at the next request.
    const int avant = b.service->cat.chemins.load();
    requete(b.port(), "GET", "/api/videos/strip/" + id_de(1, "l") + ".jpg");
    EXPECT_EQ(b.service->cat.chemins.load(), avant + 1);
}

// With 64 strips held, a 65th removes the first inserted even though it was just served.
TEST(Videos, CacheDesFrisesPremierEntrePremierSorti) {
    Bibliotheque b;
    // The closing "n" keeps libraries apart: without it, numbers 1 and 10 would both give "c1",
    // zeros and the index, hence the same ids.
    const std::string c = "c" + std::to_string(b.numero) + "n";
    for (int i = 0; i < 65; ++i) {
        // All rows share one clip; the ids and signatures alone make 65 different keys.
        b.service->cat.ajouter(Json{{"id", id_de(i, c)}, {"fichier", "clip.mp4"}, {"signature", i}});
    }
    auto frise = [&](int i) { return requete(b.port(), "GET", "/api/videos/strip/" + id_de(i, c) + ".jpg").status; };
    // Sixty-four new strips push out whatever earlier tests left, so the cache then holds exactly
    // these, in the order they were made.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(frise(i), 200);
    auto cache = WebVideos::bandes_en_cache();
    ASSERT_EQ(cache.size(), WebVideos::BANDES_MAX);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(cache[static_cast<std::size_t>(i)], (WebVideos::CleBande{id_de(i, c), std::to_string(i)}));
    const int faites = b.service->cat.chemins.load();
    EXPECT_EQ(frise(0), 200);  // from the cache
    EXPECT_EQ(b.service->cat.chemins.load(), faites);
    EXPECT_EQ(frise(64), 200);
    cache = WebVideos::bandes_en_cache();
    ASSERT_EQ(cache.size(), WebVideos::BANDES_MAX);
    // Strip 0 has gone although it was the last one served: a hit does not move an entry. Strip 1
    // is now the oldest.
    EXPECT_EQ(cache.front(), (WebVideos::CleBande{id_de(1, c), "1"}));
    EXPECT_EQ(cache.back(), (WebVideos::CleBande{id_de(64, c), "64"}));
    EXPECT_EQ(frise(0), 200);  // made again
    // Two more since the count was taken: strip 64, then strip 0 again after its removal.
    EXPECT_EQ(b.service->cat.chemins.load(), faites + 2);
}

TEST(Bande, FormatsEtDureesRefuses) {
    char modele[] = "/tmp/vistrel-bande-XXXXXX";
    const fs::path d(mkdtemp(modele));
    // A real clip under a wrong extension, then an empty file under an accepted one: the first is
    // refused by its name, the second only when it is opened.
    ecrire(d / "clip.txt", clip(3));
    ecrire(d / "son.mkv", "");
    // Turns the outcome into text and marks system errors with "OS: ", so that one comparison
    // checks both the type of the exception and its message. An accepted file gives a word that
    // matches neither expectation.
    auto raison = [](const fs::path& p) -> std::string {
        try {
            videos::bande(p);
        } catch (const ErreurValeur& e) {
            return e.what();
        } catch (const vistrel::ErreurOS& e) {
            return std::string("OS: ") + e.what();
        }
        return "acceptée";
    };
    EXPECT_EQ(raison(d / "clip.txt"), "Format vidéo non pris en charge");
    EXPECT_EQ(raison(d / "son.mkv").substr(0, 4), "OS: ");
    // Other sizes keep the proportion of the cells.
    ecrire(d / "clip.MOV", clip(5));
    // The capital extension is accepted as well. Half the default height, 36 for 72, halves the
    // cell width from 128 to 64, so four cells make 256 columns.
    cv::Mat petite = videos::bande(d / "clip.MOV", 4, 36);
    EXPECT_EQ(petite.cols, 4 * 64);
    EXPECT_EQ(petite.rows, 36);
    fs::remove_all(d);
}

}  // namespace
