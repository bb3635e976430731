/*
 * Checks which file names are accepted for videos, and which files in a folder count as videos.
 * The name rules run over tables of JSON values, so numbers and null are tried beside strings. The
 * path, signature and inventory rules run on a real temporary tree, where links, folders and other
 * extensions lie beside the good files. Refusals are compared by exact message, so rewording one
 * in the library fails here too.
 */
#include "vistrel/videos/fichiers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::videos;
namespace fs = std::filesystem;

namespace {

// Files put in racine_ but not under dossier_ stand for what lies outside the videos folder.
class Dossier : public ::testing::Test {
protected:
    void SetUp() override {
        char modele[] = "/tmp/vistrel-fichiers-XXXXXX";
        // mkdtemp fills in the X's in place, hence the writable array. canonical removes links
        // from the temporary path, so expected paths are built on a resolved root.
        racine_ = fs::canonical(::mkdtemp(modele));
        dossier_ = racine_ / "videos";
        fs::create_directories(dossier_);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure without throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(racine_, ec);
    }
    fs::path ecrire(const fs::path& p, const std::string& contenu = "x") {
        // The unnamed stream is closed at the end of the statement, so the content is on file
        // before the path is returned.
        std::ofstream(p) << contenu;
        return p;
    }
    fs::path racine_, dossier_;
};

// An accepted name must come back unchanged, so a silent correction counts as a failure. An
// exception of another type passes through and fails the test.
bool valide(const Json& nom) {
    try {
        const std::string rendu = nom_valide(nom);
        return rendu == nom.get<std::string>();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "Nom de fichier invalide");
        return false;
    }
}

}  // namespace

TEST(RegleDesNoms, NomValide) {
    const std::string n150(150, 'a');
    // The limit is 150 characters, not bytes: 149 letters plus "é" make 151 bytes in UTF-8 and
    // still pass. Reserved device names are refused in either case and with an extension, but not
    // as part of a longer word such as "console" or "com10".
    for (const auto& [nom, attendu] : std::vector<std::pair<Json, bool>>{
             {"Messe 26:09", false}, {"Quoi ?", false}, {" clip", false}, {"clip ", false}, {"clip\u00a0", false},
             {"clip.", false}, {".clip", false}, {n150, true}, {n150 + "a", false},
             {std::string(149, 'a') + "é", true}, {std::string(150, 'a') + "é", false},
             {"con", false}, {"CON", false}, {"nul.mp4", false}, {"Com0", false}, {"lpt9.txt", false},
             {"console", true}, {"icon", true}, {"com10", true}, {"lpt", true}, {"a\tb", false}, {"a\nb", false},
             {"a/b", false}, {"a\\b", false}, {"a*b", false}, {"a\"b", false}, {"a<b", false}, {"a|b", false},
             {"Vidéo d’été — 2", true}, {"", false}, {3, false}, {nullptr, false}}) {
        EXPECT_EQ(valide(nom), attendu) << nom.dump();
    }
}

TEST(RegleDesNoms, NomRelu) {
    // Reading back a name is looser than choosing one: colons, outer spaces, "con" and 300 letters
    // pass, but a video extension is required. The explicit length 7 keeps the NUL byte inside the
    // string, which would otherwise end at "a".
    for (const auto& [nom, attendu] : std::vector<std::pair<Json, bool>>{
             {"Messe 26:09.mp4", true}, {"Quoi ?.mov", true}, {"CLIP.MP4", true}, {" espace .mkv", true},
             {"con.avi", true}, {std::string(300, 'a') + ".webm", true}, {"clip.txt", false}, {"clip", false},
             {".clip.mp4", false}, {"a/b.mp4", false}, {"/x.mp4", false}, {"..", false}, {".", false},
             {std::string("a\0b.mp4", 7), false}, {"clip.", false}, {".mp4", false}, {3, false}, {nullptr, false}}) {
        const auto r = nom_relu(nom);
        EXPECT_EQ(r.has_value(), attendu) << nom.dump();
        if (r) {
            EXPECT_EQ(*r, nom.get<std::string>());
        }
    }
}

TEST(RegleDesNoms, Extensions) {
    // The last dot decides and the result is lower-cased. A name that merely starts with a dot has
    // no extension.
    EXPECT_EQ(extension_de("a.b.mp4"), ".mp4");
    EXPECT_EQ(extension_de("A.MKV"), ".mkv");
    EXPECT_EQ(extension_de("clip."), "");
    EXPECT_EQ(extension_de(".mp4"), "");
    EXPECT_EQ(extension_de("clip"), "");
    EXPECT_TRUE(extension_video("x.MOV"));
    EXPECT_FALSE(extension_video("x.mpg"));
}

TEST_F(Dossier, Signature) {
    const fs::path vide = ecrire(dossier_ / "vide.mp4", "");
    struct stat st {};
    ASSERT_EQ(::stat(vide.c_str(), &st), 0);
    const Signature s = signature(vide);
    EXPECT_EQ(s[0], 0);
    // The signature is the size, then the modification time in nanoseconds; the seconds are
    // widened first because the product needs 64 bits.
    EXPECT_EQ(s[1], std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    EXPECT_EQ(signature_json(s), Json::array({0, s[1]}));
    const fs::path cible = ecrire(racine_ / "cible.mp4", "12345");
    fs::create_symlink(cible, dossier_ / "lien.mp4");
    EXPECT_EQ(signature(dossier_ / "lien.mp4"), signature(cible)) << "links followed";
    EXPECT_THROW(signature(dossier_ / "absent.mp4"), ErreurFichierIntrouvable);
}

TEST_F(Dossier, ResteDansLeNuage) {
    const fs::path f = ecrire(dossier_ / "local.mp4");
    EXPECT_FALSE(reste_dans_le_nuage(f)) << "no status flags on Linux";
    EXPECT_FALSE(reste_dans_le_nuage(dossier_ / "absent.mp4"));
    // The flag is looked for as one bit among others: SF_DATALESS with bit 1 set still counts, bit
    // 1 alone does not.
    EXPECT_TRUE(reste_dans_le_nuage(f, [](const fs::path&) { return std::optional<std::uint32_t>(SF_DATALESS | 1); }));
    EXPECT_FALSE(reste_dans_le_nuage(f, [](const fs::path&) { return std::optional<std::uint32_t>(1); }));
    // A failure to read the flags is swallowed and answered as false.
    EXPECT_FALSE(reste_dans_le_nuage(f, [](const fs::path&) -> std::optional<std::uint32_t> {
        throw ErreurOS("[Errno 5] Input/output error", 5);
    }));
}

TEST_F(Dossier, CheminFichier) {
    ecrire(dossier_ / "x.mp4");
    ecrire(dossier_ / "x.txt");
    fs::create_directories(dossier_ / "sub");
    ecrire(dossier_ / "sub" / "x.mp4");
    fs::create_directories(racine_ / "other");
    ecrire(racine_ / "other" / "x.mp4");
    fs::create_directories(dossier_ / "dossier.mp4");
    fs::create_symlink(dossier_ / "x.mp4", dossier_ / "lien.mp4");
    fs::create_symlink(dossier_, racine_ / "par-lien");
    // True means refused with the expected message; an accepted path gives false, and any other
    // exception escapes.
    auto refuse = [&](const fs::path& d, const std::string& nom) {
        try {
            chemin_video(d, nom);
            return false;
        } catch (const ErreurValeur& e) {
            EXPECT_STREQ(e.what(), "Fichier absent ou chemin non autorisé");
            return true;
        }
    };
    EXPECT_EQ(chemin_video(dossier_, "x.mp4"), dossier_ / "x.mp4");
    EXPECT_EQ(chemin_video(dossier_, "../videos/x.mp4"), dossier_ / "../videos/x.mp4") << "the joined path, .. kept";
    EXPECT_EQ(chemin_video(dossier_, (dossier_ / "x.mp4").string()), dossier_ / "x.mp4");
    EXPECT_EQ(chemin_video(racine_ / "par-lien", "x.mp4"), racine_ / "par-lien" / "x.mp4")
        << "a folder reached through a link is compared once resolved";
    // The link is refused even though its target is a valid file of the same folder.
    EXPECT_TRUE(refuse(dossier_, "lien.mp4"));
    EXPECT_TRUE(refuse(dossier_, "sub/x.mp4"));
    EXPECT_TRUE(refuse(dossier_, "../other/x.mp4"));
    EXPECT_TRUE(refuse(dossier_, "dossier.mp4"));
    EXPECT_TRUE(refuse(dossier_, "x.txt"));
    EXPECT_TRUE(refuse(dossier_, "absent.mp4"));
    // The relative form leads to the same existing folder, so it is the form of the path that is
    // refused.
    EXPECT_TRUE(refuse(fs::relative(dossier_), "x.mp4"));
    // A folder whose path runs through a file or a loop of links holds nothing: absent files.
    fs::create_symlink(racine_ / "boucle", racine_ / "boucle");
    EXPECT_TRUE(refuse(dossier_ / "x.mp4", "x.mp4"));
    EXPECT_TRUE(refuse(dossier_ / "x.mp4" / "plus-bas", "x.mp4"));
    EXPECT_TRUE(refuse(racine_ / "boucle", "x.mp4"));
}

TEST_F(Dossier, Inventorier) {
    EXPECT_TRUE(inventorier(dossier_).empty());
    ecrire(dossier_ / "a.mp4", "aa");
    ecrire(dossier_ / "A.MKV", "AAA");
    ecrire(dossier_ / ".cache.mp4");
    ecrire(dossier_ / "notes.txt");
    fs::create_directories(dossier_ / "sous.mp4");
    fs::create_symlink(dossier_ / "a.mp4", dossier_ / "lien.mp4");
    const auto liste = inventorier(dossier_);
    // Hidden files, other extensions, folders and links are left out, which leaves two of the six
    // entries.
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste.at("a.mp4")[0], 2);
    EXPECT_EQ(liste.at("A.MKV")[0], 3);
    // A missing folder is an error, unlike the empty folder above, so the two cannot be confused.
    EXPECT_THROW(inventorier(dossier_ / "absent"), ErreurOS);
}
