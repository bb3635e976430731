/*
 * Filters log records by level, stamps them with the time and passes them to a shared list of
 * destinations. Logger::journaliser checks the root threshold, then the thread's client-line
 * scope, builds the record and emits it to a copy of the list, so the list's lock is not held
 * while a destination works. Adding, removing and closing destinations take that lock exclusively.
 * Loggers live in a separate table, keyed by name, under its own mutex.
 */
#include "vistrel/commun/journalisation.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/lignes_client.hpp"

namespace vistrel::journal {

namespace {

struct Racine {
    std::shared_mutex verrou;
    std::vector<std::shared_ptr<Destination>> destinations;
    std::atomic<int> niveau{static_cast<int>(Niveau::INFO)};
};

Racine& racine() {
    // Never destroyed: threads may still log while the process ends.
    static Racine* r = new Racine;
    return *r;
}

double maintenant_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* nom_niveau(Niveau n) {
    switch (n) {
        case Niveau::DEBUG: return "DEBUG";
        case Niveau::INFO: return "INFO";
        case Niveau::WARNING: return "WARNING";
        case Niveau::ERROR: return "ERROR";
        case Niveau::CRITICAL: return "CRITICAL";
    }
    return "NOTSET";
}

// Every record's texts are written as ecriture_journal says, whatever path they took.
std::string formater_ligne(const Enregistrement& e) {
    // The cast drops the fraction, so a record created at 12.9 s shows second 12.
    std::time_t secondes = static_cast<std::time_t>(e.t);
    std::tm local{};
    localtime_r(&secondes, &local);
    char heure[16];
    std::strftime(heure, sizeof heure, "%H:%M:%S", &local);
    std::string ligne = fmt::sprintf("%s  %-7s %-28s %s", heure, nom_niveau(e.niveau), e.nom, message_ecrit(e.message));
    if (!e.trace.empty()) {
        ligne += '\n';
        ligne += trace_ecrite(e.trace);
    }
    return ligne;
}

void ajouter_destination(std::shared_ptr<Destination> d) {
    auto& r = racine();
    std::unique_lock l(r.verrou);
    r.destinations.push_back(std::move(d));
}

void retirer_destination(const std::shared_ptr<Destination>& d) {
    auto& r = racine();
    std::unique_lock l(r.verrou);
    std::erase(r.destinations, d);
}

void niveau_racine(Niveau n) { racine().niveau.store(static_cast<int>(n)); }
Niveau niveau_racine() { return static_cast<Niveau>(racine().niveau.load()); }

void vider_tout() {
    auto& r = racine();
    std::vector<std::shared_ptr<Destination>> copie;
    {
        // The shared lock covers the copy alone. A slow flush then blocks nobody who adds or
        // removes a destination, and the shared_ptr copies keep each one alive if it is removed
        // meanwhile.
        std::shared_lock l(r.verrou);
        copie = r.destinations;
    }
    for (auto& d : copie) d->vider();
}

void vider_et_fermer() {
    auto& r = racine();
    std::vector<std::shared_ptr<Destination>> copie;
    {
        std::unique_lock l(r.verrou);
        // Swapping under the exclusive lock empties the list in one step, so a second call finds
        // nothing to close again.
        copie.swap(r.destinations);
    }
    for (auto& d : copie) {
        d->vider();
        d->fermer();
    }
}

bool Logger::actif(Niveau n) const { return static_cast<int>(n) >= racine().niveau.load(); }

void Logger::journaliser(Niveau n, std::string message, std::string trace) const {
    if (!actif(n)) return;
    // Asked after the level test, so records below the threshold use up none of the client's
    // bound, and before the move below, because passer may rewrite the message.
    if (!LignesDeClient::passer(message)) return;
    Enregistrement e{nom_, n, std::move(message), maintenant_epoch(), std::move(trace)};
    auto& r = racine();
    std::vector<std::shared_ptr<Destination>> copie;
    {
        std::shared_lock l(r.verrou);
        copie = r.destinations;
    }
    for (auto& d : copie) {
        if (static_cast<int>(n) < static_cast<int>(d->seuil())) continue;
        try {
            d->emettre(e);
        } catch (...) {
            // A failing destination must not stop the others nor the caller.
        }
    }
}

// Each message of the error on one line, whatever the writer.
std::string Logger::trace_de(std::exception_ptr err) { return err ? trace_erreur(err) : std::string{}; }

const Logger& logger(std::string_view nom) {
    static std::mutex* verrou = new std::mutex;
    static auto* tous = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>;
    std::lock_guard l(*verrou);
    auto it = tous->find(nom);
    if (it == tous->end()) {
        // The table holds pointers and nothing is ever erased from it, so the returned reference
        // stays valid as other names are added.
        it = tous->emplace(std::string(nom), std::make_unique<Logger>(std::string(nom))).first;
    }
    return *it->second;
}

}  // namespace vistrel::journal
