#include "vistrel/audio/portaudio.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/texte_pa.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace vistrel::audio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.audio.portaudio"); }

// ---------------------------------------------------------------------------------------------
// The libraries' own messages: to the engine log, never to standard error.

// ALSA reports every device it probes and cannot open; a normal enumeration is full of them.
void alsa_vers_journal(const char* fichier, int ligne, const char* fonction, int err, const char* format, ...) {
    char texte[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(texte, sizeof texte, format, args);
    va_end(args);
    if (!log().actif(journal::Niveau::DEBUG)) return;
    log().debug("ALSA %s:%d (%s) %s%s%s", fichier ? fichier : "?", ligne, fonction ? fonction : "?", utf8_echappe(texte),
                err ? " : " : "", err ? snd_strerror(err) : "");
}

void jack_vers_journal(const char* texte) { log().debug("JACK %s", utf8_echappe(texte ? texte : "")); }

// JACK's client is loaded with PortAudio; its message hooks are found in the process.
void detourner_jack() {
    using Rappel = void (*)(const char*);
    using Fixer = void (*)(Rappel);
    for (const char* nom : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* f = ::dlsym(RTLD_DEFAULT, nom)) reinterpret_cast<Fixer>(f)(&jack_vers_journal);
    }
}

// PortAudio's calls, never the callbacks. A driver call that never returns (a start on an ALSA
// device the sound server cannot record from) keeps it for good: once its holder is older than
// BORNE_APPEL_PA_S a caller gives up with an error instead of queueing behind it for ever.
class VerrouPa {
public:
    // A flag under a plain mutex, waited for on a condition variable: a timed_mutex's timed
    // wait (pthread_mutex_clocklock) is one ThreadSanitizer does not see, so a race on what this
    // lock guards would go unseen, and every wait of a correct caller was reported.
    void lock() {
        std::unique_lock<std::mutex> l(m_);
        while (pris_) {
            if (monotone_s() - depuis_ > BORNE_APPEL_PA_S) {
                throw ErreurPortAudio(std::string(SON_TENU));
            }
            libre_.wait_for(l, std::chrono::milliseconds(20));
        }
        pris_ = true;
        depuis_ = monotone_s();
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_);
            pris_ = false;
        }
        libre_.notify_one();
    }
    // Held past the bound: lock() would give up.
    bool tenu() const {
        std::lock_guard<std::mutex> l(m_);
        return pris_ && monotone_s() - depuis_ > BORNE_APPEL_PA_S;
    }

private:
    mutable std::mutex m_;
    std::condition_variable libre_;
    bool pris_ = false;
    double depuis_ = 0.0;  // when the holder took it
};

VerrouPa& verrou_pa() {
    static VerrouPa m;
    return m;
}

[[noreturn]] void lever_pa(PaError code, const std::string& quoi) {
    throw ErreurPortAudio(quoi + " : " + texte_pa(code));
}

InfoPeripherique info_de(int index, const PaDeviceInfo* d) {
    InfoPeripherique i;
    i.index = index;
    // A name in another encoding (an ALSA configuration in Latin-1) enters as valid UTF-8.
    i.nom = utf8_echappe(d->name ? d->name : "");
    i.hote = d->hostApi;
    i.max_entrees = d->maxInputChannels;
    i.max_sorties = d->maxOutputChannels;
    i.taux_defaut = d->defaultSampleRate;
    i.latence_entree_basse = d->defaultLowInputLatency;
    i.latence_entree_haute = d->defaultHighInputLatency;
    i.latence_sortie_basse = d->defaultLowOutputLatency;
    i.latence_sortie_haute = d->defaultHighOutputLatency;
    return i;
}

// The callbacks' side of a stream: lives at a fixed address until the stream is closed.
struct CoteRappel {
    RappelEntree entree;
    RappelSortie sortie;
    int canaux = 1;
};

int rappel_pa(const void* entree, void* sortie, unsigned long trames, const PaStreamCallbackTimeInfo*,
              PaStreamCallbackFlags drapeaux, void* donnees) {
    auto* c = static_cast<CoteRappel*>(donnees);
    try {
        if (c->entree) {
            c->entree(static_cast<const std::int16_t*>(entree), static_cast<std::int64_t>(trames), drapeaux);
        } else {
            auto* s = static_cast<std::int16_t*>(sortie);
            std::memset(s, 0, trames * static_cast<unsigned long>(c->canaux) * sizeof(std::int16_t));
            c->sortie(s, static_cast<std::int64_t>(trames), drapeaux);
        }
    } catch (...) {
        return paAbort;  // an error may not cross the driver's C frames: the stream ends
    }
    return paContinue;
}

class FluxPortAudio final : public FluxAudio {
public:
    FluxPortAudio(PaStream* flux, std::unique_ptr<CoteRappel> cote) : flux_(flux), cote_(std::move(cote)) {}
    ~FluxPortAudio() override {
        try {
            fermer();
        } catch (const std::exception& exc) {
            log().debug("Fermeture d'un flux audio : %s", exc.what());
        }
        // Left open (the library is blocked): the driver may still call back into it.
        if (flux_) (void)cote_.release();
    }

    void demarrer() override {
        std::lock_guard l(verrou_pa());
        if (!flux_) throw ErreurPortAudio("flux audio fermé");
        const PaError r = Pa_StartStream(flux_);
        if (r != paNoError) lever_pa(r, "démarrage du flux audio");
    }
    void arreter() override {
        std::lock_guard l(verrou_pa());
        if (!flux_) return;
        if (Pa_IsStreamStopped(flux_) == 1) return;
        if (PaError r = Pa_StopStream(flux_); r != paNoError) lever_pa(r, "arrêt du flux audio");
    }
    void fermer() override {
        std::lock_guard l(verrou_pa());
        if (!flux_) return;
        PaStream* f = flux_;
        flux_ = nullptr;
        // Closing aborts a running stream and returns once its callback has ended.
        if (PaError r = Pa_CloseStream(f); r != paNoError) lever_pa(r, "fermeture du flux audio");
    }
    bool actif() const override {
        std::lock_guard l(verrou_pa());
        return flux_ && Pa_IsStreamActive(flux_) == 1;
    }
    double taux_reel() const override {
        std::lock_guard l(verrou_pa());
        const PaStreamInfo* i = flux_ ? Pa_GetStreamInfo(flux_) : nullptr;
        return i ? i->sampleRate : 0.0;
    }

private:
    PaStream* flux_;
    std::unique_ptr<CoteRappel> cote_;
};

class BackendPortAudio final : public AudioBackend {
public:
    void initialiser() override {
        std::lock_guard l(verrou_pa());
        if (pret_) return;
        snd_lib_error_set_handler(&alsa_vers_journal);
        detourner_jack();
        if (PaError r = Pa_Initialize(); r != paNoError) lever_pa(r, "initialisation de PortAudio");
        pret_ = true;
        log().debug("PortAudio : %s", Pa_GetVersionText());
    }

    std::vector<InfoPeripherique> peripheriques() override {
        initialiser();
        std::lock_guard l(verrou_pa());
        const PaDeviceIndex n = Pa_GetDeviceCount();
        if (n < 0) lever_pa(n, "liste des périphériques audio");
        std::vector<InfoPeripherique> v;
        for (PaDeviceIndex i = 0; i < n; ++i) {
            if (const PaDeviceInfo* d = Pa_GetDeviceInfo(i)) v.push_back(info_de(i, d));
        }
        return v;
    }

    std::vector<InfoHote> hotes() override {
        initialiser();
        std::lock_guard l(verrou_pa());
        const PaHostApiIndex n = Pa_GetHostApiCount();
        if (n < 0) lever_pa(n, "liste des pilotes audio");
        std::vector<InfoHote> v;
        for (PaHostApiIndex i = 0; i < n; ++i) {
            const PaHostApiInfo* h = Pa_GetHostApiInfo(i);
            if (!h) continue;
            InfoHote info;
            info.index = i;
            info.nom = utf8_echappe(h->name ? h->name : "");
            info.entree_defaut = h->defaultInputDevice;
            info.sortie_defaut = h->defaultOutputDevice;
            for (int k = 0; k < h->deviceCount; ++k) {
                const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(i, k);
                if (d >= 0) info.peripheriques.push_back(d);
            }
            v.push_back(std::move(info));
        }
        return v;
    }

    InfoPeripherique peripherique(int index) override {
        initialiser();
        std::lock_guard l(verrou_pa());
        const PaDeviceInfo* d = (index >= 0 && index < Pa_GetDeviceCount()) ? Pa_GetDeviceInfo(index) : nullptr;
        if (!d) throw ErreurPortAudio("périphérique audio introuvable : " + std::to_string(index));
        return info_de(index, d);
    }

    std::optional<int> entree_defaut() override {
        initialiser();
        std::lock_guard l(verrou_pa());
        const PaDeviceIndex d = Pa_GetDefaultInputDevice();
        return d == paNoDevice ? std::nullopt : std::optional<int>(d);
    }

    std::optional<int> sortie_defaut() override {
        initialiser();
        std::lock_guard l(verrou_pa());
        const PaDeviceIndex d = Pa_GetDefaultOutputDevice();
        return d == paNoDevice ? std::nullopt : std::optional<int>(d);
    }

    std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, RappelEntree rappel) override {
        auto cote = std::make_unique<CoteRappel>();
        cote->entree = std::move(rappel);
        return ouvrir(p, true, std::move(cote));
    }

    std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) override {
        auto cote = std::make_unique<CoteRappel>();
        cote->sortie = std::move(rappel);
        return ouvrir(p, false, std::move(cote));
    }

    bool tenue() const override { return verrou_pa().tenu(); }

private:
    std::unique_ptr<FluxAudio> ouvrir(const ParametresFlux& p, bool entree, std::unique_ptr<CoteRappel> cote) {
        initialiser();
        std::lock_guard l(verrou_pa());
        const char* quoi = entree ? "ouverture du flux d'entrée" : "ouverture du flux de sortie";
        const PaDeviceIndex appareil =
            p.peripherique ? *p.peripherique : (entree ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice());
        const PaDeviceInfo* d =
            (appareil >= 0 && appareil < Pa_GetDeviceCount()) ? Pa_GetDeviceInfo(appareil) : nullptr;
        if (!d) {
            throw ErreurPortAudio(std::string(quoi) + " : " +
                                  (p.peripherique ? "périphérique audio introuvable : " + std::to_string(appareil)
                                                  : std::string(entree ? "aucune entrée audio par défaut"
                                                                       : "aucune sortie audio par défaut")));
        }
        PaStreamParameters param{};
        param.device = appareil;
        param.channelCount = p.canaux;
        param.sampleFormat = paInt16;
        param.suggestedLatency =
            p.latence_s ? *p.latence_s : (entree ? d->defaultHighInputLatency : d->defaultHighOutputLatency);
        cote->canaux = p.canaux;
        PaStream* flux = nullptr;
        const PaError r = Pa_OpenStream(&flux, entree ? &param : nullptr, entree ? nullptr : &param, p.taux,
                                        p.trames_par_bloc, paNoFlag, &rappel_pa, cote.get());
        if (r != paNoError) lever_pa(r, quoi);
        return std::make_unique<FluxPortAudio>(flux, std::move(cote));
    }

private:
    bool pret_ = false;
};

}  // namespace

std::shared_ptr<AudioBackend> backend_portaudio() {
    // The helper's program read at each opening: VISTREL_PROGRAMME_SON may change within a process.
    static const std::shared_ptr<AudioBackend> b = backend_aide(std::make_shared<BackendPortAudio>(), &programme_aide_son);
    return b;
}

TablesAudio AudioBackend::tables(std::shared_ptr<Abandon> abandon, bool) {
    if (abandon && abandon->abandonne()) throw ErreurPortAudio(std::string(OUVERTURE_ABANDONNEE));
    initialiser();
    // A failure while the library is held says nothing of the devices: it goes to the caller.
    auto tenue_par = [&](const std::exception& exc) { return tenue() || std::string_view(exc.what()) == SON_TENU; };
    TablesAudio t;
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
        if (tenue_par(exc)) throw;
        throw ErreurListe(exc.what());
    }
    return t;
}

const InfoPeripherique* TablesAudio::trouver(int index) const {
    for (const auto& p : peripheriques)
        if (p.index == index) return &p;
    return nullptr;
}

namespace {

// The device known as `nom` on the side `sortie` asks: at `index` while it has that name there,
// else wherever a device of that name and side now stands.
const InfoPeripherique* trouver_nomme(const TablesAudio& t, int index, std::string_view nom, bool sortie) {
    const InfoPeripherique* a_l_index = t.trouver(index);
    if (nom.empty() || (a_l_index && a_l_index->nom == nom)) return a_l_index;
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
    std::lock_guard l(m_);
    return abandonne_;
}

void Abandon::abandonner() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> rappels;
    {
        std::lock_guard l(m_);
        if (abandonne_) return;
        abandonne_ = true;
        rappels.swap(rappels_);
    }
    for (auto& [id, r] : rappels) {
        try {
            r();
        } catch (...) {
        }
    }
}

bool Abandon::si_maintenu(const std::function<void()>& f) {
    std::lock_guard l(m_);
    if (abandonne_) return false;
    f();
    return true;
}

std::uint64_t Abandon::a_l_abandon(std::function<void()> rappel) {
    {
        std::lock_guard l(m_);
        if (!abandonne_) {
            const std::uint64_t id = prochain_++;
            rappels_.emplace_back(id, std::move(rappel));
            return id;
        }
    }
    if (rappel) rappel();
    return 0;
}

void Abandon::retirer(std::uint64_t id) {
    std::lock_guard l(m_);
    std::erase_if(rappels_, [id](const auto& r) { return r.first == id; });
}

// ---------------------------------------------------------------------------------------------
// The fake

struct BackendFactice::Etat {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<InfoPeripherique> peripheriques;
    std::vector<InfoHote> hotes;
    std::optional<int> entree_defaut;
    std::optional<int> sortie_defaut;
    std::optional<std::string> echec_initialisation;
    std::function<std::optional<std::string>(const Ouverture&)> refus;
    std::optional<std::string> echec_demarrage;
    std::set<int> demarrage_bloque;
    int bloques = 0;
    std::optional<std::string> echec_arret;
    std::vector<Bloc> blocs;
    double periode_s = 0.0;
    bool tenue = false;
    bool pas_a_pas = false;
    std::int64_t permis = 0;
    std::int64_t trames_sortie = 512;
    double periode_sortie_s = 0.01;
    std::optional<double> taux_reel;
    std::vector<Ouverture> ouvertures;
    int initialisations = 0;
    int ouverts = 0;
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
    std::atomic<bool> arret{false};
    std::atomic<bool> actif{false};

    // Waits `s` seconds or until the stop; true when stopped.
    bool pause(double s) {
        std::unique_lock le(e->m);
        if (s <= 0.0) return arret;
        return e->cv.wait_for(le, std::chrono::duration<double>(s), [&] { return arret.load(); });
    }

    void livrer_entree() {
        for (std::size_t i = 0;; ++i) {
            BackendFactice::Bloc bloc;
            double periode = 0.0;
            {
                std::unique_lock le(e->m);
                e->cv.wait(le, [&] { return arret || !e->pas_a_pas || e->permis > 0; });
                if (arret || i >= e->blocs.size()) break;
                if (e->pas_a_pas) e->permis -= 1;
                bloc = e->blocs[i];
                periode = e->periode_s;
            }
            try {
                entree(bloc.echantillons.data(), static_cast<std::int64_t>(bloc.echantillons.size()) / p.canaux,
                       bloc.drapeaux);
            } catch (...) {
                actif = false;  // as the driver does: the stream ends
                return;
            }
            {
                std::lock_guard le(e->m);
                e->livres += 1;
            }
            e->cv.notify_all();
            if (pause(periode)) return;
        }
        std::unique_lock le(e->m);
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
            const int appareil = c_->p.peripherique.value_or(-1);
            if (e->demarrage_bloque.count(appareil)) {
                e->bloques += 1;
                e->cv.notify_all();
                e->cv.wait(le, [&] { return !e->demarrage_bloque.count(appareil); });
                e->bloques -= 1;
            }
            if (e->echec_demarrage) throw ErreurPortAudio(*e->echec_demarrage);
        }
        if (fil_.joignable()) throw ErreurPortAudio("démarrage du flux audio : Stream is not stopped [PaErrorCode -9982]");
        c_->arret = false;
        c_->actif = true;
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
        if (c_->e->echec_arret) throw ErreurPortAudio(*c_->e->echec_arret);
    }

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
            c_->arret = true;
        }
        c_->e->cv.notify_all();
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

bool BackendFactice::attendre_blocs(std::int64_t n, double delai_s) const {
    std::unique_lock l(e_->m);
    return e_->cv.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return e_->livres >= n; });
}

std::vector<std::int16_t> BackendFactice::sortie_ecrite() const {
    std::lock_guard l(e_->m);
    return e_->sortie;
}

void BackendFactice::initialiser() {
    std::lock_guard l(e_->m);
    e_->initialisations += 1;
    if (e_->tenue) throw ErreurPortAudio(std::string(SON_TENU));
    if (e_->echec_initialisation) throw ErreurPortAudio(*e_->echec_initialisation);
}

std::vector<InfoPeripherique> BackendFactice::peripheriques() {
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
    return ouvrir(p, std::move(rappel), RappelSortie{});
}

std::unique_ptr<FluxAudio> BackendFactice::ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) {
    return ouvrir(p, RappelEntree{}, std::move(rappel));
}

std::unique_ptr<FluxAudio> BackendFactice::ouvrir(const ParametresFlux& p, RappelEntree entree, RappelSortie sortie) {
    initialiser();
    std::lock_guard l(e_->m);
    const Ouverture o{static_cast<bool>(entree), p};
    e_->ouvertures.push_back(o);
    if (e_->refus) {
        if (auto texte = e_->refus(o)) throw ErreurPortAudio(*texte);
    }
    e_->ouverts += 1;
    return std::make_unique<FluxFactice>(e_, p, std::move(entree), std::move(sortie));
}

}  // namespace vistrel::audio
