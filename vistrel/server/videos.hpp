#pragma once
// The video library routes: the catalogue's snapshot and its requests, the clip files for the
// preview player (byte ranges, never cached by the browser) and the trim strips, kept in one
// process-wide cache of the last 64 made.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/server/web_etat.hpp"

namespace vistrel::server {

class WebVideos {
public:
    static constexpr std::size_t BANDES_MAX = 64;
    static constexpr int QUALITE_FRISE = 72;
    // The seven requests the page may queue; anything else never reaches the catalogue.
    static const std::vector<std::string>& ACTIONS();

    // A strip's key: the clip id and the text of its file's signature ("None" before the
    // catalogue has checked the file), so that each version of a file has its own strip.
    using CleBande = std::pair<std::string, std::string>;
    static CleBande cle_bande(const Json& ligne);

    // The trim strip of the clip at `chemin` as JPEG. Blocking: worker threads only.
    static std::string _frise_jpeg(const std::filesystem::path& chemin);

    // The strip cache, oldest first; a strip enters once made and leaves when 64 or more are
    // held and it is the oldest inserted (serving it does not refresh it). Any thread.
    static std::vector<CleBande> bandes_en_cache();
};

}  // namespace vistrel::server
