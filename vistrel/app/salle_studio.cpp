#include "vistrel/app/salle_studio.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/server/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/repere.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio"); }

std::optional<std::int64_t> id_de(studio::IdCamera id) {
    return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

}  // namespace

SalleStudio::SalleStudio(std::shared_ptr<studio::Studio> studio, const Horloge* horloge)
    : studio_(std::move(studio)), horloge_(horloge ? horloge : &horloge_systeme()) {}

std::vector<SalleRegie::Camera> SalleStudio::runtimes() const {
    const auto carte = studio_->runtimes();
    std::vector<Camera> v;
    if (carte) v.assign(carte->begin(), carte->end());
    return v;
}

std::set<std::int64_t> SalleStudio::visibles() const {
    std::set<std::int64_t> v;
    for (const auto& id : studio_->mixer.visibles(horloge_->perf()))
        if (id) v.insert(*id);
    return v;
}

std::optional<std::int64_t> SalleStudio::pgm() const { return id_de(studio_->mixer.pgm()); }
std::optional<std::int64_t> SalleStudio::pvw() const { return id_de(studio_->mixer.pvw()); }
std::optional<std::int64_t> SalleStudio::detail_camera() const { return id_de(studio_->detail_camera.load()); }
bool SalleStudio::economie_hors_antenne() const { return studio_->economie_hors_antenne.load(); }
bool SalleStudio::track_all() const { return studio_->track_all.load(); }
double SalleStudio::off_air_fps() const { return studio_->off_air_fps.load(); }
std::int64_t SalleStudio::retour_une_sur() const { return studio_->retour_une_sur.load(); }
std::int64_t SalleStudio::apercu_width() const { return studio_->apercu_width.load(); }
std::int64_t SalleStudio::apercu_quality() const { return studio_->apercu_quality.load(); }

bool SalleStudio::incrustation(const std::string& nom) const {
    const Json& m = studio_->incrustations;
    return m.is_object() && m.contains(nom) && vrai(m.at(nom));
}

void SalleStudio::set_incrustation(const std::string& nom, bool valeur) { studio_->set_incrustation(nom, valeur); }

std::shared_ptr<Charge> SalleStudio::charge() { return studio_->charge(); }

Composition SalleStudio::tick(const VisionPartagee&, const Incrustation* overlay, bool composer) {
    studio::Mixer& mixer = studio_->mixer;
    const InstantPerf now = horloge_->perf();
    mixer.avancer(now);
    const auto pgm_id = pgm();
    const auto programme = runtime(pgm_id);
    const video::FramePtr frame = programme ? programme->latest() : nullptr;

    Composition c;
    std::map<std::int64_t, cv::Mat> images;
    if (composer) {
        for (const auto id : visibles()) {
            const auto rt = runtime(id);
            const auto f = rt ? (rt == programme ? frame : rt->latest()) : nullptr;
            if (f && !f->image.empty()) images[id] = f->image;
        }
        studio::Images clean;
        for (const auto& [id, image] : images) clean[static_cast<int>(id)] = image;
        c.program = mixer.compose(clean, now, false);
        c.preview = c.program;
        if (overlay) {
            studio::Images incrustees = clean;
            for (const auto& [id, image] : images) {
                const auto rt = runtime(id);
                const cv::Size sortie = mixer.size();
                const auto repere = vision::Repere::ajustement({image.cols, image.rows}, {sortie.width, sortie.height});
                try {
                    incrustees[static_cast<int>(id)] = (*overlay)(rt, studio::fit(image, sortie), repere);
                    const std::string prefixe = std::to_string(id) + ":";
                    std::erase_if(studio_->_incrustations_signalees,
                                  [&](const std::string& t) { return t.starts_with(prefixe); });
                } catch (...) {
                    _incrustation_cassee(id, std::current_exception());
                }
            }
            c.preview = mixer.compose(incrustees, now, false);
        }
    }
    if (mixer.in_transition()) {
        cle_ = std::nullopt;  // every pass of a transition leaves
    } else if (pgm_id && frame) {
        cle_ = CleProgramme::camera(*pgm_id, frame->index, frame->timestamp);
    } else if (pgm_id) {
        cle_ = CleProgramme::image(*pgm_id, nullptr);  // no image yet: the same dark picture
    } else {
        cle_ = CleProgramme::image(-1, nullptr);
    }
    return c;
}

void SalleStudio::_incrustation_cassee(std::int64_t camera_id, std::exception_ptr erreur) {
    const std::string cle = std::to_string(camera_id) + ":" + nom_type(erreur);
    if (!studio_->_incrustations_signalees.insert(cle).second) return;
    const std::string nom = studio_->_name(camera_id);
    const std::string texte = store::url_sans_identifiants(message_erreur(erreur));
    log().error("Incrustation %s : %s", nom, texte);
    if (studio_->hub) studio_->hub->log("error", "Incrustation impossible sur « " + nom + " » : " + texte);
}

}  // namespace vistrel::app
