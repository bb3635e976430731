#pragma once
// Whether a network camera has motors, asked over ONVIF: the device service's capabilities.
#include <optional>
#include <string>
#include <vector>

#include "vistrel/ptz/login_onvif.hpp"

namespace vistrel::video {

// GetCapabilities (category All) with the given login, then with each fallback login: true when
// the answer announces a PTZ service with its address, false when the camera answered without
// one, none when no login got an answer. Never throws: each exchange's errors stay inside.
std::optional<bool> has_ptz(const std::string& onvif_url, const std::string& user, const std::string& password,
                            double timeout = 4.0);

// The logins tried after the given one (none by default).
void fixer_logins_secours(std::vector<ptz::LoginOnvif> logins);
std::vector<ptz::LoginOnvif> logins_secours();

// The capabilities reply announces a PTZ service with a non-empty address.
bool reponse_annonce_ptz(const std::string& reponse);

}  // namespace vistrel::video
