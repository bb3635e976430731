#pragma once
// The one place where a camera's `ptz` settings become a backend of the right kind.
#include <memory>

#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/base.hpp"

namespace vistrel::ptz {

// The backend for these settings, not yet connected. Raises ErreurCle naming `host`, a conversion
// error, or ErreurValeur "Backend PTZ inconnu : '<kind>' (visca | onvif | tessarine | null)".
std::shared_ptr<PTZBackend> build_ptz(const Json& cfg);

}  // namespace vistrel::ptz
