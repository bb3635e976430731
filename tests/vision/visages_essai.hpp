#pragma once
// A face pack made for the tests: a detector graph that answers planted faces whatever the image
// (anchor, score, box and landmark distances per stride), and a recogniser whose print is the
// mean colour of its input times a fixed matrix.
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "vision/onnx_essai.hpp"

namespace essai::visages {

namespace fs = std::filesystem;
using essai::onnx::Graphe;

constexpr int TAILLE = 128;  // detection input of the tests

// One planted face: the anchor that finds it and the values the graph gives there.
struct Plantee {
    int pas, gx, gy, ancre;
    float score;
    std::array<float, 4> distances;  // left, top, right, bottom, in strides
    std::array<float, 10> reperes{};  // five (x, y) offsets, in strides
};

struct OptionsDetecteur {
    bool avec_reperes = true;
    int largeur_boites = 4;
    int sorties_en_trop = 0;
};

inline void ecrire_detecteur(const fs::path& chemin, const std::vector<Plantee>& faces, OptionsDetecteur o = {}) {
    Graphe g;
    g.entree({"input.1", {1, 3, -1, -1}});
    g.noeud("GlobalAveragePool", {"input.1"}, "moyenne");
    g.noeud("Flatten", {"moyenne"}, "plat");
    const int largeurs[3] = {1, o.largeur_boites, 10};
    const char* noms[3] = {"score_", "bbox_", "kps_"};
    const int sortes = o.avec_reperes ? 3 : 2;
    for (int sorte = 0; sorte < sortes; ++sorte) {
        for (const int pas : {8, 16, 32}) {
            const int n = (TAILLE / pas) * (TAILLE / pas) * 2;
            const int c = largeurs[sorte];
            std::vector<float> v(static_cast<std::size_t>(n) * c, 0.f);
            for (const auto& f : faces) {
                if (f.pas != pas) continue;
                const int i = ((f.gy * (TAILLE / pas)) + f.gx) * 2 + f.ancre;
                for (int j = 0; j < c; ++j) {
                    const float x = sorte == 0 ? f.score : sorte == 1 ? (j < 4 ? f.distances[j] : 0.f) : f.reperes[j];
                    v[static_cast<std::size_t>(i) * c + j] = x;
                }
            }
            const std::string nom = noms[sorte] + std::to_string(pas);
            g.constante("plat", nom, {n, c}, v, 3);
            g.sortie({nom, {n, c}});
        }
    }
    for (int i = 0; i < o.sorties_en_trop; ++i) {
        g.constante("plat", "extra" + std::to_string(i), {1, 1}, {0.f}, 3);
        g.sortie({"extra" + std::to_string(i), {1, 1}});
    }
    g.ecrire(chemin);
}

inline float poids(int c, int j) { return static_cast<float>(std::sin(0.37 * j + 1.3 * c) + 0.1 * c); }

// Print = mean of the normalised RGB input times a fixed 3 × 512 matrix.
inline void ecrire_reconnaisseur(const fs::path& chemin, int cote = 112, int largeur = 512) {
    Graphe g;
    g.entree({"input.1", {1, 3, cote, cote}});
    g.noeud("GlobalAveragePool", {"input.1"}, "moyenne");
    g.noeud("Flatten", {"moyenne"}, "plat");
    std::vector<float> w(3 * static_cast<std::size_t>(largeur));
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < largeur; ++j) w[static_cast<std::size_t>(j) * 3 + c] = poids(c, j);
    g.initialiseur(essai::onnx::tenseur_float("w", {largeur, 3}, w));
    g.initialiseur(essai::onnx::tenseur_float("b", {largeur}, std::vector<float>(largeur, 0.f)));
    g.noeud("Gemm", {"plat", "w", "b"}, "683", {{"transB", 1}});
    g.sortie({"683", {1, largeur}});
    g.ecrire(chemin);
}

}  // namespace essai::visages
