/*
 * Keeps each camera's whole address outside cameras.json, behind one interface with three stores:
 * a map in memory, a JSON file and the desktop's Secret Service through libsecret. `ouvrir_coffre`
 * probes the service first and falls back to the file when the probe gives nothing. The memory and
 * file stores answer from a map guarded by a mutex, while the Secret Service store holds no copy
 * and asks the service at each call. In all three, a refused change throws ErreurOS, whereas
 * `lire` just returns nothing for a missing item.
 */
#include "vistrel/store/coffre.hpp"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"

#if __has_include(<libsecret/secret.h>)
#include <libsecret/secret.h>
// The presence of the libsecret header at build time decides whether the Secret Service section
// exists; without it, the stub near the end of the file always answers null.
#define VISTREL_SECRET_SERVICE 1
#endif

namespace vistrel::store {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.store"); }

// Accepts a key only when the whole text is a positive decimal number: "12" gives 12, while "12x"
// stops at position 2 of 3 and is refused, as are "0" and "-3". Empty or overflowing text makes
// `stoll` throw, which the catch turns into nothing.
std::optional<std::int64_t> id_de_cle(const std::string& cle) {
    try {
        std::size_t fin = 0;
        long long v = std::stoll(cle, &fin, 10);
        if (fin != cle.size() || v <= 0) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- memory ----

void CoffreMemoire::mettre(std::int64_t camera_id, const std::string& url) {
    std::lock_guard l(m_);
    // Tested before the map is touched, so a refused change leaves the items as they were; `lire`
    // and `identifiants` ignore the flag and keep answering.
    if (refuse_) throw ErreurOS("trousseau refusé");
    items_[camera_id] = url;
}

std::optional<std::string> CoffreMemoire::lire(std::int64_t camera_id) {
    std::lock_guard l(m_);
    auto it = items_.find(camera_id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void CoffreMemoire::retirer(std::int64_t camera_id) {
    std::lock_guard l(m_);
    if (refuse_) throw ErreurOS("trousseau refusé");
    items_.erase(camera_id);
}

std::vector<std::int64_t> CoffreMemoire::identifiants() {
    std::lock_guard l(m_);
    std::vector<std::int64_t> v;
    for (auto& [id, url] : items_) v.push_back(id);
    return v;
}

void CoffreMemoire::refuser(bool oui) {
    std::lock_guard l(m_);
    refuse_ = oui;
}

// ---- file ----

CoffreFichier::CoffreFichier(fs::path path) : path_(std::move(path)) {
    auto doc = _lire_json(path_, "Identifiants des caméras");
    // A file without a usable object leaves the map empty, and the store still works. No lock is
    // taken because no other thread can hold the object yet.
    if (!doc || !doc->is_object()) return;
    const Json* items = membre(*doc, "identifiants");
    if (!items || !items->is_object()) return;
    for (auto& [cle, url] : items->items()) {
        auto id = id_de_cle(cle);
        // Entries with an unusable key or an address that is not text are skipped one by one,
        // without rejecting the rest.
        if (id && url.is_string()) items_[*id] = url.get<std::string>();
    }
}

// Takes the map to write as an argument instead of reading `items_`, so that callers can put a
// candidate on disk before adopting it. Call it with `m_` held. JSON keys are text: id 7 is
// written as "7" and turned back by `id_de_cle`.
void CoffreFichier::ecrire(const std::map<std::int64_t, std::string>& items) {
    Json liste = Json::object();
    for (auto& [id, url] : items) liste[std::to_string(id)] = url;
    Json doc = Json::object();
    doc["identifiants"] = std::move(liste);
    if (!_ecrire_json(path_, doc, "des identifiants des caméras"))
        throw ErreurOS("écriture de " + path_.filename().string() + " impossible");
}

void CoffreFichier::mettre(std::int64_t camera_id, const std::string& url) {
    std::lock_guard l(m_);
    auto it = items_.find(camera_id);
    // An unchanged address costs no file write, so storing the same value repeatedly is cheap.
    if (it != items_.end() && it->second == url) return;
    // The change is made on a copy and written first. If `ecrire` throws, the swap below is not
    // reached and `items_` keeps its former content.
    auto copie = items_;
    copie[camera_id] = url;
    ecrire(copie);
    items_ = std::move(copie);
}

std::optional<std::string> CoffreFichier::lire(std::int64_t camera_id) {
    std::lock_guard l(m_);
    auto it = items_.find(camera_id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void CoffreFichier::retirer(std::int64_t camera_id) {
    std::lock_guard l(m_);
    // An unknown id returns before any write, so forgetting it cannot fail.
    if (!items_.count(camera_id)) return;
    auto copie = items_;
    copie.erase(camera_id);
    ecrire(copie);
    items_ = std::move(copie);
}

std::vector<std::int64_t> CoffreFichier::identifiants() {
    std::lock_guard l(m_);
    std::vector<std::int64_t> v;
    for (auto& [id, url] : items_) v.push_back(id);
    return v;
}

// ---- Secret Service ----

#ifdef VISTREL_SECRET_SERVICE
namespace {

const SecretSchema* schema() {
    // Static because libsecret is handed its address at every call. The entry with a null name
    // ends the attribute list. With SECRET_SCHEMA_NONE, the schema name takes part in matching, so
    // changing it would hide the items already stored.
    static const SecretSchema s = {
        "com.tessarine.vistrel.Camera",
        SECRET_SCHEMA_NONE,
        {{"camera_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"dossier", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

[[noreturn]] void lever_gerror(GError* err, const char* quoi) {
    // The message is copied before the error is freed. `err` may be null, as when a store call
    // returns false without details; the text then ends in "?".
    std::string texte = std::string(quoi) + " : " + (err && err->message ? err->message : "?");
    if (err) g_error_free(err);
    throw ErreurOS(texte);
}

// Items carry the data folder as well as the id: two engines with separate data folders
// (VISTREL_DATA_DIR) never share or clean each other's items.
class CoffreSecretService final : public CoffreIdentifiants {
public:
    explicit CoffreSecretService(std::string dossier) : dossier_(std::move(dossier)) {}
    void mettre(std::int64_t camera_id, const std::string& url) override {
        const std::string id = std::to_string(camera_id);
        const std::string libelle = "Tessarine Studio — caméra " + id;
        GError* err = nullptr;
        // An item with the same id and folder is updated, not duplicated. The attribute names and
        // values form a variadic list that must end with a null pointer.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, libelle.c_str(), url.c_str(),
                                                 nullptr, &err, "camera_id", id.c_str(), "dossier", dossier_.c_str(), nullptr);
        if (!ok || err) lever_gerror(err, "trousseau du système");
    }
    std::optional<std::string> lire(std::int64_t camera_id) override {
        const std::string id = std::to_string(camera_id);
        GError* err = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "camera_id", id.c_str(), "dossier", dossier_.c_str(), nullptr);
        // A failed lookup is freed and not thrown: it ends like a missing item, since `secret` is
        // null in both cases.
        if (err) g_error_free(err);
        if (!secret) return std::nullopt;
        std::string url(secret);
        // The text has been copied into `url` by now; libsecret's own buffer must go back through
        // its matching free function.
        secret_password_free(secret);
        return url;
    }
    void retirer(std::int64_t camera_id) override {
        const std::string id = std::to_string(camera_id);
        GError* err = nullptr;
        // The returned boolean is not needed: false without an error only means that no item
        // matched, which is no failure here.
        secret_password_clear_sync(schema(), nullptr, &err, "camera_id", id.c_str(), "dossier", dossier_.c_str(), nullptr);
        if (err) lever_gerror(err, "trousseau du système");
    }
    std::vector<std::int64_t> identifiants() override {
        std::vector<std::int64_t> v;
        GError* err = nullptr;
        // Searching by folder alone finds the items of all its cameras in one request.
        // SECRET_SEARCH_ALL is needed to get more than one match, and the secrets themselves are
        // not loaded, since only the attributes are read.
        GList* liste = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "dossier",
                                                   dossier_.c_str(), nullptr);
        if (err) lever_gerror(err, "trousseau du système");
        for (GList* p = liste; p; p = p->next) {
            GHashTable* attributs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(p->data));
            if (!attributs) continue;
            auto* valeur = static_cast<const char*>(g_hash_table_lookup(attributs, "camera_id"));
            if (valeur)
                if (auto id = id_de_cle(valeur)) v.push_back(*id);
            g_hash_table_unref(attributs);
        }
        // Frees the list cells and drops the reference held on each item.
        g_list_free_full(liste, g_object_unref);
        return v;
    }
    std::string description() const override { return "le trousseau du système (Secret Service)"; }

private:
    std::string dossier_;
};

// Only a session bus that is really there: without one, GLib would try to launch a bus.
bool bus_de_session_present() {
    const char* adresse = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (adresse && *adresse) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::error_code ec;
    // The error-code overload makes an unreadable folder count as no bus instead of throwing.
    return fs::exists(fs::path(runtime) / "bus", ec);
}

// Goes from the cheapest question to the most telling: is there a bus, does the service's name
// have an owner, can the bus start it, does it offer a default collection. The first definite no
// ends the probe.
bool service_repond() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return false;
    }
    // Waits at most 2000 ms per call and returns null on any failure, with the error already
    // freed, so callers test only the result and unref it. The call consumes the floating `args`.
    auto demander = [&](const char* methode, const GVariantType* type, GVariant* args) -> GVariant* {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", methode, args, type,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
        if (e) g_error_free(e);
        return r;
    };
    auto possede = [&] {
        bool oui = false;
        if (GVariant* r = demander("NameHasOwner", G_VARIANT_TYPE("(b)"), g_variant_new("(s)", "org.freedesktop.secrets"))) {
            // `g_variant_get` writes a gboolean, which is wider than a C++ bool, hence the
            // separate variable.
            gboolean b = FALSE;
            g_variant_get(r, "(b)", &b);
            oui = b;
            g_variant_unref(r);
        }
        return oui;
    };
    bool present = possede();
    if (!present) {
        // A service that the bus would start: start it here, within the short delay, rather
        // than let the first library call wait for the bus's long time-out.
        if (GVariant* r = demander("StartServiceByName", G_VARIANT_TYPE("(u)"),
                                   g_variant_new("(su)", "org.freedesktop.secrets", 0u)))
            g_variant_unref(r);
        // Ownership is asked again rather than deduced from the start request's reply.
        present = possede();
    }
    g_object_unref(bus);
    if (!present) return false;
    // `err` is still null here, as GLib requires: a failed bus connection has already returned.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!service) {
        if (err) g_error_free(err);
        return false;
    }
    // Without a default collection (and no prompt to create one) every store would fail.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    // Error and service are released before the test, so both outcomes below leave nothing behind.
    // A null collection without an error means that no default exists.
    if (err) g_error_free(err);
    g_object_unref(service);
    if (!collection) return false;
    g_object_unref(collection);
    return true;
}

}  // namespace

std::shared_ptr<CoffreIdentifiants> coffre_secret_service(const fs::path& dossier) {
    if (!bus_de_session_present() || !service_repond()) return nullptr;
    std::error_code ec;
    // The folder becomes part of each item's identity, so relative and symbolic-link spellings are
    // reduced to one path; otherwise the same folder reached differently would not find its items.
    // If resolution reports an error, the path is used as given.
    fs::path absolu = fs::weakly_canonical(fs::absolute(dossier), ec);
    return std::make_shared<CoffreSecretService>((ec ? dossier : absolu).string());
}
#else
std::shared_ptr<CoffreIdentifiants> coffre_secret_service(const fs::path&) { return nullptr; }
#endif

std::shared_ptr<CoffreIdentifiants> ouvrir_coffre(const fs::path& dossier) {
    if (auto coffre = coffre_secret_service(dossier)) return coffre;
    auto coffre = std::make_shared<CoffreFichier>(dossier / FICHIER_IDENTIFIANTS);
    log().warning("Aucun trousseau du système ne répond : les adresses complètes des caméras sont gardées "
                  "dans %s (lisible par vous seul)",
                  coffre->path().string());
    return coffre;
}

}  // namespace vistrel::store
