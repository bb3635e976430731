#pragma once
// Stage load meter: milliseconds spent per processing station (and per contributor: a camera's
// name, "Régie", "Sortie") over one-second windows, for the performance panel. It measures and
// never decides: every caller treats it as optional.
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel {

inline constexpr double FENETRE_S = 1.0;
inline const std::array<std::string, 5> POSTES = {"encodage", "analyse", "decodage", "retour", "composition"};
// Stations that one thread alone feeds.
inline const std::array<std::string, 3> MONOFIL = {"encodage", "analyse", "retour"};

struct Levier {
    std::string nom;
    std::string levier;
};
extern const std::map<std::string, Levier, std::less<>> LEVIERS;

class Charge {
public:
    explicit Charge(double fenetre_s = FENETRE_S);
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Times a scope; the milliseconds are noted when it ends, also through an error.
    class Minuteur {
    public:
        Minuteur(Charge* charge, std::string poste, std::optional<std::string> quoi);
        ~Minuteur();
        Minuteur(Minuteur&& autre) noexcept;
        Minuteur(const Minuteur&) = delete;
        Minuteur& operator=(const Minuteur&) = delete;
        Minuteur& operator=(Minuteur&&) = delete;

    private:
        Charge* charge_;
        std::string poste_;
        std::optional<std::string> quoi_;
        double t0_;
    };
    Minuteur mesurer(std::string poste, std::optional<std::string> quoi = std::nullopt);

    // Adds `ms` to the open window's station, and to its share for `quoi` when given.
    void noter(const std::string& poste, double ms, const std::optional<std::string>& quoi = std::nullopt);
    // Closes the open window when full; `now` on the performance counter (absent: read it).
    void tourner(std::optional<double> now = std::nullopt);

    // Figures of the last closed window, in percent of one thread-second.
    double part(const std::string& poste) const;
    // Contributors in the order they first appeared in the window.
    using Parts = std::vector<std::pair<std::string, double>>;
    Parts detail(const std::string& poste) const;
    double occupation(const std::string& poste) const;
    // The station whose busiest thread is at 70 % or more, first of POSTES on a tie.
    std::optional<std::pair<std::string, double>> goulot() const;
    // The panel's payload. Only on the thread that calls tourner(), so it never mixes windows.
    Json publier(int coeurs) const;

    double fenetre_s() const { return fenetre_s_; }

private:
    using Detail = std::map<std::string, Parts>;
    const double fenetre_s_;
    mutable std::mutex verrou_;  // plain; occupation/goulot/publier never hold it while calling part/detail
    std::map<std::string, double> en_cours_;
    Detail detail_en_cours_;
    std::map<std::string, double> publie_;
    Detail detail_;
    double debut_;
    double duree_ = 0.0;
};

}  // namespace vistrel
