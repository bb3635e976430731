#pragma once
// One hierarchy of error kinds. Messages that quote "the error's kind" use nom_type().
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vistrel {

class Erreur : public std::runtime_error {
public:
    explicit Erreur(const std::string& message) : std::runtime_error(message) {}
    virtual const char* nom_type() const noexcept { return "Exception"; }
    // The error that led to this one (may be empty).
    std::exception_ptr cause() const noexcept { return cause_; }
    void avec_cause(std::exception_ptr c) noexcept { cause_ = std::move(c); }

private:
    std::exception_ptr cause_;
};

#define VISTREL_ERREUR(Classe, Base, Nom)                                   \
    class Classe : public Base {                                           \
    public:                                                                \
        using Base::Base;                                                  \
        const char* nom_type() const noexcept override { return Nom; }     \
    };

VISTREL_ERREUR(ErreurValeur, Erreur, "ValueError")
VISTREL_ERREUR(ErreurType, Erreur, "TypeError")
VISTREL_ERREUR(ErreurCle, Erreur, "KeyError")
VISTREL_ERREUR(ErreurDepassement, Erreur, "OverflowError")
VISTREL_ERREUR(ErreurExecution, Erreur, "RuntimeError")

// System errors carry the errno they came from (0 when none).
class ErreurOS : public Erreur {
public:
    explicit ErreurOS(const std::string& message, int code_errno = 0)
        : Erreur(message), errno_(code_errno) {}
    const char* nom_type() const noexcept override { return "OSError"; }
    int code_errno() const noexcept { return errno_; }

private:
    int errno_;
};

VISTREL_ERREUR(ErreurConnexion, ErreurOS, "ConnectionError")
VISTREL_ERREUR(ErreurDelai, ErreurOS, "TimeoutError")
VISTREL_ERREUR(ErreurFichierIntrouvable, ErreurOS, "FileNotFoundError")
VISTREL_ERREUR(ErreurPermission, ErreurOS, "PermissionError")

#undef VISTREL_ERREUR

// The system error matching errno (FileNotFound for ENOENT, Permission for EACCES/EPERM,
// Timeout for ETIMEDOUT, Connection for ECONNREFUSED/ECONNRESET/..., OSError otherwise).
// The message is "[Errno N] <strerror>" followed by ": 'quoi'" when quoi is not empty.
[[noreturn]] void lever_errno(int code_errno, std::string_view quoi = {});
std::exception_ptr erreur_errno(int code_errno, std::string_view quoi = {});

// Kind name of any exception ("ValueError", ... ; "Exception" for foreign ones).
std::string nom_type(const std::exception& e);
// Same for an exception_ptr ("Exception" when empty or not a std::exception).
std::string nom_type(std::exception_ptr e);
// The message of the error, first line only.
std::string premiere_ligne_erreur(const std::exception& e);
// "Kind: message" then one line per cause, for log traces.
std::string description_erreur(const std::exception& e);
// Same for an exception_ptr; "?" when empty or not a std::exception.
std::string description_erreur(std::exception_ptr e);
std::string message_erreur(std::exception_ptr e);

}  // namespace vistrel
