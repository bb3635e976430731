#pragma once
// The control room as the loop drives it, over the real Studio. Until the analysis pass owns the
// composition, one pass composes the programme here from the cameras' latest images through the
// mixer, with the overlaid copy for the operator, and keys the picture for its novelty.
#include <memory>
#include <optional>

#include "vistrel/app/boucle_regie.hpp"

namespace vistrel::studio {
class Studio;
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
    Composition tick(const VisionPartagee& vision, const Incrustation* overlay, bool composer) override;
    std::optional<CleProgramme> cle_programme() const override { return cle_; }
    void _incrustation_cassee(std::int64_t camera_id, std::exception_ptr erreur) override;
    std::shared_ptr<Charge> charge() override;

    const std::shared_ptr<studio::Studio>& studio() const { return studio_; }

private:
    std::shared_ptr<studio::Studio> studio_;
    const Horloge* horloge_;
    std::optional<CleProgramme> cle_;
};

}  // namespace vistrel::app
