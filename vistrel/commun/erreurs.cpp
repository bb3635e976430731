#include "vistrel/commun/erreurs.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace vistrel {

std::exception_ptr erreur_errno(int e, std::string_view quoi) {
    char tampon[256];
    const char* texte = strerror_r(e, tampon, sizeof tampon);
    std::string msg = "[Errno " + std::to_string(e) + "] " + texte;
    if (!quoi.empty()) {
        msg += ": '";
        msg += quoi;
        msg += "'";
    }
    switch (e) {
        case ENOENT: return std::make_exception_ptr(ErreurFichierIntrouvable(msg, e));
        case EACCES:
        case EPERM: return std::make_exception_ptr(ErreurPermission(msg, e));
        case ETIMEDOUT: return std::make_exception_ptr(ErreurDelai(msg, e));
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: return std::make_exception_ptr(ErreurConnexion(msg, e));
        default: return std::make_exception_ptr(ErreurOS(msg, e));
    }
}

void lever_errno(int e, std::string_view quoi) { std::rethrow_exception(erreur_errno(e, quoi)); }

std::string nom_type(const std::exception& e) {
    if (auto* v = dynamic_cast<const Erreur*>(&e)) return v->nom_type();
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    return "Exception";
}

std::string nom_type(std::exception_ptr p) {
    if (!p) return "Exception";
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return nom_type(e);
    } catch (...) {
        return "Exception";
    }
}

std::string premiere_ligne_erreur(const std::exception& e) {
    std::string_view m = e.what();
    auto pos = m.find_first_of("\r\n");
    return std::string(pos == std::string_view::npos ? m : m.substr(0, pos));
}

std::string description_erreur(const std::exception& e) {
    std::string d = nom_type(e) + ": " + e.what();
    if (auto* v = dynamic_cast<const Erreur*>(&e); v && v->cause()) {
        d += "\ncause : " + description_erreur(v->cause());
    }
    return d;
}

std::string description_erreur(std::exception_ptr p) {
    if (!p) return "?";
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return description_erreur(e);
    } catch (...) {
        return "?";
    }
}

std::string message_erreur(std::exception_ptr p) {
    if (!p) return "?";
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

}  // namespace vistrel
