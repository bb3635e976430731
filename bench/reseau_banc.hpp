#pragma once
// A pose network of the shipped "s" detector's size, made here with random weights so that the
// benchmarks time real convolutions: a strided backbone of split-and-merge blocks (widths 32 to
// 512), a pooling block, a two-way feature pyramid, and three heads per stride (box, person score,
// 17 keypoints), about 11.6 M parameters and 38.4 GFLOPs at 960 × 544, answering
// [1, 56, N] with N anchors at strides 8, 16 and 32 (10,710 at 960 × 544).
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace banc {

struct ReseauBanc {
    torch::jit::Module module{"ReseauBanc"};
    std::int64_t parametres = 0;
    double gflops_960 = 0.0;  // multiply-adds × 2 at 960 × 544
};

// What a network answers for a scene of `personnes` people standing in a row across a
// 960 × 544 input, on `ancres` anchors: each person on two neighbouring anchors (scores 0.9
// and 0.8, boxes a few pixels apart, so that the suppression keeps one of each pair) with its
// 17 keypoints seen at 0.9; every other anchor is left as `garde` says (1: the network's own
// answer, 0 where the scene is written).
struct ScenePersonnes {
    torch::Tensor scene;
    torch::Tensor garde;
};
inline ScenePersonnes scene_personnes(std::int64_t ancres, int personnes) {
    ScenePersonnes s{torch::zeros({1, 56, ancres}), torch::ones({1, 56, ancres})};
    auto v = s.scene.accessor<float, 3>();
    auto g = s.garde.accessor<float, 3>();
    for (int p = 0; p < personnes; ++p) {
        const float cx = 60.0f + 840.0f * static_cast<float>(p) / static_cast<float>(std::max(1, personnes - 1));
        for (int double_ = 0; double_ < 2; ++double_) {
            const std::int64_t a = (static_cast<std::int64_t>(p) * 733 + double_) % ancres;
            const float decale = 3.0f * static_cast<float>(double_);
            const float colonne[5] = {cx + decale, 300.0f + decale, 50.0f, 220.0f, double_ ? 0.8f : 0.9f};
            for (int r = 0; r < 56; ++r) g[0][r][a] = 0.0f;
            for (int r = 0; r < 5; ++r) v[0][r][a] = colonne[r];
            for (int k = 0; k < 17; ++k) {
                v[0][5 + 3 * k][a] = cx - 20.0f + 40.0f * static_cast<float>(k % 2);
                v[0][5 + 3 * k + 1][a] = 200.0f + 11.0f * static_cast<float>(k);
                v[0][5 + 3 * k + 2][a] = 0.9f;
            }
        }
    }
    return s;
}

class Constructeur {
public:
    explicit Constructeur(std::uint64_t graine) : generateur_(at::detail::createCPUGenerator(graine)) {}

    // A 3 × 3 or 1 × 1 convolution and its activation; `h`, `w` the input size at 960 × 544.
    std::string conv(const std::string& x, int cin, int cout, int k, int s, int& h, int& w, bool activation = true,
                     double echelle = 1.0, double biais = 0.0) {
        const int n = compte_++;
        const std::string wn = "w" + std::to_string(n), bn = "b" + std::to_string(n);
        // He initialisation keeps the activations' scale through the depth, far from denormals.
        const double ecart = std::sqrt(2.0 / (cin * k * k)) * echelle;
        r_.module.register_parameter(wn, torch::randn({cout, cin, k, k}, generateur_) * ecart, false);
        r_.module.register_parameter(bn, torch::randn({cout}, generateur_) * 0.05 + biais, false);
        h = (h + s - 1) / s;
        w = (w + s - 1) / s;
        r_.parametres += static_cast<std::int64_t>(cout) * cin * k * k + cout;
        r_.gflops_960 += 2.0 * cout * cin * k * k * h * w / 1e9;
        const std::string t = "t" + std::to_string(n);
        std::string appel = "torch.conv2d(" + x + ", self." + wn + ", self." + bn + ", [" + std::to_string(s) + ", " +
                            std::to_string(s) + "], [" + std::to_string(k / 2) + ", " + std::to_string(k / 2) + "])";
        code_ += "    " + t + " = " + (activation ? "torch.silu(" + appel + ")" : appel) + "\n";
        return t;
    }

    // Split in two, n residual pairs of 3 × 3 on one half, every part merged by a 1 × 1.
    std::string bloc(const std::string& x, int cin, int cout, int n, bool residu, int h, int w) {
        const int c = cout / 2;
        const std::string a = conv(x, cin, 2 * c, 1, 1, h, w);
        const std::string g = ligne("torch.chunk(" + a + ", 2, 1)");
        std::vector<std::string> parts = {g + "[0]", g + "[1]"};
        for (int i = 0; i < n; ++i) {
            const std::string y = conv(conv(parts.back(), c, c, 3, 1, h, w), c, c, 3, 1, h, w);
            parts.push_back(residu ? ligne(parts.back() + " + " + y) : y);
        }
        return conv(ligne("torch.cat([" + joindre(parts) + "], 1)"), (2 + n) * c, cout, 1, 1, h, w);
    }

    std::string pooling(const std::string& x, int c, int h, int w) {
        const std::string a = conv(x, c, c / 2, 1, 1, h, w);
        const std::string p1 = ligne("torch.max_pool2d(" + a + ", [5, 5], [1, 1], [2, 2])");
        const std::string p2 = ligne("torch.max_pool2d(" + p1 + ", [5, 5], [1, 1], [2, 2])");
        const std::string p3 = ligne("torch.max_pool2d(" + p2 + ", [5, 5], [1, 1], [2, 2])");
        return conv(ligne("torch.cat([" + a + ", " + p1 + ", " + p2 + ", " + p3 + "], 1)"), 2 * c, c, 1, 1, h, w);
    }

    std::string ligne(const std::string& expression) {
        const std::string t = "u" + std::to_string(compte_++);
        code_ += "    " + t + " = " + expression + "\n";
        return t;
    }

    ReseauBanc finir_avec_scene(const std::string& sortie, const ScenePersonnes& scene) {
        r_.module.register_buffer("garde", scene.garde);
        r_.module.register_buffer("scene", scene.scene);
        return finir(sortie + " * self.garde + self.scene");
    }

    ReseauBanc finir(const std::string& sortie) {
        r_.module.define("def forward(self, x):\n" + code_ + "    return " + sortie + "\n");
        r_.module.eval();
        return std::move(r_);
    }

private:
    static std::string joindre(const std::vector<std::string>& v) {
        std::string s;
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
        return s;
    }

    at::Generator generateur_;
    ReseauBanc r_;
    std::string code_;
    int compte_ = 0;
};

// `personnes` > 0: the network's answer on a 960 × 544 input carries that scene of people
// (scene_personnes) over its own, so that the suppression and the keypoint decoding are timed.
inline ReseauBanc reseau_taille_s(std::uint64_t graine = 1, int personnes = 0) {
    Constructeur c(graine);
    const int ch[5] = {32, 64, 128, 256, 512};
    int h = 544, w = 960;
    std::string x = c.conv("x", 3, ch[0], 3, 2, h, w);
    x = c.conv(x, ch[0], ch[1], 3, 2, h, w);
    x = c.bloc(x, ch[1], ch[1], 1, true, h, w);
    x = c.conv(x, ch[1], ch[2], 3, 2, h, w);
    const std::string p3 = c.bloc(x, ch[2], ch[2], 2, true, h, w);
    const int h3 = h, w3 = w;
    x = c.conv(p3, ch[2], ch[3], 3, 2, h, w);
    const std::string p4 = c.bloc(x, ch[3], ch[3], 2, true, h, w);
    const int h4 = h, w4 = w;
    x = c.conv(p4, ch[3], ch[4], 3, 2, h, w);
    x = c.bloc(x, ch[4], ch[4], 1, true, h, w);
    const std::string p5 = c.pooling(x, ch[4], h, w);
    const int h5 = h, w5 = w;
    auto double_taille = [&](const std::string& t, const std::string& comme) {
        return c.ligne("torch.upsample_nearest2d(" + t + ", [" + comme + ".size(2), " + comme + ".size(3)])");
    };
    // Top-down, then bottom-up.
    const std::string n4 = c.bloc(c.ligne("torch.cat([" + double_taille(p5, p4) + ", " + p4 + "], 1)"), ch[4] + ch[3],
                                  ch[3], 1, false, h4, w4);
    const std::string o3 = c.bloc(c.ligne("torch.cat([" + double_taille(n4, p3) + ", " + p3 + "], 1)"), ch[3] + ch[2],
                                  ch[2], 1, false, h3, w3);
    int hh = h3, ww = w3;
    const std::string d3 = c.conv(o3, ch[2], ch[2], 3, 2, hh, ww);
    const std::string o4 = c.bloc(c.ligne("torch.cat([" + d3 + ", " + n4 + "], 1)"), ch[2] + ch[3], ch[3], 1, false, h4, w4);
    hh = h4, ww = w4;
    const std::string d4 = c.conv(o4, ch[3], ch[3], 3, 2, hh, ww);
    const std::string o5 = c.bloc(c.ligne("torch.cat([" + d4 + ", " + p5 + "], 1)"), ch[3] + ch[4], ch[4], 1, false, h5, w5);

    std::vector<std::string> sorties;
    const std::pair<std::string, int> niveaux[3] = {{o3, ch[2]}, {o4, ch[3]}, {o5, ch[4]}};
    const int tailles[3][2] = {{h3, w3}, {h4, w4}, {h5, w5}};
    for (int i = 0; i < 3; ++i) {
        const auto& [t, cin] = niveaux[i];
        auto branche = [&](int milieu, int cout, double echelle, double biais) {
            int a = tailles[i][0], b = tailles[i][1];
            const std::string y = c.conv(c.conv(t, cin, milieu, 3, 1, a, b), milieu, milieu, 3, 1, a, b);
            return c.conv(y, milieu, cout, 1, 1, a, b, false, echelle, biais);
        };
        const std::string boite = branche(64, 4, 1.0, 0.0);
        // A person score well under any threshold on noise: a scene without anyone in it.
        const std::string score = c.ligne("torch.sigmoid(" + branche(128, 1, 0.01, -8.0) + ")");
        const std::string points = branche(51, 51, 1.0, 0.0);
        sorties.push_back(c.ligne("torch.cat([" + boite + ", " + score + ", " + points + "], 1).flatten(2)"));
    }
    const std::string sortie = "torch.cat([" + sorties[0] + ", " + sorties[1] + ", " + sorties[2] + "], 2)";
    if (personnes <= 0) return c.finir(sortie);
    return c.finir_avec_scene(sortie, scene_personnes(10710, personnes));
}

}  // namespace banc
