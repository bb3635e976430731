#include "vistrel/commun/processus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;

TEST(Processus, SortieCodeEtArgumentsSansShell) {
    auto r = executer_commande({"sh", "-c", "printf '%s' \"$1\"; echo err >&2; exit 3", "x", "a b; rm -rf /nope"}, 5);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.sortie, "a b; rm -rf /nope");
    EXPECT_EQ(r.erreurs, "err\n");
    EXPECT_FALSE(r.delai_depasse);
}

TEST(Processus, DelaiDepasseTueLaCommande) {
    auto r = executer_commande({"sleep", "30"}, 0.2);
    EXPECT_TRUE(r.delai_depasse);
    EXPECT_EQ(r.code, 128 + 9);
}

TEST(Processus, ProgrammeIntrouvable) {
    EXPECT_THROW(executer_commande({"vistrel-programme-absent"}, 1), ErreurFichierIntrouvable);
    EXPECT_THROW(executer_commande({}, 1), ErreurValeur);
}

TEST(Processus, PasDeStdinEtDossier) {
    auto r = executer_commande({"sh", "-c", "cat; pwd"}, 5, std::string("/tmp"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.sortie, "/tmp\n");
}

TEST(Processus, SeulsLesTroisFluxStandardPassent) {
    // A descriptor left inheritable (a lock taken by whoever started us) stays out of the child.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    auto r = executer_commande({"sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo ouvert || echo ferme"}, 5);
    ::close(fd);
    EXPECT_EQ(r.sortie, "ferme\n");
}

TEST(Processus, EnvironnementAjouteSurLHerite) {
    ::setenv("VISTREL_ESSAI_HERITE", "garde", 1);
    ::setenv("VISTREL_ESSAI_REMPLACE", "ancien", 1);
    auto r = executer_commande({"sh", "-c", "echo \"$VISTREL_ESSAI_HERITE $VISTREL_ESSAI_REMPLACE $VISTREL_ESSAI_NEUF\"; "
                                            "env | grep -c '^VISTREL_ESSAI_REMPLACE='"},
                               5, std::nullopt, 1 << 20, {{"VISTREL_ESSAI_REMPLACE", "nouveau"}, {"VISTREL_ESSAI_NEUF", "a=b"}});
    ::unsetenv("VISTREL_ESSAI_HERITE");
    ::unsetenv("VISTREL_ESSAI_REMPLACE");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.sortie, "garde nouveau a=b\n1\n");
}
