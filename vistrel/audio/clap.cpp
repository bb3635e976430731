#include "vistrel/audio/clap.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel::audio {

Json TestClapEtat::decrire() const {
    std::lock_guard l(verrou_);
    Json r = Json::object();
    r["etat"] = etat_;
    r["essai"] = essai_;
    r["erreur"] = erreur_;
    r["camera_id"] = camera_id_ ? Json(*camera_id_) : Json(nullptr);
    r["duree_s"] = duree_s_;
    r["fps"] = 25;
    return r;
}

bool TestClapEtat::demarrer(std::int64_t camera_id, double duree_s, LireImage, std::shared_ptr<SourceAudio>, int taux) {
    std::lock_guard l(verrou_);
    if (etat_ == "enregistrement") return false;
    ++essai_;
    etat_ = "enregistrement";
    erreur_.clear();
    camera_id_ = camera_id;
    duree_s_ = std::isnan(duree_s) ? DUREE_MIN_S : std::min(DUREE_MAX_S, std::max(DUREE_MIN_S, duree_s));
    taux_ = taux;
    return true;
}

void TestClapEtat::refuser(const std::string& raison) {
    std::lock_guard l(verrou_);
    if (etat_ == "enregistrement") return;
    ++essai_;
    etat_ = "erreur";
    erreur_ = raison;
}

double TestClapEtat::duree_s() const {
    std::lock_guard l(verrou_);
    return duree_s_;
}

}  // namespace vistrel::audio
