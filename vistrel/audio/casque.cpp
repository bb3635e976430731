#include "vistrel/audio/casque.hpp"

#include "vistrel/video/tampon.hpp"

namespace vistrel::audio {

Json ReglagesCasque::to_json() const {
    Json j = Json::object();
    j["active"] = active;
    j["volume"] = volume;
    j["peripherique"] = peripherique ? Json(*peripherique) : Json(nullptr);
    return j;
}

ReglagesCasque reglages_casque(const Json& valeur) {
    static const Json rien;
    auto lu = [&](const char* cle) -> const Json& {
        if (!valeur.is_object()) return rien;
        auto it = valeur.find(cle);
        return it == valeur.end() ? rien : *it;
    };
    ReglagesCasque r;
    const Json& peripherique = lu("peripherique");
    const std::int64_t appareil = peripherique.is_null() ? -1 : video::entier(peripherique, -1, -1, 10000);
    const Json& active = lu("active");
    r.active = active.is_boolean() && active.get<bool>();
    r.volume = video::entier(lu("volume"), 50, 0, 100);
    if (appareil >= 0) r.peripherique = appareil;
    return r;
}

}  // namespace vistrel::audio
