#include "vistrel/commun/regroupement.hpp"

#include <algorithm>

namespace vistrel::journal {

std::optional<std::uint64_t> Regroupement::passer(const std::string& cle) {
    const double t = horloge_.monotone().secondes();
    std::lock_guard l(verrou_);
    auto it = textes_.find(cle);
    if (it == textes_.end()) {
        if (textes_.size() >= TEXTES_MAX) oublier(t);
        textes_.emplace(cle, Suivi{t, 0});
        return 1;
    }
    Suivi& s = it->second;
    if (t - s.ecrite_a < PERIODE_S) {
        ++s.retenues;
        return std::nullopt;
    }
    const std::uint64_t n = s.retenues + 1;
    s = Suivi{t, 0};
    return n;
}

void Regroupement::oublier(double t) {
    std::erase_if(textes_, [t](const auto& e) { return t - e.second.ecrite_a >= PERIODE_S; });
    if (textes_.size() < TEXTES_MAX) return;
    // Every text is in its period: the one written longest ago goes.
    auto ancien = std::min_element(textes_.begin(), textes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.ecrite_a < b.second.ecrite_a; });
    textes_.erase(ancien);
}

std::optional<std::uint64_t> BorneDebit::passer(const std::string& famille, std::uint64_t n, std::int64_t client) {
    const double t = horloge_.monotone().secondes();
    std::lock_guard l(verrou_);
    auto cle = std::make_pair(client, famille);
    auto it = familles_.find(cle);
    if (it == familles_.end()) {
        if (familles_.size() >= FAMILLES_MAX) {
            // Past the bound, families with nothing to tell are forgotten first.
            std::erase_if(familles_, [t](const auto& e) { return e.second.omises == 0 && t - e.second.debut >= PERIODE_S; });
            // Then the one whose period began longest ago, whichever its client.
            if (familles_.size() >= FAMILLES_MAX)
                familles_.erase(std::min_element(familles_.begin(), familles_.end(), [](const auto& a, const auto& b) {
                    return a.second.debut < b.second.debut;
                }));
        }
        it = familles_.emplace(std::move(cle), Suivi{t, 0, 0}).first;
    }
    Suivi& s = it->second;
    if (t - s.debut >= PERIODE_S) {
        s.debut = t;
        s.lignes = 0;
    }
    if (t - debut_total_ >= PERIODE_S) {
        debut_total_ = t;
        lignes_total_ = 0;
        clients_.clear();
    }
    const auto c = clients_.find(client);
    const std::uint64_t siennes = c == clients_.end() ? 0 : c->second;
    if (s.lignes >= LIGNES_MAX || siennes >= TOTAL_MAX || siennes + lignes_total_ >= SOMME_MAX) {
        s.omises += n;
        return std::nullopt;
    }
    ++s.lignes;
    ++lignes_total_;
    ++clients_[client];
    const std::uint64_t omises = s.omises;
    s.omises = 0;
    return omises;
}

std::string avec_compte(const std::string& texte, std::uint64_t n) {
    if (n <= 1) return texte;
    return texte + " (×" + std::to_string(n) + ")";
}

std::string avec_omises(const std::string& texte, std::uint64_t omises) {
    if (omises == 0) return texte;
    return texte + " (+" + std::to_string(omises) + " semblables omises)";
}

}  // namespace vistrel::journal
