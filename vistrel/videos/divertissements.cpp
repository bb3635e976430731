/*
 * Plays one library clip at a time over the live programme, then gives the programme back to a
 * camera. A launch reserves the catalogue row and enters loading; from there the tick moves the
 * phases on, writes the clip's picture among the frames under VIDEO_ID and publishes a JSON
 * snapshot. A clip is decoded ahead in a single preload slot, then handed to the on-air reader
 * once ready. That slot has its own mutex and shared owner, because the catalogue's invalidation
 * callback reaches it too. _finir is the common way out: it releases the row, the reader and the
 * preview.
 */
#include "vistrel/videos/divertissements.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/requetes.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/videos/clips.hpp"
#include "vistrel/videos/fichiers.hpp"

namespace vistrel::videos {

namespace fs = std::filesystem;

namespace {

// Phase names, published as they stand in the snapshot. A diversion goes from repos through
// chargement, lecture and retour back to repos; attente_live comes in when no camera can take the
// programme back.
const std::string REPOS = "repos";
const std::string CHARGEMENT = "chargement";
const std::string LECTURE = "lecture";
const std::string RETOUR = "retour";
const std::string ATTENTE_LIVE = "attente_live";

// A missing member, a non-number and a non-finite value all give none, so the time arithmetic
// never meets a NaN.
std::optional<double> nombre(const Json& ligne, std::string_view cle) {
    const Json* v = membre(ligne, cle);
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The cut's end: the end mark when set and not 0, else the file's length.
std::optional<double> fin_jouee(const Json& ligne) {
    if (auto fin = nombre(ligne, "fin"); fin && *fin != 0.0) return fin;
    return nombre(ligne, "duree");
}

bool oui(const Json& ligne, std::string_view cle) {
    const Json* v = membre(ligne, cle);
    return v && vrai(*v);
}

// Enabled, probed and with a known end: a row without one has nothing to play up to.
bool jouable(const Json& ligne) { return oui(ligne, "enabled") && oui(ligne, "disponible") && fin_jouee(ligne); }

// Anything but an array of exactly two integers counts as having no signature.
std::optional<Signature> signature_ligne(const Json& ligne) {
    const Json* s = membre(ligne, "signature");
    if (!s || !s->is_array() || s->size() != 2 || !(*s)[0].is_number_integer() || !(*s)[1].is_number_integer())
        return std::nullopt;
    return Signature{(*s)[0].get<std::int64_t>(), (*s)[1].get<std::int64_t>()};
}

std::string id_ligne(const Json& ligne) { return texte_ou(ligne, "id", ""); }

// Narrows a camera id to the mixer's type; none stays none, which the mixer takes as no source.
studio::IdCamera bus(std::optional<std::int64_t> id) {
    if (!id) return std::nullopt;
    return static_cast<int>(*id);
}

// A member compared as Python compares a text with it: only an equal text matches.
bool texte_egal(const Json& objet, std::string_view cle, const std::string& attendu) {
    const Json* v = membre(objet, cle);
    return v && v->is_string() && v->get<std::string>() == attendu;
}

// 0 when not positive, as the description has always shown it.
Json positif(double s) { return s > 0.0 ? Json(s) : Json(0); }

}  // namespace

// The length played, not the file's: marks at 2.5 and 12 give 9.5 s, and without an end mark a 30
// s file started at 2.5 gives 27.5 s. None when the end is unknown.
std::optional<double> duree_jouee(const Json& ligne) {
    const auto fin = fin_jouee(ligne);
    if (!fin) return std::nullopt;
    return *fin - nombre(ligne, "debut").value_or(0.0);
}

// What a preload depends on: a change of file, cut or output size makes it stale.
struct ClePrecharge {
    std::optional<Signature> signature;
    double debut = 0.0;
    std::optional<double> fin;
    cv::Size taille;
    bool operator==(const ClePrecharge&) const = default;
};

// The one clip decoded ahead; its reader moves to _reader when the clip goes on air.
struct Precharge {
    std::string id;
    ClePrecharge cle;
    std::shared_ptr<LecteurClip> lecteur;
};

// Kept apart from the component and jointly owned with the catalogue's callback, so that an
// invalidation needs no pointer to the component.
struct VideosDivertissement::Prechargement {
    // Guards `precharge` and `retires` only.
    mutable std::mutex lock;
    std::optional<Precharge> precharge;
    // Closed decoders whose thread may still be finishing.
    std::vector<std::shared_ptr<LecteurClip>> retires;

    // Drops the preload of `ident`, or whichever there is when none is given. The reader is taken
    // out under the lock but closed outside it: closing may wait up to three seconds, and the tick
    // needs the same lock.
    void invalider(const std::optional<std::string>& ident) {
        std::shared_ptr<LecteurClip> pris;
        {
            std::lock_guard l(lock);
            if (precharge && (!ident || precharge->id == *ident)) {
                pris = precharge->lecteur;
                precharge.reset();
            }
        }
        if (!pris) return;
        try {
            pris->fermer(true);
        } catch (...) {
            // Still counted, so that hangs repeated on a stuck disk never pile up threads.
            std::lock_guard l(lock);
            retires.push_back(pris);
            throw;
        }
    }
};

namespace {

// Shows the catalogue to the studio through the studio's own interface, so that the studio depends
// on no catalogue type.
class BibliothequeCatalogue final : public studio::BibliothequeVideos {
public:
    explicit BibliothequeCatalogue(std::shared_ptr<CatalogueVideos> c) : c_(std::move(c)) {}
    bool charge() const override { return c_->charge(); }
    std::string dossier() const override {
        const Json s = c_->snapshot();
        const auto d = s.find("dossier");
        return d != s.end() && d->is_string() ? d->get<std::string>() : std::string();
    }
    void demander_dossier_projet(const std::string& dossier, std::function<void(std::exception_ptr)> fini) override {
        const std::shared_ptr<Achevement> h = c_->demander("projet_dossier", Json{{"dossier", dossier}});
        // The completion runs inside the handle's own call, or here while `h` holds it.
        const Achevement* brut = h.get();
        // Capturing `h` itself would make the handle own itself through its callback. Whatever
        // resultat() throws is handed on as a value; a null pointer means success.
        h->quand_fini([brut, fini = std::move(fini)] {
            std::exception_ptr erreur;
            try {
                brut->resultat();
            } catch (...) {
                erreur = std::current_exception();
            }
            fini(erreur);
        });
    }

private:
    const std::shared_ptr<CatalogueVideos> c_;
};

}  // namespace

std::unique_ptr<studio::BibliothequeVideos> bibliotheque_de(std::shared_ptr<CatalogueVideos> catalogue) {
    return std::make_unique<BibliothequeCatalogue>(std::move(catalogue));
}

// Options left out get working defaults: a folder catalogue that saves thumbnails, real clip
// decoders and the system clock. A caller can put its own in their place.
VideosDivertissement::VideosDivertissement(studio::Studio& studio, std::shared_ptr<server::Hub> hub,
                                           OptionsDivertissement options)
    : studio_(studio),
      hub_(std::move(hub)),
      catalogue_(options.catalogue ? std::move(options.catalogue) : [] {
          OptionsCatalogue o;
          o.apercu = [](const cv::Mat& image) { return autopilot::enregistrer_apercu(image); };
          return std::make_shared<CatalogueDossier>(std::move(o));
      }()),
      bibliotheque_(bibliotheque_de(catalogue_)),
      lecteur_(options.lecteur ? std::move(options.lecteur)
                               : FabriqueLecteur([](const fs::path& chemin, double d, double f,
                                                    std::function<void()> verifier, cv::Size taille) {
                                     return std::make_shared<LecteurClip>(chemin, d, f, std::move(verifier), taille);
                                 })),
      horloge_(options.horloge ? *options.horloge : horloge_systeme()),
      etat_(std::make_shared<Prechargement>()) {
    // Captures the preload state rather than `this`, so the callback holds what it uses.
    catalogue_->installer_invalidate([e = etat_](const std::optional<std::string>& ident) { e->invalider(ident); });
    // A weak reference: the journal does not keep the hub alive and falls silent once it is gone.
    std::weak_ptr<server::Hub> h = hub_;
    journal = [h](const std::string& level, const std::string& texte) {
        if (auto hub = h.lock()) hub->log_volet(server::volets::VIDEOS, level, texte);
    };
}

// The callback is removed before the decoders are cancelled. Nothing waits for them here, as their
// threads hold their own state.
VideosDivertissement::~VideosDivertissement() {
    catalogue_->installer_invalidate(nullptr);
    if (_reader) _reader->fermer();
    std::lock_guard l(etat_->lock);
    if (etat_->precharge) etat_->precharge->lecteur->fermer();
}

// A time given by the caller replaces the clock, so that one command or tick works on a single
// instant.
InstantMono VideosDivertissement::lire_horloge(std::optional<double> horloge) const {
    return horloge ? InstantMono(*horloge) : horloge_.monotone();
}

// ---- views ----------------------------------------------------------------------------------------

std::string VideosDivertissement::nom_programme() const {
    if (!_row || studio_.mixer.pgm() != VIDEO_ID) return {};
    return texte_ou(*_row, "name", "");
}

// Copies the last published snapshot without a lock; it is as recent as the last call to
// publier().
Json VideosDivertissement::decrire() const { return *_snapshot.load(); }

// Being online is enough when no frames are given, as at launch. With them, the camera must also
// have a non-empty picture in this tick, or the return would land on nothing.
bool VideosDivertissement::_camera_disponible(std::optional<std::int64_t> cid, const studio::Images* frames) const {
    if (!cid) return false;
    const auto runtimes = studio_.runtimes();
    const auto* rt = runtimes->trouver(*cid);
    if (!rt || !*rt || !(*rt)->online()) return false;
    if (!frames) return true;
    const auto it = frames->find(static_cast<int>(*cid));
    return it != frames->end() && !it->second.empty();
}

// The first camera in the order of the runtimes, used when the return camera is gone.
std::optional<std::int64_t> VideosDivertissement::premiere_disponible(const studio::Images* frames) const {
    const auto runtimes = studio_.runtimes();
    for (const auto& [id, rt] : *runtimes)
        if (_camera_disponible(id, frames)) return id;
    return std::nullopt;
}

std::optional<studio::VideosDivertissement::ClipAntenne> VideosDivertissement::clip_antenne() const {
    // `debut` is tested as well because the output needs it to turn its own time into elapsed
    // time.
    if ((phase != LECTURE && phase != RETOUR) || !_reader || !debut) return std::nullopt;
    // The output holds the decoder for as long as it holds this pass's snapshot.
    return ClipAntenne{[lecteur = _reader](double ecoule) {
                           // Uses frame_a because it takes nothing from the queue: the tick alone
                           // drains it, and the output may be looking slightly behind.
                           const auto i = lecteur->frame_a(ecoule);
                           return i ? *i : cv::Mat();
                       },
                       debut->secondes()};
}

// ---- candidates and preloading ----------------------------------------------------------------

std::vector<CandidatVideo> VideosDivertissement::candidats() const {
    const auto publie = catalogue_->publie();
    const Json* r = membre(*publie, "revision");
    const std::int64_t revision = r && r->is_number_integer() ? r->get<std::int64_t>() : 0;
    // The list is rebuilt only when the catalogue's revision changes. A catalogue in error leaves
    // it empty until the next revision.
    if (revision != _catalogue_revision) {
        _candidats.clear();
        if (texte_ou(*publie, "erreur", "").empty())
            if (const Json* lignes = membre(*publie, "videos"); lignes && lignes->is_array())
                for (const Json& l : *lignes) {
                    if (!l.is_object() || !jouable(l)) continue;
                    // Dereferencing the length is allowed because jouable() has already required a
                    // known end.
                    _candidats.push_back({"video:" + id_ligne(l), texte_ou(l, "name", ""), *duree_jouee(l)});
                }
        _catalogue_revision = revision;
    }
    return _candidats;
}

// Makes the slot hold a decoder for this clip, or returns without one; calling it again is
// harmless. The launch and each loading tick call it, so whatever holds it back now is tried again
// later. During a diversion only the clip being loaded may be prepared.
void VideosDivertissement::preparer(const std::string& ident) {
    if (occupe() && !(phase == CHARGEMENT && _row && id_ligne(*_row) == ident)) return;
    const auto ligne = catalogue_->trouver(ident);
    if (!ligne || !jouable(*ligne) || catalogue_->en_mutation(ident)) return;
    const cv::Size taille = studio_.mixer.size();
    const ClePrecharge cle{signature_ligne(*ligne), nombre(*ligne, "debut").value_or(0.0), nombre(*ligne, "fin"), taille};

    std::lock_guard l(etat_->lock);
    auto& slot = etat_->precharge;
    // A preload is kept only if the file, the cut and the output size are unchanged and nobody has
    // cancelled it.
    if (slot && slot->id == ident && slot->cle == cle && !slot->lecteur->cancel()) return;
    if (slot) {
        slot->lecteur->fermer();
        // Never a second decoder while the previous one still runs: a later call retries.
        if (slot->lecteur->vivant()) return;
        slot.reset();
    }
    auto& retires = etat_->retires;
    // Closed decoders that have ended are forgotten first. One still running is tolerated; with
    // two, no new thread is started until one of them ends.
    std::erase_if(retires, [](const std::shared_ptr<LecteurClip>& r) { return !r->vivant(); });
    if (retires.size() > 1) return;
    // The check runs in the decoder's thread and holds no part of the component.
    auto verifier = [catalogue = catalogue_, row = *ligne] {
        const fs::path chemin = catalogue->chemin(row);
        if (signature(chemin) != signature_ligne(row)) throw ErreurValeur("Le fichier a changé : actualisez le catalogue");
    };
    const fs::path chemin = fs::path(catalogue_->dossier()) / texte_ou(*ligne, "fichier", "");
    // Called with the lock held, which is brief with the default factory: the constructor only
    // starts the thread, and the file is opened there.
    auto lecteur = lecteur_(chemin, cle.debut, *fin_jouee(*ligne), std::move(verifier), taille);
    slot = Precharge{ident, cle, std::move(lecteur)};
}

void VideosDivertissement::invalider(const std::optional<std::string>& ident) { etat_->invalider(ident); }

std::optional<std::string> VideosDivertissement::precharge_id() const {
    std::lock_guard l(etat_->lock);
    if (!etat_->precharge) return std::nullopt;
    return etat_->precharge->id;
}

std::shared_ptr<LecteurClip> VideosDivertissement::precharge_lecteur() const {
    std::lock_guard l(etat_->lock);
    return etat_->precharge ? etat_->precharge->lecteur : nullptr;
}

std::size_t VideosDivertissement::retires() const {
    std::lock_guard l(etat_->lock);
    return etat_->retires.size();
}

// ---- commands and launch --------------------------------------------------------------------------

Json VideosDivertissement::_executer(const Json& commande, InstantPerf now, std::optional<double> horloge) {
    const InstantMono h = lire_horloge(horloge);
    const std::string action = texte_ou(commande, "action", "");
    if (action == "video_play") {
        const Json* id = membre(commande, "id");
        const std::string ident = !id || id->is_null() ? std::string() : texte_de(*id);
        lancer(ident, h.secondes(), identifiant_requete(commande, REQUETE_MAX), false);
    } else if (action == "video_stop") {
        // A stop names its diversion twice, by request and by clip: a late one stops nothing.
        if (!occupe() || !texte_egal(commande, "lecture", requete) || !_row ||
            !texte_egal(commande, "id", id_ligne(*_row)))
            throw ErreurValeur("Cette lecture n'est plus en cours");
        arreter(now, h.secondes());
    } else {
        throw ErreurValeur("Commande vidéo inconnue");
    }
    return Json{{"ok", true}};
}

// The tests come before the reservation, so a refusal leaves the state and the programme
// untouched. `auto_` marks a launch by the automatic pilot.
void VideosDivertissement::lancer(const std::string& ident, double now, const std::string& requete_id, bool auto_) {
    studio::Mixer& m = studio_.mixer;
    app::Passerelle* pont = studio_.autopilot.get();
    if (occupe()) throw ErreurValeur("Une vidéo est déjà en cours — utilisez Stop");
    if (pont && pont->essai_en_cours()) throw ErreurValeur("Un mouvement est en cours — utilisez Stop");
    if (m.in_transition()) throw ErreurValeur("Transition en cours");
    const studio::IdCamera pgm = m.pgm();
    // The clip needs a live camera on the programme, since that is the one it will go back to.
    if (!pgm || !_camera_disponible(*pgm)) throw ErreurValeur("Choisissez d'abord une caméra live disponible");
    const auto ligne = catalogue_->trouver(ident);
    if (!ligne || !jouable(*ligne) || !texte_ou(*catalogue_->publie(), "erreur", "").empty())
        throw ErreurValeur("Vidéo désactivée ou indisponible");
    // From here the row is held until _finir, or until the catch below if the launch fails.
    catalogue_->reserver(ident);
    try {
        // Called before the phase changes; a matching preload made earlier is reused, which
        // shortens the loading.
        preparer(ident);
        _row = ligne;
        phase = CHARGEMENT;
        demande_a = InstantMono(now);
        requete = requete_id;
        retour = *pgm;
        // Remembered for _finir, which puts this preview back.
        const studio::IdCamera pvw = m.pvw();
        ancien_pvw = pvw ? std::optional<std::int64_t>(*pvw) : std::nullopt;
        debut.reset();
        error.clear();
        // The Auto pilot's own pause never suspends it.
        if (pont && !auto_ && pont->actif() && !pont->suspendu()) pont->suspendre("Lecture d'une vidéo");
    } catch (...) {
        phase = REPOS;
        _row.reset();
        catalogue_->liberer(ident);
        throw;
    }
}

// ---- return to live, stop, failure ---------------------------------------------------------------

double VideosDivertissement::marge_fondu(double duree) const {
    // How long before its end a clip starts its return, so that the fade finishes with it. Only
    // mix and dip take time. A 1 s fade on a 10 s clip starts at 9 s; a 2 s fade on a 1 s clip is
    // limited to 0.5 s, half the clip.
    const studio::Mixer& m = studio_.mixer;
    const std::string t = m.transition();
    const double fondu = t == studio::MIX || t == studio::DIP ? m.duration() : 0.0;
    return std::max(0.0, std::min(fondu, duree / 2.0));
}

// Starts the return to the camera on air at launch, else to the first one available. With neither,
// the phase becomes attente_live and the tick calls this again until a camera appears.
void VideosDivertissement::_rendre_antenne(InstantPerf now, const studio::Images* frames) {
    std::optional<std::int64_t> cible = retour;
    if (!_camera_disponible(cible, frames)) {
        cible = premiere_disponible(frames);
        _erreur(std::string("Caméra de retour indisponible — ") +
                (cible ? "autre caméra live sélectionnée" : "dernière image conservée ; choisissez une caméra"));
    }
    if (!cible) {
        phase = ATTENTE_LIVE;
        return;
    }
    // The take acts on the preview, so the camera must be placed there first. The tick ends the
    // diversion once the transition is over.
    studio_.mixer.set_preview(bus(cible));
    studio_.mixer.take(now);
    phase = RETOUR;
}

// Puts an end to the diversion from whichever phase it is in. The row's id is needed to release
// the reservation, so _row is cleared after that.
void VideosDivertissement::_finir(InstantMono horloge) {
    studio::Mixer& m = studio_.mixer;
    if (m.pvw() == VIDEO_ID) {
        // The operator's preview comes back unless that camera is now on the programme, in which
        // case the preview is emptied. A preview already changed to something other than the clip
        // is left alone.
        if (!ancien_pvw || bus(ancien_pvw) == m.pgm()) {
            m.vider_preview();
        } else {
            m.set_preview(bus(ancien_pvw));
        }
    }
    if (_reader) {
        // Closed without waiting, so the tick does not stall. Adding it to `retires` lets preparer
        // count its thread until it ends.
        _reader->fermer();
        std::lock_guard l(etat_->lock);
        etat_->retires.push_back(_reader);
    }
    if (_row) catalogue_->liberer(id_ligne(*_row));
    phase = REPOS;
    _reader.reset();
    _row.reset();
    image.reset();
    if (auto pont = studio_.autopilot)
        if (auto* r = pont->realisateur()) r->fin_video(horloge.secondes());
}

// While loading, nothing is on air and the diversion ends at once. On air it goes through the
// return transition; a return already under way is left to finish.
void VideosDivertissement::arreter(InstantPerf now, std::optional<double> horloge) {
    if (phase == CHARGEMENT) {
        _finir(lire_horloge(horloge));
    } else if (occupe() && phase != RETOUR) {
        _rendre_antenne(now);
    }
}

void VideosDivertissement::_erreur(const std::string& message) {
    // attente_live repeats the same message on each tick; this test logs it once.
    if (message == error) return;
    error = message;
    if (hub_) hub_->log("error", message);
}

// Emergency way out after an exception. It sets the camera on the programme directly instead of
// going through a take, then finishes in the same call.
void VideosDivertissement::echouer(InstantPerf, studio::Images& frames, std::exception_ptr exc,
                                   std::optional<double> horloge) {
    const InstantMono h = lire_horloge(horloge);
    _erreur("Lecture vidéo interrompue : " + message_erreur(exc));
    // Idle, there is nothing to give back: the operator's programme and the director's shot
    // clock stay as they are.
    if (phase == REPOS) return;
    std::optional<std::int64_t> cible = _camera_disponible(retour, &frames) ? retour : premiere_disponible(&frames);
    if (cible) {
        studio_.mixer.set_program(bus(cible));
        _finir(h);
    } else if (image) {
        phase = ATTENTE_LIVE;
        // The mixer may still be on the clip and needs a picture, and the tick may have failed
        // before writing one.
        frames[VIDEO_ID] = *image;
    }
}

// Cancels the on-air and preloaded decoders without waiting for them; the phase stays as it is.
void VideosDivertissement::fermer() {
    catalogue_->fermer();
    if (_reader) _reader->fermer();
    std::lock_guard l(etat_->lock);
    if (etat_->precharge) etat_->precharge->lecteur->fermer();
}

// False means there is no automatic pilot to tell. The local copy keeps it alive during the call.
bool VideosDivertissement::dossier_videos_choisi() {
    const auto pont = studio_.autopilot;
    if (!pont) return false;
    pont->dossier_videos_choisi();
    return true;
}

// ---- the playback tick ----------------------------------------------------------------------------

void VideosDivertissement::tick(InstantPerf now, studio::Images& frames, std::optional<double> horloge) {
    // `now` times the pictures, while `h` times the loading limit and the end given to the
    // director. The phases below are tested one after another, so a clip can become ready, go on
    // air and show a picture within one tick.
    const InstantMono h = lire_horloge(horloge);
    studio::Mixer& m = studio_.mixer;
    if (phase == CHARGEMENT) {
        if (m.pgm() != bus(retour)) {
            // The operator took another source meanwhile: the clip never reaches the air.
            _finir(h);
        } else {
            const std::string ident = id_ligne(*_row);
            // Repeated on each tick: it starts the decoder if an older one was in the way, and
            // replaces it if the row or the output size has changed.
            preparer(ident);
            std::shared_ptr<LecteurClip> vu;
            {
                std::lock_guard l(etat_->lock);
                if (etat_->precharge) {
                    vu = etat_->precharge->lecteur;
                    if (etat_->precharge->id == ident && vu->pret()) {
                        // Once out of the slot, the clip on air is beyond the reach of an
                        // invalidation, which acts on preloads only.
                        _reader = vu;
                        etat_->precharge.reset();
                    }
                }
            }
            // Read after the lock is released; `vu` keeps the decoder alive even if the slot is
            // emptied meanwhile.
            const std::string echec = vu ? vu->error() : std::string();
            if (_reader) {
                // Asked for 0, the reader gives its first picture whatever its time, so the clip
                // has something to show before the take.
                image = _reader->frame(0.0);
                debut = now;
                phase = LECTURE;
                m.set_preview(VIDEO_ID);
                m.take(now);
            } else if (!echec.empty() || h - demande_a > CHARGEMENT_MAX_S) {
                _erreur(!echec.empty() ? echec : "Chargement vidéo trop long");
                _finir(h);
            }
        }
    }
    if (phase == LECTURE) {
        // The operator has already left the clip by hand: no camera is chosen for them, and only
        // the end of the transition is awaited.
        if (m.pgm() != VIDEO_ID) {
            phase = RETOUR;
        } else {
            const double ecoule = std::max(0.0, now - *debut);
            if (auto i = _reader->frame(ecoule)) image = std::move(i);
            const double duree = duree_jouee(*_row).value_or(0.0);
            const std::string echec = _reader->error();
            // A decoder that failed or fell behind ends the clip early, through the same return as
            // a normal end.
            if (!echec.empty() || _reader->en_retard(ecoule)) {
                _erreur(!echec.empty() ? echec : "Lecture interrompue — retour au live");
                _rendre_antenne(now, &frames);
            } else if (ecoule >= duree - marge_fondu(duree) && !m.in_transition()) {
                _rendre_antenne(now, &frames);
            }
        }
    } else if (phase == RETOUR) {
        // The clip plays on under the return fade.
        if (_reader && debut)
            if (auto i = _reader->frame(std::max(0.0, now - *debut))) image = std::move(i);
    } else if (phase == ATTENTE_LIVE) {
        // Any source put on the programme by the operator ends the wait; otherwise a camera is
        // looked for again on each tick.
        if (m.pgm() != VIDEO_ID) {
            phase = RETOUR;
        } else {
            _rendre_antenne(now, &frames);
        }
    }
    // Placed after the phase blocks so that a return with no transition running finishes in this
    // same tick.
    if (phase == RETOUR && !m.in_transition()) _finir(h);
    // _finir clears the image, so nothing is written for the clip once it has ended.
    if (image && occupe()) frames[VIDEO_ID] = *image;
    publier(now);
}

// Builds a whole new object and swaps the pointer in one step, so a reader sees either the old
// snapshot or the new one, never a mixture.
void VideosDivertissement::publier(InstantPerf now) {
    std::optional<std::string> pret;
    {
        std::lock_guard l(etat_->lock);
        // pret() takes the decoder's own mutex while the slot's is held. Code that needs both must
        // keep this order.
        if (etat_->precharge && etat_->precharge->lecteur->pret()) pret = etat_->precharge->id;
    }
    const auto publie = catalogue_->publie();
    const Json* revision = membre(*publie, "revision");
    Json commandes_copie = Json::object();
    for (const auto& [id, r] : commandes.entrees()) commandes_copie[id] = r;
    Json d = Json::object();
    d["phase"] = phase;
    d["id"] = _row ? Json(id_ligne(*_row)) : Json(nullptr);
    d["name"] = _row ? texte_ou(*_row, "name", "") : std::string();
    // The request id and the error stay after the diversion ends, until the next launch replaces
    // or clears them, so a client can still see how it went.
    d["lecture"] = requete;
    // _finir leaves `debut` set, so _row tells whether a clip is still in progress.
    d["ecoule"] = debut && _row ? positif(now - *debut) : Json(0);
    d["duree"] = _row ? Json(duree_jouee(*_row).value_or(0.0)) : Json(0);
    d["erreur"] = error;
    d["commandes"] = std::move(commandes_copie);
    d["precharge"] = pret ? Json(*pret) : Json(nullptr);
    d["catalogue_revision"] = revision ? *revision : Json(0);
    _snapshot.store(std::make_shared<const Json>(std::move(d)));
}

}  // namespace vistrel::videos
