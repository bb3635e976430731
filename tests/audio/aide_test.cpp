// The sound helper's process as the engine sees it: a helper that cannot even get to its first
// answer is said by what ended it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "audio/son_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/source.hpp"

using namespace vistrel;
using namespace vistrel::audio;

namespace {

namespace fs = std::filesystem;

TEST(AideSon, AHelperThatEndsAtItsStartIsSaidByItsEnd) {
    struct Cas {
        std::string script, raison;
    };
    const std::vector<Cas> cas = {
        {"kill -KILL $$", "ouverture du flux d'entrée : le pilote s'est arrêté (signal 9)"},
        {"exit 3", "ouverture du flux d'entrée : le pilote s'est arrêté (code 3)"},
    };
    const fs::path dossier = fs::temp_directory_path() / ("vistrel-aide-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    for (std::size_t i = 0; i < cas.size(); ++i) {
        SCOPED_TRACE(cas[i].script);
        const fs::path programme = dossier / ("aide" + std::to_string(i));
        std::ofstream(programme) << "#!/bin/sh\n" << cas[i].script << "\n";
        fs::permissions(programme, fs::perms::owner_all);
        const auto b = backend_aide([p = programme.string()] { return p; });
        try {
            ParametresFlux p;
            p.peripherique = 0;
            p.canaux = 1;
            b->ouvrir_entree(p, [](const std::int16_t*, std::int64_t, unsigned long) {});
            ADD_FAILURE() << "ouvert";
        } catch (const ErreurPortAudio& e) {
            EXPECT_EQ(std::string(e.what()), cas[i].raison);
        }
    }
    fs::remove_all(dossier);
}

template <typename F>
bool attendre_que(F f, double s) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (!f()) {
        if (std::chrono::steady_clock::now() >= fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A sound library whose initialisation is held: its capture devices read FIFOs (the library opens
// every device as it lists them, one after the other), each held at its FIFO's opening until the
// test opens them all. A signal interrupts one opening: the next FIFO holds it again.
class InitialisationTenue {
public:
    explicit InitialisationTenue(int fifos)
        : dossier_(fs::temp_directory_path() / ("vistrel-aide-init-" + std::to_string(::getpid()))) {
        fs::create_directories(dossier_);
        std::ofstream asoundrc(dossier_ / ".asoundrc");
        for (int i = 0; i < fifos; ++i) {
            fifos_.push_back(dossier_ / ("fifo" + std::to_string(i)));
            pret_ = pret_ && ::mkfifo(fifos_.back().c_str(), 0600) == 0;
            asoundrc << "pcm.bouchon" << i << " { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
                     << fifos_.back().string() << "\"; format \"raw\" }\n";
        }
        std::ofstream(dossier_ / "client.conf") << "autospawn = no\n";
        maison_ = std::make_unique<essai::Variable>("HOME", dossier_.c_str());
        client_ = std::make_unique<essai::Variable>("PULSE_CLIENTCONFIG", (dossier_ / "client.conf").c_str());
        serveur_ = std::make_unique<essai::Variable>("PULSE_SERVER", ("unix:" + (dossier_ / "aucun").string()).c_str());
    }
    ~InitialisationTenue() {
        liberer();
        for (const int fd : ouverts_) ::close(fd);
        fs::remove_all(dossier_);
    }
    bool pret() const { return pret_; }

    // Every FIFO open at both ends, kept so: every opening of them returns at once.
    void liberer() {
        if (!ouverts_.empty()) return;
        for (const auto& f : fifos_) ouverts_.push_back(::open(f.c_str(), O_RDWR | O_NONBLOCK));
    }

private:
    fs::path dossier_;
    std::vector<fs::path> fifos_;
    std::vector<int> ouverts_;
    bool pret_ = true;
    std::unique_ptr<essai::Variable> maison_, client_, serveur_;
};

// The library's initialisation opens a database every process of the user shares: a helper asked
// to end inside it (its reading given up) finishes it first, then ends.
TEST(AideSon, AHelperAskedToEndInsideTheLibrarysInitialisationFinishesItFirst) {
    InitialisationTenue tenue(1);
    ASSERT_TRUE(tenue.pret());
    const auto b = backend_aide(&programme_aide_son);
    auto abandon = std::make_shared<Abandon>();
    auto lecture = std::async(std::launch::async, [b, abandon]() -> std::string {
        try {
            b->tables(abandon);
            return "lues";
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    std::vector<pid_t> aides;
    ASSERT_TRUE(attendre_que([&] { return (aides = essai::aides_de(::getpid())).size() == 1; }, 10.0));
    // Inside the initialisation: held at the FIFO's opening.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    abandon->abandonner();
    ASSERT_EQ(lecture.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(lecture.get(), std::string(OUVERTURE_ABANDONNEE));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::kill(aides[0], 0), 0) << "ended inside the library's initialisation";
    // Its initialisation goes on and ends: so does the helper.
    tenue.liberer();
    EXPECT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).empty(); }, 5.0));
}

// However long the initialisation lasts, nothing ends the helper inside it: neither a bound of its
// own, nor its reader once its reading has given up, nor a terminal's stop signals, nor the
// engine's exit. And while it waits there past the bound, no other helper starts: the readings and
// the openings are told at once that the library does not answer.
TEST(AideSon, AHelperHeldInTheLibrarysInitialisationIsNeverEndedThereAndNoOtherStarts) {
    // One FIFO per signal it may interrupt the opening of, and one that holds it to the end.
    InitialisationTenue tenue(4);
    ASSERT_TRUE(tenue.pret());
    const auto b = backend_aide(&programme_aide_son);
    auto dit = [](auto&& appel) -> std::string {
        try {
            appel();
            return "répondu";
        } catch (const ErreurBibliothequeMuette&) {
            return "muette";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    auto lecture = std::async(std::launch::async, [&] { return dit([&] { b->tables(); }); });
    std::vector<pid_t> aides;
    ASSERT_TRUE(attendre_que([&] { return (aides = essai::aides_de(::getpid())).size() == 1; }, 10.0));
    const pid_t aide = aides[0];
    const auto debut = std::chrono::steady_clock::now();
    auto seul = [&] { return essai::aides_de(::getpid()) == std::vector<pid_t>{aide}; };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const int n : {SIGINT, SIGHUP, SIGQUIT}) {
        ASSERT_EQ(::kill(aide, n), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(seul()) << "ended by " << ::strsignal(n) << " inside the library's initialisation";
    }
    // The reading gives up at its bound; the helper goes on.
    ASSERT_EQ(lecture.wait_for(std::chrono::duration<double>(REPONSE_AIDE_S + 10.0)), std::future_status::ready);
    EXPECT_EQ(lecture.get(), "muette");
    // Past that bound, a reading and an opening start none beside it.
    std::vector<std::pair<std::string, std::function<void()>>> appels = {
        {"lecture", [&] { b->tables(); }},
        {"ouverture", [&] {
             ParametresFlux p;
             p.peripherique = 0;
             p.canaux = 1;
             b->ouvrir_entree(p, [](const std::int16_t*, std::int64_t, unsigned long) {});
         }},
    };
    for (const auto& [nom, appel_] : appels) {
        SCOPED_TRACE(nom);
        const std::function<void()>& appel = appel_;
        const auto t0 = std::chrono::steady_clock::now();
        auto reponse = std::async(std::launch::async, [&] { return dit(appel); });
        std::size_t au_plus = 0;
        while (reponse.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            au_plus = std::max(au_plus, essai::aides_de(::getpid()).size());
        }
        const double attendu_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(reponse.get(), "muette");
        EXPECT_LT(attendu_s, REPONSE_AIDE_S) << "waited for a helper of its own";
        EXPECT_LE(au_plus, 1u);
        EXPECT_TRUE(seul());
    }
    // Past the bound the helper used to end at, and its reader's kill after it.
    std::this_thread::sleep_until(debut + std::chrono::duration<double>(REPONSE_AIDE_S + 3.0));
    EXPECT_TRUE(seul()) << "ended inside the library's initialisation";
    // The engine's exit leaves it to finish.
    EXPECT_EQ(terminer_aides(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(seul()) << "killed by the engine's exit inside the library's initialisation";
    // Out of its initialisation, it leaves, and the readings start helpers again.
    tenue.liberer();
    EXPECT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).empty(); }, 10.0));
    EXPECT_TRUE(attendre_que([&] { return dit([&] { b->tables(); }) == "répondu"; }, 10.0));
    EXPECT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).empty(); }, 10.0));
}

// What a reading of the tables gives: "répondu", or why not.
std::string tables_lues(AudioBackend& b) {
    try {
        b.tables();
        return "répondu";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Readings and openings that come together while the library does not answer (the start's
// listings, the live input, a pick): they wait for the one helper inside its initialisation to come
// out, rather than each start one beside it, so that a library that does not answer costs one
// waiting helper. Once it answers, each is served in turn.
TEST(AideSon, OnlyOneHelperAtATimeIsInsideTheLibrarysInitialisation) {
    InitialisationTenue tenue(1);
    ASSERT_TRUE(tenue.pret());
    const auto b = backend_aide(&programme_aide_son);
    auto lire = [b] { return tables_lues(*b); };
    std::vector<std::future<std::string>> lectures;
    for (int i = 0; i < 3; ++i) lectures.push_back(std::async(std::launch::async, lire));
    ASSERT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).size() == 1; }, 10.0));
    std::size_t au_plus = 0;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < fin) {
        au_plus = std::max(au_plus, essai::aides_de(::getpid()).size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(au_plus, 1u);
    tenue.liberer();
    for (auto& l : lectures) {
        ASSERT_EQ(l.wait_for(std::chrono::duration<double>(REPONSE_AIDE_S + 5.0)), std::future_status::ready);
        EXPECT_EQ(l.get(), "répondu");
    }
    EXPECT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).empty(); }, 10.0));
}

// Once the engine's stop has begun, no helper starts and no reading waits for one: the one inside
// the library's initialisation is left to finish it. A new run of the engine starts them again.
TEST(AideSon, NoHelperStartsOnceTheStopHasBegun) {
    InitialisationTenue tenue(1);
    ASSERT_TRUE(tenue.pret());
    const auto b = backend_aide(&programme_aide_son);
    auto dit = [b] { return tables_lues(*b); };
    auto lecture = std::async(std::launch::async, dit);
    auto suivante = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return dit();
    });
    ASSERT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).size() == 1; }, 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    cesser_aides();
    for (auto* l : {&lecture, &suivante}) {
        ASSERT_EQ(l->wait_for(std::chrono::seconds(1)), std::future_status::ready) << "waited for the library";
        EXPECT_EQ(l->get(), std::string(OUVERTURE_ABANDONNEE));
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(dit(), std::string(OUVERTURE_ABANDONNEE));
    EXPECT_EQ(essai::aides_de(::getpid()).size(), 1u);
    tenue.liberer();
    EXPECT_TRUE(attendre_que([&] { return essai::aides_de(::getpid()).empty(); }, 10.0));
    EXPECT_EQ(dit(), std::string(OUVERTURE_ABANDONNEE));
    EXPECT_TRUE(essai::aides_de(::getpid()).empty());
    admettre_aides();
    EXPECT_EQ(dit(), "répondu");
}

// A sound library that takes `s` seconds to initialise, as on a machine with many devices or a
// slow sound server: the real helper started that much later (the engine cannot tell the two
// apart), each start written to `lancements`. In a HOME of its own, where no server answers.
class BibliothequeLente {
public:
    BibliothequeLente(double s, const std::string& nom)
        : dossier_(fs::temp_directory_path() / ("vistrel-aide-lente-" + nom + "-" + std::to_string(::getpid()))) {
        fs::create_directories(dossier_);
        lancements_ = dossier_ / "lancements";
        const fs::path programme = dossier_ / "aide_lente";
        std::ofstream(programme) << "#!/bin/sh\necho $$ >> '" << lancements_.string() << "'\nsleep " << s << "\nexec '"
                                 << programme_aide_son() << "' \"$@\"\n";
        fs::permissions(programme, fs::perms::owner_all);
        std::ofstream(dossier_ / ".asoundrc") << "";
        std::ofstream(dossier_ / "client.conf") << "autospawn = no\n";
        programme_ = std::make_unique<essai::Variable>("VISTREL_PROGRAMME_SON", programme.c_str());
        maison_ = std::make_unique<essai::Variable>("HOME", dossier_.c_str());
        client_ = std::make_unique<essai::Variable>("PULSE_CLIENTCONFIG", (dossier_ / "client.conf").c_str());
        serveur_ = std::make_unique<essai::Variable>("PULSE_SERVER", ("unix:" + (dossier_ / "aucun").string()).c_str());
    }
    ~BibliothequeLente() {
        attendre_que([] { return essai::aides_de(::getpid()).empty(); }, 15.0);
        programme_.reset();
        fs::remove_all(dossier_);
    }
    int lancements() const {
        std::ifstream f(lancements_);
        int n = 0;
        for (std::string l; std::getline(f, l);) ++n;
        return n;
    }

private:
    fs::path dossier_, lancements_;
    std::unique_ptr<essai::Variable> programme_, maison_, client_, serveur_;
};

// Readings that come together on a library that answers, however slowly (3 s an initialisation:
// within the bound of an answer, with room for a sanitized helper's own start, and three of them
// past it): each waits for the one ahead and none is taken for a library that does not answer.
// Openings need a helper of their own each; listings that waited for an initialisation take the
// tables it read.
TEST(AideSon, ASlowLibraryIsWaitedForNeverSaidSilent) {
    ASSERT_LT(3.0, REPONSE_AIDE_S);
    ASSERT_GT(3 * 3.0, REPONSE_AIDE_S);
    struct Cas {
        bool pour_ouvrir;
        int lancements;
    };
    // The second and third are asked once the first's helper has started: the tables it reads may
    // predate what they are asked for, so two listings share the next one's.
    for (const Cas c : {Cas{true, 3}, Cas{false, 2}}) {
        SCOPED_TRACE(c.pour_ouvrir ? "ouvertures" : "listes");
        BibliothequeLente lente(3.0, c.pour_ouvrir ? "ouvrir" : "lister");
        const auto b = backend_aide(&programme_aide_son);
        std::vector<std::future<std::string>> lectures;
        auto lire = [&] {
            lectures.push_back(std::async(std::launch::async, [b, c] {
                try {
                    b->tables(std::make_shared<Abandon>(), c.pour_ouvrir);
                    return std::string("répondu");
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            }));
        };
        lire();
        ASSERT_TRUE(attendre_que([&] { return lente.lancements() == 1; }, 10.0));
        lire();
        lire();
        for (auto& l : lectures) {
            ASSERT_EQ(l.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(l.get(), "répondu");
        }
        EXPECT_EQ(lente.lancements(), c.lancements);
    }
}

// The live input's opening goes before the others that wait for the library's initialisation
// (the headphones', a listing's), and once announced, a listing asked before its helper starts
// takes that helper's tables: at the engine's start the sound on air and the list come after one
// initialisation, not two.
TEST(AideSon, TheLiveInputsOpeningGoesFirstAndItsTablesServeTheListAskedMeanwhile) {
    BibliothequeLente lente(2.0, "direct");
    const auto b = backend_aide(&programme_aide_son);
    using Horloge = std::chrono::steady_clock;
    auto lire = [](std::function<void()> f) {
        return std::async(std::launch::async, [f] {
            try {
                f();
                return std::make_pair(std::string("répondu"), Horloge::now());
            } catch (const std::exception& e) {
                return std::make_pair(std::string(e.what()), Horloge::now());
            }
        });
    };
    {
        // A first opening inside the initialisation, another waiting behind it, then the live input's.
        auto premiere = lire([b] { b->tables(std::make_shared<Abandon>(), true); });
        ASSERT_TRUE(attendre_que([&] { return lente.lancements() == 1; }, 10.0));
        auto autre = lire([b] { b->tables(std::make_shared<Abandon>(), true); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto direct = lire([b] { b->tables_du_direct(std::make_shared<Abandon>()); });
        for (auto* l : {&premiere, &autre, &direct}) ASSERT_EQ(l->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto p = premiere.get(), a = autre.get(), d = direct.get();
        EXPECT_EQ(p.first, "répondu");
        EXPECT_EQ(a.first, "répondu");
        EXPECT_EQ(d.first, "répondu");
        EXPECT_LT(d.second, a.second);
        EXPECT_EQ(lente.lancements(), 3);
    }
    ASSERT_TRUE(attendre_que([] { return essai::aides_de(::getpid()).empty(); }, 15.0));
    {
        // Announced, then the list asked, then the opening itself a moment later.
        const int avant = lente.lancements();
        auto annonce = annoncer_ouverture_du_direct();
        // The list asked before the opening: its thread may start late on a loaded machine.
        std::atomic<bool> demandee{false};
        auto liste = lire([b, &demandee] {
            demandee = true;
            b->tables(nullptr, false);
        });
        ASSERT_TRUE(attendre_que([&] { return demandee.load(); }, 10.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Held by the opening's task until it runs, as the engine's start does: its thread may
        // start late on a loaded machine too.
        auto direct = lire([b, annonce] { b->tables_du_direct(std::make_shared<Abandon>()); });
        annonce.reset();
        for (auto* l : {&liste, &direct}) ASSERT_EQ(l->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(liste.get().first, "répondu");
        EXPECT_EQ(direct.get().first, "répondu");
        EXPECT_EQ(lente.lancements() - avant, 1);
    }
}

// The engine's stop gives up every wait for a helper (its first step): an input's retry then under
// way refused nothing, and nothing is said of it, neither in the log nor as the input's reason.
TEST(AideSon, AnOpeningGivenUpByTheStopIsNoError) {
    BibliothequeLente lente(2.0, "arret");
    essai::CaptureJournal capture({.noms = {"vistrel.audio.source"}});
    Peripherique p(0);
    p.nom_choisi("micro_absent");
    p.demarrer();
    const std::string absente = "ouverture du flux d'entrée : entrée « micro_absent » absente";
    ASSERT_EQ(p.erreur().value_or(""), absente);
    // Its retry's helper is starting: the opening waits for its tables.
    ASSERT_TRUE(attendre_que([&] { return lente.lancements() >= 2; }, 10.0));
    cesser_aides();
    EXPECT_FALSE(attendre_que([&] { return p.erreur().value_or("") != absente; }, 1.0)) << p.erreur().value_or("");
    EXPECT_EQ(capture.compter_contenant("absente ou inutilisable"), 0);
    EXPECT_EQ(capture.compter_contenant(std::string(OUVERTURE_ABANDONNEE)), 0);
    p.arreter();
    admettre_aides();
}

}  // namespace

// The first answer of a helper is another program's word (a helper of another version, a broken
// install): whatever it holds, the reading is refused with its reason or an entry whose numbers do
// not fit is left out; nothing is cast, nothing crashes. A stand-in sends each answer in turn.
TEST(AideSon, AHelpersTablesAreReadAsUntrusted) {
    const fs::path dossier = fs::temp_directory_path() / ("vistrel-aide-tables-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    const fs::path programme = dossier / "aide";
    const fs::path reponse = dossier / "reponse";
    std::ofstream(programme) << "#!/usr/bin/python3\n"
                                "import socket, struct\n"
                                "s = socket.socket(fileno=3)\n"
                                "s.send(struct.pack('<Ic3x', 0, b'P') + open(" << Json(reponse.string()).dump()
                             << ", 'rb').read())\n"
                                "s.recv(65536)\n";
    fs::permissions(programme, fs::perms::owner_all);
    const auto b = backend_aide([p = programme.string()] { return p; });
    const std::string micro =
        R"({"index": 0, "nom": "micro", "hote": 0, "max_entrees": 2, "max_sorties": 0, "taux_defaut": 44100.0,
            "latences": [0.01, 0.1, 0.01, 0.1]})";
    const std::string hote = R"({"index": 0, "nom": "ALSA", "entree_defaut": 0, "sortie_defaut": -1, "peripheriques": [0]})";
    auto tables = [&](const std::string& peripheriques, const std::string& hotes, const std::string& defaut = "0") {
        return R"({"peripheriques": [)" + peripheriques + R"(], "hotes": [)" + hotes + R"(], "entree_defaut": )" +
               defaut + R"(, "sortie_defaut": -1})";
    };
    auto avec = [&](const std::string& cle, const std::string& valeur) {
        Json d = Json::parse(micro);
        d[cle] = Json::parse(valeur);
        return d.dump();
    };
    std::string profond(30000, '[');
    profond += std::string(30000, ']');
    struct Cas {
        std::string nom, reponse;
        bool refusee;  // else read, with only "micro" at 0 left
    };
    const std::vector<Cas> cas = {
        {"bonne", tables(micro, hote), false},
        {"canaux 1e300", tables(micro + "," + avec("max_entrees", "1e300"), hote), true},
        {"canaux 99999999999999999999", tables(micro + "," + avec("max_entrees", "99999999999999999999"), hote), true},
        {"index -1e300", tables(micro + "," + avec("index", "-1e300"), hote), true},
        {"canaux hors des int", tables(micro + "," + avec("max_entrees", "3000000000"), hote), false},
        {"index hors des int", tables(micro + "," + avec("index", "-3000000000"), hote), false},
        {"hôte hors des int", tables(micro + "," + avec("hote", "9223372036854775807"), hote), false},
        {"hôte 1e300", tables(micro, R"({"index": 1e300, "nom": "ALSA", "entree_defaut": 0, "sortie_defaut": -1, "peripheriques": [0]})"), true},
        {"défaut d'un hôte hors des int",
         tables(micro, hote + R"(, {"index": 1, "nom": "JACK", "entree_defaut": 4294967296, "sortie_defaut": -1, "peripheriques": []})"), false},
        {"liste d'un hôte hors des int",
         tables(micro, R"({"index": 0, "nom": "ALSA", "entree_defaut": 0, "sortie_defaut": -1, "peripheriques": [0, 18446744073709551615]})"), false},
        {"défaut hors des int", tables(micro, hote, "4294967296"), false},
        {"imbrication", "{\"peripheriques\": " + profond + "}", true},
        {"vide", "", true},
        {"pas du JSON", "tables", true},
        {"liste", "[]", true},
        {"nom d'un autre genre", tables(avec("nom", "7"), hote), true},
        {"canaux en texte", tables(avec("max_entrees", "\"2\""), hote), true},
        {"latences manquantes", tables(avec("latences", "[0.01]"), hote), true},
        {"membre absent", R"({"peripheriques": [], "hotes": []})", true},
        {"coupée", tables(micro, hote).substr(0, 40), true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        std::ofstream(reponse, std::ios::binary | std::ios::trunc) << c.reponse;
        try {
            const TablesAudio t = b->tables();
            EXPECT_FALSE(c.refusee) << "lues";
            ASSERT_EQ(t.peripheriques.size(), 1u);
            EXPECT_EQ(t.peripheriques[0].nom, "micro");
            EXPECT_EQ(t.peripheriques[0].max_entrees, 2);
            ASSERT_FALSE(t.hotes.empty());
            EXPECT_EQ(t.hotes[0].peripheriques, std::vector<int>{0});
            for (const auto& h : t.hotes) EXPECT_GE(h.entree_defaut, -1);
            EXPECT_EQ(t.entree_defaut, c.nom == "défaut hors des int" ? std::nullopt : std::optional<int>(0));
        } catch (const ErreurTables& e) {
            EXPECT_TRUE(c.refusee) << e.what();
            EXPECT_NE(std::string(e.what()).find("le programme du son a donné des tables illisibles"), std::string::npos)
                << e.what();
        }
    }
    fs::remove_all(dossier);
}
