/*
 * A loop that turns about once a second drives everything here: it re-arms the freeze watchdog,
 * copies the watchdog's dump into the log when a turn comes late, runs the three stall checks,
 * then writes the status line if its period is over. The watchdog waits on a second thread and
 * shares only a small state block with the loop, under a mutex of its own. The two also meet in
 * gel.log, where one appends stacks and the other reads back what lies past _gel_lu. The file must
 * be opened before the first arming, and a stopped watchdog refuses further ones.
 */
#include "vistrel/pouls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/piles.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/revision.hpp"

namespace vistrel::pouls {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.pouls"); }

constexpr const char* ELLIPSE = "…";

// Strips whole trailing "…" marks, as many as there are, so "Modèles……" gives "Modèles". The mark
// takes several bytes in UTF-8, hence the comparison of strings rather than of one character.
std::string sans_ellipses(std::string m) {
    const std::string e = ELLIPSE;
    while (m.size() >= e.size() && m.compare(m.size() - e.size(), e.size(), e) == 0) m.erase(m.size() - e.size());
    return m;
}

// A snapshot value as the line writes it: the number's own short form, "?" when not read yet
// (the operator reads this line in the Journal).
std::string valeur_machine(const Json& s, const char* cle) {
    if (!s.is_object()) return "?";
    auto it = s.find(cle);
    if (it == s.end() || it->is_null()) return "?";
    // Integers are tested before reals so that a count such as 12 is written without a decimal
    // part.
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
    if (it->is_number_float()) return repr_reel(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    return texte_de(*it);
}

// The separator goes before each item but the first, so an empty list gives an empty text and a
// single item stands alone.
std::string joindre(const std::vector<std::string>& v, const std::string& sep) {
    std::string t;
    for (std::size_t i = 0; i < v.size(); ++i) t += (i ? sep : "") + v[i];
    return t;
}

std::string hex16(pid_t tid) {
    char b[32];
    // The cast to unsigned comes before the widening, so a negative id would not spread its sign
    // over the upper digits. Thread 1234 gives 00000000000004d2. The dump and renommer_fils() both
    // use this form, which is what lets the second find the headers of the first.
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(static_cast<unsigned>(tid)));
    return b;
}

// write(2) may take only part of the text, so the loop goes on from what was accepted. A call
// interrupted by a signal is tried again; any other error, or a write of nothing, ends the attempt
// with false.
bool ecrire_tout(int fd, const std::string& s) {
    std::size_t fait = 0;
    while (fait < s.size()) {
        ssize_t n = ::write(fd, s.data() + fait, s.size() - fait);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        fait += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---- the watchdog

struct Sentinelle::Etat {
    std::mutex m;  // the watchdog's own; guards what follows
    std::condition_variable cv;
    // True while a deadline is pending; cleared by a dump, by desarmer() and by arreter().
    bool arme = false;
    // Final: once it is set, armer() refuses and the thread leaves its loop.
    bool arrete = false;
    // The thread is created by the first arming, not by the constructor.
    bool lance = false;
    std::chrono::steady_clock::time_point echeance;
    double delai_s = 0.0;
    // The watchdog's own duplicate of the caller's descriptor, -1 before the first arming and
    // after the thread has ended.
    int fd = -1;
    // The stop again, as an atomic, because a dump runs without the mutex and still has to notice
    // it.
    std::atomic<bool> arret_vu{false};
    Fil fil;
};

namespace {

// One dump: the time-out line, then a block per thread, innermost call first.
void ecrire_vidage(int fd, double delai_s, piles::Symboliseur& s, const std::atomic<bool>& arret) {
    char entete[128];
    std::snprintf(entete, sizeof entete, "Sentinelle : aucun battement depuis %.1f s, piles de tous les fils :\n",
                  delai_s);
    if (!ecrire_tout(fd, entete)) return;
    for (auto& brute : piles::capturer({}, 1)) {
        // Looked at before each thread's block, so a stop cuts a long dump between two blocks and
        // not in the middle of one.
        if (arret.load()) return;
        std::string bloc = "\nThread 0x" + hex16(brute.tid) + " (appel le plus récent d'abord) :\n";
        // Index 0 is the innermost call; the flag is true for its callers.
        for (std::size_t i = 0; i < brute.adresses.size(); ++i) bloc += s.nommer(brute.adresses[i], i != 0).texte();
        if (!ecrire_tout(fd, bloc)) return;
    }
    ecrire_tout(fd, "\n");
}

}  // namespace

// The state is shared with the thread, which keeps its own pointer to it and so can outlive this
// object.
Sentinelle::Sentinelle() : e_(std::make_shared<Etat>()) {}

Sentinelle::~Sentinelle() { arreter(); }

// The heartbeat calls this about every second with a delay of 3 s, so the deadline keeps moving:
// armed at 10.0 it stands at 13.0, re-armed at 11.0 it stands at 14.0. It is reached only when the
// calls stop coming.
bool Sentinelle::armer(double delai_s, int fd) {
    auto e = e_;
    std::unique_lock l(e->m);
    if (e->arrete) return false;
    if (!e->lance) {
        e->lance = true;
        // Daemon: it holds its state and never touches the heartbeat's record.
        e->fil = Fil(
            "sentinelle-gel",
            [e] {
                piles::installer();
                piles::Symboliseur s;  // its own: the shared one may be held by a frozen thread
                std::unique_lock l(e->m);
                while (!e->arrete) {
                    if (!e->arme) {
                        // With nothing armed there is no deadline to wait for; only a notification
                        // from armer() or arreter() matters.
                        e->cv.wait(l);
                        continue;
                    }
                    // A wake before the deadline means a new arming, a stop or a spurious wake-up;
                    // going round again reads the current state and deadline.
                    if (e->cv.wait_until(l, e->echeance) != std::cv_status::timeout) continue;
                    // The wait may time out just as another thread changes the state, so
                    // everything is checked again under the mutex before dumping.
                    if (!e->arme || e->arrete || std::chrono::steady_clock::now() < e->echeance) continue;
                    e->arme = false;  // one shot
                    const int fd = e->fd;
                    const double delai = e->delai_s;
                    // The dump is written without the mutex, so a slow disk cannot hold up armer()
                    // or arreter(). The descriptor and the delay were copied beforehand for that
                    // reason.
                    l.unlock();
                    ecrire_vidage(fd, delai, s, e->arret_vu);
                    l.lock();
                }
                // The thread closes the duplicate itself once its loop is over, so it cannot
                // disappear under a dump in progress.
                if (e->fd >= 0) ::close(e->fd);
                e->fd = -1;
            },
            true);
    }
    // Its own descriptor: the file stays writable for a dump under way whatever its owner does.
    if (e->fd < 0) e->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The duplicate is made once and kept: while it is open, the descriptor given by later calls
    // is not looked at.
    if (e->fd < 0) return false;
    e->arme = true;
    e->delai_s = delai_s;
    // The delay is in fractional seconds and the clock counts whole ticks, hence the explicit
    // conversion. A steady clock keeps the deadline clear of changes to the system time.
    e->echeance = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(delai_s));
    // Released before notifying, so the woken thread does not run straight into a held mutex.
    l.unlock();
    e->cv.notify_all();
    return true;
}

// No notification is needed: the thread wakes at the old deadline, finds nothing armed and goes
// back to waiting.
void Sentinelle::desarmer() {
    std::lock_guard l(e_->m);
    e_->arme = false;
}

void Sentinelle::arreter() {
    {
        // The flags change under the mutex, so the thread cannot test them and fall asleep between
        // the change and the notification, which would lose the stop.
        std::lock_guard l(e_->m);
        e_->arme = false;
        e_->arrete = true;
        e_->arret_vu.store(true);
    }
    e_->cv.notify_all();
}

// With {1234, "pouls"}, "Thread 0x00000000000004d2" becomes "Fil « pouls » (0x00000000000004d2)".
// The search resumes after the inserted text, so a replacement is not scanned again. A thread
// without a name keeps its raw header.
std::string renommer_fils(std::string texte, const std::vector<std::pair<pid_t, std::string>>& fils) {
    for (auto& [tid, nom] : fils) {
        if (nom.empty()) continue;
        const std::string h = hex16(tid);
        const std::string cherche = "Thread 0x" + h;
        const std::string remplace = "Fil « " + nom + " » (0x" + h + ")";
        for (std::size_t p = texte.find(cherche); p != std::string::npos; p = texte.find(cherche, p + remplace.size()))
            texte.replace(p, cherche.size(), remplace);
    }
    return texte;
}

// ---- the record

Pouls::Pouls(VuePouls v, const Horloge& horloge, std::filesystem::path dossier)
    : vue(std::move(v)),
      _debut(horloge.monotone().secondes()),
      horloge_(horloge),
      dossier_(std::move(dossier)),
      sentinelle_(std::make_shared<Sentinelle>()) {}

// The watchdog writes through its own duplicate, so closing _gel here does not take the file away
// from a dump still running.
Pouls::~Pouls() {
    sentinelle_->arreter();
    if (_gel >= 0) ::close(_gel);
}

void Pouls::demarrer() {
    // The thread's function holds this pointer, so the record lives at least as long as the loop.
    // The object must already belong to a shared_ptr; otherwise shared_from_this() throws.
    auto moi = shared_from_this();
    _fil = Fil("pouls", [moi] { moi->_boucle(); }, true);
}

void Pouls::arreter() {
    _arret.set();
    // Set before the watchdog is stopped, so that when armer() then returns false, _armer_gel()
    // can tell a normal stop from a failure.
    arrete_.store(true);
    try {
        sentinelle_->arreter();
    } catch (...) {
    }
}

void Pouls::_boucle() {
    // A failure to log the version must not keep the monitoring from starting.
    try {
        log().info("Tessarine Studio %s", vistrel::texte());
    } catch (...) {
    }
    _ouvrir_gel();
    double precedent = horloge_.monotone().secondes();
    _armer_gel();
    while (!_arret.wait_for(1.0)) {
        const double maintenant = horloge_.monotone().secondes();
        // Re-armed first, so the checks and the line that follow have the full delay before them.
        _armer_gel();
        // The wait alone accounts for about one second of the gap, so that second is taken off.
        // Turns at 100.0 and 105.2 are 5.2 s apart, above the limit of 3, and are reported as a
        // freeze of 4.2 s.
        if (maintenant - precedent > GEL_S) {
            try {
                _recopier_gel(maintenant - precedent - 1.0);
            } catch (...) {
                log().exception(journal::Niveau::WARNING, std::current_exception(), "pouls : piles du gel illisibles");
            }
        }
        precedent = maintenant;
        // Each check has its own guard: one that throws does not deprive the engine of the others,
        // nor end the loop.
        for (auto verifier : {&Pouls::_verifier_boucle, &Pouls::_verifier_chargement, &Pouls::_verifier_serveur}) {
            try {
                (this->*verifier)(maintenant);
            } catch (...) {
                log().exception(journal::Niveau::DEBUG, std::current_exception(), "pouls : vérification en échec");
            }
        }
        // The start-up period is counted from the construction of the record, not from demarrer().
        const double periode = maintenant - _debut < DEMARRAGE_S ? PERIODE_DEMARRAGE_S : PERIODE_S;
        if (maintenant - _dernier_pouls >= periode) {
            // Stamped before the line is built, so a line that fails is tried again after a full
            // period and not at the next turn.
            _dernier_pouls = maintenant;
            std::string texte;
            try {
                texte = ligne(true);
            } catch (const std::exception& e) {
                log().info("♥ (état illisible : %s)", std::string(e.what()));
                continue;
            } catch (...) {
                log().info("♥ (état illisible : %s)", std::string("?"));
                continue;
            }
            log().info("♥ %s", texte);
        }
    }
}

// ---- line and state text

std::string Pouls::ligne(bool releve) {
    const double now = horloge_.monotone().secondes();
    const std::int64_t compte = vue.passes ? vue.passes() : 0;
    const std::int64_t passes = compte - _passes.load();
    const auto t_passes = _t_passes.load();
    // The floor of one millisecond avoids a division by zero when two calls fall on the same
    // instant.
    const double ecoule = std::max(0.001, now - (t_passes ? *t_passes : _debut));
    const double cadence = static_cast<double>(passes) / ecoule;
    const double pire = vue.pire_passe_ms ? vue.pire_passe_ms(releve) : 0.0;
    if (releve) {
        _passes.store(compte);
        _t_passes.store(std::make_shared<const double>(now));
    }

    std::vector<std::string> morceaux;
    morceaux.push_back("boucle " + fixe(cadence, 0) + " passes/s, pire " + fixe(pire, 0) + " ms");
    if (vue.retard_serveur_pire) morceaux.push_back("serveur retard pire 10 s " + fixe(vue.retard_serveur_pire(), 2) + " s");
    const std::string message = vue.loading_message ? vue.loading_message() : std::string();
    if (!message.empty()) {
        const auto etape = _etape.load();
        // The step recorded by the last check may not be the one announced now; until
        // _verifier_chargement() has seen the new message its age reads 0.
        const double age = etape && etape->first == message ? now - etape->second : 0.0;
        morceaux.push_back("chargement « " + sans_ellipses(message) + " » depuis " + fixe(age, 0) + " s");
    } else {
        morceaux.push_back(vue.models_ready && vue.models_ready() ? "suivi prêt" : "suivi non chargé");
    }
    // Without a source the value is null, and each figure below is written "?".
    const Json s = vue.systeme ? vue.systeme() : Json();
    morceaux.push_back("CPU machine " + valeur_machine(s, "cpu_machine") + " % / moteur " +
                       valeur_machine(s, "cpu_moteur") + " % · RAM moteur " + valeur_machine(s, "memoire_mo") +
                       " Mo, machine " + valeur_machine(s, "memoire_machine") + " %");
    std::vector<std::string> cameras;
    if (vue.cameras) {
        for (const auto& c : vue.cameras()) {
            std::string t = (c.programme ? "PGM " : "") + c.nom + " " + fixe(c.fps, 0) + " i/s";
            // The analysis rate is shown only while it is fresh, so an old figure does not pass
            // for a current one.
            if (c.infer_frais) t += ", analyse " + fixe(c.infer_fps, 0) + " i/s";
            if (c.decodage && !c.decodage->empty()) t += ", " + *c.decodage;
            cameras.push_back(std::move(t));
        }
    }
    morceaux.push_back("caméras : " + (cameras.empty() ? std::string("aucune") : joindre(cameras, "; ")));
    // Two absences are possible, no callable or no value, and both leave the item out of the line.
    if (vue.pages)
        if (const auto p = vue.pages()) morceaux.push_back("pages " + std::to_string(*p));
    if (vue.programme)
        if (const auto codec = vue.programme()) morceaux.push_back("programme " + (codec->empty() ? "JPEG" : *codec));
    return joindre(morceaux, " · ");
}

std::string Pouls::etat() {
    std::vector<std::string> lignes{"♥ " + ligne(false)};
    const auto ajouter = [&](const std::string& titre, std::optional<pid_t> fil) {
        lignes.push_back("");
        lignes.push_back("### " + titre + " — où il en est");
        lignes.push_back(piles::pile(fil, 8));
    };
    if (const auto fil = vue.fil_boucle ? vue.fil_boucle() : std::nullopt) ajouter("Boucle de régie", fil);
    if (vue.loading_message && !vue.loading_message().empty()) ajouter("Chargement des modèles", piles::fil_chargement());
    return joindre(lignes, "\n");
}

// ---- stall checks

void Pouls::_verifier_boucle(double maintenant) {
    const auto battement = vue.battement ? vue.battement() : std::nullopt;
    const auto fil = vue.fil_boucle ? vue.fil_boucle() : std::nullopt;
    const bool running = vue.running && vue.running();
    // A loop that has not started or is not running has no passes to be late with, so its silence
    // is not a stall.
    if (!battement || !fil || !running) return;
    const double dernier = battement.value_or(0.0);
    const double age = maintenant - dernier;
    if (age < BLOCAGE_S) {
        if (_bloquee_depuis) {
            const double duree = maintenant - *_bloquee_depuis;
            _bloquee_depuis.reset();
            log().warning("✓ Boucle de régie repartie après %.1f s de blocage", duree);
            if (vue.journal_page)
                vue.journal_page("info", "✓ Boucle de régie repartie après " + fixe(duree, 1) + " s de blocage");
        }
        return;
    }
    if (!_bloquee_depuis) {
        // The stall dates from the last pass, not from its discovery, so the reported duration
        // covers all of it.
        _bloquee_depuis = dernier;
        _paliers_bloc = {BLOCAGE_S, 10.0, 30.0, 120.0};
    }
    if (_paliers_bloc.empty() || age < _paliers_bloc.front()) return;
    // A level is used up when it warns, which keeps a long stall from filling the log. At most one
    // goes per call, even when the age has passed several.
    _paliers_bloc.erase(_paliers_bloc.begin());
    // The stack is the trace: its lines stay lines.
    log().journaliser(journal::Niveau::WARNING,
                      journal::Logger::formater(
                          "⚠ Boucle de régie sans passe depuis %.1f s (plus d'image ni de télémétrie). Elle est ici :", age),
                      piles::pile(fil));
    // The page's log goes on while the loop stands still; the stack is for the engine log only.
    if (vue.journal_page)
        vue.journal_page("warn", "⚠ Boucle de régie sans passe depuis " + fixe(age, 1) + " s (plus d'image ni de télémétrie)");
}

// A step is known by its message alone: a new text restarts both the age and the levels. One first
// seen at 200.0 is reported from 215, 245, 320 and 500 on, then no more.
void Pouls::_verifier_chargement(double maintenant) {
    const std::string message = vue.loading_message ? vue.loading_message() : std::string();
    if (message.empty()) {
        // Forgetting the step makes the same message count as new if it comes back later.
        _etape.store(nullptr);
        return;
    }
    const auto etape = _etape.load();
    if (!etape || etape->first != message) {
        _etape.store(std::make_shared<const Etape>(message, maintenant));
        _paliers_etape.assign(std::begin(PALIERS_CHARGEMENT), std::end(PALIERS_CHARGEMENT));
        return;
    }
    const double age = maintenant - etape->second;
    if (_paliers_etape.empty() || age < _paliers_etape.front()) return;
    _paliers_etape.erase(_paliers_etape.begin());
    log().journaliser(journal::Niveau::WARNING,
                      journal::Logger::formater("⏳ « %s » depuis %.0f s. Le chargement est ici :", sans_ellipses(message), age),
                      piles::pile(std::optional<pid_t>(piles::fil_chargement())));
}

void Pouls::_verifier_serveur(double maintenant) {
    if (!vue.retard_serveur) return;
    const double retard = vue.retard_serveur();
    // Reports are more than 10 s apart however long the delay lasts: after one at 300.0, a late
    // server at 309.0 stays silent and one at 311.0 is reported.
    if (retard >= RETARD_SERVEUR_S && maintenant - _serveur_signale > 10.0) {
        _serveur_signale = maintenant;
        log().journaliser(journal::Niveau::WARNING,
                          journal::Logger::formater(
                              "⚠ Serveur web en retard de %.1f s (pages sans nouvelles). Fils actifs à cet instant :", retard),
                          piles::piles_actives());
    }
}

// ---- freeze capture

void Pouls::_ouvrir_gel() {
    try {
        const auto dossier = dossier_.empty() ? journal::dossier() : dossier_;
        std::filesystem::create_directories(dossier);
        const auto chemin = dossier / "gel.log";
        // Every run's dumps would pile up in it for ever: a large file is set aside once.
        std::error_code ec;
        // The error code covers the first run, when there is no file yet. It also absorbs a failed
        // renaming, after which the dumps simply go on in the large file. An older gel.log.1 is
        // replaced.
        const auto taille = std::filesystem::file_size(chemin, ec);
        if (!ec && taille > GEL_OCTETS_MAX) std::filesystem::rename(chemin, dossier / "gel.log.1", ec);
        // Readable as well, since _recopier_gel() reads the dumps back through this descriptor.
        // Append mode puts each write at the end wherever the offset stands.
        const int fd = ::open(chemin.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            _gel = -1;
            return;
        }
        const off_t fin = ::lseek(fd, 0, SEEK_END);
        if (fin < 0) {
            ::close(fd);
            _gel = -1;
            return;
        }
        _gel = fd;
        // Reading starts at the present end, so dumps left by earlier runs are not copied into
        // this run's log.
        _gel_lu = fin;
    } catch (...) {
        _gel = -1;
    }
}

void Pouls::_armer_gel() {
    if (_gel < 0) return;
    try {
        // A refusal after arreter() is expected and changes nothing; any other turns capture off
        // for good.
        if (!sentinelle_->armer(GEL_S, _gel) && !arrete_.load()) _gel = -1;
    } catch (...) {
        _gel = -1;
    }
}

void Pouls::_recopier_gel(double duree) {
    if (_gel < 0) return;
    std::string texte;
    try {
        // Moving the offset shared with the watchdog's duplicate does no harm: its writes append,
        // and pread() below takes an explicit position.
        const off_t fin = ::lseek(_gel, 0, SEEK_END);
        if (fin > _gel_lu) {
            texte.resize(static_cast<std::size_t>(fin - _gel_lu));
            std::size_t lu = 0;
            while (lu < texte.size()) {
                ssize_t n = ::pread(_gel, texte.data() + lu, texte.size() - lu, _gel_lu + static_cast<off_t>(lu));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                lu += static_cast<std::size_t>(n);
            }
            texte.resize(lu);
            // Advances by the bytes really read, so what a short read left behind is taken by the
            // next copy.
            _gel_lu += static_cast<std::int64_t>(lu);
        }
    } catch (...) {
        texte.clear();
    }
    std::vector<std::pair<pid_t, std::string>> fils;
    // The names are read after the freeze; a dumped thread that is not in this list keeps its bare
    // number.
    for (auto& f : piles::liste_fils()) fils.emplace_back(f.tid, f.nom);
    texte = renommer_fils(std::move(texte), fils);
    const auto debut = texte.find_first_not_of(" \t\r\n\v\f");
    texte = debut == std::string::npos ? std::string() : texte.substr(debut, texte.find_last_not_of(" \t\r\n\v\f") - debut + 1);
    // The freeze is reported even without stacks, since the late turn already proves it.
    if (texte.empty()) texte = "    (sentinelle muette)";
    log().journaliser(journal::Niveau::WARNING,
                      journal::Logger::formater("⚠ MOTEUR FIGÉ %.1f s : aucun fil n'a pu s'exécuter (serveur, son et "
                                                "télémétrie arrêtés). Ce que faisait chaque fil — « Current thread » est "
                                                "celui qui tenait le processus :",
                                                duree),
                      texte);
}

}  // namespace vistrel::pouls
