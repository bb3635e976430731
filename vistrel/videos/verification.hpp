#pragma once
// Keeps the catalogue true to its folder without reading the disk on the catalogue's thread:
// folder inventories on one worker, probes and cut checks on two, each with a deadline, their
// results applied on the command thread only while the file, folder and cut are unchanged. A
// disk that stops answering never adds workers: an abandoned job keeps its place until it ends.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/videos/fichiers.hpp"

namespace vistrel::videos {

class Achevement;

// Runs at most `limite` jobs at once, each on a thread of its own named `nom` (or inline in the
// caller when not asynchronous). A refused submission costs no thread. Jobs hold the launcher's
// state, so they may outlive it.
class ExecutantBorne {
public:
    // Starts a detached thread running `corps`; may throw when no thread can be made.
    using Lanceur = std::function<void(const std::string& nom, std::function<void()> corps)>;

    ExecutantBorne(int limite, std::string nom, bool asynchrone = true, Lanceur lanceur = nullptr);

    // A future completed with fn's value or error; none when closed or full. When the thread
    // cannot be made its place is given back, the future fails with that error and the error
    // reaches the caller too.
    template <typename T>
    std::optional<Futur<T>> soumettre(std::function<T()> fn) {
        if (!prendre_place()) return std::nullopt;
        Futur<T> futur;
        auto etat = etat_;
        auto tache = [fn = std::move(fn), futur, etat]() mutable {
            try {
                futur.fixer_resultat(fn());
            } catch (...) {
                futur.fixer_erreur(std::current_exception());
            }
            rendre_place(*etat);
        };
        if (!asynchrone_) {
            tache();
            return futur;
        }
        try {
            lanceur_(nom_, std::move(tache));
        } catch (...) {
            futur.fixer_erreur(std::current_exception());
            rendre_place(*etat_);
            throw;
        }
        return futur;
    }
    void fermer();
    int en_vol() const;
    const std::string& nom() const { return nom_; }

private:
    struct Etat {
        mutable std::mutex m;
        int actifs = 0;
        bool ferme = false;
    };
    bool prendre_place();
    static void rendre_place(Etat& e);

    int limite_;
    std::string nom_;
    bool asynchrone_;
    Lanceur lanceur_;
    std::shared_ptr<Etat> etat_;
};

// Folder listing in the folder's own order: file name → signature.
using Inventaire = std::vector<std::pair<std::string, Signature>>;
using Inventorieur = std::function<Inventaire(const std::filesystem::path&)>;
// (duration in seconds, first picture from `debut`).
using Sonde = std::function<std::pair<double, cv::Mat>(const std::filesystem::path&, double debut)>;
// Stores a thumbnail, returns its key.
using Apercu = std::function<std::string(const cv::Mat&)>;
// Seconds of a monotonic clock.
using HorlogeS = std::function<double()>;

// inventorier() of the folder, as an Inventaire.
Inventaire inventaire_dossier(const std::filesystem::path& dossier);

// The identity of a probe: a change of folder, file, signature or cut makes its result stale.
struct Cle {
    std::string dossier;
    std::string fichier;
    std::optional<Signature> signature;  // none: no signature known
    double debut = 0.0;
    std::optional<double> fin;
    bool operator==(const Cle&) const = default;
};

struct ResultatSonde {
    double duree = 0.0;
    std::string apercu;
    Signature signature{};
};

// One piece of work in flight: a probe, or a cut check with the answer its requester waits for.
struct Verification {
    Cle cle;
    Futur<ResultatSonde> future;
    double limite = 0.0;
    std::shared_ptr<Achevement> reponse;
    std::optional<std::pair<double, double>> decoupe;
};

// A request's outcome on the command thread: a result, or the answer of a cut still running.
using Issue = std::variant<Json, std::shared_ptr<Achevement>>;

// What the verification reads and changes of its catalogue, on the command thread only, but for
// the marks (under `_lock`) and the folder (replaced whole, read from any thread).
class CatalogueVerifie {
public:
    virtual ~CatalogueVerifie() = default;
    virtual void _publier() = 0;
    // ErreurValeur "Les réglages vidéos n'ont pas pu être enregistrés" when the file is refused.
    virtual void _sauver() = 0;

    std::string dossier() const;
    void fixer_dossier(std::string d);

    bool en_mutation(const std::string& ident) const;
    // Reserves a clip for playback; ErreurValeur "Modification du fichier en cours".
    void reserver(const std::string& ident);
    void liberer(const std::string& ident);
    bool reserve(const std::string& ident) const;
    bool reservation_quelconque() const;
    // Marks are counted per clip: a cut and an action on the same clip each hold their own.
    void marquer(const std::string& ident);
    void demarquer(const std::string& ident);
    // The cut's test and mark in one step; false when the clip is reserved or being changed.
    bool marquer_decoupe(const std::string& ident);
    // A clip action's test and mark in one step; false when the clip is reserved.
    bool marquer_si_libre(const std::string& ident);
    // The folder change's test and mark; false when a clip is reserved (nothing marked).
    bool marquer_dossier();
    bool mutation_quelconque() const;
    std::map<std::string, int> marques() const;
    std::set<std::string> reservations() const;

    // Told the clip id (none: every clip) before its file or the folder changes. Any thread may
    // install it; the command thread calls it with no lock held.
    using Invalidation = std::function<void(const std::optional<std::string>&)>;
    void installer_invalidate(Invalidation fn);
    void invalidate(const std::optional<std::string>& ident) const;

    Json items = Json::array();
    std::string erreur;
    std::map<std::string, Signature> _observations;
    Sonde sonde;
    Apercu apercu;

protected:
    // Guards _busy and _mutation only; never held while calling out or touching the disk.
    mutable std::mutex _lock;
    std::set<std::string> _busy;
    std::map<std::string, int> _mutation;

private:
    PointeurPartage<const std::string> dossier_{std::make_shared<const std::string>()};
    mutable std::mutex crochet_m_;
    Invalidation invalidate_;
};

class VerificationCatalogue {
public:
    static constexpr double DELAI_S = 12.0;
    static constexpr double RETENTE_S = 30.0;
    static constexpr double RETENTE_MAX_S = 300.0;

    VerificationCatalogue(CatalogueVerifie& catalogue, HorlogeS horloge, bool asynchrone,
                          Inventorieur inventorier = inventaire_dossier, ExecutantBorne::Lanceur lanceur = nullptr);

    Cle cle(const Json& ligne) const;
    void scan(bool force = false);
    void avancer();
    Issue decouper(const Json& args);
    void invalider(const std::optional<std::string>& ident = std::nullopt);
    void fermer();

    // The probe task: any thread, touches only its arguments and the disk.
    static ResultatSonde _sonder(const Cle& cle, const Sonde& sonde, const Apercu& apercu,
                                 std::optional<std::pair<double, double>> decoupe = std::nullopt,
                                 const LecteurDrapeaux& drapeaux = drapeaux_fichier);

    // Read by the tests.
    const std::set<std::string>& stables() const { return _stables; }
    bool inventaire_en_vol() const { return inventaire_.has_value(); }
    std::vector<std::string> sondes_en_vol() const;
    ExecutantBorne& disque() { return disque_; }
    ExecutantBorne& codecs() { return codecs_; }

private:
    struct Echec {
        Cle cle;
        int n = 0;
        double suivant = 0.0;
    };
    struct InventaireEnVol {
        std::string dossier;
        Futur<Inventaire> future;
        double limite = 0.0;
    };
    void _sauver();
    void _inventaire_recu(Inventaire signatures);
    void _lancer_sondes();
    void _retenter(Json& ligne, const Cle& cle, const std::string& erreur);
    Json* ligne_de(const std::string& ident);
    std::vector<std::pair<std::string, Verification>>::iterator sonde_de(const std::string& ident);

    CatalogueVerifie& c_;
    HorlogeS now_;
    Inventorieur inventorier_;
    ExecutantBorne disque_;
    ExecutantBorne codecs_;
    std::optional<InventaireEnVol> inventaire_;
    std::vector<std::pair<std::string, Verification>> sondes_;
    std::map<std::string, Signature> signatures_;
    std::map<std::string, Echec> echecs_;
    std::map<std::string, Signature> _precedentes;
    std::set<std::string> _stables;
};

// "30" for 30.0: the delays as the operator reads them.
std::string texte_delai(double s);

}  // namespace vistrel::videos
