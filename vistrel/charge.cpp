#include "vistrel/charge.hpp"

#include <algorithm>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel {

const std::map<std::string, Levier, std::less<>> LEVIERS = {
    {"encodage", {"Encodage du direct", "baissez la définition du direct ou passez l'encodage en « Rapide »"}},
    {"analyse",
     {"Analyse d'image",
      "baissez la cadence antenne, la cadence hors antenne, ou la résolution d'analyse (levier quadratique)"}},
    {"decodage",
     {"Décodage des caméras",
      "retirez une caméra du carnet, ou baissez la définition du flux dans les réglages de la caméra"}},
    {"retour",
     {"Affichage dans le logiciel",
      "baissez la définition de l'affichage — elle ne change rien à ce que voient les spectateurs"}},
    {"composition", {"Composition de l'image", "coupez les incrustations, ou baissez la définition du programme"}},
};

Charge::Charge(double fenetre_s) : fenetre_s_(fenetre_s), debut_(perf_s()) {}

Charge::Minuteur::Minuteur(Charge* charge, std::string poste, std::optional<std::string> quoi)
    : charge_(charge), poste_(std::move(poste)), quoi_(std::move(quoi)), t0_(perf_s()) {}

Charge::Minuteur::Minuteur(Minuteur&& autre) noexcept
    : charge_(autre.charge_), poste_(std::move(autre.poste_)), quoi_(std::move(autre.quoi_)), t0_(autre.t0_) {
    autre.charge_ = nullptr;
}

Charge::Minuteur::~Minuteur() {
    if (!charge_) return;
    try {
        charge_->noter(poste_, (perf_s() - t0_) * 1000.0, quoi_);
    } catch (...) {
    }
}

Charge::Minuteur Charge::mesurer(std::string poste, std::optional<std::string> quoi) {
    return Minuteur(this, std::move(poste), std::move(quoi));
}

void Charge::noter(const std::string& poste, double ms, const std::optional<std::string>& quoi) {
    std::lock_guard l(verrou_);
    en_cours_[poste] += ms;
    if (!quoi) return;
    auto& parts = detail_en_cours_[poste];
    auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == *quoi; });
    if (it == parts.end()) parts.emplace_back(*quoi, ms);
    else it->second += ms;
}

void Charge::tourner(std::optional<double> now) {
    const double t = now ? *now : perf_s();
    std::lock_guard l(verrou_);
    const double ecoule = t - debut_;
    if (ecoule < fenetre_s_) return;
    publie_ = std::move(en_cours_);
    detail_ = std::move(detail_en_cours_);
    en_cours_.clear();
    detail_en_cours_.clear();
    duree_ = ecoule;
    debut_ = t;
}

double Charge::part(const std::string& poste) const {
    std::lock_guard l(verrou_);
    if (duree_ <= 0.0) return 0.0;
    auto it = publie_.find(poste);
    return (it == publie_.end() ? 0.0 : it->second) / duree_ / 10.0;
}

Charge::Parts Charge::detail(const std::string& poste) const {
    std::lock_guard l(verrou_);
    Parts sortie;
    if (duree_ <= 0.0) return sortie;
    auto it = detail_.find(poste);
    if (it == detail_.end()) return sortie;
    for (const auto& [quoi, ms] : it->second) sortie.emplace_back(quoi, ms / duree_ / 10.0);
    return sortie;
}

double Charge::occupation(const std::string& poste) const {
    if (std::find(MONOFIL.begin(), MONOFIL.end(), poste) != MONOFIL.end()) return part(poste);
    const auto d = detail(poste);
    if (d.empty()) return part(poste);
    double plus = d.begin()->second;
    for (const auto& [quoi, v] : d) plus = std::max(plus, v);
    return plus;
}

std::optional<std::pair<std::string, double>> Charge::goulot() const {
    std::optional<std::string> poste;
    double valeur = 0.0;
    for (const auto& p : POSTES) {
        const double o = occupation(p);
        if (o > valeur) {
            poste = p;
            valeur = o;
        }
    }
    if (poste && valeur >= 70.0) return std::make_pair(*poste, valeur);
    return std::nullopt;
}

Json Charge::publier(int coeurs) const {
    Json postes = Json::object();
    Json occupations = Json::object();
    Json details = Json::object();
    double total = 0.0;
    for (const auto& p : POSTES) {
        const double v = arrondi(part(p), 1);
        postes[p] = v;
        total += v;
    }
    for (const auto& p : POSTES) occupations[p] = arrondi(occupation(p), 1);
    for (const auto& p : POSTES) {
        const auto d = detail(p);
        if (d.empty()) continue;
        Json parts = Json::object();
        for (const auto& [quoi, v] : d) parts[quoi] = arrondi(v, 1);
        details[p] = std::move(parts);
    }
    Json monofil = Json::array();
    for (const auto& p : MONOFIL) monofil.push_back(p);

    Json sortie = Json::object();
    sortie["postes"] = std::move(postes);
    sortie["occupation"] = std::move(occupations);
    sortie["monofil"] = std::move(monofil);
    sortie["detail"] = std::move(details);
    sortie["coeurs"] = coeurs == 0 ? 1 : coeurs;
    sortie["machine"] = nullptr;
    sortie["unite"] = "temps_ecoule";
    sortie["total"] = arrondi(total, 1);
    const auto g = goulot();
    if (g) {
        const Levier& l = LEVIERS.at(g->first);
        Json goulot = Json::object();
        goulot["poste"] = g->first;
        goulot["part"] = arrondi(g->second, 1);
        goulot["nom"] = l.nom;
        goulot["levier"] = l.levier;
        sortie["goulot"] = std::move(goulot);
    } else {
        sortie["goulot"] = nullptr;
    }
    return sortie;
}

}  // namespace vistrel
