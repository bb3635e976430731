#pragma once
// A tiny sound classifier made by the tests: the 1 x 1 x 96 x 64 patch, flattened, times a
// weight matrix plus a bias gives the scores, so a test knows what the model computes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/vision/onnx_essai.hpp"

namespace essai::yamnet {

inline constexpr int ENTREES = 96 * 64;
inline constexpr int CLASSES = 300;

struct Modele {
    std::vector<float> poids;  // classes rows of `largeur` values
    std::vector<float> biais;  // classes values
    int classes = CLASSES;
    std::vector<std::int64_t> entree = {1, 1, 96, 64};
    bool externe = true;  // weights in "yamnet.data" rather than in the graph

    int largeur() const {
        std::int64_t n = 1;
        for (std::size_t i = 1; i < entree.size(); ++i) n *= entree[i];
        return static_cast<int>(n);
    }
};

inline Modele modele_nul(int classes = CLASSES) {
    Modele m;
    m.classes = classes;
    m.poids.assign(static_cast<std::size_t>(classes) * m.largeur(), 0.f);
    m.biais.assign(classes, 0.f);
    return m;
}

// Writes dossier/yamnet.onnx and, for external weights, dossier/yamnet.data; returns the graph.
inline std::filesystem::path ecrire(const std::filesystem::path& dossier, const Modele& m) {
    namespace o = essai::onnx;
    std::filesystem::create_directories(dossier);
    o::Graphe g;
    const std::vector<std::int64_t> dims_w = {m.classes, m.largeur()};
    const std::vector<std::int64_t> dims_b = {m.classes};
    if (m.externe) {
        const std::uint64_t n_w = m.poids.size() * 4, n_b = m.biais.size() * 4;
        std::ofstream donnees(dossier / "yamnet.data", std::ios::binary);
        donnees.write(reinterpret_cast<const char*>(m.poids.data()), static_cast<std::streamsize>(n_w));
        donnees.write(reinterpret_cast<const char*>(m.biais.data()), static_cast<std::streamsize>(n_b));
        g.initialiseur(o::tenseur_externe("w", dims_w, "yamnet.data", 0, n_w));
        g.initialiseur(o::tenseur_externe("b", dims_b, "yamnet.data", n_w, n_b));
    } else {
        g.initialiseur(o::tenseur_float("w", dims_w, m.poids));
        g.initialiseur(o::tenseur_float("b", dims_b, m.biais));
    }
    g.noeud("Flatten", {"patch"}, "plat", {{"axis", 1}});
    g.noeud("Gemm", {"plat", "w", "b"}, "scores", {{"transB", 1}});
    g.entree({"patch", m.entree});
    g.sortie({"scores", {1, m.classes}});
    const auto chemin = dossier / "yamnet.onnx";
    g.ecrire(chemin);
    return chemin;
}

}  // namespace essai::yamnet
