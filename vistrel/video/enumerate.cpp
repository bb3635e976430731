/*
 * Builds the list of local cameras as JSON entries. list_cameras takes it from one of three
 * sources: the macOS device list, the video node numbers of a folder, or a probe that opens
 * indexes one by one and reads a picture from each. Probe results then go through cameras_sondees,
 * which names them from the Windows list, the V4L2 card or the picture size. A source that cannot
 * be read gives a warning and an empty list, so a caller cannot tell that case from having no
 * camera.
 */
#include "vistrel/video/enumerate.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/printf.h>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/video/avfoundation.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video.enumerate"); }

// OpenCV's log level is process-wide: probes change it one at a time and put it back.
std::mutex& verrou_sonde() {
    // Left on the heap for the whole process, so a probe still running at exit does not lock a
    // mutex that static destruction has already ended.
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

std::vector<Json> _mac_cameras(EntreeCapture& entree) {
    std::vector<EntreeAppareil> appareils;
    try {
        appareils = lister(entree);
    } catch (const std::exception& e) {
        log().warning("Caméras USB illisibles : %s", e.what());
        return {};
    }
    std::vector<Json> liste;
    for (const auto& a : appareils)
        liste.push_back(Json{{"index", a.index}, {"name", a.nom}, {"device", a.nom}, {"verified", false}});
    return liste;
}

std::vector<Json> _mac_cameras() {
    static const std::shared_ptr<EntreeCapture> defaut = entree_avfoundation();
    return _mac_cameras(*defaut);
}

std::vector<EntreeSonde> _probe(int max_index, const std::function<std::unique_ptr<Capture>(int, int)>& ouvrir) {
    std::vector<EntreeSonde> trouvees;
    // Returns before the lock and the log level are touched, as there is nothing to open.
    if (max_index <= 0) return trouvees;
    // The back-end the USB source tries first here (V4L2 on Linux, Media Foundation on Windows).
    const int api = essais_capture("auto").front().api;
    std::lock_guard garde(verrou_sonde());
    // Absent indexes would each write a warning; a level set from the environment stays.
    const bool silence = std::getenv("OPENCV_LOG_LEVEL") == nullptr;
    const auto avant = silence ? cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)
                               : cv::utils::logging::getLogLevel();
    // Declared after the lock guard, so it is destroyed first: the old level is back before
    // another probe can take the lock, even when `ouvrir` throws.
    struct Retablir {
        bool actif;
        cv::utils::logging::LogLevel niveau;
        ~Retablir() {
            if (actif) cv::utils::logging::setLogLevel(niveau);
        }
    } retablir{silence, avant};
    for (int index = 0; index < max_index; ++index) {
        std::unique_ptr<Capture> cap = ouvrir(index, api);
        if (!cap) continue;
        // Runs at the end of each turn, on the `continue` paths too, and before `cap` itself is
        // destroyed. Exceptions from release stop here because one leaving a destructor would end
        // the process.
        struct Relacher {
            Capture& c;
            ~Relacher() {
                try {
                    c.release();
                } catch (...) {
                }
            }
        } relacher{*cap};
        if (!cap->isOpened()) continue;
        cv::Mat image;
        // An index that opens may still deliver nothing, so a non-empty picture is required; its
        // real size is what gets recorded.
        if (!cap->read(image) || image.empty()) continue;
        trouvees.push_back({index, image.cols, image.rows});
    }
    return trouvees;
}

std::vector<std::string> _windows_names(double /*timeout*/) {
    // The PowerShell query exists only on Windows, which this engine is not built for.
    return {};
}

std::optional<std::string> nom_carte(int index, const std::filesystem::path& dossier) {
    const std::filesystem::path noeud = dossier / ("video" + std::to_string(index));
    const int fd = ::open(noeud.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    v4l2_capability cap{};
    const int r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    ::close(fd);
    if (r != 0) return std::nullopt;
    // `capabilities` covers the whole device and `device_caps` this one node. A webcam's metadata
    // node can show video capture in the first but not in the second, and is then refused below.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
    const char* carte = reinterpret_cast<const char*>(cap.card);
    // The card field has a fixed size, so the length is bounded in case no terminator fits in it.
    std::string nom(carte, strnlen(carte, sizeof cap.card));
    if (nom.empty()) return std::nullopt;
    return nom;
}

std::vector<int> noeuds_video(const std::filesystem::path& dossier) {
    std::vector<int> noeuds;
    std::error_code ec;
    std::filesystem::directory_iterator it(dossier, ec);
    if (ec) {
        log().warning("Caméras USB illisibles : %s", ec.message());
        return {};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string nom = it->path().filename().string();
        // Keeps one to six characters after "video", so stoi below gets at most 999999 and cannot
        // overflow. "video4linux" passes here with its 11 characters and is dropped by the digit
        // test.
        if (nom.rfind("video", 0) != 0 || nom.size() == 5 || nom.size() > 11) continue;
        const std::string chiffres = nom.substr(5);
        if (!std::all_of(chiffres.begin(), chiffres.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        noeuds.push_back(std::stoi(chiffres));
    }
    // A directory is read in no particular order.
    std::sort(noeuds.begin(), noeuds.end());
    return noeuds;
}

std::vector<Json> list_cameras(bool probe) {
    if (macos::EST_MAC) return _mac_cameras();
    std::vector<Json> liste;
    if (!probe) {
        for (int index : noeuds_video())
            liste.push_back(Json{{"index", index}, {"name", "Caméra " + std::to_string(index)}, {"verified", false}});
        return liste;
    }
    std::vector<EntreeSonde> sondes;
    try {
        sondes = _probe();
    } catch (const std::exception& e) {
        log().warning("Caméras USB illisibles : %s", e.what());
        return {};
    }
    return cameras_sondees(sondes, _windows_names(), [](int index) { return nom_carte(index); });
}

std::vector<Json> cameras_sondees(const std::vector<EntreeSonde>& sondes, const std::vector<std::string>& noms_windows,
                                  const std::function<std::optional<std::string>(int)>& carte) {
    std::vector<Json> liste;
    for (std::size_t i = 0; i < sondes.size(); ++i) {
        const auto& s = sondes[i];
        std::string nom;
        // Windows names carry no index and are matched by position, which means something only
        // when the counts agree: two names for three cameras are all ignored and each camera falls
        // back to its card or size.
        if (noms_windows.size() == sondes.size()) {
            nom = noms_windows[i];
        } else if (auto c = carte(s.index)) {
            nom = *c;
        } else {
            nom = fmt::sprintf("Caméra %d — %d×%d", s.index, s.width, s.height);
        }
        liste.push_back(Json{{"index", s.index}, {"name", nom}, {"verified", true}});
    }
    return liste;
}

}  // namespace vistrel::video
