#pragma once
// The local capture devices the operator may plug by hand: on Linux the V4L2 nodes /dev/video*
// that capture video (a machine without a camera, a CI runner, gives an empty list).
#include <filesystem>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::video {

// [{"index", "name", "verified"}] by ascending index. With `probe`, a device counts as verified
// when it opened and answered its capabilities; without, nothing is opened and "verified" is
// false. Never fails: an unreadable folder gives an empty list after one warning.
std::vector<Json> list_cameras(bool probe = true, const std::filesystem::path& dossier = "/dev");

}  // namespace vistrel::video
