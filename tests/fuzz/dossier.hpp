#pragma once
// A private data folder per fuzzing process, emptied before each input: state files are read
// from it, written to it and set aside in it, never elsewhere.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz {

namespace fs = std::filesystem;

inline const fs::path& racine() {
    static const fs::path r = [] {
        fs::path p = fs::temp_directory_path() / ("vistrel-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("vistrel-fuzz-" + std::to_string(::getpid())), ec);
        });
        return p;
    }();
    return r;
}

// <racine>/donnees, empty, and the data folder of every state file from now on.
inline fs::path donnees_vides() {
    const fs::path d = racine() / "donnees";
    fs::remove_all(d);
    fs::create_directories(d);
    ::setenv("VISTREL_DATA_DIR", d.c_str(), 1);
    return d;
}

inline void ecrire(const fs::path& p, std::string_view octets) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(octets.data(), static_cast<std::streamsize>(octets.size()));
}

}  // namespace fuzz
