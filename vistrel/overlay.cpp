#include "vistrel/overlay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::overlay {

using vision::Repere;

namespace {

const journal::Logger& journal_incrustation() { return journal::logger("vistrel.overlay"); }

// Beyond this a coordinate lies off any picture, and sums of two stay within int.
constexpr double LIMITE_PIXEL = 1e9;

// Truncated toward zero (-3.7 gives -3); none for a value that is not finite or lies beyond
// any picture, so that no cast is undefined and the element is left out.
std::optional<int> pixel(double v) {
    if (!std::isfinite(v) || v <= -LIMITE_PIXEL || v >= LIMITE_PIXEL) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<cv::Point> point_pixel(std::pair<double, double> p) {
    const auto x = pixel(p.first);
    const auto y = pixel(p.second);
    if (!x || !y) return std::nullopt;
    return cv::Point(*x, *y);
}

std::optional<std::array<int, 4>> boite_pixels(const std::array<double, 4>& b) {
    std::array<int, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = pixel(b[i]);
        if (!v) return std::nullopt;
        r[i] = *v;
    }
    return r;
}

// A track id read from its column: truncated, none when it is no whole number an int holds.
std::optional<int> identifiant(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double t = std::trunc(v);
    if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
        t > static_cast<double>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(t);
}

void texte_hershey(cv::Mat& canvas, const std::string& texte, cv::Point origine, double echelle,
                   const cv::Scalar& couleur, int epaisseur) {
    cv::putText(canvas, texte, origine, cv::FONT_HERSHEY_SIMPLEX, echelle, couleur, epaisseur, cv::LINE_AA);
}

// ---- Group records, read before anything of them is drawn -------------------------------

struct Limite {
    std::array<double, 4> boite{};
    double entree = 0.0;
    double sortie = 0.0;
};

struct Groupe {
    std::size_t membres = 0;
    std::vector<std::pair<int, double>> progression;
    std::vector<Limite> limites;
    std::optional<std::array<double, 4>> geometrie;
    double delai = 2.0;
};

std::array<double, 4> lire_boite(const Json* b) {
    if (!b || !b->is_array() || b->size() != 4) throw ErreurValeur("boîte de groupe : quatre nombres attendus");
    return {en_reel((*b)[0]), en_reel((*b)[1]), en_reel((*b)[2]), en_reel((*b)[3])};
}

double lire_fini(const Json& v) {
    const double r = en_reel(v);
    if (!std::isfinite(r)) throw ErreurValeur("valeur de groupe non finie");
    return r;
}

// None for a record that does not read: it is skipped whole.
std::optional<Groupe> lire_groupe(const Json& g) {
    if (!g.is_object()) return std::nullopt;
    Groupe r;
    try {
        if (const Json* m = membre(g, "membres"); m && !m->is_null()) {
            if (!m->is_array()) return std::nullopt;
            r.membres = m->size();
        }
        if (const Json* p = membre(g, "progression"); p && !p->is_null()) {
            if (!p->is_object()) return std::nullopt;
            for (const auto& [cle, part] : p->items()) {
                const auto id = identifiant(static_cast<double>(en_entier(Json(cle))));
                if (!id) return std::nullopt;
                r.progression.emplace_back(*id, lire_fini(part));
            }
        }
        if (const Json* l = membre(g, "limites"); l && !l->is_null()) {
            if (!l->is_array()) return std::nullopt;
            for (const Json& e : *l) {
                if (!e.is_object()) return std::nullopt;
                const Json* entree = membre(e, "entree");
                const Json* sortie = membre(e, "sortie");
                if (!entree || !sortie) return std::nullopt;
                r.limites.push_back({lire_boite(membre(e, "boite")), en_reel(*entree), en_reel(*sortie)});
            }
        }
        if (const Json* geo = membre(g, "geometrie"); geo && !geo->is_null()) {
            if (!geo->is_object()) return std::nullopt;
            if (!geo->empty()) r.geometrie = lire_boite(membre(*geo, "boite"));
        }
        if (const Json* d = membre(g, "delai"); d && !d->is_null()) r.delai = lire_fini(*d);
    } catch (const Erreur&) {
        return std::nullopt;
    }
    return r;
}

// ---- Track drawing ---------------------------------------------------------------------

bool suivi_selon(const std::map<int, Json>& etats, int id) {
    const auto it = etats.find(id);
    if (it == etats.end()) return false;
    const Json* etat = membre(it->second, "etat");
    return etat && etat->is_string() && etat->get_ref<const std::string&>() == "Suivi";
}

cv::Scalar couleur_mode(const Json& fiche) {
    const Json* mode = membre(fiche, "mode");
    if (mode && mode->is_string()) {
        const auto it = _MODE_COULEUR.find(mode->get_ref<const std::string&>());
        if (it != _MODE_COULEUR.end()) return it->second;
    }
    return _BLEU_CIEL;
}

void dessiner_piste(cv::Mat& canvas, const cv::Mat& tracks, int ligne, const std::optional<control::Target>& target,
                    const Options& o, const Repere& repere) {
    const auto id = identifiant(vision::cellule(tracks, ligne, 4, "piste"));
    if (!id) return;
    const auto corps = boite_pixels(repere.boite(vision::boite_de(tracks, ligne, "piste")));

    bool actif = target && *id == target->track_id;
    const int trait = actif ? 2 : 1;
    if (corps) {
        const auto [x1, y1, x2, y2] = *corps;
        cv::rectangle(canvas, cv::Point(x1, y1), cv::Point(x2, y2), _JAUNE, trait);
        texte_hershey(canvas, "#" + std::to_string(*id), cv::Point(x1, y1 - 6), 0.45, _JAUNE, trait);
    }

    const auto tete = o.head_boxes.find(*id);
    const bool a_tete = tete != o.head_boxes.end();
    std::optional<cv::Point> visee;
    if (a_tete) {
        visee = point_pixel(repere.point(tete->second.centre().x, tete->second.centre().y));
    } else if (corps) {
        const auto [x1, y1, x2, y2] = *corps;
        visee = point_pixel({(x1 + x2) / 2.0, y1 + _TETE_SOUS_LE_HAUT * (y2 - y1)});
    }
    if (visee) cv::circle(canvas, *visee, 4, _VIOLET, -1, cv::LINE_AA);

    // The Auto pilot's states, when given, say who is followed from here on.
    if (o.etats) actif = suivi_selon(*o.etats, *id);
    const bool choisie = o.designee && *id == *o.designee;
    if (!a_tete) return;

    if (const auto hb = boite_pixels(repere.boite(tete->second.boite()))) {
        const auto [hx1, hy1, hx2, hy2] = *hb;
        const cv::Scalar& couleur = choisie ? _CHOISI : actif ? _BLEU_CIEL : _GRIS;
        const int epaisseur = choisie ? TRAIT_TETE_CHOISIE : actif ? TRAIT_TETE_SUIVIE : TRAIT_TETE;
        cv::rectangle(canvas, cv::Point(hx1, hy1), cv::Point(hx2, hy2), couleur, epaisseur);

        const auto fiche = o.identities.find(*id);
        if (fiche != o.identities.end() && fiche->second.is_object() && !fiche->second.empty()) {
            const Json* nom = membre(fiche->second, "nom");
            if (nom && vrai(*nom)) {
                const int ty = std::max(14, hy1 - 8);
                cv::circle(canvas, cv::Point(hx1 + 5, ty - 5), 4, couleur_mode(fiche->second), -1, cv::LINE_AA);
                police_noms().ecrire(canvas, texte_de(*nom), cv::Point(hx1 + 13, ty), 0.5);
            }
        }
    }
    if (const auto c = point_pixel(repere.point(tete->second.centre().x, tete->second.centre().y))) {
        cv::drawMarker(canvas, *c, _BLEU_CIEL, cv::MARKER_CROSS, 10, 1, cv::LINE_AA);
    }
}

void dessiner_zone_morte(cv::Mat& canvas, const control::ControlOutput& control, const Json& cfg,
                         const Repere& repere) {
    const auto lire = [&cfg](std::string_view cle, double defaut) {
        const Json* v = membre(cfg, cle);
        return v ? en_reel(*v) : defaut;
    };
    const double target_x = lire("target_x", 0.5);
    const double target_y = lire("target_y", 0.33);
    const double deadzone_x = lire("deadzone_x", 0.08);
    const double deadzone_y = lire("deadzone_y", 0.08);

    // The analysed image's size, recovered from the frame: the dead zone is a share of it.
    double source_w = canvas.cols;
    double source_h = canvas.rows;
    if (repere.echelle() != 0.0) {
        source_w = (canvas.cols - 2 * repere.dx()) / repere.echelle();
        source_h = (canvas.rows - 2 * repere.dy()) / repere.echelle();
    }
    const auto centre = point_pixel(repere.point(target_x * source_w, target_y * source_h));
    if (!centre) return;
    const cv::Scalar& couleur = control.in_deadzone ? _GREEN : _ORANGE;
    const auto half_w = pixel(repere.longueur(deadzone_x * source_w));
    const auto half_h = pixel(repere.longueur(deadzone_y * source_h));
    if (half_w && half_h) {
        cv::rectangle(canvas, cv::Point(centre->x - *half_w, centre->y - *half_h),
                      cv::Point(centre->x + *half_w, centre->y + *half_h), couleur, 2);
    }
    cv::drawMarker(canvas, *centre, couleur, cv::MARKER_CROSS, 18, 2);
}

void dessiner_cible(cv::Mat& canvas, const control::Target& target, const Repere& repere) {
    if (const auto b = boite_pixels(repere.boite(std::array<double, 4>{target.x1, target.y1, target.x2, target.y2}))) {
        texte_hershey(canvas, "CIBLE #" + std::to_string(target.track_id), cv::Point((*b)[0], (*b)[1] - 22), 0.55,
                      _JAUNE, 2);
    }
    const auto [hx, hy] = target.head_point();
    if (const auto c = point_pixel(repere.point(hx, hy))) {
        cv::drawMarker(canvas, *c, _JAUNE, cv::MARKER_CROSS, 12, 1, cv::LINE_AA);
    }
}

}  // namespace

// ---- Names ------------------------------------------------------------------------------

struct PoliceNoms::Police {
    cv::Ptr<cv::freetype::FreeType2> face;
    // Capital height per pixel of font height, to match the line font's size.
    double capitale_par_pixel = 0.73;
};

PoliceNoms::PoliceNoms(const std::filesystem::path& chemin) {
    std::error_code ec;
    std::string raison;
    if (!std::filesystem::is_regular_file(chemin, ec)) {
        raison = "fichier absent";
    } else {
        try {
            auto p = std::make_unique<Police>();
            p->face = cv::freetype::createFreeType2();
            p->face->loadFontData(chemin.string(), 0);
            int base = 0;
            const cv::Size h = p->face->getTextSize("H", 100, -1, &base);
            if (h.height > 0) p->capitale_par_pixel = h.height / 100.0;
            police_ = std::move(p);
        } catch (const std::exception& e) {
            raison = premiere_ligne_erreur(e);
        }
    }
    if (!police_) {
        journal_incrustation().warning("Police des noms indisponible (%s : %s) : les noms sont dessinés sans accents",
                                       chemin.string(), raison);
    }
}

PoliceNoms::~PoliceNoms() = default;

void PoliceNoms::ecrire(cv::Mat& canvas, const std::string& texte, cv::Point origine, double echelle) const {
    if (!police_) {
        texte_hershey(canvas, texte, origine, echelle, CONTOUR_NOM, 3);
        texte_hershey(canvas, texte, origine, echelle, LETTRES_NOM, 1);
        return;
    }
    // The line font's capital height at this scale (its size counts one pixel of stroke).
    int base = 0;
    const int capitale = cv::getTextSize("H", cv::FONT_HERSHEY_SIMPLEX, echelle, 1, &base).height - 1;
    const int hauteur = std::max(1, cvRound(capitale / police_->capitale_par_pixel));
    std::lock_guard verrou(verrou_);
    police_->face->putText(canvas, texte, origine, hauteur, CONTOUR_NOM, 3, cv::LINE_AA, true);
    police_->face->putText(canvas, texte, origine, hauteur, LETTRES_NOM, -1, cv::LINE_AA, true);
}

const PoliceNoms& police_noms() {
    static const PoliceNoms police(POLICE_NOMS);
    return police;
}

// ---- Groups -----------------------------------------------------------------------------

bool _dessiner_groupes(cv::Mat& canvas, const std::vector<Json>& groupes, const cv::Mat& tracks,
                       const Repere& repere, std::pair<double, double> source_size) {
    std::vector<Groupe> retenus;
    for (const Json& g : groupes) {
        auto r = lire_groupe(g);
        if (r && (r->membres >= 2 || !r->progression.empty())) retenus.push_back(std::move(*r));
    }
    if (retenus.empty()) return false;

    const auto [sw, sh] = source_size;
    const int height = canvas.rows;
    const int width = canvas.cols;
    // Fractions of the source image → canvas pixels, kept within ±10000 before truncation (a
    // value that is not a number becomes 10000, as min then max give it).
    const auto rectangle = [&](const std::array<double, 4>& f) {
        const auto [x, y, w, h] = f;
        const auto b = repere.boite(std::array<double, 4>{x * sw, y * sh, (x + w) * sw, (y + h) * sh});
        std::array<int, 4> r{};
        for (std::size_t i = 0; i < 4; ++i) r[i] = static_cast<int>(std::max(-10000.0, std::min(10000.0, b[i])));
        return r;
    };

    cv::Mat bande = canvas.clone();
    std::vector<std::pair<std::array<int, 4>, std::size_t>> cadres;
    for (const Groupe& g : retenus) {
        for (const Limite& l : g.limites) {
            const auto [x, y, w, h] = l.boite;
            const double a = l.entree;
            const double b = l.sortie;
            for (const auto& bandelette : {std::array<double, 4>{x - b, y, b - a, h},
                                           std::array<double, 4>{x + w + a, y, b - a, h}}) {
                const auto [x1, y1, x2, y2] = rectangle(bandelette);
                if (x2 > x1) cv::rectangle(bande, cv::Point(x1, y1), cv::Point(x2, y2), _VIOLET, -1);
            }
        }
        if (g.geometrie && g.membres >= 2) cadres.emplace_back(rectangle(*g.geometrie), g.membres);
    }
    // One blend for every strip of every group.
    cv::addWeighted(bande, 0.25, canvas, 0.75, 0, canvas);

    for (const auto& [r, n] : cadres) {
        const auto [x1, y1, x2, y2] = r;
        cv::rectangle(canvas, cv::Point(x1, y1), cv::Point(x2, y2), _VIOLET, 2);
        texte_hershey(canvas, "Groupe " + std::to_string(n), cv::Point(std::max(0, x1), std::max(16, y1 - 22)), 0.5,
                      _VIOLET, 1);
    }

    std::map<int, int> lignes;
    for (int i = 0; i < tracks.rows && !tracks.empty(); ++i) {
        if (const auto id = identifiant(vision::cellule(tracks, i, 4, "piste"))) lignes[*id] = i;
    }
    for (const Groupe& g : retenus) {
        for (const auto& [id, part] : g.progression) {
            const auto ligne = lignes.find(id);
            if (ligne == lignes.end()) continue;
            const auto b = repere.boite(vision::boite_de(tracks, ligne->second, "piste"));
            const auto x1 = pixel(b[0]);
            const auto y1 = pixel(b[1]);
            const auto x2 = pixel(b[2]);
            const auto rempli = pixel(80 * part);
            if (!x1 || !y1 || !x2 || !rempli) continue;
            const std::int64_t milieu = division_entiere(static_cast<std::int64_t>(*x1) + *x2, std::int64_t{2});
            const int x = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(width - 80, milieu - 40)));
            const int y = std::max(20, std::min(height - 8, *y1 - 18));
            cv::rectangle(canvas, cv::Point(x, y), cv::Point(x + 80, y + 5), FOND_ATTENTE, -1);
            cv::rectangle(canvas, cv::Point(x, y), cv::Point(x + *rempli, y + 5), _VIOLET, -1);
            const double reste = (1 - part) * g.delai;
            texte_hershey(canvas, "+" + fixe(reste, 1) + "s", cv::Point(x, y - 3), 0.4, _VIOLET, 1);
        }
    }
    return true;
}

// ---- Skeleton ---------------------------------------------------------------------------

void _draw_skeleton(cv::Mat& canvas, const cv::Mat& landmarks) {
    if (landmarks.empty() || landmarks.cols < 3) return;
    const int n = landmarks.rows;
    struct Cle {
        std::optional<cv::Point> p;
        double visibilite;
    };
    std::vector<Cle> cles;
    cles.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        cles.push_back({point_pixel({vision::cellule(landmarks, i, 0, "squelette"),
                                     vision::cellule(landmarks, i, 1, "squelette")}),
                        vision::cellule(landmarks, i, 2, "squelette")});
    }
    for (const auto& [a, b] : POSE_CONNECTIONS) {
        if (a >= n || b >= n) continue;
        const Cle& pa = cles[static_cast<std::size_t>(a)];
        const Cle& pb = cles[static_cast<std::size_t>(b)];
        // A visibility that is not a number fails both comparisons.
        if (!(pa.visibilite > 0.2 && pb.visibilite > 0.2) || !pa.p || !pb.p) continue;
        cv::line(canvas, *pa.p, *pb.p, SEGMENT_SQUELETTE, 2, cv::LINE_AA);
    }
    for (const Cle& c : cles) {
        if (c.p) cv::circle(canvas, *c.p, 3, c.visibilite > 0.5 ? _GREEN : _ORANGE, -1);
    }
}

// ---- The overlay ------------------------------------------------------------------------

cv::Mat draw(const cv::Mat& image, const cv::Mat& tracks, const std::optional<control::Target>& target,
             const control::ControlOutput& control, const Json& framing_cfg, const Options& o) {
    const int height = image.rows;
    const int width = image.cols;
    const Repere repere = o.repere.value_or(Repere());
    cv::Mat canvas = image.clone();

    if (o.show_tracks && !o.groupes.empty()) {
        const auto taille = o.source_size.value_or(std::pair<double, double>(width, height));
        _dessiner_groupes(canvas, o.groupes, tracks, repere, taille);
    }
    if (o.show_tracks && !tracks.empty()) {
        for (int i = 0; i < tracks.rows; ++i) dessiner_piste(canvas, tracks, i, target, o, repere);
    }
    if (o.show_deadzone) dessiner_zone_morte(canvas, control, framing_cfg, repere);
    if (o.show_tracks && target && !o.etats) dessiner_cible(canvas, *target, repere);
    if (o.show_tracks && o.skeleton.rows > 0 && o.skeleton.cols >= 3) {
        _draw_skeleton(canvas, repere.points(o.skeleton));
    }
    return canvas;
}

}  // namespace vistrel::overlay
