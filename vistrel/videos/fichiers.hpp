#pragma once
// The file rules of the operator's clip folder, shared by the catalogue, its verification and
// the readers: which files are clips, which names a rename may create and which names read
// back from the state file survive, the path of a row's file that cannot leave the folder, a
// file's identity (its signature) and the folder's listing. No state, any thread; the functions
// that touch the disk may block as long as the disk does.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vistrel/commun/json.hpp"

namespace vistrel::videos {

// Lower case, with their dot.
inline constexpr std::array<std::string_view, 6> EXTENSIONS = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};
// macOS's status flag of a file whose content is still held by a cloud provider.
inline constexpr std::uint32_t SF_DATALESS = 0x40000000;

// [size in bytes, modification time in nanoseconds].
using Signature = std::array<std::int64_t, 2>;

// The lower-case extension of the last component ("a.b.mp4" gives ".mp4"), empty when its last
// dot is its first or last character or there is none.
std::string extension_de(const std::filesystem::path& chemin);
// Whether that extension is one of EXTENSIONS.
bool extension_video(const std::filesystem::path& chemin);

// The rule for new names (given without their extension): the name unchanged, or ErreurValeur
// "Nom de fichier invalide" (not a text, empty, over 150 characters, surrounding white space,
// a leading or trailing dot, \ / : * ? " < > | or a control character, a reserved device name).
std::string nom_valide(const Json& nom);
// The rule for names re-read from the state file: one path component of a clip extension,
// without NUL nor a leading dot; none otherwise. Never fails.
std::optional<std::string> nom_relu(const Json& nom);
// One status read, links followed; ErreurOS when the file cannot be examined.
Signature signature(const std::filesystem::path& chemin);
Json signature_json(const Signature& s);

// The file's status flags, none where the status has no flags member (Linux) or cannot be read.
using LecteurDrapeaux = std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>;
std::optional<std::uint32_t> drapeaux_fichier(const std::filesystem::path& chemin);
// True when the content is still only in a cloud provider; never opens the file, false on any error.
bool reste_dans_le_nuage(const std::filesystem::path& chemin, const LecteurDrapeaux& drapeaux = drapeaux_fichier);

// An entry that does not exist, or whose path runs through a file that is not a folder or
// through a loop of links: absent, as a missing file is.
bool entree_absente(const std::error_code& ec);

// `fichier` inside the library folder `dossier`: ErreurValeur "Fichier absent ou chemin non
// autorisé" when the folder is not absolute, the file is a link, not an existing regular file,
// not directly in the folder (both resolved, so a folder reached through a link still matches),
// or not of a clip extension; input/output errors of the file system pass through (ErreurOS).
std::filesystem::path chemin_video(const std::filesystem::path& dossier, const std::string& fichier);

// Clip files directly in `dossier` (no hidden file, link nor folder) → their signature. A
// listing or status error ends it (ErreurOS): a complete mapping or nothing.
std::map<std::string, Signature> inventorier(const std::filesystem::path& dossier);

}  // namespace vistrel::videos
