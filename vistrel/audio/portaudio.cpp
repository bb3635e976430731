/*
 * Gives access to the machine's sound backend, the default reading of its device tables, the token
 * that gives up an opening, and a backend without hardware. In that fake, setters write a state
 * block under its mutex, and each stream's thread reads its script and settings there, calls the
 * callback with the lock released, then records the result. Backend, streams and threads share
 * ownership of the state, so a thread may outlive both of the others. A stream's own mutex is
 * taken before the state's, never the reverse.
 */
#include "vistrel/audio/portaudio.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "vistrel/audio/aide.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"

namespace vistrel::audio {

// Built on the first call and shared by every later one; the language makes that first
// construction thread-safe.
std::shared_ptr<AudioBackend> backend_portaudio() {
    // The helper's program read at each start of one: VISTREL_PROGRAMME_SON may change within a process.
    static const std::shared_ptr<AudioBackend> b = backend_aide(&programme_aide_son);
    return b;
}

// The token is looked at once, on entry: an abandon that comes later does not cut this default
// reading short. The second parameter has no effect here.
TablesAudio AudioBackend::tables(std::shared_ptr<Abandon> abandon, bool) {
    if (abandon && abandon->abandonne()) throw ErreurAbandon();
    // Outside the try blocks below, so an initialisation failure reaches the caller with its own
    // type instead of passing for a missing default or an ErreurListe.
    initialiser();
    // A failure while the library is held says nothing of the devices: it goes to the caller.
    auto tenue_par = [&](const std::exception& exc) { return tenue() || std::string_view(exc.what()) == SON_TENU; };
    TablesAudio t;
    // Both defaults go through the same loop by member pointer, and the call still reaches the
    // derived class's override. A read that fails leaves its field empty.
    for (auto [lire, defaut] : {std::pair{&AudioBackend::entree_defaut, &t.entree_defaut},
                                std::pair{&AudioBackend::sortie_defaut, &t.sortie_defaut}}) {
        try {
            *defaut = (this->*lire)();
        } catch (const std::exception& exc) {
            if (tenue_par(exc)) throw;
        }
    }
    try {
        t.hotes = hotes();
    } catch (const std::exception& exc) {
        if (tenue_par(exc)) throw;
    }
    try {
        t.peripheriques = peripheriques();
    } catch (const std::exception& exc) {
        // The bare throw keeps the exception's own type; other failures become ErreurListe with
        // the same text.
        if (tenue_par(exc)) throw;
        throw ErreurListe(exc.what());
    }
    return t;
}

// `index` is the device's own number, not its position in the vector. The pointer returned points
// into this table and lasts only as long as its vector is left unchanged.
const InfoPeripherique* TablesAudio::trouver(int index) const {
    for (const auto& p : peripheriques)
        if (p.index == index) return &p;
    return nullptr;
}

namespace {

// The device known as `nom` on the side `sortie` asks: at `index` while it has that name there,
// else wherever a device of that name and side now stands.
const InfoPeripherique* trouver_nomme(const TablesAudio& t, int index, std::string_view nom, bool sortie) {
    // Example: "Micro" was picked at 3, and after a renumbering 3 is "HDMI" while the input
    // "Micro" stands at 5. The names differ at 3, so the search below returns device 5.
    const InfoPeripherique* a_l_index = t.trouver(index);
    if (nom.empty() || (a_l_index && a_l_index->nom == nom)) return a_l_index;
    // When several devices share the name and the side, the first in table order wins.
    for (const auto& p : t.peripheriques)
        if (p.nom == nom && (sortie ? p.max_sorties : p.max_entrees) > 0) return &p;
    return nullptr;
}

}  // namespace

const InfoPeripherique* TablesAudio::trouver_entree(int index, std::string_view nom) const {
    return trouver_nomme(*this, index, nom, false);
}

const InfoPeripherique* TablesAudio::trouver_sortie(int index, std::string_view nom) const {
    return trouver_nomme(*this, index, nom, true);
}

// ---------------------------------------------------------------------------------------------
// Giving up an opening

bool Abandon::abandonne() const {
    // The lock is also held while si_maintenu() runs its function, so this answer waits for that
    // function to end.
    std::lock_guard l(m_);
    return abandonne_;
}

// Only the first call runs the callbacks; a later one returns at once, even if they are still
// running.
void Abandon::abandonner() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> rappels;
    {
        std::lock_guard l(m_);
        if (abandonne_) return;
        abandonne_ = true;
        // Taken out under the lock and run after it, so that a callback may itself use the token
        // without deadlock. From here on retirer() finds nothing to remove: a callback withdrawn
        // too late may still run.
        rappels.swap(rappels_);
    }
    for (auto& [id, r] : rappels) {
        // A callback that throws must not keep the following ones from running.
        try {
            r();
        } catch (...) {
        }
    }
}

// `f` must not call this token's methods, since the mutex is not recursive. Holding it makes
// abandonner() wait for `f` to finish; an exception from `f` goes to the caller.
bool Abandon::si_maintenu(const std::function<void()>& f) {
    std::lock_guard l(m_);
    if (abandonne_) return false;
    f();
    return true;
}

std::uint64_t Abandon::a_l_abandon(std::function<void()> rappel) {
    {
        std::lock_guard l(m_);
        // Test and registration share one lock, so an abandon from another thread cannot slip
        // between them and leave the callback uncalled.
        if (!abandonne_) {
            const std::uint64_t id = prochain_++;
            rappels_.emplace_back(id, std::move(rappel));
            return id;
        }
    }
    if (rappel) rappel();
    // Real ids start at 1, so 0 means nothing was registered, and retirer(0) removes nothing.
    return 0;
}

void Abandon::retirer(std::uint64_t id) {
    std::lock_guard l(m_);
    std::erase_if(rappels_, [id](const auto& r) { return r.first == id; });
}

// ---------------------------------------------------------------------------------------------
// The fake

struct BackendFactice::Etat {
    // Guards every field below. The one condition variable serves blocked starts, step permits,
    // pauses and attendre_blocs(), hence notify_all and a predicate on each wait.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<InfoPeripherique> peripheriques;
    std::vector<InfoHote> hotes;
    std::optional<int> entree_defaut;
    std::optional<int> sortie_defaut;
    std::optional<std::string> echec_initialisation;
    // Called with the state's mutex held: it must not call back into the backend.
    std::function<std::optional<std::string>(const Ouverture&)> refus;
    std::optional<std::string> echec_demarrage;
    std::set<int> demarrage_bloque;
    int bloques = 0;
    std::optional<std::string> echec_arret;
    std::vector<Bloc> blocs;
    double periode_s = 0.0;
    bool tenue = false;
    bool pas_a_pas = false;
    // One credit for all input streams together: after avancer(3), two streams share three blocks.
    std::int64_t permis = 0;
    std::int64_t trames_sortie = 512;
    double periode_sortie_s = 0.01;
    std::optional<double> taux_reel;
    std::vector<Ouverture> ouvertures;
    int initialisations = 0;
    int ouverts = 0;
    // Summed over all input streams and never reset, even by a new script.
    std::int64_t livres = 0;
    std::vector<std::int16_t> sortie;
};

namespace {

// One stream's side of the fake: what its thread touches, held by that thread, so that a stream
// left behind while the library is held goes on calling back after its object is gone.
struct CourseFactice {
    std::shared_ptr<BackendFactice::Etat> e;
    ParametresFlux p;
    RappelEntree entree;
    RappelSortie sortie;
    // Set to true under the state's mutex, so that a waiting thread cannot miss it.
    std::atomic<bool> arret{false};
    std::atomic<bool> actif{false};

    // Waits `s` seconds or until the stop; true when stopped.
    bool pause(double s) {
        std::unique_lock le(e->m);
        if (s <= 0.0) return arret;
        // Notifications meant for other waits only test the predicate again; they do not shorten
        // the pause.
        return e->cv.wait_for(le, std::chrono::duration<double>(s), [&] { return arret.load(); });
    }

    // The position is local, so a stream started again replays the script from its first block.
    void livrer_entree() {
        for (std::size_t i = 0;; ++i) {
            BackendFactice::Bloc bloc;
            double periode = 0.0;
            {
                std::unique_lock le(e->m);
                // The stop is part of the condition, so a stream without permits can still be
                // ended.
                e->cv.wait(le, [&] { return arret || !e->pas_a_pas || e->permis > 0; });
                // Tested before a permit is spent, so the end of the script uses none.
                if (arret || i >= e->blocs.size()) break;
                if (e->pas_a_pas) e->permis -= 1;
                // Copied so that the callback runs without the lock and fixer_blocs() may replace
                // the script meanwhile; the next round reads the new one at the following
                // position.
                bloc = e->blocs[i];
                periode = e->periode_s;
            }
            try {
                // Samples to frames: 960 samples on 2 channels make 480 frames. `canaux` must not
                // be 0.
                entree(bloc.echantillons.data(), static_cast<std::int64_t>(bloc.echantillons.size()) / p.canaux,
                       bloc.drapeaux);
            } catch (...) {
                actif = false;  // as the driver does: the stream ends
                return;
            }
            {
                std::lock_guard le(e->m);
                // Counted once the callback has returned, so whoever attendre_blocs() wakes sees
                // its effects; a block whose callback threw is not counted.
                e->livres += 1;
            }
            e->cv.notify_all();
            if (pause(periode)) return;
        }
        std::unique_lock le(e->m);
        // After the last block the stream stays active and silent until it is stopped.
        e->cv.wait(le, [&] { return arret.load(); });
    }

    void livrer_sortie() {
        while (true) {
            std::int64_t trames = 0;
            double periode = 0.0;
            {
                std::lock_guard le(e->m);
                if (arret) return;
                trames = e->trames_sortie;
                periode = e->periode_sortie_s;
            }
            // 512 frames on 2 channels make 1024 samples; whatever the callback leaves untouched
            // stays zero.
            std::vector<std::int16_t> tampon(static_cast<std::size_t>(trames * p.canaux), 0);
            try {
                sortie(tampon.data(), trames, 0);
            } catch (...) {
                actif = false;
                return;
            }
            {
                std::lock_guard le(e->m);
                e->sortie.insert(e->sortie.end(), tampon.begin(), tampon.end());
            }
            if (pause(periode)) return;
        }
    }
};

// The threads of the streams the held library could not stop: never joined, as the driver's.
void laisser(Fil fil) {
    static std::mutex m;
    // Allocated and never freed, so that process exit destroys none of the threads it holds.
    static auto* laisses = new std::vector<Fil>();
    std::lock_guard l(m);
    laisses->push_back(std::move(fil));
}

class FluxFactice final : public FluxAudio {
public:
    FluxFactice(std::shared_ptr<BackendFactice::Etat> e, ParametresFlux p, RappelEntree entree, RappelSortie sortie)
        : c_(std::make_shared<CourseFactice>()) {
        c_->e = std::move(e);
        c_->p = std::move(p);
        c_->entree = std::move(entree);
        c_->sortie = std::move(sortie);
    }
    // In the held case fermer() throws before its count goes down, so flux_ouverts() still
    // includes this stream.
    ~FluxFactice() override {
        try {
            fermer();
        } catch (...) {
            // The library is held: the stream keeps running, its thread holding what it touches.
            if (fil_.joignable()) laisser(std::move(fil_));
        }
    }

    void demarrer() override {
        std::lock_guard l(m_);
        if (ferme_) throw ErreurPortAudio("flux audio fermé");
        auto& e = c_->e;
        {
            std::unique_lock le(e->m);
            verifier_tenue(*e);
            // A stream on the default device counts as -1 in the blocked set.
            const int appareil = c_->p.peripherique.value_or(-1);
            if (e->demarrage_bloque.count(appareil)) {
                e->bloques += 1;
                e->cv.notify_all();
                // Ends only when fixer_demarrage_bloque() leaves the device out. This stream's m_
                // stays locked meanwhile, so arreter() and fermer() wait as well.
                e->cv.wait(le, [&] { return !e->demarrage_bloque.count(appareil); });
                e->bloques -= 1;
            }
            if (e->echec_demarrage) throw ErreurPortAudio(*e->echec_demarrage);
        }
        // Also true after a callback threw: the thread has ended but is not joined, so arreter()
        // must come before a new start.
        if (fil_.joignable()) throw ErreurPortAudio("démarrage du flux audio : Stream is not stopped [PaErrorCode -9982]");
        // Cleared before the thread exists; left over from an earlier stop, it would end the new
        // thread at once.
        c_->arret = false;
        c_->actif = true;
        // The thread holds the shared course, not this object. Which callback is set decides the
        // direction.
        fil_ = Fil("audio-factice", [c = c_] { c->entree ? c->livrer_entree() : c->livrer_sortie(); });
    }

    void arreter() override {
        std::lock_guard l(m_);
        {
            std::lock_guard le(c_->e->m);
            verifier_tenue(*c_->e);
        }
        arreter_fil();
        std::lock_guard le(c_->e->m);
        // Thrown after the thread has been joined: the stream is stopped even when the scripted
        // failure is reported.
        if (c_->e->echec_arret) throw ErreurPortAudio(*c_->e->echec_arret);
    }

    // A second call does nothing, so the open count drops once per stream. The scripted stop
    // failure does not apply here.
    void fermer() override {
        std::lock_guard l(m_);
        if (ferme_) return;
        {
            std::lock_guard le(c_->e->m);
            verifier_tenue(*c_->e);
        }
        arreter_fil();
        ferme_ = true;
        std::lock_guard le(c_->e->m);
        c_->e->ouverts -= 1;
    }

    bool actif() const override { return c_->actif.load(); }

    double taux_reel() const override {
        std::lock_guard le(c_->e->m);
        return c_->e->taux_reel.value_or(c_->p.taux);
    }

private:
    static void verifier_tenue(const BackendFactice::Etat& e) {
        if (e.tenue) throw ErreurPortAudio(std::string(SON_TENU));
    }

    void arreter_fil() {
        {
            std::lock_guard le(c_->e->m);
            // Set under the lock: otherwise a thread between its test and its sleep would miss the
            // notification.
            c_->arret = true;
        }
        c_->e->cv.notify_all();
        // Joined without the state's mutex, which the thread needs in order to finish. This waits
        // for the callback in progress, so a callback must not stop or close its own stream.
        if (fil_.joignable()) fil_.joindre();
        fil_ = Fil();
        c_->actif = false;
    }

    std::shared_ptr<CourseFactice> c_;
    std::mutex m_;  // demarrer, arreter, fermer
    bool ferme_ = false;
    Fil fil_;
};

}  // namespace

BackendFactice::BackendFactice() : e_(std::make_shared<Etat>()) {}
BackendFactice::~BackendFactice() = default;

void BackendFactice::fixer_peripheriques(std::vector<InfoPeripherique> peripheriques, std::vector<InfoHote> hotes,
                                         std::optional<int> entree_defaut, std::optional<int> sortie_defaut) {
    std::lock_guard l(e_->m);
    e_->peripheriques = std::move(peripheriques);
    e_->hotes = std::move(hotes);
    e_->entree_defaut = entree_defaut;
    e_->sortie_defaut = sortie_defaut;
}

void BackendFactice::fixer_echec_initialisation(std::optional<std::string> texte) {
    std::lock_guard l(e_->m);
    e_->echec_initialisation = std::move(texte);
}

void BackendFactice::fixer_refus(std::function<std::optional<std::string>(const Ouverture&)> refus) {
    std::lock_guard l(e_->m);
    e_->refus = std::move(refus);
}

void BackendFactice::fixer_echec_demarrage(std::optional<std::string> texte) {
    std::lock_guard l(e_->m);
    e_->echec_demarrage = std::move(texte);
}

void BackendFactice::fixer_demarrage_bloque(std::set<int> peripheriques) {
    {
        std::lock_guard l(e_->m);
        e_->demarrage_bloque = std::move(peripheriques);
    }
    e_->cv.notify_all();
}

int BackendFactice::demarrages_bloques() const {
    std::lock_guard l(e_->m);
    return e_->bloques;
}

void BackendFactice::fixer_echec_arret(std::optional<std::string> texte) {
    std::lock_guard l(e_->m);
    e_->echec_arret = std::move(texte);
}

void BackendFactice::fixer_tenue(bool oui) {
    std::lock_guard l(e_->m);
    e_->tenue = oui;
}

bool BackendFactice::tenue() const {
    std::lock_guard l(e_->m);
    return e_->tenue;
}

// A stream that has already reached the end of its script does not pick up the new one until it is
// started again.
void BackendFactice::fixer_blocs(std::vector<Bloc> blocs, double periode_s) {
    std::lock_guard l(e_->m);
    e_->blocs = std::move(blocs);
    e_->periode_s = periode_s;
}

void BackendFactice::fixer_pas_a_pas(bool oui) {
    {
        std::lock_guard l(e_->m);
        e_->pas_a_pas = oui;
    }
    // Leaving step mode frees the streams that wait for a permit.
    e_->cv.notify_all();
}

void BackendFactice::avancer(std::int64_t blocs) {
    {
        std::lock_guard l(e_->m);
        e_->permis += blocs;
    }
    e_->cv.notify_all();
}

void BackendFactice::fixer_sortie(std::int64_t trames_par_bloc, double periode_s) {
    std::lock_guard l(e_->m);
    e_->trames_sortie = trames_par_bloc;
    e_->periode_sortie_s = periode_s;
}

void BackendFactice::fixer_taux_reel(std::optional<double> taux) {
    std::lock_guard l(e_->m);
    e_->taux_reel = taux;
}

std::vector<BackendFactice::Ouverture> BackendFactice::ouvertures() const {
    std::lock_guard l(e_->m);
    return e_->ouvertures;
}

int BackendFactice::initialisations() const {
    std::lock_guard l(e_->m);
    return e_->initialisations;
}

int BackendFactice::flux_ouverts() const {
    std::lock_guard l(e_->m);
    return e_->ouverts;
}

std::int64_t BackendFactice::blocs_livres() const {
    std::lock_guard l(e_->m);
    return e_->livres;
}

// `n` is a running total: with 3 blocks already delivered, waiting for 2 more takes n = 5.
bool BackendFactice::attendre_blocs(std::int64_t n, double delai_s) const {
    std::unique_lock l(e_->m);
    return e_->cv.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return e_->livres >= n; });
}

std::vector<std::int16_t> BackendFactice::sortie_ecrite() const {
    std::lock_guard l(e_->m);
    return e_->sortie;
}

// Counts each call, failed ones included. The readers below call it too, so one successful default
// tables() adds 5: its own call and four reads.
void BackendFactice::initialiser() {
    std::lock_guard l(e_->m);
    e_->initialisations += 1;
    if (e_->tenue) throw ErreurPortAudio(std::string(SON_TENU));
    if (e_->echec_initialisation) throw ErreurPortAudio(*e_->echec_initialisation);
}

std::vector<InfoPeripherique> BackendFactice::peripheriques() {
    // Must come before the lock, since it takes the same non-recursive mutex.
    initialiser();
    std::lock_guard l(e_->m);
    return e_->peripheriques;
}

std::vector<InfoHote> BackendFactice::hotes() {
    initialiser();
    std::lock_guard l(e_->m);
    return e_->hotes;
}

InfoPeripherique BackendFactice::peripherique(int index) {
    initialiser();
    std::lock_guard l(e_->m);
    for (const auto& p : e_->peripheriques)
        if (p.index == index) return p;
    throw ErreurPortAudio("périphérique audio introuvable : " + std::to_string(index));
}

std::optional<int> BackendFactice::entree_defaut() {
    initialiser();
    std::lock_guard l(e_->m);
    return e_->entree_defaut;
}

std::optional<int> BackendFactice::sortie_defaut() {
    initialiser();
    std::lock_guard l(e_->m);
    return e_->sortie_defaut;
}

std::unique_ptr<FluxAudio> BackendFactice::ouvrir_entree(const ParametresFlux& p, RappelEntree rappel) {
    // The empty output callback is what marks the stream as an input.
    return ouvrir(p, std::move(rappel), RappelSortie{});
}

std::unique_ptr<FluxAudio> BackendFactice::ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) {
    return ouvrir(p, RappelEntree{}, std::move(rappel));
}

std::unique_ptr<FluxAudio> BackendFactice::ouvrir(const ParametresFlux& p, RappelEntree entree, RappelSortie sortie) {
    initialiser();
    std::lock_guard l(e_->m);
    const Ouverture o{static_cast<bool>(entree), p};
    // Recorded before the refusal is decided, so ouvertures() lists refused openings too, while
    // flux_ouverts() does not count them.
    e_->ouvertures.push_back(o);
    if (e_->refus) {
        if (auto texte = e_->refus(o)) throw ErreurPortAudio(*texte);
    }
    e_->ouverts += 1;
    return std::make_unique<FluxFactice>(e_, p, std::move(entree), std::move(sortie));
}

}  // namespace vistrel::audio
