/*
 * Answers the loop's questions from one Studio and passes its orders on, converting between the
 * types of the two. Settings are read afresh at each call, so two calls in one pass may see
 * different values. A tick takes the shared models in and brings the composed pictures out; the
 * programme key is read separately, from what the Studio then holds. The same model conversion
 * feeds the analysis thread.
 */
#include "vistrel/app/salle_studio.hpp"

#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/fil_analyse.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/head.hpp"

namespace vistrel::app {

namespace {

std::optional<std::int64_t> id_de(studio::IdCamera id) {
    return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

}  // namespace

// Without a clock the system one is used; a clock passed in is kept by address and must outlive
// this object.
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
    // The name is tested first because at() throws on an absent key; an unknown overlay, or
    // settings that are not a mapping, read as off.
    return m.is_object() && m.contains(nom) && vrai(m.at(nom));
}

void SalleStudio::set_incrustation(const std::string& nom, bool valeur) { studio_->set_incrustation(nom, valeur); }

std::shared_ptr<Charge> SalleStudio::charge() { return studio_->charge(); }

Composition SalleStudio::tick(const VisionPartagee& vision, const Incrustation* overlay, bool composer) {
    studio::FonctionIncrustation dessin;
    if (overlay) dessin = *overlay;
    studio::ResultatPasse r = studio_->tick(modeles_de(vision), dessin, composer, false);
    return Composition{std::move(r.programme), std::move(r.incruste)};
}

std::optional<CleProgramme> SalleStudio::cle_programme() const {
    const auto& cle = studio_->cle_programme;
    if (!cle) return std::nullopt;  // a transition
    // No programme camera becomes -1. For camera 3 at image 120 the key is {camera, 3, 120, date,
    // 0}; without an index and with picture number 7 it is {image, 3, 0, 0.0, 7}, so the two forms
    // never compare equal.
    const std::int64_t pgm = cle->pgm ? *cle->pgm : -1;
    if (cle->index) return CleProgramme::camera(pgm, *cle->index, cle->timestamp);
    return CleProgramme::image(pgm, cle->image);
}

std::map<std::int64_t, cv::Mat> SalleStudio::thumbnails(int largeur, const std::vector<std::int64_t>& seulement) const {
    std::map<std::int64_t, cv::Mat> sortie;
    // Repeated ids collapse in the set, and an empty image gets no entry, so the result may hold
    // fewer cameras than were asked for.
    for (auto& [id, image] : studio_->thumbnails(largeur, std::set<std::int64_t>(seulement.begin(), seulement.end())))
        if (!image.empty()) sortie[id] = std::move(image);
    return sortie;
}

void SalleStudio::_incrustation_cassee(std::int64_t camera_id, std::exception_ptr erreur) {
    studio_->_incrustation_cassee(camera_id, std::move(erreur));
}

vision::ModelesVision modeles_de(const VisionPartagee& vision) {
    vision::ModelesVision m;
    m.detector = vision.detector;
    m.face = vision.face;
    m.gallery = vision.gallery;
    return m;
}

namespace {

class FilAnalyseStudio final : public FilAnalyse {
public:
    explicit FilAnalyseStudio(std::shared_ptr<studio::Studio> studio) : fil_(std::move(studio)) {}
    bool deposer(const VisionPartagee& vision) override {
        fil_.deposer(modeles_de(vision));
        // True says that the models were handed over, not that their analysis is done.
        return true;
    }
    void fermer(double delai) override { fil_.fermer(delai); }

private:
    studio::FilAnalyse fil_;
};

}  // namespace

std::shared_ptr<FilAnalyse> fil_analyse_studio(std::shared_ptr<studio::Studio> studio) {
    return std::make_shared<FilAnalyseStudio>(std::move(studio));
}

}  // namespace vistrel::app
