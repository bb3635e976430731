/*
 * Checks how vistrel_layout locates things on disk: the repository and data folder, media and face
 * packs left in older places, bundled models and their exports, Windows long paths, and a
 * listening engine. The Layout fixture builds a small tree under the temporary folder, and tests
 * add files to it step by step to show which location wins. Lookups differ when nothing is found:
 * the resource functions hand back the caller's value, while the bundled ones throw if a models
 * folder is set.
 */
#include "vistrel_layout/layout.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/pairs/variable_environnement.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace fs = std::filesystem;
using namespace vistrel_layout;

namespace {

using essai::Variable;

// Gives each test an empty source layout and removes it afterwards. The process id in the folder
// name keeps test processes running at the same time apart.
class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("vistrel-layout-" + std::to_string(::getpid()));
        // Clears what an interrupted run with the same process id may have left, which would
        // otherwise decide some lookups.
        fs::remove_all(base);
        repo = base / "depot";
        // Both folder names matter: source_layout recognises the layout by them, and the tests
        // rename one or the other to make it fail.
        root = repo / "Tessarine Studio" / "Fichiers";
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(base); }
    // Creates the parent folders too; the content is irrelevant because the lookups are checked by
    // path alone.
    void toucher(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    fs::path base, repo, root;
};

TEST_F(Layout, DispositionSourceParLesNomsSeuls) {
    Variable v("VISTREL_DATA_DIR", nullptr);
    EXPECT_TRUE(source_layout(root));
    EXPECT_EQ(data_dir(root), root / "donnees");
    EXPECT_EQ(repository(root), repo);
    // One path has the wrong parent name, the other differs only by a lower-case "f". For both,
    // repository falls back to the plain parent folder and the data folder is no longer the one
    // beside the code.
    for (fs::path autre : {base / "Autre" / "Fichiers", repo / "Tessarine Studio" / "fichiers"}) {
        EXPECT_FALSE(source_layout(autre));
        EXPECT_EQ(repository(autre), autre.parent_path());
        EXPECT_NE(data_dir(autre), autre / "donnees");
    }
}

TEST_F(Layout, VariableDuDossierDeDonnees) {
    {
        Variable v("VISTREL_DATA_DIR", "");
        EXPECT_EQ(data_dir(root), root / "donnees") << "vide = absente";
    }
    {
        Variable v("VISTREL_DATA_DIR", "relatif/donnees");
        // A relative value comes back as written, not joined to root.
        EXPECT_EQ(data_dir(root), fs::path("relatif/donnees"));
    }
}

TEST_F(Layout, CheminsDeMediasDesAnciennesDispositions) {
    Variable v("VISTREL_DATA_DIR", nullptr);
    // The copies are added from the lowest priority to the highest, and each new one must take
    // over: repository/logiciel, then root/donnees, then root itself. Creating them in the
    // opposite order would prove nothing about precedence.
    toucher(repo / "logiciel" / "captures" / "clip.mp4");
    EXPECT_EQ(resource_path("captures/clip.mp4", root), (repo / "logiciel" / "captures" / "clip.mp4").string());
    toucher(root / "donnees" / "captures" / "clip.mp4");
    EXPECT_EQ(resource_path("captures/clip.mp4", root), (root / "donnees" / "captures" / "clip.mp4").string());
    toucher(root / "captures" / "clip.mp4");
    EXPECT_EQ(resource_path("captures/clip.mp4", root), (root / "captures" / "clip.mp4").string());
    // An absolute path below repository/logiciel that moved is found again under root.
    toucher(root / "assets" / "demo.mp4");
    // Nothing exists at this old path; only the part after "logiciel" is used to find the file
    // under root.
    std::string ancien = (repo / "logiciel" / "assets" / "demo.mp4").string();
    EXPECT_EQ(resource_path(ancien, root), (root / "assets" / "demo.mp4").string());
    EXPECT_EQ(resource_path("/ailleurs/clip.mp4", root), "/ailleurs/clip.mp4");
    EXPECT_EQ(resource_path("rien.mp4", root), "rien.mp4");
    // Installed: always the caller's own value.
    EXPECT_EQ(resource_path("captures/clip.mp4", base / "installe"), "captures/clip.mp4");
}

TEST_F(Layout, DossiersDeRessources) {
    // A face pack is a folder: found in the same places as a file, never a file of that name.
    toucher(repo / "insightface" / "models" / "buffalo_sc" / "det.onnx");
    EXPECT_EQ(resource_dir("insightface/models/buffalo_sc", root),
              (repo / "insightface" / "models" / "buffalo_sc").string());
    toucher(root / "insightface" / "models" / "buffalo_sc" / "det.onnx");
    EXPECT_EQ(resource_dir("insightface/models/buffalo_sc", root),
              (root / "insightface" / "models" / "buffalo_sc").string());
    // The two lookups do not overlap: resource_path ignores a folder and resource_dir ignores a
    // file, each returning its argument unchanged.
    EXPECT_EQ(resource_path("insightface/models/buffalo_sc", root), "insightface/models/buffalo_sc");
    EXPECT_EQ(resource_dir("insightface/models/buffalo_sc/det.onnx", root), "insightface/models/buffalo_sc/det.onnx");
    EXPECT_EQ(resource_dir("insightface/models/buffalo_sc", base / "installe"), "insightface/models/buffalo_sc");
}

TEST_F(Layout, ModelesLivres) {
    fs::path modeles = base / "modeles";
    toucher(modeles / "yolo26s.torchscript");
    toucher(base / "dehors.pt");
    // The link sits inside the models folder but resolves outside it, so it must be refused with
    // the same message as a missing file.
    fs::create_symlink(base / "dehors.pt", modeles / "fuite.pt");
    Variable v("VISTREL_BUNDLED_MODELS", modeles.c_str());
    // Only the last part of the requested name counts: "sous/dossier/" is dropped. The result is
    // in canonical form, hence fs::canonical on the expected side, as the temporary folder may
    // itself be reached through a link.
    EXPECT_EQ(bundled_model("sous/dossier/yolo26s.torchscript"), (fs::canonical(modeles) / "yolo26s.torchscript").string());
    for (const char* nom : {"absent.pt", "fuite.pt"}) {
        try {
            bundled_model(nom);
            ADD_FAILURE() << nom;
        } catch (const vistrel::ErreurFichierIntrouvable& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Modèle manquant dans l’installation : ") + nom + ". Réinstallez le logiciel fourni par le vendeur.");
        }
    }
    fs::path pack = modeles / "insightface" / "models" / "buffalo_sc";
    toucher(pack / "det.onnx");
    // A pack holding only det.onnx is incomplete; adding rec.onnx makes it acceptable.
    EXPECT_THROW(bundled_face_root("buffalo_sc"), vistrel::ErreurFichierIntrouvable);
    toucher(pack / "rec.onnx");
    auto r = bundled_face_root("buffalo_sc");
    // The root is the "insightface" folder, two levels above the pack, not the pack itself.
    EXPECT_EQ(r.at("root"), (fs::canonical(modeles) / "insightface").string());
    EXPECT_THROW(bundled_face_root("../../.."), vistrel::ErreurFichierIntrouvable);
}

// A ".pt" name is looked up as its TorchScript export, then its ONNX one; nothing is fetched.
TEST_F(Layout, ExportsDesPoids) {
    Variable v("VISTREL_BUNDLED_MODELS", nullptr);
    const fs::path stem = base / "poids" / "osnet";
    // replace_extension changes the path in place, so it works on a copy. The ONNX file is created
    // first to show it is accepted alone, then the TorchScript one must take precedence.
    toucher(fs::path(stem).replace_extension(".onnx"));
    EXPECT_EQ(bundled_export(stem.string() + ".pt"), stem.string() + ".onnx");
    toucher(fs::path(stem).replace_extension(".torchscript"));
    EXPECT_EQ(bundled_export(stem.string() + ".pt"), stem.string() + ".torchscript");
    const std::string absent = (base / "poids" / "absent").string();
    struct Cas {
        std::string nom, message;
    };
    // A ".pt" request names both exports that were tried; a request already ending in
    // ".torchscript" names only itself.
    for (const Cas& c : {Cas{absent + ".pt", "Modèle introuvable : " + absent + ".torchscript ou " + absent + ".onnx (pour " +
                                                 absent + ".pt)"},
                         Cas{absent + ".torchscript", "Modèle introuvable : " + absent + ".torchscript"}}) {
        try {
            bundled_export(c.nom);
            ADD_FAILURE() << c.nom;
        } catch (const vistrel::ErreurFichierIntrouvable& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(Layout, ExportsDesPoidsInstalles) {
    fs::path modeles = base / "modeles";
    toucher(modeles / "osnet.onnx");
    Variable v("VISTREL_BUNDLED_MODELS", modeles.c_str());
    // With a models folder set, the caller's "ailleurs/" is ignored and the export is sought by
    // file name there.
    EXPECT_EQ(bundled_export("ailleurs/osnet.pt"), (fs::canonical(modeles) / "osnet.onnx").string());
    try {
        bundled_export("yolo26s.pt");
        ADD_FAILURE();
    } catch (const vistrel::ErreurFichierIntrouvable& e) {
        EXPECT_EQ(std::string(e.what()), "Modèle manquant dans l’installation : yolo26s.torchscript ou yolo26s.onnx. "
                                         "Réinstallez le logiciel fourni par le vendeur.");
    }
}

TEST_F(Layout, SansDossierDeModeles) {
    // An empty variable means no models folder: the face root is an empty result and a model name
    // passes through, even if no such file exists.
    Variable v("VISTREL_BUNDLED_MODELS", "");
    EXPECT_TRUE(bundled_face_root("buffalo_l").empty());
    EXPECT_EQ(bundled_model("absent.pt"), "absent.pt");
}

TEST(LayoutWindows, CheminsLongs) {
    struct Cas {
        std::string entree, sortie;
    };
    // The flag asks for the Windows rules on any host. ".." has to be resolved before the prefix
    // is added, because Windows does not normalise "\\?\" paths. A share takes the UNC form, and a
    // path already prefixed is left alone.
    for (auto& c : {Cas{"C:\\Users\\a\\..\\b", "\\\\?\\C:\\Users\\b"}, Cas{"\\\\serveur\\part\\x", "\\\\?\\UNC\\serveur\\part\\x"},
                    Cas{"\\\\?\\C:\\deja", "\\\\?\\C:\\deja"}}) {
        EXPECT_EQ(filesystem_path(c.entree, true).string(), c.sortie);
    }
    EXPECT_EQ(filesystem_path("/a/b", false).string(), "/a/b");
    EXPECT_EQ(filesystem_path("/a/b").string(), "/a/b");
}

TEST(LayoutSonde, MoteurEnMarche) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    const int port = ntohs(a.sin_port);
    // Nothing calls accept: a listening socket is enough to count as running, and closing it must
    // reverse the answer.
    EXPECT_TRUE(app_running(port));
    ::close(s);
    EXPECT_FALSE(app_running(port));
}

}  // namespace
