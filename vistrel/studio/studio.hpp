#pragma once
// The control room: the open cameras, the mixer, and the per-camera analysis.
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::studio {

// Host of a camera address, without scheme, credentials, port or path; a bracketed IPv6 host
// comes back without its brackets. Any value is read as its text; the empty text gives "".
std::string _host_of(const Json& url);

}  // namespace vistrel::studio
