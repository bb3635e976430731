/*
 * Draws one programme picture from a published snapshot without changing it: a temporary mixer
 * rebuilt from the copied state names the visible cameras, their reserves supply an image each,
 * and the same mixer composes the result.
 */
#include "vistrel/programme/programme.hpp"

#include <algorithm>

#include "vistrel/video/tampon.hpp"

namespace vistrel::output {

cv::Mat ProgrammeVideo::image(double now, double acquisition_now, std::map<int, video::CurseurSortie>* curseurs,
                              std::optional<double> periode_sortie, std::map<int, video::FramePtr>* choisies,
                              double rattrapage_s) const {
    studio::Images frames = autres;
    if (clip && clip->frame_a) {
        // The clamp covers a `now` earlier than the clip's start; an empty clip picture leaves
        // whatever the pass stored under that id.
        cv::Mat c = clip->frame_a(std::max(0.0, now - clip->debut));
        if (!c.empty()) frames[clip->id] = c;
    }
    studio::Mixer m(mixer);
    const InstantPerf instant(now);
    for (const studio::IdCamera& id : m.visibles(instant)) {
        if (!id) continue;
        const auto it = cameras.find(*id);
        if (it == cameras.end() || !it->second.tampon) continue;
        // The catch-up moves back only the deadline the reserve aims at.
        const double retard = it->second.retard_ms + std::max(0.0, rattrapage_s) * 1000.0;
        std::pair<video::FramePtr, video::Recadrage> lu;
        if (curseurs && periode_sortie && *periode_sortie != 0.0) {
            lu = it->second.tampon->lire_sortie_suivie(acquisition_now, retard, (*curseurs)[*id], *periode_sortie);
        } else {
            lu = it->second.tampon->lire_sortie_cadree(acquisition_now, retard);
        }
        if (choisies) (*choisies)[*id] = lu.first;
        // A reserve with no image to give still overwrites the entry, so the camera counts as
        // having none.
        frames[*id] = !lu.first ? cv::Mat() : (lu.second ? studio::crop_fraction(lu.first->image, *lu.second) : lu.first->image);
    }
    return m.compose(frames, instant, false);
}

}  // namespace vistrel::output
