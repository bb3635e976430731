#pragma once
// The machine's audio devices as the operator chooses them, from the audio library's tables
// alone: no stream is opened and no device is queried here. An index names one driver entry
// (one device through one host API), never a physical device; entries are grouped only where
// their names leave no doubt, every entry stays reachable as a variant, and a saved index is
// carried unchanged by its group's record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

// Kind, icon and connector of a driver entry, judged from its name alone.
struct Identification {
    std::string type;
    std::string icone;
    std::string connexion;
    bool operator==(const Identification&) const = default;
    Json to_json() const;  // {"type", "icone", "connexion"}
};

// "input" (the default) or "output"; any other direction is judged as an input.
Identification identifier(std::string_view nom, std::string_view direction = "input");

// macOS virtual and combined devices.
inline const std::vector<std::string> VIRTUELS_MAC = {
    "blackhole", "soundflower", "zoomaudio", "teams audio",
    "aggregate", "agrégé",      "multi-output", "sorties multiples",
};

// The comparison form of a driver name: full case folding, white-space runs made one space,
// ends trimmed; no normalisation (accents stay as the driver spelled them).
std::string _nom(std::string_view nom);
// True when the name, in comparison form, names a macOS virtual or combined device; the
// only test that composes accents first.
bool _virtuel_mac(std::string_view n);

// One driver entry as the audio library reports it; an absent field takes its default
// (name "Entrée <index>", host API -1, no channel).
struct EntreePilote {
    std::optional<std::string> name;
    std::optional<std::int64_t> hostapi;
    std::optional<std::int64_t> max_input_channels;
    std::optional<std::int64_t> max_output_channels;
};

// One host API of the library, by its position in the library's list.
struct ApiHote {
    std::optional<std::string> name;
};

// One kept driver entry in the requested direction.
struct EntreeAudio {
    std::int64_t index = 0;  // position in the library's device list
    std::string nom;         // as the driver reports it
    std::int64_t canaux = 1;
    bool defaut = false;
    std::string api;              // empty when the host-API index is out of the list
    std::int64_t hostapi = -1;    // as reported
    std::string type, icone, connexion;
    bool operator==(const EntreeAudio&) const = default;
    Json to_json() const;
};

// One choice of device: the group's chosen entry, named after its standard entry.
struct PeripheriqueAudio {
    std::int64_t index = 0;
    std::string nom;
    std::int64_t canaux = 1;
    bool defaut = false;
    std::string api;
    std::int64_t hostapi = -1;
    std::string type, icone, connexion;
    bool secondaire = false;
    std::vector<EntreeAudio> variantes;  // never empty, in host-API order
    bool operator==(const PeripheriqueAudio&) const = default;
    Json to_json() const;  // the record's keys in order, "variantes" a list of entry records
};

// Rank of a host API in the grouping's order: the Windows APIs first, any other name 4.
int rang_api(std::string_view api);

// Groups the library's whole device list into device records for one direction, sorted
// default first, then main before secondary, then by name and index.
// `defaut`: the library's default device for the direction (-1: none); `preferer`: a saved
// index that its group must carry.
std::vector<PeripheriqueAudio> regrouper(const std::vector<EntreePilote>& devices,
                                         const std::vector<ApiHote>& apis = {},
                                         std::int64_t defaut = -1,
                                         std::optional<std::int64_t> preferer = std::nullopt,
                                         std::string_view direction = "input");

// Reads the library's default pair (input, output); throws when it cannot be read.
using LectureDefauts = std::function<std::pair<std::int64_t, std::int64_t>()>;
// The default input's index as the library reports it (negative for none), or none when the
// library is missing (an empty reader) or the pair cannot be read. Never fails.
std::optional<std::int64_t> entree_par_defaut(const LectureDefauts& lire);

}  // namespace vistrel::audio
