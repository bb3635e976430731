#include "vistrel/audio/sonde.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <set>

#include "vistrel/audio/texte_pa.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/macos.hpp"

namespace vistrel::audio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.audio.source"); }

std::shared_ptr<AudioBackend> ou_portaudio(std::shared_ptr<AudioBackend> backend) {
    return backend ? std::move(backend) : backend_portaudio();
}

// A record's entry indexes: its variants', or its own when it has none.
std::set<std::int64_t> indexes_entrees(const PeripheriqueAudio& p) {
    std::set<std::int64_t> indexes;
    for (const auto& v : p.variantes) indexes.insert(v.index);
    if (indexes.empty()) indexes.insert(p.index);
    return indexes;
}

// The verdict of an input from a text of the sound side (the library, a driver, the helper):
// its first line without control characters, the library's words in French, its own text then
// for the debug log; "refusée" when nothing is left.
std::string verdict(std::int64_t index, std::string_view texte) {
    std::string raison = nettoyer(sans_controles(texte.substr(0, texte.find('\n'))));
    if (auto francais = en_francais_pa(raison)) {
        log().debug("Sonde : entrée %s, détail : %s", std::to_string(index), echapper_controles(texte));
        raison = std::move(*francais);
    }
    return raison.empty() ? "refusée" : raison;
}

std::string raison_courte(std::int64_t index, const std::exception& exc) { return verdict(index, exc.what()); }

// The key of the input at `index` named `nom`: its name; an input without one is known by its index.
std::string cle_de(std::int64_t index, const std::string& nom) {
    return nom.empty() ? "\x01" + std::to_string(index) : nom;
}

bool sans_nom(const std::string& cle) { return !cle.empty() && cle[0] == '\x01'; }

}  // namespace

struct SondeEntrees::Cumuls {
    struct Cumul {
        double carres = 0.0;
        std::int64_t n = 0;
    };
    std::mutex verrou;
    std::map<std::string, Cumul> cretes;

    void ajouter(const std::string& cle, const std::int16_t* donnees, std::int64_t trames) {
        double carres = 0.0;
        for (std::int64_t i = 0; i < trames; ++i) {
            const double x = donnees[i] / 32768.0;
            carres += x * x;
        }
        std::lock_guard l(verrou);
        Cumul& c = cretes[cle];
        c.carres += carres;
        c.n += trames;
    }
};

// What a start's openings tell the start that waits for them: one of them moved on.
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t version = 0;
    void dire() {
        {
            std::lock_guard l(m);
            ++version;
        }
        cv.notify_all();
    }
};

struct SondeEntrees::Ouverture {
    explicit Ouverture(std::shared_ptr<Signal> s) : signal(std::move(s)) {}
    const std::shared_ptr<Signal> signal;
    std::mutex m;
    std::condition_variable cv;
    bool finie = false;
    bool abandonnee = false;  // the probe stopped waiting: the thread closes what it opened
    bool fil_fini = false;    // its thread touches nothing more
    std::optional<double> engagee_s;   // when its own work began (monotonic)
    std::weak_ptr<const void> temoin;  // the life of the helper that runs it
    bool bibliotheque_muette = false;  // its helper's initialisation did not answer
    std::unique_ptr<FluxAudio> flux;
    int taux = TAUX;
    std::optional<std::string> erreur;
    // Under m: whether its thread or its helper may still run.
    bool en_cours() const { return !fil_fini || !temoin.expired(); }
};

namespace {

// How often the end of an opening left behind is looked at: a helper's end tells no one.
constexpr double COUP_D_OEIL_S = 0.05;

// Opens and starts one input, on the opening's own thread; given up with `jeton`.
std::unique_ptr<FluxAudio> ouvrir_entree(AudioBackend& backend, const std::shared_ptr<SondeEntrees::Cumuls>& cumuls,
                                         std::int64_t index, const std::string& nom, const std::string& cle,
                                         double taux_defaut, const std::shared_ptr<Abandon>& jeton,
                                         const SuiviOuverture& suivi, int& taux) {
    ParametresFlux p;
    p.peripherique = static_cast<int>(index);
    // The input of the probe's list, never another that took its index since.
    p.nom = nom;
    p.canaux = 1;
    // No rate is asked of the device: it runs at its own.
    p.taux = taux_defaut;
    auto rappel = [cumuls, cle](const std::int16_t* donnees, std::int64_t trames, unsigned long) {
        cumuls->ajouter(cle, donnees, trames);
    };
    std::unique_ptr<FluxAudio> flux = backend.ouvrir_entree_suivie(p, rappel, jeton, suivi);
    flux->demarrer();  // a stream that does not start is closed by its destructor
    taux = TAUX;
    try {
        const double reel = flux->taux_reel();
        if (reel >= 1.0 && reel < 1e9) taux = static_cast<int>(reel);
    } catch (const std::exception&) {
    }
    return flux;
}

void fermer_sans_bruit(std::unique_ptr<FluxAudio>& flux) {
    if (!flux) return;
    try {
        flux->arreter();
        flux->fermer();
    } catch (const std::exception&) {
        // Dropping the stream below still closes it (or, the library blocked, leaves it what its
        // callback touches).
    }
    flux.reset();
}

}  // namespace

LectureTables lire_tables(AudioBackend& backend, const std::shared_ptr<Abandon>& abandon, bool garder) {
    // A failure while the library is held says nothing of the devices.
    auto tenue = [&](const std::exception& exc) { return backend.tenue() || std::string_view(exc.what()) == SON_TENU; };
    try {
        return {LectureTables::Issue::lue, backend.tables(abandon, garder), {}};
    } catch (const ErreurAbandon&) {
        return {LectureTables::Issue::abandonnee, {}, {}};
    } catch (const ErreurBibliothequeMuette&) {
        return {LectureTables::Issue::muette, {}, std::string(BIBLIOTHEQUE_MUETTE)};
    } catch (const ErreurTables& exc) {
        if (abandon && abandon->abandonne()) return {LectureTables::Issue::abandonnee, {}, {}};
        return {LectureTables::Issue::illisible, {}, exc.what()};
    } catch (const ErreurListe& exc) {
        log().debug("Énumération des entrées audio : %s", exc.what());
        return {LectureTables::Issue::lue, {}, {}};
    } catch (const std::exception& exc) {
        if (abandon && abandon->abandonne()) return {LectureTables::Issue::abandonnee, {}, {}};
        if (tenue(exc)) return {LectureTables::Issue::tenue, {}, std::string(SON_TENU)};
        // No library: nothing to list, silently (why, for whoever says it).
        return {LectureTables::Issue::sans_bibliotheque, {}, exc.what()};
    }
}

std::vector<PeripheriqueAudio> regrouper_tables(const TablesAudio& tables, std::optional<std::int64_t> preferer,
                                                std::string_view direction) {
    const std::optional<int> d = direction == "input" ? tables.entree_defaut : tables.sortie_defaut;
    std::vector<ApiHote> apis;
    for (const auto& h : tables.hotes) apis.push_back({h.nom});
    std::vector<EntreePilote> devices;
    for (const auto& p : tables.peripheriques) devices.push_back({p.nom, p.hote, p.max_entrees, p.max_sorties});
    try {
        return regrouper(devices, apis, d.value_or(-1), preferer, direction);
    } catch (const std::exception& exc) {
        log().debug("Énumération des entrées audio : %s", exc.what());
        return {};
    }
}

std::optional<std::int64_t> entree_par_defaut(const TablesAudio& tables) {
    return entree_par_defaut([&] {
        // The library's "no device" is -1.
        return std::pair<std::int64_t, std::int64_t>{tables.entree_defaut.value_or(-1), tables.sortie_defaut.value_or(-1)};
    });
}

std::optional<std::vector<PeripheriqueAudio>> peripheriques_si_libre(std::optional<std::int64_t> preferer,
                                                                     std::string_view direction,
                                                                     std::shared_ptr<AudioBackend> backend) {
    backend = ou_portaudio(std::move(backend));
    const LectureTables l = lire_tables(*backend, nullptr);
    if (l.issue == LectureTables::Issue::sans_bibliotheque) return std::vector<PeripheriqueAudio>{};
    if (l.issue != LectureTables::Issue::lue) return std::nullopt;
    return regrouper_tables(l.tables, preferer, direction);
}

std::vector<PeripheriqueAudio> peripheriques(std::optional<std::int64_t> preferer, std::string_view direction,
                                             std::shared_ptr<AudioBackend> backend) {
    return peripheriques_si_libre(preferer, direction, std::move(backend)).value_or(std::vector<PeripheriqueAudio>{});
}

std::optional<std::int64_t> entree_par_defaut(std::shared_ptr<AudioBackend> backend) {
    backend = ou_portaudio(std::move(backend));
    const LectureTables l = lire_tables(*backend, nullptr);
    if (l.issue != LectureTables::Issue::lue) return std::nullopt;
    return entree_par_defaut(l.tables);
}

SondeEntrees::SondeEntrees(std::shared_ptr<AudioBackend> backend, std::function<double()> horloge,
                           Autorisation autorisation, double borne_s)
    : backend_(ou_portaudio(std::move(backend))),
      autorisation_(autorisation ? std::move(autorisation)
                                 : Autorisation([](std::string_view media) { return macos::autorisation(media); })),
      borne_s_(borne_s),
      tours_(horloge ? std::move(horloge) : std::function<double()>(monotone_s)),
      cumuls_(std::make_shared<Cumuls>()) {}

SondeEntrees::~SondeEntrees() { arreter(); }

bool SondeEntrees::ouvert(const std::string& cle) const {
    std::lock_guard l(etat_);
    return std::any_of(streams_.begin(), streams_.end(), [&](const Ouvert& o) { return o.cle == cle; });
}

void SondeEntrees::placer(const TablesAudio& tables, double lue_s) {
    if (lue_s < places_s_) return;
    places_s_ = lue_s;
    // The index the list gives the group of each known name: the one that holds its earlier index
    // among groups of that name, else the first.
    const std::vector<PeripheriqueAudio> groupes = regrouper_tables(tables, std::nullopt, "input");
    for (auto& [cle, p] : places_) {
        std::optional<std::int64_t> ici;
        for (const auto& g : groupes) {
            bool nomme = false, la = false;
            for (const auto& v : g.variantes) {
                const bool meme = sans_nom(cle) ? v.nom.empty() && v.index == p.index : v.nom == cle;
                nomme = nomme || meme;
                la = la || (meme && v.index == p.index);
            }
            if (!nomme) continue;
            if (la) {
                ici = g.index;
                break;
            }
            if (!ici) ici = g.index;
        }
        p.listee = ici.has_value();
        if (ici) p.index = *ici;
    }
}

std::optional<std::int64_t> SondeEntrees::place(const std::string& cle) const {
    const auto it = places_.find(cle);
    if (it == places_.end() || !it->second.listee) return std::nullopt;
    return it->second.index;
}

void SondeEntrees::suivre(const TablesAudio& tables, double lue_s) {
    std::lock_guard l(etat_);
    placer(tables, lue_s);
}

void SondeEntrees::reprendre() {
    Exclue exclue;
    {
        std::lock_guard l(etat_);
        if (!ouverte_ || !exclue_) return;
        exclue = exclue_;
    }
    if (muette_.load()) demarrer_selon(exclue);
}

void SondeEntrees::demarrer(std::optional<std::int64_t> sauf, const std::string& nom) {
    demarrer_selon([sauf, nom](const TablesAudio& t) -> std::optional<std::int64_t> {
        if (!sauf || nom.empty()) return sauf;
        const InfoPeripherique* i = t.trouver_entree(static_cast<int>(*sauf), nom);
        if (!i) return std::nullopt;
        return i->index;
    });
}

void SondeEntrees::demarrer_sauf_defaut() {
    demarrer_selon([](const TablesAudio& t) { return entree_par_defaut(t); });
}

void SondeEntrees::abandonner() {
    std::shared_ptr<Abandon> ancien;
    {
        std::lock_guard l(etat_);
        ancien = std::exchange(abandon_, std::make_shared<Abandon>());
    }
    ancien->abandonner();
}

bool SondeEntrees::muette() const { return muette_.load(); }

void SondeEntrees::demarrer_selon(const Exclue& exclue) {
    std::shared_ptr<Abandon> jeton;
    {
        std::lock_guard l(etat_);
        jeton = abandon_;
        exclue_ = exclue;
        // Opened again: the inputs set aside before are tried again.
        if (!ouverte_) ++seance_;
        ouverte_ = true;
    }
    // Held: no input answers; the ones that did not answer keep their reason.
    auto dire_tenue = [this] {
        std::lock_guard l(etat_);
        for (const auto& [cle, seance] : muettes_) erreurs_[cle] = std::string(NE_REPOND_PAS);
        if (tenue_dite_) return;
        tenue_dite_ = true;
        log().warning("Sonde : %s", std::string(SON_TENU));
    };
    if (backend_->tenue()) return dire_tenue();
    // The tables of this start, read afresh (an input plugged in since is probed).
    const double debut_s = monotone_s();
    const LectureTables lues = lire_tables(*backend_, jeton, true);
    muette_.store(lues.issue == LectureTables::Issue::muette);
    switch (lues.issue) {
        case LectureTables::Issue::lue: break;
        case LectureTables::Issue::tenue: return dire_tenue();
        case LectureTables::Issue::muette:
            if (!muette_dite_.exchange(true)) log().warning("Sonde : %s", std::string(BIBLIOTHEQUE_MUETTE));
            return;
        default: return;  // no library, or given up
    }
    muette_dite_.store(false);
    {
        std::lock_guard l(etat_);
        placer(lues.tables, debut_s);
    }
    const std::optional<std::int64_t> sauf = exclue(lues.tables);
    const std::vector<PeripheriqueAudio> entrees = regrouper_tables(lues.tables, sauf, "input");
    if (sauf) {
        for (const auto& p : entrees) {
            // The live source holds an alias or a secondary entry: which physical input it
            // takes is unknown, so none is opened.
            if ((p.secondaire || p.icone == "audio-systeme") && indexes_entrees(p).count(*sauf)) return;
        }
    }
    std::optional<std::string> refus;
    if (const auto etat = autorisation_("audio")) {
        if (auto it = MICRO_REFUSE.find(*etat); it != MICRO_REFUSE.end()) refus = it->second;
    }
    // Every opening is under way at once, each on a thread of its own: each waits its turn for the
    // library's initialisation in a helper of its own, so that the next one is queued as soon as
    // the one before is through, never behind a listing asked meanwhile. A driver that never
    // returns holds its thread only, and the probe goes on after its bound, or at once once closed.
    struct EnCours {
        std::int64_t index;
        std::string cle, nom_liste;
        std::shared_ptr<Ouverture> o;
        bool vue = false;  // taken by this start
    };
    std::vector<EnCours> en_cours;
    const auto signal = std::make_shared<Signal>();
    struct Reveil {
        Abandon& jeton;
        const std::uint64_t id;
        ~Reveil() { jeton.retirer(id); }
    } reveil{*jeton, jeton->a_l_abandon([signal] { signal->dire(); })};
    // What is still under way when this start ends early: left to its thread, which closes what
    // it opens; one already opened is closed here.
    auto laisser = [&] {
        for (EnCours& e : en_cours) {
            if (std::exchange(e.vue, true)) continue;
            std::unique_ptr<FluxAudio> flux;
            bool finie = false;
            {
                std::lock_guard lo(e.o->m);
                e.o->abandonnee = true;
                finie = e.o->finie;
                flux = std::move(e.o->flux);
            }
            fermer_sans_bruit(flux);
            if (finie) continue;
            std::lock_guard l(etat_);
            restes_[e.cle] = e.o;
        }
    };
    bool tenue = false;
    for (const auto& p : entrees) {
        const std::int64_t index = p.index;
        const InfoPeripherique* info = lues.tables.trouver(static_cast<int>(index));
        const double taux_defaut = info ? info->taux_defaut : 0.0;
        const std::string nom = info ? info->nom : std::string();
        const std::string cle = cle_de(index, nom);
        if ((sauf && indexes_entrees(p).count(*sauf)) || ouvert(cle) || p.secondaire || p.icone == "audio-systeme") {
            continue;
        }
        // Closed meanwhile: nothing more opens for this start.
        if (jeton->abandonne()) return laisser();
        // Every further opening would only wait for the library and fail.
        if ((tenue = backend_->tenue())) break;
        std::shared_ptr<Ouverture> reste;
        {
            std::lock_guard l(etat_);
            // Where a reading begun after this start's put it, else where this start read it.
            places_.try_emplace(cle, Place{index, true});
            if (refus) erreurs_[cle] = *refus;
            // Set aside since the probe opened: trying again would only leave one more thread behind.
            const auto m = muettes_.find(cle);
            if (m != muettes_.end()) erreurs_[cle] = std::string(NE_REPOND_PAS);
            if (refus || (m != muettes_.end() && m->second == seance_)) continue;
            if (const auto r = restes_.find(cle); r != restes_.end()) reste = r->second;
        }
        // An earlier opening of it may still hold a helper (inside the library's initialisation, or
        // a driver's start that never returned, on its way out): never a second one beside it.
        if (reste && !attendre_fin(*reste, *jeton)) {
            if (jeton->abandonne()) return laisser();
            continue;  // its reason stays; the probe opened again tries it
        }
        if (reste) {
            std::lock_guard l(etat_);
            if (const auto r = restes_.find(cle); r != restes_.end() && r->second == reste) restes_.erase(r);
        }
        auto o = std::make_shared<Ouverture>(signal);
        try {
            Fil("audio-sonde", [o, backend = backend_, cumuls = cumuls_, index, nom, cle, taux_defaut, jeton] {
                SuiviOuverture suivi;
                suivi.lancee = [o](std::weak_ptr<const void> temoin) {
                    std::lock_guard l(o->m);
                    o->temoin = std::move(temoin);
                };
                suivi.engagee = [o] {
                    {
                        std::lock_guard l(o->m);
                        o->engagee_s = monotone_s();
                    }
                    o->signal->dire();
                };
                std::unique_ptr<FluxAudio> flux;
                int taux = TAUX;
                std::optional<std::string> erreur;
                bool muette = false;
                try {
                    flux = ouvrir_entree(*backend, cumuls, index, nom, cle, taux_defaut, jeton, suivi, taux);
                } catch (const ErreurBibliothequeMuette& exc) {
                    muette = true;
                    erreur = raison_courte(index, exc);
                } catch (const std::exception& exc) {
                    erreur = raison_courte(index, exc);
                }
                std::unique_lock l(o->m);
                if (o->abandonnee) {
                    l.unlock();
                    fermer_sans_bruit(flux);
                    l.lock();
                } else {
                    o->flux = std::move(flux);
                    o->taux = taux;
                    o->erreur = std::move(erreur);
                    o->bibliotheque_muette = muette;
                    o->finie = true;
                }
                o->fil_fini = true;
                o->cv.notify_all();
                l.unlock();
                o->signal->dire();
            }, true);
        } catch (const std::exception& exc) {
            std::lock_guard l(o->m);
            o->erreur = raison_courte(index, exc);
            o->finie = true;
            o->fil_fini = true;
        }
        en_cours.push_back({index, cle, p.nom, std::move(o)});
    }
    // Each is taken once it answers, its level shown at once, or once past its bound; those ready
    // together in the list's order.
    for (;;) {
        std::uint64_t version = 0;
        {
            std::lock_guard l(signal->m);
            version = signal->version;
        }
        if (jeton->abandonne()) return laisser();
        bool restantes = false;
        std::optional<double> prochaine;
        for (EnCours& e : en_cours) {
            if (e.vue) continue;
            const std::string& cle = e.cle;
            Ouverture& o = *e.o;
            std::unique_lock lo(o.m);
            if (!o.finie) {
                // The bound runs once its own work has begun: before, it waited its turn.
                const double echeance = o.engagee_s.value_or(0.0) + std::max(0.0, borne_s_);
                if (!o.engagee_s || echeance > monotone_s()) {
                    restantes = true;
                    if (o.engagee_s) prochaine = std::min(prochaine.value_or(echeance), echeance);
                    continue;
                }
                o.abandonnee = true;
                lo.unlock();
                e.vue = true;
                {
                    std::lock_guard l(etat_);
                    restes_[cle] = e.o;
                    muettes_[cle] = seance_;
                    erreurs_[cle] = std::string(NE_REPOND_PAS);
                }
                log().warning("Sonde : entrée %s (%s) ne répond pas en %s s — laissée de côté", std::to_string(e.index),
                              echapper_controles(e.nom_liste), fixe(borne_s_, 1));
                continue;
            }
            std::unique_ptr<FluxAudio> flux = std::move(o.flux);
            const int taux = o.taux;
            const std::optional<std::string> erreur = o.erreur;
            const bool bibliotheque_muette = o.bibliotheque_muette;
            lo.unlock();
            e.vue = true;
            if (flux) {
                // Closed while it opened: the next start opens it again.
                if (jeton->abandonne()) {
                    fermer_sans_bruit(flux);
                    return laisser();
                }
                std::lock_guard l(etat_);
                muettes_.erase(cle);
                streams_.push_back({cle, std::move(flux)});
                taux_[cle] = taux;
                erreurs_.erase(cle);
                continue;
            }
            if (jeton->abandonne()) return laisser();
            // The library held meanwhile: that is no refusal of this input.
            if (backend_->tenue() || erreur == std::string(SON_TENU)) {
                laisser();
                return dire_tenue();
            }
            // Its helper's initialisation did not answer: the library's silence, not this input's.
            if (bibliotheque_muette) {
                laisser();
                muette_.store(true);
                if (!muette_dite_.exchange(true)) log().warning("Sonde : %s", std::string(BIBLIOTHEQUE_MUETTE));
                return;
            }
            const std::string raison = erreur.value_or("refusée");
            {
                std::lock_guard l(etat_);
                muettes_.erase(cle);  // it answered
                erreurs_[cle] = raison;
            }
            log().info("Sonde : entrée %s inutilisable — %s", std::to_string(e.index), raison);
        }
        if (!restantes) break;
        std::unique_lock l(signal->m);
        const auto bouge = [&] { return signal->version != version; };
        if (!prochaine) signal->cv.wait(l, bouge);
        else signal->cv.wait_for(l, std::chrono::duration<double>(std::max(0.0, *prochaine - monotone_s())), bouge);
    }
    if (tenue) dire_tenue();
}

bool SondeEntrees::attendre_fin(Ouverture& reste, Abandon& jeton) const {
    const double fin_s = monotone_s() + std::max(0.0, borne_s_);
    std::unique_lock l(reste.m);
    while (reste.en_cours()) {
        const double reste_s = fin_s - monotone_s();
        if (reste_s <= 0.0 || jeton.abandonne()) return false;
        reste.cv.wait_for(l, std::chrono::duration<double>(std::min(reste_s, COUP_D_OEIL_S)));
    }
    return true;
}

std::map<std::int64_t, double> SondeEntrees::niveaux() {
    // An input whose stream ended by itself (its helper gone or hung) gets its verdict, never
    // a silence; it is closed outside the state lock.
    std::vector<Ouvert> perdus;
    {
        std::lock_guard l(etat_);
        for (auto it = streams_.begin(); it != streams_.end();) {
            const std::optional<std::string> raison = it->flux->panne();
            if (!raison) {
                ++it;
                continue;
            }
            const auto ici = places_.find(it->cle);
            const std::int64_t index = ici == places_.end() ? -1 : ici->second.index;
            const std::string dit = *raison == ENTREE_MUETTE ? *raison : verdict(index, *raison);
            erreurs_[it->cle] = *raison == ENTREE_MUETTE ? std::string(NE_REPOND_PAS) : dit;
            log().info("Sonde : entrée %s perdue — %s", std::to_string(index), dit);
            perdus.push_back(std::move(*it));
            it = streams_.erase(it);
        }
    }
    for (auto& o : perdus) fermer_sans_bruit(o.flux);
    // Swapped in one go: what arrived before counts now, what arrives after in the next read.
    // The entries stay in place, zeroed, so that a callback never allocates after its first block.
    std::map<std::string, Cumuls::Cumul> copie;
    {
        std::lock_guard l(cumuls_->verrou);
        for (auto& [cle, c] : cumuls_->cretes) {
            copie[cle] = c;
            c = Cumuls::Cumul{};
        }
    }
    std::lock_guard l(etat_);
    const std::optional<double> ecoule = tours_.ecoule_s();
    std::map<std::int64_t, double> sortie;
    std::set<std::string> ouverts;
    for (const auto& o : streams_) {
        ouverts.insert(o.cle);
        auto it = niveaux_.find(o.cle);
        if (it == niveaux_.end()) {
            const auto t = taux_.find(o.cle);
            it = niveaux_.emplace(o.cle, NiveauIntegre(1, t == taux_.end() ? TAUX : t->second)).first;
        }
        NiveauIntegre& niveau = it->second;
        const auto c = copie.find(o.cle);
        if (c != copie.end() && c->second.n > 0) {
            const double carres[1] = {c->second.carres};
            const double cretes[1] = {0.0};
            niveau.ajouter(c->second.n, carres, cretes);
        } else {
            // An input that stays silent decays over real time, whatever the reading cadence.
            niveau.tour_vide(ChronoTours::en_echantillons(ecoule, niveau.taux()));
        }
        // Shown at the index its name stands at; not while the tables no longer list it.
        if (const auto index = place(o.cle)) sortie[*index] = arrondi(db(niveau.rms()[0]), 1);
    }
    std::erase_if(niveaux_, [&](const auto& paire) { return !ouverts.count(paire.first); });
    return sortie;
}

std::vector<std::int64_t> SondeEntrees::actives() const {
    std::vector<std::int64_t> indexes;
    {
        std::lock_guard l(etat_);
        for (const auto& o : streams_)
            if (const auto index = place(o.cle)) indexes.push_back(*index);
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

std::map<std::int64_t, std::string> SondeEntrees::erreurs() const {
    std::lock_guard l(etat_);
    std::map<std::int64_t, std::string> parties;
    for (const auto& [cle, raison] : erreurs_)
        if (const auto index = place(cle)) parties[*index] = raison;
    return parties;
}

bool SondeEntrees::tenue() const { return backend_->tenue(); }

void SondeEntrees::arreter() {
    std::vector<Ouvert> fermes;
    {
        std::lock_guard l(etat_);
        fermes.swap(streams_);
        ouverte_ = false;
    }
    // Outside the state lock: a reader never waits for a device to close.
    for (auto& o : fermes) fermer_sans_bruit(o.flux);
    fermes.clear();
    {
        std::lock_guard l(cumuls_->verrou);
        cumuls_->cretes.clear();
    }
    std::lock_guard l(etat_);
    std::erase_if(erreurs_, [&](const auto& e) { return !muettes_.count(e.first); });
    std::erase_if(restes_, [](const auto& r) {
        std::lock_guard lr(r.second->m);
        return !r.second->en_cours();
    });
}

}  // namespace vistrel::audio
