#pragma once
// Regular expressions through PCRE2 (UTF-8, Unicode classes), compiled once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel {

class Regex {
public:
    enum Options : unsigned { AUCUNE = 0, SANS_CASSE = 1, MULTILIGNE = 2, POINT_TOUT = 4 };
    // Throws ErreurValeur when the pattern does not compile.
    explicit Regex(std::string_view motif, unsigned options = AUCUNE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // A search that the engine stops at one of its limits (matching steps, depth, memory) raises
    // ErreurExecution rather than passing for "no match"; a subject that is not valid UTF-8
    // matches nothing.
    bool cherche(std::string_view texte) const;
    // Whole match then groups; nullopt when nothing matches. An unset group is empty.
    std::optional<std::vector<std::string>> premier(std::string_view texte, std::size_t depart = 0) const;
    std::vector<std::vector<std::string>> tous(std::string_view texte) const;
    // Replaces every match; "$1" / "${1}" name groups in the replacement.
    std::string remplacer(std::string_view texte, std::string_view remplacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel
