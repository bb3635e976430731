#pragma once
// The video library as the rest of the engine sees it: the catalogue of the operator's clip
// folder (published snapshots, requests carried out one at a time on its own thread) and the
// clip-diversion service that holds it. The web routes only read snapshots and queue requests.
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/videos/fichiers.hpp"
#include "vistrel/videos/lignes.hpp"
#include "vistrel/videos/verification.hpp"

namespace vistrel::videos {

// The completion of a queued catalogue request: its result or its failure, once. Any thread.
class Achevement {
public:
    void achever(Json resultat);
    void echouer(std::exception_ptr erreur);
    bool fini() const;
    // The result; rethrows the failure. Only once finished.
    Json resultat() const;
    // Runs `suite` once finished: at once when it already is, else on the completing thread.
    void quand_fini(std::function<void()> suite);

private:
    void terminer(std::function<void()>& suite);
    mutable std::mutex m_;
    bool fini_ = false;
    Json resultat_;
    std::exception_ptr erreur_;
    std::function<void()> suite_;
};

class CatalogueVideos {
public:
    virtual ~CatalogueVideos() = default;
    // A copy of the last published snapshot {dossier, videos, erreur, revision}; no lock held
    // for long, no disk.
    virtual Json snapshot() const = 0;
    // The row of that id in the last snapshot, or none. No disk.
    virtual std::optional<Json> trouver(const std::string& ident) const = 0;
    // The path of a row's file, checked on the disk (chemin_video). Blocking.
    virtual std::filesystem::path chemin(const Json& ligne) const = 0;
    // Queues `action` with its arguments (the whole request object) and returns at once.
    // ErreurValeur "Catalogue arrêté" or "Le catalogue est occupé ; réessayez" when refused.
    virtual std::shared_ptr<Achevement> demander(const std::string& action, const Json& args) = 0;
    // True once the state file has been read: before that its folder is not the operator's yet.
    virtual bool charge() const { return false; }
};

// The clip-diversion service, as far as the web routes use it.
class ServiceVideos {
public:
    virtual ~ServiceVideos() = default;
    virtual CatalogueVideos& catalogue() = 0;
    // Tells the Auto pilot bridge that the operator chose a new folder, so that its working
    // project keeps it; false when the control room has no bridge. Blocking (projects lock).
    virtual bool dossier_videos_choisi() = 0;
};

// Error numbers by which a file system refuses a hard link.
bool _sans_lien(int code_errno);
// When two file names are the same name for the file system: case folded (and NFC on macOS).
std::string _cle_nom(const std::string& nom);
// The exclusive rename: renamex_np(RENAME_EXCL) on macOS, renameat2(RENAME_NOREPLACE) on
// Linux; ErreurOS with the call's errno (0 where the system has neither).
void _renamex_excl(const std::filesystem::path& source, const std::filesystem::path& cible);
struct AppelsRenommage {
    // link(2): 0 or its errno.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> lien;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> exclusif;
};
// Renames `source` to `cible` in the same folder without ever replacing another file: a plain
// rename for a change of case only, else a hard link then unlink, else the exclusive rename,
// else (both refused) a check that the name is free then a rename. ErreurOS of the failed step,
// or ErreurOS(EEXIST) "Un fichier porte déjà ce nom".
void renommer_sans_ecraser(const std::filesystem::path& source, const std::filesystem::path& cible,
                           const AppelsRenommage& appels = {});

struct OptionsCatalogue {
    std::filesystem::path path;  // empty: videos.json in the data folder
    Sonde sonde;                 // empty: sonder
    Apercu apercu;               // the thumbnail writer; empty: no thumbnail kept
    bool start = true;           // false: no thread, the tests drive pas()
    std::optional<bool> asynchrone;  // workers on threads of their own; none: as `start`
    HorlogeS horloge;            // every deadline and retry; empty: the monotonic clock
    Inventorieur inventorier;    // empty: inventaire_dossier
    ExecutantBorne::Lanceur lanceur;
};

// The catalogue of the operator's clip folder, kept in videos.json. One thread,
// "videos-catalogue", loads it, applies every request and every verification result, and
// publishes a snapshot that any thread copies without waiting. The thread holds the state, so
// the object may go before it: closing never waits.
class CatalogueDossier final : public CatalogueVideos {
public:
    static constexpr double PERIODE = 5.0;
    static constexpr std::size_t FILE_MAX = 32;

    explicit CatalogueDossier(OptionsCatalogue options = {});
    // Closes without waiting.
    ~CatalogueDossier() override;
    CatalogueDossier(const CatalogueDossier&) = delete;
    CatalogueDossier& operator=(const CatalogueDossier&) = delete;

    Json snapshot() const override;
    // The last published snapshot itself, shared and never changed: what a reader of one member
    // takes without copying the whole catalogue.
    std::shared_ptr<const Json> publie() const;
    std::optional<Json> trouver(const std::string& ident) const override;
    std::filesystem::path chemin(const Json& ligne) const override;
    std::shared_ptr<Achevement> demander(const std::string& action, const Json& args) override;
    bool charge() const override;

    // Playback's reservation; ErreurValeur "Modification du fichier en cours".
    void reserver(const std::string& ident);
    void liberer(const std::string& ident);
    bool en_mutation(const std::string& ident) const;
    std::string dossier() const;
    // Installed by the owner of the clip readers; called on the catalogue's thread.
    void installer_invalidate(CatalogueVerifie::Invalidation fn);
    // Stops the thread at its next pass; requests still queued fail with "Catalogue arrêté".
    void fermer();
    // One pass of the command loop (the first one loads) for a catalogue built without its
    // thread: results applied, at most one request served, the folder checked when due.
    void pas();

    // Read by the tests.
    std::map<std::string, int> marques() const;
    std::size_t en_attente() const;
    VerificationCatalogue& verification();

    struct Noyau;

private:
    std::shared_ptr<Noyau> n_;
    bool fil_ = false;
};

}  // namespace vistrel::videos
