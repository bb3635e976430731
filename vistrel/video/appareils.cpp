/*
 * Lists cameras by scanning a folder for names made of "video" and digits, sorting them by number
 * and building one Json entry each. With probing, each node is opened briefly to query its driver,
 * and one that fails or does not capture is left out; without it, the names alone decide.
 */
#include "vistrel/video/appareils.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "vistrel/commun/journalisation.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video"); }

// The card's name when the node captures video (metadata and output nodes do not).
std::optional<std::string> carte_de_capture(const std::filesystem::path& noeud) {
    const int fd = ::open(noeud.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    v4l2_capability cap{};
    const int r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    ::close(fd);
    if (r != 0) return std::nullopt;
    // capabilities covers the whole physical device and device_caps just this node, so a camera's
    // metadata node would pass the test below on its sibling's flag.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
    const char* carte = reinterpret_cast<const char*>(cap.card);
    // strnlen stops at the size of the field, even if it holds no terminator.
    return std::string(carte, strnlen(carte, sizeof cap.card));
}

}  // namespace

std::vector<Json> list_cameras(bool probe, const std::filesystem::path& dossier) {
    std::vector<std::pair<int, std::filesystem::path>> noeuds;
    std::error_code ec;
    std::filesystem::directory_iterator it(dossier, ec);
    if (ec) {
        log().warning("Caméras USB illisibles : %s", ec.message());
        return {};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string nom = it->path().filename().string();
        if (nom.rfind("video", 0) != 0 || nom.size() == 5) continue;
        const std::string chiffres = nom.substr(5);
        if (!std::all_of(chiffres.begin(), chiffres.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // Six digits at most keep std::stoi within int, and the bare name "video" was dropped
        // above, so the text has at least one digit.
        if (chiffres.size() > 6) continue;
        noeuds.emplace_back(std::stoi(chiffres), it->path());
    }
    // Pairs compare by number first, which puts video2 before video10.
    std::sort(noeuds.begin(), noeuds.end());
    std::vector<Json> liste;
    for (const auto& [index, chemin] : noeuds) {
        Json e = Json::object();
        e["index"] = index;
        if (probe) {
            auto carte = carte_de_capture(chemin);
            if (!carte) continue;
            e["name"] = carte->empty() ? "Caméra " + std::to_string(index) : *carte;
            e["verified"] = true;
        } else {
            e["name"] = "Caméra " + std::to_string(index);
            e["verified"] = false;
        }
        liste.push_back(std::move(e));
    }
    return liste;
}

}  // namespace vistrel::video
