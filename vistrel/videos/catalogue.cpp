#include "vistrel/videos/catalogue.hpp"

#include <cerrno>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/videos/bande.hpp"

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

fs::path chemin_video(const fs::path& dossier, const std::string& fichier) {
    const ErreurValeur refus("Fichier absent ou chemin non autorisé");
    if (!dossier.is_absolute() || fichier.empty()) throw refus;
    const fs::path chemin = dossier / fs::path(fichier);
    std::error_code ec;
    const auto etat = fs::symlink_status(chemin, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) lever_errno(ec.value(), chemin.string());
    if (ec || etat.type() != fs::file_type::regular) throw refus;
    const fs::path parent = fs::canonical(chemin, ec).parent_path();
    if (ec) lever_errno(ec.value(), chemin.string());
    const fs::path base = fs::canonical(dossier, ec);
    if (ec) lever_errno(ec.value(), dossier.string());
    if (parent != base) throw refus;
    if (!extension_video(chemin)) throw refus;
    return chemin;
}

}  // namespace vistrel::videos
