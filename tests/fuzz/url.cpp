// Credential scrubber on any text: a second pass changes nothing, and no address keeps a user
// part nor a secret query member in clear.
#include "exiger.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/store.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    static const Regex identifiants(R"(\b[a-z][a-z0-9+.\-]*://[^/\s?#]*@)", Regex::SANS_CASSE);
    static const Regex secrets(R"([?&](?:password|passwd|pass|pwd|user|username|usr|token|key)=(?!\*\*\*(?:[&#\s]|$))[^&#\s])",
                               Regex::SANS_CASSE);
    const std::string une = store::url_sans_identifiants(fuzz::texte(donnees, taille));
    EXIGER(store::url_sans_identifiants(une) == une);
    EXIGER(!identifiants.cherche(une));
    EXIGER(!secrets.cherche(une));
    return 0;
}
