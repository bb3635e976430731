#include "vistrel/macos.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/video/ffmpeg.hpp"

using namespace vistrel;
using namespace vistrel::macos;

namespace {

const std::string PHRASE_RESEAU =
    "macOS bloque peut-être l'accès au réseau local : Réglages Système › Confidentialité et sécurité › Réseau local › "
    "Tessarine Studio";
const std::string PHRASE_FICHIERS =
    "macOS refuse l'accès à ce dossier : Réglages Système › Confidentialité et sécurité › Fichiers et dossiers › "
    "Tessarine Studio";

// An address opening that wraps its reason (a failure, or only a text).
class ErreurAdresse : public ErreurOS, public AvecRaison {
public:
    ErreurAdresse(std::exception_ptr raison, int numero = 0) : ErreurOS("<urlopen error>", numero), raison_(std::move(raison)) {}
    std::exception_ptr raison_erreur() const noexcept override { return raison_; }

private:
    std::exception_ptr raison_;
};

std::exception_ptr os(int numero, std::exception_ptr cause = nullptr) {
    ErreurOS e("[Errno]", numero);
    e.avec_cause(std::move(cause));
    return std::make_exception_ptr(e);
}

// A failure raised while `contexte` was being handled.
std::exception_ptr dans_le_contexte(std::exception_ptr contexte, int numero) {
    try {
        std::rethrow_exception(contexte);
    } catch (...) {
        try {
            std::throw_with_nested(ErreurOS("pendant le traitement", numero));
        } catch (...) {
            return std::current_exception();
        }
    }
    return nullptr;
}

}  // namespace

TEST(Macos, HorsDeMacToutEstAbsent) {
    EXPECT_FALSE(EST_MAC);
    EXPECT_EQ(autorisation("video"), std::nullopt);
    EXPECT_EQ(autorisation("audio"), std::nullopt);
    EXPECT_EQ(autorisation("screen"), std::nullopt);
    EXPECT_EQ(explication_reseau(os(EHOSTUNREACH)), std::nullopt);
    EXPECT_EQ(explication_fichiers(os(EPERM)), std::nullopt);
    EXPECT_EQ(explication_veille(os(ENOENT)), std::nullopt);
    EXPECT_FALSE(sous_rosetta());
    EXPECT_EQ(version_macos(), std::nullopt);
    EXPECT_THROW(_statut_avfoundation("AVMediaTypeVideo"), ErreurOS);  // the libraries do not load here
    EXPECT_EQ(REGLAGES, "Réglages Système › Confidentialité et sécurité");
}

TEST(Macos, NumeroDErreurAtraversLaChaine) {
    auto raison_texte = std::make_exception_ptr(ErreurAdresse(nullptr));
    struct Cas {
        const char* nom;
        std::exception_ptr e;
        std::optional<int> numero;
    };
    ErreurAdresse raison_texte_et_cause(nullptr);
    raison_texte_et_cause.avec_cause(os(EHOSTUNREACH));
    const Cas cas[] = {
        {"direct", os(EHOSTUNREACH), EHOSTUNREACH},
        {"raison enveloppée", std::make_exception_ptr(ErreurAdresse(os(EHOSTUNREACH))), EHOSTUNREACH},
        {"zéro n'est pas pris", os(0, os(EHOSTUNREACH)), EHOSTUNREACH},
        {"le premier nombre gagne", os(ECONNREFUSED, os(EHOSTUNREACH)), ECONNREFUSED},
        {"la raison avant la cause", std::make_exception_ptr([] {
             ErreurAdresse e(os(EPERM));
             e.avec_cause(os(EHOSTUNREACH));
             return e;
         }()),
         EPERM},
        {"raison texte puis cause", std::make_exception_ptr(raison_texte_et_cause), EHOSTUNREACH},
        {"raison texte puis contexte", dans_le_contexte(os(EHOSTUNREACH), 0), EHOSTUNREACH},
        {"cause avant contexte", [] {
             auto e = dans_le_contexte(os(EPERM), 0);
             try {
                 std::rethrow_exception(e);
             } catch (Erreur& x) {
                 x.avec_cause(os(EHOSTUNREACH));
             }
             return e;
         }(),
         EHOSTUNREACH},
        {"raison texte sans suite", raison_texte, std::nullopt},
        {"erreur système", std::make_exception_ptr(std::system_error(EPERM, std::generic_category())), EPERM},
        {"FFmpeg", std::make_exception_ptr(video::ErreurAV(AVERROR(EHOSTUNREACH))), EHOSTUNREACH},
        {"FFmpeg sans numéro", std::make_exception_ptr(video::ErreurAV(AVERROR_EOF)), std::nullopt},
        {"sans numéro", std::make_exception_ptr(ErreurValeur("x")), std::nullopt},
        {"étrangère", std::make_exception_ptr(42), std::nullopt},
        {"vide", nullptr, std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(_errno(c.e), c.numero) << c.nom;
}

TEST(Macos, ChaineQuiBoucle) {
    auto a = os(0);
    auto b = os(0, a);
    try {
        std::rethrow_exception(a);
    } catch (Erreur& e) {
        e.avec_cause(b);  // a -> b -> a
    }
    EXPECT_EQ(_errno(a), std::nullopt);
    try {
        std::rethrow_exception(a);
    } catch (Erreur& e) {
        e.avec_cause(nullptr);  // break the cycle so both are freed
    }
}

TEST(Macos, Phrases) {
    EXPECT_EQ(_phrase_reseau(std::make_exception_ptr(ErreurAdresse(os(EHOSTUNREACH)))), PHRASE_RESEAU);
    EXPECT_EQ(_phrase_reseau(os(0, os(EHOSTUNREACH))), PHRASE_RESEAU);
    EXPECT_EQ(_phrase_reseau(os(ECONNREFUSED, os(EHOSTUNREACH))), std::nullopt);
    EXPECT_EQ(_phrase_reseau(os(EPERM)), std::nullopt);
    EXPECT_EQ(_phrase_fichiers(std::make_exception_ptr(ErreurPermission("x", EPERM))), PHRASE_FICHIERS);
    EXPECT_EQ(_phrase_fichiers(erreur_errno(EPERM, "/Volumes/Disque")), PHRASE_FICHIERS);
    EXPECT_EQ(_phrase_fichiers(erreur_errno(EACCES, "/x")), std::nullopt);
    EXPECT_EQ(_phrase_fichiers(erreur_errno(ENOENT, "/x")), std::nullopt);
    EXPECT_EQ(_phrase_fichiers(nullptr), std::nullopt);
}

TEST(Macos, VersionEtRosetta) {
    EXPECT_EQ(_version_depuis_texte("14.5"), (std::vector<int>{14, 5}));
    EXPECT_EQ(_version_depuis_texte("15.0.1"), (std::vector<int>{15, 0, 1}));
    EXPECT_EQ(_version_depuis_texte("14.x.3"), (std::vector<int>{14, 3}));
    EXPECT_EQ(_version_depuis_texte(""), std::nullopt);
    EXPECT_EQ(_version_depuis_texte("abc.def"), std::nullopt);
    EXPECT_EQ(_version_depuis_texte("99999999999.1"), std::nullopt);
    EXPECT_TRUE(_rosetta_depuis_sortie("1\n"));
    EXPECT_TRUE(_rosetta_depuis_sortie(" 1 "));
    EXPECT_FALSE(_rosetta_depuis_sortie("0\n"));
    EXPECT_FALSE(_rosetta_depuis_sortie(""));
}

TEST(Macos, MemoDesAutorisations) {
    HorlogeEssai horloge;
    int requetes = 0;
    long statut = 3;
    bool echoue = false;
    std::vector<std::string> constantes;
    Autorisations memo(
        [&](const std::string& c) -> long {
            ++requetes;
            constantes.push_back(c);
            if (echoue) throw ErreurOS("AVFoundation illisible (" + c + ")");
            return statut;
        },
        horloge);

    EXPECT_EQ(memo.lire("video"), "accordee");
    horloge.avancer(1.9);
    EXPECT_EQ(memo.lire("video"), "accordee");
    EXPECT_EQ(requetes, 1);
    horloge.avancer(0.1);  // 2.0 s after the reading
    statut = 2;
    EXPECT_EQ(memo.lire("video"), "refusee");
    EXPECT_EQ(requetes, 2);
    EXPECT_EQ(memo.lire("screen"), std::nullopt);
    EXPECT_EQ(memo.lire("Video"), std::nullopt);
    EXPECT_EQ(requetes, 2);

    // A failed reading is none, remembered like any answer.
    echoue = true;
    EXPECT_EQ(memo.lire("audio"), std::nullopt);
    horloge.avancer(1.0);
    echoue = false;
    EXPECT_EQ(memo.lire("audio"), std::nullopt);
    EXPECT_EQ(requetes, 3);
    horloge.avancer(1.0);
    EXPECT_EQ(memo.lire("audio"), "refusee");
    EXPECT_EQ(requetes, 4);
    EXPECT_EQ(constantes, (std::vector<std::string>{"AVMediaTypeVideo", "AVMediaTypeVideo", "AVMediaTypeAudio",
                                                    "AVMediaTypeAudio"}));

    struct Cas {
        long statut;
        std::optional<std::string> etat;
    };
    const Cas cas[] = {{0, "non_demandee"}, {1, "restreinte"}, {2, "refusee"}, {3, "accordee"}, {4, std::nullopt}, {-1, std::nullopt}};
    for (const auto& c : cas) {
        horloge.avancer(5.0);
        statut = c.statut;
        const int avant = requetes;
        EXPECT_EQ(memo.lire("video"), c.etat) << c.statut;
        EXPECT_EQ(memo.lire("video"), c.etat) << c.statut;  // stored like any answer
        EXPECT_EQ(requetes, avant + 1);
    }
    // A clock that went back does not use the memo.
    horloge.avancer(-1.0);
    memo.lire("video");
    EXPECT_EQ(requetes, 11);
}
