#pragma once
// A child process for the tests of whole programs: environment, a stdin pipe, captured
// output, signals and a bounded wait.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pairs/borne.hpp"

namespace essai {

class Enfant {
public:
    // `env` entries "NOM=valeur" are added to (or replace) the parent's environment. With
    // `sans_stdin` the child starts with descriptor 0 closed.
    Enfant(std::vector<std::string> argv, std::vector<std::string> env, std::string dossier = {},
           bool sans_stdin = false);
    ~Enfant();
    void signal(int sig) const;
    void fermer_stdin();
    void ecrire_stdin(const std::string& s);
    // Exit status (128 + N when killed by signal N) once the child has ended and its output is
    // read to its end, all within `delai_s`; -1 when it still runs then (it is killed), or when a
    // process it started still holds its output then (erreurs() says so; the output is closed).
    int attendre(double delai_s);
    // Exit status when the child has ended, without waiting; nothing while it runs.
    std::optional<int> fin();
    const std::string& erreurs() const { return erreurs_; }
    const std::string& sortie() const { return sortie_; }
    int pid() const { return pid_; }
    // Waits until standard error holds `texte`; false after `delai_s`.
    bool attendre_texte(const std::string& texte, double delai_s);
    // Waits until `vu(standard output so far)` holds; false after `delai_s`.
    bool attendre_sortie(const std::function<bool(const std::string&)>& vu, double delai_s);
    // Waits until the child catches `sig` (its handler is installed); false after `delai_s`.
    bool attendre_capture(int sig, double delai_s);
    // Waits until `sig` is no longer pending (its handler has been entered): two signals sent
    // back to back would otherwise merge into one. False after `delai_s`.
    bool attendre_livraison(int sig, double delai_s);

private:
    void lire(double delai_s);
    // Reads the output of the ended child until it closes, at most until `fin`.
    int vider(double fin);
    int pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string sortie_, erreurs_;
    bool fini_ = false;
    int statut_ = -1;
};

}  // namespace essai
