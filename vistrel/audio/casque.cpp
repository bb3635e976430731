#include "vistrel/audio/casque.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "vistrel/audio/aide_protocole.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/tampon.hpp"

namespace vistrel::audio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.audio.casque"); }

// How often headphones turned on while the library does not answer ask again by themselves.
constexpr double REESSAI_S = 2.0;

std::shared_ptr<const std::string> texte(std::string t) { return std::make_shared<const std::string>(std::move(t)); }

}  // namespace

// ---- settings -------------------------------------------------------------------------------

Json ReglagesCasque::to_json() const {
    Json j = Json::object();
    j["active"] = active;
    j["volume"] = volume;
    j["peripherique"] = peripherique ? Json(*peripherique) : Json(nullptr);
    if (peripherique && !nom.empty()) j["nom_peripherique"] = nom;
    return j;
}

ReglagesCasque reglages_casque(const Json& valeur) {
    static const Json rien;
    auto lu = [&](const char* cle) -> const Json& {
        if (!valeur.is_object()) return rien;
        auto it = valeur.find(cle);
        return it == valeur.end() ? rien : *it;
    };
    ReglagesCasque r;
    const Json& peripherique = lu("peripherique");
    const std::int64_t appareil = peripherique.is_null() ? -1 : video::entier(peripherique, -1, -1, 10000);
    const Json& active = lu("active");
    r.active = active.is_boolean() && active.get<bool>();
    r.volume = video::entier(lu("volume"), 50, 0, 100);
    if (appareil >= 0) r.peripherique = appareil;
    // A file of before holds no name: its pick is named from the first list offered.
    const Json& nom = lu("nom_peripherique");
    if (r.peripherique && nom.is_string()) r.nom = utf8_echappe(nom.get<std::string>());
    return r;
}

// ---- listening copy -------------------------------------------------------------------------

EcouteAudio::EcouteAudio(std::shared_ptr<SourceAudio> source, std::int64_t volume, double retard_ms)
    : source_(source),
      volume_(volume),
      retard_ms_(retard_ms),
      tampon_(TAUX, CANAUX, 2.0, retard_ms / 1000.0),
      erreur_(texte("")) {}

void EcouteAudio::alimenter(const VueBloc& bloc) {
    // The buffer's write never fails and waits only for its own lock: an error escaping here
    // would stop the input device itself.
    tampon_.ecrire(bloc);
    const std::int64_t n = bloc.trames();
    if (n > bloc_entree_.load(std::memory_order_relaxed)) bloc_entree_.store(n, std::memory_order_relaxed);
}

namespace {

// The median of `v`'s values (reordered).
std::int64_t mediane(std::span<std::int64_t> v) {
    const auto rang = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), rang, v.end());
    return *rang;
}

}  // namespace

void EcouteAudio::noter_distance(std::int64_t devant) {
    distances_[distances_i_] = devant;
    distances_i_ = (distances_i_ + 1) % DISTANCES_ECOUTE;
    distances_n_ = std::min(distances_n_ + 1, DISTANCES_ECOUTE);
}

std::optional<std::int64_t> EcouteAudio::distance_tenue(std::int64_t n) const {
    // About the buffer's own window of regulation, so that the aim is what it holds, whatever a
    // moment of a loaded machine showed.
    const double par_lecture = static_cast<double>(std::max<std::int64_t>(1, n));
    const auto voulues = static_cast<std::size_t>(Tampon::CREUX_FENETRE_S * TAUX / par_lecture);
    const std::size_t k = std::min(distances_n_, std::max(Tampon::LECTURES_MIN, voulues));
    if (k < Tampon::LECTURES_MIN) return std::nullopt;
    std::array<std::int64_t, DISTANCES_ECOUTE> v{};
    for (std::size_t i = 0; i < k; ++i)
        v[i] = distances_[(distances_i_ + DISTANCES_ECOUTE - k + i) % DISTANCES_ECOUTE];
    const std::int64_t tenue = mediane(std::span<std::int64_t>(v.data(), k));
    // Never under what the buffer's regulation lets it stand at below the setting; never so far
    // over it that the buffer's own excess rule cuts it.
    const std::int64_t cible = tampon_.cible();
    return std::clamp(tenue, cible - tampon_.marge(), cible + n + Tampon::EXCES_MAX);
}

bool EcouteAudio::rattraper(std::int64_t n, unsigned long statut) {
    if (retard_change_.exchange(false)) {
        // Another delay: what the copy kept before is no longer the aim.
        distances_n_ = 0;
        visee_.reset();
    }
    auto nouvelle_fenetre = [this] {
        fenetre_n_ = 0;
        fenetre_trames_ = 0;
    };
    // The engine was held: the device played silence for this ask long ago and nothing given for
    // it would play. The copy takes nothing: the input of that time comes in a burst, and once the
    // reads are on time again the copy stands behind it as far as it did before.
    if (statut & SORTIE_PERIMEE) {
        if (!visee_) visee_ = distance_tenue(n);
        amorcer_ = true;
        a_l_heure_ = 0;
        nouvelle_fenetre();
        muette_ = static_cast<std::int64_t>(aide::DEMANDE_PERIMEE_S * TAUX);
        return false;
    }
    // The asks of the stall's last moments, answered late too: the helper drops them as what came
    // beyond its lead, so they take nothing either.
    if (statut != 0 && muette_ > 0) {
        muette_ -= std::min(muette_, n);
        return false;
    }
    if (statut == 0) muette_ = 0;
    const std::int64_t devant = tampon_.devant();
    // Input that came in a burst: the buffer would cut its excess down to its bare target, under
    // the delay the copy keeps. Cut to that instead, and judge the reads that follow.
    const std::int64_t besoin = std::max<std::int64_t>(0, n - tampon_._amorce());
    const std::int64_t exces = tampon_.remplissage() - besoin - tampon_.cible();
    if (statut == 0 && exces > Tampon::EXCES_MAX) {
        if (const auto vise = visee_ ? visee_ : distance_tenue(n)) {
            tampon_.revenir_a(*vise, 0);
            visee_ = vise;
            amorcer_ = true;
            a_l_heure_ = 0;
            nouvelle_fenetre();
            return true;
        }
    }
    // A late read (a loaded machine, a short stall of the engine, the helper held): the input went
    // on coming meanwhile, and the helper keeps only a block more of what the late answers bring.
    // The fill at this moment says nothing of the delay, nor of an excess (the late reads that
    // follow drain it); the reads on time that follow tell whether the copy now stands further
    // behind the sound than it did, and the surplus goes. A lack is never primed for it (a gap
    // heard for a delay kept).
    if (statut != 0) {
        if (!visee_) {
            visee_ = distance_tenue(n);
            amorcer_ = false;
        }
        a_l_heure_ = 0;
        nouvelle_fenetre();
        return true;
    }
    if (!visee_) {
        noter_distance(devant);
        return true;
    }
    a_l_heure_ += n;
    if (fenetre_n_ < FENETRE_ECOUTE) fenetre_[fenetre_n_++] = devant;
    fenetre_trames_ += n;
    // Judged by windows of reads, not by one: on a loaded machine one read may come in a burst.
    if (fenetre_trames_ >= TAUX / 5 || fenetre_n_ == FENETRE_ECOUTE) {
        const std::int64_t ecart = mediane(std::span<std::int64_t>(fenetre_.data(), fenetre_n_)) - *visee_;
        // Within a block of either side, the fill is as it was: those reads tell the distance kept.
        const std::int64_t marge = std::max(n, bloc_entree_.load(std::memory_order_relaxed));
        if (ecart > marge || (ecart < -marge && amorcer_)) {
            // Ahead: the input's blocks of the stall are in, the oldest go. Behind, after a stall
            // whose asks went unanswered: some of them were lost, the lack is primed as silence.
            tampon_.revenir_a(devant - ecart, 0);
        } else {
            for (std::size_t i = 0; i < fenetre_n_; ++i) noter_distance(fenetre_[i]);
            if (const auto vise = distance_tenue(n)) visee_ = vise;
        }
        nouvelle_fenetre();
    }
    if (a_l_heure_ >= TAUX) {
        visee_.reset();
        nouvelle_fenetre();
    }
    return true;
}

void EcouteAudio::_appliquer(std::span<std::int16_t> echantillons, double gain, std::int64_t volume) {
    const auto g = static_cast<float>(gain);
    const auto v = static_cast<float>(volume);
    for (std::int16_t& s : echantillons) {
        // The clip comes after the gain and before the volume: a saturated source is heard
        // saturated, at the headphone volume.
        float x = static_cast<float>(s) * g;
        x = std::min(32767.0f, std::max(-32768.0f, x));
        x = x * v / 100.0f;
        s = static_cast<std::int16_t>(std::nearbyint(x));
    }
}

std::vector<std::int16_t> EcouteAudio::lire(std::int64_t n, unsigned long statut) {
    if (!rattraper(n, statut))
        return std::vector<std::int16_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, n) * CANAUX));
    // A late read drains, in a burst, what came while it waited: neither the buffer's trough nor an
    // excess of it.
    std::vector<std::int16_t> bloc = tampon_.lire(n, statut == 0);
    const std::shared_ptr<SourceAudio> source = source_.lock();
    _appliquer(bloc, source ? source->gain() : 1.0, volume_.load());
    return bloc;
}

void EcouteAudio::regler(std::int64_t volume, double retard_ms) {
    volume_ = volume;
    if (retard_ms != retard_ms_.load()) {
        // Another delay: how far the reader stood before is no longer the aim.
        retard_change_.store(true);
        tampon_.regler_retard(retard_ms / 1000.0);
        retard_ms_ = retard_ms;
    }
}

std::string EcouteAudio::erreur() const { return *erreur_.load(); }

void EcouteAudio::fixer_erreur(std::string t) { erreur_.store(texte(std::move(t))); }

// ---- headphone return -----------------------------------------------------------------------

namespace {

struct Demande {
    std::shared_ptr<SourceAudio> source;
    ReglagesCasque cfg;
    double retard_ms = 120;
};

}  // namespace

struct RetourCasque::Etat {
    std::shared_ptr<AudioBackend> backend;
    PointeurPartage<const Demande> demande{std::make_shared<const Demande>()};
    Evenement reveil;
    Evenement fin;
    Evenement termine;
    // Written by the thread; decrire reads them while they may be replaced, so each is an
    // atomic value or a whole-replaced shared_ptr that keeps what it points at alive.
    PointeurPartage<FluxAudio> stream;
    PointeurPartage<EcouteAudio> ecoute;
    std::atomic<bool> actif{false};
    PointeurPartage<const std::string> erreur{texte("")};
    PointeurPartage<const std::vector<PeripheriqueAudio>> sorties{
        std::make_shared<const std::vector<PeripheriqueAudio>>()};
    // Written by the output callbacks only; kept across reopenings.
    std::shared_ptr<std::atomic<std::int64_t>> sous_alimentations = std::make_shared<std::atomic<std::int64_t>>(0);
    std::atomic<std::int64_t> applications{0};
    // The reading of the helpers' tables, and for a return on the opening of its output, under
    // way: it may last the helper's bound when the library does not answer, so a turn-on or off
    // (whichever it was not for) and the stop give it up.
    std::mutex lecture_m;
    std::shared_ptr<Abandon> lecture;  // under lecture_m
    bool lecture_active = false;       // under lecture_m: for a return on
    void abandonner_lecture(std::optional<bool> sauf_pour = std::nullopt);
    // The token of a reading for a return `active`, unless a request posted since no longer wants it.
    std::shared_ptr<Abandon> prendre_lecture(bool active);
    void rendre_lecture();
    // Told where the picked output now stands in the outputs offered.
    std::mutex suivi_m;
    Suivi suivi;  // under suivi_m
    // The thread's own.
    std::shared_ptr<SourceAudio> source;
    std::optional<std::int64_t> sortie;
    // The tables of the outputs read since the return was last turned off: read once a period off.
    std::optional<TablesAudio> tables_hors;
    // The tables the outputs offered come from, and the output picked there, known by its name.
    std::optional<TablesAudio> offertes;
    std::optional<std::int64_t> choix;
    std::string nom_choisi;
    // The last turn-on failed only because the library did not answer (for the reading of the
    // outputs or for the output's own helper): tried again by itself, its line kept until the next
    // outcome.
    bool a_reessayer = false;

    void boucle();
    void appliquer(const Demande& d, bool reprise);
    void reconfigurer(const Demande& d, bool reprise);
    void indisponible(const std::string& raison);
    void lister_hors_ecoute(const Demande& d);
    void nommer(const Demande& d);
    void dire(std::int64_t avant, std::int64_t index);
    std::optional<std::int64_t> offrir(const TablesAudio& tables, const Demande& d);
    void fermer();
    void fermer_journalise();
};

void RetourCasque::Etat::boucle() {
    try {
        while (!fin.is_set()) {
            // Nothing asked since a turn-on the library did not answer: that request again.
            bool reprise = false;
            if (a_reessayer) reprise = !reveil.wait_for(REESSAI_S);
            else reveil.wait();
            reveil.clear();
            if (fin.is_set()) break;
            const std::shared_ptr<const Demande> d = demande.load();
            a_reessayer = false;
            try {
                appliquer(*d, reprise);
            } catch (const std::exception& exc) {
                erreur.store(texte(exc.what()));
                log().warning("Retour casque : %s", exc.what());
                fermer_journalise();
            }
            applications += 1;
        }
    } catch (...) {
        fermer_journalise();
        termine.set();
        throw;  // the thread's guard reports it
    }
    fermer_journalise();
    termine.set();
}

void RetourCasque::Etat::fermer_journalise() {
    try {
        fermer();
    } catch (const std::exception&) {
        log().exception(journal::Niveau::ERROR, std::current_exception(), "Fermeture du retour casque");
    }
}

void RetourCasque::Etat::appliquer(const Demande& d, bool reprise) {
    const std::shared_ptr<FluxAudio> flux = stream.load();
    if (flux && d.cfg.active) {
        bool en_marche = true;  // a state that cannot be read counts as running
        try {
            en_marche = flux->actif();
        } catch (const std::exception&) {
        }
        const std::shared_ptr<EcouteAudio> copie = ecoute.load();
        // Another name at the open output's index is another output.
        if (en_marche && copie && d.source == source && d.cfg.peripherique == sortie &&
            (d.cfg.nom.empty() || d.cfg.nom == nom_choisi)) {
            // Hot change: the device stays open and the sound does not break.
            copie->regler(d.cfg.volume, d.retard_ms);
            return;
        }
    }
    reconfigurer(d, reprise);
}

void RetourCasque::Etat::abandonner_lecture(std::optional<bool> sauf_pour) {
    std::shared_ptr<Abandon> jeton;
    {
        std::lock_guard l(lecture_m);
        if (!sauf_pour || lecture_active != *sauf_pour) jeton = lecture;
    }
    if (jeton) jeton->abandonner();
}

std::shared_ptr<Abandon> RetourCasque::Etat::prendre_lecture(bool active) {
    auto jeton = std::make_shared<Abandon>();
    std::lock_guard l(lecture_m);
    // A turn-on or off, or the stop, posted since: this reading is no longer wanted.
    if (fin.is_set() || demande.load()->cfg.active != active) return nullptr;
    lecture = jeton;
    lecture_active = active;
    return jeton;
}

void RetourCasque::Etat::rendre_lecture() {
    std::lock_guard l(lecture_m);
    lecture = nullptr;
}

void RetourCasque::Etat::lister_hors_ecoute(const Demande& d) {
    if (!tables_hors) {
        const auto jeton = prendre_lecture(false);
        if (!jeton) return;
        const LectureTables lues = lire_tables(*backend, jeton);
        rendre_lecture();
        // A library that does not answer, or a reading given up: the list read last stays, and the
        // next request while off asks again.
        if (lues.issue != LectureTables::Issue::lue && lues.issue != LectureTables::Issue::sans_bibliotheque) return;
        tables_hors = lues.tables;
    }
    offrir(*tables_hors, d);
}

void RetourCasque::Etat::nommer(const Demande& d) {
    // The saved name, once it is known, is the pick's.
    if (d.cfg.peripherique == choix && (d.cfg.nom.empty() || d.cfg.nom == nom_choisi)) return;
    const bool autre = d.cfg.peripherique != choix;
    choix = d.cfg.peripherique;
    if (!d.cfg.nom.empty()) {
        nom_choisi = d.cfg.nom;
        return;
    }
    if (!autre) return;
    // Another pick, by its index alone: the output of that index in the list offered when it was
    // made, its name then saved with it.
    nom_choisi.clear();
    const InfoPeripherique* i = choix && offertes ? offertes->trouver(static_cast<int>(*choix)) : nullptr;
    if (!i) return;
    nom_choisi = i->nom;
    dire(*choix, *choix);
}

void RetourCasque::Etat::dire(std::int64_t avant, std::int64_t index) {
    Suivi suivre;
    {
        std::lock_guard l(suivi_m);
        suivre = suivi;
    }
    if (suivre) suivre(avant, index, nom_choisi);
}

std::optional<std::int64_t> RetourCasque::Etat::offrir(const TablesAudio& tables, const Demande& d) {
    offertes = tables;
    std::optional<std::int64_t> ici = choix;
    if (choix) {
        // A pick never named yet (a file of before, before any list): the output the list shows
        // there, its name then saved with it.
        bool nommee = false;
        if (nom_choisi.empty()) {
            if (const InfoPeripherique* i = tables.trouver(static_cast<int>(*choix))) {
                nom_choisi = i->nom;
                nommee = true;
            }
        }
        const InfoPeripherique* i = tables.trouver_sortie(static_cast<int>(*choix), nom_choisi);
        ici = i ? std::optional<std::int64_t>(i->index) : std::nullopt;
        if (ici && *ici != *choix) {
            // Numbered otherwise in these tables: the saved choice follows its name.
            const std::int64_t avant = *choix;
            choix = ici;
            dire(avant, *ici);
        } else if (nommee) {
            dire(*choix, *choix);
        }
    }
    sorties.store(std::make_shared<const std::vector<PeripheriqueAudio>>(
        regrouper_tables(tables, ici ? ici : d.cfg.peripherique, "output")));
    return ici;
}

void RetourCasque::Etat::indisponible(const std::string& raison) {
    erreur.store(texte("Sortie audio indisponible : " + raison));
    a_reessayer = true;
}

void RetourCasque::Etat::reconfigurer(const Demande& d, bool reprise) {
    fermer();
    // A retry keeps the line it tries again for until it knows better.
    if (!reprise || !d.cfg.active) erreur.store(texte(""));
    nommer(d);
    // Off, the outputs offered are listed from the helpers' tables, once a period off.
    if (!d.cfg.active) {
        lister_hors_ecoute(d);
        return;
    }
    tables_hors.reset();
    // The outputs as a helper reads them now (an output plugged in since is there), and the
    // output then opens in a helper of its own, by its name: the engine's own process never
    // initialises the library, which may hang on a driver or leave the user's sound database
    // locked when the engine ends inside it.
    const auto jeton = prendre_lecture(true);
    if (!jeton) return;
    struct Rendre {
        Etat& e;
        ~Rendre() { e.rendre_lecture(); }
    } rendre{*this};
    const LectureTables lues = lire_tables(*backend, jeton, true);
    using Issue = LectureTables::Issue;
    if (lues.issue == Issue::abandonnee) return;
    // No library, or none that answers: said to the operator. One that did not answer is asked
    // again by itself; the others at the next request.
    if (lues.issue == Issue::muette) return indisponible(lues.raison);
    if (lues.issue != Issue::lue) {
        erreur.store(texte("Sortie audio indisponible : " + lues.raison));
        return;
    }
    std::optional<std::int64_t> appareil = offrir(lues.tables, d);
    if (d.cfg.peripherique && !appareil) {
        if (!nom_choisi.empty()) {
            erreur.store(texte("Sortie audio indisponible : sortie « " + nom_choisi + " » absente"));
            return;
        }
        // An index no list has shown: the helper says what it makes of it.
        appareil = d.cfg.peripherique;
    }
    if (!d.source) {
        erreur.store(texte("Choisissez une source audio pour l'écoute."));
        return;
    }
    const std::optional<int> voulu = appareil ? std::optional<int>(static_cast<int>(*appareil)) : lues.tables.sortie_defaut;
    if (!voulu || *voulu < 0) throw ErreurPortAudio("Aucune sortie audio par défaut");
    const InfoPeripherique* trouve = lues.tables.trouver(*voulu);
    if (!trouve) throw ErreurPortAudio("périphérique audio introuvable : " + std::to_string(*voulu));
    const InfoPeripherique info = *trouve;
    const int canaux = std::min(2, info.max_sorties);
    if (canaux < 1) throw ErreurValeur("Ce périphérique n'a pas de sortie audio");

    auto copie = std::make_shared<EcouteAudio>(d.source, d.cfg.volume, d.retard_ms);
    // Bound to this copy and channel count: a later copy never changes what this stream plays.
    RappelSortie rappel = [copie, canaux, compteur = sous_alimentations](std::int16_t* sortie_flux,
                                                                         std::int64_t n, unsigned long statut) {
        RetourCasque::_rappel(*copie, canaux, sortie_flux, n, statut, *compteur);
    };
    source = d.source;
    ecoute.store(copie);
    sortie = appareil;
    // Attached before the stream starts, so that the copy is already filling.
    d.source->ecoute.store(copie);
    ParametresFlux p;
    // The default output is the helper's own default, as its fresh tables have it.
    if (appareil) {
        p.peripherique = info.index;
        p.nom = info.nom;
    }
    p.canaux = canaux;
    p.taux = TAUX;
    p.trames_par_bloc = 0;
    std::shared_ptr<FluxAudio> flux;
    try {
        flux = backend->ouvrir_sortie_abandonnable(p, std::move(rappel), jeton);
        stream.store(flux);
        flux->demarrer();
    } catch (const ErreurBibliothequeMuette& exc) {
        // Its own helper did not come out of the library's initialisation in time.
        if (jeton->abandonne()) return fermer();
        fermer();
        return indisponible(exc.what());
    } catch (const std::exception&) {
        // Given up for a turn-off or the stop: nothing to say, the next request is applied.
        if (jeton->abandonne()) return fermer();
        throw;
    }
    erreur.store(texte(""));
    actif = true;
}

void RetourCasque::Etat::fermer() {
    const std::shared_ptr<EcouteAudio> copie = ecoute.load();
    // Only our own copy: a listener that took the point since is left in place.
    if (source && copie) detacher(source->ecoute, copie);
    const std::shared_ptr<FluxAudio> flux = stream.exchange(nullptr);
    ecoute.store(nullptr);
    source = nullptr;
    actif = false;
    if (!flux) return;
    std::exception_ptr echec;
    try {
        flux->arreter();
    } catch (...) {
        echec = std::current_exception();
    }
    try {
        flux->fermer();
    } catch (...) {
        if (!echec) echec = std::current_exception();
    }
    if (echec) std::rethrow_exception(echec);
}

RetourCasque::RetourCasque(std::shared_ptr<AudioBackend> backend) : e_(std::make_shared<Etat>()) {
    e_->backend = backend ? std::move(backend) : backend_portaudio();
    // The thread owns its state: it may finish closing the output after this object is gone.
    Fil("retour-casque", [e = e_] { e->boucle(); }, /*demon=*/true);
}

RetourCasque::~RetourCasque() { arreter(); }

void RetourCasque::suivre_par(Suivi suivi) {
    std::lock_guard l(e_->suivi_m);
    e_->suivi = std::move(suivi);
}

void RetourCasque::configurer(std::shared_ptr<SourceAudio> source, const ReglagesCasque& cfg, double retard_ms) {
    if (e_->fin.is_set()) return;
    e_->demande.store(std::make_shared<const Demande>(Demande{std::move(source), cfg, retard_ms}));
    e_->reveil.set();
    // A reading or an opening under way for the other state is no use any more.
    e_->abandonner_lecture(cfg.active);
}

Json RetourCasque::decrire() const {
    // One reading of each: the thread may replace them meanwhile, and what was read stays alive.
    const std::shared_ptr<EcouteAudio> copie = e_->ecoute.load();
    const std::shared_ptr<FluxAudio> flux = e_->stream.load();
    bool actif = e_->actif.load();
    std::string erreur = *e_->erreur.load();
    if (erreur.empty() && copie) erreur = copie->erreur();
    if (actif && flux) {
        bool en_marche = true;
        try {
            en_marche = flux->actif();
        } catch (const std::exception&) {
        }
        if (!en_marche) {
            actif = false;
            if (erreur.empty()) erreur = "La sortie casque s'est interrompue. Relancez l'écoute.";
        }
    }
    Json sorties = Json::array();
    // Held for the loop: the headphone thread may replace the list and free the old one meanwhile.
    const auto liste = e_->sorties.load();
    for (const auto& p : *liste) sorties.push_back(p.to_json());
    Json j = Json::object();
    j["actif"] = actif;
    j["erreur"] = erreur;
    j["sorties"] = std::move(sorties);
    j["sous_alimentations"] = e_->sous_alimentations->load();
    return j;
}

void RetourCasque::arreter() {
    e_->fin.set();
    e_->reveil.set();
    e_->abandonner_lecture();
}

bool RetourCasque::attendre(double delai_s) const { return e_->termine.wait_for(std::max(0.0, delai_s)); }

void RetourCasque::_rappel(EcouteAudio& copie, int canaux, std::int16_t* sortie, std::int64_t n, unsigned long statut,
                           std::atomic<std::int64_t>& sous_alimentations) noexcept {
    try {
        const std::vector<std::int16_t> bloc = copie.lire(n, statut);
        if (canaux == 2) {
            std::memcpy(sortie, bloc.data(), static_cast<std::size_t>(n) * 2 * sizeof(std::int16_t));
        } else {
            _vers_mono(bloc, std::span<std::int16_t>(sortie, static_cast<std::size_t>(n)));
        }
        if (statut != 0) sous_alimentations += 1;
    } catch (const std::exception& exc) {
        // Never out to the library: this buffer is silent, the stream goes on.
        std::memset(sortie, 0, static_cast<std::size_t>(n * canaux) * sizeof(std::int16_t));
        copie.fixer_erreur(exc.what());
    }
}

void RetourCasque::_vers_mono(std::span<const std::int16_t> stereo, std::span<std::int16_t> mono) {
    for (std::size_t i = 0; i < mono.size() && 2 * i + 1 < stereo.size(); ++i) {
        // Widened, so that the sum never overflows; C++ division truncates toward zero.
        mono[i] = static_cast<std::int16_t>((int{stereo[2 * i]} + int{stereo[2 * i + 1]}) / 2);
    }
}

std::int64_t RetourCasque::_applications() const { return e_->applications.load(); }

}  // namespace vistrel::audio
