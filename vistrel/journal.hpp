#pragma once
// The in-memory log ring that the interface's Journal panel reads by sequence number.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
// The text to paste into a message: a head (date, version, system), the engine's state from
// `etat` when given, then the current session of logs/vistrel.log (its last 350 lines since the
// last emptying). Reads files: run it on a worker thread. Missing files do not make it fail.
std::string extrait(const std::string& version = {}, const std::function<std::string()>& etat = {});
// The logs folder: the data folder followed by "logs".
std::filesystem::path dossier();

}  // namespace vistrel::journal
