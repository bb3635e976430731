#include "vistrel/videos/catalogue.hpp"

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::videos {

namespace fs = std::filesystem;

void Achevement::achever(Json resultat) {
    std::function<void()> suite;
    {
        std::lock_guard l(m_);
        if (fini_) return;
        resultat_ = std::move(resultat);
        terminer(suite);
    }
    if (suite) suite();
}

void Achevement::echouer(std::exception_ptr erreur) {
    std::function<void()> suite;
    {
        std::lock_guard l(m_);
        if (fini_) return;
        erreur_ = std::move(erreur);
        terminer(suite);
    }
    if (suite) suite();
}

void Achevement::terminer(std::function<void()>& suite) {
    fini_ = true;
    suite = std::move(suite_);
    suite_ = nullptr;
}

bool Achevement::fini() const {
    std::lock_guard l(m_);
    return fini_;
}

Json Achevement::resultat() const {
    std::lock_guard l(m_);
    if (erreur_) std::rethrow_exception(erreur_);
    return resultat_;
}

void Achevement::quand_fini(std::function<void()> suite) {
    {
        std::lock_guard l(m_);
        if (!fini_) {
            suite_ = std::move(suite);
            return;
        }
    }
    suite();
}

}  // namespace vistrel::videos
