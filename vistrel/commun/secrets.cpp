#include "vistrel/commun/secrets.hpp"

#include <algorithm>
#include <mutex>

namespace vistrel {

namespace {

struct Secrets {
    std::mutex m;
    // One entry per live guard; a guard removes its own when it goes.
    std::vector<std::pair<const void*, std::vector<std::pair<std::string, std::string>>>> gardes;
};

Secrets& secrets() {
    static Secrets* s = new Secrets;  // never destroyed: libav may log while the process ends
    return *s;
}

}  // namespace

std::shared_ptr<const void> proteger_secrets(std::vector<std::pair<std::string, std::string>> secrets_et_noms) {
    std::erase_if(secrets_et_noms, [](const auto& p) { return p.first.empty(); });
    std::stable_sort(secrets_et_noms.begin(), secrets_et_noms.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    auto jeton = std::make_shared<int>(0);
    const void* cle = jeton.get();
    {
        Secrets& s = secrets();
        std::lock_guard l(s.m);
        s.gardes.emplace_back(cle, std::move(secrets_et_noms));
    }
    return std::shared_ptr<const void>(cle, [jeton, cle](const void*) {
        Secrets& s = secrets();
        std::lock_guard l(s.m);
        std::erase_if(s.gardes, [cle](const auto& g) { return g.first == cle; });
    });
}

std::string masquer_secrets(std::string_view texte) {
    std::string r(texte);
    Secrets& s = secrets();
    std::lock_guard l(s.m);
    for (const auto& garde : s.gardes) {
        for (const auto& [secret, nom] : garde.second) {
            for (std::size_t i = r.find(secret); i != std::string::npos; i = r.find(secret, i + nom.size()))
                r.replace(i, secret.size(), nom);
        }
    }
    return r;
}

}  // namespace vistrel
