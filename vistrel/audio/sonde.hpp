#pragma once
// The machine's inputs for the live-audio panel. Nothing here fails towards its caller: a
// missing library gives an empty list.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/audio/devices.hpp"
#include "vistrel/audio/portaudio.hpp"

namespace vistrel::audio {

// The devices of one direction ("input", or any other value for outputs), grouped per device;
// `preferer` is made its group's index. Empty when the library cannot be loaded (silently) or
// listed (a debug line). No stream is opened. `backend`: none for the process's PortAudio.
std::vector<PeripheriqueAudio> peripheriques(std::optional<std::int64_t> preferer = std::nullopt,
                                             std::string_view direction = "input",
                                             std::shared_ptr<AudioBackend> backend = nullptr);

// The library's default input (negative when it has none), or none without the library.
std::optional<std::int64_t> entree_par_defaut(std::shared_ptr<AudioBackend> backend = nullptr);

}  // namespace vistrel::audio
