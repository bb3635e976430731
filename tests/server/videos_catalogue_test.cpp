// The video library routes over the real catalogue and its thread, on clips made by FFmpeg:
// the folder made available, cuts accepted, refused at once or answered later, the workers'
// bound seen by the operator, the other requests answered while a cut runs, and videos.json
// read back by the next catalogue.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "client_web.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/server/videos.hpp"
#include "vistrel/server/web_etat.hpp"
#include "vistrel/videos/catalogue.hpp"
#include "vistrel/videos/clips.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
using vistrel::lire_json;
namespace videos = vistrel::videos;

// Owns the catalogue that the routes reach. catalogue() dereferences cat without a check, so cat
// must be filled before a request arrives and must outlive the server's use of it.
class Service : public videos::ServiceVideos {
public:
    videos::CatalogueVideos& catalogue() override { return *cat; }
    bool dossier_videos_choisi() override { return false; }
    std::unique_ptr<videos::CatalogueDossier> cat;
};

// Builds a temporary folder, three one-second clips, the catalogue and then the server, in that
// order, because the routes need a catalogue as soon as they can be called.
struct Bibliotheque {
    Bibliotheque() {
        // A writable array, since mkdtemp replaces the final X characters in place.
        char modele[] = "/tmp/vistrel-catalogue-web-XXXXXX";
        dossier = fs::path(mkdtemp(modele));
        fs::create_directories(dossier / "clips");
        for (auto nom : {"un.mp4", "deux.mp4", "trois.mp4"}) {
            const auto r = vistrel::executer_commande(
                {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=320x180:rate=25:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 (dossier / "clips" / nom).string()},
                60.0);
            EXPECT_EQ(r.code, 0) << r.erreurs;
        }
        service = std::make_shared<Service>();
        ouvrir();
        vistrel::server::FournisseursWeb f;
        f.videos_provider = service;
        serveur = std::make_unique<ServeurEssai>(f);
    }
    ~Bibliotheque() {
        // Release held probes first, so that the teardown does not wait on one. The server goes
        // before the catalogue its routes use, and the folder last, once neither can still need
        // it.
        libre->set();
        serveur.reset();
        service->cat.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
    void ouvrir() {
        videos::OptionsCatalogue o;
        o.path = dossier / "donnees" / "videos.json";
        // The probe captures copies of the shared pointers rather than this, so the flag, counter
        // and event live as long as the catalogue's callback does.
        auto bloquer = this->bloquer;
        auto entrees = this->entrees;
        auto libre = this->libre;
        o.sonde = [bloquer, entrees, libre](const fs::path& p, double debut) {
            if (bloquer->load()) {
                // Counted before waiting, so a test can tell that a probe is really held. Probes
                // run while bloquer is false are not counted, which leaves the total at 0 after
                // the first inventory.
                ++*entrees;
                libre->wait();
            }
            return videos::sonder(p, debut);
        };
        o.apercu = [](const cv::Mat&) { return std::string(64, 'c'); };
        service->cat = std::make_unique<videos::CatalogueDossier>(o);
    }
    ReponseClient poster(const Json& corps) const {
        return requete(serveur->port, "POST", "/api/videos", corps.dump());
    }
    Json instantane() const { return lire_json(requete(serveur->port, "GET", "/api/videos").corps); }
    // Finds the identifier by file name through the public route; an unknown file gives an empty
    // string.
    std::string id(const std::string& fichier) const {
        const Json s = instantane();
        for (auto& l : s["videos"])
            if (l["fichier"] == fichier) return l["id"];
        return "";
    }

    fs::path dossier;
    std::shared_ptr<std::atomic<bool>> bloquer = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> entrees = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<vistrel::Evenement> libre = std::make_shared<vistrel::Evenement>();
    std::shared_ptr<Service> service;
    std::unique_ptr<ServeurEssai> serveur;
};

Json refus(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

TEST(CatalogueWeb, DecoupesParLaRoute) {
    Bibliotheque b;
    const Json ok = {{"ok", true}};
    auto r = b.poster({{"action", "dossier"}, {"dossier", (b.dossier / "clips").string()}});
    ASSERT_EQ(r.status, 200) << r.corps;
    // Two inventories that agree, then the probes: every clip available.
    ASSERT_TRUE(attendre_que(
        [&] {
            // Refreshing inside the condition asks for another inventory at each attempt, instead
            // of waiting on a single one.
            b.poster({{"action", "actualiser"}});
            const Json s = b.instantane();
            if (s["videos"].size() != 3) return false;
            for (auto& l : s["videos"])
                if (l["statut"] != "Disponible") return false;
            return true;
        },
        30.0))
        << b.instantane().dump();
    const std::string un = b.id("un.mp4"), deux = b.id("deux.mp4"), trois = b.id("trois.mp4");

    r = b.poster({{"action", "decouper"}, {"id", un}, {"debut", 0}, {"fin", 0.1}});
    EXPECT_EQ(r.status, 200) << r.corps;
    EXPECT_EQ(lire_json(r.corps), ok);
    // Both ends lie inside the one-second clip and are in order, but in doubles 0.3 - 0.2 is
    // 0.09999999999999998, just under the 0.1 length accepted above.
    r = b.poster({{"action", "decouper"}, {"id", un}, {"debut", 0.2}, {"fin", 0.3}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(lire_json(r.corps), refus("Découpe invalide : début < fin, dans la durée du fichier"));
    // Here start < end holds and the end, 1.5, is past the clip's one second; the different
    // message tells this refusal from the previous one.
    r = b.poster({{"action", "decouper"}, {"id", deux}, {"debut", 0.5}, {"fin", 1.5}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(lire_json(r.corps), refus("Découpe incompatible avec le fichier — réglez le début et la fin"));

    // Two cuts held in the probe: a third finds both workers busy; an order is answered at once.
    b.bloquer->store(true);
    std::vector<ReponseClient> tenues(2);
    std::thread t1([&] { tenues[0] = b.poster({{"action", "decouper"}, {"id", deux}, {"debut", 0.2}, {"fin", 0.9}}); });
    std::thread t2([&] { tenues[1] = b.poster({{"action", "decouper"}, {"id", trois}, {"debut", 0}, {"fin", 0.5}}); });
    // Wait until both probes have been entered; otherwise the third cut could arrive while a
    // worker is still free.
    ASSERT_TRUE(attendre_que([&] { return b.entrees->load() == 2; }));
    r = b.poster({{"action", "decouper"}, {"id", un}, {"debut", 0}, {"fin", 0.5}});
    EXPECT_EQ(lire_json(r.corps), refus("Vérifications occupées ; réessayez la découpe"));
    r = b.poster({{"action", "ordre"}, {"ids", {trois, deux, un}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(b.id("trois.mp4"), b.instantane()["videos"][0]["id"]);
    // deux has its cut held in the probe, so renaming it is refused, although reordering the whole
    // list has just been accepted.
    r = b.poster({{"action", "renommer"}, {"id", deux}, {"nom", "autre"}});
    EXPECT_EQ(lire_json(r.corps), refus("Modification en cours ; réessayez"));
    // One set() lets both held probes go on, and their requests then get the normal success
    // answer.
    b.libre->set();
    t1.join();
    t2.join();
    for (auto& t : tenues) {
        EXPECT_EQ(t.status, 200) << t.corps;
        EXPECT_EQ(lire_json(t.corps), ok);
    }

    // The next catalogue reads it all back.
    b.serveur.reset();
    // Destroy the old catalogue before reopening: the assignment in ouvrir() builds the new one
    // before it drops the old, so both would otherwise be open on the same videos.json.
    b.service->cat.reset();
    b.ouvrir();
    ASSERT_TRUE(attendre_que([&] { return b.service->cat->charge(); }));
    const Json v = b.service->cat->snapshot()["videos"];
    ASSERT_EQ(v.size(), 3u);
    // The order sent during the held cuts was trois, deux, un, and it must survive the reload
    // along with both cuts.
    EXPECT_EQ(v[0]["id"], trois);
    EXPECT_EQ(v[0]["fin"], 0.5);
    EXPECT_EQ(v[1]["debut"], 0.2);
    EXPECT_EQ(v[1]["fin"], 0.9);
    // Still 0.1 from the first accepted cut: the later request for 0 to 0.5 was refused as busy
    // and must leave no trace.
    EXPECT_EQ(v[2]["fin"], 0.1);
    EXPECT_EQ(v[2]["fichier"], "un.mp4");
}

}  // namespace
