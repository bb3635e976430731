#pragma once
// The in-memory log ring that the interface's Journal panel reads by sequence number.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::journal {

struct LigneFil {
    std::int64_t seq = 0;
    double t = 0.0;
    std::string niveau;
    std::string texte;
    bool operator==(const LigneFil&) const = default;
};

struct DeltaFil {
    std::vector<LigneFil> lignes;
    std::int64_t dernier = 0;
    double maintenant = 0.0;
};

Json en_json(const LigneFil& l);
Json en_json(const DeltaFil& d);

inline constexpr const char* MARQUE_VIDE = "✂ Journal vidé depuis la page";

class FilJournal final : public Destination {
public:
    static constexpr std::size_t TAILLE = 3000;
    FilJournal();
    void emettre(const Enregistrement& e) override;
    void vider_fil();
    DeltaFil depuis(std::int64_t seq, std::size_t limite = 1500) const;

private:
    mutable std::mutex verrou_fil_;  // guards lignes_ and seq_; nothing logs while holding it
    FileBornee<LigneFil> lignes_{TAILLE};
    std::int64_t seq_ = 0;
};

// The one ring of the process.
const std::shared_ptr<FilJournal>& FIL();

// The page's clear action: forgets the kept lines, then logs the clear mark.
void vider();
inline constexpr std::size_t LIGNES_VISTREL = 350;
inline constexpr std::size_t DEBUT_GARDE = 70;
inline constexpr std::size_t POULS_GARDES = 4;
inline constexpr std::size_t LIGNES_CRASH = 60;
inline constexpr std::size_t OCTETS_MAX = 524288;
inline constexpr const char* ETIQUETTE_EXECUTION = "C++ (g++ " __VERSION__ ")";

// The text to paste into a message: a head (date, version, system), the engine's state from
// `etat` when given, the current run of logs/vistrel.log with its heartbeat lines summarised, and
// a native crash's stacks from logs/crash.log. Reads files: run it on a worker thread. Missing
// or damaged files never make it fail; credentials and stream keys are hidden.
std::string extrait(const std::string& version = {}, const std::function<std::string()>& etat = {});
// The last `lignes` lines of a file (its last OCTETS_MAX bytes at most), cleaned; empty when
// unreadable.
std::vector<std::string> _fin(const std::filesystem::path& chemin, std::size_t lignes);
// The lines of the current run: from the last start line or clear mark, bounded.
std::vector<std::string> _session_courante(std::vector<std::string> lignes);
// The last LIGNES_CRASH lines of crash.log when they show a crash, else none.
std::vector<std::string> _crash(const std::filesystem::path& chemin);
// Lines split at every break a Unicode text knows (LF, CR, CRLF, VT, FF, FS, GS, RS, NEL, LS, PS).
std::vector<std::string> decouper_lignes(std::string_view texte);
// The logs folder: the data folder followed by "logs".
std::filesystem::path dossier();

}  // namespace vistrel::journal
