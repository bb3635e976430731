/*
 * Helps publish pictures without needless work: it sizes and paces them, waits for new ones, logs
 * the first failure of a run, and keeps one preview encoder per requested camera. encodeur creates
 * an entry on first request, relais reaches it only for a camera whose source does not accept a
 * relay, and alimenter feeds the watched ones and closes those whose camera is gone.
 * _encodeurs_verrou guards the map, while feeding works on a copy outside it.
 */
#include "vistrel/app/publication.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/relais.hpp"

namespace vistrel::app {

std::string ligne_echec(std::string_view phrase, std::exception_ptr erreur) {
    // Credentials go first: a cut could leave half an address the scrubber no longer knows.
    return std::string(phrase) + " : " + nom_type(erreur) + " — " +
           tronquer(store::url_sans_identifiants(message_erreur(erreur)), 160);
}

// Logs only the failure that opens an episode and returns true for it; repeats return false until
// en_cours_ is cleared. A null hub leaves out the page line but not the journal.
bool Episode::echec(std::exception_ptr erreur, const journal::Logger& log, server::Hub* hub) {
    if (en_cours_) return false;
    en_cours_ = true;
    // The trace may quote a camera address: without its credentials, like the page line.
    if (log.actif(journal::Niveau::ERROR))
        log.journaliser(journal::Niveau::ERROR, journal_, store::url_sans_identifiants(journal::trace_erreur(erreur)));
    if (hub) hub->log("error", ligne_echec(page_, erreur));
    return true;
}

cv::Size taille_reduite(cv::Size image, int largeur, int plancher) {
    if (image.width <= 0) return {largeur, plancher};
    // Keeps the proportions: 1280x718 at width 640 gives 359 lines. The cap comes before the cast
    // because converting a double beyond int's range is undefined.
    const double h = std::nearbyint(static_cast<double>(image.height) * largeur / image.width);
    return {largeur, std::max(plancher, static_cast<int>(std::min(h, 1e8)))};
}

// Clears the lowest bit, so 641x359 becomes 640x358; a side of 0 or 1 is raised to 2.
cv::Size taille_paire(cv::Size taille) { return {std::max(2, taille.width & ~1), std::max(2, taille.height & ~1)}; }

cv::Mat vue_paire(const cv::Mat& image) {
    const int w = image.cols & ~1, h = image.rows & ~1;
    if (w == image.cols && h == image.rows) return image;
    if (w < 2 || h < 2) return cv::Mat();
    return image(cv::Rect(0, 0, w, h));
}

bool accepter_cle(const std::optional<CleProgramme>& cle, std::optional<CleProgramme>& publiee,
                  std::int64_t diviseur) {
    if (cle && publiee && *cle == *publiee) return false;  // already out
    diviseur = std::max<std::int64_t>(1, diviseur);
    if (diviseur > 1 && cle && publiee && cle->est_camera() && publiee->est_camera() &&
        cle->numero == publiee->numero) {
        // With diviseur 2 and index 10 out, 11 is refused (gap 1) and 12 passes. A negative gap,
        // from an index that went back, passes too. A refusal leaves publiee alone, so the gap is
        // counted from the last picture published.
        const std::int64_t ecart = cle->index - publiee->index;
        if (ecart >= 0 && ecart < diviseur) return false;
    }
    publiee = cle;
    return true;
}

double plafond_hors_antenne(bool track_all, double off_air_fps, bool vignette_regardee) {
    const double analyse = track_all && std::isfinite(off_air_fps) ? off_air_fps : 0.0;
    const double vignette = vignette_regardee ? CONVERSIONS_VIGNETTE : 0.0;
    return std::max({CONVERSIONS_MIN, analyse, vignette});
}

void attendre_image(double delai_max, const std::function<ImagesVues()>& lire, ImagesVues& vues,
                    const Horloge& horloge) {
    const InstantPerf fin = horloge.perf() + delai_max;
    for (;;) {
        // Read before the deadline test, so even a zero delay looks once. On a timeout vues keeps
        // its old value.
        ImagesVues maintenant = lire();
        if (maintenant != vues) {
            vues = std::move(maintenant);
            return;
        }
        if (horloge.perf() >= fin) return;
        horloge.dormir(0.003);
    }
}

std::shared_ptr<output::EncodeurProgramme> EncodeursCamera::encodeur(std::int64_t camera_id) {
    std::lock_guard l(_encodeurs_verrou);
    auto& entree = _encodeurs_camera[camera_id];
    if (!entree) {
        try {
            entree = std::make_shared<Entree>(Entree{fabrique_(camera_id), std::nullopt});
        } catch (...) {
            // operator[] has already inserted a null entry; left there, alimenter would
            // dereference it.
            _encodeurs_camera.erase(camera_id);
            throw;
        }
    }
    return entree->encodeur;
}

std::shared_ptr<video::RelaisH264> EncodeursCamera::relais(std::int64_t camera_id, const Trouver& trouver) {
    const std::shared_ptr<studio::CameraRuntime> runtime = trouver(camera_id);
    if (!runtime) return nullptr;
    const std::shared_ptr<video::VideoSource> source = runtime->source.load();
    if (!source) return nullptr;  // not open yet
    // A network camera's own H.264 is served as it comes: nothing to encode.
    if (source->accepte_relais()) return runtime->relais();
    // Reached only once the camera has a source, so asking for an unknown one creates no encoder.
    const auto enc = encodeur(camera_id);
    if (!enc->disponible()) return nullptr;
    return enc->relais();
}

void EncodeursCamera::alimenter(const Trouver& trouver, std::int64_t largeur_max) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Entree>>> liste;
    {
        std::lock_guard l(_encodeurs_verrou);
        if (_encodeurs_camera.empty()) return;
        // Shared pointers are copied so that closing and submitting run without the lock and do
        // not hold up requests from other threads.
        liste.assign(_encodeurs_camera.begin(), _encodeurs_camera.end());
    }
    for (const auto& [id, entree] : liste) {
        const std::shared_ptr<studio::CameraRuntime> runtime = trouver(id);
        if (!runtime) {
            {
                std::lock_guard l(_encodeurs_verrou);
                auto it = _encodeurs_camera.find(id);
                // The map was unlocked since the copy, so the entry is erased only if it is still
                // the same one.
                if (it != _encodeurs_camera.end() && it->second == entree) _encodeurs_camera.erase(it);
            }
            entree->encodeur->fermer();
            continue;
        }
        if (!entree->encodeur->regarde()) continue;
        const video::FramePtr frame = runtime->latest();
        if (!frame || entree->index_vu == frame->index) continue;
        // Noted before the picture is checked, so an unusable one is not retried. The field is
        // written without the lock, so calls to alimenter must not overlap.
        entree->index_vu = frame->index;
        // The raw camera image: no shot crop, no overlay (the page draws the tracking itself).
        cv::Mat image = frame->image;
        if (image.empty()) continue;
        // A largeur_max of 0 or less sets no limit; an image already narrow enough is not
        // enlarged, only trimmed to even sides.
        if (largeur_max > 0 && image.cols > largeur_max) {
            const cv::Size cible = taille_paire(taille_reduite(image.size(), static_cast<int>(largeur_max), 2));
            image = studio::reduire(image, cible);
        } else {
            image = vue_paire(image);
            if (image.empty()) continue;
        }
        entree->encodeur->soumettre(image);
    }
}

std::vector<std::shared_ptr<output::EncodeurProgramme>> EncodeursCamera::tous() const {
    std::lock_guard l(_encodeurs_verrou);
    std::vector<std::shared_ptr<output::EncodeurProgramme>> v;
    for (const auto& [id, e] : _encodeurs_camera) v.push_back(e->encodeur);
    return v;
}

bool EncodeursCamera::vide() const {
    std::lock_guard l(_encodeurs_verrou);
    return _encodeurs_camera.empty();
}

}  // namespace vistrel::app
