#include "vistrel/audio/sonde.hpp"

#include <exception>

#include "vistrel/commun/journalisation.hpp"

namespace vistrel::audio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.audio.source"); }

std::shared_ptr<AudioBackend> ou_portaudio(std::shared_ptr<AudioBackend> backend) {
    return backend ? std::move(backend) : backend_portaudio();
}

// The library loads, or the caller does without it.
bool charger(AudioBackend& backend) {
    try {
        backend.initialiser();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::vector<PeripheriqueAudio> peripheriques(std::optional<std::int64_t> preferer, std::string_view direction,
                                             std::shared_ptr<AudioBackend> backend) {
    backend = ou_portaudio(std::move(backend));
    if (!charger(*backend)) return {};
    std::int64_t defaut = -1;
    try {
        const std::optional<int> d = direction == "input" ? backend->entree_defaut() : backend->sortie_defaut();
        defaut = d.value_or(-1);
    } catch (const std::exception&) {
    }
    std::vector<ApiHote> apis;
    try {
        for (const auto& h : backend->hotes()) apis.push_back({h.nom});
    } catch (const std::exception&) {
        apis.clear();
    }
    try {
        std::vector<EntreePilote> devices;
        for (const auto& d : backend->peripheriques()) {
            devices.push_back({d.nom, d.hote, d.max_entrees, d.max_sorties});
        }
        return regrouper(devices, apis, defaut, preferer, direction);
    } catch (const std::exception& exc) {
        log().debug("Énumération des entrées audio : %s", exc.what());
        return {};
    }
}

std::optional<std::int64_t> entree_par_defaut(std::shared_ptr<AudioBackend> backend) {
    backend = ou_portaudio(std::move(backend));
    if (!charger(*backend)) return std::nullopt;
    return entree_par_defaut([&] {
        // The library's "no device" is -1.
        return std::pair<std::int64_t, std::int64_t>{backend->entree_defaut().value_or(-1),
                                                     backend->sortie_defaut().value_or(-1)};
    });
}

}  // namespace vistrel::audio
