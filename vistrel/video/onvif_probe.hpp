#pragma once
// Two questions asked of one network camera over ONVIF: the RTSP addresses of its media profiles,
// and whether it announces a PTZ service. Fixed SOAP 1.2 requests with a WS-Security digest, the
// answers read by element patterns; no camera, network or answer failure is ever an error here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/login_onvif.hpp"

namespace vistrel::video {

inline constexpr const char* LOGGER_ONVIF_PROBE = "vistrel.video.onvif_probe";

// The envelope's four namespace declarations.
inline constexpr const char* _NS =
    "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

// Distinct profile tokens asked for their address in one attempt: a camera has a handful, and
// each request may take the whole time-out on one of the scan's few workers.
inline constexpr std::size_t JETONS_MAX = 32;

// The s:Header of one request (fresh nonce and time); "" when `user` is empty.
std::string _security_header(std::string_view user, std::string_view password);

// One request to `url` with `body` inside s:Body; the answer decoded as UTF-8 (invalid bytes
// replaced). Raises the HTTP client's errors (http::ErreurHttp for a status other than 2xx).
std::string _call(const std::string& url, const std::string& body, const std::string& user = "",
                  const std::string& password = "", double timeout = 5.0);

// The text of every element `name` (any prefix, any case), in document order, unchanged; an
// element holding children gives nothing.
std::vector<std::string> _tag(std::string_view xml, std::string_view name);

// The profile tokens of a GetProfiles answer, in document order, each once, at most JETONS_MAX.
std::vector<std::string> _jetons(std::string_view profils);

// The pairs tried, in order: the caller's (when it has a user name), the fallbacks, anonymous.
std::vector<ptz::LoginOnvif> _tentatives(const std::string& user, const std::string& password,
                                         const std::vector<ptz::LoginOnvif>& secours);

// The media service's address: the capabilities' XAddr on the device's host that names media,
// else its first on that host, else `onvif_url` with device_service made media_service.
// Never fails.
std::string _media_url(const std::string& onvif_url, const std::string& user, const std::string& password,
                       double timeout);

// [{"profile", "uri"}] in the camera's profile order; empty when no attempt got an address.
Json get_stream_uris(const std::string& onvif_url, const std::string& user = "", const std::string& password = "",
                     double timeout = 5.0);

// True: a PTZ service is announced; false: the camera answered without one; none: no attempt
// got an answer (a 2xx answer holding a SOAP fault is no answer).
std::optional<bool> has_ptz(const std::string& onvif_url, const std::string& user = "",
                            const std::string& password = "", double timeout = 4.0);

// The fallback pairs of each question, empty unless set here.
void fixer_stream_fallback_credentials(std::vector<ptz::LoginOnvif> logins);
std::vector<ptz::LoginOnvif> stream_fallback_credentials();
void fixer_probe_fallback_credentials(std::vector<ptz::LoginOnvif> logins);
std::vector<ptz::LoginOnvif> probe_fallback_credentials();

}  // namespace vistrel::video
