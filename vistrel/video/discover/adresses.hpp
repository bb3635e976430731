#pragma once
// The machine's own IPv4 addresses, the phone's stream address and the platform's explanation
// of a refused network access.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vistrel/video/discover/entree.hpp"

namespace vistrel::video {

// The addresses of the interfaces that are up (loopback, multicast and 0.0.0.0 left out;
// link-local kept); none when the interface table cannot be read.
std::optional<std::set<std::string>> _adresses_interfaces();

// Those addresses (the host name's only when the table cannot be read) and the default route's
// own address, each once, in text order. Never fails; may be empty.
std::vector<std::string> local_addresses();

// Where the default route is asked for (a public address, port 80; nothing is ever sent).
void fixer_cible_route(const std::string& ip);
std::string cible_route();

// "rtsp://<ip>:<port>/tessarine"; nothing is checked.
std::string tessarine_url(const std::string& ip, int port = TESSARINE_STREAM_PORT);

// The platform's plain-words explanation of a network refusal, set by the application; without
// it the discovery explains nothing.
using Explication = std::optional<std::string> (*)(std::exception_ptr);
void fixer_explication_mac(Explication explication);
std::optional<std::string> _explication_mac(std::exception_ptr exc);

}  // namespace vistrel::video
