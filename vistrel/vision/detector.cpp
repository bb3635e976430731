// The only engine file of the person detector that sees LibTorch.
#include "vistrel/vision/detector.hpp"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/cuda.h>
#include <torch/script.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/printf.h>
#include <opencv2/imgproc.hpp>

#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::vision {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.detector"); }

constexpr int PAS = 32;           // the network's largest stride: input sides are multiples of it
constexpr float GRIS = 114.f / 255.f;
constexpr int MAX_DETECTIONS = 300;

bool commence_par(const std::string& texte, const char* debut) { return texte.rfind(debut, 0) == 0; }

std::string forme_texte(const std::vector<std::int64_t>& forme) {
    std::string t = "(";
    for (std::size_t i = 0; i < forme.size(); ++i) t += (i ? ", " : "") + std::to_string(forme[i]);
    return t + ")";
}

std::string message_torch(const c10::Error& e) {
    std::string m = e.what_without_backtrace();
    const auto fin = m.find('\n');
    return fin == std::string::npos ? m : m.substr(0, fin);
}

// How the network's output is laid out, learnt once at construction.
enum class Disposition { PAR_ANCRE, BOUT_EN_BOUT };

struct Format {
    Disposition disposition = Disposition::PAR_ANCRE;
    int colonnes = 0;     // C of (1, C, N) or of (1, R, C)
    int classes = 1;      // class scores per anchor (per-anchor layout)
    int points = 0;       // keypoints per person, 0 without pose head
    int valeurs_point = 3;  // 2 (x, y) or 3 (x, y, confidence)
};

// The export's metadata: a JSON object in the archive's extra file "config.txt".
struct Metadonnees {
    std::optional<std::string> tache;
    std::optional<std::pair<int, int>> forme_points;
};

Metadonnees lire_metadonnees(const std::string& texte) {
    Metadonnees m;
    if (texte.empty()) return m;
    Json j = Json::parse(texte, nullptr, false);
    if (!j.is_object()) return m;
    if (auto t = j.find("task"); t != j.end() && t->is_string()) m.tache = t->get<std::string>();
    if (auto k = j.find("kpt_shape"); k != j.end() && k->is_array() && k->size() == 2 && (*k)[0].is_number_integer() &&
                                        (*k)[1].is_number_integer()) {
        m.forme_points = std::make_pair((*k)[0].get<int>(), (*k)[1].get<int>());
    }
    return m;
}

struct Candidat {
    float x1, y1, x2, y2, score;
    int cls;
    std::int64_t indice;  // anchor or row of the output
};

float iou_boites(const Candidat& a, const Candidat& b) {
    const float iw = std::max(0.f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
    const float ih = std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    const float inter = iw * ih;
    const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
    return uni > 0.f ? inter / uni : 0.f;
}

// Greedy suppression within each class, best score first; at most MAX_DETECTIONS kept.
std::vector<Candidat> suppression(std::vector<Candidat> c, float seuil) {
    std::stable_sort(c.begin(), c.end(), [](const Candidat& a, const Candidat& b) { return a.score > b.score; });
    std::vector<Candidat> gardes;
    for (const auto& x : c) {
        bool couvert = false;
        for (const auto& g : gardes) {
            if (g.cls == x.cls && iou_boites(g, x) > seuil) {
                couvert = true;
                break;
            }
        }
        if (!couvert) {
            gardes.push_back(x);
            if (static_cast<int>(gardes.size()) == MAX_DETECTIONS) break;
        }
    }
    return gardes;
}

float borne(float v, float haut) { return std::min(std::max(v, 0.f), haut); }

torch::Device lire_device(const std::string& device) {
    if (device == "cpu") return torch::Device(torch::kCPU);
    if (commence_par(device, "cuda")) {
        if (!torch::cuda::is_available()) {
            throw ErreurExecution("Périphérique « " + device + " » indisponible : LibTorch est ici sans CUDA");
        }
        try {
            return torch::Device(device);
        } catch (const c10::Error&) {
            throw ErreurValeur("Périphérique CUDA mal écrit : « " + device + " »");
        }
    }
    if (device == "mps") return torch::Device(torch::kMPS);
    throw ErreurValeur("Périphérique « " + device + " » inconnu (cpu, cuda:N ou mps)");
}

SortieBrute vers_sortie(const torch::Tensor& t) {
    SortieBrute s;
    for (auto d : t.sizes()) s.forme.push_back(d);
    const torch::Tensor c = t.to(torch::kCPU, torch::kFloat).contiguous();
    s.valeurs.assign(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
    return s;
}

}  // namespace

struct PersonDetector::Impl {
    std::string chemin;
    torch::jit::Module module;
    torch::Device torch_device{torch::kCPU};
    Format format;
    // Warm-ups started by set_imgsz on "mps", joined before the detector goes.
    std::mutex fils_verrou;
    std::vector<Fil> fils;

    // On the processor, weights and input in channels-last: the convolutions then read the
    // image as it is laid out, without reordering it at every layer.
    bool canaux_derniers = false;
    // The network input, reused from image to image; touched under the inference lock only.
    std::vector<float> tampon;

    // The network's first output as 32-bit floats in processor memory.
    torch::Tensor sortie_brute(const torch::Tensor& x) {
        // A thread's first inference takes the process's intra-op thread count.
        at::internal::lazy_init_num_threads();
        torch::InferenceMode garde;
        torch::jit::IValue r = module.forward({x});
        if (r.isTuple()) {
            const auto& e = r.toTupleRef().elements();
            if (e.empty()) throw ErreurExecution("Détecteur " + chemin + " : sortie vide");
            r = e[0];
        } else if (r.isList()) {
            auto l = r.toList();
            if (l.empty()) throw ErreurExecution("Détecteur " + chemin + " : sortie vide");
            r = l.get(0);
        }
        if (!r.isTensor()) throw ErreurExecution("Détecteur " + chemin + " : la sortie n'est pas un tenseur");
        return r.toTensor().to(torch::kCPU, torch::kFloat).contiguous();
    }

    // The letterboxed image as RGB floats in [0, 1], grey padding, in the layout the network
    // reads: planar, or interleaved for channels-last. Viewed as 1 × 3 × H × W either way.
    torch::Tensor entree(const cv::Mat& image, const Cadrage& c) {
        pretraiter(image, c, tampon, canaux_derniers);
        if (canaux_derniers) {
            return torch::from_blob(tampon.data(), {1, c.hauteur, c.largeur, 3}, torch::kFloat).permute({0, 3, 1, 2});
        }
        return torch::from_blob(tampon.data(), {1, 3, c.hauteur, c.largeur}, torch::kFloat);
    }

    static void pretraiter(const cv::Mat& image, const Cadrage& c, std::vector<float>& tampon, bool entrelace) {
        const int L = c.largeur, H = c.hauteur;
        tampon.resize(static_cast<std::size_t>(3) * L * H);
        const int lw = std::max(1, static_cast<int>(std::lround(image.cols * c.echelle)));
        const int lh = std::max(1, static_cast<int>(std::lround(image.rows * c.echelle)));
        cv::Mat reduite;
        if (lw == image.cols && lh == image.rows) {
            reduite = image;
        } else {
            cv::resize(image, reduite, cv::Size(lw, lh), 0, 0, cv::INTER_LINEAR);
        }
        static const std::array<float, 256> table = [] {
            std::array<float, 256> t{};
            for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.f;
            return t;
        }();
        if (entrelace) {
            for (int y = 0; y < H; ++y) {
                float* o = tampon.data() + static_cast<std::size_t>(3) * L * y;
                const int sy = y - c.haut;
                if (sy < 0 || sy >= lh) {
                    std::fill(o, o + 3 * L, GRIS);
                    continue;
                }
                const unsigned char* s = reduite.ptr<unsigned char>(sy);
                for (int x = 0; x < L; ++x, o += 3) {
                    const int sx = x - c.gauche;
                    if (sx < 0 || sx >= lw) {
                        o[0] = o[1] = o[2] = GRIS;
                    } else {
                        o[0] = table[s[3 * sx + 2]];
                        o[1] = table[s[3 * sx + 1]];
                        o[2] = table[s[3 * sx]];
                    }
                }
            }
            return;
        }
        float* plans[3] = {tampon.data(), tampon.data() + static_cast<std::size_t>(L) * H,
                           tampon.data() + static_cast<std::size_t>(2) * L * H};
        for (int y = 0; y < H; ++y) {
            float* r = plans[0] + static_cast<std::size_t>(y) * L;
            float* g = plans[1] + static_cast<std::size_t>(y) * L;
            float* b = plans[2] + static_cast<std::size_t>(y) * L;
            const int sy = y - c.haut;
            if (sy < 0 || sy >= lh) {
                std::fill(r, r + L, GRIS);
                std::fill(g, g + L, GRIS);
                std::fill(b, b + L, GRIS);
                continue;
            }
            const unsigned char* s = reduite.ptr<unsigned char>(sy);
            for (int x = 0; x < L; ++x) {
                const int sx = x - c.gauche;
                if (sx < 0 || sx >= lw) {
                    r[x] = g[x] = b[x] = GRIS;
                } else {
                    b[x] = table[s[3 * sx]];
                    g[x] = table[s[3 * sx + 1]];
                    r[x] = table[s[3 * sx + 2]];
                }
            }
        }
    }

    // The layout of an output, checked against the pose flag and keypoint shape when known.
    Format reconnaitre(const std::vector<std::int64_t>& forme, const Metadonnees& m) const {
        auto refuser = [&]() -> Format {
            throw ErreurValeur("Sortie du détecteur " + chemin + " de forme inattendue " + forme_texte(forme) +
                               " : (1, 4 + classes + points, ancres) ou (1, lignes, 6 + points) attendue");
        };
        if (forme.size() != 3 || forme[0] != 1 || forme[1] < 1 || forme[2] < 1) return refuser();
        Format f;
        f.disposition = forme[1] < forme[2] ? Disposition::PAR_ANCRE : Disposition::BOUT_EN_BOUT;
        const std::int64_t c = f.disposition == Disposition::PAR_ANCRE ? forme[1] : forme[2];
        if (c > 100000) return refuser();
        f.colonnes = static_cast<int>(c);
        const int fixes = f.disposition == Disposition::PAR_ANCRE ? 4 : 6;
        std::optional<bool> pose;
        if (m.tache) pose = *m.tache == "pose";
        else if (m.forme_points) pose = true;
        if (pose.value_or(false) || !pose) {
            std::vector<std::pair<int, int>> essais;
            if (m.forme_points) essais.push_back(*m.forme_points);
            else essais = {{17, 3}, {17, 2}};
            for (auto [k, d] : essais) {
                if (k < 1 || (d != 2 && d != 3)) continue;
                const int reste = f.colonnes - fixes - k * d;
                // Without metadata a pose output is known by its width: one class.
                const bool accepte = f.disposition == Disposition::PAR_ANCRE ? (pose ? reste >= 1 : reste == 1) : reste == 0;
                if (accepte) {
                    f.points = k;
                    f.valeurs_point = d;
                    f.classes = f.disposition == Disposition::PAR_ANCRE ? reste : 1;
                    return f;
                }
            }
            if (pose) return refuser();
        }
        if (f.disposition == Disposition::PAR_ANCRE) {
            if (f.colonnes <= fixes) return refuser();
            f.classes = f.colonnes - fixes;
        } else if (f.colonnes != fixes) {
            return refuser();
        }
        return f;
    }
};

PersonDetector::PersonDetector(const std::string& model, const std::string& device, double conf, double iou,
                               const std::optional<std::vector<int>>& classes, bool half, int imgsz)
    : conf_(conf),
      iou_(iou),
      verrou_(&propre_),
      classes_(classes.value_or(std::vector<int>{0})),
      half_(half && commence_par(device, "cuda")),
      imgsz_(imgsz),
      device_(device),
      impl_(std::make_unique<Impl>()) {
    if (device == "mps") verrou_ = &acceleration::VERROU_MPS;
    log().info("Chargement du détecteur %s sur %s", model, device);
    impl_->chemin = vistrel_layout::bundled_export(model);
    torch::jit::ExtraFilesMap extra{{"config.txt", ""}};
    try {
        impl_->module = torch::jit::load(impl_->chemin, torch::kCPU, extra);
    } catch (const c10::Error& e) {
        throw ErreurValeur("Modèle du détecteur illisible (export TorchScript attendu) : " + impl_->chemin + " (" +
                           message_torch(e) + ")");
    }
    impl_->module.eval();
    const Metadonnees meta = lire_metadonnees(extra["config.txt"]);

    std::optional<torch::Tensor> entree, reference;
    if (device == "mps") {
        auto generateur = at::detail::createCPUGenerator(0);
        entree = torch::rand({1, 3, 256, 256}, generateur);
        reference = impl_->sortie_brute(*entree);
    }
    {
        std::lock_guard garde(*verrou_);
        impl_->torch_device = lire_device(device);
        try {
            impl_->module.to(impl_->torch_device);
            if (half_) impl_->module.to(torch::kHalf);
        } catch (const c10::Error& e) {
            throw ErreurExecution("Périphérique « " + device + " » indisponible : " + message_torch(e));
        }
        if (reference) {
            _comparer(vers_sortie(impl_->sortie_brute(entree->to(impl_->torch_device))), vers_sortie(*reference));
        }
    }

    // The layout is read from one black image at the analysis size, before anything is decoded.
    {
        const cv::Size t = taille_prechauffage(imgsz);
        const Cadrage c = cadrage(t, imgsz);
        std::lock_guard garde(*verrou_);
        torch::Tensor x = impl_->entree(cv::Mat(t, CV_8UC3, cv::Scalar::all(0)), c)
                              .to(impl_->torch_device, half_ ? torch::kHalf : torch::kFloat);
        std::vector<std::int64_t> forme;
        try {
            // sizes() is a view into the tensor: the tensor must outlive the loop.
            const torch::Tensor sortie = impl_->sortie_brute(x);
            for (auto d : sortie.sizes()) forme.push_back(d);
        } catch (const c10::Error& e) {
            throw ErreurExecution("Détecteur " + impl_->chemin + " : inférence impossible (" + message_torch(e) + ")");
        }
        impl_->format = impl_->reconnaitre(forme, meta);
        if (impl_->torch_device.is_cpu() && !half_) _passer_canaux_derniers(c);
    }
    avec_pose_ = impl_->format.points > 0;
    log().info("Squelette : %s", avec_pose_ ? "oui, dans la même passe" : "non (modèle sans tête de pose)");
    _warmup();
}

PersonDetector::~PersonDetector() {
    std::vector<Fil> fils;
    {
        std::lock_guard garde(impl_->fils_verrou);
        fils.swap(impl_->fils);
    }
    fils.clear();  // joins
}

int PersonDetector::taille_proche(std::int64_t v) {
    int proche = TAILLES[0];
    for (int t : TAILLES) {
        // Strictly nearer only: on a tie the one met first, the smaller, stays.
        if (std::llabs(t - v) < std::llabs(proche - v)) proche = t;
    }
    return proche;
}

cv::Size PersonDetector::taille_prechauffage(int imgsz) {
    const int l = std::max(imgsz, PAS);
    return cv::Size(l, l * 9 / 16);
}

Cadrage PersonDetector::cadrage(cv::Size image, int imgsz) {
    const int s = std::max(imgsz, PAS);
    Cadrage c;
    c.echelle = std::min(static_cast<double>(s) / image.height, static_cast<double>(s) / image.width);
    const int lw = std::max(1, static_cast<int>(std::lround(image.width * c.echelle)));
    const int lh = std::max(1, static_cast<int>(std::lround(image.height * c.echelle)));
    c.largeur = (lw + PAS - 1) / PAS * PAS;
    c.hauteur = (lh + PAS - 1) / PAS * PAS;
    c.gauche = (c.largeur - lw) / 2;
    c.haut = (c.hauteur - lh) / 2;
    return c;
}

void PersonDetector::set_imgsz(const Json& valeur) {
    const std::int64_t v = en_entier(valeur);
    const int proche = taille_proche(v);
    const int avant = imgsz_.exchange(proche);
    if (proche == avant) return;
    log().info("Résolution d'analyse : %d → %d px", avant, proche);
    if (device_ == "mps") {
        std::lock_guard garde(impl_->fils_verrou);
        // Finished warm-ups are joined here so that the list stays short.
        std::erase_if(impl_->fils, [](Fil& f) { return f.termine(); });
        impl_->fils.emplace_back("prechauffage", [this] { _warmup(); });
    }
}

void PersonDetector::_warmup() {
    const cv::Mat noir(taille_prechauffage(imgsz_.load()), CV_8UC3, cv::Scalar::all(0));
    detect(noir);
    detect(noir);
    log().info("Détecteur préchauffé");
}

std::optional<Detection> PersonDetector::detect_with_points(const cv::Mat& image) {
    if (image.empty() || image.type() != CV_8UC3) {
        throw ErreurValeur(fmt::sprintf("Image à analyser %s : une image BGR 8 bits (hauteur × largeur × 3) est attendue",
                                        image.empty() ? "vide" : "de type " + std::to_string(image.type())));
    }
    std::lock_guard garde(*verrou_);
    cv::Mat boxes = _detecter(image);
    std::vector<cv::Mat> points;
    points.reserve(points_.size());
    for (const auto& p : points_) points.push_back(p.clone());
    return Detection(std::move(boxes), std::move(points));
}

cv::Mat PersonDetector::detect(const cv::Mat& image) { return detect_with_points(image)->boxes(); }

std::vector<cv::Mat> PersonDetector::points_dernier_appel() const {
    std::lock_guard garde(*verrou_);
    return points_;
}

cv::Mat PersonDetector::_detecter(const cv::Mat& image) {
    const Format& f = impl_->format;
    const Cadrage c = cadrage(image.size(), imgsz_.load());
    torch::Tensor sortie;
    try {
        torch::Tensor x = impl_->entree(image, c).to(impl_->torch_device, half_ ? torch::kHalf : torch::kFloat);
        sortie = impl_->sortie_brute(x);
    } catch (const c10::Error& e) {
        throw ErreurExecution("Détecteur " + impl_->chemin + " : inférence impossible (" + message_torch(e) + ")");
    }
    points_.clear();
    const auto tailles = sortie.sizes();
    const bool par_ancre = f.disposition == Disposition::PAR_ANCRE;
    if (sortie.dim() != 3 || tailles[0] != 1 || (par_ancre ? tailles[1] : tailles[2]) != f.colonnes) {
        std::vector<std::int64_t> forme(tailles.begin(), tailles.end());
        throw ErreurExecution("Sortie du détecteur " + impl_->chemin + " de forme " + forme_texte(forme) +
                              " au lieu de " + std::to_string(f.colonnes) + " colonnes");
    }
    const float* d = sortie.data_ptr<float>();
    const std::int64_t n = par_ancre ? tailles[2] : tailles[1];
    // Value v of entry i (anchor or row).
    auto val = [&](std::int64_t i, int v) { return par_ancre ? d[v * n + i] : d[i * f.colonnes + v]; };
    const float seuil = static_cast<float>(conf_);
    auto classe_voulue = [&](int cls) {
        return avec_pose_ || std::find(classes_.begin(), classes_.end(), cls) != classes_.end();
    };

    std::vector<Candidat> candidats;
    const int debut_points = par_ancre ? 4 + f.classes : 6;
    for (std::int64_t i = 0; i < n; ++i) {
        Candidat k{};
        k.indice = i;
        if (par_ancre) {
            k.score = val(i, 4);
            k.cls = 0;
            for (int j = 1; j < f.classes; ++j) {
                if (val(i, 4 + j) > k.score) {
                    k.score = val(i, 4 + j);
                    k.cls = j;
                }
            }
            const float cx = val(i, 0), cy = val(i, 1), w = val(i, 2), h = val(i, 3);
            k.x1 = cx - w / 2;
            k.y1 = cy - h / 2;
            k.x2 = cx + w / 2;
            k.y2 = cy + h / 2;
        } else {
            k.x1 = val(i, 0);
            k.y1 = val(i, 1);
            k.x2 = val(i, 2);
            k.y2 = val(i, 3);
            k.score = val(i, 4);
            const float cls = val(i, 5);
            if (!std::isfinite(cls) || std::fabs(cls) > 1e6f) continue;
            k.cls = static_cast<int>(cls);
        }
        if (!(k.score > seuil) || !std::isfinite(k.score)) continue;
        if (!std::isfinite(k.x1) || !std::isfinite(k.y1) || !std::isfinite(k.x2) || !std::isfinite(k.y2)) continue;
        if (!classe_voulue(k.cls)) continue;
        candidats.push_back(k);
    }
    if (par_ancre) candidats = suppression(std::move(candidats), static_cast<float>(iou_));
    else if (static_cast<int>(candidats.size()) > MAX_DETECTIONS) candidats.resize(MAX_DETECTIONS);

    const float lw = static_cast<float>(image.cols), lh = static_cast<float>(image.rows);
    const float e = static_cast<float>(c.echelle);
    auto en_x = [&](float x) { return borne((x - c.gauche) / e, lw); };
    auto en_y = [&](float y) { return borne((y - c.haut) / e, lh); };
    cv::Mat boxes(static_cast<int>(candidats.size()), 6, CV_32F);
    for (int r = 0; r < boxes.rows; ++r) {
        const Candidat& k = candidats[r];
        float* b = boxes.ptr<float>(r);
        b[0] = en_x(k.x1);
        b[1] = en_y(k.y1);
        b[2] = en_x(k.x2);
        b[3] = en_y(k.y2);
        b[4] = k.score;
        b[5] = static_cast<float>(k.cls);
    }
    if (f.points == 0 || candidats.empty()) return boxes;

    // Keypoints: an unreadable set costs this image's skeletons, never its boxes.
    try {
        std::vector<cv::Mat> lus;
        for (std::size_t r = 0; r < candidats.size(); ++r) {
            cv::Mat p(f.points, 3, CV_32F);
            for (int k = 0; k < f.points; ++k) {
                const int base = debut_points + k * f.valeurs_point;
                const float x = val(candidats[r].indice, base), y = val(candidats[r].indice, base + 1);
                const float s = f.valeurs_point == 3 ? val(candidats[r].indice, base + 2) : 1.f;
                if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(s)) {
                    throw ErreurValeur(fmt::sprintf("valeur non finie (personne %d, point %d)", r, k));
                }
                p.at<float>(k, 0) = en_x(x);
                p.at<float>(k, 1) = en_y(y);
                p.at<float>(k, 2) = s;
            }
            lus.push_back(std::move(p));
        }
        points_ = std::move(lus);
    } catch (const std::exception& err) {
        if (!points_dit_.exchange(true)) log().warning("Points-clés illisibles : %s", err.what());
        points_.clear();
    }
    return boxes;
}

bool PersonDetector::canaux_derniers() const { return impl_->canaux_derniers; }

void PersonDetector::_passer_canaux_derniers(const Cadrage& c) {
    auto disposer = [&](at::MemoryFormat format) {
        for (const auto& p : impl_->module.parameters()) {
            if (p.dim() == 4) p.set_data(p.contiguous(format));
        }
        for (const auto& b : impl_->module.buffers()) {
            if (b.dim() == 4) b.set_data(b.contiguous(format));
        }
    };
    // The same noise through both layouts: channels-last is kept only when it answers alike.
    auto generateur = at::detail::createCPUGenerator(0);
    const torch::Tensor x = torch::rand({1, 3, c.hauteur, c.largeur}, generateur);
    std::optional<double> ecart;
    try {
        const SortieBrute attendu = vers_sortie(impl_->sortie_brute(x));
        disposer(at::MemoryFormat::ChannelsLast);
        const SortieBrute obtenu = vers_sortie(impl_->sortie_brute(x.contiguous(at::MemoryFormat::ChannelsLast)));
        ecart = _ecart_relatif(obtenu, attendu);
    } catch (const c10::Error& e) {
        log().warning("Détecteur en disposition ordinaire : canaux-derniers refusés (%s)", message_torch(e));
        disposer(at::MemoryFormat::Contiguous);
        return;
    }
    if (!(*ecart <= ECART_CANAUX_DERNIERS)) {
        log().warning("Détecteur en disposition ordinaire : canaux-derniers différents (écart relatif %.3g)", *ecart);
        disposer(at::MemoryFormat::Contiguous);
        return;
    }
    impl_->canaux_derniers = true;
    log().debug("Détecteur en canaux-derniers (écart relatif %.3g)", *ecart);
}

double PersonDetector::_ecart_relatif(const SortieBrute& obtenu, const SortieBrute& attendu) {
    if (obtenu.forme != attendu.forme || obtenu.valeurs.size() != attendu.valeurs.size()) {
        return std::numeric_limits<double>::infinity();
    }
    double ecart = 0.0, echelle = 0.0;
    for (std::size_t i = 0; i < obtenu.valeurs.size(); ++i) {
        const double a = attendu.valeurs[i], o = obtenu.valeurs[i];
        if (!std::isfinite(a) || !std::isfinite(o)) {
            // The same non-finite value on both sides is agreement; anything else is not.
            if (std::isnan(a) && std::isnan(o)) continue;
            if (a == o) continue;
            return std::numeric_limits<double>::infinity();
        }
        ecart = std::max(ecart, std::fabs(o - a));
        echelle = std::max(echelle, std::fabs(a));
    }
    if (ecart == 0.0) return 0.0;
    return echelle > 0.0 ? ecart / echelle : std::numeric_limits<double>::infinity();
}

void PersonDetector::_comparer(const SortieBrute& obtenu, const SortieBrute& attendu) {
    if (obtenu.forme == attendu.forme && _memes_lignes(obtenu, attendu)) return;
    double ecart = std::numeric_limits<double>::infinity();
    if (obtenu.forme == attendu.forme && obtenu.valeurs.size() == attendu.valeurs.size()) {
        ecart = 0.0;
        for (std::size_t i = 0; i < obtenu.valeurs.size(); ++i) {
            const double diff = std::fabs(static_cast<double>(obtenu.valeurs[i]) - attendu.valeurs[i]);
            // A NaN on either side counts as an infinite deviation.
            ecart = std::isnan(diff) ? std::numeric_limits<double>::infinity() : std::max(ecart, diff);
        }
    }
    throw ErreurExecution(fmt::sprintf("la puce graphique calcule faux (écart %.3g)", ecart));
}

bool PersonDetector::_memes_lignes(const SortieBrute& obtenu, const SortieBrute& attendu) {
    const auto proche = [](float o, float e) {
        return std::fabs(static_cast<double>(o) - e) <= TOLERANCE_PUCE.atol + TOLERANCE_PUCE.rtol * std::fabs(e);
    };
    if (obtenu.valeurs.size() != attendu.valeurs.size()) return false;
    const auto& f = obtenu.forme;
    if (f.size() != 3 || f[1] <= f[2] || f[1] > 1000 || attendu.forme != f) {
        for (std::size_t i = 0; i < obtenu.valeurs.size(); ++i) {
            if (!proche(obtenu.valeurs[i], attendu.valeurs[i])) return false;
        }
        return true;
    }
    const std::int64_t lignes = f[1], cols = f[2];
    auto jumelles = [&](const float* a, const float* b) {
        for (std::int64_t k = 0; k < cols; ++k) {
            if (!proche(a[k], b[k])) return false;
        }
        return true;
    };
    // Every row on each side has at least one twin on the other: rows sorted by nearly equal
    // scores may come out swapped.
    auto couvre = [&](const SortieBrute& x, const SortieBrute& y, bool x_obtenu) {
        for (std::int64_t i = 0; i < lignes; ++i) {
            bool trouve = false;
            for (std::int64_t j = 0; j < lignes && !trouve; ++j) {
                const float* a = x.valeurs.data() + i * cols;
                const float* b = y.valeurs.data() + j * cols;
                trouve = x_obtenu ? jumelles(a, b) : jumelles(b, a);
            }
            if (!trouve) return false;
        }
        return true;
    };
    return couvre(obtenu, attendu, true) && couvre(attendu, obtenu, false);
}

}  // namespace vistrel::vision
