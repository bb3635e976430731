// Gimbal link reader: any bytes from the phone, cut into lines as the link's reader cuts them,
// leave a backend whose position and state read without error.
#include <cmath>

#include "exiger.hpp"
#include "vistrel/ptz/tessarine.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    ptz::TessarineBackend b("127.0.0.1", 9);
    std::string_view reste = fuzz::texte(donnees, taille);
    for (auto fin = reste.find('\n'); fin != std::string_view::npos; fin = reste.find('\n')) {
        b._recevoir(reste.substr(0, fin));
        reste.remove_prefix(fin + 1);
    }
    if (!reste.empty()) b._recevoir(reste);
    if (auto p = b.get_position()) {
        EXIGER(p->pan || p->tilt || p->zoom);
        for (const auto& v : {p->pan, p->tilt, p->zoom}) EXIGER(!v || std::isfinite(*v));
    }
    EXIGER(std::isfinite(b.latency_ms()) && b.latency_ms() >= 0);
    (void)b.remote_authority();
    if (auto e = b.derniere_erreur()) EXIGER(e->size() < 1000);
    return 0;
}
