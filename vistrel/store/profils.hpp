#pragma once
// Calibration profiles (profiles.json): a camera's calibration kept under a name so that it
// can be applied to another camera of the same model, listed beside the factory profiles.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::store {

namespace fs = std::filesystem;

class ProfilStore {
public:
    // The camera-entry blocks copied into a profile, in this order.
    static constexpr std::array<const char*, 3> CHAMPS = {"fov_calibration", "speed_calibration", "tuning"};
    // Per-mounting keys removed from every copied block.
    static constexpr std::array<const char*, 2> MONTAGE = {"tilt_zero_deg", "horizons"};

    // `modeles`: the factory table (name -> profile), never modified. `path` empty:
    // profiles.json in the data folder. Reads the file at once.
    explicit ProfilStore(Json modeles, fs::path path = {}, const Horloge& horloge = horloge_systeme());
    ProfilStore(const ProfilStore&) = delete;
    ProfilStore& operator=(const ProfilStore&) = delete;

    // Menu rows of every profile, factory and user, sorted by name (code-point order).
    Json liste();
    // The name retained, or nothing when the cleaned name is empty.
    std::optional<std::string> enregistrer(const Json& nom, const Json& camera);
    // An independent copy of the user's profile, else of the factory one.
    std::optional<Json> get(const Json& nom);
    // true when a user profile of that name was removed.
    bool supprimer(const Json& nom);

    const fs::path path;

private:
    void _load();
    void _save();  // with _lock held
    Json _tous();  // factory and user profiles merged, as (name, profile) pairs

    const Json modeles_;
    const Horloge* horloge_;
    std::mutex _lock;  // plain: held around each change and its file write
    Json _profils = Json::object();
};

}  // namespace vistrel::store
