#pragma once
// config.yaml: read once at start, checked, handed back exactly as the file holds it.
#include <filesystem>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::config {

// Sections that must be present, in this order.
extern const char* const _REQUIRED[8];

// Throws ErreurFichierIntrouvable when nothing is at `path`, ErreurValeur for an empty,
// malformed, non-mapping or incomplete file or a refused value; other kinds (ErreurType,
// ErreurCle, ErreurOS) for a section of the wrong type, a missing key, an unreadable entry.
Json load_config(const std::string& path);
void _validate(const Json& cfg);

// Parses one YAML document into JSON values (quoted scalars stay texts). Throws ErreurValeur
// with the reader's message for a refused text or several documents.
Json yaml_en_json(const std::string& texte, bool* document_vide = nullptr);

}  // namespace vistrel::config
