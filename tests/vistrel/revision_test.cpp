/*
 * Checks how the program finds out its own version and how long it keeps the answer. Each test
 * writes files into a temporary folder, reads through a `LecteurVersion` wired to that folder and
 * to a test clock, and compares the whole record. A delivered `VERSION.json` comes first; without
 * a usable one, the reader turns to the repository, through git or, when git cannot be found,
 * through the files under `.git`. Counting the repository requests shows whether a record was read
 * again or reused. The last tests cover the folders searched for a delivered version and the date
 * of the interface files.
 */
#include "vistrel/revision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pairs/dossier_temporaire.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/processus.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

// Creates the missing parents and replaces any earlier content. The temporary stream closes at the
// end of the statement, so the bytes are on file before the next read, and binary mode lets the
// tests write invalid UTF-8 as it is.
void ecrire(const fs::path& p, const std::string& contenu) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
}

// The search path of the test process, replaced for one test (git is looked up on it).
struct CheminRecherche {
    // Initialised before the constructor body runs, so it holds the old path and not the
    // replacement. The variable belongs to the whole process, so the object has to be created
    // before any thread that looks up git.
    std::string avant = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit CheminRecherche(const std::string& nouveau) { ::setenv("PATH", nouveau.c_str(), 1); }
    ~CheminRecherche() { ::setenv("PATH", avant.c_str(), 1); }
};

// git with no configuration of the machine and fixed names and dates.
std::string git(const fs::path& depot, std::vector<std::string> arguments) {
    // Three words go in front, so the git subcommand ends up at index 3, where the error message
    // below picks it up.
    arguments.insert(arguments.begin(), {"git", "-C", depot.string()});
    const auto r = executer_commande(arguments, 30.0, std::nullopt, 1 << 20,
                                     {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                                      {"GIT_CONFIG_NOSYSTEM", "1"},
                                      {"GIT_AUTHOR_NAME", "Essai"},
                                      {"GIT_AUTHOR_EMAIL", "essai@example.invalid"},
                                      {"GIT_COMMITTER_NAME", "Essai"},
                                      {"GIT_COMMITTER_EMAIL", "essai@example.invalid"},
                                      {"GIT_AUTHOR_DATE", "2026-09-29T14:02:33+02:00"},
                                      {"GIT_COMMITTER_DATE", "2026-09-29T14:02:33+02:00"}});
    // A failed setup command throws, which ends the test at once instead of letting it compare
    // records from a half-made repository.
    if (r.code != 0) throw std::runtime_error("git " + arguments[3] + " : " + r.erreurs);
    return r.sortie;
}

// A repository with one commit of "suivi.txt" at a fixed date.
void faire_depot(const fs::path& depot) {
    fs::create_directories(depot);
    // The branch is named explicitly, so the repository does not depend on git's default name.
    git(depot, {"init", "-q", "-b", "main"});
    ecrire(depot / "suivi.txt", "un\n");
    git(depot, {"add", "suivi.txt"});
    git(depot, {"commit", "-q", "-m", "Premier réglage"});
}

// A reader over two candidate folders and a repository of the test's own, counting the
// development readings (each asks for the repository once).
struct Lecteur {
    // Member order matters: the three paths are built from `d`, and the reader comes last because
    // it is given the address of the clock. The callbacks hold `this`, so the object must stay
    // where it was built.
    essai::DossierTemporaire d;
    fs::path a = d.chemin / "programme";
    fs::path b = d.chemin / "executable";
    fs::path depot = d.chemin / "depot";
    // Atomic because UneLectureLenteNeRetientPersonne reads from two threads at once.
    std::atomic<int> lectures_dev{0};
    HorlogeEssai horloge;
    LecteurVersion lecteur{LecteurVersion::Sources{
        .candidats = [this] { return std::vector<fs::path>{a, b}; },
        .depot =
            [this] {
                ++lectures_dev;
                return depot;
            },
        .horloge = &horloge,
    }};
    Lecteur() {
        // All three folders exist but are empty, so the starting point is neither a delivered
        // version nor a repository.
        fs::create_directories(a);
        fs::create_directories(b);
        fs::create_directories(depot);
    }
    Json lire() { return *lecteur.revision(); }
};

// Builds all six members, so that an equality check also catches a member that should have stayed
// at its default. The title and the change flag default to what a delivered version has.
Json attendu(std::string version, std::string commit, std::string date, std::string origine, std::string titre = "",
             bool modifie = false) {
    return Json{{"version", version}, {"commit", commit}, {"date", date}, {"titre", titre}, {"origine", origine},
                {"modifie", modifie}};
}

}  // namespace

TEST(Revision, LectureLivree) {
    // JSON cut off in the middle: it cannot be parsed, so the reader moves on to the second
    // candidate.
    const std::string INVALIDE = "{\"version\": ";
    struct Cas {
        const char* nom;
        // No value means that the candidate has no file at all, which differs from a file that
        // cannot be used.
        std::optional<std::string> premier, second;  // VERSION.json of each candidate; "/" makes a folder
        Json record;
    };
    // Two kinds of bad file are told apart. Broken JSON, a folder or invalid UTF-8 lets the next
    // candidate answer; valid JSON that is not an object stops the search with "illisible
    // (TypeError)", even when the second file is good. Members that are not text are converted, so
    // 3 becomes "3", and a null commit becomes empty. A commit is cut to 7 characters,
    // "f5da5901234567" to "f5da590", and the ISO date loses its seconds and offset.
    const std::vector<Cas> cas = {
        {"premier invalide, second valide", INVALIDE, R"({"version": "2.0", "commit": "abc1234"})",
         attendu("2.0", "abc1234", "", "livrée")},
        {"le premier gagne", R"({"version": "1.0"})", R"({"version": "2.0"})", attendu("1.0", "", "", "livrée")},
        {"seulement la version", std::nullopt, R"({"version": "1.4.2", "autre": [1]})",
         attendu("1.4.2", "", "", "livrée")},
        {"commit long et date ISO", R"({"version": "3", "commit": "f5da5901234567", "created_at": "2026-09-29T14:02:33+02:00"})",
         std::nullopt, attendu("3", "f5da590", "2026-09-29 14:02", "livrée")},
        {"membres qui ne sont pas du texte", R"({"version": 3, "commit": null, "created_at": 20260929})", std::nullopt,
         attendu("3", "", "20260929", "livrée")},
        {"sans version", R"({"commit": "ab"})", std::nullopt, attendu("?", "ab", "", "livrée")},
        {"un dossier puis un fichier", "/", R"({"version": "5"})", attendu("5", "", "", "livrée")},
        {"pas de l'UTF-8 puis un fichier", "{\"version\": \"\xff\"}", R"({"version": "6"})",
         attendu("6", "", "", "livrée")},
        {"une liste", R"(["1.0"])", R"({"version": "7"})", attendu("?", "", "", "illisible (TypeError)")},
        {"un nombre", "12", std::nullopt, attendu("?", "", "", "illisible (TypeError)")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Lecteur l;
        for (const auto& [dossier, contenu] : {std::pair{l.a, c.premier}, std::pair{l.b, c.second}}) {
            if (!contenu) continue;
            if (*contenu == "/") fs::create_directories(dossier / "VERSION.json");
            else ecrire(dossier / "VERSION.json", *contenu);
        }
        // Read twice so that the held record is compared as well as the fresh one.
        EXPECT_EQ(l.lire(), c.record);
        EXPECT_EQ(l.lire(), c.record);
        // A delivered file, even an unreadable one, settles the answer without asking for the
        // repository.
        EXPECT_EQ(l.lectures_dev, 0);
    }
}

TEST(Revision, TexteDuRecord) {
    // Without a commit, the whole middle part is left out. With a commit but no date, only the
    // "du" part goes.
    EXPECT_EQ(texte(attendu("1.4.2", "", "", "livrée")), "1.4.2 (livrée)");
    EXPECT_EQ(texte(attendu("0.3.0", "f5da590", "2026-09-29 14:02", "développement")),
              "0.3.0 · commit f5da590 du 2026-09-29 14:02 (développement)");
    EXPECT_EQ(texte(attendu("0.3.0", "f5da590", "2026-09-29 14:02", "développement", "x", true)),
              "0.3.0 · commit f5da590 du 2026-09-29 14:02 (développement, modifications locales non commitées)");
    EXPECT_EQ(texte(attendu("0.3.0", "f5da590", "", "développement")), "0.3.0 · commit f5da590 (développement)");
    EXPECT_EQ(texte(attendu("?", "", "", "illisible (TypeError)")), "? (illisible (TypeError))");
}

TEST(Revision, LeCreneauLivreTenuJusquALOubli) {
    Lecteur l;
    // The search path points to a folder with no git in it, so the result does not depend on the
    // machine's own git.
    CheminRecherche sans_git(l.d.chemin.string());
    ecrire(l.b / "VERSION.json", R"({"version": "1.0"})");
    EXPECT_EQ(l.lire()["version"], "1.0");
    // Deleting the file changes nothing as long as the delivered record is held. Only after
    // `_oublier` does the reader look again and fall back to the development reading.
    fs::remove(l.b / "VERSION.json");
    EXPECT_EQ(l.lire()["version"], "1.0");
    l.lecteur._oublier();
    EXPECT_EQ(l.lire(), attendu("0.1.0", "", "", "développement"));
    EXPECT_EQ(l.lectures_dev, 1);

    // No usable file at the first call is held too: one added later waits for the next _oublier.
    ecrire(l.a / "VERSION.json", R"({"version": "2.0"})");
    // 10 s is past the life of a development record, so the repository is read a second time, yet
    // the new delivered file is still ignored. The two kinds of record are held separately.
    l.horloge.avancer(10);
    EXPECT_EQ(l.lire()["origine"], "développement");
    EXPECT_EQ(l.lectures_dev, 2);
    l.lecteur._oublier();
    EXPECT_EQ(l.lire()["version"], "2.0");
}

TEST(Revision, DepotAvecGit) {
    Lecteur l;
    faire_depot(l.depot);
    // The spaces and the newline around the number have to be trimmed, since the record expects
    // exactly "0.3.0".
    ecrire(l.depot / "VERSION", "  0.3.0\n");
    // The short hash is asked of git, not cut to a fixed length, because git chooses how many
    // digits it needs. The line ending is removed before comparing.
    const std::string court = git(l.depot, {"rev-parse", "--short", "HEAD"});
    const std::string commit = court.substr(0, court.find('\n'));
    ASSERT_GE(commit.size(), 7u);

    // An untracked file does not count as a local change.
    ecrire(l.depot / "nouveau.txt", "x");
    // 14:02 is the hour in the commit's own +02:00 offset, and the title is the message that
    // `faire_depot` committed.
    const Json propre = attendu("0.3.0", commit, "2026-09-29 14:02", "développement", "Premier réglage");
    EXPECT_EQ(l.lire(), propre);
    EXPECT_EQ(texte(l.lire()), "0.3.0 · commit " + commit + " du 2026-09-29 14:02 (développement)");

    // This file is tracked, unlike `nouveau.txt`, so the change sets `modifie`.
    ecrire(l.depot / "suivi.txt", "deux\n");
    // Moves past the 5 s during which a record is reused; without it the unmodified record would
    // come back.
    l.horloge.avancer(6);
    const Json r = l.lire();
    EXPECT_TRUE(r["modifie"].get<bool>());
    EXPECT_TRUE(texte(r).ends_with(", modifications locales non commitées)"));

    // The version file: missing or a folder gives the package's version; not UTF-8 fails the reading,
    // and the record held stays for the next call.
    fs::remove(l.depot / "VERSION");
    l.horloge.avancer(6);
    EXPECT_EQ(l.lire()["version"], "0.1.0");
    fs::create_directories(l.depot / "VERSION");
    l.horloge.avancer(6);
    EXPECT_EQ(l.lire()["version"], "0.1.0");
    fs::remove(l.depot / "VERSION");
    ecrire(l.depot / "VERSION", "0.\xff");
    l.horloge.avancer(6);
    EXPECT_EQ(l.lire(), attendu("?", "", "", "illisible (ValueError)"));
    EXPECT_EQ(l.lire(), attendu("?", "", "", "illisible (ValueError)"));
}

TEST(Revision, UnDepotAuDessusNEstJamaisLu) {
    Lecteur l;
    // The repository is made in the parent of `l.depot`, which itself has no `.git`.
    faire_depot(l.d.chemin);
    // Without the stop, git would answer for the repository above.
    ASSERT_NE(git(l.depot, {"log", "-1", "--format=%h"}), "");
    // The same query that answers just above has to give nothing here. Otherwise a program placed
    // inside an unrelated repository would show that repository's commit as its own.
    EXPECT_EQ(_git(l.depot, {"log", "-1", "--format=%h"}), std::nullopt);
    EXPECT_EQ(l.lire(), attendu("0.1.0", "", "", "développement"));
    EXPECT_EQ(texte(l.lire()), "0.1.0 (développement)");
}

TEST(Revision, SansGit) {
    const std::string HASH = "0123456789abcdef0123456789abcdef01234567";
    struct Cas {
        const char* nom;
        std::vector<std::pair<std::string, std::string>> fichiers;  // below .git
        std::string commit;
    };
    // Covers a branch with its own file, a branch found only in `packed-refs`, and a HEAD that
    // holds the hash directly. In the packed case the line for `refs/heads/maint` comes first and
    // begins with the wanted name, so a prefix match would wrongly return "fedcba9". The hashes
    // are cut to 7 characters, and a branch that is not found gives an empty commit.
    const std::vector<Cas> cas = {
        {"référence libre", {{"HEAD", "ref: refs/heads/main\n"}, {"refs/heads/main", HASH + "\n"}}, "0123456"},
        {"seulement packed-refs",
         {{"HEAD", "ref: refs/heads/main\n"},
          {"packed-refs", "# pack-refs with: peeled fully-peeled sorted\nfedcba9876 refs/heads/maint\n" + HASH +
                              " refs/heads/main\n"}},
         "0123456"},
        {"packed-refs sans la ligne", {{"HEAD", "ref: refs/heads/main\n"}, {"packed-refs", HASH + " refs/tags/v1\n"}},
         ""},
        {"HEAD détachée", {{"HEAD", "  abcdef0123456789\n"}}, "abcdef0"},
        {"rien", {}, ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Lecteur l;
        CheminRecherche sans_git(l.d.chemin.string());
        for (const auto& [nom, contenu] : c.fichiers) ecrire(l.depot / ".git" / nom, contenu);
        EXPECT_EQ(_commit_sans_git(l.depot), c.commit);
        const Json r = l.lire();
        EXPECT_EQ(r, attendu("0.1.0", c.commit, "", "développement"));
        // The files read here give no commit date, so the text must not contain the "du" part, and
        // the word "commit" appears exactly when a hash was found.
        EXPECT_EQ(texte(r).find(" du "), std::string::npos);
        EXPECT_EQ(texte(r).find("commit") != std::string::npos, !c.commit.empty());
    }

    // .git as a file (a linked worktree) gives no commit; a HEAD that is not UTF-8 fails the reading.
    Lecteur l;
    CheminRecherche sans_git(l.d.chemin.string());
    ecrire(l.depot / ".git", "gitdir: /ailleurs\n");
    EXPECT_EQ(_commit_sans_git(l.depot), "");
    fs::remove(l.depot / ".git");
    ecrire(l.depot / ".git" / "HEAD", "\xfe\xff");
    // The helper throws, while `revision()` turns the same failure into a record whose origin
    // names the error, so its callers still get an answer.
    EXPECT_THROW(_commit_sans_git(l.depot), ErreurValeur);
    EXPECT_EQ(l.lire()["origine"], "illisible (ValueError)");
}

TEST(Revision, UneLectureParCinqSecondes) {
    Lecteur l;
    CheminRecherche sans_git(l.d.chemin.string());
    l.lire();
    EXPECT_EQ(l.lectures_dev, 1);
    l.horloge.avancer(4);
    l.lire();
    l.horloge.avancer(1);  // exactly 5 s: still fresh
    l.lire();
    EXPECT_EQ(l.lectures_dev, 1);
    // 6 s after the first reading, hence the second one.
    l.horloge.avancer(1);
    l.lire();
    EXPECT_EQ(l.lectures_dev, 2);
    // 10 s after the first reading but only 4 s after the second: the age counts from the latest
    // reading, so nothing is read again.
    l.horloge.avancer(4);
    l.lire();
    EXPECT_EQ(l.lectures_dev, 2);
}

TEST(Revision, UneLectureLenteNeRetientPersonne) {
    Lecteur l;
    // A git whose first query takes 2 s; the others answer at once.
    const fs::path bin = l.d.chemin / "bin";
    // This folder has two uses. `mkdir` succeeds for a single caller, so exactly one git call
    // sleeps, and its existence tells the test that the slow reading is under way.
    const fs::path marque = l.d.chemin / "lent";
    // The script sets its own path because the test leaves only `bin` on it, where `mkdir` and
    // `sleep` are not found. Only `log`, the third argument after `-C` and the folder, prints
    // anything: hash, date and title separated by byte 037. The other queries print nothing, hence
    // a record without local changes.
    ecrire(bin / "git", "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                        "if mkdir '" + marque.string() + "' 2>/dev/null; then sleep 2; fi\n"
                        "case \"$3\" in log) printf 'abc1234\\037'\"2026-09-29 14:02\"'\\037Sujet\\n' ;; esac\n");
    ::chmod((bin / "git").c_str(), 0755);
    CheminRecherche faux_git(bin.string());

    // Started after the search path is replaced, so the thread finds the fake git. If the test
    // ends early, the future's destructor waits for the thread before the path and the reader are
    // destroyed.
    auto lent = std::async(std::launch::async, [&] { return l.lire(); });
    while (!fs::exists(marque)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The slow reading holds no lock: another caller reads on its own, and then has a fresh record.
    const Json r = l.lire();
    // Two requests: the slow reading and this caller's own. The third call below adds none, as it
    // reuses the record the quick reading left.
    EXPECT_EQ(l.lectures_dev, 2);
    EXPECT_EQ(l.lire(), r);
    EXPECT_EQ(l.lectures_dev, 2);
    // Still running at this point, which proves that the calls above did not wait for it.
    EXPECT_EQ(lent.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(r, attendu("0.1.0", "abc1234", "2026-09-29 14:02", "développement", "Sujet"));
    EXPECT_EQ(lent.get(), r);
}

TEST(Revision, CandidatsDuProgrammeLance) {
    essai::DossierTemporaire d;
    ecrire(d.chemin / "vrai" / "TessarineEngine", "");
    fs::create_directory_symlink(d.chemin / "vrai", d.chemin / "lien");
    const fs::path avant = fs::current_path();
    // The program is given by a relative path, and the current folder is restored before the
    // candidates are asked for. The path therefore has to be resolved when it is retained, or it
    // would point to the wrong place.
    fs::current_path(d.chemin);
    retenir_programme("lien/TessarineEngine");
    fs::current_path(avant);
    const auto c = _candidats_livres();
    ASSERT_EQ(c.size(), 2u);
    // The link is followed: the expected folder is `vrai`, which really holds the program, not
    // `lien`.
    EXPECT_EQ(c[0], fs::canonical(d.chemin / "vrai"));
    EXPECT_EQ(c[1], fs::canonical("/proc/self/exe").parent_path());
    // The retained program outlives the test, so it is cleared here to keep it from reaching later
    // ones.
    retenir_programme("");
    EXPECT_EQ(_candidats_livres().size(), 1u);
}

TEST(Revision, DateInterfaceApresUnFichierTouche) {
    essai::DossierTemporaire d;
    const fs::path ui = d.chemin / "ui";
    // Converts a file's time to seconds since the system epoch, the unit in which `date_interface`
    // answers.
    const auto date = [](const fs::path& p) {
        return std::chrono::duration<double>(std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
            .count();
    };
    // A missing folder and an empty one both give 0, not an error.
    EXPECT_EQ(date_interface(ui), 0.0);
    fs::create_directories(ui);
    EXPECT_EQ(date_interface(ui), 0.0);
    const auto il_y_a = [](int heures) { return fs::file_time_type::clock::now() - std::chrono::hours(heures); };
    ecrire(ui / "index.html", "x");
    ecrire(ui / "js" / "app.js", "x");
    ecrire(ui / ".cache" / "cache", "x");
    ecrire(d.chemin / "ailleurs" / "neuf.js", "x");
    // `neuf.js` has just been written and is newer than the aged files, so following this link
    // would change the result.
    fs::create_directory_symlink(d.chemin / "ailleurs", ui / "lien-dossier");
    fs::last_write_time(ui / "index.html", il_y_a(3));
    fs::last_write_time(ui / "js" / "app.js", il_y_a(4));
    // At 2 hours old, this is the most recent of the three, against 3 and 4 hours for the others.
    fs::last_write_time(ui / ".cache" / "cache", il_y_a(2));  // hidden files count
    EXPECT_DOUBLE_EQ(date_interface(ui), date(ui / ".cache" / "cache"));
    // A link to a folder is not followed; a link to a file counts with its target's date.
    ecrire(d.chemin / "cible.css", "x");
    // 1 hour old, so newer than the hidden file: once linked, the target's date becomes the
    // answer.
    fs::last_write_time(d.chemin / "cible.css", il_y_a(1));
    fs::create_symlink(d.chemin / "cible.css", ui / "lien.css");
    EXPECT_DOUBLE_EQ(date_interface(ui), date(d.chemin / "cible.css"));

    // The oldest file becomes the newest, which shows that the date is worked out again on each
    // call and that subfolders are searched.
    fs::last_write_time(ui / "js" / "app.js", fs::file_time_type::clock::now());
    EXPECT_DOUBLE_EQ(date_interface(ui), date(ui / "js" / "app.js"));
}
