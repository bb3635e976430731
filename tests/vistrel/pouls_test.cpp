/*
 * Drives the heartbeat `Pouls` by hand: a test clock gives the time, and a fake application
 * supplies every reading through callbacks over fields that the test changes between calls. The
 * early tests compare the text line and the state text. The next ones call the three stall checks
 * with chosen times and match what reaches the log and the page, then append to `gel.log` and
 * check how the dump is copied with thread names. The last test runs the real thing in two child
 * processes and reads their error output. The fake application has to outlive the heartbeat that
 * reads it, and any helper thread has to be released before it is joined.
 */
#include "vistrel/pouls.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/pairs/capture_journal.hpp"
#include "tests/pairs/enfant.hpp"
#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/piles.hpp"

using namespace vistrel;
using pouls::Pouls;
using pouls::VuePouls;

namespace {

namespace fs = std::filesystem;

// Each record as the log writes it after its head: the message, then its trace on the next lines
// (a stack is the trace of its warning).
std::vector<std::string> ecrits(const essai::CaptureJournal& capture) {
    std::vector<std::string> r;
    // A record without a trace gets no newline after its message, so whole-string comparisons also
    // prove that no stack was attached.
    for (const auto& e : capture.lignes())
        r.push_back(journal::message_ecrit(e.message) + (e.trace.empty() ? "" : "\n" + journal::trace_ecrite(e.trace)));
    return r;
}

// The application as the heartbeat reads it, every value set by the test.
struct AppFactice {
    bool running = true;
    std::optional<double> battement;
    std::optional<pid_t> fil_boucle;
    std::int64_t passes = 0;
    double pire = 0.0;
    std::string chargement;
    bool pret = false;
    double retard = 0.0;
    double retard_pire = 0.0;
    std::optional<std::int64_t> pages;
    Json systeme = Json::object();
    std::vector<pouls::CameraPouls> cameras;
    std::optional<std::string> programme;
    std::vector<std::pair<std::string, std::string>> page;  // (level, text) of the page log

    // Without `hub`, the hub's readings and the page log are absent.
    VuePouls vue(bool hub = true) {
        // The callbacks capture `this` and read the fields at call time. A test can therefore
        // change a field after building the heartbeat and see it on the next call, but the object
        // must neither move nor die before the heartbeat does.
        VuePouls v;
        v.running = [this] { return running; };
        v.battement = [this] { return battement; };
        v.fil_boucle = [this] { return fil_boucle; };
        v.passes = [this] { return passes; };
        // With `relever` true the worst pass is taken and 0 is left behind; with false it is only
        // read. PeriodeDeComptageEtRemiseAZero relies on that difference.
        v.pire_passe_ms = [this](bool relever) { return relever ? std::exchange(pire, 0.0) : pire; };
        v.loading_message = [this] { return chargement; };
        v.models_ready = [this] { return pret; };
        if (hub) {
            v.retard_serveur = [this] { return retard; };
            v.retard_serveur_pire = [this] { return retard_pire; };
            v.pages = [this] { return pages; };
            v.journal_page = [this](const std::string& level, const std::string& texte) { page.emplace_back(level, texte); };
        }
        v.systeme = [this] { return systeme; };
        v.cameras = [this] { return cameras; };
        v.programme = [this] { return programme; };
        return v;
    }
};

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

}  // namespace

TEST(Pouls, LigneAvantLaBoucleEtSansHub) {
    HorlogeEssai h;
    AppFactice a;
    auto p = std::make_shared<Pouls>(a.vue(false), h);
    // Time passes but the pass count stays at 0, so the rate is a true 0, while the readings
    // missing from `systeme` print as "?".
    h.avancer(2.0);
    EXPECT_EQ(p->ligne(), "boucle 0 passes/s, pire 0 ms · suivi non chargé · CPU machine ? % / moteur ? % · RAM "
                          "moteur ? Mo, machine ? % · caméras : aucune");
    // A view with nothing at all: every attribute reads as its default.
    auto vide = std::make_shared<Pouls>(VuePouls{}, h);
    EXPECT_EQ(vide->ligne(false), p->ligne(false));
    EXPECT_EQ(vide->etat(), "♥ " + vide->ligne(false));
}

TEST(Pouls, LigneComplete) {
    HorlogeEssai h;
    AppFactice a;
    auto p = std::make_shared<Pouls>(a.vue(), h);
    // The period starts when the heartbeat is built, so 415 passes over the 5 s below give 83
    // passes/s. The worst pass of 41.4 ms prints as 41.
    a.passes = 415;
    a.pire = 41.4;
    a.retard_pire = 0.04;
    a.pret = true;
    a.systeme = {{"cpu_machine", 23.5}, {"cpu_moteur", 11.2}, {"memoire_mo", 812.4}, {"memoire_machine", 63.2}};
    // Camera rates are rounded: 25.2 gives 25, 29.6 gives 30. The analysis rate appears only where
    // the second flag is true, so the 9.0 of "Pupitre" stays out of the line. A camera with no
    // processor name ends after its rate.
    a.cameras = {{true, "Scène", 25.2, true, 12.4, "processeur"}, {false, "Pupitre", 29.6, false, 9.0, "processeur"},
                 {false, "Fermée", 0.0, false, 0.0, std::nullopt}};
    a.pages = 1;
    a.programme = "";
    h.avancer(5.0);
    EXPECT_EQ(p->ligne(false),
              "boucle 83 passes/s, pire 41 ms · serveur retard pire 10 s 0.04 s · suivi prêt · CPU machine 23.5 % / "
              "moteur 11.2 % · RAM moteur 812.4 Mo, machine 63.2 % · caméras : PGM Scène 25 i/s, analyse 12 i/s, "
              "processeur; Pupitre 30 i/s, processeur; Fermée 0 i/s · pages 1 · programme JPEG");
    // A named encoder prints as it stands. Zero pages still print, whereas a program with no value
    // drops its whole segment, so zero and absent stay distinct.
    a.programme = "h264_nvenc";
    a.pages = 0;
    EXPECT_TRUE(contient(p->ligne(false), "pages 0 · programme h264_nvenc"));
    a.programme.reset();
    EXPECT_FALSE(contient(p->ligne(false), "programme"));
}

TEST(Pouls, PeriodeDeComptageEtRemiseAZero) {
    HorlogeEssai h;
    AppFactice a;
    auto p = std::make_shared<Pouls>(a.vue(), h);
    // 100 passes over 4 s give 25 passes/s. `ligne(false)` leaves the period open, so one second
    // later the same 100 passes are spread over 5 s and give 20.
    a.passes = 100;
    a.pire = 30.0;
    h.avancer(4.0);
    EXPECT_TRUE(contient(p->ligne(false), "boucle 25 passes/s, pire 30 ms"));
    h.avancer(1.0);
    EXPECT_TRUE(contient(p->ligne(false), "boucle 20 passes/s")) << "même période, qui grandit";
    // `ligne(true)` reports the same period and then closes it: the next count starts from 100
    // passes at this instant, and the worst pass is taken from the application.
    EXPECT_TRUE(contient(p->ligne(true), "boucle 20 passes/s, pire 30 ms"));
    EXPECT_EQ(a.pire, 0.0) << "la ligne périodique remet le pire à zéro";
    // One pass since the last close, with the clock unmoved, gives 1 / 0.001 = 1000. This call
    // closes the period too, at 101 passes.
    a.passes = 101;
    // Within one millisecond: divided by 0.001 s, not by zero.
    EXPECT_TRUE(contient(p->ligne(true), "boucle 1000 passes/s, pire 0 ms"));
    // 111 - 101 = 10 passes over 2 s, hence 5 passes/s. Counting from 100 or from 0 would show
    // that the previous call had not moved the starting point.
    a.passes = 111;
    h.avancer(2.0);
    EXPECT_TRUE(contient(p->ligne(true), "boucle 5 passes/s"));
}

TEST(Pouls, ChargementEtEtat) {
    HorlogeEssai h;
    AppFactice a;
    auto p = std::make_shared<Pouls>(a.vue(), h);
    // Both trailing ellipses are dropped from the displayed message. No check has seen the loading
    // yet, so its age reads 0 s.
    a.chargement = "Chargement du tracker……";
    EXPECT_TRUE(contient(p->ligne(false), " · chargement « Chargement du tracker » depuis 0 s · "));
    // This check notes when the message was first seen. The age counts from there, and 7.4 s later
    // it prints as 7 s.
    p->_verifier_chargement(h.maintenant());
    h.avancer(7.4);
    EXPECT_TRUE(contient(p->ligne(false), "chargement « Chargement du tracker » depuis 7 s"));

    // The state text: the line, then the loop's stack and the loading's (the main thread here).
    Evenement fin, pret;
    std::atomic<pid_t> tid{0};
    // The thread stores its id before setting `pret`, so the id read after the wait is a real one.
    // It then stays parked on `fin`, which keeps its stack available while `etat()` looks at it.
    Fil boucle("regie-etat", [&] {
        tid = tid_fil_courant();
        pret.set();
        fin.wait();
    });
    pret.wait();
    a.fil_boucle = tid.load();
    const std::string t = p->etat();
    EXPECT_EQ(t.rfind("♥ boucle ", 0), 0u);
    EXPECT_TRUE(contient(t, "\n\n### Boucle de régie — où il en est\n  ")) << t;
    EXPECT_TRUE(contient(t, "\n\n### Chargement des modèles — où il en est\n")) << t;
    EXPECT_NE(t.back(), '\n');
    // The thread has to be released before the join, which would otherwise wait forever. It also
    // uses local variables by reference, so it must end before they go out of scope.
    fin.set();
    boucle.joindre();
    // With no message, the loading section disappears altogether. A loop thread that cannot be
    // found keeps its heading and gets the "not found" text in place of a stack.
    a.chargement.clear();
    a.fil_boucle = 0x7ffffff0;  // no such thread
    EXPECT_TRUE(contient(p->etat(), "### Boucle de régie — où il en est\n" + std::string(piles::INTROUVABLE)));
    EXPECT_FALSE(contient(p->etat(), "Chargement des modèles"));
}

// The operator's page hears of a stalled loop and of its recovery, without the stack.
TEST(Pouls, BlocageDitAuJournalDeLaPage) {
    HorlogeEssai h;
    AppFactice a;
    a.fil_boucle = 0x7ffffff0;
    auto p = std::make_shared<Pouls>(a.vue(), h);
    // The heartbeat stays at 1000 while the checks run at ages 1, 2, 3 and 10 s. Only the 2 s and
    // 10 s steps are reported, so the tick at 3 s adds nothing.
    a.battement = 1000.0;
    p->_verifier_boucle(1001.0);
    EXPECT_TRUE(a.page.empty());
    p->_verifier_boucle(1002.0);
    p->_verifier_boucle(1003.0);
    p->_verifier_boucle(1010.0);
    // The stall is measured from the last beat before it to the check that sees the recovery:
    // 1011.0 - 1000.0 = 11.0 s, not the 10.5 s between the two beats.
    a.battement = 1010.5;
    p->_verifier_boucle(1011.0);
    using Ligne = std::pair<std::string, std::string>;
    EXPECT_EQ(a.page, (std::vector<Ligne>{
                          {"warn", "⚠ Boucle de régie sans passe depuis 2.0 s (plus d'image ni de télémétrie)"},
                          {"warn", "⚠ Boucle de régie sans passe depuis 10.0 s (plus d'image ni de télémétrie)"},
                          {"info", "✓ Boucle de régie repartie après 11.0 s de blocage"},
                      }));
    // Without a hub the checks run the same, with no page to tell.
    AppFactice b;
    b.fil_boucle = 0x7ffffff0;
    b.battement = 1000.0;
    auto q = std::make_shared<Pouls>(b.vue(false), h);
    q->_verifier_boucle(1002.0);
    EXPECT_TRUE(b.page.empty());
}

// The three checks, one tick after another over `maintenant`.
TEST(Pouls, ControlesDeBlocage) {
    HorlogeEssai h;
    AppFactice a;
    a.fil_boucle = 0x7ffffff0;  // its stack reads "(fil introuvable)"
    auto p = std::make_shared<Pouls>(a.vue(), h);
    essai::CaptureJournal capture({.noms = {"vistrel.pouls"}});
    const std::string introuvable = std::string("\n") + piles::INTROUVABLE;
    // The loop's thread id matches no thread, so its stack is a fixed text and the whole warning
    // can be predicted.
    const auto boucle = [](const char* age) {
        return std::string("⚠ Boucle de régie sans passe depuis ") + age +
               " s (plus d'image ni de télémétrie). Elle est ici :\n" + piles::INTROUVABLE;
    };
    // The age is in whole seconds, so 45.4 s reads "45". The expected text stops before the stack,
    // which here is that of the thread running the test.
    const auto charge = [](const char* age) {
        return std::string("⏳ « Chargement du tracker » depuis ") + age + " s. Le chargement est ici :\n";
    };
    const std::string serveur = "⚠ Serveur web en retard de 1.0 s (pages sans nouvelles). Fils actifs à cet instant :\n";
    // One tick: `avant` changes the application, the three checks run at time `t`, and `attendus`
    // lists everything they may log. An empty list means that all three stay silent.
    struct Pas {
        double t;
        std::function<void()> avant;
        std::vector<std::string> attendus;  // message beginnings, in order
    };
    const auto rien = [] {};
    // The rows share one heartbeat, so their order matters and each depends on the state left by
    // those above. With the beat at 1000, the loop is reported at ages 2, 10, 30.5 and 120 s, and
    // no more at 500 s. A tick reports one step at most: at 1542 the age of 41.5 s is already past
    // three steps, which come out over three ticks. From 2000 on, the beat is kept 0.1 s behind
    // `t` so that the loop check stays quiet while the other two are tested.
    const std::vector<Pas> pas = {
        // Before the loop: nothing, whatever the age.
        {990.0, [&] { a.battement.reset(); }, {}},
        {1001.0, [&] { a.battement = 1000.0; }, {}},
        {1002.0, rien, {boucle("2.0")}},
        {1003.0, rien, {}},
        {1010.0, rien, {boucle("10.0")}},
        {1029.9, rien, {}},
        {1030.5, rien, {boucle("30.5")}},
        {1120.0, rien, {boucle("120.0")}},
        {1500.0, rien, {}},
        {1501.0, [&] { a.battement = 1500.5; }, {"✓ Boucle de régie repartie après 501.0 s de blocage"}},
        {1502.0, rien, {}},
        // A heartbeat held as long as the loop: the 2 s step with the age found, then 10 and 30.
        {1542.0, rien, {boucle("41.5")}},
        {1543.0, rien, {boucle("42.5")}},
        {1544.0, rien, {boucle("43.5")}},
        {1545.0, rien, {}},
        // Not running: nothing, and the stall stays open.
        {1546.0, [&] { a.running = false; a.battement = 1545.9; }, {}},
        {1547.0, [&] { a.running = true; a.battement = 1546.9; }, {"✓ Boucle de régie repartie après 46.5 s de blocage"}},
        // A loading step: seen at 2000, reported at 15, 45, 120, 300 s, then never.
        {2000.0, [&] { a.battement = 1999.9; a.chargement = "Chargement du tracker…"; }, {}},
        {2014.9, [&] { a.battement = 2014.8; }, {}},
        {2015.0, [&] { a.battement = 2014.9; }, {charge("15")}},
        {2045.4, [&] { a.battement = 2045.3; }, {charge("45")}},
        {2120.0, [&] { a.battement = 2119.9; }, {charge("120")}},
        {2300.0, [&] { a.battement = 2299.9; }, {charge("300")}},
        {2900.0, [&] { a.battement = 2899.9; }, {}},
        // Another message restarts the steps; the same one after an empty one is a new step.
        {2901.0, [&] { a.battement = 2900.9; a.chargement = "Chargement du détecteur…"; }, {}},
        {2916.0, [&] { a.battement = 2915.9; }, {"⏳ « Chargement du détecteur » depuis 15 s"}},
        {2917.0, [&] { a.battement = 2916.9; a.chargement.clear(); }, {}},
        {2918.0, [&] { a.battement = 2917.9; a.chargement = "Chargement du détecteur…"; }, {}},
        {2932.0, [&] { a.battement = 2931.9; }, {}},
        {2933.0, [&] { a.battement = 2932.9; }, {"⏳ « Chargement du détecteur » depuis 15 s"}},
        // The web server: exactly 1.0 s is reported, then at most once in more than 10 s.
        {3000.0, [&] { a.battement = 2999.9; a.chargement.clear(); a.retard = 1.0; }, {serveur}},
        {3005.0, [&] { a.battement = 3004.9; }, {}},
        {3010.0, [&] { a.battement = 3009.9; }, {}},
        {3010.1, [&] { a.battement = 3010.0; }, {serveur}},
        {3030.0, [&] { a.battement = 3029.9; a.retard = 0.99; }, {}},
    };
    for (const auto& e : pas) {
        e.avant();
        // Emptied before each tick, so that the count below covers this tick's records alone.
        capture.vider();
        p->_verifier_boucle(e.t);
        p->_verifier_chargement(e.t);
        p->_verifier_serveur(e.t);
        const auto m = ecrits(capture);
        // A wrong count stops the test here, because the loop below indexes `attendus` by the
        // position of each record.
        ASSERT_EQ(m.size(), e.attendus.size()) << "t = " << e.t << (m.empty() ? "" : "\n" + m.front());
        // Searching backwards from position 0 can only match at the start, so this tests a prefix
        // and leaves the variable stack out of the comparison.
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].rfind(e.attendus[i], 0), 0u) << e.t << "\n" << m[i];
    }
    (void)introuvable;
}

TEST(Pouls, RecopieDuGelAvecLesNoms) {
    // The process id keeps parallel runs apart, and the removal clears what an earlier run with
    // the same id may have left.
    const fs::path dossier = fs::temp_directory_path() / ("pouls-gel-" + std::to_string(::getpid()));
    fs::remove_all(dossier);
    HorlogeEssai h;
    auto p = std::make_shared<Pouls>(VuePouls{}, h, dossier / "logs");
    essai::CaptureJournal capture({.noms = {"vistrel.pouls"}});
    // The logs folder is made; an earlier run's dumps are never copied.
    fs::create_directories(dossier / "logs");
    // Written before the heartbeat opens the file, so it lies before the point where copying
    // starts. The first copy then finds nothing new and still warns, with "(sentinelle muette)" in
    // place of a dump.
    std::ofstream(dossier / "logs" / "gel.log") << "Thread 0x0000000000000001 ancienne\n";
    p->_ouvrir_gel();
    ASSERT_GE(p->_gel, 0);
    p->_recopier_gel(2.5);
    ASSERT_EQ(ecrits(capture).size(), 1u);
    EXPECT_EQ(ecrits(capture)[0],
              "⚠ MOTEUR FIGÉ 2.5 s : aucun fil n'a pu s'exécuter (serveur, son et télémétrie arrêtés). Ce que faisait "
              "chaque fil — « Current thread » est celui qui tenait le processus :\n    (sentinelle muette)");

    Evenement fin, pret;
    std::atomic<pid_t> tid{0};
    // The thread has to be alive while the dump is copied, so that its id can be matched to the
    // name "modeles".
    Fil modeles("modeles", [&] {
        tid = tid_fil_courant();
        pret.set();
        fin.wait();
    });
    pret.wait();
    char hex[32];
    // Sixteen zero-padded hexadecimal digits, the form used in the dump's thread headers. The same
    // text is searched for in the copied message.
    std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>(tid.load()));
    {
        // Append mode keeps the old line in place, so the new text falls after the position
        // already read. The blank start and the blank end are there to be trimmed: the copy has to
        // begin at "Sentinelle" and end without a newline.
        std::ofstream f(dossier / "logs" / "gel.log", std::ios::app);
        f << "  \nSentinelle\n\nThread 0x" << hex << " (x) :\n  a.cpp:1, dans f\n\nThread 0x000000007ffffff0 (x) :\n\n";
    }
    capture.vider();
    p->_recopier_gel(3.5);
    ASSERT_EQ(ecrits(capture).size(), 1u);
    const std::string m = ecrits(capture)[0];
    EXPECT_TRUE(contient(m, "MOTEUR FIGÉ 3.5 s")) << m;
    EXPECT_TRUE(contient(m, ":\nSentinelle\n\nFil « modeles » (0x" + std::string(hex) + ") (x) :\n  a.cpp:1, dans f"))
        << m;
    EXPECT_TRUE(contient(m, "\n\nThread 0x000000007ffffff0 (x) :")) << "un fil inconnu garde son identifiant";
    EXPECT_NE(m.back(), '\n');
    fin.set();
    modeles.joindre();

    // Both headers carry id 0xff, which is 255, and the list names that id twice. The first name
    // wins, and every occurrence is replaced, not just the first.
    EXPECT_EQ(pouls::renommer_fils("Thread 0x00000000000000ff a\nThread 0x00000000000000ff b", {{255, "x"}, {255, "y"}}),
              "Fil « x » (0x00000000000000ff) a\nFil « x » (0x00000000000000ff) b");

    // A gel.log grown past its bound is set aside at the next start.
    auto q = std::make_shared<Pouls>(VuePouls{}, h, dossier / "logs");
    // One byte past the bound is enough: the old file moves to `gel.log.1` with its size intact,
    // and reading starts again from 0 in an empty `gel.log`.
    fs::resize_file(dossier / "logs" / "gel.log", pouls::GEL_OCTETS_MAX + 1);
    q->_ouvrir_gel();
    EXPECT_EQ(fs::file_size(dossier / "logs" / "gel.log.1"), pouls::GEL_OCTETS_MAX + 1);
    EXPECT_EQ(fs::file_size(dossier / "logs" / "gel.log"), 0u);
    EXPECT_EQ(q->_gel_lu, 0);
    fs::remove_all(dossier);
}

namespace {

// Binary mode returns the bytes unchanged, which the before-and-after comparison of the dump
// needs. A file that cannot be opened reads as an empty string.
std::string lire(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa" is
// found once in "aaa". `m` must not be empty, or the search would never advance.
int compter(const std::string& t, const std::string& m) {
    int n = 0;
    for (auto p = t.find(m); p != std::string::npos; p = t.find(m, p + m.size())) ++n;
    return n;
}

}  // namespace

// A real heartbeat in child processes: a loop that stops at a latch, and a heartbeat frozen in a
// signal handler, then stopped. Both run at once.
TEST(Pouls, EnfantsBoucleArreteeEtGel) {
    const std::string outil = std::string(VISTREL_TEST_TOOLS_DIR) + "/pouls_enfant";
    const fs::path dossier = fs::temp_directory_path() / ("pouls-enfant-" + std::to_string(::getpid()));
    fs::remove_all(dossier);
    // Both children are started before either is waited for, so their running times overlap
    // instead of adding up.
    essai::Enfant boucle({outil, "boucle", (dossier / "boucle").string()}, {});
    essai::Enfant gel({outil, "gel", (dossier / "gel").string()}, {});

    ASSERT_TRUE(boucle.attendre_texte("FIN", essai::BORNE_S)) << boucle.erreurs();
    const std::string b = boucle.erreurs();
    // Said at the first tick past the 2 s step: later when a loaded machine runs the tick late.
    const std::string bloquee = "⚠ Boucle de régie sans passe depuis ";
    const auto debut = b.find(bloquee);
    ASSERT_NE(debut, std::string::npos) << b;
    // `stod` reads the number that follows the prefix and stops at the unit. Only the lower bound
    // is checked, since a late tick reports a larger age.
    EXPECT_GE(std::stod(b.substr(debut + bloquee.size())), 2.0) << b;
    const auto suite = b.find("✓ Boucle de régie repartie après", debut);
    EXPECT_NE(suite, std::string::npos) << b;
    // The search is limited to the text between the warning and the recovery, so the function name
    // must come from that warning's stack. If no recovery was found, the piece runs to the end of
    // the output.
    EXPECT_NE(b.substr(debut, suite - debut).find("attendre_au_loquet_de_la_boucle"), std::string::npos) << b;
    EXPECT_NE(b.find("♥ boucle "), std::string::npos) << "la première ligne dès le premier battement\n" << b;
    EXPECT_EQ(boucle.attendre(essai::BORNE_S), 0);

    ASSERT_TRUE(gel.attendre_texte("ARRET", essai::BORNE_S)) << gel.erreurs();
    // Read once the child has announced its stop and kept for the comparison after "FIN", which
    // shows that nothing was written to the dump in between.
    const std::string vidage = lire(dossier / "gel" / "gel.log");
    EXPECT_EQ(compter(vidage, "Sentinelle : "), 1) << vidage;
    const std::string g = gel.erreurs();
    const auto fige = g.find("⚠ MOTEUR FIGÉ ");
    ASSERT_NE(fige, std::string::npos) << g;
    // The offset is the byte length of the prefix itself, because its accented letter and its sign
    // take several bytes each.
    const double duree = std::stod(g.substr(fige + std::string("⚠ MOTEUR FIGÉ ").size()));
    EXPECT_GE(duree, 3.4);
    // The gap between the heartbeat's clock readings around the hold, less its 1 s tick.
    const auto ecart = g.find("ECART ");
    ASSERT_NE(ecart, std::string::npos) << g;
    // For example, a gap of 4.5 s between clock readings, less the 1 s tick, calls for a reported
    // freeze between 3.35 and 3.65 s.
    EXPECT_NEAR(duree, std::stod(g.substr(ecart + 6)) - 1.0, 0.15) << g;
    EXPECT_NE(g.find("Fil « modeles » (0x", fige), std::string::npos) << g;
    EXPECT_NE(g.find("Fil « pouls » (0x", fige), std::string::npos) << g;
    ASSERT_TRUE(gel.attendre_texte("FIN", essai::BORNE_S)) << gel.erreurs();
    EXPECT_EQ(lire(dossier / "gel" / "gel.log"), vidage) << "plus rien après l'arrêt";
    EXPECT_EQ(gel.attendre(essai::BORNE_S), 0);
    fs::remove_all(dossier);
}
