#pragma once
// The analysis models of one run, loaded in the background thread "modeles", and the per-camera
// tool factory. What the loading hands to the other threads lives in EtatPartage: each slot is
// replaced whole, in a fixed order (the held detector becomes `detector` before `models_ready`),
// so readers take a value without a lock. The loading thread owns what it touches through
// shared pointers and may outlive the application.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vistrel/app/parties.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

namespace vistrel::server {
class Hub;
}
namespace vistrel::vision {
struct OutilsVision;
}

namespace vistrel::app {

struct EtatPartage {
    // The configuration; the loading publishes a new tree when it retains the device.
    PointeurPartage<const Json> cfg;
    PointeurPartage<vision::Detecteur> detector;
    PointeurPartage<vision::MultiObjectTracker> tracker;
    PointeurPartage<vision::Detecteur> _detecteur_en_attente;
    std::atomic<bool> models_ready{false};
    PointeurPartage<const std::string> loading_message{std::make_shared<const std::string>()};
    // Why the loading gave up with no detector (its own reason, first line); none while one may come.
    PointeurPartage<const std::string> echec_detecteur;
    PointeurPartage<vision::FaceDetector> face_detector;
    PointeurPartage<vision::IdentityManager> identity;
    std::atomic<bool> show_skeleton{false};
    PointeurPartage<const Json> _timings{std::make_shared<const Json>(Json::object())};
    // Set only when the gallery was loaded: the stop saves it there.
    PointeurPartage<const std::filesystem::path> _identity_path;
    PointeurPartage<const std::string> analyse_calcul;
    PointeurPartage<const std::string> _device_galerie;

    std::string loading() const;
    std::string calcul() const;
    std::optional<std::string> detecteur_indisponible() const;
};

class ChargeurModeles : public std::enable_shared_from_this<ChargeurModeles> {
public:
    ChargeurModeles(std::shared_ptr<EtatPartage> etat, std::shared_ptr<server::Hub> hub, std::shared_ptr<Regie> regie,
                    ConstructeursModeles constructeurs);

    // Before any thread: the control room is built after the loading, which it needs.
    void poser_regie(std::shared_ptr<Regie> regie) { regie_ = std::move(regie); }
    // Starts the daemon thread "modeles" and returns at once.
    void demarrer();
    // The thread's body.
    void travail();
    void _set_loading(const std::string& message);
    void _publier_detecteur();
    static int _compter_identites(const std::filesystem::path& chemin);
    void _load_models();
    void _charger_detection();
    void _poser_device_analyse(const std::string& device);
    // One camera's tools, made anew at each call; raises on a missing or unreadable key.
    std::shared_ptr<vision::OutilsVision> _vision_parts() const;
    // An identity manager over the shared extractor and gallery, paced by the `reid` section.
    std::shared_ptr<vision::IdentityManager> identite_camera(const vision::IdentityManager& partage,
                                                            const Json& reid) const;

    const std::shared_ptr<EtatPartage> etat;

private:
    std::shared_ptr<server::Hub> hub_;
    std::shared_ptr<Regie> regie_;
    ConstructeursModeles c_;
    // Loading thread only.
    std::optional<std::pair<std::string, double>> _etape_chargement;
};

}  // namespace vistrel::app
