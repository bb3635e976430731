// The inputs, the probe and the headphone return over the machine's real sound library, on a
// PulseAudio server of the test's own. PortAudio reads its device list once per process, when
// it is first initialised: ctest runs each test in a process of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <ostream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/son_essai.hpp"
#include "pairs/enfant.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/serveur_pulse.hpp"
#include "pairs/sinus_wav.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/commun/processus.hpp"

namespace vistrel::audio {
namespace {

// "casque" plays only: a recording from it, which PulseAudio has no source for, would leave
// the sound library's stream start waiting for good.
const char* const ASOUNDRC = R"(pcm.micro_ecoute { type pulse; device "micro.monitor" }
pcm.calme_ecoute { type pulse; device "calme.monitor" }
pcm.casque { type asym; playback.pcm { type pulse; device "casque" } }
)";

using essai::sinus_stereo;

double db_rms(const std::int16_t* s, std::size_t n) {
    double carres = 0.0;
    for (std::size_t i = 0; i < n; ++i) carres += (s[i] / 32768.0) * (s[i] / 32768.0);
    return db(std::sqrt(carres / static_cast<double>(std::max<std::size_t>(n, 1))));
}

std::optional<std::int64_t> index_de(const std::vector<PeripheriqueAudio>& liste, const std::string& nom) {
    for (const auto& p : liste) {
        if (p.nom == nom) return p.index;
    }
    return std::nullopt;
}

TEST(PulseAudio, EntreesSondeEtRetourCasque) {
    essai::ServeurPulse pulse({"micro", "calme", "casque"}, ASOUNDRC);
    ASSERT_TRUE(pulse.pret());

    const auto entrees = peripheriques();
    const auto sorties = peripheriques(std::nullopt, "output");
    for (const auto* liste : {&entrees, &sorties}) {
        for (const auto& p : *liste) {
            std::printf("%s %lld %s (%s, %s)\n", liste == &entrees ? "entrée" : "sortie", static_cast<long long>(p.index),
                        p.nom.c_str(), p.api.c_str(), p.type.c_str());
        }
    }
    const auto micro = index_de(entrees, "micro_ecoute");
    const auto calme = index_de(entrees, "calme_ecoute");
    const auto casque = index_de(sorties, "casque");
    ASSERT_TRUE(micro && calme && casque);
    for (const auto& p : entrees) EXPECT_EQ(p.api, "ALSA");

    // A sine at half full scale (-9.03 dBFS RMS) plays into "micro" while the probe listens.
    const std::string wav = pulse.dossier() + "/sinus.wav";
    essai::ecrire_sinus(wav, 15.0);
    // With its standard input closed, paplay ends at once without a word: it gets a pipe.
    essai::Enfant lecteur({"/usr/bin/paplay", "--device=micro", essai::LATENCE_LECTEUR, wav}, {}, pulse.dossier());
    {
        SondeEntrees sonde;
        sonde.demarrer();
        const auto actives = sonde.actives();
        EXPECT_NE(std::find(actives.begin(), actives.end(), *micro), actives.end());
        EXPECT_NE(std::find(actives.begin(), actives.end(), *calme), actives.end());
        // The server takes a second or two to start a recording: the levels are read until
        // the sine has filled the meter's window.
        std::map<std::int64_t, double> niveaux;
        int depuis_le_son = -1;
        for (int i = 0; i < 200 && depuis_le_son < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            niveaux = sonde.niveaux();
            if (depuis_le_son >= 0 || niveaux.at(*micro) > -90.0) ++depuis_le_son;
        }
        std::printf("sonde : %s\n", Json(niveaux).dump().c_str());
        EXPECT_NEAR(niveaux.at(*micro), -9.0, 0.5);
        EXPECT_EQ(niveaux.at(*calme), -100.0);
        sonde.arreter();
        EXPECT_TRUE(sonde.niveaux().empty());
    }
    lecteur.signal(SIGTERM);
    lecteur.attendre(5.0);

    // The return plays a live source into "casque" at volume 50; the broadcast buffer's reader
    // goes on reading beside it.
    auto source = std::make_shared<SourceAudio>(0.0, 1.0);
    RetourCasque retour;
    retour.configurer(source, ReglagesCasque{true, 50, *casque, {}}, 120);
    std::atomic<bool> fin{false};
    std::int64_t ecrites = 0;
    double energie_ecrite = 0.0, energie_lue = 0.0;
    std::thread direct([&] {
        // The writer and the broadcast reader, 10 ms at a time, at the real pace.
        auto prochain = std::chrono::steady_clock::now();
        while (!fin) {
            const auto bloc = sinus_stereo(ecrites, 441);
            source->ecrire(VueBloc{bloc, 2});
            for (std::int16_t s : bloc) energie_ecrite += double(s) * s;
            ecrites += 441;
            for (std::int16_t s : source->lire(441)) energie_lue += double(s) * s;
            prochain += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(prochain);
        }
        // What the buffer still holds reaches the reader too.
        for (int i = 0; i < 30; ++i) {
            for (std::int16_t s : source->lire(441)) energie_lue += double(s) * s;
        }
    });
    bool joue = false;
    for (int i = 0; i < 500 && !joue; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        joue = retour.decrire()["actif"].get<bool>();
    }
    EXPECT_TRUE(joue) << retour.decrire().dump();
    const auto enregistre = executer_commande({"parec", "--device=casque.monitor", "--format=s16le", "--rate=44100",
                                               "--channels=2", "--latency-msec=20", "--raw"},
                                              4.0);
    fin = true;
    direct.join();
    const Json etat = retour.decrire();
    retour.arreter();
    EXPECT_TRUE(retour.attendre(5.0));
    EXPECT_EQ(source->ecoute.load(), nullptr);

    const auto* echantillons = reinterpret_cast<const std::int16_t*>(enregistre.sortie.data());
    const std::size_t n = enregistre.sortie.size() / 2;
    // The recording starts late too: its last second, or its second half when shorter.
    ASSERT_GT(n, static_cast<std::size_t>(TAUX));  // more than half a second of stereo
    const std::size_t debut = n - std::min(n / 2, static_cast<std::size_t>(2 * TAUX));
    const double niveau = db_rms(echantillons + debut, n - debut);
    std::printf("casque : %.2f dBFS, source %.2f dBFS\n", niveau, db_rms(sinus_stereo(0, TAUX).data(), 2 * TAUX));
    EXPECT_NEAR(niveau, -9.03 - 6.02, 0.5);
    EXPECT_EQ(etat["erreur"], "");
    // Every frame reached the broadcast reader: none dropped, none taken by the headphones.
    EXPECT_EQ(source->tampon.jetes(), 0);
    EXPECT_NEAR(energie_lue / energie_ecrite, 1.0, 0.02);
}

// The headphones play in a sound helper of their own, never in the engine's process: the output
// is opened by its name in the helper's fresh tables, so an output added after a first listen plays
// once picked, and one renumbered since it was saved is still the one that plays. Out of its
// library's initialisation, the helper ends only on the engine's word, not on a terminal's signals.
TEST(PulseAudio, TheHeadphonesPlayInAHelperTheOutputOfTheirName) {
    essai::ServeurPulse pulse({"casque_a", "casque_b", "casque_c"}, essai::sortie_alsa("casque_a") + essai::sortie_alsa("casque_b"));
    ASSERT_TRUE(pulse.pret());
    auto source = std::make_shared<SourceAudio>(0.0, 1.0);
    std::atomic<bool> fin{false};
    struct Joindre {
        std::atomic<bool>& fin;
        std::thread& fil;
        ~Joindre() {
            fin = true;
            if (fil.joinable()) fil.join();
        }
    };
    std::thread direct;
    Joindre joindre{fin, direct};
    direct = std::thread([&] {
        std::int64_t ecrites = 0;
        auto prochain = std::chrono::steady_clock::now();
        while (!fin) {
            source->ecrire(VueBloc{sinus_stereo(ecrites, 441), 2});
            source->lire(441);
            ecrites += 441;
            prochain += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(prochain);
        }
    });
    using Suivis = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;
    std::mutex m;
    Suivis suivis;
    auto retour = std::make_unique<RetourCasque>();
    auto suivre = [&](RetourCasque& r) {
        r.suivre_par([&](std::int64_t avant, std::int64_t index, const std::string& nom) {
            std::lock_guard l(m);
            suivis.emplace_back(avant, index, nom);
        });
    };
    suivre(*retour);
    auto index_sortie = [&](const std::string& nom) -> std::optional<std::int64_t> {
        std::optional<std::int64_t> trouve;
        essai::attendre([&] {
            const Json d = retour->decrire();
            for (const Json& p : d["sorties"])
                if (p["nom"] == nom) trouve = p["index"].get<std::int64_t>();
            return trouve.has_value();
        }, 20.0);
        return trouve;
    };
    auto joue_sur = [&](const std::vector<std::string>& attendus) {
        return essai::attendre([&] { return retour->decrire()["actif"] == true && essai::puits_joues() == attendus; }, 20.0);
    };
    retour->configurer(source, ReglagesCasque{false, 50, std::nullopt, {}}, 120);
    const auto a = index_sortie("casque_a");
    ASSERT_TRUE(a) << retour->decrire().dump();
    retour->configurer(source, ReglagesCasque{true, 50, *a, {}}, 120);
    EXPECT_TRUE(joue_sur({"casque_a"})) << retour->decrire().dump();

    // Its helper, out of the library's initialisation, is not ended by a terminal's signals (the
    // one that read the list before may still be on its way out).
    std::vector<pid_t> aides;
    ASSERT_TRUE(essai::attendre([&] { return (aides = essai::aides_de(::getpid())).size() == 1; }))
        << aides.size() << " programmes du son";
    for (const int n : {SIGINT, SIGHUP, SIGQUIT}) {
        ASSERT_EQ(::kill(aides[0], n), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(essai::aides_de(::getpid()), aides) << "ended by " << ::strsignal(n);
    }
    EXPECT_TRUE(retour->decrire()["actif"]) << retour->decrire().dump();
    EXPECT_EQ(essai::puits_joues(), (std::vector<std::string>{"casque_a"}));

    // An output added after that first listen: offered once the headphones are off, and it plays.
    std::ofstream(pulse.dossier() + "/.asoundrc", std::ios::app) << essai::sortie_alsa("casque_c");
    retour->configurer(source, ReglagesCasque{false, 50, *a, {}}, 120);
    const auto c = index_sortie("casque_c");
    ASSERT_TRUE(c);
    retour->configurer(source, ReglagesCasque{true, 50, *c, {}}, 120);
    EXPECT_TRUE(joue_sur({"casque_c"})) << retour->decrire().dump();

    // casque_a saved with its name; the machine then numbers the outputs otherwise, and the
    // headphones come back (an engine started again): casque_a plays, and the saved index follows.
    retour->arreter();
    EXPECT_TRUE(retour->attendre(10.0));
    retour.reset();
    ASSERT_TRUE(essai::attendre([] { return essai::puits_joues().empty(); }, 10.0));
    std::ofstream(pulse.dossier() + "/.asoundrc", std::ios::trunc)
        << essai::sortie_alsa("casque_c") + essai::sortie_alsa("casque_b") + essai::sortie_alsa("casque_a");
    {
        std::lock_guard l(m);
        suivis.clear();
    }
    retour = std::make_unique<RetourCasque>();
    suivre(*retour);
    retour->configurer(source, ReglagesCasque{true, 50, *a, "casque_a"}, 120);
    EXPECT_TRUE(joue_sur({"casque_a"})) << retour->decrire().dump();
    const auto a_ici = index_sortie("casque_a");
    ASSERT_TRUE(a_ici);
    EXPECT_NE(*a_ici, *a);
    {
        std::lock_guard l(m);
        EXPECT_EQ(suivis, (Suivis{{*a, *a_ici, "casque_a"}}));
    }
    retour->arreter();
    EXPECT_TRUE(retour->attendre(10.0));
    // Nothing of this process ever initialised the sound library.
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
}

// The headphones turned on while the sound library does not answer (its initialisation held at a
// capture device that reads a FIFO nobody writes) say so; once it answers (the FIFO let go), they
// play by themselves, the box left ticked: no request is made again.
TEST(PulseAudio, TheHeadphonesComeBackByThemselvesOnceTheLibraryAnswers) {
    char modele[] = "/tmp/vistrel-casque-tenu-XXXXXX";
    ASSERT_TRUE(::mkdtemp(modele));
    const std::string fifo = std::string(modele) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    essai::ServeurPulse pulse({"casque_a"}, essai::sortie_alsa("casque_a") + "pcm.bouchon { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                                                  fifo + "\"; format \"raw\" }\n");
    ASSERT_TRUE(pulse.pret());
    int liberee = -1;
    struct Nettoyer {
        int& fd;
        std::string dossier;
        ~Nettoyer() {
            if (fd >= 0) ::close(fd);
            std::error_code ec;
            std::filesystem::remove_all(dossier, ec);
        }
    } nettoyer{liberee, modele};
    auto source = std::make_shared<SourceAudio>(0.0, 1.0);
    auto retour = std::make_unique<RetourCasque>();
    retour->configurer(source, ReglagesCasque{true, 50, 0, "casque_a"}, 120);
    const std::string muette = "Sortie audio indisponible : " + std::string(BIBLIOTHEQUE_MUETTE);
    EXPECT_TRUE(essai::attendre([&] { return retour->decrire()["erreur"] == muette; }, 4 * REPONSE_AIDE_S))
        << retour->decrire().dump();
    const std::int64_t applications = retour->_applications();
    // The library answers again: every opening of the FIFO returns at once.
    liberee = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(liberee, 0);
    EXPECT_TRUE(essai::attendre([&] { return retour->decrire()["actif"] == true && essai::puits_joues() == std::vector<std::string>{"casque_a"}; },
                                4 * REPONSE_AIDE_S))
        << retour->decrire().dump();
    EXPECT_EQ(retour->decrire()["erreur"], "") << retour->decrire().dump();
    EXPECT_GT(retour->_applications(), applications);
    retour->arreter();
    EXPECT_TRUE(retour->attendre(10.0));
}

// Each frame the engine hands the headphones carries its number (12 bits per channel, times 8 so
// that a rounding on the way cannot change it), so that a recording of the sink tells where each
// frame played. Frame numbers start at 4096: a frame of silence never reads as one.
constexpr std::int64_t PREMIERE_TRAME = 4096;

void numeroter(std::int16_t* d, std::int64_t k) {
    d[0] = static_cast<std::int16_t>((k & 0xFFF) * 8);
    d[1] = static_cast<std::int16_t>(((k >> 12) & 0xFFF) * 8);
}

std::optional<std::int64_t> numero(const std::int16_t* d) {
    if (d[0] == 0 && d[1] == 0) return std::nullopt;
    const auto champ = [](std::int16_t v) { return (static_cast<std::int64_t>(v) + 4) / 8 & 0xFFF; };
    return champ(d[0]) | champ(d[1]) << 12;
}

// The output of that name in `tables`, none when they list none.
const InfoPeripherique* sortie_nommee(const TablesAudio& tables, const std::string& nom) {
    for (const auto& p : tables.peripheriques)
        if (p.nom == nom && p.max_sorties > 0) return &p;
    return nullptr;
}

struct Tenues {
    const char* nom;
    // How long the engine is held each time, in seconds.
    std::vector<double> secondes;
};

void PrintTo(const Tenues& t, std::ostream* os) { *os << t.nom; }

class TheHeadphonesCatchUp : public ::testing::TestWithParam<Tenues> {};

// The engine held 0.1 to 2 s (a stall of its process) answers its headphones' helper's asks of the
// last moments at once when it resumes, and none older. The helper drops what came beyond the
// lead it kept before (a block more after a hold shorter than an ask's age, whose asks all come
// late): the delay from the engine to the sink is back where it was, the surplus dropped and
// counted; the blocks played as silence meanwhile are still said.
TEST_P(TheHeadphonesCatchUp, AfterTheEngineWasHeld) {
    const Tenues cas = GetParam();
    essai::ServeurPulse pulse({"casque"}, essai::sortie_alsa("casque"));
    ASSERT_TRUE(pulse.pret());
    const auto backend = backend_portaudio();
    const TablesAudio tables = backend->tables();
    const InfoPeripherique* casque = sortie_nommee(tables, "casque");
    ASSERT_TRUE(casque);

    constexpr int TENUES_MAX = 8;
    const int fois = static_cast<int>(cas.secondes.size());
    ASSERT_LE(fois, TENUES_MAX);
    // The length of hold `t` in frames.
    const auto tenue = [&](int t) { return static_cast<std::int64_t>(cas.secondes[static_cast<std::size_t>(t)] * TAUX); };
    std::atomic<std::int64_t> suivante{PREMIERE_TRAME};
    std::atomic<std::int64_t> bloc_max{0};
    std::atomic<std::int64_t> silencieux{0};  // callbacks told their block played as silence
    std::atomic<std::int64_t> perimees{0};    // frames of the asks the engine answered with nothing
    std::atomic<std::int64_t> tenir_a{std::numeric_limits<std::int64_t>::max()};
    std::atomic<int> tenues{0};
    std::int64_t tenue_a[TENUES_MAX] = {};  // the first frame written after each hold
    ParametresFlux p;
    p.peripherique = casque->index;
    p.nom = casque->nom;
    p.canaux = 2;
    // On the engine's reader of the helper, as the headphones' callback is: held there, the
    // helper's BESOINs queue up.
    auto flux = backend->ouvrir_sortie(p, [&](std::int16_t* d, std::int64_t n, unsigned long statut) {
        bloc_max.store(std::max(bloc_max.load(), n));
        if (statut & SOUS_ALIMENTATION_SORTIE) silencieux += 1;
        std::int64_t k = suivante.load();
        // An ask of the hold's first moments: nothing of it plays, and its frames go as a live
        // source's do.
        if (statut & SORTIE_PERIMEE) {
            suivante.store(k + n);
            perimees += n;
            return;
        }
        if (const int t = tenues.load(); t < fois && k >= tenir_a.load()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(cas.secondes[static_cast<std::size_t>(t)]));
            tenue_a[t] = k;
            tenir_a.store(k + static_cast<std::int64_t>(0.4 * TAUX));
            tenues.store(t + 1);
        }
        for (std::int64_t i = 0; i < n; ++i) numeroter(d + 2 * i, k++);
        suivante.store(k);
    });
    flux->demarrer();
    ASSERT_TRUE(essai::attendre([&] { return suivante.load() > PREMIERE_TRAME + TAUX; }, 20.0));

    // The sink's monitor, from before the first hold to well after the last.
    essai::Enfant parec({"/usr/bin/parec", "--device=casque.monitor", "--format=s16le", "--rate=44100",
                         "--channels=2", "--latency-msec=20", "--raw"},
                        {}, pulse.dossier());
    constexpr std::size_t OCTETS_TRAME = 2 * sizeof(std::int16_t);
    std::int64_t jetees_avant = 0;
    std::int64_t silencieux_avant = 0;
    std::int64_t perimees_avant = 0;
    const bool enregistre = parec.attendre_sortie([&](const std::string& o) {
        const std::size_t trames = o.size() / OCTETS_TRAME;
        // Held once the recording holds a second of the frames before.
        if (tenir_a.load() == std::numeric_limits<std::int64_t>::max()) {
            if (trames < static_cast<std::size_t>(TAUX)) return false;
            jetees_avant = flux->trames_jetees();
            silencieux_avant = silencieux.load();
            perimees_avant = perimees.load();
            tenir_a.store(suivante.load());
            return false;
        }
        if (tenues.load() < fois || trames == 0) return false;
        // Then until the frames 2 s past the last hold (and as long again as it lasted) have played.
        const auto derniere = numero(reinterpret_cast<const std::int16_t*>(o.data() + (trames - 1) * OCTETS_TRAME));
        return derniere && *derniere >= tenue_a[fois - 1] + 2 * TAUX + tenue(fois - 1);
    }, 30.0);
    const std::int64_t jetees = flux->trames_jetees() - jetees_avant;
    const std::int64_t dits_silencieux = silencieux.load() - silencieux_avant;
    const std::int64_t sans_reponse = perimees.load() - perimees_avant;
    const std::int64_t bloc = bloc_max.load();
    parec.signal(SIGTERM);
    parec.attendre(5.0);
    flux->fermer();
    ASSERT_TRUE(enregistre) << parec.sortie().size() << " octets enregistrés, " << tenues.load() << " tenues";

    // Where each frame played: its position in the recording less its number.
    const auto* e = reinterpret_cast<const std::int16_t*>(parec.sortie().data());
    const auto trames = static_cast<std::int64_t>(parec.sortie().size() / OCTETS_TRAME);
    std::optional<std::int64_t> avant_pos, apres_pos, precedente;
    std::int64_t ecart_avant = 0, desordres = 0;
    for (std::int64_t i = 0; i < trames; ++i) {
        const auto k = numero(e + 2 * i);
        if (!k) continue;
        if (precedente && *k <= *precedente) ++desordres;
        precedente = k;
        if (*k < tenue_a[0]) {
            avant_pos = i;
            ecart_avant = i - *k;
        }
        if (!apres_pos && *k >= tenue_a[fois - 1]) apres_pos = i;
    }
    ASSERT_TRUE(avant_pos && apres_pos);
    EXPECT_EQ(desordres, 0);
    // From the last frame before the holds: the silence played, the frames played, how far each
    // stood from where it stood before (a frame that did not play was dropped), and the silences of
    // 30 ms or more, one a hold.
    std::int64_t silence = 0, ecart_max = 0, apres_une_seconde = 0, ecart_fin = 0, silence_fin = 0;
    std::int64_t de_suite = 0, silences = 0;
    for (std::int64_t i = *avant_pos + 1; i < trames; ++i) {
        const auto k = numero(e + 2 * i);
        if (!k) {
            ++silence;
            if (++de_suite == TAUX * 3 / 100) ++silences;
            continue;
        }
        de_suite = 0;
        ecart_fin = i - *k - ecart_avant;
        silence_fin = silence;
        if (i < *apres_pos + TAUX) continue;
        ++apres_une_seconde;
        ecart_max = std::max(ecart_max, std::abs(ecart_fin));
    }
    std::printf("bloc %lld trames, silence %lld, jetées %lld, sans réponse %lld, écart final %lld, blocs dits silencieux %lld\n",
                static_cast<long long>(bloc), static_cast<long long>(silence_fin), static_cast<long long>(jetees),
                static_cast<long long>(sans_reponse), static_cast<long long>(ecart_fin),
                static_cast<long long>(dits_silencieux));
    ASSERT_GT(bloc, 0);
    // A hold shorter than an ask's age: every ask is answered late, and the lead kept for late
    // answers may rise by a block.
    const bool longues = std::all_of(cas.secondes.begin(), cas.secondes.end(), [](double s) { return s > aide::DEMANDE_PERIMEE_S; });
    const std::int64_t ecart_permis = longues ? bloc : 2 * bloc;
    EXPECT_EQ(silences, fois);
    // The holds made the device play silence (not taken up by a lead it had).
    EXPECT_GE(silence_fin, tenue(0) * 2 / 5) << silence_fin;
    EXPECT_GE(apres_une_seconde, TAUX / 4);
    // Back where it stood, a second after the last hold.
    EXPECT_LE(ecart_max, ecart_permis) << "écart de " << ecart_max << " trames";
    // Every frame that did not play was counted as dropped by the helper, or was the engine's for
    // an ask it answered with nothing: the silence less the delay kept.
    EXPECT_GT(jetees, 0);
    if (longues) EXPECT_GT(sans_reponse, 0);
    EXPECT_NEAR(static_cast<double>(jetees + sans_reponse), static_cast<double>(silence_fin - ecart_fin),
                static_cast<double>(ecart_permis));
    // The blocks played as silence are still said to the engine.
    EXPECT_GE(dits_silencieux, 1);
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, TheHeadphonesCatchUp,
                         ::testing::Values(Tenues{"HalfASecond", {0.5}}, Tenues{"ASeventhOfASecond", {0.15}},
                                           Tenues{"ShortOnesInARow", {0.1, 0.15, 0.19, 0.15}},
                                           Tenues{"FromAThirdOfASecondToTwo", {0.3, 0.5, 1.0, 2.0}}),
                         [](const auto& info) { return std::string(info.param.nom); });

// A stand-in for the engine on a loaded machine: its reader of the headphones' helper is held 5 to
// 30 ms before an answer, one answer in `sur` at random, and takes the asks that came meanwhile in
// a burst. Counts the blocks the device played as silence over `secondes` once `avant` seconds
// have taught the helper the lead; returns (blocks played, blocks of silence).
std::pair<std::int64_t, std::int64_t> jouer_en_retard(int sur, unsigned graine, double avant, double secondes) {
    essai::ServeurPulse pulse({"casque"}, essai::sortie_alsa("casque"));
    if (!pulse.pret()) return {-1, -1};
    const auto backend = backend_portaudio();
    const TablesAudio tables = backend->tables();
    const InfoPeripherique* casque = sortie_nommee(tables, "casque");
    if (!casque) return {-1, -1};
    std::mt19937 g(graine);
    std::uniform_real_distribution<double> retard(0.005, 0.030);
    std::uniform_int_distribution<int> tirage(1, sur);
    std::atomic<bool> compter{false};
    std::atomic<std::int64_t> appels{0}, silencieux{0};
    ParametresFlux p;
    p.peripherique = casque->index;
    p.nom = casque->nom;
    p.canaux = 2;
    auto flux = backend->ouvrir_sortie(p, [&](std::int16_t* d, std::int64_t n, unsigned long statut) {
        if (tirage(g) == 1) std::this_thread::sleep_for(std::chrono::duration<double>(retard(g)));
        for (std::int64_t i = 0; i < 2 * n; ++i) d[i] = 3000;
        if (compter.load()) {
            appels += 1;
            if (statut & SOUS_ALIMENTATION_SORTIE) silencieux += 1;
        }
    });
    flux->demarrer();
    std::this_thread::sleep_for(std::chrono::duration<double>(avant));
    compter.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(secondes));
    compter.store(false);
    flux->fermer();
    std::printf("%lld blocs, %lld dits silencieux\n", static_cast<long long>(appels.load()),
                static_cast<long long>(silencieux.load()));
    return {appels.load(), silencieux.load()};
}

// On a loaded machine the engine answers its headphones' helper late, often (one answer in four
// held). The helper keeps the lead those answers need, as a ring that kept every lead it was given
// did: once it has met the first of them, a block plays as silence only now and then (a few in a
// hundred at most, where a lead of two blocks played one in eight).
TEST(PulseAudio, TheHeadphonesKeepTheLeadOfAnEngineThatAnswersLate) {
    const auto [blocs, silencieux] = jouer_en_retard(4, 2027, 3.0, 15.0);
    EXPECT_GT(blocs, 15 * TAUX / 2048);
    EXPECT_LE(silencieux, blocs * 3 / 100);
}

// The same engine late now and then only (one answer in a hundred), so that seconds may pass
// between two late ones: the helper keeps their lead until seconds of steady play have shown it
// useless, and hardly a block plays as silence (a ring that forgot its lead within a second played
// one at most late answers that came after such a pause). The lead rises a block at an underrun:
// the first 12 s leave it the few late answers it takes to reach their 30 ms.
TEST(PulseAudio, TheHeadphonesKeepTheLeadOfAnEngineLateNowAndThen) {
    const auto [blocs, silencieux] = jouer_en_retard(100, 2028, 12.0, 20.0);
    EXPECT_GT(blocs, 20 * TAUX / 2048);
    EXPECT_LE(silencieux, 4);
}

// Standard error as a pipe of one page that a thread empties slowly, for a test's life: every
// line the sound library writes there waits for room.
class ErreurStandardLente {
public:
    ErreurStandardLente() {
        int tube[2];
        if (::pipe2(tube, O_CLOEXEC) != 0) throw std::runtime_error("tube");
        ::fcntl(tube[1], F_SETPIPE_SZ, 4096);
        std::fflush(stderr);
        ancienne_ = ::dup(2);
        ::dup2(tube[1], 2);
        ::close(tube[1]);
        lecture_ = tube[0];
        lecteur_ = std::thread([this] {
            char octets[64];
            // Once stopped, until the pipe stays empty: a process that still holds its other end
            // (a sound helper on its way out) then writes into a closed pipe.
            for (;;) {
                pollfd pf{lecture_, POLLIN, 0};
                if (::poll(&pf, 1, 100) <= 0) {
                    if (fin_.load()) return;
                    continue;
                }
                if (::read(lecture_, octets, sizeof octets) <= 0) return;
                if (!fin_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ErreurStandardLente() {
        std::fflush(stderr);
        ::dup2(ancienne_, 2);
        ::close(ancienne_);
        fin_.store(true);
        lecteur_.join();
        ::close(lecture_);
    }
    ErreurStandardLente(const ErreurStandardLente&) = delete;
    ErreurStandardLente& operator=(const ErreurStandardLente&) = delete;

private:
    int ancienne_ = -1;
    int lecture_ = -1;
    std::atomic<bool> fin_{false};
    std::thread lecteur_;
};

// A machine whose ALSA configuration names a sink, not its monitor, as an input: the server
// refuses its recording at the opening. The live input records while the probe tries that pcm
// again and again (each try of the probe opens the inputs it has not open, each on a helper
// started for it): every try is that opening's refusal, never an input opened nor a crash, the
// live input recording throughout.
// Again with standard error read slowly, which holds the library's failure line.
struct CasRefus {
    const char* nom;
    int essais;
    bool erreur_lente;
};

void PrintTo(const CasRefus& cas, std::ostream* os) { *os << cas.nom; }

class RefusPendantLeDirect : public ::testing::TestWithParam<CasRefus> {};

TEST_P(RefusPendantLeDirect, ChaqueRefusDitCommeTel) {
    const CasRefus cas = GetParam();
    essai::ServeurPulse pulse({"micro"},
                              "pcm.micro_ecoute { type pulse; device \"micro.monitor\" }\n"
                              "pcm.puits_ecoute { type pulse; device \"micro\" }\n");
    ASSERT_TRUE(pulse.pret());
    const auto entrees = peripheriques();
    const auto micro = index_de(entrees, "micro_ecoute");
    const auto puits = index_de(entrees, "puits_ecoute");
    ASSERT_TRUE(micro && puits);
    Peripherique direct(*micro);
    direct.demarrer();
    ASSERT_TRUE(essai::sonne(direct)) << direct.erreur().value_or("");
    // The server takes a moment to start a recording.
    auto recus = [&] { return direct.tampon.jetes() + direct.tampon.remplissage(); };
    for (int i = 0; i < 400 && recus() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t recus_avant = recus();
    ASSERT_GT(recus_avant, 0);

    std::optional<ErreurStandardLente> lente;
    if (cas.erreur_lente) lente.emplace();
    int refus = 0;
    std::string premier_ecart;
    {
        SondeEntrees sonde;
        for (int i = 0; i < cas.essais && premier_ecart.empty(); ++i) {
            sonde.demarrer(*micro);
            const auto actives = sonde.actives();
            const auto erreurs = sonde.erreurs();
            const auto e = erreurs.find(*puits);
            if (std::find(actives.begin(), actives.end(), *puits) != actives.end()) {
                premier_ecart = "essai " + std::to_string(i) + " : ouverte";
            } else if (e == erreurs.end() || e->second.rfind("ouverture du flux d'entrée : ", 0) != 0) {
                premier_ecart = "essai " + std::to_string(i) + " : " + (e == erreurs.end() ? "sans raison" : e->second);
            } else {
                ++refus;
            }
        }
        sonde.arreter();
    }
    // The live input recorded throughout.
    EXPECT_TRUE(direct.actif());
    for (int i = 0; i < 400 && recus() <= recus_avant; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(recus(), recus_avant);
    direct.arreter();
    lente.reset();
    EXPECT_EQ(premier_ecart, "");
    EXPECT_EQ(refus, cas.essais);
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, RefusPendantLeDirect,
                         ::testing::Values(CasRefus{"DeuxCentsEssais", 200, false},
                                           CasRefus{"ErreurStandardLente", 60, true}),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace vistrel::audio
