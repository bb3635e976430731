// The recording-folder check in folders of the test's own: the refusals, the probe that leaves
// nothing behind, a read-only mount made in a mount namespace of the test, and the online
// storage services recognised from a home folder and an environment the test gives.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <sched.h>

#include "pairs/espace_isole.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/dossiers.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;
using vistrel::dossiers::service_synchronise;
using vistrel::dossiers::verifier;

const std::string AVERTISSEMENT_FIN =
    " : l'enregistrement (plusieurs Go) serait envoyé en ligne PENDANT le direct, qui peut alors saccader. Préférez "
    "un dossier local, par exemple Vidéos.";

class Dossiers : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() /
               ("vistrel-dossiers-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        maison = base / "maison";
        fs::create_directories(maison);
        maison_env = std::make_unique<essai::Variable>("HOME", maison.c_str());
    }
    void TearDown() override {
        maison_env.reset();
        fs::remove_all(base);
    }
    fs::path creer(const fs::path& relatif) const {
        fs::create_directories(maison / relatif);
        return maison / relatif;
    }
    static Json refus(const std::string& raison) { return Json{{"ok", false}, {"raison", raison}}; }

    fs::path base, maison;
    std::unique_ptr<essai::Variable> maison_env;
};

TEST_F(Dossiers, RefusEtSondeQuiNeLaisseRien) {
    creer("Movies");
    std::ofstream(maison / "fichier.txt") << "x";
    struct Cas {
        std::string dossier;
        Json attendu;
    };
    const std::vector<Cas> cas = {
        {"", refus("dossier invalide")},
        {"   ", refus("dossier invalide")},
        {"Movies/Live", refus("dossier invalide")},
        {" " + maison.string(), refus("dossier invalide")},
        {maison.string() + " ", refus("dossier introuvable")},
        {(maison / "fichier.txt").string(), refus("dossier introuvable")},
        {(maison / "absent").string(), refus("dossier introuvable")},
        {"~/Movies", Json{{"ok", true}}},
        {(maison / "Movies").string(), Json{{"ok", true}}},
    };
    for (const auto& c : cas) EXPECT_EQ(verifier(c.dossier), c.attendu) << "« " << c.dossier << " »";
    EXPECT_FALSE(fs::exists(maison / "absent")) << "jamais créé";
    EXPECT_TRUE(fs::is_empty(maison / "Movies")) << "aucune sonde laissée";
}

// Root passes over permission bits: the folder is a read-only mount of the test's own.
TEST_F(Dossiers, MontageEnLectureSeule) {
    const fs::path d = creer("Lecture");
    const auto refus_espace = essai::dans_un_espace_isole([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", d.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
            GTEST_SKIP() << "montage refusé : " << std::strerror(errno);
        }
        EXPECT_EQ(verifier(d.string()), refus("écriture impossible dans ce dossier (Read-only file system)"));
    });
    if (refus_espace) GTEST_SKIP() << *refus_espace;
}

TEST_F(Dossiers, ServicesDeSynchronisation) {
    const std::map<std::string, std::string> vide;
    const fs::path onedrive = creer("OneDrive - Travail");
    const std::map<std::string, std::string> env = {{"OneDrive", ""}, {"OneDriveConsumer", onedrive.string()}};
    creer("Library/Mobile Documents/com~apple~CloudDocs/Documents");
    creer("Desktop/Live");
    fs::create_symlink(maison / "Library/Mobile Documents/com~apple~CloudDocs", creer("Movies") / "lien");
    struct Cas {
        fs::path chemin;
        std::optional<std::string> service;
    };
    const std::vector<Cas> cas = {
        // Under the iCloud container's Documents: test 1 comes before test 3.
        {creer("Library/Mobile Documents/com~apple~CloudDocs/Documents/Live"), "iCloud Drive"},
        {creer("Library/CloudStorage/GoogleDrive-x/Live"), "un stockage en ligne (OneDrive, Google Drive, Dropbox…)"},
        {creer("Documents/Live"), "iCloud (Bureau et Documents)"},
        {maison / "Desktop/Live", std::nullopt},  // no Desktop in the iCloud container
        {onedrive / "Live", "OneDrive"},
        {base / "Disque/DROPBOX/Live", "Dropbox"},
        {base / "Disque/Dropbox-archive", std::nullopt},
        {base / "Disque/Google Drive/Live", "Google Drive"},
        {base / "Disque/my drive/Dropbox", "Dropbox"},
        {base / "Disque/My Drive", "Google Drive"},
        {maison / "Movies/lien/Live", "iCloud Drive"},  // resolved first
        {maison / "Movies", std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(service_synchronise(c.chemin, maison, env), c.service) << c.chemin;
    EXPECT_EQ(service_synchronise(onedrive / "Live", maison, vide), std::nullopt);

    // Through the check: accepted, with the warning that names the service.
    const Json r = verifier("~/Documents/Live");
    EXPECT_EQ(r, (Json{{"ok", true}, {"avertissement", "Ce dossier est synchronisé par iCloud (Bureau et Documents)" +
                                                            AVERTISSEMENT_FIN}}));
    EXPECT_TRUE(fs::is_empty(maison / "Documents/Live"));
}

TEST(DossiersSous, ComposantParComposant) {
    EXPECT_TRUE(vistrel::dossiers::_sous("/a/b", "/a/b"));
    EXPECT_TRUE(vistrel::dossiers::_sous("/a/b/c", "/a/b/"));
    EXPECT_FALSE(vistrel::dossiers::_sous("/a/bc", "/a/b"));
    EXPECT_FALSE(vistrel::dossiers::_sous("/A/b", "/a/b"));
    EXPECT_FALSE(vistrel::dossiers::_sous("/a", "/a/b"));
}

}  // namespace
