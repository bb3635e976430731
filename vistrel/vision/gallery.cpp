#include "vistrel/vision/gallery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"

namespace vistrel::vision {

namespace fs = std::filesystem;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.gallery"); }

constexpr double PLANCHER_NORME = 1e-9;
constexpr std::size_t LONGUEUR_VISAGE = 512;
constexpr std::size_t LONGUEUR_NOM = 40;

double produit(const Empreinte& a, const Empreinte& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

// The text form of a name given from outside; null counts as no name.
std::string texte_nom(const Json& name) {
    if (name.is_string()) return name.get<std::string>();
    if (name.is_null()) return "";
    return texte_de(name);
}

}  // namespace

bool mode_valide(std::string_view mode) {
    return std::find(MODES.begin(), MODES.end(), mode) != MODES.end();
}

cv::Mat _l2_normalize(const cv::Mat& x) {
    // clone() of an empty batch loses its width.
    if (x.rows == 0) return cv::Mat(0, x.cols, x.type());
    cv::Mat r = x.clone();
    for (int i = 0; i < r.rows; ++i) {
        cv::Mat ligne = r.row(i);
        const double n = cv::norm(ligne, cv::NORM_L2);
        ligne /= std::max(n, PLANCHER_NORME);
    }
    return r;
}

Empreinte unitaire(const Empreinte& v) {
    double n2 = 0.0;
    for (float x : v) n2 += static_cast<double>(x) * x;
    // The division in 32-bit floats, as a CV_32F row would be divided.
    const float n = static_cast<float>(std::max(std::sqrt(n2), PLANCHER_NORME));
    Empreinte r(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) r[i] = v[i] / n;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Personne

Personne::Personne(int identity_id, std::optional<int> gallery_size)
    : id(identity_id), capacite(gallery_size ? std::optional<int>(std::max(0, *gallery_size)) : std::nullopt) {}

void Personne::ajouter_recent(const Empreinte& v) {
    // Prints of two lengths cannot be summed: a print of a new length restarts the queue.
    if (!corps_recents.empty() && corps_recents.front().size() != v.size()) {
        corps_recents.clear();
        _somme.reset();
    }
    std::optional<Empreinte> sortant;
    const bool bornee = capacite.has_value();
    if (bornee && !corps_recents.empty() && static_cast<int>(corps_recents.size()) >= *capacite) {
        sortant = corps_recents.front();
    }
    if (!bornee || *capacite > 0) {
        corps_recents.push_back(v);
        if (bornee && static_cast<int>(corps_recents.size()) > *capacite) corps_recents.pop_front();
    }
    if (corps_recents.empty()) {
        _somme.reset();
        moyenne_recents.reset();
        return;
    }
    ++_depuis_recalcul;
    const int seuil = bornee ? *capacite : 64;
    if (!_somme || _somme->size() != v.size() || (sortant && sortant->size() != v.size()) ||
        _depuis_recalcul >= seuil) {
        std::vector<double> somme(v.size(), 0.0);
        for (const auto& e : corps_recents)
            for (std::size_t i = 0; i < somme.size(); ++i) somme[i] += e[i];
        _somme = std::move(somme);
        _depuis_recalcul = 0;
    } else {
        auto& s = *_somme;
        for (std::size_t i = 0; i < s.size(); ++i) s[i] += v[i];
        if (sortant)
            for (std::size_t i = 0; i < s.size(); ++i) s[i] -= (*sortant)[i];
    }
    Empreinte moyenne(_somme->size());
    for (std::size_t i = 0; i < moyenne.size(); ++i) moyenne[i] = static_cast<float>((*_somme)[i]);
    moyenne_recents = unitaire(moyenne);
}

double Personne::score_corps(const Empreinte& e) const {
    double best = -1.0;
    if (moyenne_recents && moyenne_recents->size() == e.size()) best = std::max(best, produit(e, *moyenne_recents));
    for (const auto& r : corps_refs)
        if (r.size() == e.size()) best = std::max(best, produit(e, r));
    return best;
}

double Personne::score_visage(const Empreinte& e) const {
    double best = -1.0;
    for (const auto& r : visage_refs)
        if (r.size() == e.size()) best = std::max(best, produit(e, r));
    return best;
}

Json Personne::fiche() const {
    const auto liste = [](const std::vector<Vignette>& v) {
        Json l = Json::array();
        for (const auto& x : v) l.push_back(x ? Json(*x) : Json(nullptr));
        return l;
    };
    Json f = Json::object();
    f["id"] = id;
    f["name"] = nom ? Json(*nom) : Json(nullptr);
    f["mode"] = mode;
    f["corps"] = corps_refs.size();
    f["corps_jour"] = corps_recents.size();
    f["visages"] = visage_refs.size();
    f["vignettes_corps"] = liste(vignettes_corps);
    f["vignettes_visage"] = liste(vignettes_visage);
    return f;
}

// ---------------------------------------------------------------------------------------------
// IdentityGallery: memory and body matching

namespace {
bool anonyme(const Personne& p) {
    return (!p.nom || p.nom->empty()) && p.corps_refs.empty() && p.visage_refs.empty();
}
}  // namespace

IdentityGallery::IdentityGallery(double match_threshold_, std::optional<int> gallery_size_, double seuil_visage_,
                                 OptionsGalerie options)
    : match_threshold(match_threshold_),
      seuil_visage(seuil_visage_),
      gallery_size(gallery_size_),
      anonymous_limit(std::max(1, options.anonymous_limit)),
      anonymous_ttl_s(std::max(0.0, options.anonymous_ttl_s)),
      _clock(options.clock ? std::move(options.clock) : std::function<double()>(monotone_s)) {}

Personne& IdentityGallery::_creer() {
    std::lock_guard l(_lock);
    auto p = std::make_unique<Personne>(_next_id, gallery_size);
    ++_next_id;
    p->last_seen = _clock();
    Personne& ref = *p;
    _personnes.emplace(ref.id, std::move(p));
    _perimer();
    return ref;
}

Personne* IdentityGallery::personne(int identity_id) {
    std::lock_guard l(_lock);
    auto it = _personnes.find(identity_id);
    return it == _personnes.end() ? nullptr : it->second.get();
}

std::size_t IdentityGallery::nombre_personnes() {
    std::lock_guard l(_lock);
    return _personnes.size();
}

void IdentityGallery::_rebatir(std::size_t dim) {
    _matrice.clear();
    _proprietaires.clear();
    _candidats.clear();
    _ligne_moyenne.clear();
    for (auto& [id, p] : _personnes) {
        if (!p->par_corps()) continue;
        const std::size_t proprietaire = _candidats.size();
        std::size_t lignes = 0;
        const auto prendre = [&](const Empreinte& e) {
            _matrice.insert(_matrice.end(), e.begin(), e.end());
            _proprietaires.push_back(proprietaire);
            ++lignes;
        };
        if (p->moyenne_recents && p->moyenne_recents->size() == dim) {
            _ligne_moyenne[id] = _proprietaires.size();
            prendre(*p->moyenne_recents);
        }
        for (const auto& r : p->corps_refs)
            if (r.size() == dim) prendre(r);
        if (lignes > 0) _candidats.push_back(p.get());
    }
    _lignes = _proprietaires.size();
    _colonnes = dim;
    _matrice_existe = true;
    _matrice_perimee = false;
}

void IdentityGallery::_ajouter_recent(Personne& p, const Empreinte& embedding) {
    const bool avait = p.moyenne_recents.has_value();
    p.ajouter_recent(embedding);
    const auto ligne = _ligne_moyenne.find(p.id);
    if (avait && ligne != _ligne_moyenne.end() && _matrice_existe && !_matrice_perimee && p.moyenne_recents &&
        p.moyenne_recents->size() == _colonnes) {
        std::copy(p.moyenne_recents->begin(), p.moyenne_recents->end(),
                  _matrice.begin() + static_cast<std::ptrdiff_t>(ligne->second * _colonnes));
    } else {
        _perimer();
    }
}

std::pair<Personne*, double> IdentityGallery::_meilleur_corps(const Empreinte& e) {
    if (_matrice_perimee || !_matrice_existe || _colonnes != e.size()) _rebatir(e.size());
    if (_candidats.empty()) return {nullptr, -1.0};
    using Matrice = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const Matrice> m(_matrice.data(), static_cast<Eigen::Index>(_lignes),
                                      static_cast<Eigen::Index>(_colonnes));
    const Eigen::Map<const Eigen::VectorXf> q(e.data(), static_cast<Eigen::Index>(e.size()));
    const Eigen::VectorXf scores = m * q;
    std::vector<double> par_personne(_candidats.size(), -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < _lignes; ++i) {
        double& s = par_personne[_proprietaires[i]];
        s = std::max(s, static_cast<double>(scores[static_cast<Eigen::Index>(i)]));
    }
    // The first of equal scores wins: the lowest id.
    const auto best = std::max_element(par_personne.begin(), par_personne.end()) - par_personne.begin();
    return {_candidats[static_cast<std::size_t>(best)],
            static_cast<double>(static_cast<float>(par_personne[static_cast<std::size_t>(best)]))};
}

std::pair<int, double> IdentityGallery::match_or_create(const Empreinte& embedding) {
    std::lock_guard l(_lock);
    prune();
    auto [best, score] = _meilleur_corps(embedding);
    if (best && score >= match_threshold.load()) {
        best->last_seen = _clock();
        _ajouter_recent(*best, embedding);
        return {best->id, score};
    }
    prune(1);
    Personne& p = _creer();
    _ajouter_recent(p, embedding);
    return {p.id, score};
}

int IdentityGallery::enrichir(int identity_id, const Empreinte& embedding) {
    std::lock_guard l(_lock);
    Personne* p = personne(identity_id);
    if (!p) return 0;
    p->last_seen = _clock();
    _ajouter_recent(*p, embedding);
    return static_cast<int>(p->corps_recents.size() + p->corps_refs.size());
}

void IdentityGallery::touch(const std::vector<int>& identities) {
    std::lock_guard l(_lock);
    const double now = _clock();
    for (int id : identities)
        if (Personne* p = personne(id)) p->last_seen = now;
}

int IdentityGallery::prune(int reserve) {
    std::lock_guard l(_lock);
    const double now = _clock();
    if (reserve == 0 && now < _next_prune) return 0;
    _next_prune = now + 1.0;
    int expires = 0;
    for (auto it = _personnes.begin(); it != _personnes.end();) {
        if (anonyme(*it->second) && now - it->second->last_seen >= anonymous_ttl_s) {
            it = _personnes.erase(it);
            ++expires;
        } else {
            ++it;
        }
    }
    if (expires) _perimer();
    std::vector<Personne*> restants;
    for (auto& [id, p] : _personnes)
        if (anonyme(*p)) restants.push_back(p.get());
    std::stable_sort(restants.begin(), restants.end(), [](const Personne* a, const Personne* b) {
        return a->last_seen < b->last_seen || (a->last_seen == b->last_seen && a->id < b->id);
    });
    const long surplus =
        std::max(0L, static_cast<long>(restants.size()) + reserve - static_cast<long>(anonymous_limit));
    for (long i = 0; i < surplus && i < static_cast<long>(restants.size()); ++i) _personnes.erase(restants[i]->id);
    if (surplus) _perimer();
    return expires + static_cast<int>(surplus);
}

// ---------------------------------------------------------------------------------------------
// References and faces

int IdentityGallery::ajouter_reference(int identity_id, const Empreinte& embedding, Vignette vignette) {
    std::lock_guard l(_lock);
    Personne* p = personne(identity_id);
    if (!p) return 0;
    p->corps_refs.push_back(unitaire(embedding));
    p->vignettes_corps.push_back(std::move(vignette));
    _perimer();
    return static_cast<int>(p->corps_refs.size());
}

int IdentityGallery::ajouter_visage(int identity_id, const Empreinte& embedding, Vignette vignette) {
    std::lock_guard l(_lock);
    Personne* p = personne(identity_id);
    if (!p) return 0;
    p->visage_refs.push_back(unitaire(embedding));
    p->vignettes_visage.push_back(std::move(vignette));
    return static_cast<int>(p->visage_refs.size());
}

std::optional<std::pair<int, double>> IdentityGallery::matcher_visage(const Empreinte& embedding) {
    std::lock_guard l(_lock);
    const Personne* best = nullptr;
    double best_score = -1.0;
    for (const auto& [id, p] : _personnes) {
        if (!p->par_visage() || p->visage_refs.empty()) continue;
        // References of another length than the print are never compared.
        if (std::none_of(p->visage_refs.begin(), p->visage_refs.end(),
                         [&](const Empreinte& r) { return r.size() == embedding.size(); }))
            continue;
        const double s = p->score_visage(embedding);
        if (s > best_score) {
            best = p.get();
            best_score = s;
        }
    }
    if (!best || best_score < seuil_visage.load()) return std::nullopt;
    return std::make_pair(best->id, best_score);
}

bool IdentityGallery::retirer_reference(int identity_id, std::string_view kind, std::int64_t index) {
    std::lock_guard l(_lock);
    Personne* p = personne(identity_id);
    if (!p) return false;
    const bool corps = kind == "corps";
    auto& refs = corps ? p->corps_refs : p->visage_refs;
    auto& vignettes = corps ? p->vignettes_corps : p->vignettes_visage;
    if (index < 0 || index >= static_cast<std::int64_t>(refs.size())) return false;
    refs.erase(refs.begin() + index);
    if (static_cast<std::int64_t>(vignettes.size()) > index) vignettes.erase(vignettes.begin() + index);
    _perimer();
    return true;
}

int IdentityGallery::taille_de(int identity_id) {
    std::lock_guard l(_lock);
    const Personne* p = personne(identity_id);
    return p ? static_cast<int>(p->corps_recents.size() + p->corps_refs.size()) : 0;
}

// ---------------------------------------------------------------------------------------------
// Modes, names and cards

bool IdentityGallery::set_mode(int identity_id, std::string_view mode) {
    std::lock_guard l(_lock);
    Personne* p = personne(identity_id);
    if (!p || !mode_valide(mode)) return false;
    p->mode = std::string(mode);
    _perimer();
    return true;
}

std::optional<std::string> IdentityGallery::mode_de(int identity_id) {
    std::lock_guard l(_lock);
    const Personne* p = personne(identity_id);
    if (!p) return std::nullopt;
    return p->mode;
}

void IdentityGallery::_assign_name(Personne& p, const std::string& texte) {
    const std::string nom = tronquer(nettoyer(texte), LONGUEUR_NOM);
    if (nom.empty()) {
        p.nom.reset();
        return;
    }
    for (auto& [id, autre] : _personnes)
        if (id != p.id && autre->nom && *autre->nom == nom) autre->nom.reset();
    p.nom = nom;
}

void IdentityGallery::assign_name(int identity_id, const Json& name) {
    std::lock_guard l(_lock);
    Personne* p = personne(identity_id);
    if (!p) return;
    _assign_name(*p, texte_nom(name));
}

std::optional<std::string> IdentityGallery::name_of(int identity_id) {
    std::lock_guard l(_lock);
    const Personne* p = personne(identity_id);
    if (!p || !p->nom || p->nom->empty()) return std::nullopt;
    return p->nom;
}

std::vector<std::pair<int, std::string>> IdentityGallery::names() {
    std::lock_guard l(_lock);
    std::vector<std::pair<int, std::string>> r;
    for (const auto& [id, p] : _personnes)
        if (p->nom && !p->nom->empty()) r.emplace_back(id, *p->nom);
    return r;
}

std::optional<int> IdentityGallery::_id_for_name(const std::string& texte) {
    const std::string nom = nettoyer(texte);
    for (const auto& [id, p] : _personnes)
        if (p->nom && *p->nom == nom) return id;
    return std::nullopt;
}

std::optional<int> IdentityGallery::id_for_name(const Json& name) {
    std::lock_guard l(_lock);
    return _id_for_name(texte_nom(name));
}

int IdentityGallery::creer_nommee(const Json& name, std::string_view mode) {
    std::lock_guard l(_lock);
    const std::string texte = texte_nom(name);
    if (auto id = _id_for_name(texte)) return *id;
    Personne& p = _creer();
    _assign_name(p, texte);
    if (mode_valide(mode)) {
        p.mode = std::string(mode);
        _perimer();
    }
    return p.id;
}

void IdentityGallery::forget(int identity_id) {
    std::lock_guard l(_lock);
    _personnes.erase(identity_id);
    _perimer();
}

Json IdentityGallery::fiches() {
    std::lock_guard l(_lock);
    Json r = Json::array();
    for (const auto& [id, p] : _personnes)
        if (p->nom && !p->nom->empty()) r.push_back(p->fiche());
    return r;
}

std::vector<std::string> IdentityGallery::ignores_au_chargement() {
    std::lock_guard l(_lock);
    return _ignores;
}

// ---------------------------------------------------------------------------------------------
// The identities file

namespace {

Json vecteur_json(const Empreinte& v) {
    Json a = Json::array();
    for (float x : v) a.push_back(arrondi(static_cast<double>(x), 5));
    return a;
}

Json vignettes_json(const std::vector<Vignette>& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(x ? Json(*x) : Json(nullptr));
    return a;
}

// A flat array of finite numbers as a print; none for anything else.
std::optional<Empreinte> lire_vecteur(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    Empreinte e;
    e.reserve(v.size());
    for (const auto& x : v) {
        if (!x.is_number()) return std::nullopt;
        const double d = x.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        e.push_back(static_cast<float>(d));
    }
    return e;
}

// A thumbnail list: texts kept, anything else null; a value that is not a list gives none.
std::vector<Vignette> lire_vignettes(const Json* v) {
    std::vector<Vignette> r;
    if (!v || !v->is_array()) return r;
    for (const auto& x : *v) r.push_back(x.is_string() ? Vignette(x.get<std::string>()) : std::nullopt);
    return r;
}

struct Reference {
    Empreinte print;
    Vignette vignette;
};

// What one entry of the file holds, read whole before anything reaches the gallery.
struct EntreeLue {
    std::string nom;
    std::string mode = "deux";
    std::vector<Reference> corps;
    std::vector<Reference> visages;
    std::optional<Empreinte> recent;
};

std::vector<Reference> lire_references(const Json* liste, const std::vector<Vignette>& vignettes,
                                       std::optional<std::size_t> longueur_exigee) {
    std::vector<Reference> r;
    if (!liste || !liste->is_array()) return r;
    for (std::size_t i = 0; i < liste->size(); ++i) {
        const auto e = lire_vecteur((*liste)[i]);
        if (!e || e->empty()) continue;
        if (longueur_exigee && e->size() != *longueur_exigee) continue;
        r.push_back({unitaire(*e), i < vignettes.size() ? vignettes[i] : std::nullopt});
    }
    return r;
}

std::optional<EntreeLue> lire_entree(const Json& entree) {
    if (!entree.is_object()) return std::nullopt;
    EntreeLue lue;
    const Json* nom = membre(entree, "name");
    lue.nom = nettoyer(nom ? texte_nom(*nom) : std::string());
    if (lue.nom.empty()) return std::nullopt;
    if (const Json* mode = membre(entree, "mode"); mode && mode->is_string() && mode_valide(mode->get<std::string>()))
        lue.mode = mode->get<std::string>();
    const Json* corps = membre(entree, "corps");
    const bool corps_manque = !corps || corps->is_null();
    lue.corps = lire_references(corps, lire_vignettes(membre(entree, "vignettes_corps")), std::nullopt);
    lue.visages =
        lire_references(membre(entree, "visages"), lire_vignettes(membre(entree, "vignettes_visage")), LONGUEUR_VISAGE);
    const Json* plonge = membre(entree, "embedding");
    if (const auto e = plonge ? lire_vecteur(*plonge) : std::nullopt; e && !e->empty()) {
        // The older form held its one reference here.
        if (corps_manque) lue.corps.push_back({unitaire(*e), std::nullopt});
        else lue.recent = unitaire(*e);
    }
    return lue;
}

}  // namespace

void IdentityGallery::save(const fs::path& path) {
    Json entrees = Json::array();
    std::uint64_t generation = 0;
    {
        std::lock_guard l(_lock);
        generation = ++_generation_copiee;
        for (const auto& [id, p] : _personnes) {
            if (!p->nom || p->nom->empty()) continue;
            Json e = Json::object();
            e["name"] = *p->nom;
            e["mode"] = p->mode;
            Json corps = Json::array();
            for (const auto& r : p->corps_refs) corps.push_back(vecteur_json(r));
            e["corps"] = std::move(corps);
            Json visages = Json::array();
            for (const auto& r : p->visage_refs) visages.push_back(vecteur_json(r));
            e["visages"] = std::move(visages);
            e["vignettes_corps"] = vignettes_json(p->vignettes_corps);
            e["vignettes_visage"] = vignettes_json(p->vignettes_visage);
            if (p->moyenne_recents) e["embedding"] = vecteur_json(*p->moyenne_recents);
            entrees.push_back(std::move(e));
        }
    }
    Json racine = Json::object();
    racine["identities"] = std::move(entrees);
    std::lock_guard ecriture(_verrou_ecriture);
    // A newer copy already reached the disk: this one would put an older state back.
    if (generation < _generation_ecrite) return;
    store::_ecrire_json(path, racine, "des identités");
    _generation_ecrite = generation;
}

int IdentityGallery::load(const fs::path& path) {
    std::lock_guard l(_lock);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return 0;
    const std::optional<Json> lu = store::_lire_json(path, "Identités nommées");
    if (!lu) return 0;
    const Json* liste = lu->is_object() ? membre(*lu, "identities") : nullptr;
    if (!lu->is_object() || (liste && !liste->is_null() && !liste->is_array())) {
        // A file of another form is kept aside rather than overwritten by the next save.
        const std::string raison = lu->is_object() ? "\"identities\" n’est pas une liste"
                                                   : "un objet JSON est attendu, pas un " + nom_genre(*lu);
        std::string message;
        try {
            const fs::path cote = store::mettre_de_cote(path);
            message = "Identités nommées illisible (" + tronquer(raison, 80) + ") — fichier mis de côté dans " +
                      cote.filename().string() + ", on repart à vide";
        } catch (const std::exception&) {
            message = "Identités nommées illisible (" + tronquer(raison, 80) + ")";
        }
        log().warning("%s", message);
        store::appeler_crochet(message);
        return 0;
    }
    _ignores.clear();
    std::vector<EntreeLue> entrees;
    int ecartees = 0;
    if (liste && liste->is_array()) {
        for (const auto& e : *liste) {
            if (auto lue = lire_entree(e)) entrees.push_back(std::move(*lue));
            else if (!e.is_object()) ++ecartees;
        }
    }
    if (ecartees) log().warning("%d entrée(s) d’identité illisible(s) ignorée(s)", ecartees);
    int compte = 0;
    for (auto& e : entrees) {
        if (e.corps.empty() && e.visages.empty() && !e.recent) {
            // Created then dropped: its id is spent, as for any person removed.
            ++_next_id;
            _ignores.push_back(e.nom);
            continue;
        }
        Personne& p = _creer();
        p.nom = e.nom;
        p.mode = e.mode;
        for (auto& r : e.corps) {
            p.corps_refs.push_back(std::move(r.print));
            p.vignettes_corps.push_back(std::move(r.vignette));
        }
        for (auto& r : e.visages) {
            p.visage_refs.push_back(std::move(r.print));
            p.vignettes_visage.push_back(std::move(r.vignette));
        }
        if (e.recent) p.ajouter_recent(*e.recent);
        ++compte;
    }
    _perimer();
    log().info("%d identité(s) nommée(s) rechargée(s)", compte);
    return compte;
}

}  // namespace vistrel::vision
