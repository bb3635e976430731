// Project files in a temporary data folder: both ways of opening, the save that never leaves
// half a file nor replaces one it should not, the file names and the list.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "pairs/espace_isole.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot {
namespace {

using journal::Niveau;
using S = std::vector<std::string>;

// Each test works in a temporary data folder, with the log and the reported texts captured, so
// files, log lines and reports can be checked separately.
class FichiersProjet : public essai::DossierDonnees {
protected:
    fs::path projets() const { return dir / "projects"; }
    std::string illisible(const std::string& stem) const {
        return "Projet « " + stem + " » illisible";
    }
};

// The refusal's sentence, or "" when the open did not refuse.
std::string refus(const fs::path& p) {
    // The strict way of opening. Only the refusal is caught: a system error passes through and
    // fails the test, so it cannot be mistaken for a refusal.
    try {
        Projet::charger(p, true);
    } catch (const ProjetRefuse& e) {
        EXPECT_STREQ(e.nom_type(), "ValueError");
        return e.what();
    }
    return "";
}

const char* const ILLISIBLE = "Projet illisible ; le travail en cours est conservé";

// A missing file is an ordinary start for the tolerant open, which gives an empty project named
// after the file and logs nothing. The strict open refuses it, with a sentence of its own.
TEST_F(FichiersProjet, FichierAbsent) {
    const fs::path p = dir / "projects" / "salle.json";
    const Projet t = Projet::charger(p);
    EXPECT_EQ(t, Projet("salle"));
    EXPECT_TRUE(journal->vide());
    EXPECT_EQ(refus(p), "Projet introuvable");
    // Only the last extension is removed, so a dot inside the name survives.
    EXPECT_EQ(Projet::charger(dir / "a.b.json").nom, "a.b");
}

// Two kinds of bad content. Valid JSON of the wrong shape stays where it is; text that cannot be
// read (cut short, invalid UTF-8, empty) is renamed so that a later save cannot overwrite it.
TEST_F(FichiersProjet, ContenusQuiNeSontPasDesProjets) {
    struct Cas {
        const char* contenu;
        const char* nom_tolerant;
        bool mis_de_cote;
    };
    const std::vector<Cas> cas = {
        {"[]", "essai", false},
        {"null", "essai", false},
        {"{\"nom\": \"Gala\"}", "Gala", false},
        {"{\"cameras\": {}}", "essai", false},
        {"{\"cameras\": [", "essai", true},
        {"{\"nom\": \"\xff\xfe\", \"cameras\": []}", "essai", true},
        {"", "essai", true},
    };
    for (const auto& c : cas) {
        const fs::path p = projets() / "essai.json";
        // Empties the folder for each row, otherwise copies from the row before would shift the
        // numbering of the set-aside names.
        fs::remove_all(projets());
        ecrire(p, c.contenu);
        EXPECT_EQ(Projet::charger(p).nom, c.nom_tolerant) << c.contenu;
        EXPECT_EQ(fs::exists(p), !c.mis_de_cote) << c.contenu;
        EXPECT_EQ(fs::exists(projets() / "essai.json.corrompu"), c.mis_de_cote) << c.contenu;
        if (c.mis_de_cote) {
            // The copy keeps the original bytes, then the file is written again because the
            // tolerant open has just moved it away.
            EXPECT_EQ(lire(projets() / "essai.json.corrompu"), c.contenu);
            ecrire(p, c.contenu);
        }
        // The strict open refuses and sets a damaged file aside as well.
        EXPECT_EQ(refus(p), ILLISIBLE) << c.contenu;
        // The first copy still exists, so the second takes the suffix ".2" rather than replacing
        // it.
        EXPECT_EQ(fs::exists(projets() / "essai.json.corrompu.2"), c.mis_de_cote) << c.contenu;
    }
    const auto rapports = textes_crochet();
    ASSERT_FALSE(rapports.empty());
    // The first report already speaks of a file set aside, so the four well-formed rows before it
    // reported nothing.
    EXPECT_EQ(rapports[0].rfind(illisible("essai"), 0), 0u) << rapports[0];
    EXPECT_NE(rapports[0].find("fichier mis de côté dans essai.json.corrompu, on repart à vide"), std::string::npos);
}

// One tolerant and one strict open, on purpose: both set the file aside, warn in the log and
// report, and neither loses the copy made by the other.
TEST_F(FichiersProjet, DeuxCorruptionsGardentDeuxCopies) {
    const fs::path p = projets() / "gala.json";
    ecrire(p, "{abîmé une fois");
    EXPECT_TRUE(Projet::charger(p).cameras.empty());
    ecrire(p, "{abîmé deux fois");
    EXPECT_EQ(refus(p), ILLISIBLE);
    EXPECT_EQ(lire(projets() / "gala.json.corrompu"), "{abîmé une fois");
    EXPECT_EQ(lire(projets() / "gala.json.corrompu.2"), "{abîmé deux fois");
    EXPECT_EQ(textes_crochet().size(), 2u);
    EXPECT_EQ(journal->compter_contenant("Projet « gala » illisible (", Niveau::WARNING), 2);
}

// A name made of spaces counts as absent.
TEST_F(FichiersProjet, NomVideOuBlancPrendLeNomDuFichier) {
    ecrire(projets() / "sans nom.json", R"({"cameras": [], "nom": "   "})");
    EXPECT_EQ(Projet::charger(projets() / "sans nom.json", true).nom, "sans nom");
    // 70 characters are kept whole when the name is read from the file, whereas `chemin_projet`
    // cuts at 60 when it makes one.
    const std::string long_stem(70, 'n');
    ecrire(projets() / (long_stem + ".json"), R"({"cameras": []})");
    EXPECT_EQ(Projet::charger(projets() / (long_stem + ".json")).nom, long_stem);
}

TEST_F(FichiersProjet, EnregistrerEtRelire) {
    Projet p("Gala");
    auto plan = std::make_shared<PlanCamera>();
    plan->camera_key = plan->nom = "cam:1";
    plan->veille = Pose{0.25, 0.5, 0.125};
    auto z = std::make_shared<Zone>();
    z->id = 1;
    z->rang = 1;
    z->camera_key = "cam:1";
    z->name = "Scène";
    plan->zones.push_back(z);
    p.cameras.push_back(plan);
    p.dossier_videos = "/médias";
    const fs::path chemin = chemin_projet("Gala");
    EXPECT_EQ(chemin, projets() / "Gala.json");
    ASSERT_TRUE(p.enregistrer(chemin));
    const std::string texte = lire(chemin);
    // The file holds exactly the serialised project, with accents written as they are and not
    // escaped; reading it back strictly must give an equal project.
    EXPECT_EQ(texte, ecrire_json(p.to_dict(), FormeJson::fichier));
    EXPECT_NE(texte.find("\"dossier_videos\": \"/médias\""), std::string::npos);
    EXPECT_EQ(Projet::charger(chemin, true), p);
    struct stat st{};
    ASSERT_EQ(::stat(chemin.c_str(), &st), 0);
    // The mask drops the file type bits. Both the file and its folder are open to their owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(projets().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(textes_crochet().empty());
}

TEST_F(FichiersProjet, NouveauNeRemplaceJamaisUnFichier) {
    const fs::path p = projets() / "gala.json";
    ecrire(p, "ancien");
    // The second argument forbids replacing. The refusal must leave neither a changed file nor a
    // temporary one beside it, hence the listing of the folder.
    EXPECT_FALSE(Projet("Gala").enregistrer(p, true));
    EXPECT_EQ(lire(p), "ancien");
    EXPECT_EQ(noms(projets()), (S{"gala.json"}));
    EXPECT_EQ(journal->compter_contenant("Enregistrement du projet impossible : ", Niveau::ERROR), 1);
    ASSERT_EQ(textes_crochet().size(), 1u);
    EXPECT_EQ(textes_crochet()[0].rfind("Enregistrement du projet impossible : ", 0), 0u);
    // Without that argument the save replaces whatever is there, even text that is not a project.
    EXPECT_TRUE(Projet("Gala").enregistrer(p));
    EXPECT_EQ(Projet::charger(p, true).nom, "Gala");
    EXPECT_TRUE(Projet("Neuf").enregistrer(projets() / "neuf.json", true));
    EXPECT_EQ(Projet::charger(projets() / "neuf.json").nom, "Neuf");
}

TEST_F(FichiersProjet, EnregistrementRefuseLaisseLAncienEntier) {
    const fs::path p = projets() / "gala.json";
    ASSERT_TRUE(Projet("Avant").enregistrer(p));
    const std::string avant = lire(p);
    {
        // A file size limit refuses the write itself, as a full disk would.
        struct rlimit ancienne{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &ancienne), 0);
        // Going over the limit raises SIGXFSZ, which ends the process by default; ignored, it lets
        // the write return an error instead.
        const auto signal_avant = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit petite = ancienne;
        // Only the soft limit is lowered, so the process may raise it again afterwards. 64 bytes
        // are too few for the project's text.
        petite.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &petite), 0);
        const bool ecrit = Projet("Après").enregistrer(p);
        ::setrlimit(RLIMIT_FSIZE, &ancienne);
        // Limit and signal are put back before any check, since they hold for the whole process
        // and a failed check may itself have to write.
        std::signal(SIGXFSZ, signal_avant);
        EXPECT_FALSE(ecrit);
    }
    EXPECT_EQ(lire(p), avant);
    // No partial temporary file remains after the failed write.
    EXPECT_EQ(noms(projets()), (S{"gala.json"}));
    EXPECT_EQ(textes_crochet().size(), 1u);
    // A folder that cannot be made: logged, not reported.
    ecrire(dir / "plein", "un fichier");
    // The parent is a plain file, so no folder can be created there. The log count rises to 2
    // while the reports stay at 1.
    EXPECT_FALSE(Projet("x").enregistrer(dir / "plein" / "x.json"));
    EXPECT_EQ(journal->compter_contenant("Enregistrement du projet impossible : ", Niveau::ERROR), 2);
    EXPECT_EQ(textes_crochet().size(), 1u);
}

// Letters, digits, spaces, "_" and "-" are kept, in any script; dots, slashes and symbols go, so
// "../x" cannot leave the folder. Outer spaces are trimmed, and a name left empty becomes
// "projet".
TEST_F(FichiersProjet, CheminDuProjet) {
    struct Cas {
        Json nom;
        std::string stem;
    };
    // Removing a character does not join the spaces around it: "fêtes / 2" keeps two. The limit
    // counts 60 characters, and a number is taken as its text.
    const std::vector<Cas> cas = {
        {"Salle des fêtes / 2", "Salle des fêtes  2"},
        {"../x", "x"},
        {"...", "projet"},
        {"", "projet"},
        {nullptr, "projet"},
        {std::string(70, 'L'), std::string(60, 'L')},
        {"a\\b:c.d", "abcd"},
        {"  _Gala-2 ", "_Gala-2"},
        {"Ⅻ ٣ ½ 九", "Ⅻ ٣ ½ 九"},
        {"Émission ✨ n°1", "Émission  n1"},
        {42, "42"},
    };
    for (const auto& c : cas) {
        const fs::path p = chemin_projet(c.nom);
        EXPECT_EQ(p.filename().string(), c.stem + ".json") << c.nom;
        EXPECT_EQ(p.parent_path(), projets()) << c.nom;
    }
    // Nothing else in this test creates the folder: asking for a path is enough.
    EXPECT_TRUE(fs::is_directory(projets()));
}

TEST_F(FichiersProjet, ListeDesProjets) {
    // The folder does not exist yet, which is an empty list and not an error; the log is checked
    // at the end.
    EXPECT_TRUE(lister_projets().empty());
    for (const char* n : {"Zeta.json", "alpha.json", "b.json.corrompu", "notes.txt", "_travail.json", "c.json.x1y2.tmp",
                          "Émile.json", ".cache.json", "maj.JSON"})
        ecrire(projets() / n, "{}");
    S vus;
    for (const auto& p : lister_projets()) {
        EXPECT_EQ(p.parent_path(), projets());
        vus.push_back(p.filename().string());
    }
    // The order is that of the bytes: ".", then capitals, "_", small letters, and "É" last as its
    // first byte is above ASCII. The suffix is matched with its case, so "maj.JSON" is left out.
    EXPECT_EQ(vus, (S{".cache.json", "Zeta.json", "_travail.json", "alpha.json", "Émile.json"}));
    EXPECT_TRUE(journal->vide());
}

TEST_F(FichiersProjet, DossierImpossible) {
    ecrire(dir / "projects", "un fichier à la place du dossier");
    // The path is returned even though the folder could not be made; the failure shows up as a
    // warning, and listing it gives an empty list with a warning of its own.
    EXPECT_EQ(dossier_projets(), projets());
    EXPECT_EQ(journal->compter_contenant("Dossier des projets impossible à créer (", Niveau::WARNING), 1);
    EXPECT_TRUE(lister_projets().empty());
    EXPECT_EQ(journal->compter_contenant("Dossier des projets illisible (", Niveau::WARNING), 1);
}

TEST_F(FichiersProjet, ErreurDuSystemeAuTestDExistence) {
    ecrire(projets() / "fermé" / "p.json", "{}");
    ::chmod((projets() / "fermé").c_str(), 0);
    // Restores the permissions however the test is left, a skip or failed assertion included, so
    // that the temporary folder can be removed.
    struct Rouvrir {
        fs::path d;
        ~Rouvrir() { ::chmod(d.c_str(), 0700); }
    } rouvrir{projets() / "fermé"};
    // Root passes over the permissions: the loading runs without that power.
    const auto refus = essai::sans_passe_droits([&] {
        // Checks first that the closed folder really stops this account, without which the two
        // expectations below would mean nothing.
        ASSERT_NE(::access((projets() / "fermé" / "p.json").c_str(), F_OK), 0) << "les droits ne bornent pas ce compte";
        // Being unable to tell whether the file exists is not the same as its absence: even the
        // tolerant open throws, rather than starting an empty project over one that may be there.
        EXPECT_THROW(Projet::charger(projets() / "fermé" / "p.json"), ErreurOS);
        EXPECT_THROW(Projet::charger(projets() / "fermé" / "p.json", true), ErreurOS);
    });
    // A returned text says why the check could not run without root's power; the test is then
    // skipped, not passed.
    if (refus) GTEST_SKIP() << *refus;
}

}  // namespace
}  // namespace vistrel::autopilot
