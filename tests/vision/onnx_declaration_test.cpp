#include <gtest/gtest.h>

#include <sstream>

#include "tests/vision/onnx_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/onnx_declaration.hpp"

namespace {

using namespace essai::onnx;
using vistrel::vision::lire_declaration_onnx;

std::string exemple() {
    Graphe g;
    g.entree({"input.1", {1, 3, -1, -1}});
    // Older exports list their weights among the inputs: not a real input.
    g.initialiseur(tenseur_float("poids", {3, 2}, {1, 2, 3, 4, 5, 6}));
    g.entree({"poids", {3, 2}});
    g.noeud("GlobalAveragePool", {"input.1"}, "p");
    g.sortie({"score_8", {12800, 1}});
    g.sortie({"sans_forme", {}, true});
    return g.octets();
}

TEST(DeclarationOnnx, InputsOutputsNamesAndShapes) {
    std::istringstream flux(exemple());
    const auto d = lire_declaration_onnx(flux, "det.onnx");
    ASSERT_EQ(d.entrees.size(), 1u);
    EXPECT_EQ(d.entrees[0].nom, "input.1");
    EXPECT_EQ(d.entrees[0].type_element, 1);
    EXPECT_EQ(*d.entrees[0].forme, (std::vector<std::int64_t>{1, 3, -1, -1}));
    EXPECT_EQ(d.entrees[0].dimension(-3), 3);
    EXPECT_EQ(d.entrees[0].dimension(9), -1);
    // A symbolic axis keeps its name; a sized one has none.
    EXPECT_EQ(d.entrees[0].symbole(-1), "N");
    EXPECT_EQ(d.entrees[0].symbole(1), "");
    EXPECT_EQ(d.entrees[0].symbole(9), "");
    ASSERT_EQ(d.sorties.size(), 2u);
    EXPECT_EQ(d.sorties[0].nom, "score_8");
    EXPECT_EQ(d.sorties[0].rang(), 2);
    EXPECT_EQ(d.sorties[0].dimension(0), 12800);
    EXPECT_FALSE(d.sorties[1].forme.has_value());
    EXPECT_EQ(d.sorties[1].rang(), -1);
}

TEST(DeclarationOnnx, DamagedFilesAreFrenchErrorsNamingThem) {
    const std::string bon = exemple();
    const struct {
        const char* nom;
        std::string octets;
    } cas[] = {
        {"vide", ""},
        {"tronqué", bon.substr(0, bon.size() / 2)},
        {"texte", "ceci n'est pas un modèle"},
        {"entier sans fin", std::string(12, '\xff')},
        {"longueur hors du fichier", std::string("\x3a\x7f")},
        {"groupe", std::string("\x3b")},
        {"graphe en entier", champ_entier(7, 5)},
    };
    for (const auto& c : cas) {
        std::istringstream flux(c.octets);
        try {
            lire_declaration_onnx(flux, "abime.onnx");
            ADD_FAILURE() << c.nom;
        } catch (const vistrel::ErreurValeur& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Modèle ONNX illisible : abime.onnx (", 0), 0u) << c.nom << e.what();
        }
    }
    // Every cut of a good file is refused or read, never anything else.
    for (std::size_t n = 0; n < bon.size(); ++n) {
        std::istringstream flux(bon.substr(0, n));
        try {
            lire_declaration_onnx(flux, "x");
        } catch (const vistrel::ErreurValeur&) {
        }
    }
    EXPECT_THROW(lire_declaration_onnx(std::filesystem::path("/nulle/part/absent.onnx")), vistrel::ErreurFichierIntrouvable);
}

}  // namespace
