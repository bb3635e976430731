// The live sound over the machine's real sound library, on a PulseAudio server of the test's
// own: a saved input opens with the engine and moves the /ws bars, then the operator switches
// to a camera's sound during a recording. ctest runs each test in a process of its own, so the
// sound library lists the test's devices.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_essai.hpp"
#include "audio/son_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/enfant.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/ports.hpp"
#include "pairs/serveur_pulse.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "pairs/sinus_wav.hpp"
#include "server/client_web.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/son.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/output/rtmp.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;
using essai::aides_de;

// The application let go once its background readings of the inputs are over: one that outlived
// it would start a helper while the test gives the process its environment back.
void fermer_app(std::unique_ptr<VistrelApp>& a) {
    if (!a) return;
    EXPECT_TRUE(a->actions_direct()._attendre_entrees(essai::BORNE_S)) << "lecture des entrées sans fin";
    a.reset();
}

// These tests measure the pace of the loop and of the sound. A change of source writes
// streaming.json at once from the loop, and a file's sync on the machine's disk waits behind
// whatever else is being written there (seconds while a build runs beside): their folder is in
// memory where the machine has one, so that the disk's pace is not taken for the sound's.
class SonBoutEnBout : public DossierDonnees {
protected:
    // A run of its own: the tables are read before its engine starts, and an application closed
    // before it in this process lets no helper start since.
    void SetUp() override {
        DossierDonnees::SetUp();
        audio::admettre_aides();
    }
    fs::path racine() const override {
        std::error_code ec;
        return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : DossierDonnees::racine();
    }
};

const char* const ASOUNDRC = "pcm.micro_ecoute { type pulse; device \"micro.monitor\" }\n";
const std::string CLE = "cle-du-son-bout-en-bout-7a41-0123456789";

// A tenth of a second of the recording's sound: its level and its zero crossings per sample.
struct Dixieme {
    double t = 0.0;
    double db = -200.0;
    double passages = 0.0;
};

std::vector<Dixieme> dixiemes(const std::string& mp4) {
    const auto r = executer_commande({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-vn", "-af",
                                      "aresample=44100,asetnsamples=n=4410:p=1,astats=metadata=1:reset=1,"
                                      "ametadata=mode=print:file=-",
                                      "-f", "null", "-"},
                                     60.0);
    std::vector<Dixieme> d;
    std::istringstream lignes(r.sortie);
    std::string l;
    auto valeur = [](const std::string& ligne) {
        const std::string v = ligne.substr(ligne.find('=') + 1);
        return v == "-inf" ? -200.0 : std::strtod(v.c_str(), nullptr);
    };
    while (std::getline(lignes, l)) {
        if (l.rfind("frame:", 0) == 0) {
            Dixieme x;
            const auto p = l.find("pts_time:");
            if (p != std::string::npos) x.t = std::strtod(l.c_str() + p + 9, nullptr);
            d.push_back(x);
        } else if (!d.empty() && l.rfind("lavfi.astats.Overall.RMS_level=", 0) == 0) {
            d.back().db = valeur(l);
        } else if (!d.empty() && l.rfind("lavfi.astats.1.Zero_crossings_rate=", 0) == 0) {
            d.back().passages = valeur(l);
        }
    }
    return d;
}

// 440 Hz for the input, 1 kHz for the camera: a sine crosses zero twice per period.
std::string ton(const Dixieme& x) {
    if (x.db < -40.0) return "silence";
    const double hz = x.passages * 44100.0 / 2.0;
    if (std::abs(hz - 440.0) < 60.0) return "entree";
    if (std::abs(hz - 1000.0) < 100.0) return "camera";
    return "autre";
}

TEST_F(SonBoutEnBout, SavedInputThenTheCamerasSoundDuringARecording) {
    essai::ServeurPulse pulse({"micro"}, ASOUNDRC);
    ASSERT_TRUE(pulse.pret());
    const std::string wav = pulse.dossier() + "/sinus.wav";
    essai::ecrire_sinus(wav, 120.0, 440.0);
    // With its standard input closed, paplay ends at once without a word: it gets a pipe.
    essai::Enfant lecteur({"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, wav}, {}, pulse.dossier());
    std::optional<std::int64_t> micro;
    std::string noms;
    {
        essai::CaptureJournal alsa({.noms = {"vistrel.audio.portaudio"}, .racine_debug = true});
        for (const auto& p : audio::peripheriques()) {
            noms += " « " + p.nom + " »";
            if (p.nom == "micro_ecoute") micro = p.index;
        }
        if (!micro) {
            for (const auto& m : alsa.messages()) noms += "\n" + m;
            std::ifstream journal(pulse.dossier() + "/pulse.log");
            noms += "\n" + std::string(std::istreambuf_iterator<char>(journal), {});
        }
    }
    ASSERT_TRUE(micro) << noms;

    essai::ServeurRtsp rtsp(VISTREL_TEST_TOOLS_DIR "/serveur_rtsp", "h264", 320, 240, 25, "balle", "opus");
    rtsp.demarrer();
    fs::create_directories(dossier);
    const fs::path clip = dossier / "mire.mp4";
    ASSERT_EQ(essai::clip_mpeg4(clip.string(), 640, 360, 4), "");
    const fs::path enregistrements = dossier / "enregistrements";

    // The saved input, as the operator left it.
    fs::create_directories(donnees());
    ASSERT_TRUE(store::StreamStore(donnees() / "streaming.json")
                    .save(Json{{"audio", {{"source", "peripherique"}, {"peripherique", *micro}, {"retard_ms", 0}}}}));
    essai::Variable jeton("VISTREL_WEB_TOKEN", CLE.c_str());
    Json cfg = config_minimale();
    cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
    auto a = std::make_unique<VistrelApp>(std::move(cfg));
    a->_start_server();
    a->demarrer_audio();
    const std::int64_t chaire =
        a->cameras->add("Chaire", Json{{"source", "rtsp"}, {"url", rtsp.url()}})["id"].get<std::int64_t>();
    ASSERT_TRUE(a->open_source(Json{{"source", "file"}, {"url", clip.string()}}));
    a->running = true;
    std::thread boucle([&] { a->_main_loop(); });
    struct Fin {
        std::unique_ptr<VistrelApp>& a;
        std::thread& boucle;
        ~Fin() {
            if (boucle.joinable()) {
                a->hub->push_command({{"action", "shutdown"}});
                boucle.join();
            }
            fermer_app(a);
        }
    } fin{a, boucle};

    // The bars reach the sine's level (-9.03 dBFS RMS) once the server records.
    int port = 0;
    ASSERT_TRUE(essai_web::attendre_que([&] { return (port = a->server->port_ecoute()) > 0; }));
    Json vu;
    {
        essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
        // The server takes a second or two to start a recording: the bars are read until the
        // sine has filled the meter's window.
        int depuis_le_son = -1;
        for (int i = 0; i < 900 && depuis_le_son < 45; ++i) {
            auto m = page.lire_json_si([](const Json& j) { return j.contains("vu"); });
            ASSERT_TRUE(m);
            vu = (*m)["vu"];
            if (depuis_le_son >= 0 || vu["canaux"][0].get<double>() > -90.0) ++depuis_le_son;
        }
        page.fermer();
    }
    std::printf("vu : %s\n", vu.dump().c_str());
    EXPECT_EQ(vu["source"], "peripherique");
    EXPECT_EQ(vu["attendu"], true);
    ASSERT_EQ(vu["canaux"].size(), 2u);
    for (const auto& c : vu["canaux"]) EXPECT_NEAR(c.get<double>(), -9.03, 0.5);

    // Frames each source lacked when the recording read it (silence in their place).
    const auto entree = a->audio.load();
    ASSERT_NE(entree, nullptr);
    const std::int64_t manques_entree_avant = entree->tampon.manques();
    // The encoder says how late it was each time it resynchronised: the blank it leaves is that
    // delay less the part it keeps.
    essai::CaptureJournal encodage({.noms = {"vistrel.output.rtmp"}});
    a->hub->push_command({{"action", "start_stream"},
                          {"destinations", Json::array({Json{{"target", "file"}, {"url", enregistrements.string()}}})}});
    std::shared_ptr<app::Diffuseur> st;
    // The recording's sound so far, in seconds.
    auto son_s = [&] { return static_cast<double>(st->etat().audio_echantillons) / 44100.0; };
    ASSERT_TRUE(essai_web::attendre_que([&] {
        st = a->streamer.load();
        return st && son_s() > 3.0;
    }, 30.0));

    // The switch: the loop only hands the hardware over to the queue.
    const auto b = a->boucle.load();
    ASSERT_NE(b, nullptr);
    b->_pire_passe_ms.store(0.0);
    const auto passes = b->_passes.load();
    const auto avant = a->audio.load();
    const double bascule_s = son_s();
    // The encoder's own resynchronisations, which leave a blank the buffers do not count.
    const std::int64_t trous_avant = st->trous();
    const std::vector<std::string> encodage_avant = encodage.messages();
    const std::int64_t manques_entree = entree->tampon.manques() - manques_entree_avant;
    const auto t0 = std::chrono::steady_clock::now();
    a->hub->push_command({{"action", "set_audio"}, {"source", "camera"}, {"camera", chaire}});
    std::shared_ptr<audio::SourceAudio> camera;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        camera = a->audio.load();
        return camera && camera != avant && camera->tampon.remplissage_s() > 0.0;
    }, 20.0));
    const double ouverture_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double apres_s = son_s();
    const std::int64_t manques_avant = camera->tampon.manques();
    ASSERT_TRUE(essai_web::attendre_que([&] { return son_s() > apres_s + 4.0; }, 30.0));
    const double pire_ms = b->_pire_passe_ms.load();
    const auto passes_vues = b->_passes.load() - passes;
    std::printf("bascule à %.2f s de l'enregistrement, son de la caméra après %.2f s, pire passe %.1f ms sur %lld\n",
                bascule_s, ouverture_s, pire_ms, static_cast<long long>(passes_vues));
    EXPECT_EQ(std::string(camera->nom()), "camera");
    EXPECT_GT(passes_vues, 0);
    // The loop never waits for the hardware: opening the camera's sound takes far longer than
    // any pass. The bound is generous, as other programs share the machine.
    EXPECT_LT(pire_ms, 250.0);

    a->hub->push_command({{"action", "stop_stream"}});
    ASSERT_TRUE(essai_web::attendre_que([&] { return DossierDonnees::journal_page_contient(*a->hub, "Diffusion arrêtée"); }, 20.0));
    const std::int64_t manques = camera->tampon.manques() - manques_avant;
    a->hub->push_command({{"action", "shutdown"}});
    boucle.join();
    lecteur.signal(SIGTERM);
    lecteur.attendre(5.0);

    std::vector<fs::path> mp4;
    for (const auto& e : fs::directory_iterator(enregistrements)) mp4.push_back(e.path());
    ASSERT_EQ(mp4.size(), 1u);
    const auto d = dixiemes(mp4[0].string());
    ASSERT_GT(d.size(), 50u);
    // Before the switch: the input's sine; after it, once the camera's sound came: the camera's;
    // between them, silence no longer than the close and the open.
    std::string suite;
    double silence_s = 0.0, plus_long_s = 0.0;
    int entree_apres = 0, camera_avant = 0, camera_apres = 0, tenus_apres = 0, abimes_avant = 0;
    for (const auto& x : d) {
        const std::string t = ton(x);
        suite += t == "silence" ? '.' : t == "entree" ? 'e' : t == "camera" ? 'c' : '?';
        if (x.t > 1.0 && x.t + 0.1 < bascule_s && t != "entree") ++abimes_avant;
        // Wholly before the switch: the tenth that holds it may already carry the camera's sound.
        if (x.t + 0.1 <= bascule_s && t == "camera") ++camera_avant;
        if (x.t > apres_s + 0.5 && x.t + 0.5 < d.back().t) {
            ++tenus_apres;
            if (t == "camera") ++camera_apres;
        }
        // The last tenth is padded with zeros by the filter: a part of the camera's 1 kHz there
        // crosses zero as seldom as the input's 440 Hz.
        if (x.t > bascule_s + ouverture_s + 0.5 && &x != &d.back() && t == "entree") ++entree_apres;
        if (x.t >= bascule_s && x.t <= apres_s + 1.0) {
            silence_s = t == "silence" ? silence_s + 0.1 : 0.0;
            plus_long_s = std::max(plus_long_s, silence_s);
        }
    }
    std::printf("son : %s\nsilence le plus long %.1f s, trames manquantes : %lld de l'entrée, %lld de la caméra, "
                "resynchronisations de l'encodage avant la bascule : %lld\n",
                suite.c_str(), plus_long_s, static_cast<long long>(manques_entree), static_cast<long long>(manques),
                static_cast<long long>(trous_avant));
    // A tenth is not its source's only where that source's buffer ran short (a starved machine):
    // it then lacked at least a tenth of its frames (10 ms), which were counted; a camera tenth
    // half silent may even cross zero as seldom as the input. Or where the encoder resynchronised:
    // its blank, of the delay it gave to a tenth of a second less the part it keeps, touches at
    // most one tenth more than it covers.
    int abimes_trous = 0;
    for (const std::string& ligne : encodage_avant) {
        double retard_s = 0.0;
        if (std::sscanf(ligne.c_str(), "Encodage : %lf s de retard", &retard_s) != 1) continue;
        const double blanc_s = std::max(0.0, retard_s + 0.05 - vistrel::output::RtmpStreamer::TROU_MAX_S);
        abimes_trous += static_cast<int>(std::ceil(blanc_s / 0.1 - 1e-9)) + 1;
    }
    EXPECT_LE(abimes_avant, manques_entree / 441 + abimes_trous) << manques_entree << " " << abimes_trous;
    // The camera's sound never comes before the switch; an input tenth its buffer starved, or that
    // holds an encoder's blank, may cross zero as often as the camera's 1 kHz, and is one of the
    // damaged ones above.
    if (manques_entree == 0 && trous_avant == 0) {
        EXPECT_EQ(camera_avant, 0);
    }
    EXPECT_LE(entree_apres, manques / 441) << manques;
    EXPECT_GT(tenus_apres, 20);
    EXPECT_LE(tenus_apres - camera_apres, manques / 441) << manques;
    EXPECT_LE(plus_long_s, ouverture_s + 0.2);
}

// A machine whose ALSA configuration also names the sink itself, not its monitor, as an input: its
// stream start never returns once the live's input records (where the driver refuses it at once,
// the test hold keeps its start as a hang). The live records the input, the Sound panel opens and
// the probe hangs on that pcm; at once the operator changes the source, then reopens the panel and
// picks an input again. The hang costs only the process of that one stream: the live goes on
// through all of it with its sound, the loop and the web thread never wait for the library, the
// panel keeps its verdict, and nothing is left waiting on the driver.
TEST_F(SonBoutEnBout, AnInputThatNeverAnswersCostsTheLiveOnlyItsSound) {
    essai::ServeurPulse pulse({"micro"}, std::string(ASOUNDRC) + "pcm.puits_ecoute { type pulse; device \"micro\" }\n");
    ASSERT_TRUE(pulse.pret());
    essai::Variable tenir("VISTREL_ESSAI_TENIR_ENTREE", "puits_ecoute");
    const std::string wav = pulse.dossier() + "/sinus.wav";
    essai::ecrire_sinus(wav, 120.0, 440.0);
    essai::Enfant lecteur({"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, wav}, {}, pulse.dossier());
    std::optional<std::int64_t> micro, puits;
    for (const auto& p : audio::peripheriques()) {
        if (p.nom == "micro_ecoute") micro = p.index;
        if (p.nom == "puits_ecoute") puits = p.index;
    }
    ASSERT_TRUE(micro && puits);

    fs::create_directories(dossier);
    const fs::path clip = dossier / "mire.mp4";
    ASSERT_EQ(essai::clip_mpeg4(clip.string(), 640, 360, 4), "");
    const fs::path enregistrements = dossier / "enregistrements";
    fs::create_directories(donnees());
    ASSERT_TRUE(store::StreamStore(donnees() / "streaming.json")
                    .save(Json{{"audio", {{"source", "peripherique"}, {"peripherique", *micro}, {"retard_ms", 0}}}}));
    essai::Variable jeton("VISTREL_WEB_TOKEN", CLE.c_str());
    Json cfg = config_minimale();
    cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
    auto a = std::make_unique<VistrelApp>(std::move(cfg));
    a->_start_server();
    a->demarrer_audio();
    ASSERT_TRUE(a->open_source(Json{{"source", "file"}, {"url", clip.string()}}));
    a->running = true;
    std::thread boucle([&] { a->_main_loop(); });
    struct Fin {
        std::unique_ptr<VistrelApp>& a;
        std::thread& boucle;
        ~Fin() {
            if (boucle.joinable()) {
                a->hub->push_command({{"action", "shutdown"}});
                boucle.join();
            }
            fermer_app(a);
        }
    } fin{a, boucle};
    int port = 0;
    ASSERT_TRUE(essai_web::attendre_que([&] { return (port = a->server->port_ecoute()) > 0; }));
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto s = a->audio.load();
        return s && s->actif();
    }, 20.0));

    a->hub->push_command({{"action", "start_stream"},
                          {"destinations", Json::array({Json{{"target", "file"}, {"url", enregistrements.string()}}})}});
    std::shared_ptr<app::Diffuseur> st;
    auto son_s = [&] { return static_cast<double>(st->etat().audio_echantillons) / 44100.0; };
    ASSERT_TRUE(essai_web::attendre_que([&] {
        st = a->streamer.load();
        return st && son_s() > 2.0;
    }, 30.0));
    const auto b = a->boucle.load();
    ASSERT_NE(b, nullptr);

    // The passes and /health, watched from the panel's opening until well after the hang's bound.
    std::atomic<bool> fini{false};
    std::atomic<double> pire_ecart_s{0.0}, pire_sante_s{0.0};
    std::atomic<int> santes{0};
    std::thread passes([&] {
        double vu = b->_battement.load();
        auto depuis = std::chrono::steady_clock::now();
        while (!fini.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto maintenant = std::chrono::steady_clock::now();
            const double ecart = std::chrono::duration<double>(maintenant - depuis).count();
            if (ecart > pire_ecart_s.load()) pire_ecart_s.store(ecart);
            if (const double v = b->_battement.load(); v != vu) {
                vu = v;
                depuis = maintenant;
            }
        }
    });
    std::thread sante([&] {
        while (!fini.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            try {
                if (essai_web::requete(port, "GET", "/health").status == 200) santes.fetch_add(1);
            } catch (const std::exception&) {
            }
            const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (d > pire_sante_s.load()) pire_sante_s.store(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    struct Arret {
        std::atomic<bool>& fini;
        std::thread& a;
        std::thread& b;
        ~Arret() {
            fini.store(true);
            if (a.joinable()) a.join();
            if (b.joinable()) b.join();
        }
    } arret{fini, passes, sante};

    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    Json dernier_vu;
    auto vu_si = [&](auto garder, int essais = 12 * 40) {
        Json vu;
        const auto m = page.lire_json_si(
            [&](const Json& j) {
                if (!j.contains("vu")) return false;
                vu = j["vu"];
                dernier_vu = vu;
                return garder(vu);
            },
            essais);
        return m ? std::optional<Json>(vu) : std::nullopt;
    };
    // The panel opens: the probe's start on the sink's pcm never returns. Within its bound the
    // operator changes the source.
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    a->hub->push_command({{"action", "set_audio"}, {"source", "silence"}});
    const auto dit = vu_si([&](const Json& vu) {
        return vu.value("refus", Json::object()).value(std::to_string(*puits), "") == "ne répond pas";
    });
    ASSERT_TRUE(dit) << "verdict";
    // Past the bound of the helper's answer the hung stream's process is ended, and the opening's
    // thread with it.
    auto sondes = [] {
        int n = 0;
        for (const auto& f : fils_enregistres()) n += f.nom == "audio-sonde";
        return n;
    };
    EXPECT_TRUE(essai_web::attendre_que([&] { return sondes() == 0; }, audio::REPONSE_AIDE_S + 10.0)) << sondes();

    // The panel closed and opened again: the verdict stays, nothing is held.
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    const auto rouvert = vu_si([&](const Json& vu) {
        return vu.value("refus", Json::object()).value(std::to_string(*puits), "") == "ne répond pas" &&
               vu.value("niveaux", Json::object()).contains(std::to_string(*micro));
    });
    ASSERT_TRUE(rouvert) << "rouvert";
    EXPECT_EQ((*rouvert)["refus"], (Json{{std::to_string(*puits), "ne répond pas"}})) << *rouvert;
    EXPECT_FALSE(rouvert->contains("tenue")) << *rouvert;
    // An input picked again during the live: it opens and its sound comes back.
    const double reprise_s = son_s();
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    const auto choisi = vu_si([&](const Json& vu) {
        return vu["source"] == "peripherique" && vu["erreur"].is_null() && vu["canaux"][0].get<double>() > -20.0;
    });
    ASSERT_TRUE(choisi) << "source reprise ; dernier : " << dernier_vu << " ; fin de la page : " << page.erreur().message()
                         << " ; plus long écart entre passes " << pire_ecart_s.load() << " s";
    const Json etat = Json::parse(essai_web::requete(port, "GET", "/api/stream", {}, {{"Authorization", "Bearer " + CLE}}).corps);
    std::set<std::string> noms;
    for (const auto& p : etat["audio"]["peripheriques"]) noms.insert(p.value("nom", ""));
    EXPECT_TRUE(noms.count("micro_ecoute") && noms.count("puits_ecoute")) << etat["audio"];
    EXPECT_TRUE(etat["audio"]["erreur"].is_null()) << etat["audio"];
    EXPECT_EQ(etat["audio"]["actif"], true) << etat["audio"];
    page.fermer();
    fini.store(true);
    passes.join();
    sante.join();
    std::printf("plus long écart entre passes %.3f s, /health le plus lent %.3f s (%d réponses)\n", pire_ecart_s.load(),
                pire_sante_s.load(), santes.load());
#if !defined(__SANITIZE_THREAD__)
    // Pace: ThreadSanitizer slows every pass several times over, so only plain builds measure it.
    EXPECT_LT(pire_ecart_s.load(), 0.5);
    EXPECT_LT(pire_sante_s.load(), 0.1);
#endif
    EXPECT_GT(santes.load(), 20);

    // The live went on through all of it and ends as usual.
    const double avant_fin = son_s();
    ASSERT_TRUE(essai_web::attendre_que([&] { return son_s() > avant_fin + 1.0; }, 20.0));
    a->hub->push_command({{"action", "stop_stream"}});
    ASSERT_TRUE(essai_web::attendre_que([&] { return journal_page_contient(*a->hub, "Diffusion arrêtée"); }, 20.0));
    int lignes_muet = 0;
    for (const auto& e : a->hub->recent_log(200))
        if (e.msg.find("Direct sans son") != std::string::npos) ++lignes_muet;
    EXPECT_EQ(lignes_muet, 0);
    a->hub->push_command({{"action", "shutdown"}});
    boucle.join();
    fermer_app(a);
    lecteur.signal(SIGTERM);
    lecteur.attendre(5.0);
    std::vector<fs::path> mp4;
    for (const auto& e : fs::directory_iterator(enregistrements)) mp4.push_back(e.path());
    ASSERT_EQ(mp4.size(), 1u);
    const auto d = dixiemes(mp4[0].string());
    ASSERT_FALSE(d.empty());
    EXPECT_GT(d.back().t, avant_fin - 1.0);
    // The input's sound is back in the recording after it was picked again.
    int entree_reprise = 0;
    for (const auto& x : d)
        if (x.t > reprise_s && ton(x) == "entree") ++entree_reprise;
    EXPECT_GT(entree_reprise, 5);
}

// A stand-in of the sound helper in Python at `chemin`: it says it is ready with the machine's
// tables as the real helper reads them (it runs one for that), then answers each command with
// `reponses` (lines of Python where `m` is the command split on spaces and
// `envoyer(id, type, payload)` sends a packet); `debut` runs first.
void ecrire_faux_aide(const fs::path& chemin, const std::string& reponses, const std::string& debut = {}) {
    std::ofstream f(chemin);
    f << "#!/usr/bin/python3\n"
         "import os, socket, struct, sys\n"
         "vrai = " << Json(VISTREL_BUILD_DIR "/vistrel_son").dump() << "\n"
         // A reading of the tables alone is the real helper's.
         "if sys.argv[2:3] == ['lister']:\n"
         "    os.execv(vrai, [vrai] + sys.argv[1:])\n"
      << debut
      << "s = socket.socket(fileno=3)\n"
         "def envoyer(i, t, d=b''):\n"
         "    s.send(struct.pack('<Ic3x', i, t) + d)\n"
         // Read once for the test (a helper's start is slow under a sanitizer), then kept.
         "def tables():\n"
         "    gardees = __file__ + '.tables'\n"
         "    if os.path.exists(gardees):\n"
         "        return open(gardees, 'rb').read()\n"
         "    d = tables_lues()\n"
         "    if d:\n"
         "        open(gardees + '.%d' % os.getpid(), 'wb').write(d)\n"
         "        os.replace(gardees + '.%d' % os.getpid(), gardees)\n"
         "    return d\n"
         "def tables_lues():\n"
         "    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
         "    pid = os.posix_spawn(vrai, [vrai], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, b.fileno(), 3)])\n"
         "    b.close()\n"
         "    d = a.recv(65536)\n"
         "    a.close()\n"
         "    os.waitpid(pid, 0)\n"
         "    return d[8:] if d[4:5] == b'P' else b''\n"
         "envoyer(0, b'P', tables())\n"
         "while True:\n"
         "    c = s.recv(65536)\n"
         "    if not c:\n"
         "        break\n"
         "    m = c.split(b' ')\n"
      << reponses;
    f.close();
    fs::permissions(chemin, fs::perms::owner_all);
}

// The live sound on the tests' PulseAudio, in the engine of this process: the sine played into
// the sink whose monitor the ALSA configuration names, the saved audio settings, the loop.
class SceneSon : public SonBoutEnBout {
protected:
    // `serveur_plus_tard`: the saved source is the default input, and the sound server (the
    // player with it) is stopped before the engine starts.
    void monter(const std::string& asoundrc, const std::string& nom_entree, bool entree_choisie = true,
                bool serveur_plus_tard = false) {
        std::vector<std::string> puits = {"micro"};
        puits.insert(puits.end(), puits_en_plus.begin(), puits_en_plus.end());
        pulse = std::make_unique<essai::ServeurPulse>(puits, asoundrc);
        ASSERT_TRUE(pulse->pret());
        const std::string wav = son_joue.empty() ? pulse->dossier() + "/sinus.wav" : son_joue.string();
        if (son_joue.empty()) essai::ecrire_sinus(wav, 120.0, 440.0);
        lecteur = std::make_unique<essai::Enfant>(
            std::vector<std::string>{"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, wav},
            std::vector<std::string>{}, pulse->dossier());
        std::string noms;
        for (const auto& p : audio::peripheriques()) {
            noms += " « " + p.nom + " »";
            if (p.nom == nom_entree) micro = p.index;
        }
        ASSERT_TRUE(micro) << noms;
        fs::create_directories(dossier);
        if (clip_image.empty()) {
            ASSERT_EQ(essai::clip_mpeg4((dossier / "mire.mp4").string(), 640, 360, 4), "");
        }
        fs::create_directories(donnees());
        Json reglage = entree_choisie ? Json{{"source", "peripherique"}, {"peripherique", *micro}, {"retard_ms", 0}}
                                      : Json{{"source", "silence"}, {"retard_ms", 0}};
        if (serveur_plus_tard) {
            reglage = Json{{"source", "peripherique"}, {"peripherique", nullptr}, {"retard_ms", 0}};
            lecteur.reset();
            pulse->arreter();
        }
        ASSERT_TRUE(store::StreamStore(donnees() / "streaming.json").save(Json{{"audio", reglage}}));
        jeton = std::make_unique<essai::Variable>("VISTREL_WEB_TOKEN", CLE.c_str());
        lancer_moteur();
    }

    // The engine on what its data folder holds, its web server on a port the system picks.
    void lancer_moteur() {
        const fs::path clip = clip_image.empty() ? dossier / "mire.mp4" : clip_image;
        Json cfg = config_minimale();
        cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
        a = std::make_unique<VistrelApp>(std::move(cfg));
        a->_start_server();
        a->demarrer_audio();
        ASSERT_TRUE(a->open_source(Json{{"source", "file"}, {"url", clip.string()}}));
        a->running = true;
        boucle = std::thread([this] { a->_main_loop(); });
        ASSERT_TRUE(essai_web::attendre_que([&] { return (port = a->server->port_ecoute()) > 0; }));
    }

    void TearDown() override {
        // The loop's end is not the engine's ordered stop: a retry of the engine left could still
        // start a helper while the environment is put back below. None starts from here on (one
        // starting now is through once this returns); the next scene's readings are let in at the end.
        audio::cesser_aides();
        if (boucle.joinable()) {
            a->hub->push_command({{"action", "shutdown"}});
            boucle.join();
        }
        fermer_app(a);
        if (lecteur) {
            lecteur->signal(SIGTERM);
            lecteur->attendre(5.0);
        }
        lecteur.reset();
        pulse.reset();
        SonBoutEnBout::TearDown();
        audio::admettre_aides();
    }

    // /api/stream as the page reads it; none when it does not answer 200 with JSON.
    std::optional<Json> etat_direct() const {
        const auto r = essai_web::requete(port, "GET", "/api/stream", {}, {{"Authorization", "Bearer " + CLE}});
        if (r.status != 200) return std::nullopt;
        try {
            return Json::parse(r.corps);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The sound's lines of the page log that hold `texte`.
    int lignes_page(const std::string& texte) const {
        int n = 0;
        for (const auto& e : a->hub->recent_log(200)) n += e.volet == "son" && e.msg.find(texte) != std::string::npos;
        return n;
    }

    // Whether /api/stream reads the sound active and without error, waited for up to 15 s; `son`
    // takes its last sound record.
    bool entree_revenue(Json& son) const {
        return essai_web::attendre_que([&] {
            const auto e = etat_direct();
            if (!e) return false;
            son = (*e)["audio"];
            return son["actif"] == true && son["erreur"].is_null();
        }, 15.0);
    }

    // The helpers of this process once only the input's own is left, waited for up to 10 s: a
    // reading of the inputs has a helper of its own, which leaves once it has read them.
    std::vector<pid_t> aide_de_l_entree() const {
        std::vector<pid_t> aides;
        essai_web::attendre_que([&] { return (aides = aides_de(::getpid())).size() == 1; }, 10.0);
        return aides;
    }

    // Whether the live's source runs, waited for up to 20 s.
    bool source_active() const {
        return essai_web::attendre_que([&] {
            const auto s = a->audio.load();
            return s && s->actif();
        }, 20.0);
    }

    // The engine stopped in order, then started again on what it saved.
    void relancer() {
        arret_ordonne_s();
        fermer_app(a);
        lancer_moteur();
    }

    // streaming.json as the engine saved it.
    Json reglages_sauves() const { return store::StreamStore(donnees() / "streaming.json").load(); }

    // The loop ended, then the engine's ordered stop, timed (seconds).
    double arret_ordonne_s() {
        a->hub->push_command({{"action", "shutdown"}});
        boucle.join();
        const auto t0 = std::chrono::steady_clock::now();
        a->shutdown();
        const double arret_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("arrêt en %.2f s\n", arret_s);
        return arret_s;
    }

    // Every line of the page log, for a failure's message.
    std::string page_log() const {
        std::string t;
        for (const auto& e : a->hub->recent_log(200)) t += "\n  " + e.msg;
        return t;
    }

    // A recording to a file, once it holds `s` seconds of sound.
    void enregistrer(double s) {
        a->hub->push_command({{"action", "start_stream"},
                              {"destinations", Json::array({Json{{"target", "file"}, {"url", (dossier / "enregistrements").string()}}})}});
        ASSERT_TRUE(essai_web::attendre_que([&] {
            st = a->streamer.load();
            return st && son_s() > s;
        }, 30.0));
    }
    double son_s() const { return static_cast<double>(st->etat().audio_echantillons) / 44100.0; }
    std::vector<Dixieme> arreter_enregistrement() {
        a->hub->push_command({{"action", "stop_stream"}});
        EXPECT_TRUE(essai_web::attendre_que([&] { return journal_page_contient(*a->hub, "Diffusion arrêtée"); }, 20.0));
        a->hub->push_command({{"action", "shutdown"}});
        boucle.join();
        std::vector<fs::path> mp4;
        for (const auto& e : fs::directory_iterator(dossier / "enregistrements")) mp4.push_back(e.path());
        EXPECT_EQ(mp4.size(), 1u);
        return mp4.empty() ? std::vector<Dixieme>{} : dixiemes(mp4[0].string());
    }

    // Set before monter: the clip of the picture and the sound played into the input, in place
    // of the test pattern and the sine.
    fs::path clip_image, son_joue;
    // Sinks of the sound server beside "micro" (the one the sine plays into), silent.
    std::vector<std::string> puits_en_plus;
    std::unique_ptr<essai::ServeurPulse> pulse;
    std::unique_ptr<essai::Enfant> lecteur;
    std::unique_ptr<essai::Variable> jeton;
    std::optional<std::int64_t> micro;
    std::unique_ptr<VistrelApp> a;
    std::thread boucle;
    int port = 0;
    std::shared_ptr<app::Diffuseur> st;
};

// The helper that holds the live's input dies (a crash, a kill) or hangs (stopped) during a
// recording: the reason is said at once, in /api/stream and once in each log, the input opens
// again by itself and its sound is back in the recording, with no gesture of the operator. No page
// is open: the reads of /api/stream are the only ones that look at the source.
class AideDuDirect : public SceneSon, public ::testing::WithParamInterface<int> {};

TEST_P(AideDuDirect, IsSaidAndTheInputOpensAgainByItself) {
    const int sig = GetParam();
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    enregistrer(2.0);
    const auto avant = aide_de_l_entree();
    ASSERT_EQ(avant.size(), 1u);
    essai::CaptureJournal journal;
    const double perte_s = son_s();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(avant[0], sig), 0);
    std::string raison;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e || !(*e)["audio"]["erreur"].is_string()) return false;
        raison = (*e)["audio"]["erreur"].get<std::string>();
        return true;
    }, 10.0));
    const double dit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(raison, sig == SIGSTOP ? "l'entrée ne répond plus" : "le pilote s'est arrêté (signal " + std::to_string(sig) + ")");
    EXPECT_LT(dit_s, 3.0);
    // A new helper: the one stopped was ended.
    std::vector<pid_t> apres;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto s = a->audio.load();
        apres = aides_de(::getpid());
        return s && s->actif() && apres.size() == 1 && apres[0] != avant[0];
    }, 10.0)) << apres.size();
    const auto e = etat_direct();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["audio"]["actif"], true) << (*e)["audio"];
    EXPECT_TRUE((*e)["audio"]["erreur"].is_null()) << (*e)["audio"];
    ASSERT_TRUE(essai_web::attendre_que([&] { return son_s() > perte_s + 8.0; }, 30.0));
    const auto d = arreter_enregistrement();

    EXPECT_EQ(lignes_page("Son perdu sur « micro_ecoute » : " + raison), 1);
    EXPECT_EQ(lignes_page("Son revenu sur « micro_ecoute »"), 1);
    int avertissements = 0;
    for (const auto& m : journal.messages(journal::Niveau::WARNING)) avertissements += m.find("Son perdu") != std::string::npos;
    EXPECT_EQ(avertissements, 1);
    // The sine is back: a stopped helper is seen after its 2 s of silence.
    const double retour_s = perte_s + (sig == SIGSTOP ? 4.0 : 3.0);
    int tenus = 0, sinus = 0;
    std::string suite;
    for (const auto& x : d) {
        if (x.t < perte_s - 1.0) continue;
        suite += ton(x) == "silence" ? '.' : ton(x) == "entree" ? 'e' : '?';
        if (x.t < retour_s || &x == &d.back()) continue;
        ++tenus;
        sinus += ton(x) == "entree";
    }
    std::printf("raison dite après %.2f s ; son depuis la perte : %s\n", dit_s, suite.c_str());
    EXPECT_GT(tenus, 30);
    EXPECT_GE(sinus, tenus * 9 / 10) << suite;
}

INSTANTIATE_TEST_SUITE_P(Signaux, AideDuDirect, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const auto& i) { return std::string(i.param == SIGKILL ? "Kill" : "Stop"); });

// The reopening after a kill cannot start a helper (the program gone meanwhile): the source stays
// stopped with the opening's own reason. Once the program is back, the operator picks the same
// input again and it opens.
TEST_F(SceneSon, TheSameInputPickedAgainOpensOnceItsStreamIsGone) {
    fs::create_directories(dossier / "aide");
    const fs::path programme = dossier / "aide" / "vistrel_son";
    fs::create_symlink(VISTREL_BUILD_DIR "/vistrel_son", programme);
    essai::Variable aide("VISTREL_PROGRAMME_SON", programme.c_str());
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    const auto avant = aide_de_l_entree();
    ASSERT_EQ(avant.size(), 1u);
    fs::remove(programme);
    ASSERT_EQ(::kill(avant[0], SIGKILL), 0);
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["erreur"].is_string() && son["erreur"].get<std::string>().find("impossible à lancer") != std::string::npos;
    }, 10.0)) << son;
    EXPECT_EQ(son["actif"], false) << son;
    EXPECT_TRUE(essai_web::attendre_que([&] { return lignes_page("l'entrée ne s'ouvre plus") == 1; }, 5.0));

    fs::create_symlink(VISTREL_BUILD_DIR "/vistrel_son", programme);
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    ASSERT_TRUE(entree_revenue(son)) << son;
    EXPECT_EQ(aides_de(::getpid()).size(), 1u);
}

// The sound server behind the live's input ends during a recording, then starts again on the
// same socket: the Sound panel opened during the outage, the same input picked once it is back
// opens, its tone reaches the recording, and the probe lists it again.
TEST_F(SceneSon, AfterItsSoundServerRestartsTheInputOpensAndIsProbedAgain) {
    essai::CaptureJournal journal;
    auto tout = [&] {
        std::string t;
        for (const auto& m : journal.messages()) t += "\n  " + m;
        return t;
    };
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    enregistrer(2.0);
    lecteur.reset();
    pulse->arreter();
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["actif"] == false && son["erreur"].is_string();
    }, 15.0)) << son;
    // The panel shown and hidden while the server is gone: its probe opens every input then.
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    ASSERT_TRUE(essai_web::attendre_que([&] { return lignes_page("l'entrée ne s'ouvre plus") == 1; }, 15.0)) << page_log() << tout();
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    for (const auto& e : a->hub->recent_log(200)) {
        if (e.volet != "son" || e.msg.find("l'entrée ne s'ouvre plus") == std::string::npos) continue;
        const auto tiret = e.msg.find(" — ");
        ASSERT_NE(tiret, std::string::npos) << e.msg;
        EXPECT_GT(e.msg.size(), tiret + 5) << e.msg;
        EXPECT_EQ(e.msg.find("introuvable : "), std::string::npos) << e.msg;
    }

    ASSERT_TRUE(pulse->relancer());
    const std::string wav = pulse->dossier() + "/sinus.wav";
    lecteur = std::make_unique<essai::Enfant>(
        std::vector<std::string>{"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, wav},
        std::vector<std::string>{}, pulse->dossier());
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    ASSERT_TRUE(entree_revenue(son)) << son;
    const double reprise_s = son_s();

    // The probe hears every other input, each refused while the server was gone.
    std::set<std::string> autres;
    for (const auto& p : audio::peripheriques())
        if (p.index != *micro) autres.insert(std::to_string(p.index));
    ASSERT_FALSE(autres.empty());
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    Json vu;
    const auto sonde = page.lire_json_si([&](const Json& j) {
        if (!j.contains("vu")) return false;
        vu = j["vu"];
        const Json niveaux = vu.value("niveaux", Json::object());
        return std::all_of(autres.begin(), autres.end(), [&](const std::string& c) { return niveaux.contains(c); });
    }, 12 * 60);
    std::string attendues;
    for (const auto& c : autres) attendues += " " + c;
    EXPECT_TRUE(sonde) << vu << "\nattendues :" << attendues << page_log() << tout();
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    page.fermer();

    ASSERT_TRUE(essai_web::attendre_que([&] { return son_s() > reprise_s + 5.0; }, 30.0));
    const auto d = arreter_enregistrement();
    int sinus = 0;
    for (const auto& x : d) sinus += x.t > reprise_s + 2.0 && ton(x) == "entree";
    EXPECT_GT(sinus, 20);
}

// No page is open and nothing reads the state: the input's helper killed during a recording,
// the input opens again by itself and its tone is back in the recording within 3 s.
TEST_F(SceneSon, WithNothingReadingALostInputIsBackInTheRecording) {
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    enregistrer(2.0);
    const auto avant = aide_de_l_entree();
    ASSERT_EQ(avant.size(), 1u);
    const double perte_s = son_s();
    ASSERT_EQ(::kill(avant[0], SIGKILL), 0);
    ASSERT_TRUE(essai_web::attendre_que([&] { return son_s() > perte_s + 8.0; }, 30.0));
    const auto d = arreter_enregistrement();
    EXPECT_EQ(lignes_page("Son revenu sur « micro_ecoute » : entrée rouverte"), 1);
    int tenus = 0, sinus = 0;
    std::string suite;
    for (const auto& x : d) {
        if (x.t < perte_s - 1.0) continue;
        suite += ton(x) == "silence" ? '.' : ton(x) == "entree" ? 'e' : '?';
        if (x.t < perte_s + 3.0 || &x == &d.back()) continue;
        ++tenus;
        sinus += ton(x) == "entree";
    }
    std::printf("son depuis la perte : %s\n", suite.c_str());
    EXPECT_GT(tenus, 30);
    EXPECT_GE(sinus, tenus * 9 / 10) << suite;
}

// The lines of a file (a stand-in helper's one line per start); none when it is absent.
int lignes_de(const fs::path& fichier) {
    std::ifstream f(fichier);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
}

// A helper that answers its start and dies at once, as a failing driver would: the reopenings
// come at a calm pace, one line says why the input does not open, "Son revenu" is never said,
// and once the operator picks silence, nothing more is tried.
TEST_F(SceneSon, AnInputThatDiesAtEachStartIsRetriedCalmlyAndNeverSaidBack) {
    fs::create_directories(dossier);
    const fs::path faux = dossier / "meurt_au_depart.py";
    const fs::path departs = dossier / "departs";
    ecrire_faux_aide(faux,
                     "    if m[0] == b'ouvrir':\n"
                     "        envoyer(int(m[1]), b'O', struct.pack('<d', 44100.0))\n"
                     "    elif m[0] == b'demarrer':\n"
                     "        envoyer(int(m[1]), b'D')\n"
                     "        sys.exit(0)\n",
                     "open(" + Json(departs.string()).dump() + ", 'a').write('x\\n')\n");
    auto compter = [&] { return lignes_de(departs); };
    essai::Variable aide("VISTREL_PROGRAMME_SON", faux.c_str());
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(essai_web::attendre_que([&] { return compter() >= 1; }, 20.0));
    // Twenty seconds of the densest part of a minute: the pauses grow from the first failure on.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const int en_vingt_s = compter();
    EXPECT_LE(en_vingt_s, 10);
    EXPECT_GE(en_vingt_s, 3);
    EXPECT_EQ(lignes_page("Son revenu"), 0) << page_log();
    // Its end may come as its exit or as the kill of a process already on its way out.
    EXPECT_EQ(lignes_page("Son perdu sur « micro_ecoute » : le pilote s'est arrêté ("), 1) << page_log();
    EXPECT_EQ(lignes_page("l'entrée est rouverte"), 1) << page_log();
    EXPECT_EQ(lignes_page("Son perdu sur « micro_ecoute » : l'entrée ne s'ouvre plus — le pilote s'est arrêté ("), 1)
        << page_log();
    for (const auto& e : a->hub->recent_log(200)) {
        if (e.msg.find("ne s'ouvre plus") == std::string::npos) continue;
        const auto tiret = e.msg.find(" — ");
        EXPECT_TRUE(tiret != std::string::npos && e.msg.size() > tiret + 5) << e.msg;
    }
    a->hub->push_command({{"action", "set_audio"}, {"source", "silence"}});
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        return e && (*e)["audio"]["source"] == "silence";
    }, 10.0));
    const int au_silence = compter();
    const auto lignes = a->hub->recent_log(200).size();
    std::this_thread::sleep_for(std::chrono::seconds(17));
    EXPECT_EQ(compter(), au_silence);
    int sur_l_entree = 0;
    const auto apres = a->hub->recent_log(200);
    for (std::size_t i = lignes; i < apres.size(); ++i) sur_l_entree += apres[i].msg.find("micro_ecoute") != std::string::npos;
    EXPECT_EQ(sur_l_entree, 0);
}

// A stereo input's helper killed, then the reopening's first helper dies at its start: that is
// no refusal of two channels, and the input opens again in stereo.
TEST_F(SceneSon, AHelperDyingAsTheReopeningStartsKeepsTheChannels) {
    fs::create_directories(dossier);
    const fs::path enveloppe = dossier / "vistrel_son";
    const fs::path compteur = dossier / "lancements";
    {
        std::ofstream f(enveloppe);
        f << "#!/bin/sh\n"
             "[ \"$2\" = lister ] && exec " VISTREL_BUILD_DIR "/vistrel_son \"$@\"\n"
             "n=$(( $(cat '" << compteur.string() << "' 2>/dev/null || echo 0) + 1 ))\n"
             "echo $n > '" << compteur.string() << "'\n"
             "[ $n -eq 2 ] && kill -KILL $$\n"
             "exec " VISTREL_BUILD_DIR "/vistrel_son \"$@\"\n";
    }
    fs::permissions(enveloppe, fs::perms::owner_all);
    essai::Variable aide("VISTREL_PROGRAMME_SON", enveloppe.c_str());
    essai::CaptureJournal journal;
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    const auto avant = aide_de_l_entree();
    ASSERT_EQ(avant.size(), 1u);
    ASSERT_EQ(::kill(avant[0], SIGKILL), 0);
    // Read as a page would, so that the reopening is what is looked at, not who notices the loss.
    ASSERT_TRUE(essai_web::attendre_que([&] {
        etat_direct();
        return lignes_page("Son revenu sur « micro_ecoute »") == 1;
    }, 20.0)) << page_log();
    EXPECT_EQ(lignes_page("Son revenu sur « micro_ecoute » : entrée rouverte"), 1);
    EXPECT_EQ(lignes_page("au lieu de"), 0);
    std::vector<std::string> ouvertures;
    for (const auto& m : journal.messages(journal::Niveau::INFO))
        if (m.find("Son : entrée micro_ecoute ouverte") != std::string::npos) ouvertures.push_back(m);
    ASSERT_EQ(ouvertures.size(), 2u);
    EXPECT_NE(ouvertures[1].find("(2 canal/canaux)"), std::string::npos) << ouvertures[1];
}

// A helper program at `chemin` that notes each of its starts (its process number) in
// `lancements`, then runs the real helper, or `autre` while the file `drapeau` exists.
void ecrire_enveloppe(const fs::path& chemin, const fs::path& lancements, const fs::path& drapeau, const fs::path& autre) {
    std::ofstream f(chemin);
    f << "#!/bin/sh\n"
         "[ \"$2\" = lister ] && exec " VISTREL_BUILD_DIR "/vistrel_son \"$@\"\n"
         "echo $$ >> '" << lancements.string() << "'\n"
         "[ -e '" << drapeau.string() << "' ] && exec '" << autre.string() << "' \"$@\"\n"
         "exec " VISTREL_BUILD_DIR "/vistrel_son \"$@\"\n";
    f.close();
    fs::permissions(chemin, fs::perms::owner_all);
}

// The process numbers a file of lines holds, in order.
std::vector<pid_t> lus(const fs::path& fichier) {
    std::vector<pid_t> v;
    std::ifstream f(fichier);
    for (pid_t p; f >> p;) v.push_back(p);
    return v;
}

// The state letter of a process ('R', 'S', 'T' stopped, 'Z' ended...), none once it is gone.
std::optional<char> etat_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string ligne;
    if (!std::getline(f, ligne)) return std::nullopt;
    const auto fin = ligne.rfind(')');
    if (fin == std::string::npos || fin + 2 >= ligne.size()) return std::nullopt;
    return ligne[fin + 2];
}

// Whether a process runs (a zombie has ended).
bool vivant(pid_t pid) {
    const auto e = etat_de(pid);
    return e && *e != 'Z';
}

// Whether every one of these processes has ended, waited for up to `s` seconds.
bool finis(const std::vector<pid_t>& pids, double s) {
    return essai_web::attendre_que([&] { return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return vivant(p); }); }, s);
}

// The sound's lines and the late parts of the stop in the engine log after "Arrêt…"; none without
// an "Arrêt…".
std::optional<std::string> son_apres_arret(const essai::CaptureJournal& journal) {
    std::optional<std::string> apres;
    for (const auto& m : journal.messages()) {
        if (m.find("Arrêt…") != std::string::npos) apres.emplace();
        else if (apres && (m.find("Son") == 0 || m.find("dépasse son délai") != std::string::npos)) *apres += "\n  " + m;
    }
    return apres;
}

const std::string DEUX_ENTREES = std::string(ASOUNDRC) + "pcm.autre_ecoute { type pulse; device \"micro.monitor\" }\n";

// The live's input is lost and every later opening of it hangs in the driver: once the series
// has said so and tried again, the operator's word is the one that counts.
class ReouvertureEnPanne : public SceneSon {
protected:
    void SetUp() override {
        SceneSon::SetUp();
        fs::create_directories(dossier);
        enveloppe = dossier / "vistrel_son";
        lancements = dossier / "lancements";
        drapeau = dossier / "pendre";
        const fs::path pendu = dossier / "pendu.py";
        ecrire_faux_aide(pendu, "    pass\n");  // ready, then never a word
        ecrire_enveloppe(enveloppe, lancements, drapeau, pendu);
        aide = std::make_unique<essai::Variable>("VISTREL_PROGRAMME_SON", enveloppe.c_str());
    }

    // The input open, its helper killed, every new one hung; returns once the series said that
    // the input does not open and its next attempt has started.
    void perdre_l_entree() {
        monter(DEUX_ENTREES, "micro_ecoute");
        ASSERT_TRUE(source_active());
        for (const auto& p : audio::peripheriques())
            if (p.nom == "autre_ecoute") autre = p.index;
        ASSERT_TRUE(autre);
        const auto avant = lus(lancements);
        ASSERT_EQ(avant.size(), 1u);
        std::ofstream(drapeau).put('x');
        ASSERT_EQ(::kill(avant[0], SIGKILL), 0);
        ASSERT_TRUE(essai_web::attendre_que([&] {
            return lignes_page("Son perdu sur « micro_ecoute » : l'entrée ne s'ouvre plus — ouverture du flux "
                               "d'entrée : le pilote ne répond pas") == 1;
        }, 30.0)) << page_log();
        const std::size_t apres_ligne = lus(lancements).size();
        ASSERT_TRUE(essai_web::attendre_que([&] { return lus(lancements).size() > apres_ligne; }, 5.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::remove(drapeau);
    }

    fs::path enveloppe, lancements, drapeau;
    std::unique_ptr<essai::Variable> aide;
    std::optional<std::int64_t> autre;
};

// Another input picked: it is active at once, the hung opening is given up with its helper, and
// no helper starts for the lost input after the pick.
TEST_F(ReouvertureEnPanne, AnotherInputPickedIsActiveAtOnce) {
    perdre_l_entree();
    const auto avant = lus(lancements);
    const auto t0 = std::chrono::steady_clock::now();
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *autre}});
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["peripherique"] == *autre && son["actif"] == true && son["erreur"].is_null();
    }, 20.0)) << son;
    const double actif_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("autre entrée active %.2f s après le choix\n", actif_s);
    EXPECT_LT(actif_s, 1.5);
    EXPECT_TRUE(finis(avant, 3.0)) << "l'aide de l'ouverture abandonnée vit encore";
    // Past a whole attempt's wait and the pause after it: only the picked input's helper.
    std::this_thread::sleep_for(std::chrono::seconds(9));
    EXPECT_EQ(lus(lancements).size(), avant.size() + 1);
    EXPECT_EQ(aides_de(::getpid()).size(), 1u);
    EXPECT_EQ(lignes_page("autre_ecoute"), 0) << page_log();
}

// Silence picked, then the stop: the stop keeps its usual time, and no helper starts after the
// choice, nor after "Arrêt…".
TEST_F(ReouvertureEnPanne, SilenceThenTheStopKeepTheirTime) {
    essai::CaptureJournal journal;
    perdre_l_entree();
    a->hub->push_command({{"action", "set_audio"}, {"source", "silence"}});
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        return e && (*e)["audio"]["source"] == "silence";
    }, 10.0));
    const auto au_silence = lus(lancements);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(arret_ordonne_s(), 2.0);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(lus(lancements), au_silence);
    for (const pid_t p : au_silence) EXPECT_FALSE(vivant(p)) << p;
    EXPECT_EQ(son_apres_arret(journal), std::string());
}

// The operator picks an input whose driver hangs (its opening, or its start, never answers; or
// it starts and never sends a block) and at once turns to another word. One stand-in helper
// serves both inputs: "micro_ecoute" works, "autre_ecoute" hangs as the scene asks. It notes
// each start of its own and each opening with the input's name.
class ChoixPendu : public SceneSon, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        SceneSon::SetUp();
        fs::create_directories(dossier);
        const fs::path faux = dossier / "choix_pendu.py";
        lancements = dossier / "lancements";
        ouvertures = dossier / "ouvertures";
        ecrire_faux_aide(faux,
                         "    if m[0] == b'ouvrir':\n"
                         "        nom = b' '.join(m[7:]).decode(errors='replace').strip()\n"
                         "        canaux = int(m[3])\n"
                         "        open(OUVERTURES, 'a').write('%d %s\\n' % (os.getpid(), nom))\n"
                         "        if nom != PENDU or MODE != 'ouverture':\n"
                         "            envoyer(int(m[1]), b'O', struct.pack('<d', 44100.0))\n"
                         "    elif m[0] == b'demarrer':\n"
                         "        if nom != PENDU or MODE == 'muet':\n"
                         "            envoyer(int(m[1]), b'D')\n"
                         "        if nom != PENDU:\n"
                         "            threading.Thread(target=blocs, args=(int(m[1]), canaux), daemon=True).start()\n",
                         "import os, threading, time\n"
                         "PENDU = 'autre_ecoute'\n"
                         "MODE = " + Json(GetParam()).dump() + "\n"
                         "OUVERTURES = " + Json(ouvertures.string()).dump() + "\n"
                         "open(" + Json(lancements.string()).dump() + ", 'a').write('%d\\n' % os.getpid())\n"
                         "nom, canaux = '', 2\n"
                         "def blocs(i, n):\n"
                         "    while True:\n"
                         "        envoyer(i, b'B', struct.pack('<I', 0) + bytes(882 * n))\n"
                         "        time.sleep(0.02)\n");
        aide = std::make_unique<essai::Variable>("VISTREL_PROGRAMME_SON", faux.c_str());
        monter(DEUX_ENTREES, "micro_ecoute");
        ASSERT_TRUE(source_active());
        for (const auto& p : audio::peripheriques())
            if (p.nom == "autre_ecoute") autre = p.index;
        ASSERT_TRUE(autre);
    }

    void choisir(const std::optional<std::int64_t>& entree) {
        a->hub->push_command(entree ? Json{{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *entree}}
                                    : Json{{"action", "set_audio"}, {"source", "silence"}});
    }

    // The hung input picked; returns once its opening has begun, 1 s after the pick.
    void choisir_l_entree_pendue() {
        const auto t0 = std::chrono::steady_clock::now();
        choisir(autre);
        ASSERT_TRUE(essai_web::attendre_que([&] { return !pids_de("autre_ecoute").empty(); }, 10.0));
        std::this_thread::sleep_for(std::chrono::seconds(1) - (std::chrono::steady_clock::now() - t0));
    }

    // The helpers that opened `nom`.
    std::vector<pid_t> pids_de(const std::string& nom) const {
        std::vector<pid_t> v;
        std::ifstream f(ouvertures);
        std::string n;
        for (pid_t p; f >> p >> n;)
            if (n == nom) v.push_back(p);
        return v;
    }

    // Seconds until /api/stream reads the working input active without error (at most 20 s).
    double actif_apres(std::chrono::steady_clock::time_point t0) const {
        Json son;
        const bool actif = essai_web::attendre_que([&] {
            const auto e = etat_direct();
            if (!e) return false;
            son = (*e)["audio"];
            return son["peripherique"] == *micro && son["actif"] == true && son["erreur"].is_null();
        }, 20.0);
        EXPECT_TRUE(actif) << son;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    fs::path lancements, ouvertures;
    std::unique_ptr<essai::Variable> aide;
    std::optional<std::int64_t> autre;
};

// Another input, then silence, picked 1 s after the hung one: the first is active at once; the
// hung opening's helper is ended, none starts for the input left, and nothing more is said of it.
TEST_P(ChoixPendu, TheNextPickIsHeardAtOnceAndTheInputLeftIsNeverSpokenOf) {
    for (const bool silence : {false, true}) {
        SCOPED_TRACE(silence ? "silence" : "autre entrée");
        const std::size_t lignes_avant = a->hub->recent_log(200).size();
        choisir_l_entree_pendue();
        const auto pendus = pids_de("autre_ecoute");
        const int lances = lignes_de(lancements);
        const auto t0 = std::chrono::steady_clock::now();
        choisir(silence ? std::nullopt : micro);
        if (!silence) {
            const double actif_s = actif_apres(t0);
            std::printf("entrée active %.2f s après le choix\n", actif_s);
            EXPECT_LT(actif_s, 1.5);
        }
        EXPECT_TRUE(finis(pendus, 3.0)) << "l'aide de l'ouverture abandonnée vit encore";
        // Past a whole opening's wait, another try and the first pause of a refused input.
        std::this_thread::sleep_for(std::chrono::seconds(13));
        EXPECT_EQ(pids_de("autre_ecoute"), pendus);
        EXPECT_EQ(lignes_de(lancements), lances + (silence ? 0 : 1));
        const auto lignes = a->hub->recent_log(200);
        std::string dites;
        for (std::size_t i = lignes_avant > 0 ? lignes_avant - 1 : 0; i < lignes.size(); ++i)
            if (lignes[i].msg.find("autre_ecoute") != std::string::npos) dites += "\n  " + lignes[i].msg;
        EXPECT_EQ(dites, "");
    }
}

// The stop 1 s after the hung pick keeps its usual time: no helper starts after "Arrêt…", no
// sound line either.
TEST_P(ChoixPendu, TheStopKeepsItsTime) {
    essai::CaptureJournal journal;
    choisir_l_entree_pendue();
    const int lances = lignes_de(lancements);
    EXPECT_LT(arret_ordonne_s(), 2.0);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(lignes_de(lancements), lances);
    EXPECT_EQ(son_apres_arret(journal), std::string());
}

// The hung input picked again 1 s later: its opening starts afresh at once, on a new helper, the
// hung one ended.
TEST_P(ChoixPendu, TheSameInputPickedAgainOpensAfreshAtOnce) {
    choisir_l_entree_pendue();
    const auto pendus = pids_de("autre_ecoute");
    const auto t0 = std::chrono::steady_clock::now();
    choisir(autre);
    ASSERT_TRUE(essai_web::attendre_que([&] { return pids_de("autre_ecoute").size() > pendus.size(); }, 20.0));
    const double ouverte_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("nouvelle ouverture %.2f s après le choix\n", ouverte_s);
    EXPECT_LT(ouverte_s, 1.5);
    EXPECT_TRUE(finis(pendus, 3.0)) << "l'aide de l'ouverture abandonnée vit encore";
}

// A hasty operator: seven picks 0.3 s apart among the hung input, silence and the working one,
// the last on the working one, which is active as fast as after a single pick.
TEST_P(ChoixPendu, TheLastOfABurstOfPicksIsHeardAtOnce) {
    const std::optional<std::int64_t> suite[] = {autre, std::nullopt, micro, autre, std::nullopt, autre, micro};
    std::chrono::steady_clock::time_point dernier;
    for (const auto& entree : suite) {
        dernier = std::chrono::steady_clock::now();
        choisir(entree);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const double actif_s = actif_apres(dernier);
    std::printf("dernier choix actif %.2f s après lui\n", actif_s);
    EXPECT_LT(actif_s, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Pilotes, ChoixPendu, ::testing::Values("ouverture", "demarrage"),
                         [](const auto& i) { return i.param == "ouverture" ? std::string("Ouverture") : std::string("Demarrage"); });

// An input whose stream starts and never sends a block is not active, and once its helper's wait
// for a first block has run out its reason stays shown, through the reopenings too. Picked again,
// it opens afresh at once.
class EntreeMuette : public ChoixPendu {};

TEST_P(EntreeMuette, IsNeverActiveAndPickedAgainOpensAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    choisir(autre);
    Json son;
    std::string lus;
    int avec_raison = 0;
    // Reads as the page makes them, through the first wait and two reopenings.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(22)) {
        const auto e = etat_direct();
        ASSERT_TRUE(e);
        son = (*e)["audio"];
        if (son["peripherique"] == *autre) {
            EXPECT_EQ(son["actif"], false) << son;
            if (son["erreur"].is_string()) ++avec_raison;
            else EXPECT_EQ(avec_raison, 0) << "la raison s'efface pendant la reprise : " << son;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GT(avec_raison, 50) << son;
    EXPECT_EQ(lignes_page("Son revenu"), 0) << page_log();
    const std::size_t avant = pids_de("autre_ecoute").size();
    const auto t1 = std::chrono::steady_clock::now();
    choisir(autre);
    ASSERT_TRUE(essai_web::attendre_que([&] { return pids_de("autre_ecoute").size() > avant; }, 10.0));
    const double ouverte_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf("nouvelle ouverture %.2f s après le choix\n", ouverte_s);
    EXPECT_LT(ouverte_s, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Pilote, EntreeMuette, ::testing::Values("muet"));

// A stand-in whose stream sends sound for 0.6 s after each start, then dies: the reopenings
// keep one paced series (1, 2, 4 … s), and the page reads the loss once and one line saying
// that the input keeps dropping, with its reason.
TEST_F(SceneSon, AnInputThatDiesSoonAfterEachStartIsPaced) {
    fs::create_directories(dossier);
    const fs::path faux = dossier / "meurt_vite.py";
    const fs::path departs = dossier / "departs";
    ecrire_faux_aide(faux,
                     "    if m[0] == b'ouvrir':\n"
                     "        canaux = int(m[3])\n"
                     "        envoyer(int(m[1]), b'O', struct.pack('<d', 44100.0))\n"
                     "    elif m[0] == b'demarrer':\n"
                     "        envoyer(int(m[1]), b'D')\n"
                     "        for _ in range(30):\n"
                     "            envoyer(int(m[1]), b'B', struct.pack('<I', 0) + bytes(882 * canaux))\n"
                     "            time.sleep(0.02)\n"
                     "        os.kill(os.getpid(), signal.SIGKILL)\n",
                     "import os, signal, time\nopen(" + Json(departs.string()).dump() + ", 'a').write('x\\n')\n");
    auto compter = [&] { return lignes_de(departs); };
    essai::Variable aide("VISTREL_PROGRAMME_SON", faux.c_str());
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(essai_web::attendre_que([&] { return compter() >= 1; }, 20.0));
    const auto debut = a->hub->recent_log(200).size();
    // A page reads the state meanwhile, as the operator's would.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < fin) {
        etat_direct();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const int en_une_minute = compter();
    std::printf("%d aides en une minute :%s\n", en_une_minute, page_log().c_str());
    EXPECT_LE(en_une_minute, 30);
    EXPECT_GE(en_une_minute, 4);
    const auto lignes = a->hub->recent_log(200);
    int sur_l_entree = 0;
    for (std::size_t i = debut > 0 ? debut - 1 : 0; i < lignes.size(); ++i)
        sur_l_entree += lignes[i].volet == "son" && lignes[i].msg.find("micro_ecoute") != std::string::npos;
    EXPECT_LE(sur_l_entree, 12) << page_log();
    EXPECT_EQ(lignes_page("Son perdu sur « micro_ecoute » : le pilote s'est arrêté (signal 9) — l'entrée est rouverte"), 1)
        << page_log();
    EXPECT_EQ(lignes_page("Son perdu sur « micro_ecoute » : l'entrée retombe sans cesse — le pilote s'est arrêté (signal 9)"), 1)
        << page_log();
    EXPECT_LE(lignes_page("Son revenu sur « micro_ecoute »"), 1) << page_log();
}

// An input that came back in one channel instead of two (its helpers killed three times in a
// row), picked again: it opens again in two. Picked once more, whole, nothing changes.
TEST_F(SceneSon, AnInputBackInFewerChannelsPickedAgainOpensWhole) {
    fs::create_directories(dossier);
    const fs::path enveloppe = dossier / "vistrel_son";
    const fs::path compteur = dossier / "lancements";
    {
        std::ofstream f(enveloppe);
        f << "#!/bin/sh\n"
             "[ \"$2\" = lister ] && exec " VISTREL_BUILD_DIR "/vistrel_son \"$@\"\n"
             "n=$(( $(cat '" << compteur.string() << "' 2>/dev/null || echo 0) + 1 ))\n"
             "echo $n > '" << compteur.string() << "'\n"
             "[ $n -eq 2 ] && kill -KILL $$\n"
             "[ $n -eq 3 ] && kill -KILL $$\n"
             "exec " VISTREL_BUILD_DIR "/vistrel_son \"$@\"\n";
    }
    fs::permissions(enveloppe, fs::perms::owner_all);
    auto lancements = [&] {
        std::ifstream f(compteur);
        int n = 0;
        f >> n;
        return n;
    };
    essai::Variable aide("VISTREL_PROGRAMME_SON", enveloppe.c_str());
    essai::CaptureJournal journal;
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    const auto avant = aide_de_l_entree();
    ASSERT_EQ(avant.size(), 1u);
    ASSERT_EQ(::kill(avant[0], SIGKILL), 0);
    ASSERT_TRUE(essai_web::attendre_que([&] {
        etat_direct();
        return lignes_page("Son revenu sur « micro_ecoute » : entrée rouverte en 1 canal au lieu de 2 canaux") == 1;
    }, 30.0)) << page_log();
    ASSERT_EQ(lancements(), 4);
    auto ouvertures = [&] {
        std::vector<std::string> v;
        for (const auto& m : journal.messages(journal::Niveau::INFO))
            if (m.find("Son : entrée micro_ecoute ouverte") != std::string::npos) v.push_back(m.substr(m.find('(')));
        return v;
    };
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    ASSERT_TRUE(essai_web::attendre_que([&] { return ouvertures().size() == 3; }, 15.0));
    EXPECT_EQ(ouvertures(), (std::vector<std::string>{"(2 canal/canaux)", "(1 canal/canaux)", "(2 canal/canaux)"}));
    Json son;
    ASSERT_TRUE(entree_revenue(son)) << son;
    // Whole again: picking it once more is no change.
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(lancements(), 5);
    EXPECT_EQ(ouvertures().size(), 3u);
}

// During a live the sound server ends and the operator picks the other input: refused, said on
// the page with its reason; once the server is back, that input opens by itself, at the pace
// of a lost one.
TEST_F(SceneSon, AnInputRefusedAtItsPickOpensOnceItsServerIsBack) {
    monter(DEUX_ENTREES, "micro_ecoute");
    ASSERT_TRUE(source_active());
    std::optional<std::int64_t> autre;
    for (const auto& p : audio::peripheriques())
        if (p.nom == "autre_ecoute") autre = p.index;
    ASSERT_TRUE(autre);
    enregistrer(2.0);
    lecteur.reset();
    pulse->arreter();
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["actif"] == false && son["erreur"].is_string();
    }, 15.0)) << son;
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *autre}});
    ASSERT_TRUE(essai_web::attendre_que([&] { return lignes_page("Son refusé sur « autre_ecoute » : ") == 1; }, 20.0))
        << page_log();
    for (const auto& e : a->hub->recent_log(200)) {
        if (e.msg.find("Son refusé") == std::string::npos) continue;
        EXPECT_EQ(e.level, "error") << e.msg;
        const auto raison = e.msg.substr(e.msg.find(" » : ") + 7);
        EXPECT_GT(raison.size(), 5u) << e.msg;
    }
    const auto e = etat_direct();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["audio"]["actif"], false) << (*e)["audio"];
    EXPECT_TRUE((*e)["audio"]["erreur"].is_string()) << (*e)["audio"];

    ASSERT_TRUE(pulse->relancer());
    const auto retour = std::chrono::steady_clock::now();
    lecteur = std::make_unique<essai::Enfant>(
        std::vector<std::string>{"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, pulse->dossier() + "/sinus.wav"},
        std::vector<std::string>{}, pulse->dossier());
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["peripherique"] == *autre && son["actif"] == true && son["erreur"].is_null();
    }, 45.0)) << son << page_log();
    std::printf("entrée ouverte d'elle-même %.1f s après le retour du serveur\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - retour).count());
    EXPECT_TRUE(essai_web::attendre_que([&] { return lignes_page("Son revenu sur « autre_ecoute » : entrée ouverte") == 1; }, 5.0))
        << page_log();
}

// What a recording's track gives, frame by frame or window by window: (time, value).
std::vector<std::pair<double, double>> mesures(const std::string& mp4, const std::vector<std::string>& filtre,
                                               const std::string& cle) {
    std::vector<std::string> commande{"ffmpeg", "-nostdin", "-v", "error", "-i", mp4};
    commande.insert(commande.end(), filtre.begin(), filtre.end());
    commande.insert(commande.end(), {"-f", "null", "-"});
    const auto r = executer_commande(commande, 120.0);
    std::vector<std::pair<double, double>> v;
    std::istringstream lignes(r.sortie);
    std::string l;
    double t = 0.0;
    while (std::getline(lignes, l)) {
        if (l.rfind("frame:", 0) == 0) {
            const auto p = l.find("pts_time:");
            if (p != std::string::npos) t = std::strtod(l.c_str() + p + 9, nullptr);
        } else if (l.rfind(cle + "=", 0) == 0) {
            const std::string x = l.substr(cle.size() + 1);
            v.emplace_back(t, x == "-inf" ? -200.0 : std::strtod(x.c_str(), nullptr));
        }
    }
    return v;
}

// `x` brought within a second of `ref`, on a 2 s circle.
double pres_de(double x, double ref) {
    while (x - ref > 1.0) x -= 2.0;
    while (x - ref < -1.0) x += 2.0;
    return x;
}

// The live's input killed during a recording whose picture's luma climbs over each 2 s and
// whose sound beeps every 2 s: each ramp dates the picture and each beep the sound, so the
// sound's offset to the picture is read in the file, before the loss and after the reopening.
TEST_F(SceneSon, AReopenedInputKeepsItsOffsetToThePicture) {
    fs::create_directories(dossier);
    clip_image = dossier / "rampes.mp4";
    const auto clip = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "color=c=black:s=320x240:r=30:d=90", "-vf",
                                         "geq=lum='16+200*mod(T,2)/2':cb=128:cr=128", "-c:v", "mpeg4", "-q:v", "2",
                                         clip_image.string()},
                                        120.0);
    ASSERT_EQ(clip.code, 0) << clip.erreurs;
    son_joue = dossier / "bips.wav";
    {
        // 50 ms of 1 kHz at each even second.
        auto bips = std::vector<std::int16_t>(static_cast<std::size_t>(2 * 120 * essai::TAUX_SINUS), 0);
        const auto ton = essai::sinus_stereo(0, essai::TAUX_SINUS / 20);
        for (std::size_t debut = 0; debut + ton.size() <= bips.size(); debut += 2 * 2 * essai::TAUX_SINUS)
            std::copy(ton.begin(), ton.end(), bips.begin() + static_cast<std::ptrdiff_t>(debut));
        essai::ecrire_wav(son_joue.string(), bips);
    }
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    enregistrer(15.0);
    const auto avant = aide_de_l_entree();
    ASSERT_EQ(avant.size(), 1u);
    const double perte_s = son_s();
    ASSERT_EQ(::kill(avant[0], SIGKILL), 0);
    ASSERT_TRUE(essai_web::attendre_que([&] { return son_s() > perte_s + 15.0; }, 40.0));
    EXPECT_EQ(lignes_page("Son revenu sur « micro_ecoute » : entrée rouverte"), 1) << page_log();
    a->hub->push_command({{"action", "stop_stream"}});
    ASSERT_TRUE(essai_web::attendre_que([&] { return journal_page_contient(*a->hub, "Diffusion arrêtée"); }, 20.0));
    std::vector<fs::path> mp4;
    for (const auto& e : fs::directory_iterator(dossier / "enregistrements")) mp4.push_back(e.path());
    ASSERT_EQ(mp4.size(), 1u);

    // The picture: each ramp's time at mid-height, by a straight line through its middle frames.
    const auto lumas = mesures(mp4[0].string(), {"-an", "-vf", "signalstats,metadata=mode=print:file=-"},
                               "lavfi.signalstats.YAVG");
    ASSERT_GT(lumas.size(), 300u);
    double bas = 255.0, haut = 0.0;
    for (const auto& [t, y] : lumas) bas = std::min(bas, y), haut = std::max(haut, y);
    const double milieu = (bas + haut) / 2.0, ampleur = haut - bas;
    ASSERT_GT(ampleur, 100.0);
    std::vector<double> rampes;
    std::vector<std::pair<double, double>> rampe;
    auto finir_rampe = [&] {
        std::vector<std::pair<double, double>> milieux;
        for (const auto& m : rampe)
            if (std::abs(m.second - milieu) < 0.35 * ampleur) milieux.push_back(m);
        rampe.clear();
        if (milieux.size() < 20) return;
        double st = 0, sy = 0, stt = 0, sty = 0;
        for (const auto& [t, y] : milieux) st += t, sy += y, stt += t * t, sty += t * y;
        const double n = static_cast<double>(milieux.size());
        const double pente = (n * sty - st * sy) / (n * stt - st * st);
        rampes.push_back(st / n + (milieu - sy / n) / pente);
    };
    for (std::size_t i = 0; i < lumas.size(); ++i) {
        if (i > 0 && lumas[i].second < lumas[i - 1].second - 0.5 * ampleur) finir_rampe();
        rampe.push_back(lumas[i]);
    }
    finir_rampe();
    // The sound: each beep's onset, to 5 ms.
    const auto niveaux = mesures(mp4[0].string(),
                                 {"-vn", "-af",
                                  "aresample=44100,asetnsamples=n=220:p=1,astats=metadata=1:reset=1,"
                                  "ametadata=mode=print:key=lavfi.astats.Overall.RMS_level:file=-"},
                                 "lavfi.astats.Overall.RMS_level");
    std::vector<double> bips;
    for (std::size_t i = 1; i < niveaux.size(); ++i)
        if (niveaux[i].second > -30.0 && niveaux[i - 1].second < -50.0) bips.push_back(niveaux[i].first);

    // Offset of the sound to the picture over [de, a): the beeps' phase on the 2 s circle less the
    // ramps'.
    auto ecart = [&](double de, double a) -> std::optional<double> {
        std::vector<double> img, son;
        for (double t : rampes)
            if (t >= de && t < a) img.push_back(t);
        for (double t : bips)
            if (t >= de && t < a) son.push_back(t);
        if (img.size() < 2 || son.size() < 2) return std::nullopt;
        auto phase = [](const std::vector<double>& v) {
            double somme = 0.0;
            const double ref = std::fmod(v[0], 2.0);
            for (double t : v) somme += pres_de(std::fmod(t, 2.0), ref);
            return somme / static_cast<double>(v.size());
        };
        const double i = phase(img);
        return pres_de(phase(son) - i, 0.0);
    };
    // Before: the live's last seconds before the loss. On a busy machine its start takes some
    // seconds to settle (its first pictures come late), which is no part of the reopening.
    const auto e_avant = ecart(perte_s - 6.5, perte_s - 0.5);
    const auto e_apres = ecart(perte_s + 4.0, perte_s + 14.0);
    ASSERT_TRUE(e_avant && e_apres) << rampes.size() << " rampes, " << bips.size() << " bips";
    std::printf("écart du son à l'image : %.1f ms avant la perte, %.1f ms après la réouverture\n", *e_avant * 1000.0,
                *e_apres * 1000.0);
#if !defined(__SANITIZE_THREAD__)
    // Pace: ThreadSanitizer slows the helper's reader and the encoder several times over, so
    // only plain builds measure it. On a machine busy with two copies of the whole suite, the
    // age of the first block back and the reads' lateness before the loss move it by up to about
    // 70 ms either way; the buffer's own tests hold the priming itself to a few milliseconds.
    EXPECT_NEAR(*e_apres, *e_avant, 0.1);
#endif
}

// The next meters the page receives that `garder` keeps, within the page's wait.
template <typename F>
std::optional<Json> mesure_si(essai_web::ClientWs& page, F garder) {
    Json vu;
    const auto m = page.lire_json_si([&](const Json& j) {
        if (!j.contains("vu")) return false;
        vu = j["vu"];
        return garder(vu);
    }, 12 * 60);
    return m ? std::optional<Json>(vu) : std::nullopt;
}

// The Sound panel is open and the probe listens to the input: its helper killed, that input gets
// a verdict with the reason, never a silence.
TEST_F(SceneSon, AProbedInputWhoseHelperDiesGetsItsReason) {
    monter(ASOUNDRC, "micro_ecoute", false);
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    const std::string cle = std::to_string(*micro);
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    auto vu_si = [&](auto garder) { return mesure_si(page, garder); };
    ASSERT_TRUE(vu_si([&](const Json& vu) { return vu.value("niveaux", Json::object()).contains(cle); })) << "sondée";
    // Only the helpers that record: one killed inside the sound library's start would leave that
    // library's shared lock held for every later process of the machine.
    std::set<pid_t> enregistrent;
    {
        std::istringstream lignes(executer_commande({"pactl", "list", "source-outputs"}, 10.0).sortie);
        std::string l;
        while (std::getline(lignes, l)) {
            const auto p = l.find("application.process.id = \"");
            if (p != std::string::npos) enregistrent.insert(std::atoi(l.c_str() + p + 26));
        }
    }
    int tues = 0;
    for (const pid_t p : aides_de(::getpid())) {
        if (enregistrent.count(p)) tues += ::kill(p, SIGKILL) == 0;
    }
    ASSERT_GT(tues, 0);
    const auto dit = vu_si([&](const Json& vu) { return vu.value("refus", Json::object()).contains(cle); });
    ASSERT_TRUE(dit) << "verdict";
    EXPECT_EQ((*dit)["refus"][cle], "le pilote s'est arrêté (signal 9)") << *dit;
    EXPECT_FALSE((*dit)["niveaux"].contains(cle)) << *dit;
    page.fermer();
}

// The sound server starts after the engine, whose saved source is the machine's default input: that
// input, refused at the start, opens by itself at the next retry of its series and its sine is heard;
// the Sound panel, opened once the server is up, lists the server's inputs.
TEST_F(SceneSon, ASoundServerStartedAfterTheEngineIsListedAndHeardByItself) {
    monter(ASOUNDRC, "micro_ecoute", true, true);
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (e) son = (*e)["audio"];
        return son["erreur"].is_string();
    }, 20.0)) << son;
    EXPECT_EQ(son["actif"], false) << son;
    for (const auto& p : son["peripheriques"]) EXPECT_NE(p.value("nom", ""), "micro_ecoute") << son;
    ASSERT_TRUE(essai_web::attendre_que([&] { return lignes_page("l'entrée est réessayée d'elle-même") == 1; }, 10.0))
        << page_log();
    ASSERT_TRUE(pulse->relancer());
    lecteur = std::make_unique<essai::Enfant>(
        std::vector<std::string>{"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, pulse->dossier() + "/sinus.wav"},
        std::vector<std::string>{}, pulse->dossier());
    // No gesture of the operator for the sound: the series' next retry, at most 16 s away here.
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (e) son = (*e)["audio"];
        return son["actif"] == true && son["erreur"].is_null();
    }, 40.0)) << son << page_log();
    EXPECT_TRUE(essai_web::attendre_que([&] { return lignes_page("Son revenu sur « ") == 1; }, 5.0)) << page_log();
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    const auto entendu = page.lire_json_si([](const Json& j) {
        return j.contains("vu") && j["vu"]["erreur"].is_null() && j["vu"]["canaux"][0].get<double>() > -20.0;
    }, 12 * 60);
    EXPECT_TRUE(entendu) << "le sinus de l'entrée";
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    std::set<std::string> noms;
    EXPECT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        noms.clear();
        if (e)
            for (const auto& p : (*e)["audio"]["peripheriques"]) noms.insert(p.value("nom", ""));
        return noms.count("micro_ecoute") > 0;
    }, 15.0)) << page_log();
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    page.fermer();
}

// Texts in another encoding from the sound side: an input whose ALSA name is in Latin-1 is listed
// and picked, and its sound comes; /api/stream and the page's /ws go on as usual.
TEST_F(SceneSon, AnInputNamedInLatin1IsListedAndPicked) {
    monter("pcm.micro_\xe9" "coute { type pulse; device \"micro.monitor\" }\n", "micro_\\xe9coute", false);
    // The start has the inputs read in the background.
    std::optional<Json> e;
    std::set<std::string> noms;
    EXPECT_TRUE(essai_web::attendre_que([&] {
        e = etat_direct();
        noms.clear();
        if (e)
            for (const auto& p : (*e)["audio"]["peripheriques"]) noms.insert(p.value("nom", ""));
        return noms.count("micro_\\xe9coute") > 0;
    }, 10.0)) << (e ? (*e)["audio"] : Json("/api/stream"));
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    const auto m = page.lire_json_si([](const Json& j) {
        return j.contains("vu") && j["vu"]["source"] == "peripherique" && j["vu"]["erreur"].is_null() &&
               j["vu"]["canaux"][0].get<double>() > -20.0;
    }, 12 * 60);
    ASSERT_TRUE(m) << "son de l'entrée";
    int records = 0;
    ASSERT_TRUE(page.lire_json_si([&](const Json& j) { return j.contains("fps") && ++records >= 3; }));
    const auto apres = etat_direct();
    ASSERT_TRUE(apres) << "/api/stream";
    EXPECT_EQ((*apres)["audio"]["actif"], true) << (*apres)["audio"];
    page.fermer();
}

// A helper whose refusal is not valid UTF-8: the reason reaches the page as valid text, and the
// page's records go on.
TEST_F(SceneSon, AHelpersRefusalInAnotherEncodingReachesThePage) {
    fs::create_directories(dossier);
    const fs::path faux = dossier / "faux_son.py";
    ecrire_faux_aide(faux,
                     "    if m[0] == b'ouvrir':\n"
                     "        envoyer(int(m[1]), b'R', b'ouverture du flux d\\'entr\\xe9e : refus \\xff')\n");
    essai::Variable aide("VISTREL_PROGRAMME_SON", faux.c_str());
    monter(ASOUNDRC, "micro_ecoute");
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["erreur"].is_string();
    }, 20.0)) << son;
    EXPECT_EQ(son["erreur"], "ouverture du flux d'entr\\xe9e : refus \\xff") << son;
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    int records = 0;
    EXPECT_TRUE(page.lire_json_si([&](const Json& j) { return j.contains("fps") && ++records >= 3; }));
    EXPECT_TRUE(page.lire_json_si([](const Json& j) { return j.contains("vu"); }));
    page.fermer();
}

// The engine ends by SIGTERM while its input's helper is stopped: that helper does not outlive it.
// A configuration of the engine's own for the engine programs of these tests, its server on `port`.
std::string config_moteur(int port) {
    return "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
           "\nvideo:\n  source: file\n  autostart: false\nptz:\n  backend: \"null\"\n"
           "detection:\n  model: absent.pt\n  conf: 0.35\n  iou: 0.5\n  device: cpu\n"
           "tracking:\n  type: bytetrack\n  with_reid: false\nframing:\n  max_speed: 0.8\n"
           "pid:\n  pan:\n    kp: 0.9\ntarget:\n  mode: auto\ndisplay:\n  enabled: false\n"
           "ambiance:\n  enabled: false\n";
}

// The names of the threads of process `pid` held in the opening of a FIFO that nobody writes.
std::vector<std::string> fils_sur_une_fifo(pid_t pid) {
    std::vector<std::string> noms;
    try {
        for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
            std::ifstream w(t.path() / "wchan");
            std::string attente;
            std::getline(w, attente);
            if (attente != "wait_for_partner" && attente != "fifo_open") continue;
            std::ifstream c(t.path() / "comm");
            std::string nom;
            std::getline(c, nom);
            noms.push_back(nom);
        }
    } catch (const fs::filesystem_error&) {
        // The process has left.
    }
    return noms;
}

// A sound library held in its initialisation for good: HOME's ALSA configuration names a capture
// device that reads a FIFO nobody writes (the library opens every device as it lists them), and no
// sound server answers, none started for the engine. The engine's environment for it; empty when
// the FIFO cannot be made.
std::vector<std::string> env_bibliotheque_tenue(const fs::path& dossier) {
    const fs::path maison = dossier / "maison";
    fs::create_directories(maison);
    const fs::path fifo = maison / "personne_n_ecrit";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return {};
    std::ofstream(maison / ".asoundrc") << "pcm.bouchon { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
                                        << fifo.string() << "\"; format \"raw\" }\n";
    std::ofstream(maison / "client.conf") << "autospawn = no\n";
    std::vector<std::string> env = {"VISTREL_WEB_TOKEN=" + CLE, "VISTREL_WATCH_STDIN=",
                                    "VISTREL_BUNDLED_MODELS=" + (dossier / "modeles").string(), "HOME=" + maison.string(),
                                    "XDG_RUNTIME_DIR=" + maison.string(),
                                    "PULSE_CLIENTCONFIG=" + (maison / "client.conf").string(),
                                    "PULSE_SERVER=unix:" + (maison / "aucun_serveur").string()};
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer sleeps at a process's exit before it leaves: a stop timed is the engine's own.
    const char* options = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (options ? options : "") + ":atexit_sleep_ms=0");
#endif
    return env;
}

// "micro_ecoute" saved as the live input, as the tables read now number it; false when it is not there.
bool sauver_le_micro(const fs::path& donnees) {
    std::optional<std::int64_t> micro;
    for (const auto& p : audio::peripheriques())
        if (p.nom == "micro_ecoute") micro = p.index;
    fs::create_directories(donnees);
    return micro && store::StreamStore(donnees / "streaming.json")
                        .save(Json{{"audio", {{"source", "peripherique"}, {"peripherique", *micro}, {"retard_ms", 0}}}});
}

// Whether every process left behind by the engine (this process their subreaper) ends within the
// bound, as the helpers left inside the library's initialisation do by themselves.
bool restes_finis() {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(essai::BORNE_S);
    int statut = 0;
    pid_t reste = 0;
    while (std::chrono::steady_clock::now() < fin && (reste = ::waitpid(-1, &statut, WNOHANG)) >= 0) {
        if (reste == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reste < 0 && errno == ECHILD;
}

// A capture device whose opening never returns (a file PCM of a private ALSA configuration reading
// a FIFO nobody writes) holds every initialisation of the sound library on the machine, during its
// listing of the devices. The engine's start does not wait for it: the control room runs and takes
// a camera, /api/stream and the meters say that the sound library does not answer, and the stop
// keeps its time. The helpers held in that initialisation are never ended inside it: the stop says
// they are left to finish it, and they end by themselves once out of it (the engine's end
// interrupts the opening that holds them). With the headphones off the engine's own process never
// initialises the library: only its helpers wait on that FIFO, so an engine ended at any moment is
// never inside that initialisation.
TEST_F(SonBoutEnBout, ALibraryThatNeverAnswersHoldsNeitherTheStartNorTheStop) {
    const std::vector<std::string> env = env_bibliotheque_tenue(dossier);
    ASSERT_FALSE(env.empty());
    const fs::path clip = dossier / "mire.mp4";
    ASSERT_EQ(essai::clip_mpeg4(clip.string(), 320, 240, 2), "");
    fs::create_directories(donnees());
    ASSERT_TRUE(store::StreamStore(donnees() / "streaming.json")
                    .save(Json{{"audio", {{"source", "peripherique"}, {"peripherique", nullptr}, {"retard_ms", 0}}}}));
    // Orphans come to this process, which can tell when the helpers left behind end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const int port = essai::port_libre();
    const fs::path fichier = dossier / "config.yaml";
    ecrire(fichier, config_moteur(port));
    essai::Enfant moteur({VISTREL_BUILD_DIR "/TessarineEngine", "--config", fichier.string()}, env, dossier.string());
    // Watched from its start to its stop: a helper seen waiting on the FIFO tells that this sign is
    // read on this machine.
    std::mutex vus_m;
    std::set<std::string> fils_du_moteur;  // under vus_m
    std::atomic<bool> aide_vue{false};
    const pid_t pid_moteur = moteur.pid();
    std::jthread guet([&](std::stop_token fin) {
        while (!fin.stop_requested()) {
            for (const std::string& nom : fils_sur_une_fifo(pid_moteur)) {
                std::lock_guard l(vus_m);
                fils_du_moteur.insert(nom);
            }
            for (pid_t aide : aides_de(pid_moteur))
                if (!fils_sur_une_fifo(aide).empty()) aide_vue = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::vector<std::pair<std::string, std::string>> entete = {{"Authorization", "Bearer " + CLE}};
    auto lire = [&](const std::string& cible) -> std::optional<Json> {
        try {
            const auto r = essai_web::requete(port, "GET", cible, {}, entete);
            if (r.status == 200) return Json::parse(r.corps);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    const auto journal = [&] {
        std::ifstream f(donnees() / "logs" / "vistrel.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    ASSERT_TRUE(essai_web::attendre_que([&] { return lire("/api/stream") || moteur.fin(); }) && !moteur.fin())
        << moteur.erreurs() << journal();
    // The control room runs: a camera added from the page enters it.
    {
        essai_web::ClientWs page(port, "/ws", entete);
        page.envoyer_texte(Json{{"action", "add_camera"}, {"kind", "file"}, {"path", clip.string()}, {"name", "Scène"}}.dump());
        std::optional<Json> etat;
        EXPECT_TRUE(essai_web::attendre_que([&] {
            etat = lire("/api/state");
            return etat && (*etat)["studio"]["cameras"].size() == 1;
        }, 30.0)) << (etat ? etat->dump() : std::string("/api/state")) << journal();
        // What the sound waits for, in /api/stream and on the page's meters.
        Json son;
        EXPECT_TRUE(essai_web::attendre_que([&] {
            const auto e = lire("/api/stream");
            if (e) son = (*e)["audio"];
            return son["erreur"] == std::string(audio::BIBLIOTHEQUE_MUETTE);
        }, 3 * audio::REPONSE_AIDE_S)) << son << journal();
        EXPECT_EQ(son["actif"], false) << son;
        const auto vu = page.lire_json_si([](const Json& j) { return j.contains("vu") && j["vu"].contains("tenue"); }, 12 * 60);
        ASSERT_TRUE(vu) << "mesure du son";
        EXPECT_EQ((*vu)["vu"]["tenue"], std::string(audio::BIBLIOTHEQUE_MUETTE)) << *vu;
        page.fermer();
    }
    EXPECT_EQ(journal().find("redémarrage du moteur"), std::string::npos) << journal();
    guet.request_stop();
    guet.join();
    EXPECT_TRUE(aide_vue.load()) << "aucun vistrel_son vu en attente de la FIFO";
    {
        std::lock_guard l(vus_m);
        std::string noms;
        for (const auto& n : fils_du_moteur) noms += " « " + n + " »";
        EXPECT_TRUE(fils_du_moteur.empty()) << "fils du moteur en attente de la FIFO :" << noms;
    }
    ASSERT_TRUE(moteur.attendre_capture(SIGTERM, essai::BORNE_S));
    const auto t0 = std::chrono::steady_clock::now();
    moteur.signal(SIGTERM);
    const int code = moteur.attendre(essai::BORNE_S);
    const double arret_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("arrêt en %.2f s\n", arret_s);
    EXPECT_EQ(code, 0) << moteur.erreurs() << journal();
    EXPECT_LT(arret_s, 2.0) << journal();
    EXPECT_NE(journal().find("l'initialisation de la bibliothèque son, il"), std::string::npos) << journal();
    EXPECT_TRUE(restes_finis()) << "un processus laissé par le moteur vit encore";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The sound library held from before the start (a capture device whose opening never returns),
// the headphones saved on and the Sound panel open: nothing of the engine's own process waits in
// the library's initialisation, its readings and openings wait for the one helper there rather
// than each start one beside it, and a stop three seconds after the start, by SIGTERM or by two
// Ctrl-C, takes its usual time and says what becomes of that helper.
void arreter_bibliotheque_tenue(const fs::path& dossier, const fs::path& donnees, bool ctrl_c) {
    const std::vector<std::string> env = env_bibliotheque_tenue(dossier);
    ASSERT_FALSE(env.empty());
    fs::create_directories(donnees);
    ASSERT_TRUE(store::StreamStore(donnees / "streaming.json")
                    .save(Json{{"audio", {{"source", "peripherique"}, {"peripherique", nullptr}, {"retard_ms", 0}}},
                               {"casque", {{"active", true}, {"volume", 50}, {"peripherique", nullptr}}}}));
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const int port = essai::port_libre();
    const fs::path fichier = dossier / "config.yaml";
    std::ofstream(fichier) << config_moteur(port);
    const auto depart = std::chrono::steady_clock::now();
    essai::Enfant moteur({VISTREL_BUILD_DIR "/TessarineEngine", "--config", fichier.string()}, env, dossier.string());
    const pid_t pid_moteur = moteur.pid();
    std::mutex vus_m;
    std::set<std::string> fils_du_moteur;  // under vus_m
    std::atomic<std::size_t> aides_au_plus{0};
    std::jthread guet([&](std::stop_token fin) {
        while (!fin.stop_requested()) {
            for (const std::string& nom : fils_sur_une_fifo(pid_moteur)) {
                std::lock_guard l(vus_m);
                fils_du_moteur.insert(nom);
            }
            const std::size_t n = aides_de(pid_moteur).size();
            if (n > aides_au_plus.load()) aides_au_plus.store(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::vector<std::pair<std::string, std::string>> entete = {{"Authorization", "Bearer " + CLE}};
    const auto journal = [&] {
        std::ifstream f(donnees / "logs" / "vistrel.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    ASSERT_TRUE(essai_web::attendre_que([&] {
        try {
            return essai_web::requete(port, "GET", "/api/stream", {}, entete).status == 200 || moteur.fin().has_value();
        } catch (const std::exception&) {
            return moteur.fin().has_value();
        }
    }) && !moteur.fin()) << moteur.erreurs() << journal();
    // The Sound panel open: the probe is asked for, and stays so through the stop.
    essai_web::ClientWs page(port, "/ws", entete);
    page.envoyer_texte(Json{{"action", "audio_monitor"}, {"value", true}}.dump());
    std::this_thread::sleep_until(depart + std::chrono::seconds(3));
    ASSERT_TRUE(moteur.attendre_capture(ctrl_c ? SIGINT : SIGTERM, essai::BORNE_S));
    const auto t0 = std::chrono::steady_clock::now();
    // A terminal's Ctrl-C reaches the engine's whole group, its helpers with it.
    const auto interrompre_aides = [&] {
        for (const pid_t aide : aides_de(pid_moteur)) ::kill(aide, SIGINT);
    };
    if (ctrl_c) {
        // The engine held while the two are sent, so that its stop cannot end before the second
        // on a loaded machine: the first waits in the process's signals, the second in its main
        // thread's (two signals of one kind in one queue would be one), and both come as it resumes.
        // Resumed however this part ends: a test that failed here leaves no engine held.
        struct Reprise {
            pid_t pid;
            ~Reprise() { ::kill(pid, SIGCONT); }
        } reprise{pid_moteur};
        ASSERT_EQ(::kill(pid_moteur, SIGSTOP), 0);
        ASSERT_TRUE(essai_web::attendre_que([&] { return etat_de(pid_moteur) == 'T'; }, essai::BORNE_S));
        interrompre_aides();
        moteur.signal(SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interrompre_aides();
        ASSERT_EQ(::syscall(SYS_tgkill, pid_moteur, pid_moteur, SIGINT), 0);
    } else {
        moteur.signal(SIGTERM);
    }
    const int code = moteur.attendre(essai::BORNE_S);
    const double arret_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("arrêt en %.2f s\n", arret_s);
    guet.request_stop();
    guet.join();
    EXPECT_EQ(code, ctrl_c ? 130 : 0) << moteur.erreurs() << journal();
    EXPECT_LT(arret_s, 2.0) << journal();
    {
        std::lock_guard l(vus_m);
        std::string noms;
        for (const auto& n : fils_du_moteur) noms += " « " + n + " »";
        EXPECT_TRUE(fils_du_moteur.empty()) << "fils du moteur en attente de la FIFO :" << noms;
    }
    EXPECT_EQ(aides_au_plus.load(), 1u) << "programmes du son à la fois";
    EXPECT_NE(journal().find("il partira dès qu'elle répondra"), std::string::npos) << journal();
    page.fermer();
    EXPECT_TRUE(restes_finis()) << "un processus laissé par le moteur vit encore";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SonBoutEnBout, AHeldLibraryCostsOneHelperAndNeverHoldsTheStopBySigterm) {
    arreter_bibliotheque_tenue(dossier, donnees(), false);
}

TEST_F(SonBoutEnBout, AHeldLibraryCostsOneHelperAndNeverHoldsTheStopByTwoCtrlC) {
    arreter_bibliotheque_tenue(dossier, donnees(), true);
}

// A Ctrl-C reaches the engine's whole group: the live input's helper, out of the library's
// initialisation, takes it for the engine's and not for its own end, so that the log reads a stop,
// never a lost input, and no helper starts once the stop has begun. The helper gets it first here,
// as it may from a terminal.
TEST_F(SonBoutEnBout, ACtrlCIsAStopNotALostInput) {
    essai::ServeurPulse pulse({"micro"}, ASOUNDRC);
    ASSERT_TRUE(pulse.pret());
    ASSERT_TRUE(sauver_le_micro(donnees()));
    const fs::path fichier = dossier / "config.yaml";
    ecrire(fichier, config_moteur(essai::port_libre()));
    essai::Enfant moteur({VISTREL_BUILD_DIR "/TessarineEngine", "--config", fichier.string()},
                         {"VISTREL_WEB_TOKEN=" + CLE, "VISTREL_WATCH_STDIN=", "VISTREL_BUNDLED_MODELS=" + (dossier / "modeles").string()},
                         dossier.string());
    const auto journal = [&] {
        std::ifstream f(donnees() / "logs" / "vistrel.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    std::vector<pid_t> aides;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        if (moteur.fin()) return true;
        return journal().find("Son : entrée micro_ecoute ouverte") != std::string::npos &&
               (aides = aides_de(moteur.pid())).size() == 1;
    }, essai::BORNE_S) && aides.size() == 1) << moteur.erreurs() << journal();
    ASSERT_TRUE(moteur.attendre_capture(SIGINT, essai::BORNE_S));
    // The start's readings of the inputs done: the input's helper alone for a while.
    const auto calme_depuis = [&] {
        auto depuis = std::chrono::steady_clock::now();
        return [&, depuis]() mutable {
            if (aides_de(moteur.pid()) != aides) depuis = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - depuis > std::chrono::milliseconds(1500);
        };
    };
    ASSERT_TRUE(essai_web::attendre_que(calme_depuis(), essai::BORNE_S)) << journal();
    std::set<pid_t> vus(aides.begin(), aides.end());
    std::atomic<bool> nouvelle{false};
    std::jthread guet([&](std::stop_token fin) {
        while (!fin.stop_requested()) {
            for (const pid_t p : aides_de(moteur.pid()))
                if (!vus.count(p)) nouvelle = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_EQ(::kill(aides[0], SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    moteur.signal(SIGINT);
    const int code = moteur.attendre(essai::BORNE_S);
    guet.request_stop();
    guet.join();
    EXPECT_EQ(code, 0) << moteur.erreurs() << journal();
    const std::string lu = journal();
    EXPECT_NE(lu.find("Arrêt…"), std::string::npos) << lu;
    EXPECT_EQ(lu.find("Son perdu"), std::string::npos) << lu;
    EXPECT_FALSE(nouvelle.load()) << "un programme du son lancé après le Ctrl-C\n" << lu;
}

// The headphones' output picked from the page is saved with its name: once the machine numbers
// its outputs otherwise (two outputs swapped) and the engine is started again, the output picked
// plays, read from the sound server's own streams, and the saved index follows it.
TEST_F(SonBoutEnBout, ThePickedHeadphonesOutputPlaysAfterARestartWhateverTheNumbering) {
    const std::string entree = ASOUNDRC;
    essai::ServeurPulse pulse({"micro", "casque_a", "casque_b"},
                              entree + essai::sortie_alsa("casque_a") + essai::sortie_alsa("casque_b"));
    ASSERT_TRUE(pulse.pret());
    // The live input the headphones listen to.
    ASSERT_TRUE(sauver_le_micro(donnees()));
    const int port = essai::port_libre();
    const fs::path fichier = dossier / "config.yaml";
    ecrire(fichier, config_moteur(port));
    const std::vector<std::pair<std::string, std::string>> entete = {{"Authorization", "Bearer " + CLE}};
    const auto journal = [&] {
        std::ifstream f(donnees() / "logs" / "vistrel.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    auto casque = [&]() -> Json {
        try {
            const auto r = essai_web::requete(port, "GET", "/api/stream", {}, entete);
            if (r.status == 200) return Json::parse(r.corps)["casque"];
        } catch (const std::exception&) {
        }
        return nullptr;
    };
    auto index_de = [](const Json& c, const std::string& nom) -> std::optional<std::int64_t> {
        if (!c.is_object() || !c.contains("sorties")) return std::nullopt;
        for (const Json& p : c["sorties"])
            if (p["nom"] == nom) return p["index"].get<std::int64_t>();
        return std::nullopt;
    };
    auto sauve = [&]() -> Json {
        const Json j = store::StreamStore(donnees() / "streaming.json").load();
        return j.contains("casque") && j["casque"].is_object() ? j["casque"] : Json::object();
    };
    auto demarrer = [&] {
        return std::make_unique<essai::Enfant>(
            std::vector<std::string>{VISTREL_BUILD_DIR "/TessarineEngine", "--config", fichier.string()},
            std::vector<std::string>{"VISTREL_WEB_TOKEN=" + CLE, "VISTREL_WATCH_STDIN=",
                                     "VISTREL_BUNDLED_MODELS=" + (dossier / "modeles").string()},
            dossier.string());
    };
    std::optional<std::int64_t> a;
    {
        auto moteur = demarrer();
        Json c;
        ASSERT_TRUE(essai_web::attendre_que([&] {
            c = casque();
            return index_de(c, "casque_a").has_value() || moteur->fin().has_value();
        }, essai::BORNE_S) && !moteur->fin()) << c << moteur->erreurs() << journal();
        a = index_de(c, "casque_a");
        {
            essai_web::ClientWs page(port, "/ws", entete);
            page.envoyer_texte(Json{{"action", "set_casque"}, {"active", true}, {"peripherique", *a}}.dump());
            EXPECT_TRUE(essai_web::attendre_que([&] { return essai::puits_joues() == std::vector<std::string>{"casque_a"}; },
                                                essai::BORNE_S)) << casque() << journal();
            // Its name, as the list offered it, saved beside the index.
            EXPECT_TRUE(essai_web::attendre_que([&] { return sauve().value("nom_peripherique", "") == "casque_a"; }))
                << sauve();
            page.fermer();
        }
        ASSERT_TRUE(moteur->attendre_capture(SIGTERM, essai::BORNE_S));
        moteur->signal(SIGTERM);
        EXPECT_EQ(moteur->attendre(essai::BORNE_S), 0) << moteur->erreurs() << journal();
    }
    ASSERT_TRUE(essai_web::attendre_que([] { return essai::puits_joues().empty(); }));
    // The machine numbers them the other way round now.
    ecrire(fs::path(pulse.dossier()) / ".asoundrc", entree + essai::sortie_alsa("casque_b") + essai::sortie_alsa("casque_a"));
    auto moteur = demarrer();
    EXPECT_TRUE(essai_web::attendre_que([&] { return essai::puits_joues() == std::vector<std::string>{"casque_a"}; },
                                        essai::BORNE_S)) << casque() << journal();
    Json c;
    EXPECT_TRUE(essai_web::attendre_que([&] {
        c = casque();
        const auto ici = index_de(c, "casque_a");
        return ici && *ici != *a && c["peripherique"] == *ici && sauve()["peripherique"] == *ici;
    })) << c << sauve();
    EXPECT_EQ(c["erreur"], "") << c;
    ASSERT_TRUE(moteur->attendre_capture(SIGTERM, essai::BORNE_S));
    moteur->signal(SIGTERM);
    EXPECT_EQ(moteur->attendre(essai::BORNE_S), 0) << moteur->erreurs() << journal();
}

// A sound library that takes seconds to initialise (many devices, a slow sound server; here the
// real helper started that much later, which the engine cannot tell apart) is a working one: the
// engine's start lists the inputs, puts the saved live input on air and plays the headphones
// about as fast as one initialisation after another allows, and never says that a driver is stuck.
// A listing takes only tables read after it was asked: at the start, asked just after the live
// input's helper started, it waits for the next initialisation, two of them (the bounds leave a
// loaded or sanitized machine its margin). The live input's opening goes before the headphones'
// and the panel's: on air after two initialisations at most without the panel.
// The saved live input is opened once, whatever the library's pace: one helper for it, and its
// one "ouverte" line is that of the opening that stays.
struct CasLent {
    double init_s;
    double liste_s, entree_s;  // at the latest, from the engine's start
    bool panneau = false;      // the Sound panel opened: its probe and its readings too
    bool casque = true;        // the headphones saved on
    double panneau_s = 0.0;    // when the panel opens, from the engine's start
};

class BibliothequeLente : public SonBoutEnBout, public ::testing::WithParamInterface<CasLent> {};

TEST_P(BibliothequeLente, IsAWorkingOneAtTheStart) {
    const CasLent cas = GetParam();
    essai::ServeurPulse pulse({"micro", "casque"}, std::string(ASOUNDRC) + essai::sortie_alsa("casque"));
    ASSERT_TRUE(pulse.pret());
    std::optional<std::int64_t> micro, casque;
    const audio::TablesAudio tables = audio::backend_portaudio()->tables();
    for (const auto& p : tables.peripheriques) {
        if (p.nom == "micro_ecoute") micro = p.index;
        if (p.nom == "casque") casque = p.index;
    }
    ASSERT_TRUE(micro && casque);
    fs::create_directories(donnees());
    ASSERT_TRUE(store::StreamStore(donnees() / "streaming.json")
                    .save(Json{{"audio",
                                {{"source", "peripherique"}, {"peripherique", *micro}, {"nom_peripherique", "micro_ecoute"},
                                 {"retard_ms", 0}}},
                               {"casque", {{"active", cas.casque}, {"volume", 50}, {"peripherique", *casque}, {"nom_peripherique", "casque"}}}}));
    // Each helper's start told in a file: its number, and "lister" for one that only lists.
    const fs::path lente = dossier / "aide_lente";
    const fs::path lancees = dossier / "aides_lancees";
    std::ofstream(lente) << "#!/bin/sh\necho \"$$ $2\" >> '" << lancees.string() << "'\nsleep " << cas.init_s << "\nexec '"
                         << audio::programme_aide_son() << "' \"$@\"\n";
    fs::permissions(lente, fs::perms::owner_all);
    const int port = essai::port_libre();
    const fs::path fichier = dossier / "config.yaml";
    ecrire(fichier, config_moteur(port));
    const std::vector<std::pair<std::string, std::string>> entete = {{"Authorization", "Bearer " + CLE}};
    const auto journal = [&] {
        std::ifstream f(donnees() / "logs" / "vistrel.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const auto depart = std::chrono::steady_clock::now();
    essai::Enfant moteur({VISTREL_BUILD_DIR "/TessarineEngine", "--config", fichier.string()},
                         {"VISTREL_WEB_TOKEN=" + CLE, "VISTREL_WATCH_STDIN=",
                          "VISTREL_BUNDLED_MODELS=" + (dossier / "modeles").string(), "VISTREL_PROGRAMME_SON=" + lente.string()},
                         dossier.string());
    std::optional<double> liste_s, entree_s, casque_s;
    std::set<std::string> dits;  // what the sound said meanwhile
    std::mutex dits_m;
    std::unique_ptr<essai_web::ClientWs> page;
    std::jthread mesures;
    if (cas.panneau) {
        std::this_thread::sleep_until(depart + std::chrono::duration<double>(cas.panneau_s));
        ASSERT_TRUE(essai_web::attendre_que([&] {
            try {
                return essai_web::requete(port, "GET", "/api/stream", {}, entete).status == 200 || moteur.fin().has_value();
            } catch (const std::exception&) {
                return moteur.fin().has_value();
            }
        }) && !moteur.fin()) << moteur.erreurs();
        page = std::make_unique<essai_web::ClientWs>(port, "/ws", entete);
        page->envoyer_texte(Json{{"action", "audio_monitor"}, {"value", true}}.dump());
        // What the page's meters say of the inputs and of the library, all along.
        mesures = std::jthread([&](std::stop_token fin) {
            while (!fin.stop_requested()) {
                const auto vu = page->lire_json_si([](const Json& j) { return j.contains("vu"); }, 50);
                if (!vu) return;
                std::lock_guard l(dits_m);
                if ((*vu)["vu"].contains("tenue")) dits.insert((*vu)["vu"]["tenue"].dump());
                const Json refus = (*vu)["vu"].value("refus", Json::object());
                for (const auto& [i, r] : refus.items()) dits.insert(r.dump());
            }
        });
    }
    Json dernier;
    const std::string muette(audio::BIBLIOTHEQUE_MUETTE);
    essai_web::attendre_que([&] {
        try {
            const auto r = essai_web::requete(port, "GET", "/api/stream", {}, entete);
            if (r.status != 200) return moteur.fin().has_value();
            dernier = Json::parse(r.corps);
        } catch (const std::exception&) {
            return moteur.fin().has_value();
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - depart).count();
        const Json a = dernier.value("audio", Json::object());
        const Json c = dernier.value("casque", Json::object());
        {
            std::lock_guard l(dits_m);
            for (const Json& e : {a.value("erreur", Json()), a.value("entrees_erreur", Json()), c.value("erreur", Json())})
                if (e.is_string() && !e.get<std::string>().empty()) dits.insert(e.get<std::string>());
        }
        const Json liste = a.value("peripheriques", Json::array());
        if (!liste_s && liste.is_array() && !liste.empty()) liste_s = t;
        if (!entree_s && a.value("actif", false)) entree_s = t;
        if (!casque_s && c.value("actif", false)) casque_s = t;
        return (liste_s && entree_s && (casque_s || !cas.casque)) || moteur.fin().has_value();
    }, 4 * cas.entree_s);
    std::printf("initialisation de %.1f s : liste à %.1f s, entrée à %.1f s, casque à %.1f s\n", cas.init_s,
                liste_s.value_or(-1), entree_s.value_or(-1), casque_s.value_or(-1));
    ASSERT_FALSE(moteur.fin()) << moteur.erreurs() << journal();
    ASSERT_TRUE(liste_s && entree_s && (casque_s || !cas.casque)) << dernier.dump() << journal();
    EXPECT_LE(*liste_s, cas.liste_s);
    EXPECT_LE(*entree_s, cas.entree_s) << journal();
    // One opening of the input, said once it runs: a second one would have been said, and an
    // opening said before its helper delivers is the line this one would repeat.
    const auto ouvertes = [&] {
        const std::string j = journal();
        std::size_t n = 0;
        for (std::size_t i = 0; (i = j.find("Son : entrée micro_ecoute ouverte", i)) != std::string::npos; ++i) ++n;
        return n;
    };
    EXPECT_EQ(ouvertes(), 1u) << journal();
    if (!cas.panneau && !cas.casque) {
        // No probe and no headphones: every helper that is not a listing is the input's.
        std::ifstream f(lancees);
        std::size_t pour_ouvrir = 0;
        for (std::string ligne; std::getline(f, ligne);)
            if (ligne.find(" lister") == std::string::npos) ++pour_ouvrir;
        EXPECT_EQ(pour_ouvrir, 1u) << journal();
    }
    if (page) {
        // A few meters more: what the probe says once its inputs are open.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        mesures.request_stop();
        mesures.join();
        page->fermer();
    }
    std::lock_guard l(dits_m);
    for (const std::string& d : dits) {
        EXPECT_EQ(d.find(muette), std::string::npos) << d;
        EXPECT_EQ(d.find(audio::NE_REPOND_PAS), std::string::npos) << d;
    }
    ASSERT_TRUE(moteur.attendre_capture(SIGTERM, essai::BORNE_S));
    moteur.signal(SIGTERM);
    EXPECT_EQ(moteur.attendre(essai::BORNE_S), 0) << moteur.erreurs() << journal();
    EXPECT_EQ(journal().find(muette), std::string::npos) << journal();
}

INSTANTIATE_TEST_SUITE_P(SonBoutEnBout, BibliothequeLente,
                         ::testing::Values(CasLent{4.0, 10.0, 10.0}, CasLent{2.0, 6.0, 10.0}, CasLent{2.0, 6.0, 14.0, true},
                                           CasLent{4.0, 10.0, 10.0, false, false}, CasLent{4.0, 10.0, 14.0, true, false, 2.0},
                                           CasLent{4.0, 10.0, 14.0, true, true, 2.0}),
                         [](const auto& i) {
                             return "Initialisation" + std::to_string(static_cast<int>(i.param.init_s)) + "s" +
                                    (i.param.panneau ? "VoletOuvert" : "") + (i.param.casque ? "" : "SansCasque");
                         });

TEST_F(SonBoutEnBout, NoHelperOutlivesItsEngine) {
    essai::ServeurPulse pulse({"micro"}, ASOUNDRC);
    ASSERT_TRUE(pulse.pret());
    ASSERT_TRUE(sauver_le_micro(donnees()));
    // Orphans come to this process, which can tell a helper that ended from one left running.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path fichier = dossier / "config.yaml";
    ecrire(fichier, config_moteur(essai::port_libre()));
    essai::Enfant moteur({VISTREL_BUILD_DIR "/TessarineEngine", "--config", fichier.string()},
                         {"VISTREL_WEB_TOKEN=" + CLE, "VISTREL_WATCH_STDIN=", "VISTREL_BUNDLED_MODELS=" + (dossier / "modeles").string()},
                         dossier.string());
    std::vector<pid_t> aides;
    const auto journal = [&] {
        std::ifstream f(donnees() / "logs" / "vistrel.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // The input's own helper, once it has opened (a reading of the inputs has one of its own).
    ASSERT_TRUE(essai_web::attendre_que([&] {
        if (moteur.fin()) return true;
        return journal().find("Son : entrée micro_ecoute ouverte") != std::string::npos &&
               (aides = aides_de(moteur.pid())).size() == 1;
    }, essai::BORNE_S) && aides.size() == 1) << moteur.erreurs() << journal();
    ASSERT_TRUE(moteur.attendre_capture(SIGTERM, essai::BORNE_S));
    ASSERT_EQ(::kill(aides[0], SIGSTOP), 0);
    moteur.signal(SIGTERM);
    EXPECT_EQ(moteur.attendre(essai::BORNE_S), 0) << moteur.erreurs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Ended: reaped here, or already reaped by another wait of this process (no longer a child).
    int statut = 0;
    const pid_t fini = ::waitpid(aides[0], &statut, WNOHANG);
    const bool parti = fini == aides[0] || (fini < 0 && errno == ECHILD && ::kill(aides[0], 0) < 0 && errno == ESRCH);
    if (!parti) {
        ::kill(aides[0], SIGKILL);
        ::waitpid(aides[0], &statut, 0);
    }
    EXPECT_TRUE(parti) << "vistrel_son laissé derrière le moteur (" << fini << ")";
}

}  // namespace
}  // namespace essai_app

namespace essai_app {
namespace {

// The index of the input named `nom` in the machine's tables as a helper reads them now.
std::optional<std::int64_t> index_de(const std::string& nom) {
    for (const auto& p : audio::peripheriques())
        for (const auto& v : p.variantes)
            if (v.nom == nom) return v.index;
    return std::nullopt;
}

// Inputs renumbered between the loss of the one on air and its reopening (its ALSA name gone, the
// next one moved down to its index): never another input under its name. It is said absent and
// tried again, then reopened where its name stands once it is back, and the saved choice follows.
// "micro_a" hears a silent sink, "micro_b" the sine.
TEST_F(SceneSon, ARenumberedInputIsReopenedByItsNameNeverAnother) {
    puits_en_plus = {"autre"};
    const std::string ligne_a = "pcm.micro_a { type pulse; device \"autre.monitor\" }\n";
    const std::string ligne_b = "pcm.micro_b { type pulse; device \"micro.monitor\" }\n";
    monter(ligne_a + ligne_b, "micro_a");
    ASSERT_TRUE(source_active());
    const std::int64_t index_a = *micro;
    ecrire(fs::path(pulse->dossier()) / ".asoundrc", ligne_b);
    ASSERT_EQ(index_de("micro_b"), index_a) << "micro_b prend la place de micro_a";
    const auto aide = aide_de_l_entree();
    ASSERT_EQ(aide.size(), 1u);
    ASSERT_EQ(::kill(aide[0], SIGKILL), 0);
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["erreur"] == "ouverture du flux d'entrée : entrée « micro_a » absente";
    }, 15.0)) << son;
    // Its series goes on: micro_b never goes on air in its place.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < fin) {
        const auto s = a->audio.load();
        ASSERT_FALSE(s && s->actif()) << "une autre entrée sous le nom de micro_a";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(lignes_page("Son perdu sur « micro_a » : le pilote s'est arrêté"), 1) << page_log();
    EXPECT_EQ(lignes_page("l'entrée ne s'ouvre plus — ouverture du flux d'entrée : entrée « micro_a » absente"), 1)
        << page_log();

    // Back after micro_b: reopened there by itself, and the saved choice follows it.
    ecrire(fs::path(pulse->dossier()) / ".asoundrc", ligne_b + ligne_a);
    const auto nouvel_index = index_de("micro_a");
    ASSERT_TRUE(nouvel_index);
    ASSERT_NE(*nouvel_index, index_a);
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["actif"] == true && son["erreur"].is_null() && son["peripherique"] == *nouvel_index;
    }, 30.0)) << son << page_log();
    const auto s = a->audio.load();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->decrire()["nom_peripherique"], "micro_a");
    EXPECT_TRUE(essai_web::attendre_que([&] { return lignes_page("Son revenu sur « micro_a » : entrée rouverte") == 1; }, 5.0))
        << page_log();
    arret_ordonne_s();
    fermer_app(a);
    const Json sauve = store::StreamStore(donnees() / "streaming.json").load();
    EXPECT_EQ(sauve["audio"]["peripherique"], *nouvel_index) << sauve;
}

// The helpers of this process that record from the sound server's source `source`.
std::set<pid_t> enregistrent_sur(const std::string& source) {
    std::string numero;
    {
        std::istringstream lignes(executer_commande({"pactl", "list", "short", "sources"}, 10.0).sortie);
        std::string l;
        while (std::getline(lignes, l)) {
            const auto tab = l.find('\t');
            if (tab != std::string::npos && l.compare(tab + 1, source.size() + 1, source + "\t") == 0) numero = l.substr(0, tab);
        }
    }
    std::set<pid_t> pids;
    if (numero.empty()) return pids;
    std::istringstream lignes(executer_commande({"pactl", "list", "source-outputs"}, 10.0).sortie);
    std::string l;
    bool sur = false;
    while (std::getline(lignes, l)) {
        const auto debut = l.find_first_not_of(" \t");
        const std::string t = debut == std::string::npos ? std::string() : l.substr(debut);
        if (t.rfind("Source Output #", 0) == 0) sur = false;
        if (t.rfind("Source: ", 0) == 0) sur = t.substr(8) == numero;
        const auto p = t.find("application.process.id = \"");
        if (sur && p != std::string::npos) pids.insert(std::atoi(t.c_str() + p + 26));
    }
    return pids;
}

// The name the list gives the entry at `index`, among its groups' entries.
std::string nom_a(const Json& peripheriques, std::int64_t index) {
    for (const auto& p : peripheriques)
        for (const auto& v : p.value("variantes", Json::array()))
            if (v.value("index", Json(nullptr)) == Json(index)) return v.value("nom", "");
    return {};
}

const std::string LIGNE_A = "pcm.micro_a { type pulse; device \"autre.monitor\" }\n";
const std::string LIGNE_B = "pcm.micro_b { type pulse; device \"micro.monitor\" }\n";

// The input on air, picked by its index alone (an older file), is named at its first opening;
// renumbered while it plays (the input before it gone), the saved choice follows its name at the
// list's next reading: streaming.json, /api/stream and the list name the input on air, which is
// never reopened for it. "micro_a" hears a silent sink, "micro_b" the sine.
TEST_F(SceneSon, AnInputRenumberedWhileItPlaysIsFollowedByItsNameWithoutAReopening) {
    puits_en_plus = {"autre"};
    monter(LIGNE_A + LIGNE_B, "micro_b");
    ASSERT_TRUE(source_active());
    const auto index_a = index_de("micro_a");
    ASSERT_TRUE(index_a);
    ASSERT_NE(*index_a, *micro);
    ASSERT_TRUE(essai_web::attendre_que([&] { return reglages_sauves()["audio"].value("nom_peripherique", "") == "micro_b"; }, 15.0))
        << reglages_sauves();
    EXPECT_EQ(reglages_sauves()["audio"]["peripherique"], *micro);
    const auto source = a->audio.load();
    const auto aide = aide_de_l_entree();
    ASSERT_EQ(aide.size(), 1u);
    ecrire(fs::path(pulse->dossier()) / ".asoundrc", LIGNE_B);
    ASSERT_EQ(index_de("micro_b"), index_a) << "micro_b prend la place de micro_a";
    // The Sound panel shown: its readings of the list find micro_b at micro_a's index.
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return son["peripherique"] == *index_a;
    }, 20.0)) << son << page_log();
    EXPECT_EQ(son["actif"], true) << son;
    EXPECT_TRUE(son["erreur"].is_null()) << son;
    EXPECT_EQ(nom_a(son["peripheriques"], *index_a), "micro_b") << son;
    const Json fichier = reglages_sauves();
    EXPECT_EQ(fichier["audio"]["peripherique"], *index_a) << fichier;
    EXPECT_EQ(fichier["audio"]["nom_peripherique"], "micro_b") << fichier;
    // The same source on the same helper: followed, not reopened.
    EXPECT_EQ(a->audio.load(), source);
    EXPECT_EQ(::kill(aide[0], 0), 0);
    const auto s = a->audio.load();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->actif());
    EXPECT_EQ(s->decrire()["nom_peripherique"], "micro_b");
    EXPECT_EQ(lignes_page("Son perdu"), 0) << page_log();
    EXPECT_EQ(lignes_page("Son revenu"), 0) << page_log();
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
}

// The engine started again after a renumbering opens the input saved by its name where it now
// stands, and the saved index follows; with that name gone it says it absent, tries it again, and
// never opens the input now at the saved index.
TEST_F(SceneSon, AnEngineStartedAgainOpensThePickedNameOrSaysItAbsent) {
    puits_en_plus = {"autre"};
    monter(LIGNE_A + LIGNE_B, "micro_b");
    ASSERT_TRUE(source_active());
    const auto index_a = index_de("micro_a");
    ASSERT_TRUE(index_a);
    ASSERT_TRUE(essai_web::attendre_que([&] { return reglages_sauves()["audio"].value("nom_peripherique", "") == "micro_b"; }, 15.0))
        << reglages_sauves();
    // Stopped, micro_a removed: micro_b stands at its index.
    ecrire(fs::path(pulse->dossier()) / ".asoundrc", LIGNE_B);
    ASSERT_EQ(index_de("micro_b"), index_a);
    ASSERT_NO_FATAL_FAILURE(relancer());
    ASSERT_TRUE(source_active()) << page_log();
    EXPECT_EQ(a->audio.load()->decrire()["nom_peripherique"], "micro_b");
    {
        essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
        const auto entendu = page.lire_json_si([](const Json& j) {
            return j.contains("vu") && j["vu"]["erreur"].is_null() && j["vu"]["canaux"][0].get<double>() > -20.0;
        }, 12 * 60);
        EXPECT_TRUE(entendu) << "le sinus de micro_b";
        page.fermer();
    }
    EXPECT_TRUE(essai_web::attendre_que([&] { return reglages_sauves()["audio"]["peripherique"] == *index_a; }, 10.0))
        << reglages_sauves();
    const auto e = etat_direct();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["audio"]["peripherique"], *index_a) << (*e)["audio"];

    // Stopped, micro_b removed and micro_a back at the index micro_b is saved at: nothing opens.
    ecrire(fs::path(pulse->dossier()) / ".asoundrc", LIGNE_A);
    ASSERT_EQ(index_de("micro_a"), index_a);
    ASSERT_NO_FATAL_FAILURE(relancer());
    const std::string absente = "ouverture du flux d'entrée : entrée « micro_b » absente";
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e2 = etat_direct();
        if (!e2) return false;
        son = (*e2)["audio"];
        return son["erreur"] == absente;
    }, 15.0)) << son << page_log();
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < fin) {
        const auto s = a->audio.load();
        ASSERT_FALSE(s && s->actif()) << "micro_a ouverte sous le nom de micro_b";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(essai_web::attendre_que([&] {
        return lignes_page("Son refusé sur « micro_b » : " + absente + " — l'entrée est réessayée d'elle-même") == 1;
    }, 5.0)) << page_log();
    const Json fichier = reglages_sauves();
    EXPECT_EQ(fichier["audio"]["peripherique"], *index_a) << fichier;
    EXPECT_EQ(fichier["audio"]["nom_peripherique"], "micro_b") << fichier;
}

// The probe's lines after a renumbering (micro_a gone, micro_b at its index, the server's inputs
// after it one index lower): the level at each index is the own of the input listed there, and
// micro_a's end, once its probe's helper is killed, is said under no other input's index. Only
// micro_b hears the sine: the server's default input is a silent sink's monitor, micro_a another's.
TEST_F(SceneSon, TheProbesLinesAfterARenumberingHoldEachInputsOwnLevelAndRefusal) {
    puits_en_plus = {"autre", "sourdine"};
    monter("pcm.micro_a { type pulse; device \"sourdine.monitor\" }\n" + LIGNE_B, "micro_b", false);
    ASSERT_EQ(executer_commande({"pactl", "set-default-source", "autre.monitor"}, 10.0).code, 0);
    const std::int64_t index_b = *micro;
    const auto index_a = index_de("micro_a");
    ASSERT_TRUE(index_a);
    const std::string cle_a = std::to_string(*index_a), cle_b = std::to_string(index_b);
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    auto vu_si = [&](auto garder) { return mesure_si(page, garder); };
    auto niveau = [](const Json& vu, const std::string& cle) {
        const Json n = vu.value("niveaux", Json::object());
        return n.contains(cle) ? n[cle].get<double>() : -200.0;
    };
    ASSERT_TRUE(vu_si([&](const Json& vu) {
        return niveau(vu, cle_b) > -30.0 && niveau(vu, cle_a) > -200.0 && niveau(vu, cle_a) < -60.0;
    })) << "les deux entrées sondées";
    ecrire(fs::path(pulse->dossier()) / ".asoundrc", LIGNE_B);
    ASSERT_EQ(index_de("micro_b"), index_a);
    // The panel's readings of the list, as the page asks for them.
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        if (!e) return false;
        son = (*e)["audio"];
        return nom_a(son["peripheriques"], *index_a) == "micro_b";
    }, 20.0)) << son;
    const auto apres = vu_si([&](const Json& vu) { return niveau(vu, cle_a) > -30.0; });
    ASSERT_TRUE(apres) << "le niveau de micro_b à son nouvel index";
    EXPECT_LT(niveau(*apres, cle_b), -60.0) << nom_a(son["peripheriques"], index_b) << " : " << *apres;
    // micro_a's probe ended: its reason is said under no index the list gives another input.
    essai::CaptureJournal journal;
    const auto aides_a = enregistrent_sur("sourdine.monitor");
    ASSERT_EQ(aides_a.size(), 1u);
    ASSERT_EQ(::kill(*aides_a.begin(), SIGKILL), 0);
    ASSERT_TRUE(essai_web::attendre_que([&] {
        for (const auto& m : journal.messages(journal::Niveau::INFO))
            if (m.find("Sonde : entrée") != std::string::npos && m.find("perdue") != std::string::npos) return true;
        return false;
    }, 15.0));
    for (int i = 0; i < 10; ++i) {
        const auto vu = vu_si([](const Json&) { return true; });
        ASSERT_TRUE(vu);
        EXPECT_FALSE((*vu)["refus"].contains(cle_a)) << *vu;
        EXPECT_FALSE((*vu)["refus"].contains(cle_b)) << *vu;
        EXPECT_GT(niveau(*vu, cle_a), -30.0) << *vu;
        EXPECT_LT(niveau(*vu, cle_b), -60.0) << *vu;
    }
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    page.fermer();
}

// The helper of the pick's opening finds its library unusable once (its initialisation failed):
// that one reading failed, not the input. Refused and said once, the input opens by itself at its
// series' next retry, once a helper answers.
TEST_F(SceneSon, APickWhoseHelperFailsOnceOpensByItself) {
    fs::create_directories(dossier);
    const fs::path faux = dossier / "faux_son.py";
    {
        std::ofstream f(faux);
        f << "#!/usr/bin/python3\n"
             "import os, socket, struct, sys\n"
             "vrai = " << Json(VISTREL_BUILD_DIR "/vistrel_son").dump() << "\n"
             "marque = __file__ + '.echec'\n"
             "if sys.argv[2:3] != ['lister'] and not os.path.exists(marque):\n"
             "    open(marque, 'w').close()\n"
             "    socket.socket(fileno=3).send(struct.pack('<Ic3x', 0, b'E') + b'Host error')\n"
             "    sys.exit(1)\n"
             "os.execv(vrai, [vrai] + sys.argv[1:])\n";
    }
    fs::permissions(faux, fs::perms::owner_all);
    essai::Variable aide("VISTREL_PROGRAMME_SON", faux.c_str());
    monter(ASOUNDRC, "micro_ecoute", false);
    // Picked from the list, as the operator does.
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        return e && !(*e)["audio"]["peripheriques"].empty();
    }, 10.0));
    a->hub->push_command({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", *micro}});
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] { return fs::exists(faux.string() + ".echec"); }, 10.0));
    ASSERT_TRUE(entree_revenue(son)) << son << page_log();
    EXPECT_EQ(son["peripherique"], *micro);
    EXPECT_TRUE(essai_web::attendre_que([&] { return lignes_page("Son revenu sur « micro_ecoute » : entrée ouverte") == 1; }, 5.0))
        << page_log();
    EXPECT_EQ(lignes_page("Son refusé sur « micro_ecoute » : la bibliothèque son ne s'est pas initialisée : Host error — "
                          "l'entrée est réessayée d'elle-même"),
              1)
        << page_log();
    EXPECT_EQ(lignes_page("absente ou inutilisable"), 0) << page_log();
}

// A reading of the list whose helper answers tables that do not read (a helper of another version)
// keeps the list read before, and is said: /api/stream gives why, the engine log says it once per
// kind of failure, and a reading that succeeds again clears it.
TEST_F(SceneSon, AnUnreadableListKeepsTheOneReadBeforeAndSaysWhy) {
    fs::create_directories(dossier);
    const fs::path faux = dossier / "faux_son.py";
    const fs::path hostile = dossier / "hostile";
    {
        std::ofstream f(faux);
        f << "#!/usr/bin/python3\n"
             "import os, socket, struct, sys\n"
             "vrai = " << Json(VISTREL_BUILD_DIR "/vistrel_son").dump() << "\n"
             "hostile = " << Json(hostile.string()).dump() << "\n"
             "if sys.argv[2:3] == ['lister'] and os.path.exists(hostile):\n"
             "    socket.socket(fileno=3).send(struct.pack('<Ic3x', 0, b'P') + open(hostile, 'rb').read())\n"
             "    sys.exit(0)\n"
             "os.execv(vrai, [vrai] + sys.argv[1:])\n";
    }
    fs::permissions(faux, fs::perms::owner_all);
    essai::Variable aide("VISTREL_PROGRAMME_SON", faux.c_str());
    monter(ASOUNDRC, "micro_ecoute");
    ASSERT_TRUE(source_active());
    auto liste = [&](const Json& son) {
        std::set<std::string> noms;
        for (const auto& p : son["peripheriques"]) noms.insert(p.value("nom", ""));
        return noms;
    };
    Json son;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        return e && liste(son = (*e)["audio"]).count("micro_ecoute");
    }, 15.0)) << son;
    EXPECT_TRUE(son["entrees_erreur"].is_null()) << son;
    essai::CaptureJournal journal;
    auto avertissements = [&] {
        int n = 0;
        for (const auto& m : journal.messages(journal::Niveau::WARNING))
            n += m.find("Son : les entrées n'ont pas pu être lues") != std::string::npos;
        return n;
    };
    // The Sound panel open: the list is read again every 2 s.
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    std::string profond(30000, '[');
    profond += std::string(30000, ']');
    for (const std::string& reponse : {std::string("tables"), "{\"peripheriques\": " + profond + "}"}) {
        ecrire(hostile, reponse);
        const int avant = avertissements();
        ASSERT_TRUE(essai_web::attendre_que([&] {
            const auto e = etat_direct();
            son = e ? (*e)["audio"] : Json();
            return avertissements() == avant + 1;
        }, 15.0)) << son;
        // Read again and again while shown: said once, the list kept.
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < fin) {
            const auto e = etat_direct();
            ASSERT_TRUE(e);
            son = (*e)["audio"];
            EXPECT_TRUE(liste(son).count("micro_ecoute")) << son;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ASSERT_TRUE(son["entrees_erreur"].is_string()) << son;
        EXPECT_NE(son["entrees_erreur"].get<std::string>().find("le programme du son a donné des tables illisibles"),
                  std::string::npos)
            << son;
        EXPECT_EQ(avertissements(), avant + 1);
    }
    fs::remove(hostile);
    EXPECT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        return e && (son = (*e)["audio"])["entrees_erreur"].is_null() && liste(son).count("micro_ecoute");
    }, 15.0)) << son;
}

// The probe's inputs: ALSA pcms "entree_1" … on the sine's sink, so that each shows its level.
std::string entrees_de_sonde(int n) {
    std::string asoundrc;
    for (int i = 1; i <= n; ++i) asoundrc += "pcm.entree_" + std::to_string(i) + " { type pulse; device \"micro.monitor\" }\n";
    return asoundrc;
}

// The index of the group the list of /api/stream gives the input `nom`, the one its meter is at.
std::optional<std::int64_t> groupe_de(const Json& peripheriques, const std::string& nom) {
    for (const auto& p : peripheriques)
        for (const auto& v : p.value("variantes", Json::array()))
            if (v.value("nom", "") == nom && p.contains("index")) return p["index"].get<std::int64_t>();
    return std::nullopt;
}

// The engine's helpers are a wrapper around the real one, where `avant` runs first (a slow
// library's start, a driver that never answers). The environment is given back once the engine is
// gone, never while it starts helpers.
class SceneSonde : public SceneSon {
protected:
    void envelopper(const std::string& avant) {
        fs::create_directories(dossier);
        const fs::path chemin = dossier / "aide_enveloppee";
        std::ofstream(chemin) << "#!/bin/sh\n" << avant << "\nexec '" << audio::programme_aide_son() << "' \"$@\"\n";
        fs::permissions(chemin, fs::perms::owner_all);
        programme = std::make_unique<essai::Variable>("VISTREL_PROGRAMME_SON", chemin.c_str());
    }
    std::unique_ptr<essai::Variable> programme;
};

// Six inputs with a slow library, every helper's initialisation that long, the Sound panel open:
// each opening of the probe waits its turn behind the other helpers' initialisations (the list's
// readings, the other inputs'), and that wait is not its driver's silence. Every input shows the
// sine's level, and none is said not to answer, in the meters, /api/stream or the log.
class SondeLente : public SceneSonde, public ::testing::WithParamInterface<double> {};

TEST_P(SondeLente, EveryInputShowsItsLevelAndNoneIsSaidNotToAnswer) {
    envelopper("sleep " + fixe(GetParam(), 1));
    essai::CaptureJournal journal;
    monter(entrees_de_sonde(6), "entree_1", false);
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    const auto ouvert = std::chrono::steady_clock::now();
    auto depuis = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - ouvert).count(); };
    std::map<std::string, std::int64_t> index;  // each input's meter
    std::map<std::string, double> vu_a;         // when each first showed the sine
    std::set<std::string> dits;                 // what was said of the inputs and of the library
    Json vu, son;
    double lu_s = -1.0;
    while (vu_a.size() < 6 && depuis() < 45.0) {
        if (depuis() - lu_s >= 1.0) {
            lu_s = depuis();
            if (const auto e = etat_direct()) {
                son = (*e)["audio"];
                for (int i = 1; i <= 6; ++i) {
                    const std::string nom = "entree_" + std::to_string(i);
                    if (const auto g = groupe_de(son.value("peripheriques", Json::array()), nom)) index[nom] = *g;
                }
                for (const char* cle : {"erreur", "entrees_erreur"})
                    if (son.value(cle, Json()).is_string()) dits.insert(son[cle].get<std::string>());
            }
        }
        const auto m = mesure_si(page, [](const Json&) { return true; });
        ASSERT_TRUE(m) << "les mesures";
        vu = *m;
        if (vu.contains("tenue")) dits.insert(vu["tenue"].dump());
        const Json refus = vu.value("refus", Json::object()), n = vu.value("niveaux", Json::object());
        for (const auto& [i, r] : refus.items()) dits.insert(r.dump());
        for (const auto& [nom, i] : index) {
            const std::string cle = std::to_string(i);
            if (!vu_a.count(nom) && n.contains(cle) && n[cle].get<double>() > -40.0) vu_a[nom] = depuis();
        }
    }
    for (const auto& [nom, t] : vu_a) std::printf("%s : niveau à %.1f s\n", nom.c_str(), t);
    EXPECT_EQ(vu_a.size(), 6u) << vu << "\n" << son << page_log();
    for (const std::string& d : dits) {
        EXPECT_EQ(d.find(audio::NE_REPOND_PAS), std::string::npos) << d;
    }
    for (const auto& m : journal.messages()) EXPECT_EQ(m.find(audio::NE_REPOND_PAS), std::string::npos) << m;
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    page.fermer();
}

INSTANTIATE_TEST_SUITE_P(SceneSonde, SondeLente, ::testing::Values(3.0, 2.0), [](const auto& i) {
    return "Initialisation" + std::to_string(static_cast<int>(i.param)) + "s";
});

// An input whose driver never answers is said so and set aside while the panel stays open; once it
// answers, the panel closed and opened again at once tries it again (its earlier opening's helper,
// still on its way out, first gone) and shows its level.
TEST_F(SceneSonde, AnInputSetAsideIsTriedAgainAtTheNextOpeningOfThePanel) {
    const fs::path tenir = dossier / "tenir";
    fs::create_directories(dossier);
    std::ofstream(tenir) << "entree_2";
    envelopper("[ -e '" + tenir.string() + "' ] && VISTREL_ESSAI_TENIR_ENTREE=entree_2 && export VISTREL_ESSAI_TENIR_ENTREE");
    essai::CaptureJournal journal;
    monter(entrees_de_sonde(2), "entree_1", false);
    const std::string cle_1 = std::to_string(*micro);
    std::optional<std::int64_t> index_2;
    ASSERT_TRUE(essai_web::attendre_que([&] {
        const auto e = etat_direct();
        return e && (index_2 = groupe_de((*e)["audio"].value("peripheriques", Json::array()), "entree_2"));
    }, 20.0));
    const std::string cle_2 = std::to_string(*index_2);
    essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
    auto niveau = [](const Json& vu, const std::string& cle) {
        const Json n = vu.value("niveaux", Json::object());
        return n.contains(cle) ? n[cle].get<double>() : -200.0;
    };
    // The meters until `garder` holds, within `secondes`.
    auto vu_dans = [&](auto garder, double secondes) {
        std::optional<Json> vu;
        essai_web::attendre_que([&] { return (vu = mesure_si(page, garder)).has_value(); }, secondes);
        return vu;
    };
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    const auto ecartee = vu_dans([&](const Json& vu) {
        return vu.value("refus", Json::object()).value(cle_2, "") == audio::NE_REPOND_PAS && niveau(vu, cle_1) > -40.0;
    }, 30.0);
    ASSERT_TRUE(ecartee) << "entree_2 laissée de côté" << page_log();
    EXPECT_EQ(niveau(*ecartee, cle_2), -200.0) << *ecartee;
    const std::string dit = "(entree_2) ne répond pas en 5.0 s — laissée de côté";
    auto dites = [&] {
        int n = 0;
        for (const auto& m : journal.messages()) n += m.find(dit) != std::string::npos;
        return n;
    };
    EXPECT_EQ(dites(), 1);
    // Its helper ends within seconds: those of the inputs open are left.
    const auto vu_s = std::chrono::steady_clock::now();
    EXPECT_TRUE(essai_web::attendre_que([&] {
        const auto vu = mesure_si(page, [](const Json&) { return true; });
        return vu && aides_de(::getpid()).size() <= vu->value("niveaux", Json::object()).size();
    }, 20.0)) << page_log();
    std::printf("aide d'entree_2 partie %.1f s après « ne répond pas »\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - vu_s).count());
    // Set aside for as long as the panel stays open.
    for (int i = 0; i < 30; ++i) {
        const auto vu = mesure_si(page, [](const Json&) { return true; });
        ASSERT_TRUE(vu);
        EXPECT_EQ(niveau(*vu, cle_2), -200.0) << *vu;
    }
    fs::remove(tenir);
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    a->hub->push_command({{"action", "audio_monitor"}, {"value", true}});
    const auto revenue = vu_dans([&](const Json& vu) {
        return niveau(vu, cle_2) > -40.0 && niveau(vu, cle_1) > -40.0 && !vu.value("refus", Json::object()).contains(cle_2);
    }, 30.0);
    auto lignes = [&] {
        std::string t;
        for (const auto& m : journal.messages()) t += "\n  " + m;
        return t;
    };
    EXPECT_TRUE(revenue) << "entree_2 essayée de nouveau" << lignes();
    EXPECT_EQ(dites(), 1);
    a->hub->push_command({{"action", "audio_monitor"}, {"value", false}});
    page.fermer();
}

}  // namespace
}  // namespace essai_app
