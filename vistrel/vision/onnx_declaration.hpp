#pragma once
// What an ONNX file declares of its graph: the names, element types and shapes of its inputs
// and outputs, read from the protobuf wire format without loading the weights.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::vision {

struct TenseurDeclare {
    std::string nom;
    int type_element = 0;  // ONNX element type (1: 32-bit float), 0 when not declared
    // One entry per axis, -1 for a symbolic or unknown size; none when no shape is declared.
    std::optional<std::vector<std::int64_t>> forme;
    // Per axis, the symbolic name of an axis of unknown size (empty when none or when sized).
    std::vector<std::string> symboles;

    // Rank when declared, -1 otherwise.
    int rang() const { return forme ? static_cast<int>(forme->size()) : -1; }
    // Size of axis `i` (negative index from the end), -1 when unknown.
    std::int64_t dimension(int i) const;
    // Symbolic name of axis `i` (negative index from the end), empty when it has none.
    std::string symbole(int i) const;
};

struct DeclarationOnnx {
    // The graph's inputs that are not initialisers (older exports also list their weights).
    std::vector<TenseurDeclare> entrees;
    std::vector<TenseurDeclare> sorties;
};

// Throws ErreurFichierIntrouvable when the file does not exist and ErreurValeur
// ("Modèle ONNX illisible : <nom> (<raison>)") when it is not a well-formed model.
DeclarationOnnx lire_declaration_onnx(const std::filesystem::path& chemin);
// `nom` names the source in error messages.
DeclarationOnnx lire_declaration_onnx(std::istream& flux, const std::string& nom);

}  // namespace vistrel::vision
