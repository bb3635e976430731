#include "vistrel/vision/tete.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vistrel/vision/association.hpp"
#include "vistrel/vision/continuite_tete.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::vision {

namespace {

constexpr double LARGEUR_MIN = 4.0;
constexpr double HAUTEUR_VISAGE_MIN = 1.0;
// An ear and the nose: the skull centre lies between them, nearer the ear.
constexpr double POIDS_OREILLE = 0.65;
constexpr double POIDS_NEZ = 0.35;
constexpr double LARGEUR_SUR_OREILLE_NEZ = 1.6;
// Arbitration between a face and a skeleton of one track.
constexpr double CONFIANCE_VISAGE_MIN = 0.6;
constexpr double ECART_COHERENT = 0.75;

}  // namespace

Tete::Tete(Point centre, double largeur, std::string source)
    : centre_(centre), largeur_(largeur), source_(std::move(source)) {}

std::array<double, 4> Tete::boite() const {
    const double w = largeur_, h = hauteur();
    return {centre_.x - w / 2, centre_.y - h / 2, centre_.x + w / 2, centre_.y + h / 2};
}

Tete Tete::redimensionnee(double largeur) const {
    // max(1.0, NaN) in this order gives 1.0: a width that is not a number never gets through.
    const double w = std::isnan(largeur) ? 1.0 : std::max(1.0, largeur);
    return Tete(centre_, w, source_);
}

Point _milieu(const Point& a, const Point& b) { return Point((a.x + b.x) / 2, (a.y + b.y) / 2); }

double _ecart(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

std::optional<Point> _visible(const Points& points, int index, double seuil) {
    if (points.empty() || index < 0 || index >= points.rows) return std::nullopt;
    if (points.cols > 2 && cellule(points, index, 2, "points") < seuil) return std::nullopt;
    return Point(cellule(points, index, 0, "points"), cellule(points, index, 1, "points"));
}

std::optional<Point> _repere_des_yeux(const Points& points, double seuil) {
    if (points.empty()) return std::nullopt;
    const auto g = _visible(points, OEIL_G, seuil);
    const auto d = _visible(points, OEIL_D, seuil);
    if (g && d) return _milieu(*g, *d);
    if (g) return g;
    if (d) return d;
    return _visible(points, NEZ, seuil);
}

Tete depuis_le_visage(const std::array<double, 4>& boite, const Points& points) {
    const auto [x1, y1, x2, y2] = boite;
    const double h = std::max(HAUTEUR_VISAGE_MIN, y2 - y1);
    const double largeur = std::max(LARGEUR_MIN, h * HAUTEUR_SUR_BOITE_VISAGE / HAUTEUR_SUR_LARGEUR);
    // With the threshold 0.0 an eye is missing only when absent or marked with a negative confidence.
    const auto g = _visible(points, 0, 0.0);
    const auto d = _visible(points, 1, 0.0);
    const Point centre = g && d ? _milieu(*g, *d) : Point((x1 + x2) / 2, y1 + h * YEUX_SOUS_LE_HAUT_VISAGE);
    return Tete(centre, largeur, "visage");
}

std::optional<Tete> depuis_la_pose(const Points& points, double min_visibilite) {
    const double seuil = min_visibilite;
    const auto og = _visible(points, OREILLE_G, seuil), od = _visible(points, OREILLE_D, seuil);
    const auto yg = _visible(points, OEIL_G, seuil), yd = _visible(points, OEIL_D, seuil);
    const auto nez = _visible(points, NEZ, seuil);
    const auto eg = _visible(points, EPAULE_G, seuil), ed = _visible(points, EPAULE_D, seuil);

    // A turn only ever shortens these spans: the largest cue is the head's size.
    std::vector<double> indices;
    if (og && od) indices.push_back(_ecart(*og, *od));
    if (yg && yd) indices.push_back(_ecart(*yg, *yd) * LARGEUR_SUR_ECART_YEUX);
    if (eg && ed) {
        indices.push_back(_ecart(*eg, *ed) * LARGEUR_SUR_EPAULES);
        if (yg && yd) {
            const double descente = (eg->y + ed->y) / 2 - (yg->y + yd->y) / 2;
            if (descente > 0) indices.push_back(descente * HAUTEUR_SUR_YEUX_EPAULES / HAUTEUR_SUR_LARGEUR);
        }
    }
    Point centre;
    if (og && od) {
        centre = _milieu(*og, *od);
    } else if (yg && yd) {
        centre = _milieu(*yg, *yd);
    } else if ((og || od) && nez) {
        const Point oreille = og ? *og : *od;
        centre = Point(POIDS_OREILLE * oreille.x + POIDS_NEZ * nez->x, POIDS_OREILLE * oreille.y + POIDS_NEZ * nez->y);
        indices.push_back(_ecart(oreille, *nez) * LARGEUR_SUR_OREILLE_NEZ);
    } else {
        // The shoulders alone never give a head: a guess is worth less than no answer.
        return std::nullopt;
    }
    if (indices.empty()) return std::nullopt;
    return Tete(centre, std::max(LARGEUR_MIN, *std::max_element(indices.begin(), indices.end())), "pose");
}

std::map<int, Points> associer_points(const cv::Mat& tracks, const cv::Mat& detections,
                                      const std::vector<Points>& points) {
    std::map<int, Points> r;
    if (tracks.empty() || tracks.rows == 0 || detections.empty() || detections.rows == 0 || points.empty()) return r;
    // A detection beyond the skeletons is never paired.
    const int n = std::min(detections.rows, static_cast<int>(points.size()));
    for (const auto& [tid, ligne] : apparier(tracks, detections.rowRange(0, n))) r.emplace(tid, points[ligne]);
    return r;
}

RepereTete::RepereTete(double min_visibilite, const Horloge& horloge)
    : min_visibilite_(min_visibilite), continuite_(std::make_unique<ContinuiteTete>()), horloge_(&horloge) {}

RepereTete::~RepereTete() = default;
RepereTete::RepereTete(RepereTete&&) noexcept = default;
RepereTete& RepereTete::operator=(RepereTete&&) noexcept = default;

double RepereTete::maintenant(std::optional<double> now) const {
    return now ? *now : horloge_->monotone().secondes();
}

std::map<int, Tete> RepereTete::toutes(const cv::Mat& tracks, const std::optional<std::vector<Visage>>& visages,
                                       const std::map<int, Points>& squelettes, std::optional<double> now_donne) {
    const double now = maintenant(now_donne);
    continuite_->nettoyer(now);
    associations_.clear();
    for (auto it = vus_.begin(); it != vus_.end();) {
        if (now - it->second > MEMOIRE_S) {
            tailles_.erase(it->first);
            it = vus_.erase(it);
        } else {
            ++it;
        }
    }
    std::map<int, Tete> r;
    if (tracks.empty() || tracks.rows == 0) return r;
    static const std::vector<Visage> aucun;
    associations_ = _associer(tracks, visages ? *visages : aucun, squelettes, min_visibilite_);

    for (int ligne = 0; ligne < tracks.rows; ++ligne) {
        const int tid = identifiant_piste(tracks, ligne);
        const auto face = associations_.find(tid);
        const auto squelette = squelettes.find(tid);
        std::optional<Tete> pose =
            depuis_la_pose(squelette != squelettes.end() ? squelette->second : Points(), min_visibilite_);
        std::optional<Tete> visage;
        if (face != associations_.end()) visage = depuis_le_visage(face->second.boite, face->second.points);
        if (visage && pose) {
            const double confiance = face->second.confiance.value_or(1.0);
            const bool coherents = _ecart(visage->centre(), pose->centre()) <=
                                   ECART_COHERENT * std::max(visage->largeur(), pose->largeur());
            if (!std::isfinite(confiance) || confiance < CONFIANCE_VISAGE_MIN || !coherents) visage.reset();
        }
        const auto choix = continuite_->choisir(tracks, ligne, visage, pose, now, visages.has_value());
        if (!choix) continue;
        r.insert_or_assign(tid, _retenir(tid, *choix, now));
    }
    return r;
}

Tete RepereTete::_retenir(int track_id, const Tete& tete, double now) {
    double largeur = tete.largeur();
    const auto w = tailles_.find(track_id);
    const auto t = vus_.find(track_id);
    if (w != tailles_.end() && t != vus_.end()) {
        const double dt = std::max(0.0, now - t->second);
        const double p = LISSAGE_S > 0 ? 1.0 - std::exp(-dt / LISSAGE_S) : 1.0;
        const double ancienne = w->second;
        if (ancienne > 0 && largeur > 0) largeur = std::exp(std::log(ancienne) + p * (std::log(largeur) - std::log(ancienne)));
    }
    tailles_.insert_or_assign(track_id, largeur);
    vus_.insert_or_assign(track_id, now);
    return tete.redimensionnee(largeur);
}

std::optional<Tete> RepereTete::affiner(int track_id, const Points& points, const std::optional<Tete>& secours,
                                        std::optional<double> now) {
    if (secours && secours->du_visage()) return secours;
    const auto pose = depuis_la_pose(points, min_visibilite_);
    if (!pose) return secours;
    return _retenir(track_id, *pose, maintenant(now));
}

std::map<int, Visage> RepereTete::_associer(const cv::Mat& tracks, const std::vector<Visage>& visages,
                                            const std::map<int, Points>& squelettes, double min_visibilite) {
    std::map<int, Visage> pris;
    std::map<int, std::pair<int, double>> scores;
    for (const Visage& v : visages) {
        const auto [bx1, by1, bx2, by2] = v.boite;
        const double fx = (bx1 + bx2) / 2, fy = (by1 + by2) / 2;
        const double mx = (bx2 - bx1) * MARGE_ASSOCIATION, my = (by2 - by1) * MARGE_ASSOCIATION;
        const double vx1 = bx1 - mx, vy1 = by1 - my, vx2 = bx2 + mx, vy2 = by2 + my;
        std::optional<int> meilleur;
        std::pair<int, double> meilleur_score{};
        for (int ligne = 0; ligne < tracks.rows; ++ligne) {
            const int tid = identifiant_piste(tracks, ligne);
            const auto s = squelettes.find(tid);
            const auto yeux = _repere_des_yeux(s != squelettes.end() ? s->second : Points(), min_visibilite);
            std::pair<int, double> score;
            if (yeux) {
                // A body whose eyes show elsewhere is never this face's body, not even by its box.
                if (!(vx1 <= yeux->x && yeux->x <= vx2 && vy1 <= yeux->y && yeux->y <= vy2)) continue;
                score = {0, (yeux->x - fx) * (yeux->x - fx) + (yeux->y - fy) * (yeux->y - fy)};
            } else {
                const auto [x1, y1, x2, y2] = boite_de(tracks, ligne, "piste");
                if (!(x1 <= fx && fx <= x2 && y1 <= fy && fy <= y1 + (y2 - y1) * 0.5)) continue;
                score = {1, std::abs(fy - y1)};
            }
            if (!meilleur || score < meilleur_score) {
                meilleur = tid;
                meilleur_score = score;
            }
        }
        if (!meilleur) continue;
        const auto tenu = scores.find(*meilleur);
        if (tenu != scores.end() && tenu->second <= meilleur_score) continue;
        scores.insert_or_assign(*meilleur, meilleur_score);
        pris.insert_or_assign(*meilleur, v);
    }
    return pris;
}

}  // namespace vistrel::vision
