#include "vistrel/store/reglages.hpp"

#include <cmath>

#include "vistrel/store.hpp"

namespace vistrel::store {

namespace {

Json objet_ou_vide(const fs::path& path, const char* quoi) {
    auto v = _lire_json(path, quoi);
    if (v && v->is_object()) return std::move(*v);
    return Json::object();
}

// A number the page could not read (NaN, an infinity), in a file written before such values were
// refused: read as no value, so that the defaults apply and every answer stays valid JSON.
void sans_non_finis(Json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
        v = nullptr;
    } else if (v.is_structured()) {
        for (auto& e : v) sans_non_finis(e);
    }
}

}  // namespace

StudioStore::StudioStore(fs::path p) : path(p.empty() ? data_dir() / "studio.json" : std::move(p)) {}

Json StudioStore::load() const { return objet_ou_vide(path, "Préférences de régie"); }

void StudioStore::save(const Json& prefs) const { _ecrire_json(path, prefs, "des préférences de régie"); }

StreamStore::StreamStore(fs::path p) : path(p.empty() ? data_dir() / "streaming.json" : std::move(p)) {}

Json StreamStore::load() const {
    Json cfg = objet_ou_vide(path, "Config de diffusion");
    sans_non_finis(cfg);
    return cfg;
}

bool StreamStore::save(const Json& cfg) const { return _ecrire_json(path, cfg, "de la config live"); }

}  // namespace vistrel::store
