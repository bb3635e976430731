#pragma once
// The control room seen through the few operations the start and the stop call.
#include <memory>

#include "vistrel/app/parties.hpp"

namespace vistrel::studio {
class Studio;
}

namespace vistrel::app {

class RegieStudio : public Regie {
public:
    explicit RegieStudio(std::shared_ptr<studio::Studio> studio);

    int open_all_saved() override;
    void set_program(std::int64_t camera_id) override;
    bool open_adhoc(const Json& source_cfg, const std::string& label) override;
    void close_all(double timeout) override;
    bool telecommande_reseau() const override;
    std::int64_t infer_width() const override;
    std::optional<Json> reid_seuils() const override;
    // Only cameras that already have a tracker and still no identity manager are completed; one
    // whose tools the analysis is setting now keeps what the analysis gives it.
    std::vector<std::string> completer_identites(
        const std::function<std::shared_ptr<vision::IdentityManager>()>& fabrique) override;

    const std::shared_ptr<studio::Studio> studio;
};

}  // namespace vistrel::app
