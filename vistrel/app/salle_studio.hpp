#pragma once
// The control room as the loop drives it, over the real Studio: its pass (crops, regulation,
// motor watch, the programme's snapshot and key, the composition and the overlaid copy), its
// thumbnails, and its analysis thread for the passes the loop hands over.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/parties.hpp"

namespace vistrel::studio {
class Studio;
}
namespace vistrel::vision {
struct ModelesVision;
}

namespace vistrel::app {

class SalleStudio : public SalleRegie {
public:
    explicit SalleStudio(std::shared_ptr<studio::Studio> studio, const Horloge* horloge = nullptr);

    // Safe from any thread: the camera set is published whole.
    std::vector<Camera> runtimes() const override;
    std::set<std::int64_t> visibles() const override;
    std::optional<std::int64_t> pgm() const override;
    std::optional<std::int64_t> pvw() const override;
    std::optional<std::int64_t> detail_camera() const override;
    bool economie_hors_antenne() const override;
    bool track_all() const override;
    double off_air_fps() const override;
    std::int64_t retour_une_sur() const override;
    std::int64_t apercu_width() const override;
    std::int64_t apercu_quality() const override;
    bool incrustation(const std::string& nom) const override;
    void set_incrustation(const std::string& nom, bool valeur) override;
    // The analysis never runs inside the pass: the loop hands it over after the publication.
    Composition tick(const VisionPartagee& vision, const Incrustation* overlay, bool composer) override;
    std::optional<CleProgramme> cle_programme() const override;
    std::map<std::int64_t, cv::Mat> thumbnails(int largeur, const std::vector<std::int64_t>& seulement) const override;
    void _incrustation_cassee(std::int64_t camera_id, std::exception_ptr erreur) override;
    std::shared_ptr<Charge> charge() override;

    const std::shared_ptr<studio::Studio>& studio() const { return studio_; }

private:
    std::shared_ptr<studio::Studio> studio_;
    const Horloge* horloge_;
};

// The models of one pass as the control room's analysis takes them.
vision::ModelesVision modeles_de(const VisionPartagee& vision);

// The application's analysis thread over the real Studio (started at the first hand-over).
std::shared_ptr<FilAnalyse> fil_analyse_studio(std::shared_ptr<studio::Studio> studio);

}  // namespace vistrel::app
