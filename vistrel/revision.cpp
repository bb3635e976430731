/*
 * Works out which build is running and where its interface files lie. A LecteurVersion first tries
 * the VERSION.json of an installed engine; when no candidate folder holds a readable one, it
 * describes the source checkout through git, or through the files under .git when git gives
 * nothing. Both readings are held in shared pointers and reused by later calls. The process has
 * one reader, fed by the path retenir_programme() stored, so that call must come before the first
 * revision() or be followed by _oublier() to have an effect.
 */
#include "vistrel/revision.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/paquet.hpp"
#include "vistrel/store.hpp"

#include "vistrel_layout/layout.hpp"

namespace vistrel {

namespace fs = std::filesystem;

fs::path UI_DIR() {
    fs::path pres = vistrel_layout::ROOT() / "ui";
    std::error_code ec;
    if (fs::is_directory(pres, ec)) return pres;
#ifdef VISTREL_SOURCE_DIR
    fs::path source = fs::path(VISTREL_SOURCE_DIR) / "ui";
    if (fs::is_directory(source, ec)) return source;
#endif
    // With neither folder present the installed location is still returned, so the path may name a
    // folder that does not exist.
    return pres;
}

double date_interface(const fs::path& dossier) {
    try {
        std::error_code ec;
        if (!fs::is_directory(dossier, ec)) return 0.0;
        double plus = 0.0;
        bool trouve = false;
        fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
        if (ec) return 0.0;
        for (fs::recursive_directory_iterator fin; it != fin; it.increment(ec)) {
            if (ec) return 0.0;
            std::error_code e2;
            if (!it->is_regular_file(e2)) continue;  // follows a link to its target
            auto t = fs::last_write_time(it->path(), e2);
            // One file whose date cannot be read, for instance deleted during the walk, makes the
            // whole answer 0.0 rather than a partial maximum.
            if (e2) return 0.0;
            // The file clock may count from another epoch than the system clock, so the time is
            // converted before its seconds are taken.
            auto systeme = std::chrono::file_clock::to_sys(t);
            double s = std::chrono::duration<double>(systeme.time_since_epoch()).count();
            // The flag lets the first file set the maximum whatever its sign: a lone file dated
            // before 1970 gives its negative time, not 0.0.
            if (!trouve || s > plus) plus = s;
            trouve = true;
        }
        return trouve ? plus : 0.0;
    } catch (...) {
        return 0.0;
    }
}

namespace {

// Every record starts with all six members, so readers find them even when a source fills only
// some.
Json record(std::string version, std::string origine) {
    return Json{{"version", std::move(version)}, {"commit", ""}, {"date", ""}, {"titre", ""},
                {"origine", std::move(origine)}, {"modifie", false}};
}

std::string lire_utf8(const fs::path& chemin) {
    std::string contenu = store::lire_octets(chemin);
    std::size_t ou = 0;
    // The error kind matters to callers: those that catch only ErreurOS let bad text through, and
    // it ends as an "illisible" record in revision().
    if (!utf8_valide(contenu, &ou))
        throw ErreurValeur("'utf-8' codec can't decode byte in position " + std::to_string(ou) + ": " + chemin.string());
    return contenu;
}

// The text form of a member; nothing when absent (null counts as absent).
std::optional<std::string> membre_texte(const Json& v, const char* nom) {
    if (!v.is_object()) throw ErreurType(std::string("'") + nom_genre(v) + "' n'a pas de membre " + nom);
    auto it = v.find(nom);
    if (it == v.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : texte_de(*it);
}

Json record_livre(const Json& v) {
    Json r = record(membre_texte(v, "version").value_or("?"), "livrée");
    r["commit"] = tronquer(membre_texte(v, "commit").value_or(""), 7);
    std::string date = tronquer(membre_texte(v, "created_at").value_or(""), 16);
    // After the cut to 16, "2026-01-02T10:00:00Z" is "2026-01-02T10:00" and becomes "2026-01-02
    // 10:00", the form git is asked for in _developpement().
    for (char& c : date) {
        if (c == 'T') c = ' ';
    }
    r["date"] = date;
    return r;
}

// Splits on the 0x1f separator and keeps empty fields: an empty line gives one empty field, so the
// result is never empty.
std::vector<std::string> morceaux(const std::string& ligne) {
    std::vector<std::string> champs;
    std::size_t debut = 0;
    for (;;) {
        const auto fin = ligne.find('\x1f', debut);
        champs.push_back(ligne.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut));
        if (fin == std::string::npos) break;
        debut = fin + 1;
    }
    return champs;
}

// Guards programme_lance, which is copied out under the lock so that paths are resolved without
// holding it.
std::mutex verrou_programme;
std::optional<fs::path> programme_lance;

}  // namespace

LecteurVersion::LecteurVersion(Sources sources) : sources_(std::move(sources)) {}

std::shared_ptr<const Json> LecteurVersion::revision() const {
    try {
        auto livree = livree_lue_.load();
        // Two kinds of null are in play: a null pointer means "not read yet", a pointer to a JSON
        // null means "looked, no usable file". The second is held too, so a VERSION.json added
        // later goes unseen until _oublier().
        if (!livree) {
            livree = _livree();
            livree_lue_.store(livree);
        }
        if (!livree->is_null()) return livree;
        const double maintenant = sources_.horloge->monotone().secondes();
        auto paire = dev_.load();
        // The start time is taken before git runs, so a slow reading uses up part of its own 5 s.
        // A reading begun at 100.0 still serves at 105.0 and is replaced after that.
        if (!paire || maintenant - paire->debut > _DEV_PERIODE_S) {
            paire = std::make_shared<const Paire>(Paire{maintenant, _developpement()});
            dev_.store(paire);
        }
        // The returned pointer shares ownership of the whole pair, so the record stays valid for
        // its holder after dev_ is replaced.
        return std::shared_ptr<const Json>(paire, &paire->record);
    } catch (const std::exception& e) {
        return std::make_shared<const Json>(record("?", "illisible (" + nom_type(e) + ")"));
    } catch (...) {
        return std::make_shared<const Json>(record("?", "illisible (Exception)"));
    }
}

void LecteurVersion::_oublier() {
    livree_lue_.store(nullptr);
    dev_.store(nullptr);
}

std::shared_ptr<const Json> LecteurVersion::_livree() const {
    for (const fs::path& dossier : sources_.candidats ? sources_.candidats() : std::vector<fs::path>{}) {
        const fs::path fichier = dossier / "VERSION.json";
        std::error_code ec;
        if (!fs::is_regular_file(fichier, ec)) continue;
        Json v;
        try {
            v = lire_json(lire_utf8(fichier));
        } catch (const std::exception&) {
            // An unreadable or malformed file only rules out its own folder.
            continue;
        }
        // A value that is not an object fails the whole call, the next candidate untried.
        return std::make_shared<const Json>(record_livre(v));
    }
    return std::make_shared<const Json>(nullptr);
}

Json LecteurVersion::_developpement() const {
    const fs::path depot = sources_.depot ? sources_.depot() : fs::path();
    std::string version;
    try {
        version = nettoyer(lire_utf8(depot / "VERSION"));
    } catch (const ErreurOS&) {
        version = __version__;
    }
    Json r = record(std::move(version), "développement");
    const auto log = _git(depot, {"log", "-1", "--format=%h%x1f%cd%x1f%s", "--date=format:%Y-%m-%d %H:%M"});
    if (log && !log->empty()) {
        auto champs = morceaux(*log);
        // One field is certain, so two more guarantee that indices 0 to 2 exist even when git's
        // line held no separator.
        champs.resize(champs.size() + 2);
        r["commit"] = champs[0];
        r["date"] = champs[1];
        r["titre"] = champs[2];
        const auto statut = _git(depot, {"status", "--porcelain", "--untracked-files=no"});
        // An empty answer means a clean tree and a missing one means git failed; both give false.
        r["modifie"] = statut && !statut->empty();
    } else {
        r["commit"] = _commit_sans_git(depot);
    }
    return r;
}

std::optional<std::string> _git(const fs::path& depot, const std::vector<std::string>& arguments) {
    std::vector<std::string> commande{"git", "-C", depot.string()};
    commande.insert(commande.end(), arguments.begin(), arguments.end());
    try {
        // An installed engine's folder may hold no repository: git must not answer for one above it.
        const auto r = executer_commande(commande, 3.0, std::nullopt, 1 << 20,
                                         {{"GIT_CEILING_DIRECTORIES", depot.parent_path().string()}});
        if (r.delai_depasse || r.code != 0) return std::nullopt;
        return nettoyer(decoder_remplacement(r.sortie));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string _commit_sans_git(const fs::path& depot) {
    const fs::path git = depot / ".git";
    try {
        const std::string tete = nettoyer(lire_utf8(git / "HEAD"));
        // A detached HEAD holds the commit itself instead of "ref: " and a branch name.
        if (!tete.starts_with("ref: ")) return tronquer(tete, 7);
        const std::string nom = tete.substr(5);
        std::error_code ec;
        // The loose file comes first because it is newer than a packed entry of the same name; git
        // looks in the same order.
        if (fs::is_regular_file(git / nom, ec)) return tronquer(nettoyer(lire_utf8(git / nom)), 7);
        const std::string empaquetees = lire_utf8(git / "packed-refs");
        std::size_t debut = 0;
        while (debut < empaquetees.size()) {
            auto fin = empaquetees.find('\n', debut);
            if (fin == std::string::npos) fin = empaquetees.size();
            std::string_view ligne(empaquetees.data() + debut, fin - debut);
            while (!ligne.empty() && (ligne.back() == '\r' || ligne.back() == ' ' || ligne.back() == '\t'))
                ligne.remove_suffix(1);
            // A line reads "<commit> <reference>". The leading space forces the whole name to
            // match, so "refs/heads/main" does not match a longer name ending the same way, and
            // the cut keeps the start of the commit.
            if (ligne.ends_with(" " + nom)) return tronquer(ligne, 7);
            debut = fin + 1;
        }
        return "";
    } catch (const ErreurOS&) {
        return "";
    }
}

void retenir_programme(const std::string& argv0) {
    std::optional<fs::path> p;
    std::error_code ec;
    // Made absolute at once, so a later change of working folder does not alter where the program
    // is looked for.
    if (!argv0.empty()) p = fs::absolute(argv0, ec);
    if (ec) p.reset();
    std::lock_guard l(verrou_programme);
    programme_lance = std::move(p);
}

std::vector<fs::path> _candidats_livres() {
    std::vector<fs::path> dossiers;
    std::optional<fs::path> programme;
    {
        std::lock_guard l(verrou_programme);
        programme = programme_lance;
    }
    std::error_code ec;
    if (programme) {
        // Links are followed, so a program started through a link in a bin folder is searched for
        // beside its real file.
        fs::path resolu = fs::weakly_canonical(*programme, ec);
        if (!ec) dossiers.push_back(resolu.parent_path());
    }
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) dossiers.push_back(exe.parent_path());
    return dossiers;
}

namespace {

// Never destroyed: a thread may still ask at the process's end.
LecteurVersion& lecteur() {
    static LecteurVersion* l = new LecteurVersion(LecteurVersion::Sources{
        .candidats = _candidats_livres,
        .depot = [] { return vistrel_layout::repository(); },
        .horloge = &horloge_systeme(),
    });
    return *l;
}

}  // namespace

Json revision() { return *lecteur().revision(); }

void _oublier() { lecteur()._oublier(); }

std::string texte(const Json& r) {
    std::string t = texte_ou(r, "version", "");
    const std::string commit = texte_ou(r, "commit", "");
    // The date is shown only along with a commit. Without one, version "1.2" with local changes
    // reads "1.2 (développement, modifications locales non commitées)".
    if (!commit.empty()) {
        t += " · commit " + commit;
        const std::string date = texte_ou(r, "date", "");
        if (!date.empty()) t += " du " + date;
    }
    t += " (" + texte_ou(r, "origine", "");
    auto m = r.find("modifie");
    if (m != r.end() && m->is_boolean() && m->get<bool>()) t += ", modifications locales non commitées";
    return t + ")";
}

std::string texte() { return texte(*lecteur().revision()); }

}  // namespace vistrel
