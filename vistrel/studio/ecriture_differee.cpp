#include "vistrel/studio/ecriture_differee.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::studio {

class Inscription {
public:
    explicit Inscription(std::function<void()> t) : terminer(std::move(t)) {}
    std::mutex m;  // held while the writer is being finished
    std::function<void()> terminer;
    bool vivante = true;
};

namespace {

std::mutex& verrou_inscrits() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::shared_ptr<Inscription>>& inscrits() {
    static auto* v = new std::vector<std::shared_ptr<Inscription>>;
    return *v;
}

}  // namespace

std::shared_ptr<Inscription> inscrire_ecriture(std::function<void()> terminer) {
    auto i = std::make_shared<Inscription>(std::move(terminer));
    std::lock_guard l(verrou_inscrits());
    inscrits().push_back(i);
    return i;
}

void desinscrire_ecriture(const std::shared_ptr<Inscription>& inscription) {
    if (!inscription) return;
    {
        std::lock_guard l(inscription->m);
        inscription->vivante = false;
    }
    std::lock_guard l(verrou_inscrits());
    auto& v = inscrits();
    v.erase(std::remove(v.begin(), v.end(), inscription), v.end());
}

void terminer_ecritures_differees() {
    std::vector<std::shared_ptr<Inscription>> copie;
    {
        std::lock_guard l(verrou_inscrits());
        copie = inscrits();
    }
    // Without the list's lock: a write may build or destroy another writer.
    for (const auto& i : copie) {
        std::lock_guard l(i->m);
        if (i->vivante) i->terminer();
    }
}

std::string texte_echec(const std::exception& e) {
    std::string texte = nettoyer(e.what());
    if (texte.empty()) texte = nom_type(e);
    return tronquer(premiere_ligne(texte), 160);
}

void rapporter_echec(const std::string& nom, const std::string& texte,
                     const std::function<void(const std::string&)>& signaler) {
    journal::logger("vistrel.studio.ecriture_differee").warning("Enregistrement (%s) impossible : %s", nom, texte);
    if (!signaler) return;
    try {
        signaler("Réglages non enregistrés : " + texte);
    } catch (...) {
        // The failure still counts as reported.
    }
}

}  // namespace vistrel::studio
