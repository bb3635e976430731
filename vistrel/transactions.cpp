#include "vistrel/transactions.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/store.hpp"

namespace vistrel::transactions {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.transactions"); }

// Held by grouped writes and repairs; re-entrant because a grouped write runs the repair first.
std::recursive_mutex& verrou() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

std::mutex& verrou_trace() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const essai::Trace>& trace_courante() {
    static auto* t = new std::shared_ptr<const essai::Trace>;
    return *t;
}

void tracer(std::string_view evenement, const fs::path& chemin) {
    std::shared_ptr<const essai::Trace> t;
    {
        std::lock_guard l(verrou_trace());
        t = trace_courante();
    }
    if (t) (*t)(evenement, chemin);
}

fs::path resoudre_donnees() { return fs::weakly_canonical(fs::absolute(store::data_dir())); }

std::string partie_aleatoire() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string s;
    for (int i = 0; i < 8; ++i) s += alphabet[gen() % (sizeof alphabet - 1)];
    return s;
}

// A rename or a new file is durable only once its folder is flushed.
void synchroniser_dossier(const fs::path& dossier) {
    const fs::path d = dossier.empty() ? fs::path(".") : dossier;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) lever_errno(errno, d.string());
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) lever_errno(e, d.string());
    tracer("synchro-dossier", d);
}


// Replaces `path` by `contenu` in one step, flushed to the disk with its folder.
void _remplacer(const fs::path& path, const std::string& contenu) {
    const fs::path dossier = path.parent_path();
    store::dossier_prive(dossier);
    fs::path tmp;
    int fd = -1;
    for (int essai = 0; essai < 100; ++essai) {
        tmp = dossier / (path.filename().string() + "." + partie_aleatoire() + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) lever_errno(errno, tmp.string());
    try {
        std::size_t fait = 0;
        while (fait < contenu.size()) {
            ssize_t n = ::write(fd, contenu.data() + fait, contenu.size() - fait);
            if (n < 0) {
                if (errno == EINTR) continue;
                lever_errno(errno, tmp.string());
            }
            fait += static_cast<std::size_t>(n);
        }
        synchroniser(fd);
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) lever_errno(errno, tmp.string());
        if (::rename(tmp.c_str(), path.c_str()) != 0) lever_errno(errno, path.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    tracer("renomme", path);
    synchroniser_dossier(dossier);
}

// A group whose own files are missing or damaged: no later attempt can repair it.
class GroupeIrreparable : public ErreurValeur {
public:
    using ErreurValeur::ErreurValeur;
};

// A lack of resources passes; any other failure to read the group's own files does not.
bool passager(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM || code == EAGAIN || code == EINTR; }

// Reads a file of the transaction folder itself.
std::string lire_propre(const fs::path& chemin) {
    try {
        return store::lire_octets(chemin);
    } catch (const ErreurOS& e) {
        if (passager(e.code_errno())) throw;
        throw GroupeIrreparable(e.what());
    }
}

// A manifest entry's relative path, refused when it could leave the data folder.
fs::path chemin_relatif(const Json& entree) {
    const Json* c = entree.is_object() && entree.contains("chemin") ? &entree["chemin"] : nullptr;
    if (!c || !c->is_string()) throw GroupeIrreparable("Entrée de manifeste invalide");
    fs::path rel(c->get<std::string>());
    bool invalide = rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory();
    for (const auto& composant : rel)
        if (composant == "..") invalide = true;
    if (invalide) throw GroupeIrreparable("Chemin de récupération invalide");
    return rel;
}

// The name of a file inside the transaction folder: a bare name, nothing above it.
std::string nom_dans_dossier(const Json& entree, const char* cle) {
    const Json* n = entree.contains(cle) ? &entree[cle] : nullptr;
    if (!n || !n->is_string()) throw GroupeIrreparable("Entrée de manifeste invalide");
    const std::string nom = n->get<std::string>();
    if (nom.empty() || nom == "." || nom == ".." || nom.find('/') != std::string::npos)
        throw GroupeIrreparable("Chemin de récupération invalide");
    return nom;
}

void _restaurer(const fs::path& root, const fs::path& dossier, const Json& fichiers) {
    if (!fichiers.is_array()) throw GroupeIrreparable("Manifeste invalide : une liste est attendue");
    for (const auto& entree : fichiers) {
        const fs::path cible = root / chemin_relatif(entree);
        const Json* existant = entree.contains("existant") ? &entree["existant"] : nullptr;
        if (!existant || !existant->is_boolean()) throw GroupeIrreparable("Entrée de manifeste invalide");
        if (existant->get<bool>()) {
            _remplacer(cible, lire_propre(dossier / nom_dans_dossier(entree, "copie")));
        } else {
            std::error_code ec;
            bool retire = fs::remove(cible, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("suppression", cible, ec);
            if (retire) synchroniser_dossier(cible.parent_path());
        }
    }
}

constexpr char SUFFIXE_FINI[] = ".fini";

bool est_fini(const std::string& nom) {
    const std::string_view n(nom);
    return n.size() > sizeof SUFFIXE_FINI - 1 && n.substr(n.size() - (sizeof SUFFIXE_FINI - 1)) == SUFFIXE_FINI;
}

// Empties and removes a folder already named as finished; false when something stays.
bool vider_fini(const fs::path& dossier) {
    std::error_code ec;
    bool tout = true;
    std::vector<fs::path> contenu;
    for (fs::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) contenu.push_back(it->path());
    if (ec) return false;
    for (const auto& p : contenu) {
        if (fs::is_directory(fs::symlink_status(p, ec)) && !vider_fini(p)) {
            tout = false;
            continue;
        }
        if (fs::remove(p, ec); ec) {
            tout = false;
            continue;
        }
        tracer("supprime", p);
    }
    if (!tout || (fs::remove(dossier, ec), ec)) return false;
    tracer("supprime", dossier);
    return true;
}

// Deletes a transaction folder so that a stop at any instant leaves either the whole folder or
// one the repair reads as finished: it is renamed (and the rename made durable) before any of
// its files goes. Throws only when the rename fails; the folder is then untouched.
void effacer_dossier(const fs::path& dossier) {
    fs::path fini = dossier;
    fini += SUFFIXE_FINI;
    if (::rename(dossier.c_str(), fini.c_str()) != 0) {
        int e = errno;
        // A name reused by mkdtemp may meet the remains of an older finished folder.
        if ((e == EEXIST || e == ENOTEMPTY) && vider_fini(fini) && ::rename(dossier.c_str(), fini.c_str()) == 0) e = 0;
        if (e != 0) lever_errno(e, dossier.string());
    }
    tracer("renomme", fini);
    synchroniser_dossier(fini.parent_path());
    vider_fini(fini);
}

// Repairs one transaction folder. GroupeIrreparable when the folder can never be repaired;
// any other error leaves it committed for a later attempt.
void reparer(const fs::path& D, const fs::path& dossier) {
    if (!fs::exists(dossier / "manifest.json")) {
        // The group never reached its replacements; a folder that stays is harmless.
        std::error_code ec;
        fs::remove_all(dossier, ec);
        return;
    }
    Json manifeste;
    try {
        manifeste = lire_json(lire_propre(dossier / "manifest.json"));
    } catch (const GroupeIrreparable&) {
        throw;
    } catch (const ErreurOS&) {
        throw;
    } catch (const std::exception& e) {
        throw GroupeIrreparable(e.what());
    }
    if (fs::exists(dossier / "termine")) {
        // Every target holds its new content: a folder that cannot go yet is only clutter.
        try {
            effacer_dossier(dossier);
        } catch (const std::exception&) {
        }
        return;
    }
    _restaurer(D, dossier, manifeste);
    effacer_dossier(dossier);
}

bool est_mis_de_cote(const std::string& nom) { return nom.find(".corrompu") != std::string::npos; }

void mettre_de_cote(const fs::path& dossier, const std::exception& e) {
    const std::string raison = tronquer(premiere_ligne_erreur(e), 160);
    std::string message;
    try {
        fs::path cote = store::mettre_de_cote(dossier);
        message = "Écriture groupée irréparable (" + raison + ") — dossier mis de côté dans " + cote.filename().string();
    } catch (const std::exception& e2) {
        message = "Écriture groupée irréparable (" + raison + ") — dossier " + dossier.filename().string() +
                  " laissé en place : " + premiere_ligne_erreur(e2);
    }
    log().error("%s", message);
    store::appeler_crochet(message);
}

struct NonRepare {
    fs::path dossier;
    std::exception_ptr erreur;
};

// Repairs every leftover group; returns the first one that stays unrepaired after a passing
// error (it is kept for the next attempt), when there is one. `signaler` logs and reports it.
std::optional<NonRepare> reparer_tout(bool signaler) {
    const fs::path D = resoudre_donnees();
    std::lock_guard l(verrou());
    const fs::path base = D / "transactions";
    if (!fs::is_directory(base)) return std::nullopt;
    std::vector<fs::path> dossiers, finis;
    for (const auto& entree : fs::directory_iterator(base)) {
        const std::string nom = entree.path().filename().string();
        if (nom.rfind("camera-", 0) != 0 || est_mis_de_cote(nom)) continue;
        (est_fini(nom) ? finis : dossiers).push_back(entree.path());
    }
    for (const auto& f : finis) vider_fini(f);
    std::optional<NonRepare> premier;
    for (const auto& dossier : dossiers) {
        try {
            reparer(D, dossier);
        } catch (const GroupeIrreparable& e) {
            // One damaged group must not stop every later start: keep it aside for a person.
            mettre_de_cote(dossier, e);
        } catch (const std::exception& e) {
            // Kept whole: the next attempt restores every entry again.
            if (!premier) premier = NonRepare{dossier, std::current_exception()};
            if (signaler) {
                const std::string message = "Écriture groupée non réparée (" + tronquer(premiere_ligne_erreur(e), 160) +
                                            ") — dossier " + dossier.filename().string() +
                                            " gardé, nouvelle tentative au prochain démarrage";
                log().error("%s", message);
                store::appeler_crochet(message);
            }
        }
    }
    return premier;
}

}  // namespace

void synchroniser(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return;
#endif
    if (::fsync(fd) != 0) lever_errno(errno);
}

void recuperer_transactions() { reparer_tout(true); }

void ecrire_transaction(const Documents& documents) {
    const fs::path D = resoudre_donnees();
    std::lock_guard l(verrou());
    // A new group on top of an unrepaired one would be undone by its later repair.
    if (auto reste = reparer_tout(false)) {
        int code = 0;
        std::string raison = "?";
        try {
            std::rethrow_exception(reste->erreur);
        } catch (const ErreurOS& e) {
            code = e.code_errno();
            raison = premiere_ligne_erreur(e);
        } catch (const fs::filesystem_error& e) {
            code = e.code().value();
            raison = e.what();
        } catch (const std::exception& e) {
            raison = premiere_ligne_erreur(e);
        }
        throw ErreurOS("Écriture groupée refusée : la précédente (" + reste->dossier.filename().string() +
                           ") n'est pas encore réparée (" + raison + ")",
                       code);
    }

    const fs::path base = D / "transactions";
    store::dossier_prive(base);
    std::string modele = (base / "camera-XXXXXX").string();
    if (!::mkdtemp(modele.data())) lever_errno(errno, modele);
    const fs::path dossier(modele);
    synchroniser_dossier(base);

    Json entrees = Json::array();
    try {
        for (std::size_t i = 0; i < documents.size(); ++i) {
            const fs::path cible = fs::weakly_canonical(fs::absolute(documents[i].first));
            const fs::path rel = cible.lexically_relative(D);
            if (rel.empty() || rel == "." || *rel.begin() == "..")
                throw ErreurValeur("Fichier hors du dossier de données : " + documents[i].first.string());
            const std::string copie = std::to_string(i) + ".avant";
            const std::string nouvelle = std::to_string(i) + ".apres";
            if (fs::exists(cible)) _remplacer(dossier / copie, store::lire_octets(cible));
            _remplacer(dossier / nouvelle, ecrire_json(documents[i].second, FormeJson::fichier));
            Json entree = Json::object();
            entree["chemin"] = rel.generic_string();
            entree["copie"] = copie;
            entree["nouvelle"] = nouvelle;
            entree["existant"] = fs::exists(cible);
            entrees.push_back(std::move(entree));
        }
        tracer("phase", "copies");
        // Once the manifest is durable, the group is either finished or rolled back.
        _remplacer(dossier / "manifest.json", ecrire_json(entrees, FormeJson::compacte));
        tracer("phase", "manifeste");
        for (std::size_t i = 0; i < entrees.size(); ++i) {
            const auto& e = entrees[i];
            _remplacer(D / e["chemin"].get<std::string>(), store::lire_octets(dossier / e["nouvelle"].get<std::string>()));
            tracer("phase", "cible-" + std::to_string(i));
        }
        // Every replacement is flushed with its folder before the marker can claim them.
        synchroniser_dossier(dossier);
        tracer("phase", "avant-marqueur");
        _remplacer(dossier / "termine", "ok");
        tracer("phase", "termine");
    } catch (...) {
        std::exception_ptr erreur = std::current_exception();
        try {
            if (fs::exists(dossier / "manifest.json")) {
                _restaurer(D, dossier, entrees);
                effacer_dossier(dossier);
            }
            if (fs::exists(dossier) && !fs::exists(dossier / "manifest.json")) fs::remove_all(dossier);
        } catch (...) {
            // The folder stays committed: the next repair rolls the group back.
            erreur = std::current_exception();
        }
        std::rethrow_exception(erreur);
    }
    try {
        effacer_dossier(dossier);
    } catch (const std::exception&) {
        // Still finished on disk: the next repair deletes it.
    }
}

namespace essai {
void fixer_trace(Trace trace) {
    std::lock_guard l(verrou_trace());
    trace_courante() = trace ? std::make_shared<const Trace>(std::move(trace)) : nullptr;
}
}  // namespace essai

}  // namespace vistrel::transactions
