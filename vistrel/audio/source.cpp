#include "vistrel/audio/source.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

#include "vistrel/audio/devices.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/store.hpp"
#include "vistrel/validation.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/recueil_av.hpp"
#include "vistrel/video/rtsp.hpp"

namespace vistrel::audio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.audio.source"); }

std::string phrase_refus(std::string_view phrase) {
    return std::string(phrase) + std::string(macos::REGLAGES) + " › Micro";
}

double gain_verifie(double gain) {
    const double g = finite_float(gain);
    return g > 0.0 ? g : 0.0;
}

}  // namespace

const std::map<std::string, std::string, std::less<>> MICRO_REFUSE = {
    {"refusee", phrase_refus("macOS refuse le micro à Tessarine Studio : ")},
    {"restreinte", phrase_refus("macOS bloque le micro (profil de gestion ou contrôle parental) : ")},
};

bool detacher(PointEcoute& point, const std::shared_ptr<Auditeur>& auditeur) {
    std::shared_ptr<Auditeur> attendu = auditeur;
    return point.compare_exchange_strong(attendu, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Meter tick chronometer

ChronoTours::ChronoTours(Horloge horloge) : horloge_(horloge ? std::move(horloge) : Horloge(&monotone_s)) {}

std::optional<double> ChronoTours::ecoule_s() {
    const double maintenant = horloge_();
    const std::optional<double> precedent = dernier_;
    dernier_ = maintenant;
    if (!precedent) return std::nullopt;
    return std::min(TOUR_MAX_S, std::max(0.0, maintenant - *precedent));
}

std::optional<std::int64_t> ChronoTours::en_echantillons(std::optional<double> ecoule, double taux) {
    if (!ecoule) return std::nullopt;
    return std::max<std::int64_t>(1, arrondi_int(*ecoule * taux));
}

// ---------------------------------------------------------------------------------------------
// The contract

SourceAudio::Noyau::Noyau(double retard_s, double g) : tampon(TAUX, CANAUX, static_cast<double>(RETARD_MAX_MS) / 1000.0, retard_s), gain(gain_verifie(g)) {}

void SourceAudio::Noyau::attendre_retour() {
    retour_s.store(-1.0);
    retour_attendu.store(true);
}

void SourceAudio::Noyau::ecrire(const VueBloc& bloc) {
    if (retour_attendu.load(std::memory_order_relaxed) && retour_s.load(std::memory_order_relaxed) < 0.0) {
        retour_bloc.store(bloc.trames());
        retour_reste.store(tampon.remplissage());
        retour_s.store(monotone_s());
    }
    tampon.ecrire(bloc);
    // Each point is read once: the listener loaded stays alive for its call even when it
    // detaches meanwhile, and a point that has just become empty is never called.
    if (auto a = ecoute.load()) a->alimenter(bloc);
    if (auto a = analyse.load()) a->alimenter(bloc);
    if (auto a = clap.load()) a->alimenter(bloc);
}

void SourceAudio::Noyau::fixer_erreur(std::optional<std::string> e) {
    // A helper's or a driver's text may carry terminal controls (ESC, CR).
    if (e) e = sans_controles(*e);
    std::lock_guard l(verrou);
    erreur = std::move(e);
}

void SourceAudio::Noyau::annoncer(const std::string& level, const std::string& texte) const {
    Annonce a;
    {
        std::lock_guard l(verrou);
        a = annonce;
    }
    if (a) return a(level, sans_controles(texte));
    const journal::Niveau n = level == "error" ? journal::Niveau::ERROR
                              : level == "warn" ? journal::Niveau::WARNING
                                                : journal::Niveau::INFO;
    log().journaliser(n, texte);
}

void SourceAudio::annoncer_par(Annonce annonce) {
    std::lock_guard l(noyau_->verrou);
    noyau_->annonce = std::move(annonce);
}

SourceAudio::SourceAudio(double retard_s, double gain)
    : noyau_(std::make_shared<Noyau>(retard_s, gain)),
      tampon(noyau_->tampon),
      ecoute(noyau_->ecoute),
      analyse(noyau_->analyse),
      clap(noyau_->clap) {}

SourceAudio::~SourceAudio() = default;

void SourceAudio::ecrire(const VueBloc& bloc) { noyau_->ecrire(bloc); }

std::vector<std::int16_t> SourceAudio::lire(std::int64_t n) {
    // A stream opened while this reader reads: primed as at a live's start, dated from its first
    // block's arrival, so that its sound keeps the delay the picture is in step with.
    if (noyau_->retour_attendu.load()) {
        const double arrivee = noyau_->retour_s.load();
        if (arrivee >= 0.0 && noyau_->retour_attendu.exchange(false)) {
            const std::int64_t depuis = arrondi_int(std::max(0.0, monotone_s() - arrivee) * tampon.taux());
            tampon.rearmer_au_retour(noyau_->retour_bloc.load(), depuis, noyau_->retour_reste.load());
        }
    }
    std::vector<std::int16_t> bloc = tampon.lire(n);
    const double g = noyau_->gain.load();
    if (g != 1.0 && !bloc.empty()) {
        for (auto& s : bloc) {
            const double v = std::clamp(static_cast<double>(s) * g, -32768.0, 32767.0);
            s = static_cast<std::int16_t>(v);  // the fraction dropped, toward zero
        }
    }
    return bloc;
}

double SourceAudio::_sortie(double crete_entree) const { return std::min(1.0, crete_entree * noyau_->gain.load()); }

double SourceAudio::gain() const { return noyau_->gain.load(); }

std::optional<std::string> SourceAudio::erreur() const {
    std::lock_guard l(noyau_->verrou);
    return noyau_->erreur;
}

Json SourceAudio::decrire() {
    const std::vector<double> rms = tampon.rms_entree();
    const double m = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
    auto niveau = [](double v) { return arrondi(db(v), 1); };
    Json canaux = Json::array(), canaux_entree = Json::array();
    for (double r : rms) {
        canaux.push_back(niveau(_sortie(r)));
        canaux_entree.push_back(niveau(r));
    }
    Json d = Json::object();
    d["source"] = std::string(nom());
    d["actif"] = actif();
    d["db"] = niveau(_sortie(m));
    d["db_canaux"] = std::move(canaux);
    d["db_entree"] = niveau(m);
    d["db_canaux_entree"] = std::move(canaux_entree);
    d["db_crete"] = niveau(_sortie(tampon.crete_tenue()));
    d["retard_ms"] = arrondi_int(static_cast<double>(tampon._amorce()) / TAUX * 1000.0);
    d["tampon_ms"] = arrondi_int(tampon.remplissage_s() * 1000.0);
    d["jetes"] = tampon.jetes();
    d["manques"] = tampon.manques();
    d["coupures"] = tampon.coupures();
    d["corriges"] = tampon.corriges();
    d["bloc_ms"] = arrondi_int(static_cast<double>(tampon.bloc_max()) / tampon.taux() * 1000.0);
    const auto e = erreur();
    d["erreur"] = e ? Json(*e) : Json(nullptr);
    return d;
}

void SourceAudio::publier_cretes() {
    std::lock_guard l(verrou_tours_);
    const auto tour = ChronoTours::en_echantillons(tours_.ecoule_s(), tampon.taux());
    tampon.publier_cretes(tour);
}

void SourceAudio::rearmer() {
    // A stream whose first block is still to come is primed at that block.
    if (noyau_->retour_s.load() >= 0.0) noyau_->retour_attendu.store(false);
    tampon.rearmer();
}

void SourceAudio::regler(std::optional<double> gain, std::optional<double> retard_s) {
    const std::optional<double> g = gain ? std::optional<double>(gain_verifie(*gain)) : std::nullopt;
    if (retard_s) tampon.regler_retard(*retard_s);
    if (g) noyau_->gain.store(*g);
}

// ---------------------------------------------------------------------------------------------
// Machine audio input

PlateformeSon PlateformeSon::systeme() {
    return PlateformeSon{macos::EST_MAC, [](std::string_view media) { return macos::autorisation(media); }};
}

namespace {

// What the driver's callback touches, held by the callback itself: a stream the library could not
// stop is left behind with it, as the thread stuck in the driver is, and never writes into a
// source that is gone.
struct Captage {
    std::shared_ptr<SourceAudio::Noyau> noyau;
    std::atomic<std::int64_t> debordements{0};
    std::atomic<std::int64_t> zeros{0};
    std::atomic<bool> compter_zeros{false};
    std::atomic<std::int64_t> blocs{0};  // every block received: a reopened stream's sound is back

    // On the driver's thread: no lock, no log, no wait.
    void rappel(const std::int16_t* d, std::int64_t n, int canaux, unsigned long drapeaux) {
        blocs += 1;
        if (drapeaux) debordements += 1;
        if (compter_zeros) {
            const std::int16_t* fin = d + n * canaux;
            if (std::all_of(d, fin, [](std::int16_t s) { return s == 0; })) zeros += n;
            else zeros = 0;
        }
        noyau->ecrire(VueBloc{std::span<const std::int16_t>(d, static_cast<std::size_t>(n * canaux)), canaux});
    }
};

// How long a reopened stream may take to its first block before the reopening has failed: past
// the helper's own bound for a first block, so that its verdict (its end, its silence) comes first.
constexpr double ATTENTE_PREMIER_BLOC_S = 8.0;

std::string en_canaux(int n) { return std::to_string(n) + (n > 1 ? " canaux" : " canal"); }

}  // namespace

struct Peripherique::Etat {
    std::shared_ptr<SourceAudio::Noyau> noyau;
    std::shared_ptr<AudioBackend> backend;
    PlateformeSon plateforme;

    // Lock order: verrou_flux, then verrou_reouverture, then noyau->verrou. None is held across
    // an opening, a stream's closing, a wait or an announcement: the owner's start and stop never
    // wait for an opening of the background.
    std::mutex verrou_flux;  // the stream's installation and removal, with `reduit`
    // Replaced under verrou_flux; read anywhere: whether the input runs is its stream's own fact.
    PointeurPartage<FluxAudio> flux;
    bool reduit = false;  // the stream came back in fewer channels than it had
    std::shared_ptr<Captage> captage = std::make_shared<Captage>();
    // Under noyau->verrou, with erreur.
    std::optional<std::string> etat_micro;
    bool silence_dit = false;
    std::weak_ptr<FluxAudio> perte_dite;  // the stream whose end was said
    // The device's name as read at the opening: the readers never ask the library.
    std::string nom_ouvert;
    std::atomic<int> canaux_ouverts{0};  // of the stream last opened
    std::weak_ptr<Etat> soi;             // what a stream's end calls back
    // The input sounds from its stream's first block on: the blocks counted before that stream's
    // start, and whether the reason shown (a loss's, during a reopening) stays until that block.
    std::atomic<std::int64_t> blocs_flux{0};
    mutable std::atomic<bool> erreur_au_son{false};
    // The opening's line waits for that block too, said by whoever sees it first: an opening
    // whose helper goes before it delivers is never said opened.
    mutable std::atomic<bool> ouverture_a_dire{false};
    mutable std::mutex verrou_dire;
    std::string ouverture_dite;  // under verrou_dire

    // Each word of the owner (a stop, a start that opens) begins a new tour: the work of an
    // earlier one (a reopening, its opening, its helper) is given up at once and installs nothing.
    struct Tour {
        std::uint64_t g = 0;
        std::shared_ptr<Abandon> abandon;
    };
    mutable std::mutex verrou_reouverture;  // the tour, the series
    mutable std::condition_variable reveil;  // a tour over, or a series ended
    std::uint64_t generation = 0;
    std::shared_ptr<Abandon> abandon = std::make_shared<Abandon>();
    bool voulu = false;                   // the owner wants the input open
    bool quittee = false;                 // the owner left it for good: nothing opens any more
    std::optional<std::uint64_t> ouverture_du_choix;  // the tour whose owner's start opens now
    std::optional<std::uint64_t> serie;   // the tour whose series of reopenings runs

    // A series of reopenings and what it has said: an owner's start during it takes it up again
    // (at once, in a tour of its own), with nothing said twice.
    enum class Cause { perte, refus };
    struct Suite {
        Suite(Cause c, int canaux, std::string n) : cause(c), canaux_avant(canaux), nom(std::move(n)) {}
        const Cause cause;
        const int canaux_avant;  // of the stream lost
        const std::string nom;
        std::atomic<bool> ne_s_ouvre_plus_dit{false};
        std::atomic<bool> retombe_dit{false};
    };
    std::shared_ptr<Suite> suite;  // that of the series at work
    bool reouverture_mac = false;         // the reopening after macOS's permission runs
    int fils = 0;                         // reopening threads still running, given up ones included

    ~Etat() { flux.store(nullptr); }

    Tour tour() const {
        std::lock_guard l(verrou_reouverture);
        return Tour{generation, abandon};
    }
    bool en_cours(const Tour& t) const {
        std::lock_guard l(verrou_reouverture);
        return generation == t.g;
    }
    // A new tour, the stream taken out and closed; `si`: only while the tour is still that one
    // and the owner wants the input. The stream goes before the old work is given up, so that
    // the end of its helper is never taken for a loss.
    std::optional<Tour> nouveau_tour(bool voulu_, const std::optional<Tour>& si = std::nullopt) {
        std::shared_ptr<Abandon> ancien;
        std::shared_ptr<FluxAudio> f;
        Tour t;
        {
            std::lock_guard lf(verrou_flux);
            std::lock_guard l(verrou_reouverture);
            if (si && (generation != si->g || !voulu)) return std::nullopt;
            if (voulu_ && quittee) return std::nullopt;
            generation += 1;
            voulu = voulu_;
            ancien = std::exchange(abandon, std::make_shared<Abandon>());
            t = Tour{generation, abandon};
            f = flux.exchange(nullptr);
            reduit = false;
        }
        reveil.notify_all();
        ancien->abandonner();
        if (f) fermer(f);
        return t;
    }
    // A new tour that leaves the stream where it is (arreter, queued behind, closes it): the work
    // at hand gives up at once, without waiting. `choix_seul`: only an owner's start that opens.
    void abandonner(bool quitter_, bool choix_seul) {
        std::shared_ptr<Abandon> ancien;
        {
            std::lock_guard l(verrou_reouverture);
            if (choix_seul && ouverture_du_choix != generation) return;
            if (quitter_) {
                quittee = true;
                voulu = false;
            }
            generation += 1;
            ancien = std::exchange(abandon, std::make_shared<Abandon>());
        }
        reveil.notify_all();
        ancien->abandonner();
    }

    // Whether the stream `f` runs and has sent its first block; then a reason kept until that
    // block goes, cleared by whoever sees the block first (the driver's callback takes no lock),
    // so that no reader ever reads the input active with the loss's reason.
    bool sonne(const std::shared_ptr<FluxAudio>& f) const {
        if (!f || !f->actif() || captage->blocs.load() <= blocs_flux.load()) return false;
        if (erreur_au_son.load() && erreur_au_son.exchange(false)) {
            std::lock_guard l(noyau->verrou);
            if (!micro_refuse()) noyau->erreur.reset();
        }
        if (ouverture_a_dire.load() && ouverture_a_dire.exchange(false)) {
            std::lock_guard l(verrou_dire);
            log().info("%s", ouverture_dite);
        }
        return true;
    }
    // Under noyau->verrou.
    bool micro_refuse() const { return etat_micro && MICRO_REFUSE.count(*etat_micro) > 0; }

    // Waits `s` seconds; true as soon as the tour `t` is over.
    bool attendre_fin(const Tour& t, double s) const {
        std::unique_lock l(verrou_reouverture);
        return reveil.wait_for(l, std::chrono::duration<double>(s), [&] { return generation != t.g; });
    }

    // "Son : entrée 3 …", "Son : entrée par défaut …".
    std::string texte_index() const {
        const auto i = index_lu();
        return i ? std::to_string(*i) : "par défaut";
    }

    // The tables the last opening read: what the input is known as, without asking the library;
    // and the name it was picked by, which it is opened by: where the tables give its index to
    // another device, it is found by that name wherever it now stands (its index follows).
    mutable std::mutex verrou_tables;
    std::optional<TablesAudio> tables_lues;
    std::optional<std::int64_t> index;  // none: the default input, whatever its name
    std::string nom_choisi;
    bool nom_dit = false;  // its name told at its first reading, so that the saved choice keeps it
    Suivi suivi;  // told where the input now stands

    std::optional<std::int64_t> index_lu() const {
        std::lock_guard l(verrou_tables);
        return index;
    }

    InfoPeripherique info() const {
        std::lock_guard l(verrou_tables);
        if (index && !nom_choisi.empty() && tables_lues) {
            // By its name: another device at its index is not this input.
            const InfoPeripherique* i = tables_lues->trouver_entree(static_cast<int>(*index), nom_choisi);
            if (!i) throw ErreurPortAudio("entrée « " + nom_choisi + " » absente");
            return *i;
        }
        if (!tables_lues) throw ErreurPortAudio("entrée pas encore lue");
        const std::optional<int> d = index ? std::optional<int>(static_cast<int>(*index)) : tables_lues->entree_defaut;
        if (!d) throw ErreurPortAudio("aucune entrée audio par défaut");
        const InfoPeripherique* i = tables_lues->trouver(*d);
        if (!i) throw ErreurPortAudio("périphérique audio introuvable : " + std::to_string(*d));
        return *i;
    }

    // The input's name from what was read of it (its tables, or the list it was picked from);
    // empty when none was.
    std::string nom_sans_mots() const {
        try {
            return info().nom;
        } catch (const std::exception&) {
            std::lock_guard l(verrou_tables);
            return nom_choisi;
        }
    }

    std::string nom_lisible() const {
        try {
            return info().nom;
        } catch (const std::exception&) {
            // Unknown to the library (its sound server not up yet): the name it was picked by, or
            // named in words.
            {
                std::lock_guard l(verrou_tables);
                if (!nom_choisi.empty()) return nom_choisi;
            }
            return "entrée " + texte_index();
        }
    }

    std::vector<int> canaux_a_essayer() const {
        std::vector<int> canaux;
        try {
            const int n = info().max_entrees;
            if (n > 0) canaux.push_back(std::min(n, CANAUX));
        } catch (const std::exception&) {
            canaux.push_back(CANAUX);
        }
        if (std::find(canaux.begin(), canaux.end(), 1) == canaux.end()) canaux.push_back(1);
        return canaux;
    }

    void signaler_conversion() const {
        double taux = 0.0;
        try {
            taux = info().taux_defaut;
        } catch (const std::exception&) {
            return;
        }
        if (taux != 0.0 && std::abs(taux - TAUX) > 1.0) {
            log().info("Son : la carte tourne à %.0f Hz, le direct à %d Hz — conversion faite par le pilote", taux,
                       TAUX);
        }
    }

    // `bibliotheque`: the sound library itself is unusable (said as such), no input refused;
    // `muette`: its initialisation does not answer (said as such), tried again like a refusal.
    enum class Issue { ouverte, refusee, bibliotheque, muette, abandonnee };

    Issue muette() {
        const std::string e(BIBLIOTHEQUE_MUETTE);
        // Said once in the engine log for a run of them, the retries' in its debug lines.
        if (noyau_erreur() != e) log().warning("Son : entrée %s — %s", texte_index(), e);
        else log().debug("Son : entrée %s — %s", texte_index(), e);
        noyau->fixer_erreur(e);
        return Issue::muette;
    }

    // The machine's tables read afresh for an opening of the tour `t` (the helper that read them
    // then opens). The input is looked for by its name: at its index, else where the tables now
    // put it. One the library no longer lists keeps the name it was known by; false then.
    bool lire_tables(const Tour& t) {
        TablesAudio lues = backend->tables_du_direct(t.abandon);
        std::optional<std::int64_t> avant, apres;
        std::string nom;
        Suivi dire;
        bool absente = false;
        {
            std::lock_guard l(verrou_tables);
            const InfoPeripherique* trouvee = index ? lues.trouver_entree(static_cast<int>(*index), nom_choisi) : nullptr;
            // Its first reading names an input picked by its index alone; the saved choice learns
            // the name at the first reading that finds it.
            if (trouvee && nom_choisi.empty()) nom_choisi = trouvee->nom;
            if (trouvee && (trouvee->index != *index || !nom_dit)) {
                nom_dit = true;
                avant = index;
                apres = trouvee->index;
                index = trouvee->index;
                nom = nom_choisi;
                dire = suivi;
            }
            absente = index && !trouvee;
            if (!absente || !tables_lues || !tables_lues->trouver(static_cast<int>(*index))) tables_lues = std::move(lues);
            // One picked by its index alone, never read: the library says what it makes of it.
            if (absente && nom_choisi.empty()) return true;
        }
        if (absente) return false;
        if (!apres) return true;
        if (*apres != *avant)
            log().info("Son : entrée « %s » trouvée à l'index %s (elle était à l'index %s)", nom, std::to_string(*apres),
                       std::to_string(*avant));
        if (dire) dire(*avant, *apres, nom);
        return true;
    }

    // One opening for the tour `t`: the machine's tables read afresh, then the channel counts in
    // turn, no lock held. `garder`: the reason shown stays until the new stream's first block (a
    // reopening: nothing sounds yet).
    Issue ouvrir(const Tour& t, bool garder = false) {
        captage->compter_zeros = plateforme.est_mac;
        auto echec = [&](const std::exception& exc, int canaux) {
            noyau->fixer_erreur(std::string(exc.what()));
            log().debug("Son : entrée %s en %d canaux — %s", texte_index(), canaux, exc.what());
        };
        // The channels the device has are known once its tables are read.
        bool lues = false;
        std::vector<int> canaux = {CANAUX, 1};
        for (std::size_t k = 0; k < canaux.size(); ++k) {
            // A helper that ended during the opening (the reading of the tables included) refused
            // nothing: the same channels are tried once more, on a new one, before fewer.
            for (int essai = 0; essai < 2; ++essai) {
                if (!en_cours(t)) return Issue::abandonnee;
                try {
                    if (!lues) {
                        if (!lire_tables(t)) {
                            // Never another device under its name: refused, tried again until it is back.
                            const std::string nom = nom_lisible();
                            noyau->fixer_erreur(std::string("ouverture du flux d'entrée : entrée « ") + nom + " » absente");
                            log().warning("Son : entrée %s inutilisable — %s", texte_index(), noyau_erreur());
                            return Issue::refusee;
                        }
                        lues = true;
                        canaux = canaux_a_essayer();
                        k = std::min(k, canaux.size() - 1);
                    }
                    ouvrir_en(canaux[k], t, garder);
                    return Issue::ouverte;
                } catch (const ErreurAbandon&) {
                    // Given up (the engine's stop gives up every wait for a helper): the input
                    // refused nothing, and nothing is said of it.
                    return Issue::abandonnee;
                } catch (const ErreurBibliothequeMuette&) {
                    if (!en_cours(t)) return Issue::abandonnee;
                    return muette();
                } catch (const ErreurTables& exc) {
                    // That reading failed, not the input: refused this time, tried again.
                    if (!en_cours(t)) return Issue::abandonnee;
                    noyau->fixer_erreur(std::string(exc.what()));
                    log().warning("Son : entrée %s — %s", texte_index(), exc.what());
                    return Issue::refusee;
                } catch (const ErreurPiloteArrete& exc) {
                    if (!en_cours(t)) return Issue::abandonnee;
                    echec(exc, canaux[k]);
                } catch (const std::exception& exc) {
                    if (!en_cours(t)) return Issue::abandonnee;
                    if (!lues) {
                        // A library held by a driver that never answered is there: said as such.
                        const std::string e =
                            backend->tenue() || std::string_view(exc.what()) == SON_TENU
                                ? std::string(SON_TENU)
                                : std::string("la bibliothèque audio PortAudio est absente ou inutilisable (") + exc.what() + ")";
                        noyau->fixer_erreur(e);
                        log().warning("Son : %s", e);
                        return Issue::bibliotheque;
                    }
                    echec(exc, canaux[k]);
                    break;
                }
            }
        }
        log().warning("Son : entrée %s inutilisable — %s", texte_index(), noyau_erreur());
        return Issue::refusee;
    }

    // One opening in `canaux` channels, started and installed unless the tour `t` is over
    // meanwhile; throws what the library said.
    void ouvrir_en(int canaux, const Tour& t, bool garder) {
        ParametresFlux p;
        {
            std::lock_guard l(verrou_tables);
            if (index) {
                p.peripherique = static_cast<int>(*index);
                p.nom = nom_choisi;
            }
        }
        if (!p.peripherique) p.nom = nom_sans_mots();
        p.canaux = canaux;
        p.taux = TAUX;
        p.trames_par_bloc = 0;
        auto f = backend->ouvrir_entree_abandonnable(
            p, [c = captage, canaux](const std::int16_t* d, std::int64_t n, unsigned long drapeaux) { c->rappel(d, n, canaux, drapeaux); },
            t.abandon);
        // Its first block is primed as a live's start primes the sound: in step with the picture.
        noyau->attendre_retour();
        // Counted from its first block on: a block may come before the start has returned.
        captage->zeros = 0;
        const std::int64_t blocs_avant = captage->blocs.load();
        f->demarrer();
        const std::shared_ptr<FluxAudio> ouvert(std::move(f));
        bool installe = false;
        {
            std::lock_guard l(verrou_flux);
            if (en_cours(t)) {
                ouverture_a_dire = false;  // an earlier stream's line goes with it
                blocs_flux = blocs_avant;
                flux.store(ouvert);
                reduit = false;
                canaux_ouverts = canaux;
                installe = true;
            }
        }
        if (!installe) {
            fermer(ouvert);
            throw ErreurAbandon();
        }
        const auto etat = plateforme.autorisation ? plateforme.autorisation("audio") : std::nullopt;
        const auto refus = etat ? MICRO_REFUSE.find(*etat) : MICRO_REFUSE.end();
        const std::string nom = nom_lisible();
        {
            std::lock_guard e(noyau->verrou);
            nom_ouvert = nom;
            const bool reste = garder && noyau->erreur.has_value();
            if (!reste) noyau->erreur.reset();
            erreur_au_son = reste;
            silence_dit = false;
            etat_micro = etat;
            if (refus != MICRO_REFUSE.end()) noyau->erreur = refus->second;
        }
        {
            std::lock_guard l(verrou_dire);
            ouverture_dite = "Son : entrée " + nom + " ouverte (" + std::to_string(canaux) + " canal/canaux)";
        }
        ouverture_a_dire = true;
        if (refus != MICRO_REFUSE.end()) log().warning("Son : %s", refus->second);
        signaler_conversion();
        // Its end is acted on where it is known, by the stream's own reader.
        ouvert->a_sa_fin([w = soi] {
            if (const auto e = w.lock()) surveiller_flux(e);
        });
        // A series waits for the first block itself; otherwise it is watched for here.
        if (!sonne(ouvert) && !garder) {
            if (const auto e = soi.lock()) guetter_premier_bloc(e, ouvert, t);
        }
    }

    // Until the first block of `f` (its opening said then), its loss, or the end of the tour `t`.
    static void guetter_premier_bloc(const std::shared_ptr<Etat>& e, const std::shared_ptr<FluxAudio>& f, const Tour& t) {
        try {
            Fil("audio-premier-bloc",
                [e, w = std::weak_ptr<FluxAudio>(f), t] {
                    const double fin = monotone_s() + ATTENTE_PREMIER_BLOC_S;
                    while (monotone_s() < fin && e->en_cours(t)) {
                        const auto f = w.lock();
                        if (!f || e->flux.load() != f || e->sonne(f) || f->panne() || !f->actif()) return;
                        if (e->attendre_fin(t, 0.02)) return;
                    }
                },
                true);
        } catch (const std::exception& exc) {
            // Said then by the first reader that sees its sound.
            log().debug("Son : guet du premier bloc impossible — %s", exc.what());
        }
    }

    std::string nom_connu() const {
        std::lock_guard e(noyau->verrou);
        return nom_ouvert;
    }

    std::string noyau_erreur() const {
        std::lock_guard e(noyau->verrou);
        return noyau->erreur.value_or("");
    }

    static void fermer(const std::shared_ptr<FluxAudio>& f) {
        try {
            f->arreter();
            f->fermer();
        } catch (const std::exception& exc) {
            log().debug("Fermeture de l'entrée audio : %s", exc.what());
        }
    }

    // Takes the stream out and closes it; `t`: only while that tour holds it.
    void fermer_flux(const std::optional<Tour>& t = std::nullopt) {
        std::shared_ptr<FluxAudio> f;
        {
            std::lock_guard l(verrou_flux);
            if (t && !en_cours(*t)) return;
            f = flux.exchange(nullptr);
            reduit = false;
        }
        if (f) fermer(f);
    }

    // The owner's start: opens at once, whatever a reopening is doing, unless the input already
    // runs as it should. Refused, it is said and tried again in the background at the pace of a
    // lost input, for as long as the owner keeps it.
    void demarrer() {
        bool court = false;
        {
            std::lock_guard l(verrou_flux);
            const auto f = flux.load();
            const bool son = sonne(f);
            if (son && !reduit) return;
            court = son;
            // Opened by the owner's start and started, its first block on its way (its helper
            // says a silence past its bound as the stream's end): that opening is the input's,
            // never given up for another one that would cost a helper more.
            if (!son && f && f->actif() && !f->panne()) {
                std::lock_guard lr(verrou_reouverture);
                if (voulu && serie != generation) return;
            }
        }
        // A lost input being reopened: its series tries again at once, its hung opening given up.
        std::shared_ptr<Suite> reprise;
        if (!court) {
            std::lock_guard l(verrou_reouverture);
            if (serie == generation && voulu) reprise = suite;
        }
        const std::optional<Tour> tour = nouveau_tour(true);
        if (!tour) return;  // left by its owner
        const Tour t = *tour;
        const auto e = soi.lock();
        if (reprise) {
            if (e) lancer_serie(e, t, reprise, false);
            return;
        }
        {
            std::lock_guard l(verrou_reouverture);
            if (generation == t.g) ouverture_du_choix = t.g;
        }
        const Issue issue = ouvrir(t);
        {
            std::lock_guard l(verrou_reouverture);
            if (ouverture_du_choix == t.g) ouverture_du_choix.reset();
        }
        if ((issue != Issue::refusee && issue != Issue::muette) || !en_cours(t)) return;
        const std::string nom = nom_lisible();
        std::string raison = noyau_erreur();
        if (raison.empty()) raison = "entrée inutilisable";
        auto refus = std::make_shared<Suite>(Cause::refus, 0, nom);
        refus->ne_s_ouvre_plus_dit = true;  // said below
        // The retry is promised only once it is under way; an input its owner left meanwhile is
        // not spoken of.
        const bool reessai = e && lancer_serie(e, t, refus, true);
        if (!en_cours(t)) return;
        const std::string suite = reessai ? " — l'entrée est réessayée d'elle-même" : "";
        // The library that does not answer refused nothing: the input waits for it.
        if (issue == Issue::muette) noyau->annoncer("warn", "Son en attente sur « " + nom + " » : " + raison + suite);
        else noyau->annoncer("error", "Son refusé sur « " + nom + " » : " + raison + suite);
    }

    // The owner's stop: whatever works in the background gives up at once.
    void arreter() {
        nouveau_tour(false);
    }

    std::string message_silence(const std::optional<std::string>& etat, const std::string& nom) const {
        if (identifier(nom).type == "Audio virtuel") {
            return "aucun son n'arrive sur « " + nom + " » (entrée virtuelle) : aucune application n'y envoie de son ?";
        }
        if (etat == "non_demandee") {
            return "micro en attente de l'autorisation de macOS : acceptez sa demande (" + std::string(macos::REGLAGES) +
                   " › Micro)";
        }
        return "« " + nom + " » ne livre que du silence absolu : macOS refuse sans doute le micro (" +
               std::string(macos::REGLAGES) + " › Micro)";
    }

    enum class Reprise { son, perdue, abandonnee };

    // A reopened stream until its first block: the sound back, the stream lost before it, or the
    // tour over meanwhile.
    Reprise attendre_premier_bloc(const std::shared_ptr<FluxAudio>& f, std::int64_t blocs_avant, const Tour& t) const {
        const double fin = monotone_s() + ATTENTE_PREMIER_BLOC_S;
        for (;;) {
            if (!en_cours(t)) return Reprise::abandonnee;
            if (captage->blocs.load() > blocs_avant) return Reprise::son;
            if (f->panne() || !f->actif() || monotone_s() >= fin) return Reprise::perdue;
            if (attendre_fin(t, 0.02)) return Reprise::abandonnee;
        }
    }

    // A stream whose sound came back, for TENUE_S: it holds, it ended (Reprise::perdue), or the
    // tour is over.
    Reprise tenir(const std::shared_ptr<FluxAudio>& f, const Tour& t) const {
        const double fin = monotone_s() + TENUE_S;
        for (;;) {
            if (!en_cours(t)) return Reprise::abandonnee;
            if (f->panne() || !f->actif()) return Reprise::perdue;
            if (monotone_s() >= fin) return Reprise::son;
            if (attendre_fin(t, 0.05)) return Reprise::abandonnee;
        }
    }

    // The stream `f` of this series ended: its reason, shown, and its end said by the series only.
    std::string fin_dans_la_serie(const std::shared_ptr<FluxAudio>& f) {
        const std::string raison = f->panne().value_or(std::string(ENTREE_MUETTE));
        std::lock_guard l(noyau->verrou);
        perte_dite = f;
        noyau->erreur = sans_controles(raison);
        silence_dit = false;
        return raison;
    }

    // The reopenings of the tour `t`, after a stream that ran in `canaux_avant` channels ended
    // by itself or after the owner's opening was refused, until a stream holds TENUE_S or the
    // tour is over. A failed one (no stream, one lost before its first block, or one lost within
    // TENUE_S of sound) is tried again after 1, 2, 4 ... up to 30 s: an input that keeps dropping
    // is one series, said once with its reason.
    // `pause_d_abord`: the owner's opening has just failed, the first attempt waits.
    void serie_de_reouvertures(const Tour& t, Suite& s, bool pause_d_abord) {
        const std::string& nom = s.nom;
        const int canaux_avant = s.canaux_avant;
        // A library that does not answer costs one waiting helper, and an opening meanwhile is
        // answered at once: it is asked again at the shortest pause, so that the input opens as
        // soon as the library answers again.
        bool attendait = false;
        for (int echecs = pause_d_abord ? 1 : 0;;) {
            if (echecs > 0) {
                const double pause = attendait ? REPRISE_S
                                               : std::min(REPRISE_MAX_S, REPRISE_S * std::pow(2.0, std::min(echecs - 1, 16)));
                if (attendre_fin(t, pause)) return;
            }
            fermer_flux(t);
            const std::int64_t blocs_avant = captage->blocs.load();
            const Issue issue = ouvrir(t, true);
            attendait = issue == Issue::muette;
            if (issue == Issue::abandonnee || !en_cours(t)) return;
            std::string raison;
            if (issue == Issue::ouverte) {
                const auto f = flux.load();
                if (!f) return;
                const Reprise r = attendre_premier_bloc(f, blocs_avant, t);
                if (r == Reprise::abandonnee) return;
                if (r == Reprise::son) {
                    sonne(f);  // the loss's reason goes with the sound back
                    const int canaux = canaux_ouverts.load();
                    if (canaux < canaux_avant) {
                        std::lock_guard l(verrou_flux);
                        if (flux.load() == f) reduit = true;
                    }
                    if (!s.retombe_dit) {
                        std::string ligne = "Son revenu sur « " + nom + " » : " +
                                            (s.cause == Cause::refus ? "entrée ouverte" : "entrée rouverte");
                        if (canaux < canaux_avant)
                            ligne += " en " + en_canaux(canaux) + " au lieu de " + en_canaux(canaux_avant);
                        if (en_cours(t)) noyau->annoncer("info", ligne);
                    }
                    const Reprise h = tenir(f, t);
                    if (h == Reprise::abandonnee) return;
                    if (h == Reprise::son) {
                        if (s.retombe_dit && en_cours(t)) noyau->annoncer("info", "Son revenu sur « " + nom + " » : l'entrée tient de nouveau");
                        return;
                    }
                    raison = fin_dans_la_serie(f);
                    if (!en_cours(t)) return;
                    if (!s.retombe_dit.exchange(true)) {
                        noyau->annoncer("warn", "Son perdu sur « " + nom + " » : l'entrée retombe sans cesse — " + raison +
                                                    " ; elle est rouverte à intervalles croissants");
                    } else {
                        log().debug("Son : « %s » retombe encore — %s", nom, raison);
                    }
                    echecs += 1;
                    continue;
                }
                raison = fin_dans_la_serie(f);
            } else {
                raison = noyau_erreur();
            }
            if (raison.empty()) raison = "entrée inutilisable";
            if (!en_cours(t)) return;
            if (!s.ne_s_ouvre_plus_dit.exchange(true)) {
                noyau->annoncer("error", "Son perdu sur « " + nom + " » : l'entrée ne s'ouvre plus — " + raison);
            } else {
                log().debug("Son : « %s » ne s'ouvre toujours pas — %s", nom, raison);
            }
            echecs += 1;
        }
    }

    // One series per tour, on its own thread, which holds the state: it may outlive the source,
    // which then gives it up. A stream that ended as the series closed is looked at once more.
    // True when the series runs.
    static bool lancer_serie(const std::shared_ptr<Etat>& e, const Tour& t, std::shared_ptr<Suite> s, bool pause_d_abord) {
        {
            std::lock_guard l(e->verrou_reouverture);
            if (e->generation != t.g || e->serie == t.g) return false;
            e->serie = t.g;
            e->suite = s;
            e->fils += 1;
        }
        auto fin = [e, t] {
            {
                std::lock_guard l(e->verrou_reouverture);
                if (e->serie == t.g) {
                    e->serie.reset();
                    e->suite.reset();
                }
                e->fils -= 1;
            }
            e->reveil.notify_all();
        };
        return en_fond(e, fin, [e, t, s = std::move(s), pause_d_abord] { e->serie_de_reouvertures(t, *s, pause_d_abord); });
    }

    // `corps` on a thread of its own, then `fin`, then a look at the stream (it may have ended
    // meanwhile); without a thread, `fin` at once and false.
    static bool en_fond(const std::shared_ptr<Etat>& e, const std::function<void()>& fin, std::function<void()> corps) {
        try {
            Fil("audio-reouverture",
                [e, fin, corps = std::move(corps)] {
                    try {
                        corps();
                    } catch (...) {
                    }
                    fin();
                    surveiller_flux(e);
                },
                true);
            return true;
        } catch (...) {
            fin();
            return false;
        }
    }

    // The microphone permission just given: the input is closed and opened again, unless the
    // owner spoke since the watch read `t`.
    static void rouvrir_en_fond(const std::shared_ptr<Etat>& e, const Tour& t) {
        {
            std::lock_guard l(e->verrou_reouverture);
            if (e->reouverture_mac) return;  // one reopening at a time
            e->reouverture_mac = true;
            e->fils += 1;
        }
        auto fin = [e] {
            {
                std::lock_guard l(e->verrou_reouverture);
                e->reouverture_mac = false;
                e->fils -= 1;
            }
            e->reveil.notify_all();
        };
        en_fond(e, fin, [e, t] {
            // Stopped meanwhile: nothing to do.
            const auto nouveau = e->flux.load() ? e->nouveau_tour(true, t) : std::nullopt;
            if (nouveau) {
                log().info("Son : micro accordé par macOS, entrée rouverte");
                e->ouvrir(*nouveau);
            }
        });
    }

    // The input's stream ended by itself (its helper gone or hung): said once for that stream,
    // in the reason shown and on the page, and the input is opened again in the background.
    // Called by the stream's reader at its end, by every report, and after each reopening.
    static void surveiller_flux(const std::shared_ptr<Etat>& e) {
        const Tour t = e->tour();
        const auto f = e->flux.load();
        if (!f) return;
        const std::optional<std::string> raison = f->panne();
        if (!raison) return;
        {
            // A series at work takes the streams it opens as its own.
            std::lock_guard l(e->verrou_reouverture);
            if (e->generation != t.g || e->serie == t.g || !e->voulu) return;
        }
        std::string nom;
        bool a_dire = false;
        {
            std::lock_guard l(e->noyau->verrou);
            // Replaced meanwhile (the new stream's state is its own), or already said.
            const bool dite = !e->perte_dite.owner_before(f) && !f.owner_before(e->perte_dite);
            if (e->flux.load() == f && !dite) {
                e->perte_dite = f;
                e->noyau->erreur = *raison;
                e->silence_dit = false;
                nom = e->nom_ouvert;
                a_dire = true;
            }
        }
        if (!a_dire || !e->en_cours(t)) return;
        e->noyau->annoncer("warn", "Son perdu sur « " + nom + " » : " + *raison + " — l'entrée est rouverte");
        lancer_serie(e, t, std::make_shared<Suite>(Cause::perte, e->canaux_ouverts.load(), nom), false);
    }

    static void surveiller_mac(const std::shared_ptr<Etat>& e) {
        if (!e->plateforme.est_mac || !e->flux.load()) return;
        const Tour t = e->tour();
        const auto etat = e->plateforme.autorisation ? e->plateforme.autorisation("audio") : std::nullopt;
        const bool silencieux = e->captage->zeros.load() >= static_cast<std::int64_t>(SILENCE_ABSOLU_S * TAUX);
        const std::string nom = silencieux ? e->nom_connu() : std::string();
        bool rouvrir = false;
        {
            std::lock_guard l(e->noyau->verrou);
            const auto precedent = e->etat_micro;
            e->etat_micro = etat;
            auto& erreur = e->noyau->erreur;
            if (precedent == "non_demandee" && etat == "accordee") {
                rouvrir = true;
            } else if (const auto refus = etat ? MICRO_REFUSE.find(*etat) : MICRO_REFUSE.end();
                       refus != MICRO_REFUSE.end()) {
                erreur = refus->second;
                e->silence_dit = false;
            } else {
                if (erreur && std::any_of(MICRO_REFUSE.begin(), MICRO_REFUSE.end(),
                                          [&](const auto& r) { return r.second == *erreur; })) {
                    erreur.reset();
                }
                if (silencieux && (!erreur || e->silence_dit)) {
                    erreur = e->message_silence(etat, nom);
                    e->silence_dit = true;
                } else if (!silencieux && e->silence_dit) {
                    erreur.reset();
                    e->silence_dit = false;
                }
            }
        }
        if (rouvrir) rouvrir_en_fond(e, t);
    }
};

Peripherique::Peripherique(std::optional<std::int64_t> index, double retard_s, double gain,
                           std::shared_ptr<AudioBackend> backend, std::optional<PlateformeSon> plateforme)
    : SourceAudio(retard_s, gain), e_(std::make_shared<Etat>()) {
    e_->noyau = noyau_;
    e_->captage->noyau = noyau_;
    e_->soi = e_;
    e_->index = index;  // not shared yet
    e_->backend = backend ? std::move(backend) : backend_portaudio();
    e_->plateforme = plateforme ? std::move(*plateforme) : PlateformeSon::systeme();
}

// No callback may run once the source is gone; a reopening still at work gives up.
Peripherique::~Peripherique() { e_->arreter(); }

void Peripherique::demarrer() { e_->demarrer(); }
void Peripherique::arreter() { e_->arreter(); }
void Peripherique::quitter() { e_->abandonner(true, false); }
void Peripherique::abandonner_ouverture() { e_->abandonner(false, true); }
bool Peripherique::actif() const { return e_->sonne(e_->flux.load()); }
bool Peripherique::amoindrie() const {
    std::lock_guard l(e_->verrou_flux);
    const auto f = e_->flux.load();
    return f && f->actif() && e_->reduit;
}

Json Peripherique::decrire() {
    Etat::surveiller_flux(e_);
    Etat::surveiller_mac(e_);
    Json d = SourceAudio::decrire();
    const auto index = e_->index_lu();
    d["peripherique"] = index ? Json(*index) : Json(nullptr);
    d["debordements"] = e_->captage->debordements.load();
    d["nom_peripherique"] = actif() ? Json(e_->nom_connu()) : Json(nullptr);
    return d;
}

std::optional<std::int64_t> Peripherique::index() const { return e_->index_lu(); }
std::int64_t Peripherique::debordements() const { return e_->captage->debordements.load(); }
std::int64_t Peripherique::_zeros() const { return e_->captage->zeros.load(); }

std::optional<std::string> Peripherique::_etat_micro() const {
    std::lock_guard l(noyau_->verrou);
    return e_->etat_micro;
}

bool Peripherique::_silence_dit() const {
    std::lock_guard l(noyau_->verrou);
    return e_->silence_dit;
}

bool Peripherique::_reouverture_en_cours() const {
    std::lock_guard l(e_->verrou_reouverture);
    return e_->fils > 0;
}

bool Peripherique::_attendre_reouverture(double delai_s) const {
    std::unique_lock l(e_->verrou_reouverture);
    return e_->reveil.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return e_->fils == 0; });
}

std::string Peripherique::_nom_lisible() const { return e_->nom_lisible(); }

void Peripherique::nom_choisi(std::string nom) {
    std::lock_guard l(e_->verrou_tables);
    e_->nom_choisi = std::move(nom);
}

void Peripherique::suivre_par(Suivi suivi) {
    std::lock_guard l(e_->verrou_tables);
    e_->suivi = std::move(suivi);
}

// ---------------------------------------------------------------------------------------------
// Camera sound track

namespace {

struct LibereReechantillonneur {
    void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
using Reechantillonneur = std::unique_ptr<SwrContext, LibereReechantillonneur>;

}  // namespace

std::string raison_son_camera(std::exception_ptr e) {
    std::string raison;
    try {
        std::rethrow_exception(e);
    } catch (const video::ErreurAV& a) {
        raison = a.code_av() == AVERROR_DECODER_NOT_FOUND ? "son de la caméra dans un format que FFmpeg ne lit pas"
                                                          : video::cause_ouverture(a, a.code_av());
    } catch (const std::exception& x) {
        raison = video::cause_ouverture(x);
    } catch (...) {
        raison = "Exception";
    }
    return nettoyer(sans_controles(raison));
}

// One run of the thread: its own stop, so that a late thread of an abandoned stop never
// writes beside the next run.
struct Camera::Course {
    std::atomic<bool> running{true};
    std::atomic<bool> interrompre{false};  // cuts FFmpeg's blocking calls short
    Evenement stop;
    Evenement fini;
    std::mutex verrou;  // held by each write of the run and by the stop
    bool arretee = false;

    // Runs `f` only while the run has not been stopped; true when it ran.
    template <typename F>
    bool si_active(F&& f) {
        std::lock_guard l(verrou);
        if (arretee) return false;
        f();
        return true;
    }
    void arreter() {
        running = false;
        interrompre = true;
        {
            std::lock_guard l(verrou);
            arretee = true;
        }
        stop.set();
    }
};

struct Camera::Etat {
    std::shared_ptr<SourceAudio::Noyau> noyau;
    std::string url;
    std::string url_lisible;
    std::string camera;  // its name; empty: the address stands for it
    Delais delais;
    std::atomic<bool> ouvert{false};
    std::atomic<double> delai_reprise{0.0};
    std::mutex verrou_course;  // demarrer, arreter and quitter
    std::shared_ptr<Course> course;
    bool quittee = false;  // under verrou_course

    bool attendre(const Evenement& arret, double s) const {
        if (delais.attente) return delais.attente(arret, s);
        return arret.wait_for(s);
    }

    // Who the lines speak of: the camera's name, or its address without credentials.
    const std::string& qui() const { return camera.empty() ? url_lisible : camera; }
    // A failure's reason as the operator reads it, the camera named.
    std::string dite(const std::string& raison) const { return camera.empty() ? raison : raison + " (" + camera + ")"; }

    static void boucle(const std::shared_ptr<Etat>& e, const std::shared_ptr<Course>& c);
    // One attempt; true when the thread ends (no audio track, or stopped).
    static bool tentative(Etat& e, Course& c, bool& recu, int echecs);
};

namespace {

// Stereo 16-bit at TAUX from whatever the decoder gives, the resampler's delay drained at the end.
class VersDirect {
public:
    template <typename Ecrire>
    void convertir(const AVFrame* image, Ecrire&& ecrire) {
        preparer(image);
        const int capacite = swr_get_out_samples(swr_.get(), image->nb_samples);
        if (capacite <= 0) return;
        sortie_.resize(static_cast<std::size_t>(capacite) * CANAUX);
        auto* dst = reinterpret_cast<std::uint8_t*>(sortie_.data());
        const int n = swr_convert(swr_.get(), &dst, capacite, const_cast<const std::uint8_t**>(image->extended_data),
                                  image->nb_samples);
        video::verifier_av(n, "rééchantillonnage");
        if (n > 0) ecrire(n);
    }
    template <typename Ecrire>
    void vider(Ecrire&& ecrire) {
        if (!swr_) return;
        while (true) {
            const int capacite = swr_get_out_samples(swr_.get(), 0);
            if (capacite <= 0) return;
            sortie_.resize(static_cast<std::size_t>(capacite) * CANAUX);
            auto* dst = reinterpret_cast<std::uint8_t*>(sortie_.data());
            const int n = swr_convert(swr_.get(), &dst, capacite, nullptr, 0);
            video::verifier_av(n, "rééchantillonnage");
            if (n <= 0) return;
            ecrire(n);
        }
    }
    const std::vector<std::int16_t>& echantillons() const { return sortie_; }

private:
    void preparer(const AVFrame* image) {
        AVChannelLayout entree{};
        if (image->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || image->ch_layout.nb_channels <= 0) {
            av_channel_layout_default(&entree, std::max(1, image->ch_layout.nb_channels));
        } else {
            video::verifier_av(av_channel_layout_copy(&entree, &image->ch_layout), "disposition des canaux");
        }
        const bool meme = swr_ && format_ == image->format && taux_ == image->sample_rate &&
                          av_channel_layout_compare(&disposition_, &entree) == 0;
        if (meme) {
            av_channel_layout_uninit(&entree);
            return;
        }
        SwrContext* s = nullptr;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        const int r = swr_alloc_set_opts2(&s, &stereo, AV_SAMPLE_FMT_S16, TAUX, &entree,
                                          static_cast<AVSampleFormat>(image->format), image->sample_rate, 0, nullptr);
        Reechantillonneur nouveau(s);
        video::verifier_av(r, "rééchantillonneur");
        if (entree.nb_channels == 1) {
            // The resampler's own upmix puts a mono track 3 dB down on each side: a mono
            // camera goes to both channels at its own level.
            const double matrice[2] = {1.0, 1.0};
            video::verifier_av(swr_set_matrix(nouveau.get(), matrice, 1), "rééchantillonneur");
        }
        video::verifier_av(swr_init(nouveau.get()), "rééchantillonneur");
        swr_ = std::move(nouveau);
        av_channel_layout_uninit(&disposition_);
        disposition_ = entree;
        format_ = image->format;
        taux_ = image->sample_rate;
    }

    Reechantillonneur swr_;
    AVChannelLayout disposition_{};
    int format_ = -1;
    int taux_ = 0;
    std::vector<std::int16_t> sortie_;

public:
    ~VersDirect() { av_channel_layout_uninit(&disposition_); }
};

}  // namespace

bool Camera::Etat::tentative(Etat& e, Course& c, bool& recu, int echecs) {
    // FFmpeg's own lines of this connection (a refused connection, a picture cut short) go to
    // the debug log: the engine says the failure itself.
    video::RecueilAV recueil(true);
    video::EntreeAV entree;
    bool fin_du_fil = false;
    try {
        if (!video::schema_permis(e.url, video::ENTREES_RTSP)) {
            throw ErreurValeur("adresse refusée : ce n'est pas une adresse rtsp:// ou rtsps://");
        }
        // FFmpeg 5 knows the socket time-out as "timeout" ("stimeout" is gone): an option
        // left unused would leave the connection without one.
        video::OptionsAV options = {
            {"rtsp_transport", "tcp"},
            {"timeout", std::to_string(static_cast<std::int64_t>(e.delais.ouverture_s * 1e6))},
        };
        options = video::avec_permises(std::move(options), video::ENTREES_RTSP);
        entree = video::ouvrir_entree_arretable(e.url, options, e.delais.ouverture_s, std::nullopt, &c.interrompre);
        if (const auto reste = entree.options_inutilisees(); !reste.empty()) {
            throw ErreurValeur("option du flux inconnue de FFmpeg : " + reste.front());
        }
        AVFormatContext* fmt = entree.get();
        int piste = -1;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                piste = static_cast<int>(i);
                break;
            }
        }
        if (piste < 0) {
            const std::string raison = "ce flux ne porte aucune piste audio";
            if (c.si_active([&] { e.noyau->fixer_erreur(raison); })) log().info("Son : %s — %s", e.qui(), raison);
            entree.fermer();
            return true;
        }
        auto decodeur = video::ouvrir_decodeur(entree, piste);
        VersDirect conversion;
        c.si_active([&] {
            e.noyau->fixer_erreur(std::nullopt);
            // Its first block primed as a live's start primes the sound: in step with the picture.
            e.noyau->attendre_retour();
        });
        auto paquet = video::nouveau_paquet();
        auto image = video::nouvelle_image();
        const std::string silence_camera =
            "la caméra n'envoie plus de son depuis " + fixe(e.delais.ouverture_s, 0) + " s";
        auto ecrire = [&](int n) {
            const VueBloc bloc{std::span<const std::int16_t>(conversion.echantillons().data(),
                                                             static_cast<std::size_t>(n) * CANAUX),
                               CANAUX};
            // Active from its first block on: an opened track may still bring nothing.
            if (c.si_active([&] {
                    e.noyau->ecrire(bloc);
                    e.ouvert = true;
                }))
                recu = true;
        };
        auto decoder = [&](const AVPacket* p) {
            if (avcodec_send_packet(decodeur.get(), p) < 0) return;  // a damaged packet goes, silently
            while (true) {
                const int r = avcodec_receive_frame(decodeur.get(), image.get());
                if (r < 0) return;
                conversion.convertir(image.get(), ecrire);
                av_frame_unref(image.get());
            }
        };
        while (true) {
            if (!c.running) {
                fin_du_fil = true;
                break;
            }
            const double debut = monotone_s();
            entree.armer_delai(e.delais.ouverture_s);
            const int r = av_read_frame(fmt, paquet.get());
            // When the bound runs out, the demuxer may still hand over a packet its parser held
            // back, or (RTSP) give the interrupted read as the end of the stream: a read that
            // lasted the whole bound already proved the camera silent.
            const bool muette = monotone_s() - debut >= e.delais.ouverture_s;
            if (r == AVERROR_EOF && muette) throw ErreurDelai(silence_camera);
            if (r == AVERROR_EOF) {
                decoder(nullptr);
                conversion.vider(ecrire);
                if (c.si_active([&] { e.noyau->fixer_erreur("flux audio interrompu, reprise"); })) {
                    log().info("Son caméra %s : fin de flux, reprise", e.qui());
                }
                break;
            }
            if (r < 0) {
                if (c.interrompre) {
                    fin_du_fil = true;
                    break;
                }
                if (r == AVERROR_EXIT) throw ErreurDelai(silence_camera);
                video::verifier_av(r, "lecture du flux");
            }
            if (paquet->stream_index == piste) decoder(paquet.get());
            av_packet_unref(paquet.get());
            if (muette) throw ErreurDelai(silence_camera);
        }
    } catch (const std::exception& exc) {
        // The run's own stop interrupts FFmpeg: that is no failure of the camera.
        if (!c.interrompre) {
            const std::string raison = raison_son_camera(std::current_exception());
            if (c.si_active([&] { e.noyau->fixer_erreur(e.dite(raison)); })) {
                // The library's own words, errno included, and the address are for debugging.
                log().debug("Son caméra %s, détail technique (%s) : %s", e.qui(), e.url_lisible,
                            echapper_controles(store::url_sans_identifiants(exc.what())));
                if (echecs == 0) log().warning("Son caméra %s : %s", e.qui(), raison);
                else log().debug("Son caméra %s : %s", e.qui(), raison);
            }
        } else {
            fin_du_fil = true;
        }
    }
    c.si_active([&] { e.ouvert = false; });  // a late run never touches the next run's state
    entree.fermer();
    return fin_du_fil;
}

void Camera::Etat::boucle(const std::shared_ptr<Etat>& e, const std::shared_ptr<Course>& c) {
    int echecs = 0;
    while (c->running) {
        bool recu = false;
        if (tentative(*e, *c, recu, echecs)) break;
        if (recu) echecs = 0;
        const double pause = std::min(REPRISE_MAX_S, REPRISE_S * std::pow(2.0, std::min(echecs, 16)));
        c->si_active([&] { e->delai_reprise = pause; });
        echecs += 1;
        if (e->attendre(c->stop, pause)) break;
    }
    c->fini.set();
}

Camera::Camera(std::string url, double retard_s, double gain) : Camera(std::move(url), retard_s, gain, Delais{}) {}

Camera::Camera(std::string url, double retard_s, double gain, Delais delais, std::string camera)
    : SourceAudio(retard_s, gain),
      url_(std::move(url)),
      url_lisible_(store::url_sans_identifiants(url_)),
      e_(std::make_shared<Etat>()) {
    e_->noyau = noyau_;
    e_->url = url_;
    e_->url_lisible = url_lisible_;
    e_->camera = nettoyer(sans_controles(camera));
    e_->delais = std::move(delais);
}

const std::string& Camera::camera() const { return e_->camera; }

Camera::~Camera() {
    // The thread holds what it touches; it only has to stop writing.
    std::lock_guard l(e_->verrou_course);
    if (e_->course) e_->course->arreter();
}

void Camera::demarrer() {
    std::lock_guard l(e_->verrou_course);
    if (e_->quittee) return;
    if (e_->course && !e_->course->fini.is_set()) return;
    if (url_.empty()) {
        noyau_->fixer_erreur("aucune caméra choisie");
        return;
    }
    auto course = std::make_shared<Course>();
    e_->course = course;
    Fil("audio-camera", [e = e_, course] { Etat::boucle(e, course); }, true);
}

void Camera::arreter() {
    std::shared_ptr<Course> course;
    {
        std::lock_guard l(e_->verrou_course);
        course = std::move(e_->course);
    }
    if (course) {
        course->arreter();
        course->fini.wait_for(e_->delais.arret_s);
    }
    e_->ouvert = false;
}

void Camera::quitter() {
    std::lock_guard l(e_->verrou_course);
    e_->quittee = true;
    // Its thread stops at once; arreter, queued behind, waits for it.
    if (e_->course) e_->course->arreter();
}

bool Camera::actif() const { return e_->ouvert.load(); }
double Camera::delai_reprise() const { return e_->delai_reprise.load(); }

bool Camera::_fil_actif() const {
    std::lock_guard l(e_->verrou_course);
    return e_->course && !e_->course->fini.is_set();
}

// ---------------------------------------------------------------------------------------------
// Factory

std::shared_ptr<SourceAudio> construire(const Json& cfg) {
    const Json vide = Json::object();
    const Json& c = cfg.is_object() ? cfg : vide;
    // A value that cannot be read takes its key's default.
    auto lire = [&c]<typename T>(std::string_view cle, T defaut, auto conversion) -> T {
        const Json* v = membre(c, cle);
        if (!v || v->is_null()) return defaut;
        try {
            return conversion(*v);
        } catch (const std::exception&) {
            return defaut;
        }
    };
    const std::string nom = lire("source", std::string("silence"), [](const Json& v) { return minuscules(texte_de(v)); });
    double retard_s = lire("retard_ms", 0.0, [](const Json& v) {
        const double r = en_reel(v) / 1000.0;
        return r > 0.0 ? r : 0.0;
    });
    // A delay the buffer cannot count in frames (infinite, or beyond 64 bits) is no delay.
    if (!(retard_s * TAUX < 9.2e18)) retard_s = 0.0;
    const double gain = lire("gain", 1.0, [](const Json& v) { return finite_float(v); });
    if (nom == "peripherique") {
        const auto index = lire("peripherique", std::optional<std::int64_t>(), [](const Json& v) {
            if (v.is_string() && v.get_ref<const std::string&>().empty()) return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(en_entier(v));
        });
        auto p = std::make_shared<Peripherique>(index, retard_s, gain);
        p->nom_choisi(lire("nom_peripherique", std::string(), [](const Json& v) { return texte_de(v); }));
        return p;
    }
    if (nom == "camera") {
        const std::string url = lire("url", std::string(), [](const Json& v) { return texte_de(v); });
        const std::string camera = lire("nom_camera", std::string(), [](const Json& v) { return texte_de(v); });
        return std::make_shared<Camera>(url, retard_s, gain, Camera::Delais{}, camera);
    }
    return std::make_shared<Silence>(retard_s, gain);
}

}  // namespace vistrel::audio
