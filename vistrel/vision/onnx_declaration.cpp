#include "vistrel/vision/onnx_declaration.hpp"

#include <fstream>
#include <set>
#include <utility>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::vision {

namespace {

// ModelProto, GraphProto, ValueInfoProto, TypeProto, TensorShapeProto and TensorProto fields.
constexpr int MODELE_GRAPHE = 7;
constexpr int GRAPHE_INITIALISEUR = 5;
constexpr int GRAPHE_ENTREE = 11;
constexpr int GRAPHE_SORTIE = 12;
constexpr int VALEUR_NOM = 1;
constexpr int VALEUR_TYPE = 2;
constexpr int TYPE_TENSEUR = 1;
constexpr int TENSEUR_ELEMENT = 1;
constexpr int TENSEUR_FORME = 2;
constexpr int FORME_AXE = 1;
constexpr int AXE_VALEUR = 1;
constexpr int AXE_SYMBOLE = 2;
constexpr int INITIALISEUR_NOM = 8;

constexpr int VARINT = 0, FIXE64 = 1, OCTETS = 2, FIXE32 = 5;
constexpr std::uint64_t NOM_MAX = 1 << 16;

struct Illisible {
    std::string raison;
};

// A cursor over a seekable stream that never reads past the end of the message it is in.
class Lecteur {
public:
    Lecteur(std::istream& flux, std::uint64_t taille) : flux_(flux), taille_(taille) {}

    std::uint64_t taille() const { return taille_; }
    std::uint64_t position() const { return pos_; }

    std::uint64_t varint(std::uint64_t fin) {
        std::uint64_t v = 0;
        for (int decalage = 0; decalage < 64; decalage += 7) {
            if (pos_ >= fin) throw Illisible{"entier tronqué"};
            const int c = flux_.get();
            if (c == std::char_traits<char>::eof()) throw Illisible{"fichier tronqué"};
            ++pos_;
            v |= static_cast<std::uint64_t>(c & 0x7f) << decalage;
            if (!(c & 0x80)) return v;
        }
        throw Illisible{"entier trop long"};
    }

    void aller(std::uint64_t pos) {
        if (pos > taille_) throw Illisible{"fichier tronqué"};
        flux_.clear();
        flux_.seekg(static_cast<std::streamoff>(pos));
        if (!flux_) throw Illisible{"lecture impossible"};
        pos_ = pos;
    }

    std::string texte(std::uint64_t longueur) {
        if (longueur > NOM_MAX) throw Illisible{"nom trop long"};
        std::string s(longueur, '\0');
        flux_.read(s.data(), static_cast<std::streamsize>(longueur));
        if (static_cast<std::uint64_t>(flux_.gcount()) != longueur) throw Illisible{"fichier tronqué"};
        pos_ += longueur;
        return s;
    }

    // Calls f(champ, type, valeur) for each field up to `fin`; for a length-delimited field,
    // `valeur` is its end and f may read it; the cursor then moves past it whatever f did.
    template <typename F>
    void champs(std::uint64_t fin, F&& f) {
        while (pos_ < fin) {
            const std::uint64_t cle = varint(fin);
            const int champ = static_cast<int>(cle >> 3);
            const int type = static_cast<int>(cle & 7);
            if (champ == 0) throw Illisible{"champ numéro 0"};
            switch (type) {
                case VARINT: f(champ, type, varint(fin)); break;
                case FIXE64: saut(8, fin); break;
                case FIXE32: saut(4, fin); break;
                case OCTETS: {
                    const std::uint64_t longueur = varint(fin);
                    if (longueur > fin - pos_) throw Illisible{"longueur hors du message"};
                    const std::uint64_t bout = pos_ + longueur;
                    f(champ, type, bout);
                    if (pos_ != bout) aller(bout);
                    break;
                }
                default: throw Illisible{"type de champ inconnu " + std::to_string(type)};
            }
        }
        if (pos_ != fin) throw Illisible{"message débordant"};
    }

private:
    void saut(std::uint64_t n, std::uint64_t fin) {
        if (n > fin - pos_) throw Illisible{"valeur hors du message"};
        aller(pos_ + n);
    }

    std::istream& flux_;
    std::uint64_t taille_;
    std::uint64_t pos_ = 0;
};

void attendre(int type, int attendu, const char* quoi) {
    if (type != attendu) throw Illisible{std::string("champ ") + quoi + " de type inattendu"};
}

void lire_forme(Lecteur& l, std::uint64_t fin, TenseurDeclare& t) {
    std::vector<std::int64_t> forme;
    std::vector<std::string> symboles;
    l.champs(fin, [&](int champ, int type, std::uint64_t v) {
        if (champ != FORME_AXE) return;
        attendre(type, OCTETS, "dimension");
        std::int64_t taille = -1;
        std::string symbole;
        l.champs(v, [&](int c, int t, std::uint64_t x) {
            if (c == AXE_SYMBOLE) {
                attendre(t, OCTETS, "dim_param");
                symbole = l.texte(x - l.position());
                return;
            }
            if (c != AXE_VALEUR) return;  // a denotation leaves the size unknown
            attendre(t, VARINT, "dim_value");
            const auto signe = static_cast<std::int64_t>(x);
            taille = signe >= 0 ? signe : -1;
        });
        forme.push_back(taille);
        symboles.push_back(taille >= 0 ? std::string() : symbole);
    });
    t.forme = std::move(forme);
    t.symboles = std::move(symboles);
}

TenseurDeclare lire_valeur(Lecteur& l, std::uint64_t fin) {
    TenseurDeclare t;
    l.champs(fin, [&](int champ, int type, std::uint64_t v) {
        if (champ == VALEUR_NOM) {
            attendre(type, OCTETS, "name");
            t.nom = l.texte(v - l.position());
        } else if (champ == VALEUR_TYPE) {
            attendre(type, OCTETS, "type");
            l.champs(v, [&](int c, int ty, std::uint64_t x) {
                if (c != TYPE_TENSEUR) return;  // sequences and maps carry no tensor shape
                attendre(ty, OCTETS, "tensor_type");
                l.champs(x, [&](int c2, int t2, std::uint64_t y) {
                    if (c2 == TENSEUR_ELEMENT) {
                        attendre(t2, VARINT, "elem_type");
                        t.type_element = static_cast<int>(y);
                    } else if (c2 == TENSEUR_FORME) {
                        attendre(t2, OCTETS, "shape");
                        lire_forme(l, y, t);
                    }
                });
            });
        }
    });
    return t;
}

DeclarationOnnx lire(Lecteur& l) {
    DeclarationOnnx d;
    bool graphe = false;
    std::set<std::string> initialiseurs;
    std::vector<TenseurDeclare> entrees;
    l.champs(l.taille(), [&](int champ, int type, std::uint64_t v) {
        if (champ != MODELE_GRAPHE) return;
        attendre(type, OCTETS, "graph");
        graphe = true;
        l.champs(v, [&](int c, int t, std::uint64_t x) {
            if (c == GRAPHE_ENTREE || c == GRAPHE_SORTIE) {
                attendre(t, OCTETS, c == GRAPHE_ENTREE ? "input" : "output");
                (c == GRAPHE_ENTREE ? entrees : d.sorties).push_back(lire_valeur(l, x));
            } else if (c == GRAPHE_INITIALISEUR) {
                attendre(t, OCTETS, "initializer");
                l.champs(x, [&](int c2, int t2, std::uint64_t y) {
                    if (c2 != INITIALISEUR_NOM) return;  // the weights themselves are skipped
                    attendre(t2, OCTETS, "initializer.name");
                    initialiseurs.insert(l.texte(y - l.position()));
                });
            }
        });
    });
    if (!graphe) throw Illisible{"aucun graphe"};
    for (auto& e : entrees)
        if (!initialiseurs.count(e.nom)) d.entrees.push_back(std::move(e));
    return d;
}

}  // namespace

std::string TenseurDeclare::symbole(int i) const {
    const int n = static_cast<int>(symboles.size());
    const int k = i < 0 ? n + i : i;
    return k >= 0 && k < n ? symboles[k] : std::string();
}

std::int64_t TenseurDeclare::dimension(int i) const {
    if (!forme) return -1;
    const int n = static_cast<int>(forme->size());
    const int k = i < 0 ? n + i : i;
    return k >= 0 && k < n ? (*forme)[k] : -1;
}

DeclarationOnnx lire_declaration_onnx(std::istream& flux, const std::string& nom) {
    try {
        flux.clear();
        flux.seekg(0, std::ios::end);
        const auto fin = flux.tellg();
        if (fin < 0) throw Illisible{"lecture impossible"};
        flux.seekg(0);
        Lecteur l(flux, static_cast<std::uint64_t>(fin));
        return lire(l);
    } catch (const Illisible& e) {
        throw ErreurValeur("Modèle ONNX illisible : " + nom + " (" + e.raison + ")");
    }
}

DeclarationOnnx lire_declaration_onnx(const std::filesystem::path& chemin) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(chemin, ec)) {
        throw ErreurFichierIntrouvable("Modèle ONNX introuvable : " + chemin.string());
    }
    std::ifstream flux(chemin, std::ios::binary);
    if (!flux) throw ErreurValeur("Modèle ONNX illisible : " + chemin.string() + " (ouverture impossible)");
    return lire_declaration_onnx(flux, chemin.string());
}

}  // namespace vistrel::vision
