#include "vistrel/vision/tracker.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "suivi/torch_reid.hpp"
#include "suivi/types.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::vision {

namespace fs = std::filesystem;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.tracker"); }

bool commence_par(const std::string& texte, const char* debut) { return texte.rfind(debut, 0) == 0; }

// Registry of the loaded models and of their inference locks; never shrinks.
using Cle = std::tuple<std::string, std::string, bool>;
std::mutex _REID_VERROU;
std::map<Cle, ModeleReid>& _REID_PARTAGES() {
    static std::map<Cle, ModeleReid> m;
    return m;
}
std::map<const suivi::ReidBackend*, std::unique_ptr<std::mutex>>& _REID_INFERENCE() {
    static std::map<const suivi::ReidBackend*, std::unique_ptr<std::mutex>> m;
    return m;
}

const std::set<std::string> _ACCEPTS_REID = {"botsort",    "boosttrack", "deepocsort", "strongsort",
                                              "hybridsort", "occluboost"};
const std::set<std::string> _ACCEPTS_WITH_REID = {"botsort", "boosttrack"};
const std::set<std::string> _ACCEPTS_CMC = {"botsort", "boosttrack"};
const std::set<std::string> _ACCEPTS_FRAME_RATE = {"botsort", "bytetrack"};

}  // namespace

void VerrouInference::lock() {
    if (simple_) simple_->lock();
    else mps_->lock();
}

void VerrouInference::unlock() {
    if (simple_) simple_->unlock();
    else mps_->unlock();
}

std::vector<fs::path> liberer_verrous_orphelins(const fs::path& chemin) {
    std::vector<fs::path> retires;
    std::error_code ec;
    if (!fs::is_regular_file(chemin, ec)) return retires;
    const std::string nom = chemin.filename().string() + ".lock";
    std::vector<fs::path> candidats;
    try {
        candidats.push_back(fs::temp_directory_path() / nom);
    } catch (const fs::filesystem_error& e) {
        log().warning("Verrou boxmot %s impossible à retirer : %s", nom, e.what());
    }
    candidats.push_back(fs::path(chemin.string() + ".lock"));
    for (const auto& c : candidats) {
        const fs::file_status etat = fs::symlink_status(c, ec);
        if (ec || !fs::exists(etat)) {
            if (ec && ec != std::errc::no_such_file_or_directory) {
                log().warning("Verrou boxmot %s impossible à retirer : %s", c.string(), ec.message());
            }
            continue;
        }
        // Only a lock file of our own kind goes: never a link's target, never a folder.
        if (!fs::is_regular_file(etat)) {
            log().warning("Verrou boxmot %s impossible à retirer : %s", c.string(),
                          fs::is_symlink(etat) ? "c’est un lien" : "ce n’est pas un fichier ordinaire");
            continue;
        }
        if (!fs::remove(c, ec) || ec) {
            log().warning("Verrou boxmot %s impossible à retirer : %s", c.string(),
                          ec ? ec.message() : std::string("disparu entre-temps"));
            continue;
        }
        retires.push_back(c);
    }
    if (!retires.empty()) {
        std::string liste;
        for (const auto& r : retires) liste += (liste.empty() ? "" : ", ") + r.string();
        log().warning("Verrou orphelin de boxmot retiré (laissé par un arrêt pendant le chargement) : %s", liste);
    }
    return retires;
}

ModeleReid build_reid_model(const std::string& weights, const std::string& device, bool half) {
    const bool demi = half && commence_par(device, "cuda");
    const Cle cle{weights, device, demi};
    std::lock_guard garde(_REID_VERROU);
    auto& partages = _REID_PARTAGES();
    if (auto it = partages.find(cle); it != partages.end()) {
        log().debug("Modèle ReID %s réutilisé (déjà en mémoire)", weights);
        return it->second;
    }
    // Nothing to import in this engine: the import time is the time before the load begins.
    const double debut = monotone_s();
    const double importe = monotone_s();
    log().info("Chargement du modèle ReID %s", weights);
    const fs::path chemin = vistrel_layout::bundled_export(weights);
    liberer_verrous_orphelins(chemin);
    ModeleReid modele;
    try {
        if (chemin.extension() == ".onnx") {
            modele = std::make_shared<suivi::OnnxReid>(chemin.string(), device);
        } else {
            modele = std::make_shared<suivi::TorchReid>(chemin.string(), device, demi);
        }
    } catch (...) {
        acceleration::rendre_cartes_visibles();
        throw;
    }
    log().info("⏱ ReID %s sur %s : import %.1f s, poids %.1f s", weights, device, importe - debut,
               monotone_s() - importe);
    acceleration::rendre_cartes_visibles();
    partages.emplace(cle, modele);
    return modele;
}

VerrouInference verrou_reid(const ModeleReid& modele) {
    if (modele && commence_par(modele->device(), "mps")) return VerrouInference(acceleration::VERROU_MPS);
    std::lock_guard garde(_REID_VERROU);
    auto& verrous = _REID_INFERENCE();
    auto& v = verrous[modele.get()];
    if (!v) v = std::make_unique<std::mutex>();
    return VerrouInference(*v);
}

const std::map<std::string, std::string>& MultiObjectTracker::_TRACKERS() {
    static const std::map<std::string, std::string> t = {
        {"botsort", "BotSort"},       {"boosttrack", "BoostTrack"}, {"bytetrack", "ByteTrack"},
        {"ocsort", "OcSort"},         {"deepocsort", "DeepOcSort"}, {"strongsort", "StrongSort"},
        {"hybridsort", "HybridSort"}, {"sfsort", "SFSORT"},         {"occluboost", "OccluBoost"}};
    return t;
}

const std::map<std::string, std::string>& MultiObjectTracker::_CMC_ALIAS() {
    static const std::map<std::string, std::string> t = {
        {"sparseoptflow", "sof"}, {"sparse_opt_flow", "sof"}, {"optflow", "sof"}, {"aucun", ""}, {"none", ""}};
    return t;
}

MultiObjectTracker::MultiObjectTracker(const std::string& tracker_type, const std::string& reid_weights,
                                       const std::string& device, bool half, const std::string& cmc_method,
                                       int frame_rate, bool with_reid)
    : tracker_type_(minuscules(tracker_type)) {
    const auto& trackers = _TRACKERS();
    const auto it = trackers.find(tracker_type_);
    if (it == trackers.end()) {
        std::string noms;
        for (const auto& [nom, classe] : trackers) noms += (noms.empty() ? "" : ", ") + nom;
        throw ErreurValeur("Tracker inconnu : '" + tracker_type + "'. Disponibles : " + noms);
    }
    const std::string& classe = it->second;
    // A name the library does not build yet is refused with its own words, before any load.
    if (!suivi::tracker_available(tracker_type_)) suivi::tracker_option_names(tracker_type_);

    const bool use_reid = with_reid && _ACCEPTS_REID.count(tracker_type_);
    if (use_reid) {
        ModeleReid modele = build_reid_model(reid_weights, device, half);
        options_["reid_model"] = modele;
        verrou_ = verrou_reid(modele);
        if (commence_par(device, "mps")) verrou_ = VerrouInference(acceleration::VERROU_MPS);
    }
    if (_ACCEPTS_WITH_REID.count(tracker_type_)) options_["with_reid"] = use_reid;
    std::string cmc = nettoyer(minuscules(cmc_method));
    if (auto a = _CMC_ALIAS().find(cmc); a != _CMC_ALIAS().end()) cmc = a->second;
    const bool accepte_cmc = _ACCEPTS_CMC.count(tracker_type_) > 0;
    if (accepte_cmc && !cmc.empty()) options_["cmc_method"] = cmc;
    if (_ACCEPTS_FRAME_RATE.count(tracker_type_)) options_["frame_rate"] = frame_rate;
    log().info("Tracker %s (reid=%s, cmc=%s)", classe, use_reid ? "True" : "False", accepte_cmc ? cmc : "n/a");

    // No import phase here: the library line times the tracker's own construction.
    const double debut = monotone_s();
    try {
        tracker_ = suivi::make_tracker(tracker_type_, options_);
    } catch (const std::exception& e) {
        if (!options_.count("cmc_method")) throw;
        log().warning("Compensation de mouvement « %s » refusée par boxmot (%s) — on continue sans", cmc, e.what());
        options_.erase("cmc_method");
        tracker_ = suivi::make_tracker(tracker_type_, options_);
    }
    log().info("⏱ boxmot (%s) importé en %.1f s", classe, monotone_s() - debut);
}

cv::Mat MultiObjectTracker::update(const cv::Mat& detections, const cv::Mat& image) {
    const cv::Mat entree = detections.empty() || detections.rows == 0 ? suivi::empty_detections() : detections;
    relais_.clear();
    cv::Mat pistes;
    std::vector<suivi::Handover> relais;
    {
        std::lock_guard garde(verrou_);
        pistes = tracker_->update(entree, image);
        relais = tracker_->handovers();
    }
    for (const auto& r : relais) relais_.emplace(r.ended, r.kept);
    if (pistes.empty() || pistes.rows == 0) return suivi::empty_tracks();
    cv::Mat r;
    pistes.convertTo(r, CV_32F);
    return r;
}

}  // namespace vistrel::vision
