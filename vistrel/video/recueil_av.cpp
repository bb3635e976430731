#include "vistrel/video/recueil_av.hpp"

namespace vistrel::video {

namespace {
thread_local RecueilAV* recueil_courant = nullptr;
}

RecueilAV::RecueilAV(bool retenir) : precedent_(recueil_courant), retenir_(retenir) { recueil_courant = this; }

RecueilAV::~RecueilAV() { recueil_courant = precedent_; }

bool recueillir_ligne_av(const std::string& ligne) {
    RecueilAV* r = recueil_courant;
    if (!r) return false;
    if (r->lignes_.size() >= RecueilAV::LIGNES_MAX) r->lignes_.erase(r->lignes_.begin());
    r->lignes_.push_back(ligne);
    return r->retenir_;
}

}  // namespace vistrel::video
