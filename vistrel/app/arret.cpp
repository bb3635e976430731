// The ordered stop. Every stop is guarded (one failing part never skips the others) and every
// wait shares one deadline that ends before the external-stop guard cuts the process.
#include <algorithm>
#include <mutex>

#include "vistrel/app.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

namespace vistrel {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

struct Issue {
    Evenement fini;
    std::mutex m;
    std::exception_ptr erreur;
};

// Runs `travail` on a thread of its own and waits at most `delai_s`: true when it ended (its
// error is rethrown here). A part that overruns is left to finish on its thread, which holds
// what it touches.
bool borne(const std::string& nom, double delai_s, std::function<void()> travail) {
    auto issue = std::make_shared<Issue>();
    Fil(nom, [issue, travail = std::move(travail)] {
        try {
            travail();
        } catch (...) {
            std::lock_guard l(issue->m);
            issue->erreur = std::current_exception();
        }
        issue->fini.set();
    }, true);
    if (!issue->fini.wait_for(std::max(0.0, delai_s))) return false;
    std::lock_guard l(issue->m);
    if (issue->erreur) std::rethrow_exception(issue->erreur);
    return true;
}

}  // namespace

double VistrelApp::echeance_arret(double debut) const {
    double fin = debut + ARRET_EXTERNE_S - MARGE_ARRET_S;
    const double coupure = coupure_externe_a_.load();
    if (coupure > 0.0) fin = std::min(fin, coupure - MARGE_ARRET_S);
    return fin;
}

void VistrelApp::_fermer_sonde() { actions_direct()._fermer_sonde(); }

void VistrelApp::_fermer_audio() { actions_direct()._fermer_audio(); }

void VistrelApp::shutdown() {
    if (arrete_.exchange(true)) return;
    arret_en_cours_.store(true);
    arreter_dans_l_ordre();
}

void VistrelApp::arreter_dans_l_ordre() {
    log().info("Arrêt…");
    running.store(false);
    // From here on no sound helper starts, and no reading or opening waits for one: an input that
    // its retry would open now, or the probe asked for just before, would only hold the stop.
    audio::cesser_aides();
    const double fin = echeance_arret(monotone_s());
    auto reste = [fin] { return std::max(0.0, fin - monotone_s()); };
    std::exception_ptr premiere;
    auto etape = [&](const char* nom, const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            log().exception(journal::Niveau::ERROR, std::current_exception(), "Arrêt : %s en échec (%s)", nom,
                            e.what());
            if (!premiere) premiere = std::current_exception();
        } catch (...) {
            log().error("Arrêt : %s en échec", nom);
            if (!premiere) premiere = std::current_exception();
        }
    };
    // A part whose stop blocks gets at most what is left of the deadline.
    auto bornee = [&](const char* nom, double plafond, std::function<void()> f) {
        etape(nom, [&] {
            if (!borne(std::string("arret-") + nom, std::min(plafond, reste()), std::move(f)))
                log().warning("Arrêt : %s dépasse son délai, la suite de l'arrêt continue", nom);
        });
    };

    // First what produces work.
    if (auto p = pouls) etape("pouls", [&] { p->arreter(); });
    if (auto a = _fil_analyse) {
        const double d = std::min(ATTENTE_ANALYSE_S, reste());
        bornee("analyse", d, [a, d] { a->fermer(d); });
    }
    etape("hub", [&] { hub->stop(); });
    if (auto v = videos) bornee("videos", ATTENTE_VIDEOS_S, [v] { v->fermer(); });
    // The identities are saved before the slow stops.
    auto id = identity.load();
    auto chemin = _identity_path.load();
    if (id && chemin && !chemin->empty()) bornee("identites", reste(), [id, chemin] { id->gallery->save(*chemin); });
    if (auto s = streamer.exchange(nullptr)) {
        // Still opening: its connection thread stops it once start() has returned.
        auto attendu = s;
        if (!_ouverture.compare_exchange_strong(attendu, nullptr))
            bornee("diffusion", ATTENTE_DIFFUSION_S, [s] { s->stop(); });
    }
    // Stops already under way finish their recordings within the deadline.
    etape("diffusion-fin", [&] {
        if (!etat_direct->attendre_fils(std::min(app::EtatDirect::ARRET_DIFFUSEUR_S, reste())))
            log().warning("Arrêt : %s dépasse son délai, la suite de l'arrêt continue", "diffusion");
        if (auto a = etat_direct->_anti_veille.load()) a->_arreter();
    });
    // The Auto pilot's queued saves right after the live output, while time is left.
    if (auto ap = autopilot) {
        etape("sauvegardes", [&] {
            const double d = std::min(ATTENTE_SAUVEGARDES_S, reste());
            auto fait = std::make_shared<std::atomic<bool>>(false);
            const bool fini = borne("arret-sauvegardes", d + 0.05, [ap, d, fait] { fait->store(ap->attendre_sauvegardes(d)); });
            if (!fini || !fait->load()) hub->log("error", "Sauvegarde encore en cours à la fermeture");
        });
    }
    // Every preview encoder closes at once, under one common deadline.
    etape("encodeurs", [&] {
        std::vector<std::shared_ptr<app::EncodeurProgramme>> encodeurs;
        if (programme_h264) encodeurs.push_back(programme_h264);
        {
            std::lock_guard l(_encodeurs_verrou);
            for (const auto& [id_camera, e] : _encodeurs_camera)
                if (e) encodeurs.push_back(e);
        }
        if (const auto b = boucle.load()) {
            const auto apercus = b->encodeurs().tous();
            for (const auto& e : apercus) encodeurs.push_back(app::encodeur_apercu(e));
        }
        const double fin_encodeurs = monotone_s() + std::min(ATTENTE_ENCODEURS_S, reste());
        std::vector<std::shared_ptr<Issue>> issues;
        for (std::size_t i = 0; i < encodeurs.size(); ++i) {
            auto issue = std::make_shared<Issue>();
            issues.push_back(issue);
            Fil("arret-encodeur-" + std::to_string(i), [issue, e = encodeurs[i]] {
                try {
                    e->fermer();
                } catch (...) {
                    std::lock_guard l(issue->m);
                    issue->erreur = std::current_exception();
                }
                issue->fini.set();
            }, true);
        }
        std::exception_ptr erreur;
        std::size_t en_retard = 0;
        for (auto& issue : issues) {
            if (!issue->fini.wait_for(std::max(0.0, fin_encodeurs - monotone_s()))) {
                ++en_retard;
                continue;
            }
            std::lock_guard l(issue->m);
            if (issue->erreur && !erreur) erreur = issue->erreur;
        }
        if (en_retard) log().warning("Arrêt : %d encodeur(s) encore ouverts après le délai", static_cast<int>(en_retard));
        if (erreur) std::rethrow_exception(erreur);
    });
    if (auto st = regie) {
        const double d = std::min(ATTENTE_CAMERAS_S, reste());
        bornee("cameras", reste(), [st, d] { st->close_all(d); });
    }
    etape("sonde", [&] { _fermer_sonde(); });
    if (auto a = ambiance) etape("ambiance", [&] { a->arreter(); });
    etape("son", [&] {
        _fermer_audio();
        // A closing queued now still releases its device before the process ends.
        if (direct && !direct->_cycle_audio().attendre(reste()))
            log().warning("Arrêt : %s dépasse son délai, la suite de l'arrêt continue", "son");
    });
    // The headphone thread holds an output stream of the sound library: it closes before the
    // process ends, within what is left of the deadline.
    if (auto c = _casque.load()) etape("casque", [&] {
        c->arreter();
        if (!c->attendre(reste())) log().warning("Arrêt : %s dépasse son délai, la suite de l'arrêt continue", "casque");
    });
    // The web thread and its workers read the application: they end before it goes.
    if (auto w = server) etape("serveur", [&] {
        w->stop();
        if (!w->joindre(std::min(ATTENTE_SERVEUR_S, reste())))
            log().warning("Arrêt : %s dépasse son délai, la suite de l'arrêt continue", "serveur");
    });
    log().info("Terminé");
    if (premiere) std::rethrow_exception(premiere);
}

}  // namespace vistrel
