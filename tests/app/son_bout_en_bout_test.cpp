// The live sound over the machine's real sound library, on a PulseAudio server of the test's
// own: a saved input opens with the engine and moves the /ws bars, then the operator switches
// to a camera's sound during a recording. ctest runs each test in a process of its own, so the
// sound library lists the test's devices.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/enfant.hpp"
#include "pairs/flux_essai.hpp"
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
#include "vistrel/commun/processus.hpp"
#include "vistrel/output/rtmp.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// These tests measure the pace of the loop and of the sound. A change of source writes
// streaming.json at once from the loop, and a file's sync on the machine's disk waits behind
// whatever else is being written there (seconds while a build runs beside): their folder is in
// memory where the machine has one, so that the disk's pace is not taken for the sound's.
class SonBoutEnBout : public DossierDonnees {
protected:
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
    essai::Enfant lecteur({"/usr/bin/paplay", "--device=micro", wav}, {}, pulse.dossier());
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
    essai::Enfant lecteur({"/usr/bin/paplay", "--device=micro", wav}, {}, pulse.dossier());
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
    auto vu_si = [&](auto garder, int essais = 12 * 40) {
        Json vu;
        const auto m = page.lire_json_si(
            [&](const Json& j) {
                if (!j.contains("vu")) return false;
                vu = j["vu"];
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
    ASSERT_TRUE(choisi) << "source reprise";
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
    a.reset();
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

}  // namespace
}  // namespace essai_app
