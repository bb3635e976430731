#include "vistrel/video/recueil_av.hpp"

namespace vistrel::video {

namespace {
thread_local RecueilAV* recueil_courant = nullptr;
}

RecueilAV::RecueilAV() : precedent_(recueil_courant) { recueil_courant = this; }

RecueilAV::~RecueilAV() { recueil_courant = precedent_; }

void recueillir_ligne_av(const std::string& ligne) {
    RecueilAV* r = recueil_courant;
    if (!r) return;
    if (r->lignes_.size() >= RecueilAV::LIGNES_MAX) r->lignes_.erase(r->lignes_.begin());
    r->lignes_.push_back(ligne);
}

}  // namespace vistrel::video
