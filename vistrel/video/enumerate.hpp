#pragma once
// The local cameras the interface may offer: on macOS the capture input's device list (nothing
// opened); elsewhere the indexes a real probe opened and read a picture from.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/video/local.hpp"

namespace vistrel::video {

class EntreeCapture;

inline constexpr int MAX_INDEX = 4;

struct EntreeSonde {
    int index = 0;
    int width = 0;
    int height = 0;
    bool operator==(const EntreeSonde&) const = default;
};

// [{"index", "name", "device" (macOS), "verified"}]. macOS: the device list, never fails.
// Elsewhere, with `probe`: the indexes that gave a picture, named by their V4L2 card or by
// their size ("Caméra 0 — 1280×720"); without: the V4L2 capture nodes, not opened.
std::vector<Json> list_cameras(bool probe = true);
// The entries of the probed cameras: named by Windows when it gives one name per camera, else by
// `carte` (the V4L2 card name), else by their size.
std::vector<Json> cameras_sondees(const std::vector<EntreeSonde>& sondes, const std::vector<std::string>& noms_windows,
                                  const std::function<std::optional<std::string>(int)>& carte);
// The macOS list: one unverified entry per device; a listing failure gives none after a warning.
std::vector<Json> _mac_cameras(EntreeCapture& entree);
std::vector<Json> _mac_cameras();
// Indexes 0 to max_index − 1 opened with the capture back-end tried first here, each released
// before the next; an index kept when it gave a picture. OpenCV's own log is silenced meanwhile.
std::vector<EntreeSonde> _probe(int max_index = MAX_INDEX,
                                const std::function<std::unique_ptr<Capture>(int, int)>& ouvrir = capture_appareil);
// The camera names Windows gives; empty elsewhere.
std::vector<std::string> _windows_names(double timeout = 6.0);
// The V4L2 card name of capture node `dossier`/video<index>; none when it is not a capture node
// or has no name.
std::optional<std::string> nom_carte(int index, const std::filesystem::path& dossier = "/dev");
// The numbers of the video nodes of `dossier` (video0, video2, ...) by ascending index; none
// opened. An unreadable folder gives none after a warning.
std::vector<int> noeuds_video(const std::filesystem::path& dossier = "/dev");

}  // namespace vistrel::video
