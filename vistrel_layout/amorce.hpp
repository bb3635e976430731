#pragma once
// The engine's start from a source checkout: the system check, then the tidy-up of an older
// layout; their refusals as "[VISTREL_SETUP] " lines.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel_layout {

// A refusal of the checkout's preparation: one French sentence for the person who runs it.
class SetupError : public vistrel::ErreurExecution {
public:
    using ErreurExecution::ErreurExecution;
    const char* nom_type() const noexcept override { return "SetupError"; }
};

inline constexpr const char* PREFIX = "[VISTREL_SETUP] ";

// PREFIX and the message on standard output, flushed at once.
void status(const std::string& message);

// What the check asks of the Mac; by default the engine's own answers.
struct QuestionsMac {
    std::function<bool()> sous_rosetta;
    std::function<std::optional<std::vector<int>>()> version_macos;
    std::function<std::string()> architecture;  // the machine field of uname
};

// Refuses an Intel build translated by Rosetta, then a macOS older than 14, with SetupError;
// elsewhere it passes. A query that throws voids both answers.
void verifier_interpreteur(const QuestionsMac& questions = {});

// From a source checkout (root in the source layout): the check, then migrate(). A refusal is
// printed as "[VISTREL_SETUP] ERROR : " + its text and gives 2; nothing to say gives none.
std::optional<int> demarrage_depuis_les_sources(const fs::path& root = ROOT());

}  // namespace vistrel_layout
