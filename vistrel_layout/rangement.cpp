/*
 * Moves the files of an older checkout layout to their present places without replacing an
 * existing one. migrate takes the layout lock, lists what is out of place, refuses if the engine
 * runs, and has Plan decide every move before the first is made; a conflict found while planning
 * thus leaves the files where they were. Identical duplicates and leftovers go to a dated archive
 * folder under .rangement. technical_visibility separately hides or shows technical entries, and
 * programme_rangement is the command line over both.
 */
#include "vistrel_layout/rangement.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel_layout {

namespace {

using vistrel::ErreurExecution;
using vistrel::ErreurOS;

// Present, a link counting even when its target is missing.
bool existe(const fs::path& p) {
    std::error_code ec;
    // A status that cannot be read, for lack of permission for instance, counts as absent.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool lien(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// Looks at the entry itself: a link to a folder is not a real folder, so the planner does not
// descend through it.
bool vrai_dossier(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

bool vrai_fichier(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The folder's entries in the order the system lists them; a listing error is the system's.
std::vector<fs::path> entrees(const fs::path& dossier) {
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::directory_iterator it(dossier, ec), fin; it != fin; it.increment(ec)) {
        if (ec) break;
        r.push_back(it->path());
    }
    // An error turns the iterator into the end one, so only this test tells a failed listing from
    // a finished one.
    if (ec) vistrel::lever_errno(ec.value(), dossier.string());
    return r;
}

// The system's order varies; sorting makes the plan the same for the same contents.
std::vector<fs::path> triees(std::vector<fs::path> v) {
    std::sort(v.begin(), v.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return v;
}

// Only the last component is matched. With no flag set, "*" also matches a leading dot.
bool motif(const fs::path& p, const std::string& m) { return ::fnmatch(m.c_str(), p.filename().c_str(), 0) == 0; }

// Same bytes over the whole content.
bool memes_octets(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa) vistrel::lever_errno(errno ? errno : EIO, a.string());
    if (!fb) vistrel::lever_errno(errno ? errno : EIO, b.string());
    char ba[65536], bb[65536];
    while (true) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        const auto na = fa.gcount(), nb = fb.gcount();
        // Both reads ask for a full block, so unequal counts mean unequal lengths.
        if (na != nb || !std::equal(ba, ba + na, bb)) return false;
        if (na == 0) return true;
    }
}

// Whether `p` is `base` or lies below it, by the names.
bool dans(const fs::path& p, const fs::path& base) {
    // Compared by whole components: /a/bc is not in /a/b, as a text prefix test would claim.
    auto ip = p.begin();
    for (auto ib = base.begin(); ib != base.end(); ++ib, ++ip) {
        if (ip == p.end() || *ip != *ib) return false;
    }
    return true;
}

fs::path resolu(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

}  // namespace

// Renames without ever replacing; a file system without the exclusive rename gets a link then
// an unlink, which refuse an existing destination the same way. EEXIST when it is taken.
int renommer_sans_ecraser(const fs::path& source, const fs::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes say that the exclusive rename is not supported; any other one, EEXIST
    // included, is the answer itself.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A folder cannot be hard-linked, which suits Plan: it breaks folders down and moves only
    // their entries. Until the unlink both names lead to the same file, so a stop in between loses
    // no content.
    if (::link(source.c_str(), destination.c_str()) != 0) return errno;
    if (::unlink(source.c_str()) != 0) return errno;
    return 0;
}

MigrationLock::MigrationLock(const fs::path& root) {
    const fs::path chemin = root / ".layout.lock";
    fd_ = ::open(chemin.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) vistrel::lever_errno(errno, chemin.string());
    // The destructor does not run when the constructor throws, so each failure closes the
    // descriptor here. The code travels as an argument because close may overwrite errno.
    const auto fermer = [this](int code) {
        ::close(fd_);
        fd_ = -1;
        return code;
    };
    // Does not wait: a second launch is refused at once, with the system error attached as the
    // cause.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int code = fermer(errno);
        ErreurExecution refus("Un autre lancement prépare déjà les dossiers. Réessayez ensuite.");
        refus.avec_cause(vistrel::erreur_errno(code, chemin.string()));
        throw refus;
    }
    // The file's one byte is written by the holder only: two launches opening the new file at
    // once would otherwise both append it.
    const off_t fin = ::lseek(fd_, 0, SEEK_END);
    if (fin < 0) vistrel::lever_errno(fermer(errno), chemin.string());
    if (fin == 0 && ::write(fd_, "0", 1) != 1) vistrel::lever_errno(fermer(errno ? errno : EIO), chemin.string());
    if (::lseek(fd_, 0, SEEK_SET) < 0) vistrel::lever_errno(fermer(errno), chemin.string());
}

MigrationLock::~MigrationLock() {
    // The lock file itself stays on disk. Removing it could let two launches hold locks on two
    // different files of the same name.
    if (fd_ < 0) return;
    ::lseek(fd_, 0, SEEK_SET);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

bool full_repository(const fs::path& root) {
    if (!source_layout(root)) return false;
    const fs::path repo = repository(root);
    // .git may be a folder or a file, but neither it nor VERSION may be a link.
    return existe(repo / ".git") && !lien(repo / ".git") && existe(repo / "VERSION") && !lien(repo / "VERSION");
}

#ifdef __APPLE__
void _set_mac_hidden(const fs::path& path, bool hidden) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) vistrel::lever_errno(errno, path.string());
    // Only the hidden bit changes, on the entry itself and not on a link's target; the call is
    // skipped when the bit already has the wanted value.
    const unsigned voulu = hidden ? (st.st_flags | UF_HIDDEN) : (st.st_flags & ~static_cast<unsigned>(UF_HIDDEN));
    if (voulu != st.st_flags && ::lchflags(path.c_str(), voulu) != 0) vistrel::lever_errno(errno, path.string());
}
#endif

#ifdef _WIN32
void _set_windows_hidden(const fs::path& path, bool hidden) {
    const DWORD avant = ::GetFileAttributesW(path.c_str());
    if (avant == INVALID_FILE_ATTRIBUTES) throw ErreurOS("[WinError " + std::to_string(::GetLastError()) + "]");
    // Other attributes are kept, and nothing is written when the hidden one is already right.
    const DWORD voulu = hidden ? (avant | FILE_ATTRIBUTE_HIDDEN) : (avant & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    if (voulu != avant && !::SetFileAttributesW(path.c_str(), voulu))
        throw ErreurOS("[WinError " + std::to_string(::GetLastError()) + "]");
}
#endif

std::vector<std::string> technical_visibility(const fs::path& root, std::optional<bool> show,
                                              std::optional<bool> windows, Masqueur setter) {
#ifdef _WIN32
    constexpr bool hote_windows = true;
#else
    constexpr bool hote_windows = false;
#endif
#ifdef __APPLE__
    constexpr bool hote_mac = true;
#else
    constexpr bool hote_mac = false;
#endif
    const bool win = windows.value_or(hote_windows);
    // A caller who gives `windows` settles the platform alone: false there switches the Mac branch
    // off too, and the function returns with nothing done.
    const bool mac = windows ? false : hote_mac;
    if (!full_repository(root) || !(win || mac)) return {};
    const fs::path marqueur = root / ".show-technical-files";
    // The choice is remembered as a marker file: true creates or touches it, false removes it, and
    // an empty value leaves the last choice in force.
    if (show == true) {
        const int fd = ::open(marqueur.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) vistrel::lever_errno(errno, marqueur.string());
        const int rc = ::futimens(fd, nullptr);
        // Saved before close, which may change errno.
        const int code = errno;
        ::close(fd);
        if (rc != 0) vistrel::lever_errno(code, marqueur.string());
    } else if (show == false) {
        if (::unlink(marqueur.c_str()) != 0 && errno != ENOENT) vistrel::lever_errno(errno, marqueur.string());
    }
    // Read back from the disk, so entries are hidden by default, whenever no marker exists.
    const bool hidden = !existe(marqueur);
    if (!setter) {
#ifdef _WIN32
        if (win) setter = _set_windows_hidden;
#endif
#ifdef __APPLE__
        if (!win) setter = _set_mac_hidden;
#endif
        // Reached when the requested platform is not the host's: each entry then raises ENOTSUP
        // instead of seeming to be done.
        if (!setter) setter = [](const fs::path& p, bool) { vistrel::lever_errno(ENOTSUP, p.string()); };
    }
    std::vector<std::string> echecs;
    const fs::path repo = repository(root);
    for (const auto& nom : TECHNICAL_NAMES) {
        const fs::path p = repo / nom;
        if (!existe(p) || lien(p)) continue;  // a link is never followed nor changed
        // One refused entry does not stop the others; its name is returned for the caller to show.
        try {
            setter(p, hidden);
        } catch (const ErreurOS&) {
            echecs.push_back(nom);
        } catch (const std::system_error&) {
            echecs.push_back(nom);
        }
    }
    return echecs;
}

bool moteur_en_marche(const fs::path& data) {
    // Opened without O_CREAT: a missing file means that no engine holds it, and asking leaves no
    // trace.
    const int fd = ::open((data / ".moteur.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The exclusive request fails as long as a VerrouMoteur holds its shared lock. If it succeeds,
    // the close just below gives it back.
    const bool tenu = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return tenu;
}

// Two signs, either being enough: the port answers, or the lock in the data folder is held. The
// port is asked first, which can take up to 0.3 s.
bool engine_running(const fs::path& root) { return app_running() || moteur_en_marche(data_dir(root)); }

VerrouMoteur::VerrouMoteur(const fs::path& data) {
    fd_ = ::open((data / ".moteur.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Shared, so several holders can coexist. A failure is silent: fd_ stays at -1 and the object
    // holds nothing.
    if (fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

VerrouMoteur::~VerrouMoteur() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr const char* DOSSIER_INTERNE = ".rangement";

[[noreturn]] void refuser(const std::string& phrase) { throw ErreurExecution(phrase); }

// One tidy-up's plan: every move decided before the first one is made.
class Plan {
public:
    Plan(fs::path repo, fs::path data, fs::path archive, std::set<fs::path> archive_sources)
        : repo_(std::move(repo)),
          data_(std::move(data)),
          archive_(std::move(archive)),
          archive_sources_(std::move(archive_sources)) {}

    void plan(const fs::path& src, const fs::path& dst, bool archive_transfer = false) {
        // Files planned by an earlier call are skipped, so a broad folder can be planned after its
        // special cases: what they claimed is not moved twice.
        if (sources_.count(src) || !existe(src)) return;
        if (archive_sources_.count(src) && !archive_transfer) return;  // merged by its own step
        // Climbs from the destination while still inside the repository or the data folder. A link
        // on the way would send the files somewhere else.
        for (fs::path a = dst.parent_path(); !a.empty() && (dans(a, repo_) || dans(a, data_)); a = a.parent_path()) {
            if (lien(a)) refuser("Destination via un lien symbolique refusee : " + dst.string());
            // The root is its own parent; without this stop the climb would not end.
            if (a == a.parent_path()) break;
        }
        if (vrai_dossier(src)) {
            // Two real folders merge entry by entry; a folder cannot take the place of a file or a
            // link.
            if (existe(dst) && !vrai_dossier(dst)) refuser("Destination deja occupee : " + dst.string());
            // A file is already planned under this exact name.
            if (index_.count(dst)) refuser("Destination deja prevue : " + dst.string());
            directories_.insert(dst);
            empty_after_.insert(src);
            // The flag is not passed down, so an archive nested in this one is skipped here and
            // handled by its own call.
            for (const auto& e : triees(entrees(src))) plan(e, dst / e.filename());
            return;
        }
        std::optional<fs::path> occupant;
        // A destination can be taken by an earlier planned move, not yet on disk. The file to
        // compare with is then that move's source.
        if (auto it = index_.find(dst); it != index_.end()) occupant = targets_[it->second].second;
        else if (existe(dst)) occupant = dst;
        if (!occupant) {
            if (directories_.count(dst)) conflit(src, dst);
            ajouter(src, dst);
            return;
        }
        // Only two real files with the same bytes are duplicates; anything else is a conflict and
        // stops the whole plan.
        if (lien(src) || lien(*occupant) || !vrai_fichier(src) || !vrai_fichier(*occupant) ||
            !memes_octets(src, *occupant))
            conflit(src, dst);
        // The duplicate is set aside, not deleted: a <repo>/cameras.json equal to the one in the
        // data folder goes to <archive>/doublons/cameras.json.
        const fs::path doublon = archive_ / "doublons" / src.lexically_relative(repo_);
        if (existe(doublon) || index_.count(doublon)) refuser("Archive deja occupee : " + doublon.string());
        ajouter(src, doublon);
    }

    void vider_apres(const fs::path& dossier) { empty_after_.insert(dossier); }

    Deplacements deplacements() const {
        Deplacements r;
        for (const auto& [dst, src] : targets_) r.emplace_back(src, dst);
        return r;
    }

    // The moves in planning order, then the folders, then the emptied sources removed.
    void executer(const fs::path& interne) {
        // The archive may hold camera passwords and stream keys: never in version control.
        bool sous_interne = false;
        for (const auto& [dst, src] : targets_) sous_interne = sous_interne || dans(dst, interne);
        for (const auto& d : directories_) sous_interne = sous_interne || dans(d, interne);
        // Done before the moves, because their create_directories would create this folder and the
        // test would then skip the .gitignore.
        if (sous_interne && !existe(interne)) {
            fs::create_directories(interne);
            std::ofstream(interne / ".gitignore") << "*\n";
        }
        for (const auto& [dst, src] : targets_) {
            fs::create_directories(dst.parent_path());
            // Nothing is rolled back: moves already made stand, and the sources still waiting
            // remain in place for the next run.
            if (const int code = renommer_sans_ecraser(src, dst)) {
                if (code == EEXIST) refuser("Destination apparue pendant le rangement : " + dst.string());
                vistrel::lever_errno(code, src.string());
            }
        }
        // Covers the folders that no file brought into being, so an empty source folder is kept at
        // its destination.
        for (const auto& d : directories_) fs::create_directories(d);
        std::vector<fs::path> vider(empty_after_.begin(), empty_after_.end());
        // Deepest first, since a parent can be removed only once its children are gone.
        std::stable_sort(vider.begin(), vider.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
        });
        for (const auto& d : vider) {
            // rmdir takes only empty folders. One that still holds something, such as logiciel
            // with its .venv, is kept without an error.
            if (::rmdir(d.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
                vistrel::lever_errno(errno, d.string());
        }
    }

private:
    [[noreturn]] static void conflit(const fs::path& src, const fs::path& dst) {
        refuser("Deux versions differentes existent : " + src.string() + " et " + dst.string() +
                ". Aucun fichier n'a ete remplace.");
    }
    void ajouter(const fs::path& src, const fs::path& dst) {
        // Records the position before the append: the new move will sit at the current size.
        index_[dst] = targets_.size();
        targets_.emplace_back(dst, src);
        sources_.insert(src);
    }

    const fs::path repo_, data_, archive_;
    const std::set<fs::path> archive_sources_;
    std::vector<std::pair<fs::path, fs::path>> targets_;  // (destination, source), planning order
    // Destination to its position in targets_, for finding who already claimed a place.
    std::map<fs::path, std::size_t> index_;
    std::set<fs::path> sources_;
    std::set<fs::path> directories_;
    // Source folders to remove at the end if nothing is left in them.
    std::set<fs::path> empty_after_;
};

}  // namespace

Deplacements migrate(const fs::path& root_donne, OptionsRangement options) {
    const fs::path root = filesystem_path(root_donne.string());
    // Outside the source layout, or in a copy of the application folder alone, nothing is
    // tidied: such a copy must never touch the folder that contains it.
    if (!full_repository(root)) return {};
    const fs::path repo = repository(root);
    const fs::path data = filesystem_path(data_dir(root).string());
    const fs::path interne = repo / DOSSIER_INTERNE;
    const fs::path old_software = repo / "logiciel";
    const fs::path archive_base = interne / "anciens-fichiers";
    const fs::path old_archives = repo / "interne" / "anciens-fichiers";
    const auto running = options.running ? options.running : [root] { return engine_running(root); };
    // Taken before the first listing and held until return, so no other launch changes the tree
    // between plan and moves.
    MigrationLock verrou(root);

    std::vector<std::pair<fs::path, fs::path>> candidats;
    // Settings and media move only when the data folder is the checkout's own. With a data folder
    // set elsewhere, those in the repository are left alone.
    if (resolu(data) == resolu(root / "donnees")) {
        candidats.emplace_back(repo / "donnees", data);
        const auto liste = entrees(repo);
        for (const char* nom : {"cameras.json", "studio.json", "streaming.json", "profiles.json", "identities.json",
                                "web-access.key"}) {
            candidats.emplace_back(repo / nom, data / nom);
            // Set-aside copies follow their file: "cameras.json.corrompu-1" keeps its name in the
            // data folder.
            for (const auto& e : liste)
                if (motif(e, std::string(nom) + ".corrompu*")) candidats.emplace_back(e, data / e.filename());
        }
        for (const char* nom : {"projects", "captures", "logs"}) candidats.emplace_back(repo / nom, data / nom);
        candidats.emplace_back(old_software / "logs", data / "logs");
    }
    // logiciel comes before the repository, so when both hold the same file its copy takes the
    // place and the other becomes the duplicate.
    for (const fs::path& base : {old_software, repo}) {
        candidats.emplace_back(base / "models", root / "models");
        candidats.emplace_back(base / "electron" / "node_modules", root / "electron" / "node_modules");
        const auto liste = fs::is_directory(base) ? triees(entrees(base)) : std::vector<fs::path>{};
        for (const char* m : {"yolo*.pt", "*.local.yaml"})
            for (const auto& e : liste)
                if (motif(e, m)) candidats.emplace_back(e, root / e.filename());
    }
    // Most old places do not exist. Dropping them keeps the test below from refusing a running
    // engine when there is nothing to move.
    std::erase_if(candidats, [](const auto& c) { return !existe(c.first); });
    std::vector<fs::path> restes;
    for (const auto& nom : LEGACY_FOLDERS)
        if (existe(repo / nom)) restes.push_back(repo / nom);
    std::vector<fs::path> reliquats;
    if (fs::is_directory(old_software))
        for (const auto& e : entrees(old_software))
            if (e.filename() != ".venv") reliquats.push_back(e);
    // running() comes last in the condition: its port query is spared on an already tidy checkout.
    if ((!candidats.empty() || !restes.empty() || !reliquats.empty()) && running())
        refuser("Fermez Tessarine Studio avant le rangement, puis relancez.");

    std::set<fs::path> archive_sources;
    if (existe(old_archives)) archive_sources.insert(old_archives);
    for (const fs::path& base : {old_archives, archive_base}) {
        if (!vrai_dossier(base)) continue;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(base, ec), fin; it != fin; it.increment(ec)) {
            if (ec) vistrel::lever_errno(ec.value(), base.string());
            const fs::path& p = it->path();
            // An archive may itself contain an older one, as in
            // rangement-1/interne/anciens-fichiers. Each is listed so that its contents rise to
            // archive_base instead of nesting deeper.
            if (p.filename() == "anciens-fichiers" && p.parent_path().filename() == "interne" && !lien(p))
                archive_sources.insert(p);
        }
        if (ec) vistrel::lever_errno(ec.value(), base.string());
    }
    // Needed apart from the first test: archives nested under .rangement are found only by this
    // search.
    if (!archive_sources.empty() && running())
        refuser("Fermez Tessarine Studio avant la reprise des anciennes archives.");

    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The nanosecond count gives each run its own folder, created only if something goes into it.
    const fs::path archive = archive_base / ("rangement-" + std::to_string(ns));
    Plan plan(repo, data, archive, archive_sources);
    std::vector<fs::path> anciennes(archive_sources.begin(), archive_sources.end());
    // Deepest first, then by name, so the order does not depend on the listing.
    std::sort(anciennes.begin(), anciennes.end(), [](const fs::path& a, const fs::path& b) {
        const auto da = std::distance(a.begin(), a.end()), db = std::distance(b.begin(), b.end());
        return da != db ? da > db : a.string() < b.string();
    });
    for (const auto& a : anciennes) plan.plan(a, archive_base, true);
    // Must precede the leftovers: electron/node_modules is claimed for the new place here, then
    // the rest of electron goes to the archive.
    for (const auto& [src, dst] : candidats) plan.plan(src, dst);
    for (const auto& r : restes) plan.plan(r, archive / r.filename());
    for (const auto& r : reliquats) plan.plan(r, archive / "logiciel" / r.filename());
    if (fs::is_directory(old_software)) plan.vider_apres(old_software);
    Deplacements faits = plan.deplacements();
    // Called with the full plan before any move; if it throws, no file has changed place.
    if (options.apres_plan) options.apres_plan(faits);
    plan.executer(interne);
    return faits;
}

int programme_rangement(const std::vector<std::string>& arguments, const fs::path& root) {
    const char* usage = "usage: vistrel_layout [-h] [--show-technical | --hide-technical]";
    bool montrer = false, cacher = false;
    for (const auto& a : arguments) {
        if (a == "-h" || a == "--help") {
            std::cout << usage << "\n\nRangement local de Tessarine Studio\n\noptions:\n"
                      << "  -h, --help        show this help message and exit\n"
                      << "  --show-technical\n  --hide-technical\n"
                      << std::flush;
            return 0;
        }
        if (a == "--show-technical") montrer = true;
        else if (a == "--hide-technical") cacher = true;
        else {
            std::cerr << usage << "\nvistrel_layout: error: unrecognized arguments: " << a << std::endl;
            return 2;
        }
    }
    if (montrer && cacher) {
        std::cerr << usage << "\nvistrel_layout: error: argument --hide-technical: not allowed with argument --show-technical"
                  << std::endl;
        return 2;
    }
    try {
        // Tidying is the action without options; the two switches only change visibility.
        if (!montrer && !cacher) {
            const auto repris = migrate(root);
            if (!repris.empty())
                std::cout << "Rangement termine : " << repris.size() << " fichiers repris, sans ecrasement." << std::endl;
        }
        // Left empty without a switch, which reapplies the remembered choice.
        std::optional<bool> show;
        if (montrer) show = true;
        if (cacher) show = false;
        const auto echecs = technical_visibility(root, show);
        // Entries that could not be changed are reported, but the exit code stays 0.
        if (!echecs.empty()) {
            std::string liste;
            for (const auto& n : echecs) liste += (liste.empty() ? "" : ", ") + n;
            std::cout << "Affichage technique conserve pour : " << liste << std::endl;
        }
    } catch (const ErreurExecution& e) {
        std::cout << "Rangement interrompu : " << e.what() << std::endl;
        return 2;
    } catch (const ErreurOS& e) {
        std::cout << "Rangement interrompu : " << e.what() << std::endl;
        return 2;
    } catch (const fs::filesystem_error& e) {
        std::cout << "Rangement interrompu : " << e.what() << std::endl;
        return 2;
    }
    return 0;
}

}  // namespace vistrel_layout
