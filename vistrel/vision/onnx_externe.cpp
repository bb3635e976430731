#include "vistrel/vision/onnx_externe.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::vision {

namespace fs = std::filesystem;

namespace {

// ModelProto, GraphProto, NodeProto, AttributeProto and TensorProto fields.
constexpr int MODELE_GRAPHE = 7;
constexpr int GRAPHE_NOEUD = 1;
constexpr int GRAPHE_INITIALISEUR = 5;
constexpr int NOEUD_ATTRIBUT = 5;
constexpr int ATTRIBUT_TENSEUR = 5;
constexpr int ATTRIBUT_GRAPHE = 6;
constexpr int ATTRIBUT_TENSEURS = 11;
constexpr int ATTRIBUT_GRAPHES = 12;
constexpr int TENSEUR_BRUT = 9;
constexpr int TENSEUR_EXTERNE = 13;
constexpr int TENSEUR_EMPLACEMENT = 14;
constexpr int ENTREE_CLE = 1;
constexpr int ENTREE_VALEUR = 2;
constexpr std::uint64_t EMPLACEMENT_EXTERNE = 1;

constexpr int VARINT = 0, FIXE64 = 1, OCTETS = 2, FIXE32 = 5;
// Subgraphs nest graphs in attributes: a bound keeps a forged file from exhausting the stack.
constexpr int PROFONDEUR_MAX = 32;

struct Illisible {
    std::string raison;
};

enum class Genre { modele, graphe, noeud, attribut };

struct Champ {
    int numero = 0;
    int type = 0;
    std::uint64_t entier = 0;  // a varint's value
    std::string_view charge;   // a length-delimited field's bytes
    std::string_view brut;     // the whole field, key included
};

std::uint64_t varint(std::string_view s, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int decalage = 0; decalage < 64; decalage += 7) {
        if (pos >= s.size()) throw Illisible{"entier tronqué"};
        const auto c = static_cast<unsigned char>(s[pos++]);
        v |= static_cast<std::uint64_t>(c & 0x7f) << decalage;
        if (!(c & 0x80)) return v;
    }
    throw Illisible{"entier trop long"};
}

void ecrire_varint(std::string& s, std::uint64_t v) {
    while (v >= 0x80) {
        s.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    s.push_back(static_cast<char>(v));
}

void ecrire_octets(std::string& s, int numero, std::string_view charge) {
    ecrire_varint(s, (static_cast<std::uint64_t>(numero) << 3) | OCTETS);
    ecrire_varint(s, charge.size());
    s.append(charge);
}

template <typename F>
void champs(std::string_view s, F&& f) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t debut = pos;
        const std::uint64_t cle = varint(s, pos);
        Champ c;
        c.numero = static_cast<int>(cle >> 3);
        c.type = static_cast<int>(cle & 7);
        if (c.numero == 0) throw Illisible{"champ numéro 0"};
        std::size_t taille = 0;
        switch (c.type) {
            case VARINT: c.entier = varint(s, pos); break;
            case FIXE64: taille = 8; break;
            case FIXE32: taille = 4; break;
            case OCTETS: {
                const std::uint64_t n = varint(s, pos);
                if (n > s.size() - pos) throw Illisible{"longueur hors du message"};
                taille = static_cast<std::size_t>(n);
                c.charge = s.substr(pos, taille);
                break;
            }
            default: throw Illisible{"type de champ inconnu " + std::to_string(c.type)};
        }
        if (taille > s.size() - pos) throw Illisible{"valeur hors du message"};
        pos += taille;
        c.brut = s.substr(debut, pos - debut);
        f(c);
    }
}

std::uint64_t nombre(const std::string& cle, const std::string& texte) {
    if (texte.empty() || texte.size() > 19) throw Illisible{"données externes : " + cle + " invalide"};
    std::uint64_t v = 0;
    for (const char c : texte) {
        if (c < '0' || c > '9') throw Illisible{"données externes : " + cle + " invalide"};
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

class Integration {
public:
    explicit Integration(fs::path dossier) : dossier_(std::move(dossier)) {}

    std::string message(std::string_view s, Genre genre, int profondeur) {
        if (profondeur > PROFONDEUR_MAX) throw Illisible{"graphes trop imbriqués"};
        std::string r;
        r.reserve(s.size());
        champs(s, [&](const Champ& c) {
            const auto sous = sous_message(genre, c.numero);
            if (!sous || c.type != OCTETS) {
                r.append(c.brut);
            } else if (*sous == TENSEUR) {
                ecrire_octets(r, c.numero, tenseur(c.charge));
            } else {
                ecrire_octets(r, c.numero, message(c.charge, static_cast<Genre>(*sous), profondeur + 1));
            }
        });
        return r;
    }

private:
    static constexpr int TENSEUR = 100;

    // What a field of a message of this kind holds, when it may hold external tensors.
    static std::optional<int> sous_message(Genre genre, int numero) {
        switch (genre) {
            case Genre::modele:
                if (numero == MODELE_GRAPHE) return static_cast<int>(Genre::graphe);
                break;
            case Genre::graphe:
                if (numero == GRAPHE_INITIALISEUR) return TENSEUR;
                if (numero == GRAPHE_NOEUD) return static_cast<int>(Genre::noeud);
                break;
            case Genre::noeud:
                if (numero == NOEUD_ATTRIBUT) return static_cast<int>(Genre::attribut);
                break;
            case Genre::attribut:
                if (numero == ATTRIBUT_TENSEUR || numero == ATTRIBUT_TENSEURS) return TENSEUR;
                if (numero == ATTRIBUT_GRAPHE || numero == ATTRIBUT_GRAPHES) return static_cast<int>(Genre::graphe);
                break;
        }
        return std::nullopt;
    }

    std::string tenseur(std::string_view s) {
        bool externe = false;
        std::map<std::string, std::string> entrees;
        champs(s, [&](const Champ& c) {
            if (c.numero == TENSEUR_EMPLACEMENT && c.type == VARINT) externe = c.entier == EMPLACEMENT_EXTERNE;
            if (c.numero != TENSEUR_EXTERNE || c.type != OCTETS) return;
            std::string cle, valeur;
            champs(c.charge, [&](const Champ& e) {
                if (e.type != OCTETS) return;
                if (e.numero == ENTREE_CLE) cle = std::string(e.charge);
                if (e.numero == ENTREE_VALEUR) valeur = std::string(e.charge);
            });
            entrees[cle] = valeur;
        });
        if (!externe) return std::string(s);
        std::string r;
        champs(s, [&](const Champ& c) {
            if (c.numero != TENSEUR_EXTERNE && c.numero != TENSEUR_EMPLACEMENT && c.numero != TENSEUR_BRUT)
                r.append(c.brut);
        });
        ecrire_octets(r, TENSEUR_BRUT, lire_plage(entrees));
        return r;
    }

    std::string lire_plage(const std::map<std::string, std::string>& entrees) {
        const auto lieu = entrees.find("location");
        if (lieu == entrees.end() || lieu->second.empty()) throw Illisible{"données externes sans emplacement"};
        const std::string& nom = lieu->second;
        // Only a file beside the graph: the model never names a path elsewhere.
        if (nom == "." || nom == ".." || nom.find_first_of("/\\") != std::string::npos || nom.find('\0') != std::string::npos)
            throw Illisible{"emplacement de données refusé : " + nom};
        const fs::path fichier = dossier_ / nom;
        std::error_code ec;
        if (!fs::is_regular_file(fichier, ec)) throw ErreurFichierIntrouvable("Données du modèle introuvables : " + fichier.string());
        const std::uint64_t taille = fs::file_size(fichier, ec);
        if (ec) throw ErreurOS("Données du modèle illisibles : " + fichier.string() + " (" + ec.message() + ")", ec.value());
        const auto o = entrees.find("offset");
        const auto l = entrees.find("length");
        const std::uint64_t decalage = o == entrees.end() ? 0 : nombre("offset", o->second);
        if (decalage > taille) throw Illisible{"plage hors de " + nom + " (" + std::to_string(taille) + " octets)"};
        const std::uint64_t longueur = l == entrees.end() ? taille - decalage : nombre("length", l->second);
        if (longueur > taille - decalage)
            throw Illisible{"plage hors de " + nom + " : " + std::to_string(decalage) + " + " + std::to_string(longueur) +
                            " octets sur " + std::to_string(taille)};
        std::ifstream flux(fichier, std::ios::binary);
        std::string r(static_cast<std::size_t>(longueur), '\0');
        flux.seekg(static_cast<std::streamoff>(decalage));
        flux.read(r.data(), static_cast<std::streamsize>(longueur));
        if (!flux || static_cast<std::uint64_t>(flux.gcount()) != longueur)
            throw Illisible{"lecture impossible de " + nom};
        return r;
    }

    fs::path dossier_;
};

}  // namespace

std::string integrer_donnees_externes(std::string_view modele, const fs::path& dossier, const std::string& nom) {
    try {
        return Integration(dossier).message(modele, Genre::modele, 0);
    } catch (const Illisible& e) {
        throw ErreurValeur("Modèle ONNX illisible : " + nom + " (" + e.raison + ")");
    }
}

}  // namespace vistrel::vision
