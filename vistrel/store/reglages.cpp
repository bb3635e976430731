#include "vistrel/store/reglages.hpp"

#include "vistrel/store.hpp"

namespace vistrel::store {

namespace {

Json objet_ou_vide(const fs::path& path, const char* quoi) {
    auto v = _lire_json(path, quoi);
    if (v && v->is_object()) return std::move(*v);
    return Json::object();
}

}  // namespace

StudioStore::StudioStore(fs::path p) : path(p.empty() ? data_dir() / "studio.json" : std::move(p)) {}

Json StudioStore::load() const { return objet_ou_vide(path, "Préférences de régie"); }

void StudioStore::save(const Json& prefs) const { _ecrire_json(path, prefs, "des préférences de régie"); }

StreamStore::StreamStore(fs::path p) : path(p.empty() ? data_dir() / "streaming.json" : std::move(p)) {}

Json StreamStore::load() const { return objet_ou_vide(path, "Config de diffusion"); }

bool StreamStore::save(const Json& cfg) const { return _ecrire_json(path, cfg, "de la config live"); }

}  // namespace vistrel::store
