#pragma once
// The engine's logging facility: named loggers, levels, destinations with their own threshold.
// Loggers forward every record that passes the root threshold to every destination.
#include <fmt/printf.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vistrel::journal {

enum class Niveau : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* nom_niveau(Niveau n);

struct Enregistrement {
    std::string nom;       // logger name
    Niveau niveau = Niveau::INFO;
    std::string message;   // arguments already substituted
    double t = 0.0;        // creation time, seconds since the Unix epoch
    std::string trace;     // error description, empty when none
};

class Destination {
public:
    virtual ~Destination() = default;
    void seuil(Niveau n) { seuil_.store(static_cast<int>(n)); }
    Niveau seuil() const { return static_cast<Niveau>(seuil_.load()); }
    // Called for records at or above the destination's threshold. Must not throw.
    virtual void emettre(const Enregistrement& e) = 0;
    virtual void vider() {}
    virtual void fermer() {}

private:
    std::atomic<int> seuil_{0};
};

// Formats "%(asctime)s  %(levelname)-7s %(name)-28s %(message)s" with time "%H:%M:%S",
// followed by the trace on the next lines when there is one.
std::string formater_ligne(const Enregistrement& e);

void ajouter_destination(std::shared_ptr<Destination> d);
void retirer_destination(const std::shared_ptr<Destination>& d);
void niveau_racine(Niveau n);
Niveau niveau_racine();
// Flushes and closes every destination; later records reach none.
void vider_et_fermer();
void vider_tout();

class Logger {
public:
    explicit Logger(std::string nom) : nom_(std::move(nom)) {}
    const std::string& nom() const { return nom_; }
    bool actif(Niveau n) const;

    void journaliser(Niveau n, std::string message, std::string trace = {}) const;

    template <typename... A>
    void debug(std::string_view f, const A&... a) const { log(Niveau::DEBUG, f, a...); }
    template <typename... A>
    void info(std::string_view f, const A&... a) const { log(Niveau::INFO, f, a...); }
    template <typename... A>
    void warning(std::string_view f, const A&... a) const { log(Niveau::WARNING, f, a...); }
    template <typename... A>
    void error(std::string_view f, const A&... a) const { log(Niveau::ERROR, f, a...); }
    template <typename... A>
    void critical(std::string_view f, const A&... a) const { log(Niveau::CRITICAL, f, a...); }

    // Record carrying the current error's description (like logging.exception).
    template <typename... A>
    void exception(Niveau n, std::exception_ptr err, std::string_view f, const A&... a) const {
        if (!actif(n)) return;
        journaliser(n, formater(f, a...), trace_de(err));
    }

    // printf-style patterns, so that the system's texts stay byte-exact.
    template <typename... A>
    static std::string formater(std::string_view f, const A&... a) {
        if constexpr (sizeof...(A) == 0) {
            return std::string(f);
        } else {
            try {
                return fmt::sprintf(f, a...);
            } catch (const std::exception&) {
                return std::string(f);
            }
        }
    }

private:
    template <typename... A>
    void log(Niveau n, std::string_view f, const A&... a) const {
        if (!actif(n)) return;
        journaliser(n, formater(f, a...));
    }
    static std::string trace_de(std::exception_ptr err);

    std::string nom_;
};

// The logger of that name (created on first use, lives for the whole process).
const Logger& logger(std::string_view nom);

}  // namespace vistrel::journal
