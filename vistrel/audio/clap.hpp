#pragma once
// What the web routes read of a clap test: its state, its recorded pictures and its sound.
#include <cstdint>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

class TestClap {
public:
    virtual ~TestClap() = default;
    // "etat" ("vide", "enregistrement", "pret" or "erreur"), "essai", "erreur", "camera_id",
    // "duree_s", "fps"; "progression" while recording; "images" and "son" while recording or ready.
    virtual Json decrire() const = 0;
    // JPEG bytes of recorded picture i while recording or ready; none otherwise.
    virtual std::optional<std::string> image(std::int64_t i) const = 0;
    // The recorded sound as a WAV file once ready; none otherwise. May take a while.
    virtual std::optional<std::string> wav() const = 0;
};

}  // namespace vistrel::audio
