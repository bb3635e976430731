#pragma once
// Texts that must never show in a log line (a stream key, the address that carries it): each is
// replaced by its name for as long as the guard that protects it lives.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel {

// Empty secrets are ignored; longer secrets are replaced first, so an address goes before the
// key it holds. Any thread.
std::shared_ptr<const void> proteger_secrets(std::vector<std::pair<std::string, std::string>> secrets_et_noms);
// `texte` with every protected secret replaced by its name. Any thread.
std::string masquer_secrets(std::string_view texte);

}  // namespace vistrel
