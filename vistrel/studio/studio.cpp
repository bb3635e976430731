#include "vistrel/studio/studio.hpp"

#include <algorithm>
#include <string_view>

#include "vistrel/commun/valeur.hpp"

namespace vistrel::studio {

std::string _host_of(const Json& url) {
    std::string texte = url.is_string() ? url.get<std::string>() : texte_de(url);
    std::string_view s = texte;
    if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    // The authority ends at the path, the query or the fragment: an '@' after it is not a login.
    s = s.substr(0, std::min(s.size(), s.find_first_of("/?#")));
    if (auto p = s.rfind('@'); p != std::string_view::npos) s.remove_prefix(p + 1);
    if (!s.empty() && s.front() == '[') {
        auto fin = s.find(']');
        return std::string(fin == std::string_view::npos ? s.substr(1) : s.substr(1, fin - 1));
    }
    // A bare IPv6 address has several colons and no port to cut.
    if (std::count(s.begin(), s.end(), ':') > 1) return std::string(s);
    return std::string(s.substr(0, s.find(':')));
}

}  // namespace vistrel::studio
