#pragma once
// State files of the data folder: the atomic JSON writer, the tolerant reader, the failure
// hook, and the scrubber of camera credentials in displayed or logged texts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::store {

namespace fs = std::filesystem;

// The data folder, decided afresh at each call; creates nothing.
fs::path data_dir();
// Makes `dossier` and its missing parents; the folders made here are 0700, and `dossier`
// itself becomes 0700 when this user owns it (a shared sticky folder such as /tmp is left as
// it is). Throws ErreurOS when a folder cannot be made.
void dossier_prive(const fs::path& dossier);

// Writes `donnees` to `path` atomically: exclusive temporary file in the same folder (0600),
// flushed to the disk, renamed over the target (or linked when `remplacer` is false, which
// never replaces an existing file), then the folder flushed. Never throws: a failure is
// reported through the hook and gives false.
bool _ecrire_json(const fs::path& path, const Json& donnees, const std::string& quoi, bool remplacer = true);

// The document held by `path`, or nothing (absent, unreadable, or JSON null). An unreadable
// file is set aside (mettre_de_cote) and reported.
std::optional<Json> _lire_json(const fs::path& path, const std::string& quoi);

// Moves a damaged file or folder aside in its own folder, never over an earlier set-aside
// copy: "<name>.corrompu", then "<name>.corrompu.2", ".corrompu.3", ... Returns the new path;
// throws ErreurOS when the rename is refused.
fs::path mettre_de_cote(const fs::path& chemin);
// The n-th set-aside name of `chemin` (1: "<name>.corrompu").
fs::path nom_de_cote(const fs::path& chemin, int rang);

// The whole content of a file; ErreurOS (with errno) when it cannot be read.
std::string lire_octets(const fs::path& chemin);

// The writer's failure report (logged, then passed to the hook cut to 160 characters).
void _echec(const std::string& quoi, const std::string& erreur);

using Crochet = std::function<void(const std::string&)>;
// The process-wide failure hook (empty at start). Set once while the application builds.
void signaler_echec(Crochet crochet);
void appeler_crochet(const std::string& texte);

// Removes credentials of camera addresses and masks secret query members.
std::string url_sans_identifiants(std::string_view texte);
std::string url_sans_identifiants_valeur(const Json& valeur);

}  // namespace vistrel::store
