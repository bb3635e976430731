#pragma once
// What a sender may repeat is carried out once: the outcome of its latest requests is kept by
// request id, in the order each id was first stored; beyond the capacity the oldest goes first.
// Not locked: each memory belongs to one thread.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel {

template <class V>
class MemoireRequetes {
public:
    explicit MemoireRequetes(std::size_t capacite) : capacite_(capacite) {}

    const V* trouver(const std::string& id) const {
        auto it = std::find_if(entrees_.begin(), entrees_.end(), [&](const auto& e) { return e.first == id; });
        return it == entrees_.end() ? nullptr : &it->second;
    }
    bool contient(const std::string& id) const { return trouver(id) != nullptr; }
    // Replaces the outcome of a known id in place; every store trims to the capacity.
    void stocker(const std::string& id, V valeur) {
        auto it = std::find_if(entrees_.begin(), entrees_.end(), [&](const auto& e) { return e.first == id; });
        if (it != entrees_.end()) {
            it->second = std::move(valeur);
        } else {
            entrees_.emplace_back(id, std::move(valeur));
        }
        if (entrees_.size() > capacite_)
            entrees_.erase(entrees_.begin(), entrees_.begin() + static_cast<std::ptrdiff_t>(entrees_.size() - capacite_));
    }
    void vider() { entrees_.clear(); }
    // Forgets every outcome for which `pred(valeur)` holds.
    template <typename P>
    void retirer_si(P pred) {
        std::erase_if(entrees_, [&](const auto& e) { return pred(e.second); });
    }
    std::size_t size() const { return entrees_.size(); }
    std::size_t capacite() const { return capacite_; }
    const std::vector<std::pair<std::string, V>>& entrees() const { return entrees_; }

private:
    std::size_t capacite_;
    std::vector<std::pair<std::string, V>> entrees_;
};

// The request id of a command: its member "requete" as text, cut to `coupe` characters; empty
// when the member is absent or null.
std::string identifiant_requete(const Json& commande, std::size_t coupe);

}  // namespace vistrel
