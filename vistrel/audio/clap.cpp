/*
 * Records pictures from a camera and sound from an audio source over the same span and on one
 * clock, so that the two can be compared. demarrer reserves the sound storage, hooks the object to
 * the source and starts a thread; enregistrer reads pictures there while the source's blocks come
 * in through alimenter. At the end assembler closes the storage and makes the blocks into one mono
 * track with an estimated start. etat_ decides what decrire, image and wav give out. _verrou
 * guards the trial's state and verrou_blocs_ the storage; where both are held, _verrou is taken
 * first.
 */
#include "vistrel/audio/clap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::audio {

namespace {

const char* const ENREGISTREMENT = "enregistrement";
// The reserve counts two channels; a record per 32 frames is room for any device's blocks.
constexpr int CANAUX_RESERVES = 2;
constexpr std::size_t TRAMES_PAR_BLOC_MIN = 32;

// Lowest byte first, whatever the machine's own order: 44100 (0xAC44) on 2 bytes gives 44 then AC.
void ajouter_le(std::string& s, std::uint32_t v, int octets) {
    for (int i = 0; i < octets; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// Room taken once at the start, so that the sound callback only copies into it.
struct TestClap::Stockage {
    struct Entree {
        double arrivee;
        // An offset in samples, not frames: it indexes donnees directly.
        std::size_t debut;
        std::size_t trames;
        int canaux;
    };
    Stockage(std::size_t echantillons, std::size_t entrees) : donnees(echantillons), blocs(entrees) {}
    std::vector<std::int16_t> donnees;
    std::vector<Entree> blocs;
    std::size_t n_donnees = 0;
    std::size_t n_blocs = 0;
    // Set under verrou_blocs_. It stops a callback that had already passed the enregistre_ test
    // when the recording ended.
    bool ferme = false;
};

TestClap::TestClap(const Horloge& horloge) : horloge_(horloge) {}

TestClap::~TestClap() = default;

bool TestClap::demarrer(std::int64_t camera_id, double duree_s, LireImage lire_image, std::shared_ptr<SourceAudio> source,
                        int taux) {
    {
        std::lock_guard l(_verrou);
        if (etat_ == ENREGISTREMENT) return false;
        ++essai_;
        etat_ = ENREGISTREMENT;
        erreur_.clear();
        camera_id_ = camera_id;
        // NaN gives the longest duration; anything else is clamped between the two bounds.
        duree_s_ = std::isnan(duree_s) ? DUREE_MAX_S : std::max(DUREE_MIN_S, std::min(DUREE_MAX_S, duree_s));
        taux_ = taux;
        images_.clear();
        son_.reset();
        debut_ = horloge_.video().secondes();
        // Two seconds beyond the duration leave room for blocks that come in while the last
        // picture is read. With duree_s_ at 4 and 48000 Hz: 288000 frames, so 576000 samples and
        // 9064 records.
        const auto trames = static_cast<std::size_t>((duree_s_ + 2.0) * std::max(taux, 1));
        auto s = std::make_shared<Stockage>(trames * CANAUX_RESERVES, trames / TRAMES_PAR_BLOC_MIN + 64);
        std::lock_guard b(verrou_blocs_);
        stockage_ = std::move(s);
        // Raised last, once the new storage is in place, so that a callback let through finds room
        // for this trial.
        enregistre_.store(true);
    }
    // The thread's copy of this pointer keeps the object alive until the recording is assembled.
    // The object must therefore be owned by a shared_ptr.
    auto moi = shared_from_this();
    if (source) source->clap.store(moi);
    Fil("test-clap", [moi, lire = std::move(lire_image), source] { moi->enregistrer(lire, source); }, true);
    return true;
}

// Shows a trial that could not start as an error, unless one is being recorded. Earlier pictures
// and sound stay in memory, but the "erreur" state keeps decrire, image and wav from giving them
// out.
void TestClap::refuser(const std::string& raison) {
    std::lock_guard l(_verrou);
    if (etat_ == ENREGISTREMENT) return;
    ++essai_;
    etat_ = "erreur";
    erreur_ = raison;
}

double TestClap::duree_s() const {
    std::lock_guard l(_verrou);
    return duree_s_;
}

void TestClap::alimenter(const VueBloc& bloc) {
    if (!enregistre_.load()) return;
    // Read before the lock, so that waiting for it does not count as a later arrival.
    const double arrivee = horloge_.video().secondes();
    if (bloc.canaux <= 0 || bloc.trames() <= 0) return;
    const std::size_t n = static_cast<std::size_t>(bloc.trames()) * static_cast<std::size_t>(bloc.canaux);
    std::lock_guard l(verrou_blocs_);
    Stockage* s = stockage_.get();
    // A block is kept whole or not at all. n_donnees never exceeds the size, so the unsigned
    // subtraction cannot wrap.
    if (!s || s->ferme || n > s->donnees.size() - s->n_donnees || s->n_blocs >= s->blocs.size()) return;
    std::memcpy(s->donnees.data() + s->n_donnees, bloc.echantillons.data(), n * sizeof(std::int16_t));
    s->blocs[s->n_blocs++] = {arrivee, s->n_donnees, static_cast<std::size_t>(bloc.trames()), bloc.canaux};
    s->n_donnees += n;
}

// Takes the storage and the count under the lock, then copies outside it, so the sound callback
// never waits for the copy. The local shared_ptr keeps the storage alive even if a new trial
// replaces it.
std::vector<TestClap::Bloc> TestClap::instantane_blocs() const {
    std::shared_ptr<Stockage> s;
    std::size_t n = 0;
    {
        std::lock_guard l(verrou_blocs_);
        s = stockage_;
        n = s ? s->n_blocs : 0;
    }
    // Entries below n never change once written.
    std::vector<Bloc> r;
    r.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = s->blocs[i];
        const auto* d = s->donnees.data() + e.debut;
        r.push_back({e.arrivee, std::vector<std::int16_t>(d, d + e.trames * e.canaux), e.canaux});
    }
    return r;
}

namespace {

// Sound lost before a block makes every later block's estimate later by what was lost; a late
// block, the next ones on time, is jitter. plancher[i] is the earliest estimate from block i on:
// what every later block carries. Its rises confirmed by CONFIRMATION_S of later sound add up.
double son_perdu(const std::vector<double>& estimes, const std::vector<double>& arrivees,
                 const std::vector<double>& reste_s) {
    const std::size_t n = estimes.size();
    if (n < 2) return 0.0;
    std::vector<double> plancher(estimes);
    // Estimates 0, 0.3, 0, 0 give a floor of 0 everywhere: one late block. Estimates 0, 0, 0.3,
    // 0.3 keep a rise of 0.3: lost sound.
    for (std::size_t i = n - 1; i-- > 0;) plancher[i] = std::min(plancher[i], plancher[i + 1]);
    double perdu = 0.0;
    std::size_t i = 1;
    // The last blocks are not judged: too little sound follows to tell a loss from a delay.
    while (i < n && reste_s[i] >= TestClap::CONFIRMATION_S) {
        std::size_t j = i;
        // Widens the window to the blocks arriving within CONFIRMATION_S of block i, so a rise
        // spread over several of them is measured as one.
        while (j + 1 < n && reste_s[j + 1] >= TestClap::CONFIRMATION_S &&
               arrivees[j + 1] - arrivees[i] <= TestClap::CONFIRMATION_S)
            ++j;
        const double montee = plancher[j] - plancher[i - 1];
        if (montee > TestClap::TROU_MAX_S) {
            perdu += montee;
            // The next comparison starts from plancher[j], so a rise already counted is not
            // counted again.
            i = j + 1;
        } else {
            ++i;
        }
    }
    return perdu;
}

}  // namespace

TestClap::Son TestClap::_son_depuis(const std::vector<Bloc>& blocs, int taux) {
    Son r;
    std::vector<double> estimes, arrivees, reste_s;
    std::int64_t recus = 0;
    double debut = std::numeric_limits<double>::infinity();
    for (const auto& b : blocs) {
        const int c = std::max(b.canaux, 1);
        const std::size_t trames = b.echantillons.size() / c;
        for (std::size_t i = 0; i < trames; ++i) {
            double somme = 0.0;
            for (int k = 0; k < c; ++k) somme += b.echantillons[i * c + k];
            // The mean of the channels, its fraction dropped toward zero: -3 and 0 give -1.
            r.mono.push_back(static_cast<std::int16_t>(somme / c));
        }
        recus += static_cast<std::int64_t>(trames);
        // A block arrives once its last frame is captured, so taking off all the sound received so
        // far gives the start of the first frame. At 48000 Hz, a second block of 480 frames
        // arriving at 10.020 gives 10.020 - 960 / 48000 = 10.000.
        const double estime = b.arrivee - static_cast<double>(recus) / taux;
        estimes.push_back(estime);
        arrivees.push_back(b.arrivee);
        reste_s.push_back(static_cast<double>(trames));
        // Delays only push an estimate later, so the earliest one is the closest to the true
        // start.
        debut = std::min(debut, estime);
    }
    r.debut = blocs.empty() ? 0.0 : debut;
    // The sound from each block to the end, in seconds.
    double cumul = 0.0;
    for (std::size_t i = reste_s.size(); i-- > 0;) {
        cumul += reste_s[i] / taux;
        reste_s[i] = cumul;
    }
    r.perdu_s = son_perdu(estimes, arrivees, reste_s);
    return r;
}

// The peak of each step, relative to the loudest one, so the largest value is 1; pure silence
// stays at 0. Samples after the last full step are left out.
std::pair<double, std::vector<double>> TestClap::_enveloppe(const std::vector<std::int16_t>& son, int taux) {
    const std::size_t pas = std::max<std::size_t>(1, static_cast<std::size_t>(taux * PAS_ENVELOPPE_S));
    const std::size_t n = son.size() / pas;
    std::vector<double> v(n, 0.0);
    float crete = 0.f;
    for (std::size_t k = 0; k < n; ++k) {
        float m = 0.f;
        for (std::size_t i = k * pas; i < (k + 1) * pas; ++i) m = std::max(m, std::abs(static_cast<float>(son[i]) / 32768.0f));
        v[k] = m;
        crete = std::max(crete, m);
    }
    for (auto& x : v) x = arrondi(crete > 0 ? static_cast<double>(static_cast<float>(x) / crete) : 0.0, 3);
    // The step really used, since pas was cut to whole samples: 220 samples at 44100 Hz last
    // 0.004989 s, not 0.005. Readers must place the values with this figure.
    return {static_cast<double>(pas) / taux, v};
}

void TestClap::enregistrer(const LireImage& lire_image, const std::shared_ptr<SourceAudio>& source) {
    double debut, duree;
    {
        std::lock_guard l(_verrou);
        debut = debut_;
        duree = duree_s_;
    }
    try {
        // An absolute schedule: a late picture does not shift the next ones, and after a stall
        // the slots are read back to back until it is caught up.
        const double fin = debut + duree;
        double prochain = debut;
        while (horloge_.video().secondes() < fin) {
            // Taken before the read, so a slow lire_image does not postdate its picture.
            const double t = horloge_.video().secondes();
            auto jpeg = lire_image ? lire_image() : nullptr;
            // A missing picture still uses up its slot; the recording goes on without it.
            if (jpeg) {
                std::lock_guard l(_verrou);
                images_.push_back({t, std::move(jpeg)});
            }
            prochain += 1.0 / FPS;
            const double attente = prochain - horloge_.video().secondes();
            if (attente > 0) horloge_.dormir(attente);
        }
    } catch (const std::exception& e) {
        std::lock_guard l(_verrou);
        // What was gathered before the failure is still assembled, so the trial may end as "pret"
        // with this message.
        erreur_ = std::string("enregistrement interrompu : ") + e.what();
    }
    if (source) detacher(source->clap, shared_from_this());
    assembler();
}

// Closes the storage before copying it, so the track holds every block accepted. The state and
// son_ change under one hold of _verrou: whoever reads "pret" finds the sound there.
void TestClap::assembler() {
    std::vector<Bloc> blocs;
    {
        std::lock_guard l(verrou_blocs_);
        enregistre_.store(false);
        if (stockage_) stockage_->ferme = true;
    }
    blocs = instantane_blocs();
    std::lock_guard l(_verrou);
    const auto echec = [&](const char* phrase) {
        // An earlier message, such as an interrupted recording, is kept as the likelier cause.
        if (erreur_.empty()) erreur_ = phrase;
        etat_ = "erreur";
    };
    if (images_.empty()) return echec("aucune image de cette caméra");
    if (blocs.empty()) return echec("aucun son reçu (source audio coupée ?)");
    auto son = std::make_shared<Son>(_son_depuis(blocs, taux_));
    // Lost sound shifts every later sample: the measure would be wrong yet look ready.
    if (son->perdu_s > 0.0 && erreur_.empty())
        erreur_ = "son incomplet : " + std::to_string(static_cast<std::int64_t>(std::nearbyint(son->perdu_s * 1000))) + " ms perdus";
    son_ = std::move(son);
    etat_ = "pret";
}

Json TestClap::son_json(const Son& son, double t0) const {
    const auto [pas, valeurs] = _enveloppe(son.mono, taux_);
    Json s = Json::object();
    // Relative to the first picture, and negative when the sound began before it: sound at 100.10
    // and picture at 100.25 give -0.15.
    s["debut_s"] = arrondi(son.debut - t0, 4);
    s["pas_s"] = pas;
    s["enveloppe"] = valeurs;
    return s;
}

Json TestClap::decrire() const {
    std::unique_lock l(_verrou);
    Json r = Json::object();
    r["etat"] = etat_;
    r["essai"] = essai_;
    r["erreur"] = erreur_;
    r["camera_id"] = camera_id_ ? Json(*camera_id_) : Json(nullptr);
    r["duree_s"] = duree_s_;
    r["fps"] = FPS;
    const bool en_cours = etat_ == ENREGISTREMENT;
    if (!en_cours && etat_ != "pret") return r;
    const std::vector<Image> images = images_;
    const auto son = son_;
    const double debut = debut_, duree = duree_s_;
    // The envelope takes time to compute, so it works on the copies and leaves the recording
    // thread free to add pictures.
    l.unlock();
    if (en_cours)
        r["progression"] = arrondi(std::min(1.0, (horloge_.video().secondes() - debut) / duree), 3);
    if (images.empty()) return r;
    const double t0 = images.front().instant;
    Json instants = Json::array();
    for (const auto& i : images) instants.push_back(arrondi(i.instant - t0, 4));
    r["images"] = std::move(instants);
    if (en_cours) {
        const auto blocs = instantane_blocs();
        if (!blocs.empty()) r["son"] = son_json(_son_depuis(blocs, taux_), t0);
    } else if (son) {
        r["son"] = son_json(*son, t0);
    }
    return r;
}

// Also serves pictures during the recording. The bytes are copied under the lock, since a new
// trial clears images_.
std::optional<std::string> TestClap::image(std::int64_t i) const {
    std::lock_guard l(_verrou);
    if (etat_ != "pret" && etat_ != ENREGISTREMENT) return std::nullopt;
    if (i < 0 || i >= static_cast<std::int64_t>(images_.size())) return std::nullopt;
    const auto& j = *images_[static_cast<std::size_t>(i)].jpeg;
    return std::string(j.begin(), j.end());
}

std::optional<std::string> TestClap::wav() const {
    std::shared_ptr<const Son> son;
    int taux;
    {
        std::lock_guard l(_verrou);
        if (etat_ != "pret" || !son_) return std::nullopt;
        // The track is const and shared, so the file can be built without the lock even if a new
        // trial resets son_.
        son = son_;
        taux = taux_;
    }
    const auto octets = static_cast<std::uint32_t>(son->mono.size() * 2);
    std::string w;
    w.reserve(44 + octets);
    w += "RIFF";
    // The RIFF size leaves out its own 8 first bytes: the 44 of the header less 8, plus the
    // samples.
    ajouter_le(w, 36 + octets, 4);
    w += "WAVEfmt ";
    ajouter_le(w, 16, 4);
    ajouter_le(w, 1, 2);  // PCM
    ajouter_le(w, 1, 2);  // one channel
    ajouter_le(w, static_cast<std::uint32_t>(taux), 4);
    // Bytes per second, then bytes per frame: one channel of 2 bytes, so 96000 and 2 at 48000 Hz.
    ajouter_le(w, static_cast<std::uint32_t>(taux) * 2, 4);
    ajouter_le(w, 2, 2);
    ajouter_le(w, 16, 2);
    w += "data";
    ajouter_le(w, octets, 4);
    for (const std::int16_t v : son->mono) ajouter_le(w, static_cast<std::uint16_t>(v), 2);
    return w;
}

}  // namespace vistrel::audio
