#pragma once
// ONNX models whose weights are kept beside the graph as external data: OpenCV's importer reads
// only tensors that carry their bytes, so the ranges the graph names are read into it first.
#include <filesystem>
#include <string>
#include <string_view>

namespace vistrel::vision {

// The model `modele` (protobuf bytes) with every tensor kept as external data (the graph's
// initialisers and the tensors of node attributes, subgraphs included) turned into a tensor that
// carries its bytes. A location is a bare file name in `dossier`; each range (offset, length)
// must lie within that file. `nom` names the model in errors.
// Throws ErreurFichierIntrouvable naming a missing data file, ErreurValeur
// ("Modèle ONNX illisible : <nom> (<raison>)") for a malformed model, a refused location or a
// range beyond its file (the reason names the file).
std::string integrer_donnees_externes(std::string_view modele, const std::filesystem::path& dossier,
                                      const std::string& nom);

}  // namespace vistrel::vision
