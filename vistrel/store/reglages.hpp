#pragma once
// The two thin settings stores: control-room preferences (studio.json) and streaming
// settings (streaming.json). Each reads and writes one JSON object whose members belong to
// its user; neither keeps a copy nor holds a lock.
#include <filesystem>

#include "vistrel/commun/json.hpp"

namespace vistrel::store {

namespace fs = std::filesystem;

class StudioStore {
public:
    // `path` empty: studio.json in the data folder. Reads and creates nothing.
    explicit StudioStore(fs::path path = {});
    // The object held by the file; an empty object when absent, unreadable or not an object.
    Json load() const;
    // Replaces the file; a failure is reported by the shared writer only.
    void save(const Json& prefs) const;

    const fs::path path;
};

class StreamStore {
public:
    // `path` empty: streaming.json in the data folder. Reads and creates nothing.
    explicit StreamStore(fs::path path = {});
    Json load() const;
    // true when the new file is in place; false when the write failed (the old file stays).
    bool save(const Json& cfg) const;

    const fs::path path;
};

}  // namespace vistrel::store
