/*
 * Keeps telemetry going when one part of it fails, and tells whether the engine's files are newer
 * than the running engine. The guard reports a name when it enters the broken set, which a later
 * success leaves again. The disk check runs on demand, takes the newest modification date and
 * keeps its verdict between two checks.
 */
#include "vistrel/app/confort.hpp"

#include <sys/stat.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"

namespace vistrel::app {

namespace fs = std::filesystem;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

// Modification time in seconds since the epoch, with its fraction; throws when unreadable.
double date_de(const fs::path& chemin) {
    struct stat st {};
    if (::stat(chemin.c_str(), &st) != 0) lever_errno(errno, chemin.string());
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

const std::vector<std::string> FICHIERS_MOTEUR = {"vistrel_main.so", "TessarineEngine"};

Confort::Confort(std::shared_ptr<server::Hub> hub) : hub_(std::move(hub)), casse_(&propre_) {}

Confort::Confort(std::shared_ptr<server::Hub> hub, std::set<std::string>& casse)
    : hub_(std::move(hub)), casse_(&casse) {}

void Confort::signaler(const std::string& quoi, std::exception_ptr erreur) {
    // A name already in the set was reported in this episode; the next successful computation
    // erases it, so a later failure is reported again.
    if (!casse_->insert(quoi).second) return;
    log().exception(journal::Niveau::ERROR, erreur, "Télémétrie : %s indisponible", quoi);
    // The message may quote a camera address: its credentials never reach the page.
    if (hub_)
        hub_->log("warn", "Télémétrie : " + quoi + " indisponible (" +
                              store::url_sans_identifiants(message_erreur(erreur)) + ") — le reste continue");
}

Peremption::Peremption(fs::path racine, double demarre_a, DateInterface date_interface, const Horloge& horloge)
    : racine_(std::move(racine)), demarre_a_(demarre_a), date_interface_(std::move(date_interface)),
      horloge_(horloge) {}

double Peremption::plus_recent() const {
    // Resolving links first makes the parent folder below the real one; a missing folder throws,
    // which operator() turns into "not newer".
    const fs::path racine = fs::canonical(racine_);
    double recent = 0.0;
    for (const auto& nom : FICHIERS_MOTEUR) {
        const fs::path f = racine / nom;
        std::error_code ec;
        if (fs::is_regular_file(f, ec)) recent = std::max(recent, date_de(f));
    }
    const fs::path config = racine.parent_path() / "config.yaml";
    std::error_code ec;
    if (fs::exists(config, ec)) recent = std::max(recent, date_de(config));
    return recent;
}

bool Peremption::operator()() {
    const double maintenant = horloge_.monotone().secondes();
    if (maintenant - vu_a_ < PERIODE_S) return perime_;
    // Stamped before the check: a failing check is retried 15 s later too.
    vu_a_ = maintenant;
    ++verifications_;
    try {
        // One second of margin: with a start at 1000.0, a file dated 1000.8 is not newer, one
        // dated 1001.5 is.
        perime_ = plus_recent() > demarre_a_ + 1.0;
        ui_date_ = date_interface_ ? date_interface_() : 0.0;
    } catch (const DemandeSortie&) {
        throw;
    } catch (const std::exception&) {
        // Either step may have failed; `ui_date_` keeps its last good value.
        perime_ = false;
    }
    return perime_;
}

}  // namespace vistrel::app
