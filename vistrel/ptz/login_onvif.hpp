#pragma once
// The default ONVIF login: the user name and password given to an ONVIF camera whose settings
// name none. Empty unless configured; the backend factory and the camera's settings services
// read it here and nowhere else.
#include <string>

namespace vistrel::ptz {

struct LoginOnvif {
    std::string username;
    std::string password;
};

// VISTREL_ONVIF_USER and VISTREL_ONVIF_PASSWORD, read at the first call, unless fixer_login_onvif
// was called before.
LoginOnvif login_onvif_defaut();
// Replaces the default login for the rest of the process.
void fixer_login_onvif(LoginOnvif login);

}  // namespace vistrel::ptz
