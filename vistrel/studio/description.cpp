// The control room's state record for the page.
#include <cmath>

#include "vistrel/charge.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::studio {

// Builds the record from one snapshot of the cameras, while the settings are read one by one and
// may change between two reads.
Json Studio::describe() {
    const auto rts = runtimes();
    Json d = Json::object();
    Json cams = Json::array();
    // The order comes from _order; an id that has no runtime in the snapshot is skipped.
    for (std::int64_t id : _order)
        if (const auto* rt = rts->trouver(id)) cams.push_back((*rt)->describe());
    d["cameras"] = std::move(cams);
    const auto seuils = reid_seuils.load();
    // The page gets an object here in every case, empty when the thresholds are absent or of
    // another type.
    d["reid_seuils"] = seuils && seuils->is_object() ? *seuils : Json::object();
    const IdCamera sel = selected.load();
    // A selection whose camera is no longer in the snapshot is sent as null, so the page never
    // selects a camera missing from the list.
    d["selected"] = sel && rts->contient(*sel) ? Json(*sel) : Json();
    d["retour_une_sur"] = retour_une_sur.load();
    d["track_all"] = track_all.load();
    d["economie_hors_antenne"] = economie_hors_antenne.load();
    d["acceleration"] = acceleration.empty() ? std::string("auto") : acceleration;
    d["off_air_fps"] = off_air_fps.load();
    d["on_air_fps"] = on_air_fps.load();
    d["off_air_target"] = _off_air_target.load();
    d["on_air_target"] = _on_air_target.load();
    d["infer_width"] = infer_width.load();
    d["apercu_width"] = apercu_width.load();
    d["apercu_quality"] = apercu_quality.load();
    d["throttled"] = _throttled.load();
    // Kept to one decimal: 43.27 becomes 43.3.
    d["load"] = std::round(load() * 10.0) / 10.0;
    d["charge"] = charge()->publier(_coeurs());
    d["capture_dir"] = capture_dir;
    const cv::Size taille = mixer.size();
    d["program_width"] = taille.width;
    d["program_height"] = taille.height;
    const IdCamera pgm = mixer.pgm(), pvw = mixer.pvw();
    d["program"] = pgm ? Json(*pgm) : Json();
    d["program_video"] = videos ? videos->nom_programme() : std::string();
    d["preview"] = pvw ? Json(*pvw) : Json();
    d["transition"] = mixer.transition();
    d["transition_pinned"] = transition_pinned;
    // Seconds become whole milliseconds, fraction dropped: 0.5 gives 500.
    d["transition_ms"] = static_cast<std::int64_t>(mixer.duration() * 1000.0);
    d["in_transition"] = mixer.in_transition();
    // Same size as program_width and program_height.
    d["width"] = taille.width;
    d["height"] = taille.height;
    return d;
}

}  // namespace vistrel::studio
