#pragma once
// The project model's vocabularies and its ten tolerant readers: whatever a project file or the
// interface holds, each gives a bounded value or its default, and none ever throws or logs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::autopilot {

inline constexpr std::array<std::string_view, 4> ETATS{"veille", "transition", "tracking", "divertissement"};
inline constexpr std::array<std::string_view, 2> GENRES_ZONE{"anonyme", "reconnaissance"};
inline constexpr std::array<std::string_view, 4> CHOIX_DIVERT{"aucun", "direct", "videos", "tous"};
inline constexpr std::array<std::string_view, 2> ROLES{"ptz", "fixe"};
inline constexpr std::array<std::string_view, 2> CHOIX_DIVERTISSEMENT{"aleatoire", "circulaire"};
inline constexpr std::array<std::string_view, 4> NIVEAUX_REPLI{"cibles", "reconnaissance", "divertissement", "veille"};
inline constexpr std::array<std::string_view, 2> ACTIONS_ZONE{"suivi", "plan"};
// The devices that keep a card layout in a project, in the order they are written.
inline constexpr std::array<std::string_view, 2> REGIE_APPAREILS{"pc", "telephone"};

// Project-file format number, written and never read back.
inline constexpr int VERSION = 1;
// Decimal places kept for image fractions and normalised angles.
inline constexpr int _DECIMALES = 4;

// A frame x, y, width, height, and the four corners (pan, tilt) of a zone anchored to the scene.
using Quatre = std::array<double, 4>;
using Huit = std::array<double, 8>;

// The model's one logger.
const journal::Logger& log_modele();

// A finite number, raised to `mini` then lowered to `maxi` when given; `defaut` as given when
// the value does not read as a finite number.
double _flottant(const Json& valeur, double defaut, std::optional<double> mini = std::nullopt,
                 std::optional<double> maxi = std::nullopt);
// An integer (a real truncated toward zero, "2.5" as text refused), or `defaut`; an integer
// beyond 64 bits is unreadable.
std::int64_t _entier(const Json& valeur, std::int64_t defaut = 0);
// The value's text, trimmed, then its first `maxi` characters; false values give "".
std::string _texte(const Json& valeur, std::size_t maxi = 60);
// The value when it is a boolean, else `defaut` (0, 1, "true" included).
bool _booleen(const Json& valeur, bool defaut);
// The word of `permis` the value spells (letter case and surrounding blanks ignored), else `defaut`.
std::string _choix(const Json& valeur, std::span<const std::string_view> permis, std::string_view defaut);
// A zone's diversion choice: "divert_choix", else the older pair of check boxes.
std::string _choix_divert(const Json& data);
// The list itself, or an empty list for any other kind.
const Json& _liste(const Json& valeur);
template <std::size_t N>
const Json& _liste(const std::array<double, N>&) {
    return _liste(Json());
}
// Four finite numbers, or nothing.
std::optional<Quatre> _quatre_nombres(const Json& valeur);
std::optional<Quatre> _quatre_nombres(const Quatre& valeur);
// x, y, width, height each in [0, 1] and rounded to 4 decimals; nothing for a flat frame.
std::optional<Quatre> _rect(const Json& valeur);
std::optional<Quatre> _rect(const Quatre& valeur);
// Eight corner numbers in [-1, 1] rounded to 4 decimals; four legacy numbers (two pans, two
// tilts) give the corners of their rectangle of angles.
std::optional<Huit> _monde(const Json& valeur);
std::optional<Huit> _monde(const Huit& valeur);
std::optional<Huit> _monde(const Quatre& valeur);

// A mapping written member after member in a fixed order: each key once, so members are
// appended without the mapping's search (a snapshot writes thousands of them at each edit).
class Membres {
public:
    explicit Membres(std::size_t n) { valeur_.get_ref<Json::object_t&>().reserve(n); }
    Membres& operator()(const char* cle, Json v) {
        valeur_.get_ref<Json::object_t&>().emplace_back(cle, std::move(v));
        return *this;
    }
    Json fin() { return std::move(valeur_); }

private:
    Json valeur_ = Json::object();
};

// The member `cle` of a mapping, or null when it is missing (or `data` is not a mapping).
const Json& _membre(const Json& data, std::string_view cle);
// The value as a finite number, or nothing (the number conversion of the readers).
std::optional<double> _nombre_fini(const Json& valeur);
// The text form of a value: "" for a false value, a text as it is, anything else as shown.
std::string _forme_texte(const Json& valeur);

}  // namespace vistrel::autopilot
