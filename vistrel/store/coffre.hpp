#pragma once
// Where the whole addresses of saved cameras live, credentials included, so that
// cameras.json never holds them in the clear. Items are keyed by the camera's id.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::store {

namespace fs = std::filesystem;

class CoffreIdentifiants {
public:
    virtual ~CoffreIdentifiants() = default;
    // Stores the whole address of a camera; throws when the store refuses it.
    virtual void mettre(std::int64_t camera_id, const std::string& url) = 0;
    // The address stored for that camera, if any; nothing when the store cannot answer.
    virtual std::optional<std::string> lire(std::int64_t camera_id) = 0;
    // Forgets the item of that camera (absent is no error); throws when refused.
    virtual void retirer(std::int64_t camera_id) = 0;
    // The ids that hold an item.
    virtual std::vector<std::int64_t> identifiants() = 0;
    // Where the items are kept, for the log.
    virtual std::string description() const = 0;
};

// Kept in memory only: for the tests.
class CoffreMemoire final : public CoffreIdentifiants {
public:
    void mettre(std::int64_t camera_id, const std::string& url) override;
    std::optional<std::string> lire(std::int64_t camera_id) override;
    void retirer(std::int64_t camera_id) override;
    std::vector<std::int64_t> identifiants() override;
    std::string description() const override { return "mémoire"; }
    // Makes every later change fail (a refused write).
    void refuser(bool oui);

private:
    std::mutex m_;
    std::map<std::int64_t, std::string> items_;
    bool refuse_ = false;
};

// A separate state file (mode 0600, written atomically) for a machine without a desktop
// credential service. Read once when built.
class CoffreFichier final : public CoffreIdentifiants {
public:
    explicit CoffreFichier(fs::path path);
    void mettre(std::int64_t camera_id, const std::string& url) override;
    std::optional<std::string> lire(std::int64_t camera_id) override;
    void retirer(std::int64_t camera_id) override;
    std::vector<std::int64_t> identifiants() override;
    std::string description() const override { return path_.string(); }
    const fs::path& path() const { return path_; }

private:
    // Writes the whole map; throws when the writer failed (it has reported it).
    void ecrire(const std::map<std::int64_t, std::string>& items);

    fs::path path_;
    std::mutex m_;
    std::map<std::int64_t, std::string> items_;
};

inline constexpr const char* FICHIER_IDENTIFIANTS = "identifiants.json";

// The desktop's Secret Service when one answers on the session bus (and the engine was
// built with libsecret); otherwise the file "identifiants.json" in `dossier`, with one
// warning in the log saying where the addresses are kept.
std::shared_ptr<CoffreIdentifiants> ouvrir_coffre(const fs::path& dossier);

// The Secret Service store of the data folder `dossier` when one answers within a short
// delay; nothing otherwise.
std::shared_ptr<CoffreIdentifiants> coffre_secret_service(const fs::path& dossier);

}  // namespace vistrel::store
