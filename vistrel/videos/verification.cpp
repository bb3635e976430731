/*
 * Compares the catalogue's rows with the files in its folder and decides which clips are playable.
 * A scan submits a folder inventory to a worker; avancer later collects it, updates the rows,
 * launches probes for files whose signature held still across two inventories, and applies the
 * finished ones. Jobs work on copied arguments, and a result is applied only if the row still
 * yields the key the job started with. A cut request follows the same probe path, but holds a
 * mutation mark and an answer that must both be settled once, by avancer or by invalider.
 */
#include "vistrel/videos/verification.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/identifiants.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/videos/catalogue.hpp"
#include "vistrel/videos/lignes.hpp"

namespace vistrel::videos {

namespace fs = std::filesystem;

// ---- ExecutantBorne

ExecutantBorne::ExecutantBorne(int limite, std::string nom, bool asynchrone, Lanceur lanceur)
    : limite_(limite),
      nom_(std::move(nom)),
      asynchrone_(asynchrone),
      lanceur_(std::move(lanceur)),
      etat_(std::make_shared<Etat>()) {
    if (!lanceur_) {
        lanceur_ = [](const std::string& n, std::function<void()> corps) { Fil(n, std::move(corps), true); };
    }
}

bool ExecutantBorne::prendre_place() {
    // Testing the limit and taking the place share one lock, so two callers cannot both get the
    // last place.
    std::lock_guard l(etat_->m);
    if (etat_->ferme || etat_->actifs >= limite_) return false;
    ++etat_->actifs;
    return true;
}

// Works on the shared state rather than on the executor, because a job may finish after the
// executor has been destroyed.
void ExecutantBorne::rendre_place(Etat& e) {
    std::lock_guard l(e.m);
    --e.actifs;
}

// Only refuses new jobs; those already running go on and give their place back when they end.
void ExecutantBorne::fermer() {
    std::lock_guard l(etat_->m);
    etat_->ferme = true;
}

int ExecutantBorne::en_vol() const {
    std::lock_guard l(etat_->m);
    return etat_->actifs;
}

// ---- CatalogueVerifie

std::string CatalogueVerifie::dossier() const { return *dossier_.load(); }

void CatalogueVerifie::fixer_dossier(std::string d) { dossier_.store(std::make_shared<const std::string>(std::move(d))); }

// The key "dossier" stands for the whole folder: while it is marked, any clip counts as being
// changed.
bool CatalogueVerifie::en_mutation(const std::string& ident) const {
    std::lock_guard l(_lock);
    return _mutation.count(ident) || _mutation.count("dossier");
}

// The test and the insertion share one lock, so no mark can slip in between. Reservations form a
// set and are not counted: after two calls for the same clip, a single liberer frees it.
void CatalogueVerifie::reserver(const std::string& ident) {
    std::lock_guard l(_lock);
    if (_mutation.count(ident) || _mutation.count("dossier")) throw ErreurValeur("Modification du fichier en cours");
    _busy.insert(ident);
}

void CatalogueVerifie::liberer(const std::string& ident) {
    std::lock_guard l(_lock);
    _busy.erase(ident);
}

bool CatalogueVerifie::reserve(const std::string& ident) const {
    std::lock_guard l(_lock);
    return _busy.count(ident) > 0;
}

bool CatalogueVerifie::reservation_quelconque() const {
    std::lock_guard l(_lock);
    return !_busy.empty();
}

void CatalogueVerifie::marquer(const std::string& ident) {
    std::lock_guard l(_lock);
    ++_mutation[ident];
}

// A count that reaches zero must be erased, since the other methods test for presence and not for
// value. With two marks on a clip, the first call leaves 1 and the clip stays in mutation; the
// second removes the entry. An unknown id is ignored.
void CatalogueVerifie::demarquer(const std::string& ident) {
    std::lock_guard l(_lock);
    auto it = _mutation.find(ident);
    if (it != _mutation.end() && --it->second <= 0) _mutation.erase(it);
}

// Stricter than marquer_si_libre: an existing mark on the clip or the folder also refuses, so a
// cut never starts on top of another change.
bool CatalogueVerifie::marquer_decoupe(const std::string& ident) {
    std::lock_guard l(_lock);
    if (_busy.count(ident) || _mutation.count(ident) || _mutation.count("dossier")) return false;
    ++_mutation[ident];
    return true;
}

// Existing marks are not tested, so this one may be added to that of a running cut; the count
// keeps the clip marked until both are removed.
bool CatalogueVerifie::marquer_si_libre(const std::string& ident) {
    std::lock_guard l(_lock);
    if (_busy.count(ident)) return false;
    ++_mutation[ident];
    return true;
}

// Once the mark is set, reserver refuses any clip, so playback cannot start during the folder
// change.
bool CatalogueVerifie::marquer_dossier() {
    std::lock_guard l(_lock);
    if (!_busy.empty()) return false;
    ++_mutation["dossier"];
    return true;
}

bool CatalogueVerifie::mutation_quelconque() const {
    std::lock_guard l(_lock);
    return !_mutation.empty();
}

std::map<std::string, int> CatalogueVerifie::marques() const {
    std::lock_guard l(_lock);
    return _mutation;
}

std::set<std::string> CatalogueVerifie::reservations() const {
    std::lock_guard l(_lock);
    return _busy;
}

void CatalogueVerifie::installer_invalidate(Invalidation fn) {
    std::lock_guard l(crochet_m_);
    invalidate_ = std::move(fn);
}

void CatalogueVerifie::invalidate(const std::optional<std::string>& ident) const {
    Invalidation fn;
    {
        // The hook is copied under the lock and called after its release, so it may take its time
        // or install another hook without deadlock.
        std::lock_guard l(crochet_m_);
        fn = invalidate_;
    }
    if (fn) fn(ident);
}

// ---- helpers

namespace {

std::string texte_id(const Json& ligne) {
    auto it = ligne.find("id");
    if (it == ligne.end()) return {};
    return it->is_string() ? it->get<std::string>() : texte_de(*it);
}

// Anything but an array of two integers gives none, which makes _inventaire_recu treat the row as
// not yet checked.
std::optional<Signature> signature_de(const Json& v) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer()) return std::nullopt;
    return Signature{v[0].get<std::int64_t>(), v[1].get<std::int64_t>()};
}

bool disponible(const Json& ligne) {
    auto it = ligne.find("disponible");
    return it != ligne.end() && it->is_boolean() && it->get<bool>();
}

Json nouvelle_ligne(const std::string& fichier) {
    Json l;
    l["id"] = uuid4_hex();
    l["fichier"] = fichier;
    l["name"] = nom_affiche(fichier);
    l["enabled"] = false;
    l["debut"] = 0.0;
    l["fin"] = nullptr;
    l["duree"] = nullptr;
    l["apercu"] = "";
    l["signature"] = nullptr;
    l["disponible"] = false;
    l["statut"] = "Copie / vérification en cours";
    return l;
}

}  // namespace

std::string texte_delai(double s) { return fmt::sprintf("%g", s); }

Inventaire inventaire_dossier(const fs::path& dossier) {
    const auto m = inventorier(dossier);
    return Inventaire(m.begin(), m.end());
}

// ---- VerificationCatalogue

VerificationCatalogue::VerificationCatalogue(CatalogueVerifie& catalogue, HorlogeS horloge, bool asynchrone,
                                             Inventorieur inventorier, ExecutantBorne::Lanceur lanceur)
    : c_(catalogue),
      now_(std::move(horloge)),
      inventorier_(std::move(inventorier)),
      disque_(1, "videos-inventaire", asynchrone, lanceur),
      codecs_(2, "videos-verification", asynchrone, lanceur) {}

// Computed once when a job is submitted and again when its result arrives; a difference makes the
// result stale. The signature of the last inventory takes precedence over the one stored in the
// row, so a file that changed since its last successful probe gets a new key.
Cle VerificationCatalogue::cle(const Json& ligne) const {
    Cle k;
    k.dossier = c_.dossier();
    k.fichier = ligne.value("fichier", std::string());
    if (auto it = signatures_.find(k.fichier); it != signatures_.end()) {
        k.signature = it->second;
    } else if (auto s = ligne.find("signature"); s != ligne.end()) {
        k.signature = signature_de(*s);
    }
    if (auto d = ligne.find("debut"); d != ligne.end() && !d->is_null()) k.debut = en_reel(*d);
    if (auto f = ligne.find("fin"); f != ligne.end() && !f->is_null()) k.fin = en_reel(*f);
    return k;
}

// The pointer leads into c_.items and must not be kept across an insertion or removal there, which
// can move the rows.
Json* VerificationCatalogue::ligne_de(const std::string& ident) {
    for (auto& l : c_.items) {
        if (texte_id(l) == ident) return &l;
    }
    return nullptr;
}

std::vector<std::pair<std::string, Verification>>::iterator VerificationCatalogue::sonde_de(const std::string& ident) {
    return std::find_if(sondes_.begin(), sondes_.end(), [&](const auto& p) { return p.first == ident; });
}

// Returns a copy of the ids, so that callers can erase from sondes_ while walking the list.
std::vector<std::string> VerificationCatalogue::sondes_en_vol() const {
    std::vector<std::string> ids;
    for (const auto& [id, _] : sondes_) ids.push_back(id);
    return ids;
}

// A refused save becomes the catalogue's error text instead of an exception. While that text is
// set, avancer launches no probes; the next inventory received clears it.
void VerificationCatalogue::_sauver() {
    try {
        c_._sauver();
    } catch (const ErreurValeur& e) {
        c_.erreur = e.what();
    }
}

void VerificationCatalogue::_inventaire_recu(Inventaire recu) {
    signatures_.clear();
    for (const auto& [nom, sig] : recu) signatures_[nom] = sig;
    c_.erreur.clear();
    const std::size_t avant = c_.items.size();
    std::map<std::string, std::size_t> connues;
    // Row indices are kept rather than pointers because the insertions below can reallocate the
    // array. If two rows name the same file, the later one wins.
    for (std::size_t i = 0; i < avant; ++i) connues[c_.items[i].value("fichier", std::string())] = i;

    std::vector<std::pair<std::string, Signature>> ordre(recu.begin(), recu.end());
    std::vector<std::string> cles;
    cles.reserve(ordre.size());
    std::vector<std::size_t> rang(ordre.size());
    for (std::size_t i = 0; i < ordre.size(); ++i) {
        cles.push_back(replier_casse(ordre[i].first));
        rang[i] = i;
    }
    // New rows are appended in case-insensitive name order; the stable sort leaves names that fold
    // to the same key in the folder's own order.
    std::stable_sort(rang.begin(), rang.end(), [&](std::size_t a, std::size_t b) { return cles[a] < cles[b]; });

    bool ajoute = false;
    for (std::size_t r : rang) {
        const auto& [nom, sig] = ordre[r];
        std::size_t i;
        if (auto it = connues.find(nom); it != connues.end()) {
            i = it->second;
        } else {
            c_.items.push_back(nouvelle_ligne(nom));
            i = c_.items.size() - 1;
            connues[nom] = i;
            ajoute = true;
        }
        Json& ligne = c_.items[i];
        const auto stockee = signature_de(ligne.value("signature", Json()));
        // An available row whose signature has not moved keeps its state and needs no new probe.
        if (stockee && *stockee == sig && disponible(ligne)) continue;
        auto obs = c_._observations.find(nom);
        // A file still being copied keeps changing signature. For successive signatures A, B, B,
        // the first two sightings reset the row and drop its probe and failure record; the third
        // leaves them alone.
        const bool stable = obs != c_._observations.end() && obs->second == sig;
        c_._observations[nom] = sig;
        if (!stable) {
            invalider(texte_id(ligne));
            ligne["disponible"] = false;
            ligne["statut"] = "Copie / vérification en cours";
        }
    }
    // A row whose file has gone is kept, along with its cut, and only becomes unavailable.
    // Forgetting the observation makes a file that comes back start again as unseen.
    for (auto& ligne : c_.items) {
        const std::string fichier = ligne.value("fichier", std::string());
        if (signatures_.count(fichier)) continue;
        ligne["disponible"] = false;
        ligne["statut"] = "Fichier supprimé ou déplacé";
        c_._observations.erase(fichier);
        invalider(texte_id(ligne));
    }
    if (ajoute) _sauver();
    c_._publier();
    std::set<std::string> stables;
    // Only rows that existed before this inventory can become stable, and only with the same
    // signature in the previous one. A file first listed by one inventory is therefore probed
    // after the next at the earliest.
    for (std::size_t i = 0; i < avant && i < c_.items.size(); ++i) {
        const std::string fichier = c_.items[i].value("fichier", std::string());
        auto s = signatures_.find(fichier);
        auto p = _precedentes.find(fichier);
        if (s != signatures_.end() && p != _precedentes.end() && p->second == s->second) {
            stables.insert(texte_id(c_.items[i]));
        }
    }
    _stables = std::move(stables);
    _precedentes = signatures_;
}

// Abandons work without stopping its thread: the job keeps its executor place until it ends, but
// nobody collects its result. With no id, the inventory in flight and what earlier ones taught are
// forgotten too.
void VerificationCatalogue::invalider(const std::optional<std::string>& ident) {
    std::vector<std::string> ids = sondes_en_vol();
    for (const auto& id : ids) {
        if (ident && id != *ident) continue;
        auto it = sonde_de(id);
        if (it == sondes_.end()) continue;
        const auto reponse = it->second.reponse;
        sondes_.erase(it);
        // Only cuts carry an answer. The job has just left sondes_, so avancer will not meet it
        // again, and both the answer and the mark from marquer_decoupe must be settled here.
        if (reponse) {
            if (!reponse->fini()) {
                reponse->echouer(std::make_exception_ptr(ErreurValeur("Vérification annulée : fichier ou dossier modifié")));
            }
            c_.demarquer(id);
        }
    }
    if (!ident) {
        echecs_.clear();
        signatures_.clear();
        _stables.clear();
        _precedentes.clear();
        inventaire_.reset();
    } else {
        echecs_.erase(*ident);
    }
}

void VerificationCatalogue::fermer() {
    // The executors close first, so nothing new can be submitted once the waiting answers have
    // been failed.
    disque_.fermer();
    codecs_.fermer();
    invalider();
}

void VerificationCatalogue::scan(bool force) {
    // Forgetting the failures lifts their retry delays, so those files can be probed again at
    // once.
    if (force) echecs_.clear();
    const std::string dossier = c_.dossier();
    if (dossier.empty()) return;
    if (!inventaire_) {
        // The deadline is taken before submission: without threads the inventory runs inside
        // soumettre, and its duration must still count.
        const double limite = now_() + DELAI_S;
        auto futur = disque_.soumettre<Inventaire>([inv = inventorier_, dossier] { return inv(dossier); });
        if (futur) {
            inventaire_ = InventaireEnVol{dossier, *futur, limite};
        } else {
            // An inventory that was abandoned but has not ended still holds the single place of
            // disque_, so a new one is refused.
            c_.erreur = "Vérification du dossier encore occupée ; les commandes restent disponibles";
            c_._publier();
        }
    }
    avancer();
}

ResultatSonde VerificationCatalogue::_sonder(const Cle& cle, const Sonde& sonde, const Apercu& apercu,
                                             std::optional<std::pair<double, double>> decoupe,
                                             const LecteurDrapeaux& drapeaux) {
    const fs::path chemin = chemin_video(cle.dossier, cle.fichier);
    // The signature is compared before and after the probe, so that the duration and picture
    // belong to the very file state named in the key.
    if (!cle.signature || signature(chemin) != *cle.signature) {
        throw ErreurValeur("Le fichier a changé ; nouvelle vérification nécessaire");
    }
    if (reste_dans_le_nuage(chemin, drapeaux)) {
        throw ErreurValeur("Fichier resté en ligne (iCloud, OneDrive…) : téléchargez-le depuis le Finder");
    }
    double debut = cle.debut;
    std::optional<double> fin = cle.fin;
    if (decoupe) {
        debut = decoupe->first;
        fin = decoupe->second;
    }
    auto [duree, image] = sonde(chemin, debut);
    const double f = fin ? *fin : duree;
    // A stored cut may overrun the measured duration by 0.02 s, a new one not at all: with a
    // duration of 10.00, an end of 10.01 passes on a routine probe but is refused as a new cut.
    // The negated test below also rejects a duration that is NaN.
    const double tolerance = decoupe ? 0.0 : 0.02;
    if (!(0.0 <= debut && debut < f && f <= duree + tolerance)) {
        throw ErreurValeur("Découpe incompatible avec le fichier — réglez le début et la fin");
    }
    if (signature(chemin) != *cle.signature) throw ErreurValeur("Le fichier a changé pendant la vérification");
    // The thumbnail is stored last, so a probe that fails a check leaves none behind.
    return {duree, apercu(image), *cle.signature};
}

void VerificationCatalogue::_lancer_sondes() {
    for (auto& ligne : c_.items) {
        const std::string id = texte_id(ligne);
        if (!_stables.count(id) || sonde_de(id) != sondes_.end()) continue;
        if (disponible(ligne) || c_.en_mutation(id)) continue;
        const Cle k = cle(ligne);
        // The retry delay applies only to the key that failed; a new signature or cut is tried
        // without waiting.
        if (auto e = echecs_.find(id); e != echecs_.end() && e->second.cle == k && now_() < e->second.suivant) continue;
        const double limite = now_() + DELAI_S;
        auto futur = codecs_.soumettre<ResultatSonde>(
            [k, sonde = c_.sonde, apercu = c_.apercu] { return _sonder(k, sonde, apercu); });
        if (!futur) {
            ligne["statut"] = "Vérification en attente — autres fichiers encore en analyse";
            continue;
        }
        // The null answer and absent cut mark this as a routine probe, whose failure goes to
        // _retenter rather than to a requester.
        sondes_.emplace_back(id, Verification{k, *futur, limite, nullptr, std::nullopt});
        ligne["statut"] = "Vérification en cours";
    }
}

void VerificationCatalogue::_retenter(Json& ligne, const Cle& k, const std::string& erreur) {
    const std::string id = texte_id(ligne);
    int n = 1;
    // Repeated failures of the same key wait 30, 60, 120, 240, then 300 s: the fifth would give
    // 480 and is capped. A different key starts again at 30.
    if (auto e = echecs_.find(id); e != echecs_.end() && e->second.cle == k) n = std::min(5, e->second.n + 1);
    const double delai = std::min(RETENTE_MAX_S, RETENTE_S * std::pow(2.0, n - 1));
    echecs_[id] = Echec{k, n, now_() + delai};
    ligne["disponible"] = false;
    ligne["statut"] = "Non disponible : " + erreur + " — nouvel essai dans " + texte_delai(delai) + " s";
}

void VerificationCatalogue::avancer() {
    if (inventaire_ && (inventaire_->future.fait() || now_() >= inventaire_->limite)) {
        // Taken out of inventaire_ before use, so the next scan can submit a new inventory
        // whatever happens here. A result for a folder that is no longer current is dropped
        // silently.
        InventaireEnVol inv = std::move(*inventaire_);
        inventaire_.reset();
        if (inv.dossier == c_.dossier()) {
            try {
                // Must come before resultat(), since a job past its deadline may not have
                // finished.
                if (now_() >= inv.limite) throw ErreurValeur("Le dossier ne répond pas dans le délai prévu");
                _inventaire_recu(inv.future.resultat());
            } catch (...) {
                c_.erreur = "Dossier inaccessible — catalogue conservé : " + message_erreur(std::current_exception());
                c_._publier();
            }
        }
    }
    // Launching before collecting lets probes that ran inline be applied in this same pass.
    if (c_.erreur.empty()) _lancer_sondes();

    const std::vector<std::string> ids = sondes_en_vol();
    for (const auto& id : ids) {
        auto it = sonde_de(id);
        if (it == sondes_.end()) continue;
        if (!it->second.future.fait() && now_() < it->second.limite) continue;
        // Moved out and erased first, because the steps below no longer need the iterator and the
        // job must be settled only once.
        Verification job = std::move(it->second);
        sondes_.erase(it);
        Json* ligne = ligne_de(id);
        try {
            if (!ligne || !(cle(*ligne) == job.cle)) {
                throw ErreurValeur("Le fichier ou ses réglages ont changé ; résultat ignoré");
            }
            if (now_() >= job.limite) throw ErreurValeur("Analyse trop longue");
            const ResultatSonde r = job.future.resultat();
            // Kept to restore the row if the save is refused, so memory does not announce a cut or
            // state that was not stored.
            const Json copie = *ligne;
            (*ligne)["duree"] = r.duree;
            (*ligne)["apercu"] = r.apercu;
            (*ligne)["signature"] = signature_json(r.signature);
            (*ligne)["disponible"] = true;
            (*ligne)["statut"] = "Disponible";
            if (job.decoupe) {
                (*ligne)["debut"] = job.decoupe->first;
                (*ligne)["fin"] = job.decoupe->second;
            }
            try {
                // Calls the catalogue directly and not the local _sauver, which would swallow the
                // error and let the cut be answered as a success.
                c_._sauver();
            } catch (...) {
                *ligne = copie;
                throw;
            }
            echecs_.erase(id);
            if (job.reponse && !job.reponse->fini()) {
                // Published before the answer is completed, so a requester who wakes up finds the
                // new state already visible.
                c_._publier();
                job.reponse->achever(Json{{"ok", true}});
            }
        } catch (...) {
            const auto erreur = std::current_exception();
            // A failed cut is reported to its requester and leaves the row untouched; a failed
            // routine probe schedules a retry, unless the row has changed meanwhile.
            if (job.reponse) {
                if (!job.reponse->fini()) job.reponse->echouer(erreur);
            } else if (ligne && cle(*ligne) == job.cle) {
                _retenter(*ligne, job.cle, message_erreur(erreur));
            }
        }
        // Balances the mark set by decouper, whether the cut succeeded or failed.
        if (job.reponse) c_.demarquer(id);
        c_._publier();
    }
}

Issue VerificationCatalogue::decouper(const Json& args) {
    const std::string ident = texte_id(args);
    if (!ligne_de(ident)) throw ErreurValeur("Vidéo introuvable");
    const auto nombre = [&](const char* nom) {
        auto it = args.find(nom);
        if (it == args.end()) throw ErreurCle(std::string("'") + nom + "'");
        return en_reel(*it);
    };
    const double debut = nombre("debut");
    const double fin = nombre("fin");
    // The duration is not known yet, so the end is compared with it later, in _sonder. A cut from
    // 2.0 to 2.05 already fails here, being shorter than 0.1 s.
    if (!std::isfinite(debut) || !std::isfinite(fin) || !(0.0 <= debut) || !(debut < fin) || !(fin - debut >= 0.1)) {
        throw ErreurValeur("Découpe invalide : début < fin, dans la durée du fichier");
    }
    if (!c_.marquer_decoupe(ident)) throw ErreurValeur("Arrêtez la lecture ou attendez la modification en cours");
    auto reponse = std::make_shared<Achevement>();
    try {
        c_.invalidate(ident);
        invalider(ident);
        // Looked up again because the hook called above may have altered the rows.
        const Json* ligne = ligne_de(ident);
        if (!ligne) throw ErreurValeur("Vidéo introuvable");
        const Cle k = cle(*ligne);
        const double limite = now_() + DELAI_S;
        const std::pair<double, double> decoupe{debut, fin};
        auto futur = codecs_.soumettre<ResultatSonde>(
            [k, sonde = c_.sonde, apercu = c_.apercu, decoupe] { return _sonder(k, sonde, apercu, decoupe); });
        if (!futur) throw ErreurValeur("Vérifications occupées ; réessayez la découpe");
        sondes_.emplace_back(ident, Verification{k, *futur, limite, reponse, decoupe});
    } catch (...) {
        // Covers failures up to the insertion in sondes_; from then on avancer or invalider
        // removes the mark, which is why avancer is called outside this block.
        c_.demarquer(ident);
        throw;
    }
    avancer();
    // Without threads the check has already ended, so its outcome is returned directly; otherwise
    // the caller gets the pending answer.
    if (reponse->fini()) return reponse->resultat();
    return reponse;
}

}  // namespace vistrel::videos
