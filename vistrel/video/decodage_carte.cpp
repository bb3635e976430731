#include "vistrel/video/decodage_carte.hpp"
#include "vistrel/commun/partage.hpp"

#include <atomic>

namespace vistrel::video {

namespace {

// Read by every decode thread at its connection; set at start-up.
PointeurPartage<DecodageCarte>& port() {
    static PointeurPartage<DecodageCarte> p;
    return p;
}

}  // namespace

void brancher_decodage_carte(std::shared_ptr<DecodageCarte> decodage) { port().store(std::move(decodage)); }

std::shared_ptr<DecodageCarte> decodage_carte() { return port().load(); }

}  // namespace vistrel::video
