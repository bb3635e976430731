#pragma once
// Tiny ONNX graphs written by hand for the tests (protobuf wire format): enough of ModelProto
// for OpenCV's importer to load graphs of a few standard operators with float weights.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace essai::onnx {

inline std::string varint(std::uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return s;
}
inline std::string champ_entier(int champ, std::uint64_t v) { return varint(std::uint64_t(champ) << 3) + varint(v); }
inline std::string champ_octets(int champ, const std::string& b) {
    return varint((std::uint64_t(champ) << 3) | 2) + varint(b.size()) + b;
}

// A graph input or output; a negative size is a symbolic axis, an empty shape none at all.
struct Valeur {
    std::string nom;
    std::vector<std::int64_t> forme;
    bool sans_forme = false;
};

inline std::string valeur_info(const Valeur& v) {
    std::string tenseur = champ_entier(1, 1 /* float */);
    if (!v.sans_forme) {
        std::string forme;
        for (const auto d : v.forme) forme += champ_octets(1, d < 0 ? champ_octets(2, "N") : champ_entier(1, d));
        tenseur += champ_octets(2, forme);
    }
    return champ_octets(1, v.nom) + champ_octets(2, champ_octets(1, tenseur));
}

// Initialisers: float or int64 values in raw little-endian form.
inline std::string tenseur_float(const std::string& nom, const std::vector<std::int64_t>& dims,
                                 const std::vector<float>& valeurs) {
    std::string s;
    for (const auto d : dims) s += champ_entier(1, static_cast<std::uint64_t>(d));
    s += champ_entier(2, 1);
    s += champ_octets(8, nom);
    std::string brut(valeurs.size() * 4, '\0');
    std::memcpy(brut.data(), valeurs.data(), brut.size());
    return s + champ_octets(9, brut);
}
// A float tensor whose values are kept in another file, as large exports keep their weights.
inline std::string tenseur_externe(const std::string& nom, const std::vector<std::int64_t>& dims,
                                   const std::string& fichier, std::uint64_t decalage, std::uint64_t longueur) {
    std::string s;
    for (const auto d : dims) s += champ_entier(1, static_cast<std::uint64_t>(d));
    s += champ_entier(2, 1);
    s += champ_octets(8, nom);
    const auto entree = [](const std::string& cle, const std::string& valeur) {
        return champ_octets(13, champ_octets(1, cle) + champ_octets(2, valeur));
    };
    s += entree("location", fichier) + entree("offset", std::to_string(decalage)) +
         entree("length", std::to_string(longueur));
    return s + champ_entier(14, 1 /* EXTERNAL */);
}
inline std::string tenseur_int64(const std::string& nom, const std::vector<std::int64_t>& valeurs) {
    std::string s = champ_entier(1, valeurs.size()) + champ_entier(2, 7) + champ_octets(8, nom);
    std::string brut(valeurs.size() * 8, '\0');
    std::memcpy(brut.data(), valeurs.data(), brut.size());
    return s + champ_octets(9, brut);
}

class Graphe {
public:
    // `attributs`: integer attributes (name, value).
    void noeud(const std::string& op, const std::vector<std::string>& entrees, const std::string& sortie,
               const std::vector<std::pair<std::string, std::int64_t>>& attributs = {}) {
        std::string n;
        for (const auto& e : entrees) n += champ_octets(1, e);
        n += champ_octets(2, sortie) + champ_octets(3, sortie) + champ_octets(4, op);
        for (const auto& [nom, v] : attributs)
            n += champ_octets(5, champ_octets(1, nom) + champ_entier(3, static_cast<std::uint64_t>(v)) + champ_entier(20, 2));
        noeuds_ += champ_octets(1, n);
    }
    void initialiseur(const std::string& tenseur) { initialiseurs_ += champ_octets(5, tenseur); }
    void entree(const Valeur& v) { entrees_ += champ_octets(11, valeur_info(v)); }
    void sortie(const Valeur& v) { sorties_ += champ_octets(12, valeur_info(v)); }

    // y = Reshape(Gemm(x, 0, biais), forme): a constant output whatever the input, which lets a
    // test choose every value a model "computes".
    void constante(const std::string& depuis, const std::string& nom, const std::vector<std::int64_t>& forme,
                   const std::vector<float>& valeurs, int largeur_depuis) {
        initialiseur(tenseur_float(nom + "_w", {static_cast<std::int64_t>(valeurs.size()), largeur_depuis},
                                   std::vector<float>(largeur_depuis * valeurs.size(), 0.f)));
        initialiseur(tenseur_float(nom + "_b", {static_cast<std::int64_t>(valeurs.size())}, valeurs));
        initialiseur(tenseur_int64(nom + "_forme", forme));
        noeud("Gemm", {depuis, nom + "_w", nom + "_b"}, nom + "_plat", {{"transB", 1}});
        noeud("Reshape", {nom + "_plat", nom + "_forme"}, nom);
    }

    std::string octets(const std::string& nom = "essai") const {
        const std::string graphe = noeuds_ + champ_octets(2, nom) + initialiseurs_ + entrees_ + sorties_;
        return champ_entier(1, 7) + champ_octets(2, "vistrel-essais") + champ_octets(7, graphe) +
               champ_octets(8, champ_octets(1, "") + champ_entier(2, 11));
    }
    void ecrire(const std::filesystem::path& chemin) const {
        std::filesystem::create_directories(chemin.parent_path());
        std::ofstream(chemin, std::ios::binary) << octets();
    }

private:
    std::string noeuds_, initialiseurs_, entrees_, sorties_;
};

}  // namespace essai::onnx
