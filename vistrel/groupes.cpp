#include "vistrel/groupes.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::groupes {

namespace {

// Head height over body height, when a person's head height is unknown.
constexpr double TETE_SUR_CORPS = 0.15;

const Json& nul() {
    static const Json n;
    return n;
}

// The member, or null when absent (a loose reader then gives its default).
const Json& membre_ou_nul(const Json& objet, const char* cle) {
    const Json* v = membre(objet, cle);
    return v != nullptr ? *v : nul();
}

double reel_requis(const Json& objet, const char* cle) {
    const Json* v = membre(objet, cle);
    if (v == nullptr) throw ErreurCle(std::string("'") + cle + "'");
    return en_reel(*v);
}

bool fini(double v) { return std::isfinite(v); }

Json paire(const Point& p) { return Json::array({p.first, p.second}); }

std::string cle_texte(std::int64_t id) { return std::to_string(id); }

double hauteur_tete_ou_corps(const Individu& p) {
    const double t = p.hauteur_tete().value_or(0.0);
    return t != 0.0 ? t : TETE_SUR_CORPS * p.h();
}

}  // namespace

double nombre(const Json& value, double defaut, double low, double high) {
    return vision::_borne(value, defaut, low, high);
}

// ---------------------------------------------------------------------------------------------
// Person record

Individu::Individu(std::int64_t track_id, double x, double y, double w, double h, std::optional<Point> tete,
                   std::optional<double> hauteur_tete)
    : track_id_(track_id), x_(x), y_(y), w_(w), h_(h), tete_(std::move(tete)), hauteur_tete_(hauteur_tete) {}

Point Individu::centre() const {
    if (tete_) return *tete_;
    return {x_ + w_ / 2.0, y_ + vision::TETE_SOUS_LE_HAUT * h_};
}

Individu Individu::lire(const Json& data) {
    if (!data.is_object()) throw ErreurValeur("Personne invalide");
    const double x = reel_requis(data, "x");
    const double y = reel_requis(data, "y");
    const double w = reel_requis(data, "w");
    const double h = reel_requis(data, "h");
    if (!fini(x) || !fini(y) || !fini(w) || !fini(h)) throw ErreurValeur("Coordonnées invalides");
    if (std::min(w, h) <= 0.0) throw ErreurValeur("Taille invalide");

    std::optional<Point> tete;
    const Json& t = membre_ou_nul(data, "tete");
    if (!t.is_null()) {
        if (!t.is_array()) throw ErreurType("tete : liste attendue, pas " + nom_genre(t));
        std::vector<double> valeurs;
        for (const Json& v : t) valeurs.push_back(en_reel(v));
        if (valeurs.size() != 2 || !fini(valeurs[0]) || !fini(valeurs[1])) throw ErreurValeur("Tête invalide");
        tete = Point{valeurs[0], valeurs[1]};
    }
    // Bounded before the cast, so the truncation is always defined.
    const auto track_id = static_cast<std::int64_t>(nombre(membre_ou_nul(data, "track_id"), 0.0, 0.0, 1000000.0));
    const double hauteur = nombre(membre_ou_nul(data, "hauteur_tete"), TETE_SUR_CORPS * h, 0.0001, 10.0);
    return Individu(track_id, x, y, w, h, tete, hauteur);
}

Json Individu::to_json() const {
    Json j = Json::object();
    j["track_id"] = track_id_;
    j["x"] = x_;
    j["y"] = y_;
    j["w"] = w_;
    j["h"] = h_;
    j["tete"] = tete_ ? paire(*tete_) : Json();
    j["hauteur_tete"] = hauteur_tete_ ? Json(*hauteur_tete_) : Json();
    return j;
}

// ---------------------------------------------------------------------------------------------
// Spacing and envelope

double ecartement(const Individu& a, const Individu& b) {
    const double gx = std::max({0.0, a.x() - (b.x() + b.w()), b.x() - (a.x() + a.w())});
    const double gy = std::max({0.0, a.y() - (b.y() + b.h()), b.y() - (a.y() + a.h())});
    const double lx = std::max(0.0001, (a.w() + b.w()) / 2.0);
    const double ly = std::max(0.0001, (a.h() + b.h()) / 2.0);
    return std::max(gx / lx, gy / ly);
}

Json geometrie(const std::vector<Individu>& personnes) {
    if (personnes.empty()) return Json();
    double x = personnes.front().x(), y = personnes.front().y();
    double droite = x + personnes.front().w(), bas = y + personnes.front().h();
    double somme_cy = 0.0, somme_tete = 0.0;
    for (const Individu& p : personnes) {
        x = std::min(x, p.x());
        y = std::min(y, p.y());
        droite = std::max(droite, p.x() + p.w());
        bas = std::max(bas, p.y() + p.h());
        somme_cy += p.centre().second;
        somme_tete += hauteur_tete_ou_corps(p);
    }
    const auto n = static_cast<double>(personnes.size());
    Json g = Json::object();
    g["boite"] = Json::array({x, y, droite - x, bas - y});
    g["centre"] = Json::array({(x + droite) / 2.0, somme_cy / n});
    g["hauteur_tete"] = somme_tete / n;
    return g;
}

// ---------------------------------------------------------------------------------------------
// Stable group

Json GroupeStable::observer(const Json& now_brut, const std::vector<Individu>& personnes, const Json& maximum_brut,
                            const Json& ecart_brut, const Json& delai_brut, const Json& hysteresis_brut,
                            std::optional<std::int64_t> prefere) {
    // 1. Time: checked before anything changes.
    const double now = en_reel(now_brut);
    if (!fini(now)) throw ErreurValeur("Temps invalide");

    // 2. Reset on time going back or jumping forward.
    if (dernier_ && (now < *dernier_ || now - *dernier_ > SAUT_S)) *this = GroupeStable();
    dernier_ = now;

    // 3. Parameters.
    const auto maximum = static_cast<std::size_t>(nombre(maximum_brut, 1.0, 1.0, MEMBRES_MAX));
    const double ecart = nombre(ecart_brut, 1.0, 0.0, 5.0);
    const double delai = nombre(delai_brut, 2.0, 0.0, 10.0);
    const double hysteresis = nombre(hysteresis_brut, 15.0, 0.0, 100.0);
    const double ecart_rester = ecart * (1.0 + hysteresis / 100.0);

    // 4. People seen: positive, finite boxes only; a repeated track keeps its first place.
    Ordonne<Individu> vus;
    for (const Individu& p : personnes) {
        if (p.w() > 0.0 && p.h() > 0.0 && fini(p.x()) && fini(p.y()) && fini(p.w()) && fini(p.h())) {
            vus.poser(p.track_id(), p);
        }
    }

    // 5. Cap, at once and without exit freeze; an exit time only ever belongs to a member.
    membres_.tronquer(maximum);
    sorties_.garder_si([&](std::int64_t id) { return membres_.contient(id); });

    // 6. Members still seen.
    std::vector<std::int64_t> anciens;
    for (const auto& [id, _] : membres_) {
        if (vus.contient(id)) anciens.push_back(id);
    }

    // 7. Connected components, linked within the staying gap, each rooted at the earliest
    // admitted member not yet placed.
    std::vector<std::vector<std::int64_t>> composantes;
    std::set<std::int64_t> places;
    for (const std::int64_t racine : anciens) {
        if (places.count(racine)) continue;
        std::vector<std::int64_t> composante{racine};
        places.insert(racine);
        for (bool ajout = true; ajout;) {
            ajout = false;
            std::vector<std::int64_t> nouveaux;
            for (const std::int64_t id : anciens) {
                if (places.count(id)) continue;
                for (const std::int64_t dans : composante) {
                    if (ecartement(vus.at(id), vus.at(dans)) <= ecart_rester) {
                        nouveaux.push_back(id);
                        break;
                    }
                }
            }
            for (const std::int64_t id : nouveaux) {
                composante.push_back(id);
                places.insert(id);
                ajout = true;
            }
        }
        composantes.push_back(std::move(composante));
    }

    // 8. The largest component; the first built among equals.
    std::set<std::int64_t> valides;
    const std::vector<std::int64_t>* meilleure = nullptr;
    for (const auto& c : composantes) {
        if (meilleure == nullptr || c.size() > meilleure->size()) meilleure = &c;
    }
    if (meilleure != nullptr) valides.insert(meilleure->begin(), meilleure->end());

    // 9. Members follow their person while retained; the others stay frozen, then leave.
    for (const std::int64_t id : membres_.cles()) {
        if (valides.count(id)) {
            membres_.poser(id, vus.at(id));
            sorties_.retirer(id);
            continue;
        }
        if (!sorties_.contient(id)) sorties_.poser(id, now);
        if (now - sorties_.at(id) + TOLERANCE_S >= SORTIE_S) {
            membres_.retirer(id);
            sorties_.retirer(id);
        }
    }

    // 10. Seed of an empty group, admitted at once.
    if (membres_.empty() && !vus.empty()) {
        std::int64_t graine = 0;
        if (prefere && vus.contient(*prefere)) {
            graine = *prefere;
        } else {
            const auto ids = vus.cles();
            graine = *std::min_element(ids.begin(), ids.end());
        }
        membres_.poser(graine, vus.at(graine));
        valides.insert(graine);
    }

    // 11. People reachable from the retained members, ring by ring, then the others.
    std::vector<std::int64_t> ids_vus = vus.cles();
    std::sort(ids_vus.begin(), ids_vus.end());
    std::set<std::int64_t> accessibles = valides;
    std::vector<std::int64_t> ordre;
    if (membres_.size() < maximum) {
        for (;;) {
            std::vector<std::int64_t> voisins;
            for (const std::int64_t id : ids_vus) {
                if (accessibles.count(id)) continue;
                for (const std::int64_t a : accessibles) {
                    if (ecartement(vus.at(id), vus.at(a)) <= ecart) {
                        voisins.push_back(id);
                        break;
                    }
                }
            }
            if (voisins.empty()) break;
            accessibles.insert(voisins.begin(), voisins.end());
            ordre.insert(ordre.end(), voisins.begin(), voisins.end());
        }
    }
    for (const std::int64_t id : ids_vus) {
        if (!accessibles.count(id)) ordre.push_back(id);
    }

    // 12. Candidates.
    Json progression = Json::object();
    Json raisons = Json::object();
    for (const std::int64_t id : ordre) {
        if (membres_.contient(id)) continue;
        const std::string cle = cle_texte(id);
        const char* raison = membres_.size() >= maximum ? "Maximum atteint"
                             : accessibles.count(id)   ? "Intégration"
                                                       : "Trop éloignée";
        raisons[cle] = raison;
        if (std::string_view(raison) != "Intégration") {
            entrees_.retirer(id);
            continue;
        }
        if (!entrees_.contient(id)) entrees_.poser(id, now);
        const double debut = entrees_.at(id);
        const double part =
            (delai == 0.0 || now - debut + TOLERANCE_S >= delai) ? 1.0 : std::max(0.0, (now - debut) / delai);
        progression[cle] = part;
        if (part < 1.0) continue;
        // Frozen boxes do not count: only the retained members pull a newcomer in.
        const Individu& candidat = vus.at(id);
        const bool proche = std::any_of(valides.begin(), valides.end(), [&](std::int64_t m) {
            return ecartement(candidat, membres_.at(m)) <= ecart;
        });
        if (!proche) continue;
        membres_.poser(id, candidat);
        valides.insert(id);
        entrees_.retirer(id);
        sorties_.retirer(id);
        progression.erase(cle);
        raisons.erase(cle);
    }

    // 13. Clean-up.
    entrees_.garder_si([&](std::int64_t id) { return progression.contains(cle_texte(id)); });
    sorties_.garder_si([&](std::int64_t id) { return membres_.contient(id); });

    // 14. Result.
    Json ids = Json::array();
    Json limites = Json::array();
    std::vector<Individu> records;
    for (const auto& [id, p] : membres_) {
        ids.push_back(id);
        records.push_back(p);
        Json l = Json::object();
        l["id"] = id;
        l["boite"] = Json::array({p.x(), p.y(), p.w(), p.h()});
        l["tete"] = paire(p.centre());
        l["hauteur_tete"] = p.hauteur_tete() ? Json(*p.hauteur_tete()) : Json();
        l["entree"] = p.w() * ecart / 2.0;
        l["sortie"] = p.w() * ecart_rester / 2.0;
        limites.push_back(std::move(l));
    }
    Json sortants = Json::array();
    for (const auto& [id, _] : sorties_) sortants.push_back(id);

    Json r = Json::object();
    r["membres"] = std::move(ids);
    r["progression"] = std::move(progression);
    r["raisons"] = std::move(raisons);
    r["sortants"] = std::move(sortants);
    r["geometrie"] = geometrie(records);
    r["limites"] = std::move(limites);
    r["delai"] = delai;
    return r;
}

Json GroupeStable::exporter() const {
    Json membres = Json::array();
    for (const auto& [_, p] : membres_) membres.push_back(p.to_json());
    const auto minuteries = [](const Ordonne<double>& m) {
        Json j = Json::object();
        for (const auto& [id, t] : m) j[cle_texte(id)] = t;
        return j;
    };
    Json e = Json::object();
    e["membres"] = std::move(membres);
    e["entrees"] = minuteries(entrees_);
    e["sorties"] = minuteries(sorties_);
    e["dernier"] = dernier_ ? Json(*dernier_) : Json();
    return e;
}

namespace {

// A timer map of an export: at most MINUTERIES_MAX entries, non-finite times dropped.
Ordonne<double> lire_minuteries(const Json& data, const char* cle) {
    Ordonne<double> m;
    const Json& v = membre_ou_nul(data, cle);
    if (!vrai(v)) return m;
    if (!v.is_object() || v.size() > GroupeStable::MINUTERIES_MAX) throw ErreurValeur("État de simulation invalide");
    for (const auto& [texte, valeur] : v.items()) {
        const double t = en_reel(valeur);
        if (!fini(t)) continue;
        m.poser(en_entier(Json(texte)), t);
    }
    return m;
}

}  // namespace

GroupeStable GroupeStable::restaurer(const Json& data) {
    GroupeStable g;
    if (!data.is_object()) return g;

    const Json& membres = membre_ou_nul(data, "membres");
    if (vrai(membres)) {
        if (!membres.is_array()) throw ErreurType("membres : liste attendue, pas " + nom_genre(membres));
        const std::size_t n = std::min<std::size_t>(membres.size(), MEMBRES_MAX);
        for (std::size_t i = 0; i < n; ++i) {
            const Individu p = Individu::lire(membres[i]);
            g.membres_.poser(p.track_id(), p);
        }
    }
    g.entrees_ = lire_minuteries(data, "entrees");
    g.sorties_ = lire_minuteries(data, "sorties");

    const Json& dernier = membre_ou_nul(data, "dernier");
    if (!dernier.is_null()) {
        const double t = en_reel(dernier);
        if (!fini(t)) throw ErreurValeur("Temps invalide");
        g.dernier_ = t;
    }
    return g;
}

// ---------------------------------------------------------------------------------------------
// Collective target

std::optional<control::Target> cible_collective(const cv::Mat& tracks, const std::map<int, vision::Tete>& tetes,
                                                std::pair<double, double> size, const Json& groupe,
                                                std::int64_t track_id) {
    const auto [largeur, hauteur] = size;
    const Json* liste = membre(groupe, "membres");
    if (liste == nullptr) throw ErreurCle("'membres'");
    std::vector<std::int64_t> membres;
    for (const Json& id : *liste) membres.push_back(en_entier(id));
    const auto est_membre = [&](std::int64_t id) {
        return std::find(membres.begin(), membres.end(), id) != membres.end();
    };

    std::set<std::int64_t> sortants;
    if (const Json* s = membre(groupe, "sortants"); s != nullptr && s->is_array()) {
        for (const Json& id : *s) sortants.insert(en_entier(id));
    }
    std::map<std::int64_t, Individu> figes;
    if (const Json* l = membre(groupe, "limites"); l != nullptr && l->is_array()) {
        for (const Json& e : *l) {
            const std::int64_t id = en_entier(e.at("id"));
            const Json& b = e.at("boite");
            std::optional<Point> tete;
            const Json& t = membre_ou_nul(e, "tete");
            if (!t.is_null()) tete = Point{en_reel(t.at(0)), en_reel(t.at(1))};
            std::optional<double> ht;
            const Json& hj = membre_ou_nul(e, "hauteur_tete");
            if (!hj.is_null()) ht = en_reel(hj);
            figes.insert_or_assign(id, Individu(id, en_reel(b.at(0)), en_reel(b.at(1)), en_reel(b.at(2)),
                                                en_reel(b.at(3)), tete, ht));
        }
    }
    const auto retenu = [&](std::int64_t tid) -> const Individu* {
        const auto it = figes.find(tid);
        return it == figes.end() ? nullptr : &it->second;
    };

    std::vector<Individu> comptes;
    std::set<std::int64_t> vus;
    for (int i = 0; i < tracks.rows; ++i) {
        const std::int64_t id = en_entier(Json(vision::cellule(tracks, i, 4, "piste")));
        if (!est_membre(id)) continue;
        vus.insert(id);
        if (sortants.count(id)) {
            if (const Individu* f = retenu(id)) {
                comptes.push_back(*f);
                continue;
            }
        }
        const double x1 = vision::cellule(tracks, i, 0, "piste"), y1 = vision::cellule(tracks, i, 1, "piste");
        const double x2 = vision::cellule(tracks, i, 2, "piste"), y2 = vision::cellule(tracks, i, 3, "piste");
        std::optional<Point> tete;
        std::optional<double> ht;
        if (const auto it = tetes.find(static_cast<int>(id)); it != tetes.end() && it->first == id) {
            const auto [hx1, hy1, hx2, hy2] = it->second.boite();
            tete = Point{(hx1 + hx2) / (2.0 * largeur), (hy1 + hy2) / (2.0 * hauteur)};
            ht = (hy2 - hy1) / hauteur;
        }
        comptes.emplace_back(id, x1 / largeur, y1 / hauteur, (x2 - x1) / largeur, (y2 - y1) / hauteur, tete, ht);
    }
    // Frozen boxes alone never make a target.
    if (comptes.empty()) return std::nullopt;
    for (const std::int64_t id : membres) {
        if (vus.count(id)) continue;
        if (const Individu* f = retenu(id)) comptes.push_back(*f);
    }

    const Json g = geometrie(comptes);
    const double x = g["boite"][0].get<double>(), y = g["boite"][1].get<double>();
    const double w = g["boite"][2].get<double>(), h = g["boite"][3].get<double>();
    const double cx = g["centre"][0].get<double>(), cy = g["centre"][1].get<double>();
    const double th = g["hauteur_tete"].get<double>();

    control::Target t;
    t.track_id = track_id;
    t.x1 = x * largeur;
    t.y1 = y * hauteur;
    t.x2 = (x + w) * largeur;
    t.y2 = (y + h) * hauteur;
    t.head = std::array<double, 4>{(cx - th / 4.0) * largeur, (cy - th / 2.0) * hauteur, (cx + th / 4.0) * largeur,
                                   (cy + th / 2.0) * hauteur};
    t.group_zoom_limit = th * (1.0 - 2.0 * MARGE) / std::max(0.0001, w);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Group frame

std::optional<std::array<double, 4>> cadre_groupe(const Json& geo, const vision::ReglesCadrage& regles, double now,
                                                  std::optional<double> taille_fixe) {
    if (geo.is_null()) return std::nullopt;
    const Json& centre = geo.at("centre");
    const double x = en_reel(centre.at(0)), y = en_reel(centre.at(1));
    const double tete = en_reel(geo.at("hauteur_tete"));
    const double w = en_reel(geo.at("boite").at(2));

    const double vise = std::max(0.001, regles.hauteur_tete_visee(now));
    double taille = std::max({0.02, tete / vise, w / (1.0 - 2.0 * MARGE)});
    if (taille_fixe) taille = std::max(0.02, *taille_fixe);
    const double hauteur = regles.courbe_ou_defaut().hauteur_visee(tete / taille);
    return std::array<double, 4>{x - taille / 2.0, y - hauteur * taille, taille, taille};
}

}  // namespace vistrel::groupes
