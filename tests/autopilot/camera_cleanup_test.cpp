// Removing cameras from the saved projects, on real files of a temporary data folder: the raw
// rewrite that keeps every other member in place, the thumbnails still referred to by a kept
// plan, a clip or the caller, strict reads that fail the whole preparation, and the deletions.
#include <gtest/gtest.h>

#include "tests/vistrel/store_essai.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/autopilot/camera_cleanup.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel::autopilot {
namespace {

namespace fs = std::filesystem;
using journal::Niveau;

// A key made of one repeated digit.
std::string K(char c) { return std::string(64, c); }

// Replaces the "$1" … "$9" marks of a text by the keys K('1') … K('9').
std::string avec_cles(std::string t) {
    // Each search resumes where the key was just inserted; as a key holds no "$", the loop moves
    // on and ends. A "$" must be followed by its digit, since both characters are replaced.
    for (std::size_t i = t.find('$'); i != std::string::npos; i = t.find('$', i)) {
        t.replace(i, 2, K(t[i + 1]));
    }
    return t;
}

class NettoyageProjets : public essai::DossierDonnees {
protected:
    void TearDown() override {
        // The trace outlives a test while the functions given to it refer to that test's local
        // variables, so it is removed before anything else is taken down.
        transactions::essai::fixer_trace(nullptr);
        essai::DossierDonnees::TearDown();
    }
    fs::path projets() const { return dir / "projects"; }
    void projet(const std::string& nom, const std::string& texte) { ecrire(projets() / nom, avec_cles(texte)); }
    void catalogue(const std::string& texte) { ecrire(dir / "videos.json", avec_cles(texte)); }
    // A thumbnail file under each key.
    void miniatures(const std::string& chiffres) {
        // Each character of the text is one key: "18" creates two files, for K('1') and K('8').
        for (char c : chiffres) ecrire(chemin_apercu(K(c)), "jpeg");
    }
    // Gives back, in the order asked, the digits whose file still exists, so one string comparison
    // tells which thumbnails were kept and which were deleted.
    std::string presentes(const std::string& chiffres) const {
        std::string r;
        for (char c : chiffres)
            if (fs::exists(chemin_apercu(K(c)))) r += c;
        return r;
    }

    // Four projects and a catalogue; cam:1 leaves.
    void scene() {
        // The plan leaving here refers to 1 and 2; its empty reference and the 7 that is not an
        // object count for nothing. The kept plan holds 3. Members such as "zzz" or "inconnu_plan"
        // are there to be found again after the rewrite.
        projet("a.json", R"({"nom": "a", "zzz": {"x": [1, 2]}, "cameras": [
            {"camera_key": "cam:1", "veille_apercu": "$1", "divertissements": [{"apercu": "$2"}, {"apercu": ""}, 7]},
            {"camera_key": "cam:2", "inconnu_plan": true, "veille_apercu": "",
             "divertissements": [{"apercu": "$3", "autre": 1.5}]}], "fin": null})");
        // The same camera appears twice and both plans must go. The plan without a key matches no
        // camera, so it stays and keeps 4 in use.
        projet("b.json", R"({"cameras": [
            {"camera_key": "cam:1", "divertissements": [{"apercu": "$3"}, {"apercu": "$4"}]},
            {"nom": "sans clé", "veille_apercu": "$4"},
            {"camera_key": "cam:1", "veille_apercu": "$5"}], "reglages": {"plan_minimum_s": 5}})");
        // No plan of cam:1 here, so this project must not be among the rewritten ones, yet its
        // reference still counts.
        projet("c.json", R"({"cameras": [{"camera_key": "cam:2", "veille_apercu": "$6"}]})");
        projet("d.json", R"({"nom": "d", "cameras": [{"camera_key": "cam:1", "veille_apercu": "$7"}], "regie": {"pc": {}}})");
        // Not a .json file: had it been read as a project, the whole preparation would fail.
        ecrire(projets() / "notes.txt", "pas un projet");
        // Clips protect 5, and archived clips protect 7. The empty reference and the line that is
        // plain text are passed over.
        catalogue(R"({"dossier": "/v", "videos": [{"apercu": "$5"}, {"apercu": ""}, "ligne"], "renommage": null,
                      "archives": {"/ancien": [{"apercu": "$7"}]}})");
    }
    // What the three rewritten files must hold, byte for byte in the compact form.
    static std::vector<std::pair<std::string, std::string>> attendus() {
        return {
            {"a.json", avec_cles(R"({"nom": "a", "zzz": {"x": [1, 2]}, "cameras": [{"camera_key": "cam:2", )"
                                 R"("inconnu_plan": true, "veille_apercu": "", "divertissements": [{"apercu": "$3", )"
                                 R"("autre": 1.5}]}], "fin": null})")},
            {"b.json", avec_cles(R"({"cameras": [{"nom": "sans cl\u00e9", "veille_apercu": "$4"}], )"
                                 R"("reglages": {"plan_minimum_s": 5}})")},
            {"d.json", R"({"nom": "d", "cameras": [], "regie": {"pc": {}}})"},
        };
    }
};

TEST_F(NettoyageProjets, PreparationDUnRetrait) {
    scene();
    // The arguments are the cameras that leave, the extra thumbnails to consider, and those the
    // caller still uses.
    const Nettoyage n = preparer_nettoyage({"cam:1"}, {K('8')}, {K('2')});
    const auto att = attendus();
    // Documents come in file name order, and c.json is missing because nothing in it changes.
    ASSERT_EQ(n.documents.size(), att.size());
    for (std::size_t i = 0; i < att.size(); ++i) {
        EXPECT_EQ(n.documents[i].first, projets() / att[i].first);
        EXPECT_EQ(ecrire_json(n.documents[i].second), att[i].second);
    }
    // 1: only the removed plan; 8: the caller's candidate. 2 is kept by the caller, 3 by a kept
    // plan of another file, 4 by a kept plan of the same file, 5 by a clip, 7 by an archived
    // clip.
    EXPECT_EQ(n.orphelins, (References{K('1'), K('8')}));
    // Nothing written.
    EXPECT_EQ(lire(projets() / "d.json"), avec_cles(R"({"nom": "d", "cameras": [{"camera_key": "cam:1", "veille_apercu": "$7"}], "regie": {"pc": {}}})"));
}

TEST_F(NettoyageProjets, SansCatalogueLesClipsNeProtegentRien) {
    scene();
    fs::remove(dir / "videos.json");
    // 5 and 7 lose the clips that held them, and 2 is no longer kept by the caller. 3 and 4 remain
    // in use by plans that stay.
    EXPECT_EQ(preparer_nettoyage({"cam:1"}).orphelins, (References{K('1'), K('2'), K('5'), K('7')}));
}

TEST_F(NettoyageProjets, SansCleAucunDocument) {
    scene();
    // With no camera leaving, only the candidates are judged: 1 and 3 are used by plans, 5 by a
    // clip, and 9 is both candidate and kept, where kept wins. Only 8 is left.
    const Nettoyage n = preparer_nettoyage({}, {K('1'), K('3'), K('5'), K('8'), K('9')}, {K('9')});
    EXPECT_TRUE(n.documents.empty());
    EXPECT_EQ(n.orphelins, (References{K('8')}));
    EXPECT_TRUE(preparer_nettoyage({"cam:404"}).documents.empty());
}

TEST_F(NettoyageProjets, DossierSansProjet) {
    // A missing projects folder and a missing catalogue count as empty, not as read errors, so the
    // candidate has nobody to protect it.
    const Nettoyage n = preparer_nettoyage({"cam:1"}, {K('1')});
    EXPECT_TRUE(n.documents.empty());
    EXPECT_EQ(n.orphelins, References{K('1')});
}

TEST_F(NettoyageProjets, FichiersIllisiblesToutEchoue) {
    struct Cas {
        const char* fichier;
        const char* contenu;
        const char* message;  // "" : the read or parse error itself, whatever its text
    };
    // Broken JSON, a wrong type at the root, and null, a number or a boolean where a list is
    // expected all fail. Guessing "no reference" from such a file could delete a thumbnail that it
    // still uses.
    const std::vector<Cas> cas = {
        {"videos.json", "{\"videos\": [", ""},
        {"videos.json", "[]", ""},
        {"videos.json", "{\"archives\": []}", ""},
        {"videos.json", "{\"videos\": 3}", ""},
        {"videos.json", "{\"archives\": {\"/a\": null}}", ""},
        {"projects/x.json", "{\"cameras\": [", ""},
        {"projects/x.json", "[]", "Projet illisible : x.json"},
        {"projects/x.json", "{\"cameras\": {}}", "Projet illisible : x.json"},
        {"projects/x.json", "{\"nom\": \"x\"}", "Projet illisible : x.json"},
        {"projects/x.json", "{\"cameras\": [{\"camera_key\": \"cam:1\"}, 3]}", "Caméra illisible dans x.json"},
        {"projects/x.json", "{\"cameras\": [{\"camera_key\": \"cam:2\", \"divertissements\": null}]}", ""},
        {"projects/x.json", "{\"cameras\": [{\"camera_key\": \"cam:2\", \"divertissements\": 4}]}", ""},
        {"projects/x.json", "{\"cameras\": [{\"camera_key\": \"cam:2\", \"divertissements\": true}]}", ""},
        {"projects/x.json", "{\"cameras\": [{\"camera_key\": \"cam:2\", \"veille_apercu\": [1]}]}", ""},
        {"projects/x.json", "{\"cameras\": [{\"divertissements\": [{\"apercu\": {\"a\": 1}}]}]}", ""},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(std::string(c.fichier) + " " + c.contenu);
        // Start from nothing for each case, so that a damaged file from the previous one cannot
        // cause the failure.
        fs::remove_all(projets());
        fs::remove(dir / "videos.json");
        // A file that would be rewritten, beside the damaged one.
        projet("a.json", R"({"cameras": [{"camera_key": "cam:1", "veille_apercu": "$1"}]})");
        ecrire(dir / c.fichier, c.contenu);
        // The empty set matters as much: with no camera to remove, the projects are still read to
        // judge the candidate, and a damaged one must stop that too.
        for (const std::set<std::string>& cles : {std::set<std::string>{"cam:1"}, std::set<std::string>{}}) {
            try {
                preparer_nettoyage(cles, {K('1')});
                // Reached only when no exception was thrown; an exception outside the Erreur
                // family is not caught below and fails the test as well.
                ADD_FAILURE() << "préparation acceptée";
            } catch (const Erreur& e) {
                // An empty message stops at its closing zero, so for those cases the type of the
                // error is enough.
                if (*c.message) {
                    EXPECT_STREQ(e.what(), c.message);
                }
            }
        }
    }
}

TEST_F(NettoyageProjets, FormesTolerees) {
    // Text or an object in place of a list is accepted but yields no reference. The "$2" under "m"
    // therefore does not protect 2, nor does the "$1" under "k" in the archives protect 1.
    projet("x.json", R"({"cameras": [{"camera_key": "cam:2", "divertissements": "texte"},
        {"camera_key": "cam:3", "divertissements": {"m": {"apercu": "$2"}}, "veille_apercu": []},
        {"camera_key": "cam:1", "veille_apercu": "$1"}]})");
    catalogue(R"({"videos": "texte", "archives": {"/a": {"k": {"apercu": "$1"}}, "/b": "x"}})");
    const Nettoyage n = preparer_nettoyage({"cam:1"}, {K('2')});
    ASSERT_EQ(n.documents.size(), 1u);
    EXPECT_EQ(n.documents[0].second["cameras"].size(), 2u);
    EXPECT_EQ(n.orphelins, (References{K('1'), K('2')}));
}

TEST(ApercusCamera, References) {
    // Values that are empty or zero in any JSON type mean no thumbnail, and entries that are not
    // objects are skipped. The number 5 becomes the text "5", and "$2", present twice, is returned
    // once.
    const Json plan = lire_json(avec_cles(R"({"veille_apercu": "$1", "divertissements": [{"apercu": "$2"},
        {"apercu": null}, {"apercu": false}, {"apercu": 0}, {"apercu": ""}, {"apercu": []}, {"apercu": {}},
        "x", 4, null, {"apercu": 5}, {"pas": 1}, {"apercu": "$2"}]})"));
    EXPECT_EQ(apercus_camera(plan), (References{K('1'), K('2'), "5"}));
    EXPECT_EQ(apercus_camera(Json::object()), References{});
    EXPECT_EQ(apercus_camera(lire_json(R"({"veille_apercu": 0.0, "divertissements": []})")), References{});
    // A plan that is not an object, a null list and a list with content as a reference are type
    // errors: they could hide a reference in use.
    EXPECT_THROW(apercus_camera(Json::array()), ErreurType);
    EXPECT_THROW(apercus_camera(lire_json(R"({"divertissements": null})")), ErreurType);
    EXPECT_THROW(apercus_camera(lire_json(R"({"divertissements": [{"apercu": ["a"]}]})")), ErreurType);
}

TEST(ApercusCamera, DUnProjetEnMemoire) {
    EXPECT_EQ(apercus_projet(Projet("vide")), References{});
    Projet p("essai");
    for (int i = 1; i <= 2; ++i) {
        auto plan = std::make_shared<PlanCamera>();
        plan->camera_key = "cam:" + std::to_string(i);
        plan->veille_apercu = i == 1 ? K('1') : "";
        // The first plan uses 1 and 2, the second 2 and 3; the shared 2 must come out once in the
        // project's set.
        for (char c : std::string(i == 1 ? "2" : "23")) {
            auto d = std::make_shared<Divertissement>();
            d->camera_key = plan->camera_key;
            d->apercu = K(c);
            plan->divertissements.push_back(d);
        }
        // A diversion left at its defaults has no thumbnail and must add no empty reference.
        plan->divertissements.push_back(std::make_shared<Divertissement>());
        p.cameras.push_back(plan);
    }
    EXPECT_EQ(apercus_projet(p), (References{K('1'), K('2'), K('3')}));
    // The same references as from the stored plan.
    EXPECT_EQ(apercus_camera(p.cameras[0]->to_dict()), (References{K('1'), K('2')}));
}

TEST_F(NettoyageProjets, NettoyerEcritPuisSupprime) {
    scene();
    miniatures("12345678");
    std::vector<std::string> phases;
    transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& p) {
        // For a "phase" event, the path argument carries the name of the phase instead of a file.
        if (ev == "phase") phases.push_back(p.string());
    });
    // 9 has no file: already gone is fine.
    nettoyer_projets({"cam:1"}, {K('8'), K('9')}, {K('2')});
    // One single "termine" for three rewritten projects: they go through one grouped write, not
    // three separate ones.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "termine"), 1);
    // Read and written again before comparing, so the layout chosen for the stored file does not
    // matter while member order still does.
    for (const auto& [nom, texte] : attendus()) EXPECT_EQ(ecrire_json(lire_json(lire(projets() / nom))), texte) << nom;
    EXPECT_EQ(lire(projets() / "c.json"), avec_cles(R"({"cameras": [{"camera_key": "cam:2", "veille_apercu": "$6"}]})"));
    // Only 1 and 8 are gone. The 2 stays because the caller keeps it, the 6 because c.json was
    // never concerned.
    EXPECT_EQ(presentes("12345678"), "234567");
}

TEST_F(NettoyageProjets, RienARecrirePasDEcritureGroupee) {
    scene();
    miniatures("18");
    bool ecriture = false;
    // Any event at all sets the flag, so the check below proves that no grouped write was even
    // begun. The deletion of 8 happens all the same.
    transactions::essai::fixer_trace([&](std::string_view, const fs::path&) { ecriture = true; });
    nettoyer_projets({"cam:404"}, {K('8'), K('1')});
    EXPECT_FALSE(ecriture);
    // 1 is still used by cam:1 of a.json.
    EXPECT_EQ(presentes("18"), "1");
}

TEST_F(NettoyageProjets, EcritureGroupeeEchoueRienNestSupprime) {
    scene();
    miniatures("18");
    const std::string avant = lire(projets() / "a.json");
    transactions::essai::fixer_trace([](std::string_view ev, const fs::path& p) {
        // Breaks the grouped write once it has reached its targets, after the preparation has
        // succeeded. The first project must read as before.
        if (ev == "phase" && p == "cible-1") throw ErreurOS("disque plein");
    });
    EXPECT_THROW(nettoyer_projets({"cam:1"}, {K('8')}), ErreurOS);
    EXPECT_EQ(lire(projets() / "a.json"), avant);
    // Thumbnails are deleted after the projects are written. In the other order, a failed write
    // would leave plans that refer to files already gone.
    EXPECT_EQ(presentes("18"), "18");
}

TEST_F(NettoyageProjets, ReferenceQuiNEstPasUneCle) {
    // A number stored by hand in a removed plan, and texts on both sides of the keys' order.
    projet("x.json", R"({"cameras": [{"camera_key": "cam:1", "veille_apercu": 5, "divertissements": [{"apercu": "$1"}]}]})");
    miniatures("18");
    // References are handled in the order of their text: "0 pas…", 1, "5", 8, then "pas…". Both
    // real keys are deleted although bad references come before them, so a bad one is skipped with
    // a warning and does not stop the rest.
    nettoyer_projets({"cam:1"}, {"0 pas une clé", K('8'), "pas une clé\n"});
    EXPECT_EQ(presentes("18"), "");
    EXPECT_EQ(lire_json(lire(projets() / "x.json")), lire_json(R"({"cameras": []})"));
    const auto avis = journal->messages("vistrel.autopilot.camera_cleanup", Niveau::WARNING);
    // The line break is written as a visible \n in the message, which keeps each warning on a
    // single line.
    EXPECT_EQ(avis, (std::vector<std::string>{"Référence de miniature ignorée (pas une clé) : 0 pas une clé",
                                              "Référence de miniature ignorée (pas une clé) : 5",
                                              "Référence de miniature ignorée (pas une clé) : pas une clé\\n"}));
}

TEST_F(NettoyageProjets, SuppressionImpossibleArreteEtSignale) {
    projet("x.json", R"({"cameras": []})");
    miniatures("79");
    // A folder in a thumbnail's place, even empty, is not removed as a file; what comes after
    // it stays for a later clean-up.
    fs::create_directories(chemin_apercu(K('8')));
    EXPECT_THROW(nettoyer_projets({}, {K('7'), K('8'), K('9')}), ErreurOS);
    EXPECT_TRUE(fs::is_directory(chemin_apercu(K('8'))));
    // Keys are taken in order: 7 was deleted before the failure on 8, and 9 was never reached.
    EXPECT_EQ(presentes("79"), "9");
}

}  // namespace
}  // namespace vistrel::autopilot
