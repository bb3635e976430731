/*
 * Checks the error types by what callers read from them: a stable kind name, the errno kept, and
 * the texts made from a message and its cause. Errors are thrown or rethrown and caught through a
 * base type, so the name has to come from the object itself and not from the type in the catch
 * clause.
 */
#include "vistrel/commun/erreurs.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace vistrel;

TEST(Erreurs, LesNomsDeGenreSontStables) {
    struct Cas {
        std::exception_ptr e;
        const char* nom;
    };
    // The last row is a standard exception outside the project's own types: it must fall back to
    // "Exception" and not show its C++ name.
    const Cas cas[] = {
        {std::make_exception_ptr(ErreurValeur("v")), "ValueError"},
        {std::make_exception_ptr(ErreurType("t")), "TypeError"},
        {std::make_exception_ptr(ErreurCle("k")), "KeyError"},
        {std::make_exception_ptr(ErreurDepassement("o")), "OverflowError"},
        {std::make_exception_ptr(ErreurExecution("r")), "RuntimeError"},
        {std::make_exception_ptr(ErreurOS("os", EIO)), "OSError"},
        {std::make_exception_ptr(ErreurConnexion("c")), "ConnectionError"},
        {std::make_exception_ptr(ErreurDelai("d")), "TimeoutError"},
        {std::make_exception_ptr(ErreurFichierIntrouvable("f")), "FileNotFoundError"},
        {std::make_exception_ptr(ErreurPermission("p")), "PermissionError"},
        {std::make_exception_ptr(std::runtime_error("x")), "Exception"},
    };
    for (auto& c : cas) {
        try {
            std::rethrow_exception(c.e);
        } catch (const std::exception& e) {
            EXPECT_EQ(nom_type(e), c.nom);
        }
    }
}

TEST(Erreurs, ErrnoDonneLeBonGenreEtGardeLeCode) {
    struct Cas {
        int code;
        const char* nom;
    };
    // EHOSTUNREACH has no kind of its own here and stays a plain OSError, while both EACCES and
    // EPERM become PermissionError.
    for (Cas c : {Cas{ENOENT, "FileNotFoundError"}, Cas{EACCES, "PermissionError"}, Cas{EPERM, "PermissionError"},
                  Cas{ETIMEDOUT, "TimeoutError"}, Cas{ECONNREFUSED, "ConnectionError"}, Cas{EHOSTUNREACH, "OSError"}}) {
        try {
            lever_errno(c.code, "/x");
            FAIL();
        } catch (const ErreurOS& e) {
            // Catching ErreurOS is part of the check: each specific kind raised from an errno must
            // remain one, or code_errno() would be out of reach.
            EXPECT_EQ(nom_type(e), c.nom);
            EXPECT_EQ(e.code_errno(), c.code);
            // The system's own wording sits between the number and the path and may vary, so only
            // its surroundings are compared.
            EXPECT_EQ(std::string(e.what()).rfind("[Errno " + std::to_string(c.code) + "] ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(": '/x'"), std::string::npos);
        }
    }
}

TEST(Erreurs, PremiereLigneEtCauses) {
    ErreurExecution e("première ligne\nseconde");
    e.avec_cause(std::make_exception_ptr(ErreurConnexion("refusée")));
    EXPECT_EQ(premiere_ligne_erreur(e), "première ligne");
    // The description keeps the whole message, line break included, and puts the cause on a line
    // of its own.
    EXPECT_EQ(description_erreur(e), "RuntimeError: première ligne\nseconde\ncause : ConnectionError: refusée");
    EXPECT_EQ(message_erreur(nullptr), "?");
}
