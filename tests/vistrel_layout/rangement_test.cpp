// The tidy-up of old installations on trees built by each test in a temporary folder (a
// repository with .git and VERSION, "Tessarine Studio/Fichiers", a home and data folder of its
// own), the disk compared whole with the tree expected; the lock raced by child processes; the
// technical entries with a recording setter; the command line.
#include "vistrel_layout/rangement.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "pairs/dossier_temporaire.hpp"
#include "pairs/enfant.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel_layout/amorce.hpp"

namespace fs = std::filesystem;
using namespace vistrel_layout;

namespace {

const std::string F = "Tessarine Studio/Fichiers/";
const std::string D = F + "donnees/";
// N stands for the time stamp of a run, which disque substitutes so that expected trees can be
// written in advance.
const std::string A = ".rangement/anciens-fichiers/rangement-N/";
const std::string G = ".rangement/.gitignore=*\n";

// A missing file reads as an empty string, so comparing with "0" also proves that the file exists.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

// A repository of an older layout. Entries are written "a/b/" (a folder), "a/b=text" (a
// file), "a/b->target" (a link) or "a/b|" (a named pipe), relative to the repository.
struct Arbre {
    // Members are built in declaration order, and the paths and HOME below all derive from
    // d.chemin, so d must stay first. It is also destroyed last, after the environment variables.
    essai::DossierTemporaire d;
    fs::path repo = d.chemin / "depot";
    fs::path root = repo / "Tessarine Studio" / "Fichiers";
    essai::Variable home{"HOME", (d.chemin / "maison").c_str()};
    essai::Variable donnees{"VISTREL_DATA_DIR", nullptr};
    // Counts how often migrate asks whether the engine runs; tests use it to show that a tidy tree
    // is never probed.
    int sondes = 0;
    // The answer given to each probe, read when the question is asked, so a test may set it after
    // building the tree.
    bool moteur = false;

    // .git and VERSION make this a full repository; without .git, migrate leaves the tree alone.
    Arbre() {
        fs::create_directories(repo / ".git");
        fs::create_directories(root);
        std::ofstream(repo / "VERSION") << "1";
    }
    // The marks are tried in order, "->" before "=", so a text containing "->" would be taken for
    // a link. Link targets are stored as written and therefore resolve from the link's own folder.
    // An entry with no mark is a folder.
    void poser(const std::string& e) const {
        if (auto p = e.find("->"); p != std::string::npos) {
            fs::create_directories((repo / e.substr(0, p)).parent_path());
            fs::create_symlink(e.substr(p + 2), repo / e.substr(0, p));
        } else if (auto p = e.find('='); p != std::string::npos) {
            fs::create_directories((repo / e.substr(0, p)).parent_path());
            std::ofstream(repo / e.substr(0, p), std::ios::binary) << e.substr(p + 1);
        } else if (e.back() == '|') {
            fs::create_directories((repo / e).parent_path());
            ::mkfifo((repo / e.substr(0, e.size() - 1)).c_str(), 0600);
        } else {
            fs::create_directories(repo / e);
        }
    }
    // The disk under the repository in the same notation: files, links, pipes and empty
    // folders; the fixed frame, the lock file and each run's time stamp left out.
    std::set<std::string> disque() const {
        // A set makes the comparison independent of the order in which the file system lists
        // entries. Folders that hold something are not listed themselves, as their contents
        // already imply them.
        std::set<std::string> r;
        // The iterator does not follow folder links by default, so such a link appears once and
        // its target's contents are not listed under it.
        for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = it->path().lexically_relative(repo).string();
            // The text from "rangement-" to the next slash becomes N, but only if more than 25
            // characters remain from that word on. "rangement-1/x" has 13, so the numbered
            // archives written by a case keep their number.
            if (const auto p = rel.find("rangement-"); p != std::string::npos && rel.size() > p + 25)
                rel.replace(p + 10, rel.find('/', p) - p - 10, "N");
            // symlink_status looks at the entry rather than its target; otherwise a dangling link
            // would vanish from the list and a link to a file would look like a file.
            const auto s = it->symlink_status();
            if (fs::is_symlink(s)) r.insert(rel + "->" + fs::read_symlink(it->path()).string());
            else if (fs::is_regular_file(s)) r.insert(rel + "=" + lire(it->path()));
            else if (fs::is_fifo(s)) r.insert(rel + "|");
            else if (fs::is_directory(s) && fs::is_empty(it->path())) r.insert(rel + "/");
        }
        // Erased with their exact content: a changed VERSION, or anything put inside .git, stays
        // in the set and fails the comparison.
        for (const char* fixe : {".git/", "VERSION=1"}) r.erase(fixe);
        // Only a lock file containing exactly "0" is left out; any other content shows up.
        r.erase(F + ".layout.lock=0");
        // Before a run the application folder may still be empty and so be listed; afterwards it
        // holds at least the lock file.
        r.erase(F);
        return r;
    }
    // The probe captures this, so the tree must outlive the options. The optional hook receives
    // the plan after it is drawn up and before anything is moved.
    OptionsRangement options(std::function<void(const Deplacements&)> crochet = {}) {
        return {[this] {
                    ++sondes;
                    return moteur;
                },
                std::move(crochet)};
    }
};

struct Cas {
    const char* quoi;
    std::vector<std::string> avant;
    std::vector<std::string> apres;  // the whole disk after; empty with a refusal: unchanged
    // The number of moves migrate returns. Empty folders are moved without being counted: the row
    // with "captures/" and five files expects 5.
    std::size_t paires = 0;
    // The beginning of the expected message, as the full text continues with paths that change on
    // every run.
    std::string refus = {};
};

}  // namespace

TEST(Rangement, AnciennesDispositions) {
    // Rows with a refusal also prove that the plan is checked in full before the first move:
    // cameras.json could have moved, yet the conflict on studio.json leaves both in place.
    // Identical copies are not conflicts; the surplus one goes to "doublons" and counts as a move.
    // With both donnees/studio.json and a top-level studio.json, the former takes the destination
    // and the latter is the duplicate.
    const std::vector<Cas> cas = {
        {"rien à ranger", {}, {}, 0},
        {"un état identique à celui du dossier de données",
         {"cameras.json=A", D + "cameras.json=A"},
         {D + "cameras.json=A", A + "doublons/cameras.json=A", G},
         1},
        {"les états, leurs copies abîmées, les médias et les journaux",
         {"studio.json=S", "cameras.json.corrompu-1=C", "web-access.key=K", "projects/p.json=P", "captures/",
          "logs/engine.log=L"},
         {D + "studio.json=S", D + "cameras.json.corrompu-1=C", D + "web-access.key=K", D + "projects/p.json=P",
          D + "captures/", D + "logs/engine.log=L"},
         5},
        {"l'ancien dossier de données d'abord, la copie du sommet en double",
         {"donnees/studio.json=S", "studio.json=S"},
         {D + "studio.json=S", A + "doublons/studio.json=S", G},
         2},
        {"un ancien dossier d'outils", {"tools/a/x=1", "tools/a/y=2"}, {A + "tools/a/x=1", A + "tools/a/y=2", G}, 2},
        {"l'ancien logiciel : ses journaux repris, son environnement laissé",
         {"logiciel/.venv/bin/python=p", "logiciel/logs/a.log=L"},
         {"logiciel/.venv/bin/python=p", D + "logs/a.log=L", A + "logiciel/logs/", G},
         1},
        {"modèles, réglages locaux et paquets de l'ancienne coquille",
         {"logiciel/models/m.onnx=M", "yolo26s.pt=Y", "app.local.yaml=C", "electron/node_modules/m=N"},
         {F + "models/m.onnx=M", F + "yolo26s.pt=Y", F + "app.local.yaml=C", F + "electron/node_modules/m=N",
          A + "electron/node_modules/", A + "logiciel/models/", G},
         4},
        {"un lien orphelin déplacé comme lien", {"studio.json->nulle-part"}, {D + "studio.json->nulle-part"}, 1},
        {"une archive de l'ancienne disposition",
         {"interne/anciens-fichiers/rangement-1/x=X", "interne/notes.txt=N"},
         {".rangement/anciens-fichiers/rangement-1/x=X", A + "interne/notes.txt=N", G},
         2},
        {"une archive rangée dans une archive",
         {".rangement/anciens-fichiers/rangement-5/interne/anciens-fichiers/vieux=V"},
         {".rangement/anciens-fichiers/vieux=V", ".rangement/anciens-fichiers/rangement-5/interne/"},
         1},
        {"deux contenus pour un nom : rien ne bouge, même ce qui était prévu avant",
         {"cameras.json=A", "studio.json=S", D + "studio.json=T"},
         {},
         0,
         "Deux versions differentes existent : "},
        {"un lien à la destination d'un fichier", {"cameras.json=A", D + "cameras.json->ailleurs"}, {}, 0,
         "Deux versions differentes existent : "},
        {"un lien qui dispute une destination", {"cameras.json->x", D + "cameras.json=A"}, {}, 0,
         "Deux versions differentes existent : "},
        {"un tube nommé", {"cameras.json|", D + "cameras.json=A"}, {}, 0, "Deux versions differentes existent : "},
        {"un fichier là où un dossier est prévu", {"logs/a=1", "logiciel/logs=f"}, {}, 0,
         "Deux versions differentes existent : "},
        {"un dossier vers un lien de dossier", {"projects/p=P", "cible/", D + "projects->../../../cible"}, {}, 0,
         "Destination deja occupee : "},
        {"un dossier vers un fichier", {"projects/p=P", D + "projects=f"}, {}, 0, "Destination deja occupee : "},
        {"un dossier là où un fichier est déjà prévu", {"logs=L", "logiciel/logs/a=1"}, {}, 0,
         "Destination deja prevue : "},
        {"le dossier de données remplacé par un lien", {"projects/p=P", "ailleurs/", F + "donnees->../../ailleurs"},
         {}, 0, "Destination via un lien symbolique refusee : "},
    };
    for (const auto& c : cas) {
        Arbre a;
        for (const auto& e : c.avant) a.poser(e);
        // Taken after the entries are placed and before migrate runs, to serve as the expected
        // tree if the row is a refusal.
        const auto avant = a.disque();
        Deplacements faits;
        std::string refus;
        try {
            // Only ErreurExecution is an expected refusal; any other exception escapes and fails
            // the test.
            faits = migrate(a.root, a.options());
        } catch (const vistrel::ErreurExecution& e) {
            refus = e.what();
        }
        const auto apres = a.disque();
        if (c.refus.empty()) {
            EXPECT_EQ(refus, "") << c.quoi;
            EXPECT_EQ(apres, std::set<std::string>(c.apres.begin(), c.apres.end())) << c.quoi;
            EXPECT_EQ(faits.size(), c.paires) << c.quoi;
            // The engine is questioned only when something has to move: no probe for the empty
            // row, at least one for the others.
            if (c.avant.empty()) EXPECT_EQ(a.sondes, 0) << c.quoi;
            else EXPECT_GE(a.sondes, 1) << c.quoi;
        } else {
            // Comparing a prefix also copes with a run that did not refuse: refus is then empty
            // and differs from the expected beginning.
            EXPECT_EQ(refus.substr(0, c.refus.size()), c.refus) << c.quoi << " : " << refus;
            EXPECT_EQ(apres, avant) << c.quoi;
        }
        // The lock file outlives the lock and holds "0" after a success and after a refusal alike.
        EXPECT_EQ(lire(a.root / ".layout.lock"), "0") << c.quoi;
    }
}

TEST(Rangement, TexteDUnConflitEtPaires) {
    Arbre a;
    a.poser("studio.json=S");
    a.poser(D + "studio.json=T");
    try {
        migrate(a.root, a.options());
        ADD_FAILURE() << "pas de refus";
    } catch (const vistrel::ErreurExecution& e) {
        // The old location is named first, then the destination, both as absolute paths.
        EXPECT_EQ(std::string(e.what()), "Deux versions differentes existent : " + (a.repo / "studio.json").string() +
                                             " et " + (a.root / "donnees" / "studio.json").string() +
                                             ". Aucun fichier n'a ete remplace.");
    }
    Arbre b;
    b.poser("cameras.json=A");
    const auto faits = migrate(b.root, b.options());
    ASSERT_EQ(faits.size(), 1u);
    // Each pair is source then destination, absolute on both sides.
    EXPECT_EQ(faits[0].first, b.repo / "cameras.json");
    EXPECT_EQ(faits[0].second, b.root / "donnees" / "cameras.json");
    EXPECT_EQ(b.sondes, 1);
    // The second run finds nothing left to do, so the counter must stay at 1.
    EXPECT_TRUE(migrate(b.root, b.options()).empty());  // a tidy checkout: nothing, no probe
    EXPECT_EQ(b.sondes, 1);
}

TEST(Rangement, AutreDossierDeDonnees) {
    Arbre a;
    ::setenv("VISTREL_DATA_DIR", (a.d.chemin / "ailleurs").c_str(), 1);
    // With the data folder set elsewhere, states, captures, logs and the old "donnees" stay where
    // they are. Only the model yolo8n.pt moves, as its destination is the application folder,
    // which gives a single pair.
    for (const char* e : {"cameras.json=A", "donnees/x=1", "captures/", "logs/l=L", "yolo8n.pt=Y"}) a.poser(e);
    const auto faits = migrate(a.root, a.options());
    EXPECT_EQ(faits.size(), 1u);
    EXPECT_EQ(a.disque(),
              (std::set<std::string>{"cameras.json=A", "donnees/x=1", "captures/", "logs/l=L", F + "yolo8n.pt=Y"}));
    // The configured folder is not even created.
    EXPECT_FALSE(fs::exists(a.d.chemin / "ailleurs"));
}

TEST(Rangement, HorsDuDepotComplet) {
    // Outside the source layout, and an application folder copied alone: nothing, no lock.
    for (const bool avec_git : {true, false}) {
        Arbre a;
        a.poser("cameras.json=A");
        if (!avec_git) fs::remove_all(a.repo / ".git");
        // The first pass keeps .git but uses a folder whose parent has the wrong name; the second
        // uses the proper folder in a repository without .git. Either lack is enough to stop
        // everything, including creation of the lock file.
        const fs::path racine = avec_git ? a.repo / "Fichiers" : a.root;
        fs::create_directories(racine);
        EXPECT_TRUE(migrate(racine, a.options()).empty());
        EXPECT_FALSE(fs::exists(racine / ".layout.lock"));
        EXPECT_EQ(a.sondes, 0);
        EXPECT_TRUE(fs::exists(a.repo / "cameras.json"));
    }
    Arbre lien;
    fs::remove_all(lien.repo / ".git");
    // The link leads to an existing folder, so following it would succeed; a .git that is a link
    // still does not make a full repository.
    fs::create_symlink(lien.d.chemin, lien.repo / ".git");
    EXPECT_FALSE(full_repository(lien.root));
}

// The engine is seen by its web port or by its lock, whatever port it serves.
TEST(Rangement, MoteurEnMarche) {
    Arbre a;
    a.poser("cameras.json=A");
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&adr), sizeof adr), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t l = sizeof adr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&adr), &l);
    const int port = ntohs(adr.sin_port);
    const fs::path data = a.root / "donnees";
    // The probe captures by reference and asks afresh each time, so the same options serve the
    // refusal by port, the refusal by lock and the final success.
    OptionsRangement o{[&] { return app_running(port) || moteur_en_marche(data); }, {}};
    const std::string fermez = "Fermez Tessarine Studio avant le rangement, puis relancez.";
    // The data folder does not exist yet, so this refusal can come only from the listening port.
    try {
        migrate(a.root, o);
        ADD_FAILURE() << "un moteur écoute";
    } catch (const vistrel::ErreurExecution& e) {
        EXPECT_EQ(std::string(e.what()), fermez);
    }
    ::close(s);
    // The child process takes its lock in this folder. The listening socket is closed by now,
    // which leaves the lock as the sole sign of an engine.
    fs::create_directories(data);
    essai::Enfant enfant({std::string(VISTREL_TEST_TOOLS_DIR) + "/verrou_enfant", "moteur", data.string(), "30"}, {});
    // The child needs time to start, so its lock is polled up to a deadline; if it never appears,
    // the assertion prints the child's error output.
    const double fin = vistrel::monotone_s() + essai::BORNE_S;
    while (!moteur_en_marche(data) && vistrel::monotone_s() < fin) ::usleep(5000);
    ASSERT_TRUE(moteur_en_marche(data)) << enfant.erreurs();
    try {
        migrate(a.root, o);
        ADD_FAILURE() << "le verrou du moteur est tenu";
    } catch (const vistrel::ErreurExecution& e) {
        EXPECT_EQ(std::string(e.what()), fermez);
    }
    EXPECT_TRUE(fs::exists(a.repo / "cameras.json"));
    // SIGKILL gives the child no chance to clean up, so the lock has to be freed by its death
    // alone. Waiting for the child first ensures it has ended before the lock is tested.
    enfant.signal(SIGKILL);
    enfant.attendre(essai::BORNE_S);
    EXPECT_FALSE(moteur_en_marche(data));
    EXPECT_EQ(migrate(a.root, o).size(), 1u);
    // Older archives to merge while an engine runs.
    Arbre b;
    // An archive nested in another archive takes a separate path in migrate, with its own message
    // when the engine runs.
    b.poser(".rangement/anciens-fichiers/r/interne/anciens-fichiers/x=X");
    b.moteur = true;
    try {
        migrate(b.root, b.options());
        ADD_FAILURE() << "pas de refus";
    } catch (const vistrel::ErreurExecution& e) {
        EXPECT_EQ(std::string(e.what()), "Fermez Tessarine Studio avant la reprise des anciennes archives.");
    }
    EXPECT_EQ(b.sondes, 1);
}

TEST(Rangement, DestinationApparueEntreLePlanEtLeDeplacement) {
    Arbre a;
    a.poser("cameras.json=A");
    a.poser("studio.json=S");
    try {
        // The hook acts in the gap between plan and moves. Writing Z at the second destination
        // there imitates another program creating the file after the checks have passed.
        migrate(a.root, a.options([&](const Deplacements& plan) {
            ASSERT_EQ(plan.size(), 2u);
            a.poser(D + "studio.json=Z");
        }));
        ADD_FAILURE() << "pas de refus";
    } catch (const vistrel::ErreurExecution& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Destination apparue pendant le rangement : " + (a.root / "donnees" / "studio.json").string());
    }
    // Moves already made are not undone: cameras.json is in its new place, studio.json is still in
    // the old one, and Z has not been overwritten.
    EXPECT_EQ(a.disque(), (std::set<std::string>{D + "cameras.json=A", "studio.json=S", D + "studio.json=Z"}));
}

TEST(Rangement, RenommageExclusif) {
    essai::DossierTemporaire tmp;
    // The build folder may be on a different file system from the temporary one, so the exclusive
    // rename is tried in both. The process id keeps parallel runs apart.
    const fs::path disque_depot = fs::path(VISTREL_BUILD_DIR) / ("renommage-" + std::to_string(::getpid()));
    fs::create_directories(disque_depot);
    for (const fs::path& d : {tmp.chemin, disque_depot}) {
        std::ofstream(d / "a") << "a";
        std::ofstream(d / "b") << "b";
        // The function returns an error number, 0 for success. An existing destination gives
        // EEXIST, and the two reads that follow prove that neither file was touched.
        EXPECT_EQ(renommer_sans_ecraser(d / "a", d / "b"), EEXIST) << d;
        EXPECT_EQ(lire(d / "a"), "a");
        EXPECT_EQ(lire(d / "b"), "b");
        EXPECT_EQ(renommer_sans_ecraser(d / "a", d / "c"), 0) << d;
        EXPECT_FALSE(fs::exists(d / "a"));
        EXPECT_EQ(lire(d / "c"), "a");
    }
    fs::remove_all(disque_depot);
}

// Two to eight processes racing for the lock: one gets it, the others are refused at once.
// "At once" is told from "after the holder let go" by the hold, not by a pace the machine may
// not keep: a refusal that came after waiting would have taken the holder's 1.5 s.
TEST(VerrouRangement, CourseEntreProcessus) {
    constexpr double TENUE_S = 1.5;
    // The step of 3 gives groups of 2, 5 and 8 processes.
    for (int n = 2; n <= 8; n += 3) {
        essai::DossierTemporaire d;
        // Each child is given this path while the file does not exist yet; creating it after the
        // pause is their common starting signal, so that process start-up times do not settle the
        // race.
        const std::string depart = d / "depart";
        std::vector<std::unique_ptr<essai::Enfant>> enfants;
        for (int i = 0; i < n; ++i)
            enfants.push_back(std::make_unique<essai::Enfant>(
                std::vector<std::string>{std::string(VISTREL_TEST_TOOLS_DIR) + "/verrou_enfant", "migration",
                                         d.chemin.string(), std::to_string(TENUE_S), depart},
                std::vector<std::string>{}));
        ::usleep(200000);
        std::ofstream(depart) << "";
        int pris = 0, refus = 0;
        // All children are already running, so waiting for them one after another does not
        // serialise the race.
        for (auto& e : enfants) {
            const int code = e->attendre(essai::BORNE_S);
            std::istringstream sortie(e->sortie());
            std::string mot;
            double ms = 0.0;
            // A child prints a word and a duration in milliseconds. One that fails before printing
            // leaves mot empty, falls into the other branch and is reported there with its error
            // output.
            sortie >> mot >> ms;
            if (mot == "pris") {
                ++pris;
                EXPECT_EQ(code, 0);
            } else {
                ++refus;
                EXPECT_EQ(mot, "refus") << e->sortie() << e->erreurs();
                // The limit is half the hold, 750 ms: far more than an immediate refusal needs,
                // yet below the 1500 ms a waiting child would have spent.
                EXPECT_LT(ms, TENUE_S * 1000.0 / 2.0) << e->sortie();
            }
        }
        EXPECT_EQ(pris, 1) << n;
        EXPECT_EQ(refus, n - 1) << n;
        EXPECT_EQ(lire(d.chemin / ".layout.lock"), "0");
        { const MigrationLock apres(d.chemin); }  // released with its holder
    }
}

TEST(VerrouRangement, DansLeMemeProcessusEtTravailQuiEchoue) {
    essai::DossierTemporaire d;
    {
        const MigrationLock premier(d.chemin);
        try {
            // The lock must exclude a second holder even within one process. POSIX record locks
            // belong to the process and would let this attempt through, so changing the locking
            // method could break this case alone.
            const MigrationLock second(d.chemin);
            ADD_FAILURE() << "pas de refus";
        } catch (const vistrel::ErreurExecution& e) {
            EXPECT_EQ(std::string(e.what()), "Un autre lancement prépare déjà les dossiers. Réessayez ensuite.");
            // The system error behind the refusal is kept as its cause, under the type name
            // "OSError".
            EXPECT_TRUE(e.cause());
            EXPECT_EQ(vistrel::nom_type(e.cause()), "OSError");
        }
    }
    // The exception unwinds through the guard, whose destructor must release the lock; the new
    // lock taken just after would be refused otherwise.
    EXPECT_THROW(
        {
            const MigrationLock garde(d.chemin);
            throw std::runtime_error("travail");
        },
        std::runtime_error);
    { const MigrationLock encore(d.chemin); }
    EXPECT_EQ(lire(d.chemin / ".layout.lock"), "0");
    // Text already in the lock file survives: taking the lock neither truncates it nor replaces it
    // with "0".
    std::ofstream(d.chemin / ".layout.lock", std::ios::trunc) << "autre";
    { const MigrationLock garde(d.chemin); }
    EXPECT_EQ(lire(d.chemin / ".layout.lock"), "autre");
}

TEST(AffichageTechnique, RegleurEnregistre) {
    Arbre a;
    for (const char* e : {".github/", ".gitignore=x", ".venv/", "logiciel/"}) a.poser(e);
    // A link bearing one of the technical names; it must be missing from the recorded calls.
    fs::create_symlink("ailleurs", a.repo / ".vscode");
    std::vector<std::pair<std::string, bool>> vus;
    // Stands in for the platform call and records before it throws, so the refused .venv is still
    // seen among the calls.
    const auto regleur = [&](const fs::path& p, bool cache) {
        vus.emplace_back(p.filename().string(), cache);
        if (p.filename() == ".venv") throw vistrel::ErreurPermission("[Errno 13] Permission denied");
    };
    using V = std::vector<std::pair<std::string, bool>>;
    // Hidden while no choice is remembered; links and missing entries skipped; a failure listed.
    EXPECT_EQ(technical_visibility(a.root, std::nullopt, true, regleur), std::vector<std::string>{".venv"});
    // "logiciel" comes after .venv, which shows that a failed entry does not stop the walk.
    EXPECT_EQ(vus, (V{{".git", true}, {".github", true}, {".gitignore", true}, {".venv", true}, {"logiciel", true}}));
    vus.clear();
    // An explicit choice to show creates the marker file and passes false, as the setter's flag
    // means hidden. With no choice given, the marker decides; an explicit false deletes it.
    technical_visibility(a.root, true, true, regleur);
    EXPECT_TRUE(fs::exists(a.root / ".show-technical-files"));
    EXPECT_TRUE(vus.at(0).second == false);
    vus.clear();
    technical_visibility(a.root, std::nullopt, true, regleur);  // the remembered choice
    EXPECT_EQ(vus.at(0), (std::pair<std::string, bool>{".git", false}));
    vus.clear();
    technical_visibility(a.root, false, true, regleur);
    EXPECT_FALSE(fs::exists(a.root / ".show-technical-files"));
    EXPECT_EQ(vus.at(0), (std::pair<std::string, bool>{".git", true}));
    // windows=false, or this host with none given: nothing read or written, the marker untouched.
    vus.clear();
    EXPECT_TRUE(technical_visibility(a.root, true, false, regleur).empty());
    EXPECT_TRUE(technical_visibility(a.root, true).empty());
    EXPECT_FALSE(fs::exists(a.root / ".show-technical-files"));
    EXPECT_TRUE(vus.empty());
    // The gate: a copy of the application folder alone.
    fs::remove_all(a.repo / ".git");
    // With .git gone, even an explicit choice under the Windows rules calls nothing and leaves no
    // marker.
    EXPECT_TRUE(technical_visibility(a.root, true, true, regleur).empty());
    EXPECT_TRUE(vus.empty());
    EXPECT_FALSE(fs::exists(a.root / ".show-technical-files"));
}

TEST(ProgrammeRangement, LigneDeCommande) {
    const std::string programme = std::string(VISTREL_BUILD_DIR) + "/vistrel_layout";
    // Two options that contradict each other and an unknown one end alike: exit code 2, with the
    // usage on the error output.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--show-technical", "--hide-technical"}, {"--autre"}}) {
        std::vector<std::string> argv{programme};
        argv.insert(argv.end(), args.begin(), args.end());
        essai::Enfant e(argv, {});
        EXPECT_EQ(e.attendre(essai::BORNE_S), 2);
        EXPECT_NE(e.erreurs().find("usage: vistrel_layout"), std::string::npos);
    }
    essai::Enfant aide({programme, "--help"}, {});
    EXPECT_EQ(aide.attendre(essai::BORNE_S), 0);
    EXPECT_NE(aide.sortie().find("Rangement local de Tessarine Studio"), std::string::npos);

    Arbre b;
    b.poser("cameras.json=A");
    b.poser("tools/t=T");
    fs::create_directories(b.root / "donnees");
    // With the data folder's engine lock free and nothing on the web port, the tidy-up runs.
    if (app_running()) GTEST_SKIP() << "un moteur sert 127.0.0.1:8137 sur cette machine";
    // The tidy-up is called in this process so that it can be pointed at the test's tree and its
    // standard output captured.
    testing::internal::CaptureStdout();
    EXPECT_EQ(programme_rangement({}, b.root), 0);
    // The two files are cameras.json, bound for the data folder, and tools/t, bound for the
    // archive.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rangement termine : 2 fichiers repris, sans ecrasement.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(programme_rangement({"--hide-technical"}, b.root), 0);
    // The tree is already tidy by now, so the second call has no move to report and prints
    // nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Amorce, VerificationDuSysteme) {
    // Builds the three answers the check asks for: translation, system version and processor name.
    // With panne set, the version query throws instead of answering.
    const auto q = [](bool rosetta, std::optional<std::vector<int>> v, bool panne = false) {
        return QuestionsMac{[=] { return rosetta; },
                            [=]() -> std::optional<std::vector<int>> {
                                if (panne) throw vistrel::ErreurValeur("illisible");
                                return v;
                            },
                            [] { return std::string("x86_64"); }};
    };
    // Turns the outcome into text so that it can be compared directly: the refusal's message, or
    // an empty string when the system is accepted.
    const auto refus = [](const QuestionsMac& qm) -> std::string {
        try {
            verifier_interpreteur(qm);
        } catch (const SetupError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refus(q(false, std::vector<int>{13, 6, 1})),
              "macOS 14 Sonoma ou plus récent requis (trouvé 13.6.1). Mettez à jour macOS, puis relancez.");
    // A version of one component is enough: {14} passes without a minor number.
    for (const auto& v : std::vector<std::vector<int>>{{14}, {14, 0}, {14, 5}, {15}}) EXPECT_EQ(refus(q(false, v)), "");
    // An unknown version is accepted rather than refused.
    EXPECT_EQ(refus(q(false, std::nullopt)), "");
    const std::string rosetta = refus(q(true, std::vector<int>{13}));  // translation comes first
    EXPECT_EQ(rosetta.rfind("Ce moteur est une version Intel (x86_64) qui tourne sous Rosetta.", 0), 0u) << rosetta;
    // The ending is exactly 16 single-byte characters, so the substr cuts at its comma.
    EXPECT_EQ(rosetta.substr(rosetta.size() - 16), ", puis relancez.");
    EXPECT_EQ(refus(q(true, std::nullopt, true)), "");  // a failing query voids both answers
    EXPECT_EQ(refus({}), "");  // this machine
    testing::internal::CaptureStdout();
    // The prefix and the line end are printed even for an empty message.
    status("");
    status("Vérification");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[VISTREL_SETUP] \n[VISTREL_SETUP] Vérification\n");
}

TEST(Amorce, DemarrageDepuisLesSources) {
    Arbre a;
    // nullopt means there is nothing to report and start-up may go on; a number is an exit code.
    EXPECT_EQ(demarrage_depuis_les_sources(a.repo / "build"), std::nullopt);  // not the source layout
    // A refusal of the tidy-up, as the engine prints it.
    a.poser("studio.json=S");
    a.poser(D + "studio.json=T");
    testing::internal::CaptureStdout();
    // The conflict does not escape as an exception: it is printed on standard output behind the
    // setup prefix and becomes exit code 2, with the old file still in place.
    EXPECT_EQ(demarrage_depuis_les_sources(a.root), 2);
    const std::string sortie = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sortie.rfind("[VISTREL_SETUP] ERROR : ", 0), 0u) << sortie;
    EXPECT_TRUE(fs::exists(a.repo / "studio.json"));
}
