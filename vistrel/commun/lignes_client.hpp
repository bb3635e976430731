#pragma once
// The lines a client causes: while a page's command is applied, what it writes to the logs is
// counted against a bound (journal::BorneDebit through the hub), so that a flood of commands,
// accepted or refused, cannot wash a log's history away.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vistrel::journal {

// While it lives, the records this thread writes are lines a client caused (a page's command
// being applied): each one passes `passer`, which says none when the line is left out, else how
// many lines it left out before this one; the line written then tells them with
// " (+N semblables omises)". Scopes nest; the innermost one counts.
class LignesDeClient {
public:
    using Passage = std::function<std::optional<std::uint64_t>()>;
    explicit LignesDeClient(Passage passer);
    ~LignesDeClient();
    LignesDeClient(const LignesDeClient&) = delete;
    LignesDeClient& operator=(const LignesDeClient&) = delete;

    // For a line about to be written on this thread: false when it is left out, else `texte`
    // carries the count of those left out. Always true outside any scope.
    static bool passer(std::string& texte);

    // While it lives, this thread's lines are not counted (a line counted already, or bounded
    // on its own).
    class Exemptes {
    public:
        Exemptes();
        ~Exemptes();
        Exemptes(const Exemptes&) = delete;
        Exemptes& operator=(const Exemptes&) = delete;

    private:
        LignesDeClient* portee_;
    };

private:
    Passage passer_;
    LignesDeClient* englobante_;
};

// While it lives, the commands this thread applies came from `client` (a page's connection, as
// numbered by the hub): the lines they cause are bounded with that client's, apart from the
// other clients'. Scopes nest; 0 outside any (the engine's own commands and the senders without
// a number of their own).
class ClientDesCommandes {
public:
    explicit ClientDesCommandes(std::int64_t client);
    ~ClientDesCommandes();
    ClientDesCommandes(const ClientDesCommandes&) = delete;
    ClientDesCommandes& operator=(const ClientDesCommandes&) = delete;

    static std::int64_t courant();

private:
    std::int64_t englobant_;
};

}  // namespace vistrel::journal
