#include "vistrel/revision.hpp"

#include <chrono>
#include <system_error>

#include "vistrel_layout/layout.hpp"

namespace vistrel {

namespace fs = std::filesystem;

fs::path UI_DIR() {
    fs::path pres = vistrel_layout::ROOT() / "ui";
    std::error_code ec;
    if (fs::is_directory(pres, ec)) return pres;
#ifdef VISTREL_SOURCE_DIR
    fs::path source = fs::path(VISTREL_SOURCE_DIR) / "ui";
    if (fs::is_directory(source, ec)) return source;
#endif
    return pres;
}

double date_interface(const fs::path& dossier) {
    try {
        std::error_code ec;
        if (!fs::is_directory(dossier, ec)) return 0.0;
        double plus = 0.0;
        bool trouve = false;
        fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
        if (ec) return 0.0;
        for (fs::recursive_directory_iterator fin; it != fin; it.increment(ec)) {
            if (ec) return 0.0;
            std::error_code e2;
            if (!it->is_regular_file(e2)) continue;  // follows a link to its target
            auto t = fs::last_write_time(it->path(), e2);
            if (e2) return 0.0;
            auto systeme = std::chrono::file_clock::to_sys(t);
            double s = std::chrono::duration<double>(systeme.time_since_epoch()).count();
            if (!trouve || s > plus) plus = s;
            trouve = true;
        }
        return trouve ? plus : 0.0;
    } catch (...) {
        return 0.0;
    }
}

}  // namespace vistrel
