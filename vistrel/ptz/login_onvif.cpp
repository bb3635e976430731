#include "vistrel/ptz/login_onvif.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace vistrel::ptz {

namespace {

std::mutex verrou;
std::optional<LoginOnvif> courant;

std::string variable(const char* nom) {
    const char* v = std::getenv(nom);
    return v ? std::string(v) : std::string();
}

}  // namespace

LoginOnvif login_onvif_defaut() {
    std::lock_guard l(verrou);
    if (!courant) courant = LoginOnvif{variable("VISTREL_ONVIF_USER"), variable("VISTREL_ONVIF_PASSWORD")};
    return *courant;
}

void fixer_login_onvif(LoginOnvif login) {
    std::lock_guard l(verrou);
    courant = std::move(login);
}

}  // namespace vistrel::ptz
