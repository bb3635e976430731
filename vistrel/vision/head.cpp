#include "vistrel/vision/head.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include <Eigen/Geometry>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/vision/association.hpp"
#include "vistrel/vision/onnx_declaration.hpp"
#include "vistrel/vision/tableau.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::vision {

namespace fs = std::filesystem;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.head"); }

// Where the five landmarks of an upright face lie in the recogniser's 112 × 112 input.
constexpr double MODELE_YEUX_NEZ_BOUCHE[5][2] = {
    {38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.7299, 92.2041}};

constexpr int PAS[3] = {8, 16, 32};
constexpr int ANCRES_PAR_PLACE = 2;
constexpr int POINTS_VISAGE = 5;
constexpr double SEUIL_NMS = 0.4;
// Detector input: (pixel − 127.5) / 128; recogniser input: (pixel − 127.5) / 127.5; both RGB.
constexpr double MOYENNE = 127.5;
constexpr double ECHELLE_DETECTION = 1.0 / 128.0;
constexpr double ECHELLE_RECONNAISSANCE = 1.0 / 127.5;
const char* const PROCESSEUR = "CPUExecutionProvider";

std::atomic<bool> dlls_exposees_{false};

[[noreturn]] void pack_absent(const std::string& model) {
    throw ErreurFichierIntrouvable("Modèles de visage absents de l’installation : " + model);
}

std::vector<fs::path> fichiers_onnx(const fs::path& dossier) {
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
        std::error_code e2;
        if (it->path().extension() == ".onnx" && it->is_regular_file(e2)) r.push_back(it->path());
    }
    std::sort(r.begin(), r.end());
    return r;
}

enum class Role { detecteur, reconnaissance, autre };

[[noreturn]] void inattendu(const fs::path& fichier, const std::string& raison) {
    throw ErreurValeur("Graphe de visages inattendu : " + fichier.string() + " (" + raison + ")");
}

// What a pack's graph is, from what it declares: a detector has one output per stride for the
// scores, the boxes and (optionally) the landmarks; the recogniser takes a 112 × 112 face. The
// packs' other graphs (landmarks in 3-D, age and gender) are left aside.
Role role_du_graphe(const DeclarationOnnx& d, const fs::path& fichier) {
    if (d.sorties.size() >= 5) {
        if (d.entrees.size() != 1) inattendu(fichier, "une seule entrée d’image attendue");
        const TenseurDeclare& e = d.entrees[0];
        if (e.rang() != -1 && e.rang() != 4) inattendu(fichier, "entrée de rang " + std::to_string(e.rang()));
        if (e.dimension(1) != -1 && e.dimension(1) != 3) inattendu(fichier, "entrée à 3 canaux attendue");
        if (d.sorties.size() != 6 && d.sorties.size() != 9) {
            inattendu(fichier, std::to_string(d.sorties.size()) + " sorties au lieu de 6 ou 9");
        }
        static constexpr int LARGEURS[3] = {1, 4, 2 * POINTS_VISAGE};
        for (std::size_t i = 0; i < d.sorties.size(); ++i) {
            const auto largeur = d.sorties[i].dimension(-1);
            if (largeur != -1 && largeur != LARGEURS[i / 3]) {
                inattendu(fichier, "sortie " + d.sorties[i].nom + " de largeur " + std::to_string(largeur) +
                                       " au lieu de " + std::to_string(LARGEURS[i / 3]));
            }
        }
        return Role::detecteur;
    }
    if (d.entrees.size() == 1 && d.entrees[0].rang() == 4 && d.entrees[0].dimension(1) == 3 &&
        d.entrees[0].dimension(2) == FaceDetector::ENTREE_VISAGE &&
        d.entrees[0].dimension(3) == FaceDetector::ENTREE_VISAGE) {
        if (d.sorties.size() != 1 || (d.sorties[0].rang() != -1 && d.sorties[0].rang() != 2)) {
            inattendu(fichier, "une empreinte par visage attendue en sortie");
        }
        return Role::reconnaissance;
    }
    return Role::autre;
}

std::string premiere_ligne(const std::string& s) {
    const auto n = s.find('\n');
    return n == std::string::npos ? s : s.substr(0, n);
}

struct Reseau {
    fs::path fichier;
    cv::dnn::Net net;
    std::vector<std::string> sorties;
    std::vector<std::string> fournisseurs;
    // A network keeps its working buffers between calls: one inference at a time.
    std::mutex verrou;
};

std::unique_ptr<Reseau> charger(const fs::path& fichier, const DeclarationOnnx& d) {
    auto r = std::make_unique<Reseau>();
    r->fichier = fichier;
    try {
        r->net = cv::dnn::readNetFromONNX(fichier.string());
    } catch (const cv::Exception& e) {
        throw ErreurValeur("Modèle de visage illisible : " + fichier.string() + " (" + premiere_ligne(e.err) + ")");
    }
    if (r->net.empty()) throw ErreurValeur("Modèle de visage illisible : " + fichier.string());
    // Only the processor backend is available here: a GPU request ends on the processor, and
    // providers() says so.
    r->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    r->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    r->fournisseurs = {PROCESSEUR};
    for (const auto& s : d.sorties) r->sorties.push_back(s.nom);
    return r;
}

struct Candidat {
    std::array<double, 4> boite;
    std::array<cv::Point2d, POINTS_VISAGE> points;
    double score;
};

const float* valeurs(const cv::Mat& m, std::size_t attendues, const Reseau& r, const std::string& nom) {
    if (m.depth() != CV_32F || !m.isContinuous() || m.total() * m.channels() != attendues) {
        inattendu(r.fichier, "sortie " + nom + " : " + std::to_string(m.total() * m.channels()) + " valeurs au lieu de " +
                                 std::to_string(attendues));
    }
    return m.ptr<float>();
}

}  // namespace

fs::path dossier_pack_visage(const std::string& model) {
    fs::path pack;
    const auto racine = vistrel_layout::bundled_face_root(model);  // the same message when incomplete
    if (!racine.empty()) {
        std::error_code ec;
        pack = fs::weakly_canonical(fs::path(racine.at("root")) / "models" / model, ec);
        if (ec) pack_absent(model);
    } else {
        // Outside an install: a pack is one folder name, never a path that climbs elsewhere.
        const fs::path nom = fs::path(model).lexically_normal();
        if (model.empty() || nom.is_absolute() || nom.empty() || *nom.begin() == ".." || nom == ".") pack_absent(model);
        pack = vistrel_layout::resource_dir((fs::path("insightface") / "models" / nom).string());
    }
    std::error_code ec;
    if (!fs::is_directory(pack, ec) || fichiers_onnx(pack).size() < 2) pack_absent(model);
    return pack;
}

std::vector<std::string> fournisseurs_distincts(const std::vector<std::vector<std::string>>& par_modele) {
    std::set<std::string> tous;
    for (const auto& l : par_modele) tous.insert(l.begin(), l.end());
    return {tous.begin(), tous.end()};
}

bool fournisseurs_sur_gpu(const std::vector<std::string>& providers) {
    return std::any_of(providers.begin(), providers.end(), [](const std::string& p) {
        return p.find("CUDA") != std::string::npos || p.find("Tensorrt") != std::string::npos;
    });
}

struct FaceDetector::Impl {
    fs::path dossier;
    std::unique_ptr<Reseau> detection;
    std::unique_ptr<Reseau> reconnaissance;
    bool avec_points = false;
    int largeur = 0, hauteur = 0;  // detection input
    double det_thresh = 0.35;
    int min_face_px = 40;

    cv::Mat empreinte(const cv::Mat& image, const cv::Mat& points) const;
};

FaceDetector::FaceDetector(const std::string& model, const std::string& device, int det_size, int min_face_px,
                           double det_thresh, bool reconnaissance)
    : impl_(std::make_unique<Impl>()) {
    if (device.rfind("cuda", 0) == 0) _expose_cuda_dlls();
    log().info("Chargement du détecteur de visages %s…", model);
    impl_->dossier = dossier_pack_visage(model);

    std::optional<std::pair<fs::path, DeclarationOnnx>> detecteur, reconnaisseur;
    for (const auto& f : fichiers_onnx(impl_->dossier)) {
        DeclarationOnnx d = lire_declaration_onnx(f);
        const Role role = role_du_graphe(d, f);
        if (role == Role::detecteur && !detecteur) detecteur.emplace(f, std::move(d));
        else if (role == Role::reconnaissance && !reconnaisseur) reconnaisseur.emplace(f, std::move(d));
    }
    if (!detecteur) {
        throw ErreurValeur("Aucun graphe de détection de visages dans " + impl_->dossier.string());
    }
    if (reconnaissance && !reconnaisseur) {
        throw ErreurValeur("Aucun graphe de reconnaissance des visages dans " + impl_->dossier.string());
    }

    // A detector exported with a fixed input size keeps it; otherwise the configured square.
    const TenseurDeclare& entree_det = detecteur->second.entrees.at(0);
    const auto h = entree_det.dimension(2), w = entree_det.dimension(3);
    impl_->hauteur = h > 0 ? static_cast<int>(h) : det_size;
    impl_->largeur = w > 0 ? static_cast<int>(w) : det_size;
    for (const int cote : {impl_->hauteur, impl_->largeur}) {
        if (cote <= 0 || cote % PAS[2] != 0) {
            throw ErreurValeur("Taille de détection des visages invalide : " + std::to_string(cote) +
                               " (un multiple de 32 est attendu)");
        }
    }
    impl_->avec_points = detecteur->second.sorties.size() == 9;
    impl_->detection = charger(detecteur->first, detecteur->second);
    if (reconnaissance) impl_->reconnaissance = charger(reconnaisseur->first, reconnaisseur->second);
    impl_->det_thresh = det_thresh;
    impl_->min_face_px = min_face_px;
    log().info("Détecteur de visages prêt");
}

FaceDetector::~FaceDetector() = default;

std::vector<std::string> FaceDetector::providers() const {
    std::vector<std::vector<std::string>> listes;
    for (const Reseau* r : {impl_->detection.get(), impl_->reconnaissance.get()})
        if (r) listes.push_back(r->fournisseurs);
    return fournisseurs_distincts(listes);
}

bool FaceDetector::sur_gpu() const { return fournisseurs_sur_gpu(providers()); }
bool FaceDetector::reconnaissance() const { return impl_->reconnaissance != nullptr; }
double FaceDetector::det_thresh() const { return impl_->det_thresh; }
int FaceDetector::min_face_px() const { return impl_->min_face_px; }
const fs::path& FaceDetector::dossier() const { return impl_->dossier; }

std::vector<Visage> FaceDetector::detecter(const cv::Mat& image) const {
    if (image.empty() || image.type() != CV_8UC3) {
        throw ErreurValeur("Détection de visages : image BGR 8 bits attendue");
    }
    const int W = impl_->largeur, H = impl_->hauteur;
    // Ratio kept, image in the top-left corner, the rest padded.
    const double ratio_image = static_cast<double>(image.rows) / image.cols;
    int nw, nh;
    if (ratio_image > static_cast<double>(H) / W) {
        nh = H;
        nw = static_cast<int>(nh / ratio_image);
    } else {
        nw = W;
        nh = static_cast<int>(nw * ratio_image);
    }
    nw = std::max(1, nw);
    nh = std::max(1, nh);
    const double echelle = static_cast<double>(nh) / image.rows;
    cv::Mat entree_det(H, W, CV_8UC3, cv::Scalar::all(0));
    cv::Mat reduite;
    cv::resize(image, reduite, cv::Size(nw, nh));
    reduite.copyTo(entree_det(cv::Rect(0, 0, nw, nh)));
    const cv::Mat blob = cv::dnn::blobFromImage(entree_det, ECHELLE_DETECTION, cv::Size(W, H),
                                                cv::Scalar::all(MOYENNE), true, false);

    Reseau& det = *impl_->detection;
    std::vector<cv::Mat> sorties;
    {
        std::lock_guard verrou(det.verrou);
        det.net.setInput(blob);
        std::vector<cv::Mat> brutes;
        det.net.forward(brutes, det.sorties);
        // The outputs live in the network's buffers, which the next call reuses.
        for (const auto& m : brutes) sorties.push_back(m.clone());
    }
    if (sorties.size() != det.sorties.size()) inattendu(det.fichier, "sorties manquantes");

    std::vector<Candidat> candidats;
    for (int k = 0; k < 3; ++k) {
        const int pas = PAS[k];
        const int lf = W / pas, hf = H / pas;
        const std::size_t n = static_cast<std::size_t>(lf) * hf * ANCRES_PAR_PLACE;
        const float* scores = valeurs(sorties[k], n, det, det.sorties[k]);
        const float* boites = valeurs(sorties[k + 3], n * 4, det, det.sorties[k + 3]);
        const float* reperes =
            impl_->avec_points ? valeurs(sorties[k + 6], n * 2 * POINTS_VISAGE, det, det.sorties[k + 6]) : nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            const double score = scores[i];
            if (!(score >= impl_->det_thresh) || !std::isfinite(score)) continue;
            const std::size_t place = i / ANCRES_PAR_PLACE;
            const double cx = static_cast<double>(place % lf) * pas, cy = static_cast<double>(place / lf) * pas;
            const float* b = boites + i * 4;
            Candidat c;
            c.score = score;
            c.boite = {(cx - b[0] * pas) / echelle, (cy - b[1] * pas) / echelle, (cx + b[2] * pas) / echelle,
                       (cy + b[3] * pas) / echelle};
            bool fini = std::all_of(c.boite.begin(), c.boite.end(), [](double v) { return std::isfinite(v); });
            if (reperes) {
                const float* p = reperes + i * 2 * POINTS_VISAGE;
                for (int j = 0; j < POINTS_VISAGE; ++j) {
                    c.points[j] = {(cx + p[2 * j] * pas) / echelle, (cy + p[2 * j + 1] * pas) / echelle};
                    fini = fini && std::isfinite(c.points[j].x) && std::isfinite(c.points[j].y);
                }
            }
            if (fini) candidats.push_back(c);
        }
    }
    std::stable_sort(candidats.begin(), candidats.end(),
                     [](const Candidat& a, const Candidat& b) { return a.score > b.score; });
    std::vector<Candidat> gardes;
    for (const auto& c : candidats) {
        const bool couvert = std::any_of(gardes.begin(), gardes.end(),
                                         [&](const Candidat& g) { return recouvrement(g.boite, c.boite) > SEUIL_NMS; });
        if (!couvert) gardes.push_back(c);
    }

    std::vector<Visage> r;
    for (const auto& c : gardes) {
        const auto [x1, y1, x2, y2] = c.boite;
        if (std::max(x2 - x1, y2 - y1) < impl_->min_face_px) continue;
        Visage v;
        v.boite = c.boite;
        if (impl_->avec_points) {
            v.points = cv::Mat(POINTS_VISAGE, 2, CV_64F);
            for (int j = 0; j < POINTS_VISAGE; ++j) {
                v.points.at<double>(j, 0) = c.points[j].x;
                v.points.at<double>(j, 1) = c.points[j].y;
            }
        }
        if (impl_->reconnaissance && !v.points.empty()) v.empreinte = impl_->empreinte(image, v.points);
        v.confiance = c.score;
        r.push_back(std::move(v));
    }
    return r;
}

cv::Mat FaceDetector::Impl::empreinte(const cv::Mat& image, const cv::Mat& points) const {
    const cv::Mat visage = FaceDetector::entree(image, points);
    if (visage.empty()) return {};
    const cv::Mat blob = cv::dnn::blobFromImage(visage, ECHELLE_RECONNAISSANCE, cv::Size(ENTREE_VISAGE, ENTREE_VISAGE),
                                                cv::Scalar::all(MOYENNE), true, false);
    cv::Mat sortie;
    {
        std::lock_guard verrou(reconnaissance->verrou);
        reconnaissance->net.setInput(blob);
        sortie = reconnaissance->net.forward().clone();
    }
    if (sortie.depth() != CV_32F || sortie.total() == 0) inattendu(reconnaissance->fichier, "empreinte vide");
    cv::Mat e = sortie.reshape(1, 1);
    if (!cv::checkRange(e)) return {};
    const double norme = cv::norm(e);
    if (!(norme > 0)) return {};
    return e / norme;
}

cv::Mat FaceDetector::detect(const cv::Mat& image) const {
    const auto vus = detecter(image);
    cv::Mat r(static_cast<int>(vus.size()), 5, CV_32F);
    for (int i = 0; i < r.rows; ++i) {
        for (int j = 0; j < 4; ++j) r.at<float>(i, j) = static_cast<float>(vus[i].boite[j]);
        r.at<float>(i, 4) = 1.0f;  // not the score, which only detecter() carries
    }
    return r;
}

std::optional<cv::Matx23d> FaceDetector::alignement(const cv::Mat& points) {
    try {
        if (points.empty() || points.rows < POINTS_VISAGE || points.cols < 2 || points.channels() != 1) return std::nullopt;
        Eigen::MatrixXd source(2, POINTS_VISAGE), cible(2, POINTS_VISAGE);
        for (int i = 0; i < POINTS_VISAGE; ++i) {
            source(0, i) = cellule(points, i, 0, "repères");
            source(1, i) = cellule(points, i, 1, "repères");
            cible(0, i) = MODELE_YEUX_NEZ_BOUCHE[i][0];
            cible(1, i) = MODELE_YEUX_NEZ_BOUCHE[i][1];
        }
        if (!source.allFinite()) return std::nullopt;
        const Eigen::Matrix3d t = Eigen::umeyama(source, cible, true);
        const double det = t(0, 0) * t(1, 1) - t(0, 1) * t(1, 0);
        if (!t.allFinite() || !(std::abs(det) > 1e-12)) return std::nullopt;
        return cv::Matx23d(t(0, 0), t(0, 1), t(0, 2), t(1, 0), t(1, 1), t(1, 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

cv::Mat FaceDetector::entree(const cv::Mat& image, const cv::Mat& points) {
    try {
        if (image.empty() || image.depth() != CV_8U) return {};
        const auto m = alignement(points);
        if (!m) return {};
        cv::Mat r;
        cv::warpAffine(image, r, cv::Mat(*m), cv::Size(ENTREE_VISAGE, ENTREE_VISAGE), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        return r;
    } catch (const std::exception&) {
        return {};
    }
}

void FaceDetector::_expose_cuda_dlls() {
    if (dlls_exposees_.load()) return;
    // Only Windows has a DLL search path to extend; the flag stays clear so that a later
    // construction on such a platform would try again.
    log().debug("Exposition des DLL CUDA impossible : %s", "pas de chemin de recherche des DLL sur cette plateforme");
}

bool FaceDetector::dlls_exposees() { return dlls_exposees_.load(); }

}  // namespace vistrel::vision
