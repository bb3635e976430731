/*
 * Keeps the list of clips of one folder, saves it to a JSON state file and applies changes to it
 * one request at a time. A request enters a bounded queue and its caller gets an Achevement;
 * passe(), on the catalogue's thread or through pas(), takes it out, applies it with _action(),
 * publishes a snapshot and then completes the Achevement, or ties it to that of a cut. Readers
 * load the shared snapshot pointer instead of the live rows. The mutex qm guards the queue and the
 * stop flag, while the rows, archives and rename journal rely on passes running one after another.
 * demarrer() comes before the first passe(), and terminer() comes last to fail what is still
 * queued.
 */
#include "vistrel/videos/catalogue.hpp"
#include "vistrel/commun/partage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"
#include "vistrel/videos/clips.hpp"

namespace vistrel::videos {

namespace fs = std::filesystem;

// The first completion wins: a later achever() or echouer() changes nothing. The follow-up is
// taken out under the lock but run after its release, because it may call fini() or resultat() on
// this object and m_ is not recursive.
void Achevement::achever(Json resultat) {
    std::function<void()> suite;
    {
        std::lock_guard l(m_);
        if (fini_) return;
        resultat_ = std::move(resultat);
        terminer(suite);
    }
    if (suite) suite();
}

// resultat() tells a failure from a success by erreur_ alone, so the pointer given here must not
// be null.
void Achevement::echouer(std::exception_ptr erreur) {
    std::function<void()> suite;
    {
        std::lock_guard l(m_);
        if (fini_) return;
        erreur_ = std::move(erreur);
        terminer(suite);
    }
    if (suite) suite();
}

// Called with m_ held. suite_ is emptied explicitly because a moved-from std::function has no
// specified content, and a leftover copy would keep its captures alive as long as this object.
void Achevement::terminer(std::function<void()>& suite) {
    fini_ = true;
    suite = std::move(suite_);
    suite_ = nullptr;
}

bool Achevement::fini() const {
    std::lock_guard l(m_);
    return fini_;
}

// Returns a copy, so the outcome can be read more than once. Before completion it would give a
// default Json, which looks like a result: wait for fini() or quand_fini().
Json Achevement::resultat() const {
    std::lock_guard l(m_);
    if (erreur_) std::rethrow_exception(erreur_);
    return resultat_;
}

// The test of fini_ and the storing of the follow-up share one lock, so a completion cannot fall
// between them and miss it. There is a single slot: a second call before completion replaces the
// first follow-up.
void Achevement::quand_fini(std::function<void()> suite) {
    {
        std::lock_guard l(m_);
        if (!fini_) {
            suite_ = std::move(suite);
            return;
        }
    }
    // Reached only when the outcome is already set; runs on the caller's thread with the lock
    // released.
    suite();
}

}  // namespace vistrel::videos

namespace vistrel::videos {

namespace {

// Lenient reading: arguments that are not an object, or a missing member, give an empty string,
// and a value that is not a string goes through texte_de instead of being refused.
std::string texte_membre(const Json& args, const char* nom) {
    if (!args.is_object()) return {};
    auto it = args.find(nom);
    if (it == args.end()) return {};
    return it->is_string() ? it->get<std::string>() : texte_de(*it);
}

const Json ok() { return Json{{"ok", true}}; }

}  // namespace

// ---- never-overwriting rename

bool _sans_lien(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EXDEV || e == EMLINK; }

std::string _cle_nom(const std::string& nom) {
#ifdef __APPLE__
    return replier_casse(forme_nfc(nom));
#else
    return replier_casse(nom);
#endif
}

void _renamex_excl(const std::filesystem::path& source, const std::filesystem::path& cible) {
#if defined(__APPLE__)
    if (::renamex_np(source.c_str(), cible.c_str(), RENAME_EXCL) == 0) return;
    // errno is copied first, since building the message can change it.
    const int e = errno;
    throw ErreurOS(std::strerror(e) + std::string(": '") + cible.string() + "'", e);
#elif defined(__linux__)
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, cible.c_str(), RENAME_NOREPLACE) == 0) return;
    const int e = errno;
    throw ErreurOS(std::strerror(e) + std::string(": '") + cible.string() + "'", e);
#else
    (void)source;
    (void)cible;
    // Carries no EEXIST, so renommer_sans_ecraser() goes on to its last method.
    throw ErreurOS("renommage exclusif indisponible");
#endif
}

void renommer_sans_ecraser(const fs::path& source, const fs::path& cible, const AppelsRenommage& appels) {
    // Names with the same key, such as "Plage.mp4" and "plage.mp4", can be one entry on a file
    // system that ignores case. A hard link would then fail with EEXIST against the very file
    // being renamed.
    if (_cle_nom(source.filename().string()) == _cle_nom(cible.filename().string())) {
        if (::rename(source.c_str(), cible.c_str()) != 0) lever_errno(errno, cible.string());
        return;
    }
    // link() refuses an existing target by itself, so the check and the creation of the new name
    // are a single step.
    const int lien = appels.lien ? appels.lien(source, cible)
                                 : (::link(source.c_str(), cible.c_str()) == 0 ? 0 : errno);
    if (lien == 0) {
        // The file has both names at this point. If the old one cannot be removed, the new one is
        // taken back; e1 keeps the first error, which the second unlink would overwrite, and is
        // the one reported once the undo has worked.
        if (::unlink(source.c_str()) != 0) {
            const int e1 = errno;
            if (::unlink(cible.c_str()) != 0) lever_errno(errno, cible.string());
            lever_errno(e1, source.string());
        }
        return;
    }
    // EEXIST, ENOENT and the like are final answers about these files; only the codes that mean
    // "no hard link here" lead to the exclusive rename.
    if (!_sans_lien(lien)) lever_errno(lien, cible.string());
    try {
        if (appels.exclusif) {
            appels.exclusif(source, cible);
        } else {
            _renamex_excl(source, cible);
        }
        return;
    } catch (const ErreurOS& e) {
        // A taken name is a real refusal. Other errors from the exclusive rename lead to the check
        // below.
        if (e.code_errno() == EEXIST) throw;
    }
    // Neither a link nor an exclusive rename here (FAT, some network shares): check, then rename.
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
    // name.
    if (::lstat(cible.c_str(), &st) == 0) throw ErreurOS("Un fichier porte déjà ce nom", EEXIST);
    if (::rename(source.c_str(), cible.c_str()) != 0) lever_errno(errno, cible.string());
}

// ---- the catalogue's state and thread

struct CatalogueDossier::Noyau final : CatalogueVerifie {
    struct Requete {
        std::string action;
        Json args;
        std::shared_ptr<Achevement> reponse;
    };

    explicit Noyau(OptionsCatalogue o)
        : path(o.path.empty() ? store::data_dir() / "videos.json" : o.path),
          start(o.start),
          horloge(o.horloge ? o.horloge : HorlogeS(monotone_s)) {
        sonde = o.sonde ? o.sonde : Sonde([](const fs::path& p, double d) { return sonder(p, d); });
        apercu = o.apercu ? o.apercu : Apercu([](const cv::Mat&) { return std::string(); });
        // Built last, once sonde, apercu and horloge are set, because it receives this object.
        // Without an explicit choice its workers follow `start`: a catalogue built with start =
        // false has none on threads of their own.
        verification = std::make_unique<VerificationCatalogue>(
            *this, horloge, o.asynchrone.value_or(start), o.inventorier ? o.inventorier : Inventorieur(inventaire_dossier), o.lanceur);
    }

    // ---- state file and publication

    void _publier() override {
        // Rises at each publication, even when no row has changed.
        ++revision;
        auto s = std::make_shared<Json>();
        (*s)["dossier"] = dossier();
        (*s)["videos"] = items;
        (*s)["erreur"] = erreur;
        (*s)["revision"] = revision;
        // The snapshot is complete before the pointer is exchanged; a reader holding the former
        // one keeps it unchanged.
        _snapshot.store(std::shared_ptr<const Json>(std::move(s)));
    }

    void _sauver() override {
        if (!path.parent_path().empty()) store::dossier_prive(path.parent_path());
        Json doc;
        doc["dossier"] = dossier();
        doc["videos"] = items;
        doc["renommage"] = _renommage ? *_renommage : Json();
        Json archives = Json::object();
        // _archives can still hold the current folder's rows as they were when it was last left.
        // The live ones are already under "videos", so that older copy is not written.
        for (const auto& [d, lignes] : _archives) {
            if (d != dossier()) archives[d] = lignes;
        }
        doc["archives"] = archives;
        // A failed write is thrown so that _action() can put the former state back, except for a
        // rename.
        if (!store::_ecrire_json(path, doc, "des vidéos")) {
            throw ErreurValeur("Les réglages vidéos n'ont pas pu être enregistrés");
        }
    }

    void _charger() {
        std::optional<Json> doc;
        std::error_code ec;
        if (fs::exists(path, ec)) doc = store::_lire_json(path, "Catalogue vidéos");
        if (doc && doc->is_object()) {
            const Json& d = *doc;
            auto it = d.find("dossier");
            fixer_dossier(it != d.end() && it->is_string() ? it->get<std::string>() : std::string());
            if (auto v = d.find("videos"); v != d.end() && v->is_array()) {
                std::set<std::string> vus;
                for (const auto& brute : *v) {
                    auto ligne = relire_ligne(brute);
                    if (!ligne) continue;
                    // When two rows share an id the first is kept, which is also the one
                    // ligne_de() would find.
                    if (!vus.insert((*ligne)["id"].get<std::string>()).second) continue;
                    items.push_back(std::move(*ligne));
                }
            }
            auto a = d.find("archives");
            if (a != d.end() && a->is_object()) {
                for (const auto& [dossier_archive, lignes] : a->items()) {
                    if (!lignes.is_array()) continue;
                    Json rangees = Json::array();
                    for (const auto& brute : lignes) {
                        if (auto ligne = relire_ligne(brute)) rangees.push_back(std::move(*ligne));
                    }
                    _archives[dossier_archive] = std::move(rangees);
                }
            }
            // Needs the folder and the rows read above, since the interrupted rename is matched to
            // its row by id.
            if (auto r = d.find("renommage"); r != d.end() && r->is_object()) finir_renommage(*r);
        }
        // Also reached when there is no state file. An exception on the way leaves charge false,
        // though demarrer() still publishes the error.
        charge.store(true);
        _publier();
    }

    // A rename the engine stopped in: the row follows the file when the old name is gone.
    void finir_renommage(const Json& journal) {
        const std::string ident = texte_membre(journal, "id");
        if (journal.find("id") == journal.end()) return;
        const std::string apres = texte_membre(journal, "apres");
        Json* ligne = nullptr;
        for (auto& l : items) {
            if (l["id"] == ident) {
                ligne = &l;
                break;
            }
        }
        const std::string d = dossier();
        if (!ligne || d.empty()) return;
        // The journalled name is tried on a copy first, so a name that relire_ligne() refuses
        // never reaches the real row.
        Json copie = *ligne;
        copie["fichier"] = apres;
        if (!relire_ligne(copie)) return;
        const fs::path ancien = fs::path(d) / (*ligne)["fichier"].get<std::string>();
        struct stat st {};
        // The old name is still there, so the row already points to an existing file and stays as
        // it is.
        if (::lstat(ancien.c_str(), &st) == 0) return;
        // Only a proven absence means that the file has moved; any other error leaves the question
        // open and is raised.
        if (!entree_absente(std::error_code(errno, std::generic_category()))) lever_errno(errno, ancien.string());
        try {
            // Called for its checks alone, before the row is touched: if it refuses the new name,
            // the row keeps the old one and the operator gets a message.
            chemin_video(d, apres);
            (*ligne)["fichier"] = apres;
            (*ligne)["name"] = nom_affiche(apres);
        } catch (const ErreurValeur&) {
            erreur = "Renommage interrompu : fichier à vérifier dans le dossier";
        } catch (const ErreurOS&) {
            erreur = "Renommage interrompu : fichier à vérifier dans le dossier";
        }
    }

    // ---- requests

    std::shared_ptr<Achevement> demander(const std::string& action, const Json& args) {
        auto reponse = std::make_shared<Achevement>();
        {
            // The stop test and the enqueue are one step: after the last drain, nothing gets in.
            std::lock_guard l(qm);
            if (stop) throw ErreurValeur("Catalogue arrêté");
            // With FILE_MAX at 32, the 33rd waiting request is refused. The one being served has
            // already left the queue and does not count.
            if (file.size() >= FILE_MAX) throw ErreurValeur("Le catalogue est occupé ; réessayez");
            file.push_back({action, args, reponse});
        }
        qcv.notify_one();
        return reponse;
    }

    void fermer() {
        {
            std::lock_guard l(qm);
            stop = true;
        }
        qcv.notify_all();
    }

    bool arrete() const {
        std::lock_guard l(qm);
        return stop;
    }

    // Returns none when the wait runs out or the catalogue stops with an empty queue. An attente_s
    // of 0 never waits, which is what pas() relies on.
    std::optional<Requete> prendre(double attente_s) {
        std::unique_lock l(qm);
        if (file.empty() && attente_s > 0 && !stop) {
            qcv.wait_for(l, std::chrono::duration<double>(attente_s), [&] { return !file.empty() || stop; });
        }
        if (file.empty()) return std::nullopt;
        Requete r = std::move(file.front());
        file.pop_front();
        return r;
    }

    // A state file that cannot be read does not stop the catalogue: it goes on with what was
    // loaded so far and shows the error. Setting suivant to 0 makes the first pass scan the
    // folder.
    void demarrer() {
        try {
            _charger();
        } catch (...) {
            erreur = "Catalogue illisible : " + message_erreur(std::current_exception());
            _publier();
        }
        suivant = 0.0;
        demarre = true;
    }

    // Applies verification results, serves at most one request, then scans if due. Failures are
    // caught step by step, so one that fails neither ends the thread nor skips the next.
    void passe(bool attendre) {
        try {
            verification->avancer();
        } catch (...) {
            erreur = "Vérification interrompue : " + message_erreur(std::current_exception());
            _publier();
        }
        // Waiting is capped at 50 ms so that verification results are picked up soon. A scan due
        // in 3 s gives a wait of 0.05 s, one due in 0.02 s gives 0.02 s, and an overdue one gives
        // 0.
        const double attente = attendre ? std::max(0.0, std::min(0.05, suivant - monotone_s())) : 0.0;
        if (auto r = prendre(attente)) servir(*r);
        if (monotone_s() >= suivant) {
            try {
                scan();
            } catch (...) {
                erreur = "Synchronisation impossible : " + message_erreur(std::current_exception());
                _publier();
            }
            // Counted from the end of the scan, failed or not, so a slow or failing folder is
            // tried again 5 s later and requests are served in between.
            suivant = monotone_s() + PERIODE;
        }
    }

    // Runs once; later calls return at once. Setting stop and emptying the queue share one lock,
    // so no request can slip in behind, and the failures are delivered after its release because
    // they run callers' follow-ups.
    void terminer() {
        if (termine) return;
        termine = true;
        verification->fermer();
        std::deque<Requete> restes;
        {
            std::lock_guard l(qm);
            stop = true;
            restes.swap(file);
        }
        for (auto& r : restes) {
            if (!r.reponse->fini()) r.reponse->echouer(std::make_exception_ptr(ErreurValeur("Catalogue arrêté")));
        }
    }

    void _run() {
        demarrer();
        while (!arrete()) passe(true);
        terminer();
    }

    void servir(Requete& r) {
        try {
            Issue issue = _action(r.action, r.args);
            // Published before the answer is given, so a caller woken by it finds its change in
            // the snapshot.
            _publier();
            // A cut answers later through an Achevement of its own, whose outcome is passed on to
            // the requester's; the other actions have their result now.
            if (auto* decoupe = std::get_if<std::shared_ptr<Achevement>>(&issue)) {
                Achevement* source = decoupe->get();
                auto cible = r.reponse;
                // The cut's answer holds its callback, so the callback must not hold it.
                (*decoupe)->quand_fini([source, cible] { _transmettre(*source, *cible); });
            } else if (!r.reponse->fini()) {
                r.reponse->achever(std::get<Json>(std::move(issue)));
            }
        } catch (...) {
            const auto e = std::current_exception();
            _publier();
            if (!r.reponse->fini()) r.reponse->echouer(e);
        }
    }

    static void _transmettre(const Achevement& source, Achevement& cible) {
        if (cible.fini()) return;
        try {
            cible.achever(source.resultat());
        } catch (...) {
            cible.echouer(std::current_exception());
        }
    }

    void scan(bool force = false) { verification->scan(force); }

    // Applies one action as a transaction: the folder, rows, archives and observations are copied
    // first and put back if it throws. A cut skips this and is handed to verification.
    Issue _action(const std::string& action, const Json& args) {
        if (action == "decouper") return verification->decouper(args);
        const bool changement_dossier = action == "dossier" || action == "projet_dossier";
        const std::string ident = texte_membre(args, "id");
        if ((changement_dossier && mutation_quelconque()) || (action == "renommer" && marques().count(ident))) {
            throw ErreurValeur("Modification en cours ; réessayez");
        }
        const std::string dossier_avant = dossier();
        const Json items_avant = items;
        const auto archives_avant = _archives;
        const auto observations_avant = _observations;
        marques_action.clear();
        // Publishes before removing the marks, so whoever sees a clip become free again can
        // already read its new row.
        const auto finir = [&] {
            _publier();
            for (const auto& m : marques_action) demarquer(m);
            marques_action.clear();
        };
        try {
            Json r = _effectuer(action, args);
            finir();
            return r;
        } catch (...) {
            // A rename is not rolled back: its row changes only once the file has moved, and
            // restoring it would bring back a name that no longer exists.
            if (action != "renommer") {
                fixer_dossier(dossier_avant);
                items = items_avant;
                _archives = archives_avant;
                _observations = observations_avant;
            }
            finir();
            throw;
        }
    }

    // The pointer leads into items and is only good until that list is changed or replaced.
    Json* ligne_de(const std::string& ident) {
        for (auto& l : items) {
            if (l.value("id", std::string()) == ident) return &l;
        }
        return nullptr;
    }

    Json _effectuer(const std::string& action, const Json& args) {
        if (action == "actualiser") {
            scan(true);
            return ok();
        }
        if (action == "dossier" || action == "projet_dossier") return changer_dossier(action, args);
        if (action == "ordre") return ordonner(args);

        const std::string ident = texte_membre(args, "id");
        Json* ligne = ligne_de(ident);
        if (!ligne) throw ErreurValeur("Vidéo introuvable");
        // Handled before the mark is taken because it changes only the row, not the file, so it
        // does not require playback to stop.
        if (action == "activer") {
            auto en = args.find("enabled");
            if (en == args.end() || !en->is_boolean()) throw ErreurValeur("Activation invalide");
            (*ligne)["enabled"] = en->get<bool>();
            _sauver();
            return ok();
        }
        if (!marquer_si_libre(ident)) throw ErreurValeur("Arrêtez la lecture avant de modifier cette vidéo");
        // Noted at once so that finir() in _action() removes the mark on success and on failure
        // alike.
        marques_action.push_back(ident);
        invalidate(ident);
        verification->invalider(ident);
        // Looked up again, since a pointer into items does not outlive a change to the list during
        // the calls above.
        ligne = ligne_de(ident);
        if (!ligne) throw ErreurValeur("Vidéo introuvable");
        const std::string fichier = (*ligne)["fichier"].get<std::string>();
        if (action == "supprimer") {
            try {
                const fs::path p = chemin_de(*ligne);
                // ENOENT counts as done: the file is gone either way and the row can go too.
                if (::unlink(p.c_str()) != 0 && errno != ENOENT) lever_errno(errno, p.string());
            } catch (const ErreurValeur&) {
                // A file already gone, or one the folder's rules refuse, is not deleted.
            }
            _observations.erase(fichier);
            Json restes = Json::array();
            for (auto& l : items) {
                if (l.value("id", std::string()) != ident) restes.push_back(std::move(l));
            }
            items = std::move(restes);
            _sauver();
            return ok();
        }
        const fs::path p = chemin_de(*ligne);
        if (action == "renommer") {
            auto it = args.find("nom");
            // The extension is kept from the present file: the name "plage" for "mer.mp4" gives
            // "plage.mp4".
            const std::string nouveau = nom_valide(it == args.end() ? Json() : *it) + p.extension().string();
            if (nouveau != p.filename().string()) {
                const std::string cle = _cle_nom(nouveau);
                std::error_code ec;
                // Compares keys across the folder, because a file system that respects case would
                // accept "Plage.mp4" beside "plage.mp4". The clip's own entry is skipped, so
                // changing only its case is allowed.
                fs::directory_iterator entrees(p.parent_path(), ec);
                if (ec) lever_errno(ec.value(), p.parent_path().string());
                for (; entrees != fs::directory_iterator(); entrees.increment(ec)) {
                    const std::string nom = entrees->path().filename().string();
                    if (nom != p.filename().string() && _cle_nom(nom) == cle) {
                        throw ErreurOS("Un fichier porte déjà ce nom", EEXIST);
                    }
                }
                // A failed increment turns the iterator into the end one and leaves the loop, so a
                // partial listing is caught here instead of passing for a free name.
                if (ec) lever_errno(ec.value(), p.parent_path().string());
                // The journal is saved before the file moves. If the engine stops before the row
                // is saved, finir_renommage() finds this entry at the next load and makes the row
                // follow the file.
                _renommage = Json{{"id", ident}, {"apres", nouveau}};
                _sauver();
                const fs::path cible = p.parent_path() / nouveau;
                renommer_sans_ecraser(p, cible);
                _observations.erase(fichier);
                const Signature sig = signature(cible);
                ligne = ligne_de(ident);
                (*ligne)["fichier"] = nouveau;
                (*ligne)["name"] = nom_affiche(nouveau);
                (*ligne)["signature"] = signature_json(sig);
                _observations[nouveau] = sig;
                // Cleared before the save below, so the new row and the end of the journal reach
                // the state file in the same write.
                _renommage.reset();
            }
            _sauver();
            return ok();
        }
        throw ErreurValeur("Action vidéo inconnue");
    }

    fs::path chemin_de(const Json& ligne) const {
        auto it = ligne.find("fichier");
        if (it == ligne.end() || !it->is_string()) throw ErreurCle("'fichier'");
        return chemin_video(dossier(), it->get<std::string>());
    }

    Json changer_dossier(const std::string& action, const Json& args) {
        if (!marquer_dossier()) throw ErreurValeur("Arrêtez la vidéo avant de changer de dossier");
        // Removes the folder mark on each way out, exceptions included.
        struct Demarquer {
            Noyau& n;
            ~Demarquer() { n.demarquer("dossier"); }
        } demarquer_fin{*this};
        std::string racine = texte_membre(args, "dossier");
        // A folder chosen by the operator must exist and is stored in canonical form, so different
        // paths to it share one archive key. A project's folder may be empty or absent for now,
        // but must be absolute if given.
        if (action == "dossier") {
            std::error_code ec;
            if (!fs::path(racine).is_absolute() || !fs::is_directory(racine, ec)) {
                throw ErreurValeur("Choisissez un dossier local existant");
            }
            racine = fs::canonical(racine, ec).string();
            if (ec) throw ErreurValeur("Choisissez un dossier local existant");
        } else if (!racine.empty() && !fs::path(racine).is_absolute()) {
            throw ErreurValeur("Le dossier vidéo du projet doit être un chemin absolu");
        }
        if (racine != dossier()) {
            invalidate(std::nullopt);
            verification->invalider();
            // Must come before fixer_dossier(), while dossier() still names the folder being left.
            // Returning to that folder later brings these rows back.
            _archives[dossier()] = items;
            auto it = _archives.find(racine);
            items = it != _archives.end() ? it->second : Json::array();
            fixer_dossier(racine);
            erreur.clear();
            // Observations are keyed by file name alone, so old ones would be matched to files of
            // the same name in the new folder.
            _observations.clear();
            _sauver();
        }
        scan();
        return ok();
    }

    // Listed rows come first in the given order, the others follow in their former order, and
    // unknown ids are ignored: rows A, B, C, D with ids C, X, A become C, A, B, D. A repeated id
    // is refused.
    Json ordonner(const Json& args) {
        auto it = args.find("ids");
        if (it == args.end() || !it->is_array()) throw ErreurValeur("Ordre invalide");
        const Json& ids = *it;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            for (std::size_t j = i + 1; j < ids.size(); ++j) {
                if (ids[i] == ids[j]) throw ErreurValeur("Ordre invalide");
            }
        }
        Json nouveaux = Json::array();
        std::vector<bool> place(items.size(), false);
        for (const auto& id : ids) {
            for (std::size_t k = 0; k < items.size(); ++k) {
                if (!place[k] && items[k]["id"] == id) {
                    place[k] = true;
                    nouveaux.push_back(items[k]);
                    break;
                }
            }
        }
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!place[k]) nouveaux.push_back(items[k]);
        }
        items = std::move(nouveaux);
        _sauver();
        return ok();
    }

    const fs::path path;
    const bool start;
    HorlogeS horloge;
    std::atomic<bool> charge{false};
    std::int64_t revision = 0;
    // Starts as an empty catalogue at revision 0, so readers have a snapshot to load before the
    // state file is read.
    PointeurPartage<const Json> _snapshot{std::make_shared<const Json>(
        Json{{"dossier", ""}, {"videos", Json::array()}, {"erreur", ""}, {"revision", 0}})};
    // Rows of the folders left earlier, keyed by folder path.
    std::map<std::string, Json> _archives;
    // The rename under way, as its id and new name; saved with the state so that a restart can
    // finish it.
    std::optional<Json> _renommage;
    std::unique_ptr<VerificationCatalogue> verification;
    // The marks the action being applied has set and not yet removed.
    std::vector<std::string> marques_action;

    mutable std::mutex qm;
    std::condition_variable qcv;
    std::deque<Requete> file;
    bool stop = false;

    // Time of the next folder scan on the monotonic clock, not on `horloge`.
    double suivant = 0.0;
    bool demarre = false;
    bool termine = false;
};

// fil_ is taken from the options before they are moved into the core. The thread's function holds
// its own shared pointer, which keeps the core alive after this object is gone.
CatalogueDossier::CatalogueDossier(OptionsCatalogue options) : fil_(options.start) {
    n_ = std::make_shared<Noyau>(std::move(options));
    if (fil_) {
        auto n = n_;
        Fil("videos-catalogue", [n] { n->_run(); }, true);
    }
}

// With a thread, _run() calls terminer() once it sees the stop flag. Without one, nobody else
// would, so waiting requests are failed here.
CatalogueDossier::~CatalogueDossier() {
    fermer();
    if (!fil_) n_->terminer();
}

Json CatalogueDossier::snapshot() const { return *n_->_snapshot.load(); }
std::shared_ptr<const Json> CatalogueDossier::publie() const { return n_->_snapshot.load(); }

// The local pointer keeps the snapshot alive during the search, and the row is returned as a copy.
std::optional<Json> CatalogueDossier::trouver(const std::string& ident) const {
    const auto s = n_->_snapshot.load();
    for (const auto& l : (*s)["videos"]) {
        if (l.value("id", std::string()) == ident) return l;
    }
    return std::nullopt;
}

fs::path CatalogueDossier::chemin(const Json& ligne) const { return n_->chemin_de(ligne); }

std::shared_ptr<Achevement> CatalogueDossier::demander(const std::string& action, const Json& args) {
    return n_->demander(action, args);
}

bool CatalogueDossier::charge() const { return n_->charge.load(); }
void CatalogueDossier::reserver(const std::string& ident) { n_->reserver(ident); }
void CatalogueDossier::liberer(const std::string& ident) { n_->liberer(ident); }
bool CatalogueDossier::en_mutation(const std::string& ident) const { return n_->en_mutation(ident); }
std::string CatalogueDossier::dossier() const { return n_->dossier(); }
void CatalogueDossier::installer_invalidate(CatalogueVerifie::Invalidation fn) { n_->installer_invalidate(std::move(fn)); }
void CatalogueDossier::fermer() { n_->fermer(); }
std::map<std::string, int> CatalogueDossier::marques() const { return n_->marques(); }
VerificationCatalogue& CatalogueDossier::verification() { return *n_->verification; }

std::size_t CatalogueDossier::en_attente() const {
    std::lock_guard l(n_->qm);
    return n_->file.size();
}

// Does nothing when the catalogue has its thread, since two passes at once would share the rows
// without a lock. After fermer(), the next call fails the waiting requests instead of serving
// them.
void CatalogueDossier::pas() {
    if (fil_) return;
    if (!n_->demarre) n_->demarrer();
    if (n_->arrete()) {
        n_->terminer();
        return;
    }
    n_->passe(false);
}

}  // namespace vistrel::videos
