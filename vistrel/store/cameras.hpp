#pragma once
// The camera book (cameras.json): the cameras the operator saved, their identifiers (never
// given twice) and their per-camera settings. Credentials stay out of the file: the whole
// address of a camera lives in the credential store under the camera's id.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/store/coffre.hpp"

namespace vistrel::store {

namespace fs = std::filesystem;

// Local wall-clock stamp "%Y-%m-%d %H:%M" of a stored measurement or profile.
std::string horodatage(const Horloge& horloge = horloge_systeme());

class CameraStore {
public:
    // The largest id a camera receives: the interface's numbers hold every id up to it
    // exactly. Once it is given, `add` refuses new cameras rather than reuse an id.
    static constexpr std::int64_t ID_MAX = (std::int64_t{1} << 53) - 1;

    // `path` empty: cameras.json in the data folder. `coffre` absent: the platform's
    // credential store (ouvrir_coffre) beside the file. Reads the file at once.
    explicit CameraStore(fs::path path = {}, std::shared_ptr<CoffreIdentifiants> coffre = nullptr,
                         const Horloge& horloge = horloge_systeme());
    CameraStore(const CameraStore&) = delete;
    CameraStore& operator=(const CameraStore&) = delete;

    // Copies of every entry, in book order (a JSON array).
    Json list();
    // A copy of the first entry with that id.
    std::optional<Json> get(std::int64_t camera_id);
    // The camera that opens at start: the first entry whose `autostart` is true.
    std::optional<Json> default_();
    // Saves a source under a name; an entry already in the book comes back with
    // `deja_connue` true. Throws ErreurExecution when the book cannot be written or every id
    // up to ID_MAX is used (memory is then as before), or the conversion's error for an
    // `index` that is not an integer.
    Json add(const std::string& name, const Json& source);
    // Throws ErreurExecution when the book cannot be written (the entries are then as before).
    void remove(std::int64_t camera_id);
    // No id of `ids` is ever given to a camera added later.
    void reserver_identifiants(const std::vector<std::int64_t>& ids);

    // Per-camera settings.
    void set_role(std::int64_t camera_id, const Json& role);
    // Throws ErreurCle "Caméra absente du carnet : <id>" or ErreurExecution
    // "Réglages non enregistrés dans le carnet de caméras" (the entry is then as before).
    Json set_tuning(std::int64_t camera_id, const Json& data);
    Json set_axes(std::int64_t camera_id, const Json& data);
    Json set_calibration(std::int64_t camera_id, const Json& data);
    Json set_fov_calibration(std::int64_t camera_id, const Json& data);
    void rename(std::int64_t camera_id, const Json& name);
    void set_autostart(std::int64_t camera_id, bool on);
    // The source configuration of a saved camera (whole address included), or nothing.
    std::optional<Json> to_source_cfg(std::int64_t camera_id);

    // A copy of `data` stamped with `mesure_le`; an empty block stays empty and undated.
    static Json _dater(const Json& data, const Horloge& horloge = horloge_systeme());

    // Called with `_lock` held. Writes the whole book; true when the file was replaced.
    bool _save();
    // Called with `_lock` held, for a writer of cameras.json other than _save (the grouped
    // write of a camera deletion): puts every whole address into the credential store, then
    // gives the document in file form (no credentials). Throws when the store refuses.
    Json _document_fichier(const std::vector<Json>& entrees);
    // Called with `_lock` held, once cameras.json holds `_cameras`: forgets the credential
    // items that no entry needs any more, and the book is whole from then on. Never throws.
    void _nettoyer_coffre();

    // Read by the camera deletion and the Auto pilot's clean-up; guarded by `_lock`.
    fs::path path;
    std::mutex _lock;  // plain, not re-entrant: held across the file write
    std::vector<Json> _cameras;
    std::int64_t _next_id = 1;
    // Whole at the reading, or written by the engine since: what the file holds is then known.
    // Read without the lock by the Auto pilot's clean-up.
    std::atomic<bool> fiable{false};
    // No cameras.json at the reading (a first start): not reliable, and nothing to warn of.
    std::atomic<bool> absent{false};

private:
    void _load();
    Json* trouver(std::int64_t camera_id);
    std::shared_ptr<CoffreIdentifiants> coffre_;
    const Horloge* horloge_;
    std::set<std::int64_t> connus_;  // ids held in memory during this run
    // The reading at construction found the book whole. A damaged book's set-aside copy may name
    // cameras whose credentials must outlive this run, even once the engine rewrote the book.
    bool lu_entier_ = false;
    std::map<std::int64_t, std::string> deposes_;  // addresses known to be in the store
};

}  // namespace vistrel::store
