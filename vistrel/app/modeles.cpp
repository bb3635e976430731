// The model loading of one run (thread "modeles"), its progress text, and the per-camera tools.
#include "vistrel/app/modeles.hpp"

#include <fstream>
#include <sstream>

#include "vistrel/acceleration.hpp"
#include "vistrel/app.hpp"
#include "vistrel/app/identites.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/control/selector.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/detector.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tracker.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

// Kept as a string because the ellipsis takes several bytes in UTF-8: it is compared and erased by
// its size, not as one char.
const std::string POINTS = "…";

// A section read by the loading: absent or null reads as empty; otherwise it must be a mapping.
const Json& section(const Json& cfg, const char* nom) {
    // Static, so the reference returned for an absent section stays valid after the call.
    static const Json vide = Json::object();
    const Json* s = membre(cfg, nom);
    if (!s || s->is_null()) return vide;
    if (!s->is_object()) throw ErreurType(std::string(nom) + " : une table est attendue, pas " + nom_genre(*s));
    return *s;
}

// A required key: its absence is a lookup error naming it.
const Json& exiger(const Json& s, const char* nom_section, const char* cle) {
    const Json* v = membre(s, cle);
    if (!v) throw ErreurCle(std::string(nom_section) + "." + cle);
    return *v;
}

// Stricter than section(): an absent section is an error here, and one present is returned without
// checking its kind.
const Json& exiger_section(const Json& cfg, const char* nom) {
    const Json* s = membre(cfg, nom);
    if (!s) throw ErreurCle(nom);
    return *s;
}

// In this helper and the three below, the default covers an absent key only. A key that is
// present, even with null, goes to the conversion.
std::string texte_cle(const Json& s, const char* cle, const std::string& defaut) {
    const Json* v = membre(s, cle);
    return v ? texte_de(*v) : defaut;
}
bool vrai_cle(const Json& s, const char* cle, bool defaut) {
    const Json* v = membre(s, cle);
    return v ? vrai(*v) : defaut;
}
std::int64_t entier_cle(const Json& s, const char* cle, std::int64_t defaut) {
    const Json* v = membre(s, cle);
    return v ? en_entier(*v) : defaut;
}
double reel_cle(const Json& s, const char* cle, double defaut) {
    const Json* v = membre(s, cle);
    return v ? en_reel(*v) : defaut;
}

// Searching backwards from index 0 can only match at the start, so "cuda:0" begins with "cuda" and
// "x-cuda" does not.
bool commence(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Used by the loading and by _vision_parts(), so the trackers made for the cameras follow the same
// keys and defaults as the one in EtatPartage. Only the type and the device are mandatory.
ParametresTracker parametres_tracker(const Json& cfg) {
    const Json& tracking = exiger_section(cfg, "tracking");
    const Json& detection = exiger_section(cfg, "detection");
    ParametresTracker p;
    p.tracker_type = texte_de(exiger(tracking, "tracking", "type"));
    p.reid_weights = texte_cle(tracking, "reid_weights", "osnet_x0_25_msmt17.pt");
    // The tracker has no device key of its own: it reads the detection one, so
    // _poser_device_analyse() moves both together.
    p.device = texte_de(exiger(detection, "detection", "device"));
    p.half = vrai_cle(tracking, "half", true);
    p.cmc_method = texte_cle(tracking, "cmc_method", "sof");
    p.with_reid = vrai_cle(tracking, "with_reid", true);
    return p;
}

}  // namespace

// The detector is tested first, so a stored reason is hidden once one is published. An empty
// result therefore means either that a detector is there or that the loading has not given up.
std::optional<std::string> EtatPartage::detecteur_indisponible() const {
    if (detector.load()) return std::nullopt;
    const auto e = echec_detecteur.load();
    return e ? std::optional<std::string>(*e) : std::nullopt;
}

std::string EtatPartage::loading() const {
    auto m = loading_message.load();
    return m ? *m : std::string();
}

std::string EtatPartage::calcul() const {
    auto m = analyse_calcul.load();
    return m ? *m : std::string();
}

// The constructors backed by the real libraries. ChargeurModeles builds its detector, tracker,
// face and ReID models only through these functions, so a different set can be handed to it
// without changing the loading.
ConstructeursModeles ConstructeursModeles::reels() {
    ConstructeursModeles c;
    c.detecteur = [](const ParametresDetecteur& p) -> std::shared_ptr<vision::Detecteur> {
        return std::make_shared<vision::PersonDetector>(p.model, p.device, p.conf, p.iou, p.classes, p.half, p.imgsz);
    };
    c.tracker = [](const ParametresTracker& p) {
        return std::make_shared<vision::MultiObjectTracker>(p.tracker_type, p.reid_weights, p.device, p.half,
                                                            p.cmc_method, 30, p.with_reid);
    };
    c.visage = [](const ParametresVisage& p) {
        return std::make_shared<vision::FaceDetector>(p.model, p.device, p.det_size, p.min_face_px, p.det_thresh);
    };
    // A null face detector counts as being on the graphics card, so the loading adds no remark
    // about faces for it.
    c.visage_sur_gpu = [](const vision::FaceDetector* f) { return !f || f->sur_gpu(); };
    c.reid = [](const Json& reid, const std::string& device) { return vision::build_reid(reid, device); };
    c.device_analyse = [](const std::string& demande) { return acceleration::device_analyse(demande); };
    c.vider_cache = [](const std::string& device) { acceleration::vider_cache(device); };
    c.note_sans_analyse = [](const std::exception& e) { return acceleration::note_sans_analyse(e); };
    return c;
}

ChargeurModeles::ChargeurModeles(std::shared_ptr<EtatPartage> e, std::shared_ptr<server::Hub> hub,
                                 std::shared_ptr<Regie> regie, ConstructeursModeles constructeurs)
    : etat(std::move(e)), hub_(std::move(hub)), regie_(std::move(regie)), c_(std::move(constructeurs)) {}

void ChargeurModeles::demarrer() {
    // Needs the loader to be owned by a shared_ptr already, otherwise this throws. The thread's
    // copy keeps the loader alive until travail() returns.
    auto moi = shared_from_this();
    // A daemon: a stop of the engine never waits for the weights.
    Fil("modeles", [moi] { moi->travail(); }, true);
}

// Logs how long the previous step took when the message changes, then publishes the new message.
// An empty message closes the last step and clears the text. Giving the same message twice
// restarts its clock without logging a duration.
void ChargeurModeles::_set_loading(const std::string& message) {
    const double maintenant = monotone_s();
    if (_etape_chargement && _etape_chargement->first != message) {
        std::string etape = _etape_chargement->first;
        // The size test comes first because the subtraction is unsigned and would wrap on a short
        // text. "Chargement du tracker…" is logged as "Chargement du tracker".
        while (etape.size() >= POINTS.size() && etape.compare(etape.size() - POINTS.size(), POINTS.size(), POINTS) == 0)
            etape.erase(etape.size() - POINTS.size());
        log().info("⏱ %s — %.1f s", etape, maintenant - _etape_chargement->second);
    }
    if (message.empty()) _etape_chargement.reset();
    else _etape_chargement = std::make_pair(message, maintenant);
    etat->loading_message.store(std::make_shared<const std::string>(message));
    if (!message.empty()) log().info("%s", message);
}

// Moves the held detector into the slot the readers use. With nothing held it returns at once, so
// travail() can call it after _load_models() has already done so.
void ChargeurModeles::_publier_detecteur() {
    auto d = etat->_detecteur_en_attente.load();
    if (!d) return;
    // A width chosen while the detector was held back takes effect now.
    const std::int64_t largeur = regie_ ? regie_->infer_width() : 0;
    // 0 stands for no choice: the detector then keeps the width it was built with.
    if (largeur != 0) d->poser_largeur_analyse(largeur);
    // Stored before the held slot is emptied, so the detector is never absent from both slots
    // during the move.
    etat->detector.store(d);
    etat->_detecteur_en_attente.store(nullptr);
}

// Counts the named people in the saved file without building a gallery. A missing, unreadable or
// misshapen file gives 0, since this only feeds a message and must not stop the loading. Two named
// entries and one without a name give 2.
int ChargeurModeles::_compter_identites(const std::filesystem::path& chemin) {
    try {
        std::ifstream f(chemin, std::ios::binary);
        if (!f) return 0;
        std::stringstream s;
        s << f.rdbuf();
        const Json doc = lire_json(s.str());
        if (!doc.is_object()) return 0;
        const Json* liste = membre(doc, "identities");
        if (!liste) return 0;
        if (!liste->is_array()) return 0;
        int n = 0;
        for (const Json& entree : *liste) {
            // One entry that is not an object voids the whole count: the file is then not taken
            // for a list of people.
            if (!entree.is_object()) return 0;
            const Json* nom = membre(entree, "name");
            if (nom && !nettoyer(texte_de(*nom)).empty()) ++n;
        }
        return n;
    } catch (...) {
        return 0;
    }
}

void ChargeurModeles::_poser_device_analyse(const std::string& device) {
    // Works on a copy, because other threads may be reading the current tree. They see the change
    // only when the new tree is stored whole at the end.
    Json arbre = *etat->cfg.load();
    arbre["detection"]["device"] = device;
    Json* face = arbre.contains("face") ? &arbre["face"] : nullptr;
    // A face section naming a graphics device follows the analysis unless the analysis is on CUDA.
    if (face && face->is_object() && !face->empty() && !commence(device, "cuda")) {
        const std::string actuel = membre(*face, "device") ? texte_de((*face)["device"]) : std::string();
        // With the analysis on "cpu", a face device "cuda:0" or "mps" becomes "cpu". An absent
        // device is left absent: the face step then takes the detection one by default.
        if (commence(actuel, "cuda") || commence(actuel, "mps")) (*face)["device"] = device;
    }
    etat->cfg.store(std::make_shared<const Json>(std::move(arbre)));
}

// Builds the detector, then the tracker, on the device written in the configuration, so
// _poser_device_analyse() must run first. The detector goes to the held slot, where it waits for
// _publier_detecteur().
void ChargeurModeles::_charger_detection() {
    _set_loading("Chargement du détecteur de personnes…");
    // This pointer keeps the tree alive: the references taken below point into it and would dangle
    // if another tree were stored and this one freed.
    const auto c = etat->cfg.load();
    const Json& detection = exiger_section(*c, "detection");
    ParametresDetecteur p;
    p.model = texte_de(exiger(detection, "detection", "model"));
    p.device = texte_de(exiger(detection, "detection", "device"));
    p.conf = en_reel(exiger(detection, "detection", "conf"));
    p.iou = en_reel(exiger(detection, "detection", "iou"));
    // Absent or null leaves p.classes at its default, while a list is passed on even when it is
    // empty.
    if (const Json* classes = membre(detection, "classes"); classes && !classes->is_null()) {
        if (!classes->is_array()) throw ErreurType("detection.classes : une liste est attendue");
        std::vector<int> v;
        for (const Json& k : *classes) v.push_back(static_cast<int>(en_entier(k)));
        p.classes = v;
    }
    p.half = vrai_cle(detection, "half", true);
    const std::int64_t largeur = regie_ ? regie_->infer_width() : 0;
    // A chosen width comes before video.infer_width, and 960 is used when neither is given: a
    // choice of 1280 gives 1280, a choice of 0 without the key gives 960.
    p.imgsz = static_cast<int>(largeur != 0 ? largeur : entier_cle(section(*c, "video"), "infer_width", 960));
    etat->_detecteur_en_attente.store(c_.detecteur(p));
    _set_loading("Chargement du tracker…");
    etat->tracker.store(c_.tracker(parametres_tracker(*c)));
}

// Goes through the steps in order: device, detector and tracker, faces, identities, then
// publication of the detector. Only the first models are indispensable: if they also fail on the
// processor the error reaches travail(), whereas a failure to build the face or ReID models is
// logged and the loading goes on without them.
void ChargeurModeles::_load_models() {
    std::string device;
    std::string note;
    {
        const auto c = etat->cfg.load();
        const std::string demande = texte_cle(section(*c, "detection"), "device", "cuda:0");
        // The retained device may differ from the requested one, so everything after this reads
        // the device from here or from the republished configuration.
        std::tie(device, note) = c_.device_analyse(demande);
    }
    _poser_device_analyse(device);
    log().info("Analyse : %s", note);

    try {
        _charger_detection();
    } catch (const std::exception& e) {
        // The processor is the last resort: with nothing left to fall back on, the error goes up
        // to travail().
        if (device == "cpu") throw;
        const std::string mot = device == "mps" ? "puce graphique" : "carte graphique";
        const std::string genre = nom_type(e);
        log().warning("Analyse sur la %s impossible (%s) : processeur", mot, store::url_sans_identifiants(e.what()));
        hub_->log("warn", "Analyse : la " + mot + " refuse (" + genre + ") — sur le processeur");
        note = mot + " refusée (" + genre + ") : processeur";
        // The slots let go of their models before the cache is emptied, since memory still held by
        // a live model could not be given back.
        etat->detector.store(nullptr);
        etat->tracker.store(nullptr);
        etat->_detecteur_en_attente.store(nullptr);
        c_.vider_cache(device);
        // The local variable must change along with the configuration: the remark about faces
        // further down tests it.
        device = "cpu";
        _poser_device_analyse(device);
        _charger_detection();
    }

    // Read again from the slot, because the device steps above have published a new tree. It is a
    // copy and not a reference: the pointer returned by load() is gone at the end of this
    // statement.
    const Json face = section(*etat->cfg.load(), "face");
    if (vrai_cle(face, "enabled", false)) {
        _set_loading("Chargement de la détection de visage…");
        bool construit = false;
        std::shared_ptr<vision::FaceDetector> fd;
        try {
            ParametresVisage v;
            v.model = texte_cle(face, "model", "buffalo_sc");
            v.device = texte_cle(face, "device", texte_de((*etat->cfg.load())["detection"]["device"]));
            v.det_size = static_cast<int>(entier_cle(face, "det_size", 640));
            v.min_face_px = static_cast<int>(entier_cle(face, "min_face_px", 40));
            v.det_thresh = reel_cle(face, "det_thresh", 0.35);
            fd = c_.visage(v);
            etat->face_detector.store(fd);
            // Set only after the constructor returns, so a face detector that failed adds no
            // remark about running on the processor.
            construit = true;
        } catch (const std::exception& e) {
            log().warning("Détection de visage indisponible (%s)", store::url_sans_identifiants(e.what()));
            hub_->log("warn", "Détection de visage indisponible — la tête restera estimée");
        }
        if (construit && commence(device, "cuda") && !c_.visage_sur_gpu(fd.get())) note += " · visages sur le processeur";
    }
    // Published before the ReID step, which appends its own remark to this text through calcul().
    etat->analyse_calcul.store(std::make_shared<const std::string>(note));
    etat->identity.store(nullptr);

    const Json reid = section(*etat->cfg.load(), "reid");
    if (vrai_cle(reid, "enabled", false)) {
        _set_loading("Chargement du ReID (CLIP)…");
        try {
            const std::string dev = texte_de((*etat->cfg.load())["detection"]["device"]);
            std::shared_ptr<vision::ReIDExtractor> extracteur;
            // The inner try covers the device: one more attempt on the processor. The outer one
            // covers ReID as a whole, and giving it up leaves the detector and the tracker in
            // place.
            try {
                extracteur = c_.reid(reid, dev);
                etat->_device_galerie.store(std::make_shared<const std::string>(dev));
            } catch (const std::exception& e) {
                if (dev == "cpu") throw;
                log().warning("ReID galerie sur %s impossible (%s) : processeur", dev,
                              store::url_sans_identifiants(e.what()));
                c_.vider_cache(dev);
                extracteur = c_.reid(reid, "cpu");
                etat->_device_galerie.store(std::make_shared<const std::string>("cpu"));
                etat->analyse_calcul.store(
                    std::make_shared<const std::string>(etat->calcul() + " · identités sur le processeur"));
            }
            // A null extractor is not an error: identity simply stays empty, and the saved people
            // are counted further down instead of being reloaded.
            if (extracteur) {
                auto galerie = std::make_shared<vision::IdentityGallery>(
                    reel_cle(reid, "match_threshold", 0.62), static_cast<int>(entier_cle(reid, "gallery_size", 30)));
                etat->identity.store(std::make_shared<vision::IdentityManager>(
                    extracteur, galerie, Json(entier_cle(reid, "every_n_frames", 10)),
                    static_cast<double>(entier_cle(reid, "min_box_px", 60))));
            }
        } catch (const std::exception& e) {
            const std::string texte = store::url_sans_identifiants(e.what());
            log().warning("ReID galerie indisponible (%s)", texte);
            hub_->log("warn", "ReID galerie indisponible : " + texte);
            etat->identity.store(nullptr);
        }
    }
    etat->show_skeleton.store(false);
    etat->_timings.store(std::make_shared<const Json>(Json::object()));

    const std::filesystem::path chemin = store::data_dir() / "identities.json";
    if (auto id = etat->identity.load()) {
        etat->_identity_path.store(std::make_shared<const std::filesystem::path>(chemin));
        // The operator's saved thresholds apply before anyone is reloaded.
        if (auto seuils = regie_ ? regie_->reid_seuils() : std::nullopt) appliquer_seuils(&*seuils, *id->gallery);
        const int n = id->gallery->load(chemin);
        if (n != 0)
            hub_->log("info", std::to_string(n) + " personne(s) connue(s) rechargée(s) depuis " + chemin.string());
        const auto ignores = id->gallery->ignores_au_chargement();
        if (!ignores.empty()) {
            std::string noms;
            // The list stops at five names while the total counts everyone: seven skipped people
            // are announced as 7, followed by five names.
            for (std::size_t i = 0; i < ignores.size() && i < 5; ++i) noms += (i ? ", " : "") + ignores[i];
            hub_->log("warn", "identities.json : " + std::to_string(ignores.size()) +
                                  " personne(s) sans aucune référence, non rechargée(s) : " + noms);
        }
    } else {
        // Without a manager nobody is reloaded, so the file is only counted, to tell the operator
        // that saved people will not be recognised. A count of 0 says nothing.
        const int n = _compter_identites(chemin);
        if (n != 0)
            hub_->log("error", std::to_string(n) + " personne(s) enregistrée(s) dans " + chemin.string() +
                                   " mais NON chargée(s) : la reconnaissance (ReID) est indisponible — voir la ligne "
                                   "« ReID galerie » ci-dessus, ou reid.enabled dans config.yaml");
    }
    // Done last, so that whoever finds a detector in its slot also finds the faces and identities
    // already settled.
    _publier_detecteur();
}

// On success the order is detector, models_ready, cameras' identities, then the cleared message.
// On failure models_ready is left untouched, and the reason is stored only if no detector could be
// published.
void ChargeurModeles::travail() {
    const double debut = monotone_s();
    // Clears the reason of an earlier attempt, which readers would otherwise take for the outcome
    // of this one.
    etat->echec_detecteur.store(nullptr);
    try {
        _load_models();
    } catch (const std::exception& e) {
        const std::string texte = store::url_sans_identifiants(e.what());
        std::string raison = texte;
        // A note from note_sans_analyse() turns the failure into a warning in that note's words.
        // Without one it is an error carrying the exception's own text.
        if (auto note = c_.note_sans_analyse(e)) {
            log().warning("Analyse : %s (%s)", *note, texte);
            hub_->log("warn", "Suivi : " + *note);
            etat->analyse_calcul.store(std::make_shared<const std::string>(*note));
            raison = *note;
        } else {
            // The Journal tab shows this trace to the operator: the reason, not the error's kind.
            log().journaliser(journal::Niveau::ERROR, "Chargement des modèles impossible", texte);
            hub_->log("error", "Suivi indisponible : " + texte);
            etat->analyse_calcul.store(std::make_shared<const std::string>("indisponible (" + nom_type(e) + ")"));
        }
        _set_loading("");
        // A detector built before the failure still reaches the loop.
        _publier_detecteur();
        // Without one, nothing more will come this run: the Auto pilot says so rather than wait.
        if (!etat->detector.load())
            etat->echec_detecteur.store(std::make_shared<const std::string>(premiere_ligne(raison)));
        return;
    } catch (...) {
        // An exception outside std::exception has no text to report: the held detector is still
        // handed over, then the exception continues.
        _publier_detecteur();
        throw;
    }
    // Usually finds nothing left to move, but it guarantees the order: the detector is in its slot
    // before models_ready turns true.
    _publier_detecteur();
    etat->models_ready.store(true);
    // The cameras whose tools were made before the shared identity manager existed.
    if (auto id = etat->identity.load()) {
        const Json reid = section(*etat->cfg.load(), "reid");
        auto moi = shared_from_this();
        // The callback owns copies of what it uses, so it does not depend on this function's
        // locals. Each call makes a separate manager over the same gallery.
        const auto noms = regie_ ? regie_->completer_identites([moi, id, reid] { return moi->identite_camera(*id, reid); })
                                 : std::vector<std::string>{};
        for (const auto& nom : noms) log().info("Galerie d'identités rattachée à %s", nom);
    }
    // Also logs the duration of the last loading step, before the total.
    _set_loading("");
    const double total = monotone_s() - debut;
    log().info("⏱ Suivi prêt en %.1f s au total", total);
    // The log keeps a tenth of a second and the hub whole seconds: 12.4 is shown as "12.4 s" in
    // one and "12 s" in the other.
    hub_->log("info", "Suivi prêt (" + std::to_string(arrondi_int(total)) + " s)");
}

// The extractor and the gallery are shared, not copied, so a change to the gallery is visible
// through every manager built on it. The rhythm and minimum box size are read again from `reid`.
std::shared_ptr<vision::IdentityManager> ChargeurModeles::identite_camera(const vision::IdentityManager& partage,
                                                                         const Json& reid) const {
    return std::make_shared<vision::IdentityManager>(partage.extractor, partage.gallery,
                                                     Json(entier_cle(reid, "every_n_frames", 10)),
                                                     static_cast<double>(entier_cle(reid, "min_box_px", 60)));
}

std::shared_ptr<vision::OutilsVision> ChargeurModeles::_vision_parts() const {
    const auto c = etat->cfg.load();
    auto outils = std::make_shared<vision::OutilsVision>();
    outils->tracker = c_.tracker(parametres_tracker(*c));
    // Before the shared manager exists, the tools are returned without an identity. travail() has
    // the control room complete them once the loading ends.
    if (auto id = etat->identity.load()) outils->identity = identite_camera(*id, section(*c, "reid"));
    outils->selector = std::make_shared<control::TargetSelector>(
        reel_cle(section(*c, "target"), "switch_hysteresis_s", 0.7));
    // Both sections are mandatory and raise when absent, unlike `target`, which falls back on 0.7
    // for its one key.
    outils->controller =
        std::make_shared<control::FramingController>(exiger_section(*c, "framing"), exiger_section(*c, "pid"));
    return outils;
}

}  // namespace vistrel::app
