#include "vistrel/output/compteurs.hpp"

#include "vistrel/video/tampon.hpp"

namespace vistrel::output {

void CurseursSortie::publier(const std::map<int, video::CurseurSortie>& curseurs) {
    auto liste = std::make_shared<Liste>();
    liste->reserve(curseurs.size());
    for (const auto& [id, c] : curseurs) {
        auto copie = std::make_shared<video::CurseurSortie>(c);
        // The counters are what is read; the picture stays with the encoder.
        copie->derniere.reset();
        liste->push_back(std::move(copie));
    }
    publies_.store(std::move(liste));
}

std::vector<std::shared_ptr<const video::CurseurSortie>> CurseursSortie::lister() const {
    const auto l = publies_.load();
    return l ? *l : Liste{};
}

}  // namespace vistrel::output
