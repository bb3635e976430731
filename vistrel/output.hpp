#pragma once
// The live output package: the streamer and its tables (vistrel/output/rtmp), and the assembly
// that turns the output settings into a streamer ready to start.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/output/rtmp.hpp"

namespace vistrel::output {

// A new sound source, not started, from the output settings' "audio" value.
using FabriqueSon = std::function<std::shared_ptr<SourceSon>(const Json& reglages)>;

// The destination entries: the non-empty list "destinations" (its mappings whose "enabled"
// does not test false), else one entry of the flat keys. Never throws.
Json destinations_of(const Json& cfg);
// The entry's stream key: its key file's text, trimmed, when "stream_key_file" tests true,
// else "stream_key" as written. ErreurFichierIntrouvable "stream_key_file introuvable : …";
// a file that is not UTF-8 text is named, never shown.
std::string _read_key(const Json& dest);
// The highest video bit rate a command keeps, in kb/s: far above any platform's cap and any
// recording, far below what the encoder's settings overflow at.
inline constexpr std::int64_t DEBIT_MAX_KBS = 100000;
// The wanted kb/s lowered to the strictest cap of the targets (logged when lowered); the
// conversion's error when the text without its "k" letters is not a whole number.
std::int64_t shared_bitrate(const std::vector<std::string>& targets, const Json& wanted);
// A streamer, not started, or none when the settings do not enable the live output. Without a
// source lent, the streamer owns one built from the settings' "audio" (build_audio; by default
// the engine's live sound factory).
// ErreurValeur "aucune destination utilisable : …" when no destination resolves.
std::shared_ptr<RtmpStreamer> build_streamer(const Json& cfg, std::pair<std::int64_t, std::int64_t> frame_size,
                                             std::shared_ptr<SourceSon> audio = nullptr,
                                             const FabriqueSon& build_audio = {}, OptionsStreamer options = {});

}  // namespace vistrel::output
