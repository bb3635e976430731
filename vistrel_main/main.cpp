/*
 * Turns a command line into a running engine and an exit code. entree prepares the process, calls
 * main, and does the closing work whichever way main ended. main goes through a fixed sequence:
 * arguments, logging, open-file limit, configuration, overrides, then the application, with a
 * keyboard-interrupt check between several of the stages. Parsing never prints by itself; it
 * throws FinArguments, which main writes out before any log exists. The parsed Arguments are laid
 * over the loaded Json, so the application sees a single configuration.
 */
#include "vistrel_main/main.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vistrel/app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/config.hpp"
#include "vistrel/paquet.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/ecriture_differee.hpp"
#include "vistrel_main/arret.hpp"
#include "vistrel_main/journalisation.hpp"
#include "vistrel_layout/amorce.hpp"
#include "vistrel_layout/rangement.hpp"

namespace vistrel_main {

using namespace vistrel;

namespace {

const journal::Logger& log() { return journal::logger("main"); }

// One row of the command line. `meta` steers the parsing as well as the help: a null one makes the
// option a flag that refuses a value, any other makes the value compulsory.
struct Option {
    const char* nom;      // long form
    const char* court;    // short form or nullptr
    const char* meta;     // value name, nullptr for a flag
    const char* aide;
};

// Feeds the usage line, the help and the parser. parse_args reaches --verbose by its index, 8, so
// a row inserted before it would give -v another meaning. A new row also needs its own branch in
// parse_args: without one the option is accepted and then has no effect.
const Option OPTIONS[] = {
    {"--config", nullptr, "CONFIG", "fichier de configuration"},
    {"--dry-run", nullptr, nullptr, "backend PTZ simulé : rien n'est envoyé à la caméra"},
    {"--video", nullptr, "VIDEO", "rejoue un fichier vidéo au lieu du flux RTSP"},
    {"--no-display", nullptr, nullptr, "désactive la fenêtre OpenCV (mode Electron)"},
    {"--no-server", nullptr, nullptr, "désactive l'interface web"},
    {"--port", nullptr, "PORT", "port de l'interface web"},
    {"--host", nullptr, "HOST", "adresse d'écoute (0.0.0.0 pour le réseau local)"},
    {"--tracker", nullptr, "TRACKER", "surcharge tracking.type (botsort, boosttrack…)"},
    {"--verbose", "-v", nullptr, nullptr},
};

// Shows the short form where there is one, so the table gives "[--port PORT]" but "[-v]".
std::string usage(const std::string& prog) {
    std::string u = "usage: " + prog + " [-h]";
    for (auto& o : OPTIONS) {
        u += " [";
        u += o.court ? o.court : o.nom;
        if (o.meta) {
            u += " ";
            u += o.meta;
        }
        u += "]";
    }
    return u + "\n";
}

std::string aide(const std::string& prog) {
    std::string t = usage(prog) + "\nSuivi PTZ automatique\n\noptions:\n";
    // Aligns the texts on column 24: two spaces, then the left part padded to 22. "--config
    // CONFIG" has 15 characters and gets 7 spaces; a left part of 22 or more sends its text to the
    // next line, behind 24 spaces. A null text leaves the option alone on its line.
    auto ligne = [&](std::string gauche, const char* texte) {
        t += "  " + gauche;
        if (texte) {
            if (gauche.size() < 22) t += std::string(22 - gauche.size(), ' ');
            else t += "\n" + std::string(24, ' ');
            t += texte;
        }
        t += "\n";
    };
    ligne("-h, --help", "show this help message and exit");
    for (auto& o : OPTIONS) {
        std::string g = o.court ? std::string(o.court) + ", " + o.nom : std::string(o.nom);
        if (o.meta) g += std::string(" ") + o.meta;
        ligne(g, o.aide);
    }
    return t;
}

// Never returns, so callers need no exit path of their own after it. The code 2 it carries becomes
// the exit code of main.
[[noreturn]] void erreur(const std::string& prog, const std::string& message) {
    throw FinArguments{2, usage(prog) + prog + ": error: " + message + "\n"};
}

// Skips the two leading dashes without checking them, so it must be given a long name: "--dry-run"
// becomes "dry_run".
std::string nom_champ(const char* option) {
    std::string s(option + 2);
    for (auto& c : s)
        if (c == '-') c = '_';
    return s;
}

}  // namespace

// The static is initialised at the first call only; later calls return the same path even if the
// data folder would by then resolve differently.
const std::filesystem::path& LOG_DIR() {
    static const std::filesystem::path dossier = store::data_dir() / "logs";
    return dossier;
}

// Reads from left to right, so a repeated option keeps its last value. Help and malformed options
// throw on the spot, while unknown arguments wait for the end: "--foo -h" still shows the help.
Arguments parse_args(const std::vector<std::string>& args, const std::string& prog) {
    Arguments a;
    std::vector<std::string> inconnus;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "-h" || arg == "--help") throw FinArguments{0, aide(prog)};
        std::optional<std::string> valeur_jointe;
        const Option* opt = nullptr;
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            auto egal = arg.find('=');
            std::string nom = arg.substr(0, egal);
            // Only the first '=' separates: "--video=a=b" gives the value "a=b". "--video=" gives
            // an empty value, which is still a value that was supplied.
            if (egal != std::string::npos) valeur_jointe = arg.substr(egal + 1);
            // Unique prefixes are accepted, as the usual parsers do.
            std::vector<const Option*> candidats;
            for (auto& o : OPTIONS) {
                // An exact name replaces the prefix matches gathered so far, so an option whose
                // name begins another's could never be ambiguous.
                if (nom == o.nom) {
                    candidats = {&o};
                    break;
                }
                if (std::string(o.nom).rfind(nom, 0) == 0) candidats.push_back(&o);
            }
            // The help is not in the table, so its prefixes are tried only when no row matched:
            // "--he" ends here.
            if (std::string("--help").rfind(nom, 0) == 0 && candidats.empty()) throw FinArguments{0, aide(prog)};
            // "--no" fits both --no-display and --no-server and is refused, whereas "--d" can only
            // be --dry-run.
            if (candidats.size() > 1) {
                std::string liste;
                for (auto* c : candidats) liste += (liste.empty() ? "" : ", ") + std::string(c->nom);
                erreur(prog, "ambiguous option: " + nom + " could match " + liste);
            }
            if (candidats.size() == 1) opt = candidats[0];
        } else if (arg == "-v") {
            opt = &OPTIONS[8];
        } else if (arg.rfind("-v", 0) == 0 && arg.find_first_not_of('v', 1) == std::string::npos) {
            // Repeated letters such as "-vvv" count as a single -v; there are no levels. "-vx"
            // fails the test and joins the unknown arguments.
            opt = &OPTIONS[8];
        }
        if (!opt) {
            // Nothing after an unknown option is taken as its value: in "--foo bar" both words are
            // listed in the final error.
            inconnus.push_back(arg);
            continue;
        }
        std::string champ = nom_champ(opt->nom);
        if (!opt->meta) {
            // Tests for presence, not content, so "--dry-run=" is refused too.
            if (valeur_jointe) erreur(prog, std::string("argument ") + opt->nom + ": ignored explicit argument '" + *valeur_jointe + "'");
            if (champ == "dry_run") a.dry_run = true;
            else if (champ == "no_display") a.no_display = true;
            else if (champ == "no_server") a.no_server = true;
            else if (champ == "verbose") a.verbose = true;
            continue;
        }
        std::string valeur;
        if (valeur_jointe) {
            valeur = *valeur_jointe;
        } else {
            // A following word that starts with a dash is taken for another option unless a digit
            // comes next: "--port -5" passes "-5" on, "--video --dry-run" is an error. A lone "-"
            // is accepted as a value.
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                         !std::isdigit(static_cast<unsigned char>(args[i + 1][1])))) {
                erreur(prog, std::string("argument ") + opt->nom + ": expected one argument");
            }
            valeur = args[++i];
        }
        if (champ == "config") a.config = valeur;
        else if (champ == "video") a.video = valeur;
        else if (champ == "host") a.host = valeur;
        else if (champ == "tracker") a.tracker = valeur;
        else if (champ == "port") {
            try {
                // Any conversion failure becomes a usage error with code 2, like the other
                // mistakes on the command line.
                a.port = en_entier(Json(valeur));
            } catch (const std::exception&) {
                erreur(prog, "argument --port: invalid int value: '" + valeur + "'");
            }
        }
    }
    if (!inconnus.empty()) {
        std::string liste;
        for (auto& s : inconnus) liste += (liste.empty() ? "" : " ") + s;
        erreur(prog, "unrecognized arguments: " + liste);
    }
    return a;
}

// Only what was given on the command line is written. An empty text or a port of 0 counts as not
// given and leaves the configured value in place.
void appliquer_arguments(Json& cfg, const Arguments& a) {
    // Returns a reference into cfg, so assignments through it change the configuration itself. A
    // section that is missing or not an object is replaced by an empty object, and whatever stood
    // there is lost.
    auto section = [&](const char* nom) -> Json& {
        Json& s = cfg[nom];
        if (!s.is_object()) s = Json::object();
        return s;
    };
    if (a.dry_run) {
        cfg["dry_run"] = true;
        // The text "null" names a backend; it is not a JSON null.
        section("ptz")["backend"] = "null";
        log().info("MODE SIMULATION — aucune commande ne sera envoyée");
    }
    if (a.video && !a.video->empty()) {
        Json& v = section("video");
        // The three keys go together: the file path travels in `url`, and `source` tells that it
        // is a file.
        v["source"] = "file";
        v["url"] = *a.video;
        v["autostart"] = true;
    }
    if (a.no_display) section("display")["enabled"] = false;
    if (a.tracker && !a.tracker->empty()) section("tracking")["type"] = *a.tracker;
    // Done even without any server option, because main reads this section right after.
    if (!cfg.contains("server")) cfg["server"] = Json::object();
    if (a.no_server) section("server")["enabled"] = false;
    if (a.port && *a.port != 0) section("server")["port"] = *a.port;
    if (a.host && !a.host->empty()) section("server")["host"] = *a.host;
}

// Only the soft limit moves, and never above the hard one. Soft 256 with an unlimited hard limit
// gives 4096; soft 1024 with hard 2048 gives 2048; soft 8192 is already enough and gives nothing.
std::optional<Limites> limites_visees(Limites l) {
    const unsigned long long illimite = RLIM_INFINITY;
    unsigned long long cible = l.dure == illimite ? DESCRIPTEURS_VISES
                                                  : std::min<unsigned long long>(DESCRIPTEURS_VISES, l.dure);
    if (l.souple != illimite && l.souple < cible) return Limites{cible, l.dure};
    return std::nullopt;
}

// A failure is only logged and the start goes on with the old limit. Since it logs, main calls it
// after _setup_logging.
void _relever_descripteurs() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        log().warning("Limite de fichiers ouverts inchangée : %s", message_erreur(erreur_errno(errno)));
        return;
    }
    auto visees = limites_visees({r.rlim_cur, r.rlim_max});
    if (!visees) return;
    rlimit n{static_cast<rlim_t>(visees->souple), static_cast<rlim_t>(visees->dure)};
    if (::setrlimit(RLIMIT_NOFILE, &n) != 0) {
        log().warning("Limite de fichiers ouverts inchangée : %s", message_erreur(erreur_errno(errno)));
    }
}

namespace {

// Unset, empty, unreadable, infinite, NaN, zero and negative values all give nothing; "2.5" gives
// 2.5.
std::optional<double> delai_arret_reglage() {
    // Lets tests shorten the grace period of an external stop.
    const char* v = std::getenv("VISTREL_ARRET_EXTERNE_S");
    if (!v || !*v) return std::nullopt;
    try {
        double d = reel_depuis_texte(v);
        if (std::isfinite(d) && d > 0) return d;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

// A bad command line or configuration returns 2, a failure while building or running the
// application returns 1. DemandeSortie and InterruptionClavier are let through to entree, as is a
// failure to set up the logs.
int main(const std::vector<std::string>& arguments, const Reglages& reglages) {
    // Comes before everything else: a value returned here is the exit code, and neither arguments
    // nor logs are touched.
    if (const auto refus = vistrel_layout::demarrage_depuis_les_sources()) return *refus;
    Arguments a;
    try {
        a = parse_args(arguments);
    } catch (const FinArguments& fin) {
        std::fputs(fin.texte.c_str(), fin.code == 0 ? stdout : stderr);
        std::fflush(fin.code == 0 ? stdout : stderr);
        return fin.code;
    }
    auto chemin_log = _setup_logging(a.verbose, LOG_DIR());
    log().info("Journal : %s", chemin_log.string());
    // Held while the engine runs: a tidy-up of the checkout sees it whatever port it serves.
    const vistrel_layout::VerrouMoteur verrou_moteur(vistrel_layout::data_dir());
    // Ctrl-C before the loop runs leaves main at the next of these checks.
    verifier_interruption_clavier();
    _relever_descripteurs();

    Json cfg;
    try {
        cfg = config::load_config(a.config);
    } catch (const ErreurFichierIntrouvable& e) {
        log().error("Configuration : %s", e.what());
        return 2;
    } catch (const ErreurValeur& e) {
        log().error("Configuration : %s", e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        // Must stay ahead of the std::exception handler below, which would otherwise catch
        // std::bad_alloc, its derived class, and lose the file name.
        log().error("Configuration : %s", "mémoire épuisée en lisant " + a.config);
        return 2;
    } catch (const std::exception& e) {
        // A section of the wrong type, a missing key, an unreadable file: still a bad
        // configuration, which the operator mends the same way.
        log().error("Configuration : %s", e.what());
        return 2;
    }
    // After the load, so that the command line wins over the file, and before the address is
    // logged, so that --host and --port show in it.
    appliquer_arguments(cfg, a);
    verifier_interruption_clavier();

    const Json& serveur = cfg["server"];
    const bool interface = serveur.contains("enabled") ? vrai(serveur["enabled"]) : true;
    if (interface) {
        // The fallbacks here serve the log line alone; they are not written back into cfg.
        std::string hote = serveur.contains("host") ? texte_de(serveur["host"]) : "127.0.0.1";
        std::string port = serveur.contains("port") ? texte_de(serveur["port"]) : "8137";
        log().info("Interface : http://%s:%s", hote, port);
    }

    try {
        // The application dies here, after the guard has forgotten it: its destruction joins
        // what it owns.
        std::shared_ptr<VistrelApp> app =
            reglages.fabrique ? reglages.fabrique(cfg) : std::make_shared<VistrelApp>(cfg);
        verifier_interruption_clavier();
        // Holds a bare pointer to the application, so it must be declared after `app`: locals are
        // destroyed in reverse order.
        ArretExterne garde(app.get(), delai_arret_reglage(), reglages.sortie);
        garde.installer_signaux();
        // Only the exact text "1" turns the watch on standard input on.
        const char* surveille = std::getenv("VISTREL_WATCH_STDIN");
        // From here on a Ctrl-C is the running engine's: run() stops in order.
        if (surveille && std::string(surveille) == "1") garde.surveiller_stdin();
        app->run();
        return 0;
    } catch (const DemandeSortie&) {
        // Rethrown so that the handlers below cannot turn a requested exit into a logged error;
        // entree takes the exit code from it.
        throw;
    } catch (const InterruptionClavier&) {
        throw;
    } catch (const ErreurConnexion& e) {
        log().journaliser(journal::Niveau::ERROR, "", std::string(e.what()) + "\n");
    } catch (const ErreurFichierIntrouvable& e) {
        log().journaliser(journal::Niveau::ERROR, "", std::string(e.what()) + "\n");
    } catch (const ErreurExecution& e) {
        log().journaliser(journal::Niveau::ERROR, "", std::string(e.what()) + "\n");
    } catch (const std::exception& e) {
        // Unlike the expected kinds above, logged by their message alone, this one hands the
        // exception itself to the logger.
        log().exception(journal::Niveau::ERROR, std::current_exception(), "Erreur inattendue : %s", e.what());
    }
    return 1;
}

int entree(int argc, char** argv, const Reglages& reglages) {
    // Before any file is opened, so that none of them becomes standard input or output.
    occuper_descripteurs_standard();
    installer_interruption_clavier();
    armer_coupure_clavier();
    initialiser_paquet();
    // Before any reading of the version: VERSION.json is looked for beside the program first.
    if (argc > 0 && argv[0]) vistrel::retenir_programme(argv[0]);
    LOG_DIR();
    // Drops the program name; with argc at 0 both bounds are argv and the list is empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int code = 1;
    try {
        code = main(arguments, reglages);
    } catch (const DemandeSortie& d) {
        code = d.code();
    } catch (...) {
        try {
            // Logging may itself throw, for instance when its set-up is what failed. The inner
            // handler swallows that, and current_exception() then designates the original error
            // again for the line on standard error.
            log().exception(journal::Niveau::CRITICAL, std::current_exception(), "Exception non gérée");
        } catch (...) {
        }
        std::fprintf(stderr, "%s\n", description_erreur(std::current_exception()).c_str());
        code = 1;
    }
    // Whatever way main was left, no setting waiting in a deferred writer is lost.
    studio::terminer_ecritures_differees();
    // No sound helper outlives the engine, not even one stopped that never saw its socket close
    // (one inside the library's initialisation leaves by itself once out of it).
    terminer_aides_son();
    // Comes after the two closing steps, so that lines they may log are flushed as well.
    journal::vider_tout();
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}

}  // namespace vistrel_main
