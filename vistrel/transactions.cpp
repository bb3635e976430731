#include "vistrel/transactions.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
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
    fs::create_directories(dossier);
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

// A manifest entry's relative path, refused when it could leave the data folder.
fs::path chemin_relatif(const Json& entree) {
    const Json* c = entree.is_object() && entree.contains("chemin") ? &entree["chemin"] : nullptr;
    if (!c || !c->is_string()) throw ErreurValeur("Entrée de manifeste invalide");
    fs::path rel(c->get<std::string>());
    bool invalide = rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory();
    for (const auto& composant : rel)
        if (composant == "..") invalide = true;
    if (invalide) throw ErreurValeur("Chemin de récupération invalide");
    return rel;
}

// The name of a file inside the transaction folder: a bare name, nothing above it.
std::string nom_dans_dossier(const Json& entree, const char* cle) {
    const Json* n = entree.contains(cle) ? &entree[cle] : nullptr;
    if (!n || !n->is_string()) throw ErreurValeur("Entrée de manifeste invalide");
    const std::string nom = n->get<std::string>();
    if (nom.empty() || nom == "." || nom == ".." || nom.find('/') != std::string::npos)
        throw ErreurValeur("Chemin de récupération invalide");
    return nom;
}

void _restaurer(const fs::path& root, const fs::path& dossier, const Json& fichiers) {
    if (!fichiers.is_array()) throw ErreurValeur("Manifeste invalide : une liste est attendue");
    for (const auto& entree : fichiers) {
        const fs::path cible = root / chemin_relatif(entree);
        const Json* existant = entree.contains("existant") ? &entree["existant"] : nullptr;
        if (!existant || !existant->is_boolean()) throw ErreurValeur("Entrée de manifeste invalide");
        if (existant->get<bool>()) {
            _remplacer(cible, store::lire_octets(dossier / nom_dans_dossier(entree, "copie")));
        } else {
            std::error_code ec;
            bool retire = fs::remove(cible, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("suppression", cible, ec);
            if (retire) synchroniser_dossier(cible.parent_path());
        }
    }
}

void reparer(const fs::path& D, const fs::path& dossier) {
    if (!fs::exists(dossier / "manifest.json")) {
        fs::remove_all(dossier);  // the group never reached its replacements
        return;
    }
    Json manifeste = lire_json(store::lire_octets(dossier / "manifest.json"));
    if (!fs::exists(dossier / "termine")) _restaurer(D, dossier, manifeste);
    fs::remove_all(dossier);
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

}  // namespace

void synchroniser(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return;
#endif
    if (::fsync(fd) != 0) lever_errno(errno);
}

void recuperer_transactions() {
    const fs::path D = resoudre_donnees();
    std::lock_guard l(verrou());
    const fs::path base = D / "transactions";
    if (!fs::is_directory(base)) return;
    std::vector<fs::path> dossiers;
    for (const auto& entree : fs::directory_iterator(base)) {
        const std::string nom = entree.path().filename().string();
        if (nom.rfind("camera-", 0) == 0 && !est_mis_de_cote(nom)) dossiers.push_back(entree.path());
    }
    for (const auto& dossier : dossiers) {
        try {
            reparer(D, dossier);
        } catch (const std::exception& e) {
            // One damaged group must not stop every later start: keep it aside for a person.
            mettre_de_cote(dossier, e);
        }
    }
}

void ecrire_transaction(const Documents& documents) {
    const fs::path D = resoudre_donnees();
    std::lock_guard l(verrou());
    recuperer_transactions();

    const fs::path base = D / "transactions";
    fs::create_directories(base);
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
                fs::remove_all(dossier);
            }
            if (fs::exists(dossier) && !fs::exists(dossier / "manifest.json")) fs::remove_all(dossier);
        } catch (...) {
            // The folder stays committed: the next repair rolls the group back.
            erreur = std::current_exception();
        }
        std::rethrow_exception(erreur);
    }
    std::error_code ec;
    fs::remove_all(dossier, ec);
}

namespace essai {
void fixer_trace(Trace trace) {
    std::lock_guard l(verrou_trace());
    trace_courante() = trace ? std::make_shared<const Trace>(std::move(trace)) : nullptr;
}
}  // namespace essai

}  // namespace vistrel::transactions
