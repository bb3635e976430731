#include "vistrel/vision/reid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "suivi/reid.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/vision/onnx_declaration.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::vision {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.reid"); }

constexpr int DIM_DEFAUT = 512;

bool commence_par(const std::string& texte, const char* debut) { return texte.rfind(debut, 0) == 0; }

struct Rect {
    int x1, y1, x2, y2;
};

// The box bounded to a w × h image: x1 in [0, w − 1], x2 in [x1 + 1, w], rows likewise. The
// bounds are taken in doubles first, so a NaN or a huge value never reaches an integer cast.
Rect borner(double x1, double y1, double x2, double y2, int w, int h) {
    const double bx1 = std::max(0.0, std::min(w - 1.0, x1));
    const double by1 = std::max(0.0, std::min(h - 1.0, y1));
    const double bx2 = std::max(bx1 + 1.0, std::min(static_cast<double>(w), x2));
    const double by2 = std::max(by1 + 1.0, std::min(static_cast<double>(h), y2));
    return {static_cast<int>(bx1), static_cast<int>(by1), static_cast<int>(bx2), static_cast<int>(by2)};
}

cv::Mat boites_float(const cv::Mat& boxes) {
    if (boxes.cols < 4) throw ErreurValeur("ReID : boîtes attendues sur 4 colonnes au moins");
    cv::Mat b;
    boxes.colRange(0, 4).convertTo(b, CV_32F);
    return b;
}

}  // namespace

cv::Mat _redimensionner(const cv::Mat& crop, Forme forme) {
    cv::Mat r;
    cv::resize(crop, r, cv::Size(forme.second, forme.first), 0, 0, cv::INTER_LINEAR);
    return r;
}

cv::Mat _decoupe_redimensionnee(const Boite& boite, const cv::Mat& image, Forme forme) {
    if (image.empty() || image.rows == 0 || image.cols == 0) return {};
    const Rect r = borner(std::nearbyint(boite[0]), std::nearbyint(boite[1]), std::nearbyint(boite[2]),
                          std::nearbyint(boite[3]), image.cols, image.rows);
    const cv::Mat crop = image(cv::Rect(r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1));
    if (crop.empty()) return {};
    return _redimensionner(crop, forme);
}

cv::Mat ReIDExtractor::entree(const Boite& boite, const cv::Mat& image) {
    return _decoupe_redimensionnee(boite, image, ENTREE);
}

// ---------------------------------------------------------------------------------------------
// BoxmotReID

namespace {
VerrouInference verrou_du_modele(const ModeleReid& modele, const std::string& device) {
    if (commence_par(device, "mps")) return VerrouInference(acceleration::VERROU_MPS);
    return verrou_reid(modele);
}
}  // namespace

BoxmotReID::BoxmotReID(const std::string& weights, const std::string& device, bool half)
    : _backend(build_reid_model(weights, device, half)), _verrou(verrou_du_modele(_backend, device)) {
    log().info("ReID galerie : %s", weights);
}

int BoxmotReID::dim() const {
    const int d = _dim.load();
    return d != 0 ? d : DIM_DEFAUT;
}

cv::Mat BoxmotReID::embed(const cv::Mat& boxes, const cv::Mat& image) {
    if (boxes.empty() || boxes.rows == 0) return cv::Mat(0, dim(), CV_32F);
    cv::Mat features;
    {
        std::lock_guard garde(_verrou);
        const cv::Mat b = boites_float(boxes);
        _backend->get_features(b, image).convertTo(features, CV_32F);
    }
    // One vector for one box comes as one row.
    if (features.rows != boxes.rows && features.cols == 1 && boxes.rows == 1) features = features.t();
    _dim = features.cols;
    return _l2_normalize(features);
}

cv::Mat BoxmotReID::entree(const Boite& boite, const cv::Mat& image) {
    try {
        if (image.empty() || image.type() != CV_8UC3) throw ErreurValeur("ReID : image BGR 8 bits attendue");
        for (double v : boite)
            if (!std::isfinite(v)) throw ErreurValeur("ReID : boîte non finie");
        const std::optional<suivi::ReidPreprocess> pre = _backend->preprocess();
        const Forme forme = pre ? Forme{pre->input_size.height, pre->input_size.width} : ENTREE;
        const float b[4] = {static_cast<float>(boite[0]), static_cast<float>(boite[1]), static_cast<float>(boite[2]),
                            static_cast<float>(boite[3])};
        const cv::Mat crop = suivi::crop_box(image, b);
        if (crop.empty()) return {};
        if (!pre) return _redimensionner(crop, forme);
        std::lock_guard garde(_verrou);
        return suivi::reid_input_image(crop, *pre);
    } catch (const std::exception&) {
        // Whatever failed on the library's path, the operator still gets a picture.
        return _decoupe_redimensionnee(boite, image, ENTREE);
    }
}

// ---------------------------------------------------------------------------------------------
// OnnxReID

struct OnnxReID::Reseau {
    cv::dnn::Net net;
    std::string sortie;
    // A cv::dnn::Net runs one forward pass at a time.
    std::mutex verrou;
};

OnnxReID::OnnxReID(const std::string& onnx_path, const std::string& device, Forme input_size)
    : height(input_size.first), width(input_size.second), _reseau(std::make_unique<Reseau>()) {
    if (commence_par(device, "cuda")) providers = {"CUDAExecutionProvider", "CPUExecutionProvider"};
    else providers = {"CPUExecutionProvider"};
    const DeclarationOnnx decl = lire_declaration_onnx(onnx_path);
    if (decl.entrees.empty() || decl.sorties.empty()) {
        throw ErreurValeur("Modèle ONNX illisible : " + onnx_path + " (entrée ou sortie non déclarée)");
    }
    input_name = decl.entrees.front().nom;
    const TenseurDeclare& sortie = decl.sorties.front();
    _reseau->sortie = sortie.nom;
    std::string texte_dim = "None";
    if (const std::int64_t d = sortie.dimension(-1); d >= 0) {
        _dim = d;
        texte_dim = std::to_string(d);
    } else if (sortie.rang() > 0 && !sortie.symbole(-1).empty()) {
        texte_dim = sortie.symbole(-1);
    }
    try {
        _reseau->net = cv::dnn::readNetFromONNX(onnx_path);
    } catch (const cv::Exception& e) {
        throw ErreurValeur("Modèle ReID ONNX illisible : " + onnx_path + " (" + premiere_ligne(e.what()) + ")");
    }
    // Debian's OpenCV has no CUDA: every provider list ends on the processor.
    _reseau->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    _reseau->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    log().info("ReID ONNX : %s (dim=%s)", onnx_path, texte_dim);
}

OnnxReID::~OnnxReID() = default;

int OnnxReID::dim() const {
    if (_dim && *_dim > 0 && *_dim <= std::numeric_limits<int>::max()) return static_cast<int>(*_dim);
    return DIM_DEFAUT;
}

cv::Mat OnnxReID::embed(const cv::Mat& boxes, const cv::Mat& image) {
    if (boxes.empty() || boxes.rows == 0) return cv::Mat(0, dim(), CV_32F);
    const cv::Scalar mean(0.485, 0.456, 0.406);
    const cv::Scalar std_(0.229, 0.224, 0.225);
    const int h = image.rows, w = image.cols;
    const int n = boxes.rows;
    const int tailles[4] = {n, 3, height, width};
    cv::Mat lot(4, tailles, CV_32F);
    const cv::Mat b = boites_float(boxes);
    for (int i = 0; i < n; ++i) {
        const float* r = b.ptr<float>(i);
        // Truncated toward zero, unlike the rounding of entree().
        const Rect c = borner(std::trunc(r[0]), std::trunc(r[1]), std::trunc(r[2]), std::trunc(r[3]), w, h);
        cv::Mat patch = _redimensionner(image(cv::Rect(c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1)), {height, width});
        cv::cvtColor(patch, patch, cv::COLOR_BGR2RGB);
        patch.convertTo(patch, CV_32F, 1.0 / 255.0);
        cv::subtract(patch, mean, patch);
        cv::divide(patch, std_, patch);
        std::vector<cv::Mat> plans;
        for (int k = 0; k < 3; ++k) plans.emplace_back(height, width, CV_32F, lot.ptr<float>(i, k));
        cv::split(patch, plans);
    }
    cv::Mat sortie;
    {
        std::lock_guard garde(_reseau->verrou);
        _reseau->net.setInput(lot, input_name);
        sortie = _reseau->net.forward(_reseau->sortie).clone();
    }
    cv::Mat rangs = sortie.reshape(1, sortie.size[0]);
    cv::Mat f;
    rangs.convertTo(f, CV_32F);
    return _l2_normalize(f);
}

cv::Mat OnnxReID::entree(const Boite& boite, const cv::Mat& image) {
    return _decoupe_redimensionnee(boite, image, {height, width});
}

// ---------------------------------------------------------------------------------------------
// Factory

std::shared_ptr<ReIDExtractor> build_reid(const Json& cfg, const std::string& device) {
    const Json vide = Json::object();
    const Json& section = cfg.is_object() ? cfg : vide;
    const Json* enabled = membre(section, "enabled");
    if (!enabled || !vrai(*enabled)) return nullptr;
    const Json* b = membre(section, "backend");
    const std::string backend = minuscules(b ? texte_de(*b) : std::string("boxmot"));
    if (backend == "boxmot") {
        const Json* w = membre(section, "weights");
        return std::make_shared<BoxmotReID>(w ? texte_de(*w) : std::string("clip_market1501.pt"), device);
    }
    if (backend == "onnx") {
        const Json* p = membre(section, "onnx_path");
        const std::string chemin = p && !p->is_null() ? texte_de(*p) : std::string();
        if (chemin.empty()) throw ErreurValeur("reid.backend='onnx' exige reid.onnx_path");
        return std::make_shared<OnnxReID>(chemin, device);
    }
    if (backend == "null") return nullptr;
    throw ErreurValeur("Backend ReID inconnu : " + repr_texte(backend));
}

// ---------------------------------------------------------------------------------------------
// IdentityManager

namespace {
int au_moins_un(const Json& n) { return static_cast<int>(std::max<std::int64_t>(1, en_entier(n))); }
}  // namespace

IdentityManager::IdentityManager(std::shared_ptr<ReIDExtractor> extractor_, std::shared_ptr<IdentityGallery> gallery_,
                                 const Json& every_n_frames_, double min_box_px_, std::optional<double> intervalle)
    : extractor(std::move(extractor_)),
      gallery(std::move(gallery_)),
      every_n_frames(au_moins_un(every_n_frames_)),
      intervalle_s(intervalle ? std::max(0.0, *intervalle) : intervalle_depuis_passes(Json(every_n_frames))),
      min_box_px(min_box_px_),
      _cadence(intervalle_s),
      _publie(std::make_shared<const CarteIdentites>()) {}

void IdentityManager::publier() { _publie.store(std::make_shared<const CarteIdentites>(_map)); }

std::optional<EntreeIdentite> IdentityManager::identity_of(int track_id) const {
    const auto carte = _publie.load();
    const auto it = carte->find(track_id);
    if (it == carte->end()) return std::nullopt;
    return it->second;
}

std::size_t IdentityManager::gallery_size() const { return gallery->nombre_personnes(); }

const CarteIdentites& IdentityManager::update(const cv::Mat& tracks, const cv::Mat& image,
                                              const VisagesPasse& visages, std::optional<double> now) {
    // Whatever happens below, the readers then see the map as it stands.
    struct Publication {
        IdentityManager& m;
        ~Publication() {
            try {
                m.publier();
            } catch (...) {
            }
        }
    } publication{*this};

    const int lignes = tracks.empty() ? 0 : tracks.rows;
    std::set<int> courants;
    for (int i = 0; i < lignes; ++i) courants.insert(identifiant_piste(tracks, i));
    for (auto it = _map.begin(); it != _map.end();) {
        if (!courants.count(it->first)) {
            _lie_par_visage.erase(it->first);
            it = _map.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<int> identites;
    for (const auto& [piste, e] : _map) identites.push_back(e.identity);
    gallery->touch(identites);
    gallery->prune();
    for (auto it = _map.begin(); it != _map.end();) {
        if (!gallery->personne(it->second.identity)) {
            _lie_par_visage.erase(it->first);
            it = _map.erase(it);
        } else {
            ++it;
        }
    }
    const auto vu = [this](int piste) {
        const auto it = _map.find(piste);
        return it == _map.end() ? 1 : it->second.seen + 1;
    };
    for (const auto& [piste, empreinte] : visages) {
        if (!courants.count(piste) || !empreinte) continue;
        const auto m = gallery->matcher_visage(*empreinte);
        if (!m) continue;
        _map[piste] = EntreeIdentite{m->first, arrondi(m->second, 3), vu(piste), "visage"};
        _lie_par_visage[piste] = m->first;
    }
    if (lignes == 0 || !_cadence.due(now)) return _map;

    std::vector<int> eligibles;
    for (int i = 0; i < lignes; ++i) {
        const double w = cellule(tracks, i, 2, "piste") - cellule(tracks, i, 0, "piste");
        const double h = cellule(tracks, i, 3, "piste") - cellule(tracks, i, 1, "piste");
        if (w >= min_box_px && h >= min_box_px) eligibles.push_back(i);
    }
    if (eligibles.empty()) return _map;
    cv::Mat boites(static_cast<int>(eligibles.size()), 4, CV_32F);
    for (std::size_t k = 0; k < eligibles.size(); ++k)
        for (int c = 0; c < 4; ++c)
            boites.at<float>(static_cast<int>(k), c) = static_cast<float>(cellule(tracks, eligibles[k], c, "piste"));

    try {
        const cv::Mat empreintes = extractor->embed(boites, image);
        const std::size_t paires = std::min(eligibles.size(), static_cast<std::size_t>(empreintes.rows));
        for (std::size_t k = 0; k < paires; ++k) {
            const int piste = identifiant_piste(tracks, eligibles[k]);
            const float* r = empreintes.ptr<float>(static_cast<int>(k));
            const Empreinte e(r, r + empreintes.cols);
            if (const auto lie = _lie_par_visage.find(piste); lie != _lie_par_visage.end()) {
                std::unique_lock verrou(gallery->verrou());
                const Personne* p = gallery->personne(lie->second);
                if (p) {
                    // The face named this track: the body only feeds that person's day memory.
                    if (p->par_corps()) gallery->enrichir(lie->second, e);
                    continue;
                }
            }
            const auto [id, score] = gallery->match_or_create(e);
            _map[piste] = EntreeIdentite{id, arrondi(score, 3), vu(piste), "corps"};
        }
        _echec_dit = false;
    } catch (const std::exception& err) {
        if (!_echec_dit) {
            _echec_dit = true;
            log().warning("Extraction ReID en échec : %s", err.what());
        }
    }
    return _map;
}

}  // namespace vistrel::vision
