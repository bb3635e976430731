#pragma once
// The live output and sound operations the page's commands call. The saved streaming settings
// (destinations, bitrate, quality and the wish to broadcast) are kept here and written to
// streaming.json at once through the shared writer; building and connecting the streamer, the
// sound hardware, the synchronisation, the headphone return and the clap test are the live
// output's own and do nothing in this base.
//
// Stream keys go one way only: from the page into the settings. Nothing here logs, reports or
// describes a key; the status says whether one is set.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server {
class Hub;
}
namespace vistrel::store {
class StreamStore;
}

namespace vistrel::app {

class StreamingActions : public server::commandes::OperationsDirect {
public:
    // Quality members taken by a save, with their integer bounds.
    static constexpr std::int64_t HAUTEUR_MAX = 2160;
    static constexpr std::int64_t FPS_MIN = 10;
    static constexpr std::int64_t FPS_MAX = 60;

    // `cfg`: the application's saved streaming settings, owned by the caller and used on the
    // control-room thread only. `a_une_camera`: whether the control room holds a camera.
    StreamingActions(Json& cfg, std::shared_ptr<store::StreamStore> store, std::shared_ptr<server::Hub> hub,
                     std::function<bool()> a_une_camera);
    ~StreamingActions() override = default;
    StreamingActions(const StreamingActions&) = delete;
    StreamingActions& operator=(const StreamingActions&) = delete;

    // Merges and saves the options with the wish to broadcast, then launches.
    void start_streaming(const Json& options) override;
    // Saves the wish not to broadcast, then detaches the streamer.
    void stop_streaming() override;
    // Saves only: a non-empty list replaces the destinations (empty keys and addresses keep the
    // saved ones of the same target); `bitrate` when given; the accepted quality members.
    void save_stream_destinations(const Json& incoming, const std::optional<std::string>& bitrate = std::nullopt,
                                  const Json& qualite = Json::object()) override;
    void set_audio(const Json& /*champs*/) override {}
    void audio_monitor(bool /*actif*/) override {}
    void set_synchro_video(const Json& /*champs*/) override {}
    void demarrer_test_clap(const Json& /*champs*/) override {}
    void set_casque(const Json& /*champs*/) override {}
    // {"enabled", "destinations": [{"target", "url", "has_key"}], and the saved bitrate and
    // quality members}: never a key.
    virtual Json streaming_status() const;

    // The received destinations in their order, empty keys and addresses completed from the
    // saved destination of the same target.
    Json _merge_destinations(const Json& incoming) const;
    // The saved destinations as the streamer reads them.
    static Json destinations_of(const Json& cfg);

protected:
    // Builds the streamer from the saved settings and connects it (the live output's part).
    virtual void lancer() {}
    // Detaches the current streamer (the live output's part).
    virtual void detacher() {}
    void page(const std::string& level, const std::string& texte) const;
    // streaming.json at once; false when the writer refused (it reported the failure).
    bool ecrire() const;

    Json& cfg_;
    std::shared_ptr<store::StreamStore> store_;
    std::shared_ptr<server::Hub> hub_;
    std::function<bool()> a_une_camera_;
};

}  // namespace vistrel::app
