#pragma once
// The Auto pilot bridge: the layer between the pure core (project, target table, director) and
// the real control room. Once per control-room pass it turns each open camera's tracks into the
// table's people, keeps the plans in step with their cameras and promotes the cameras that have
// arrived; the operator arms, disarms, suspends and resumes it here.
//
// One class whose operations live in several files of this folder: passerelle.cpp
// (construction, arming, suspension, manual takeover), observation.cpp (the observation pass and
// the background results handed to the loop), promotion.cpp (cameras in transition), etat.cpp
// (the per-camera records and the journal), moteurs.cpp (the ordered motor queues, placements and
// stops), poses.cpp (background pose reads), cadrage.cpp (decisions, framing and rest),
// trajets.cpp (movements in play), mouvements.cpp (the approach to a movement's start), and the
// gestures, projects, anchoring and view in the files named by their sections below.
//
// Threads: everything runs on the control-room thread but _a_la_boucle and the motor queue's
// _moteur, which any thread may call; the threads "moteur-<id>" and "pose-<id>" hold the shared
// part (`_fond`, moteurs.hpp) by shared_ptr and never touch the rest. Locks: _verrou_boucle,
// _verrou_moteurs and _verrou_dit are leaves held for bookkeeping only, never while an order or
// an action runs; _verrou_projets (re-entrant) serialises project swaps and snapshots and the pose
// reads in flight; a camera's _moteur_io is taken inside its orders only, before its speed lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/autopilot/bridge/etat.hpp"
#include "vistrel/autopilot/bridge/moteurs.hpp"
#include "vistrel/autopilot/bridge/mouvements.hpp"
#include "vistrel/autopilot/director.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/autopilot/sauvegardes.hpp"
#include "vistrel/autopilot/targets.hpp"
#include "vistrel/commun/borne_creations.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace vistrel::server {
class Hub;
}
namespace vistrel::studio {
class BibliothequeVideos;
class CameraRuntime;
class Studio;
}  // namespace vistrel::studio
namespace vistrel::vision {
struct ReglesCadrage;
}
namespace cv {
class Mat;
}

namespace vistrel::autopilot {

// What the bridge is built with besides its hub and control room; each member has its default.
struct OptionsPasserelle {
    // The project to run; none: start empty and restore the working project.
    std::shared_ptr<Projet> projet;
    // Whether the detection models are loaded; none: always.
    std::function<bool()> detecteur_pret;
    // Why they will not come, once their loading gave up (its own reason); none: they may still.
    std::function<std::optional<std::string>()> detecteur_indisponible;
    // The director's random source; none: a fresh one.
    std::shared_ptr<Alea> alea;
    // False: the slow work (motor orders, position reads, thumbnails, saves) runs at once on the
    // calling thread, and so do the results it hands to the loop.
    bool moteurs_en_fond = true;
    // The bridge's clock; none: the system's.
    std::shared_ptr<const Horloge> horloge;
};

// What an order to a plan zone depends on; a zone whose digest changed since voids the order.
struct EmpreinteZone {
    bool enabled = true;
    std::string action_zone;
    std::optional<Pose> plan_pose;
    std::pair<bool, bool> axes{false, false};

    static EmpreinteZone de(const Zone& zone);
    bool operator==(const EmpreinteZone&) const = default;
};
using Empreintes = std::map<std::int64_t, EmpreinteZone>;

// One plan of the project with its camera's id (none: the key names no camera) and runtime
// (none: not open).
struct PlanRuntime {
    std::shared_ptr<PlanCamera> plan;
    std::optional<std::int64_t> camera_id;
    std::shared_ptr<studio::CameraRuntime> runtime;
};

class Passerelle : public app::Passerelle, public MovementActions {
public:
    static constexpr double CADRE_FIXE_S = 0.3;
    static constexpr double MARGE_ZONE = 0.3;
    static constexpr double REDIRE_APRES_S = 60.0;
    static constexpr double ANCRAGE_MAX_S = 10.0;
    // How long an anchored zone's camera may go without a fresh position before it is said.
    static constexpr double POSE_INCONNUE_S = 10.0;

    // `studio` is not owned: the application keeps it for the bridge's whole life.
    Passerelle(std::shared_ptr<server::Hub> hub, studio::Studio* studio, OptionsPasserelle options = {});
    ~Passerelle() override;
    Passerelle(const Passerelle&) = delete;
    Passerelle& operator=(const Passerelle&) = delete;

    // ---- arming, suspension and manual takeover (passerelle.cpp) ----
    void armer(bool on) override;
    // The director's stops, already executed.
    std::vector<Decision> suspendre_decisions(const std::string& raison = "");
    void suspendre(const std::string& raison) override { suspendre_decisions(raison); }
    void reprendre() override;
    void reprendre_manuel(const std::shared_ptr<studio::CameraRuntime>& runtime) override;
    bool essai_en_cours() const override { return _essai.has_value(); }
    void _lacher_suivis_au_clic();
    bool suspendu() const override { return _realisateur->suspendu(); }
    bool actif() const override { return _actif; }
    app::Realisateur* realisateur() override { return &_port_realisateur; }
    Realisateur& directeur() { return *_realisateur; }
    double _maintenant() const { return autopilot::_maintenant(*horloge_); }

    // ---- observation pass and deferred results (observation.cpp) ----
    void observer(double now, studio::Studio* studio) override;
    std::vector<PlanRuntime> _plans_runtimes(studio::Studio* studio) const;
    ZonesParId _index_zones() const;
    // Any thread: runs at once on the loop's thread (or before any pass, in inline mode),
    // otherwise waits for the start of the next observation pass.
    void _a_la_boucle(std::function<void()> action);
    void _appliquer_differe();
    std::vector<Personne> _personnes(const studio::CameraRuntime& runtime) const;
    static bool _utilisable(const studio::CameraRuntime* runtime);
    void _synchroniser(PlanCamera& plan, const std::shared_ptr<studio::CameraRuntime>& runtime,
                       const ZonesParId* zones = nullptr);

    // ---- the decision pass (decision.cpp) ----
    void pas(double now, studio::Studio* studio) override { pas_decisions(now, studio); }
    // The director's decisions of the pass, already executed; none at a gate.
    std::vector<Decision> pas_decisions(double now, studio::Studio* studio);
    void _servir_ou_attendre(double now, studio::Studio* studio);
    Cameras _construire_etats(studio::Studio* studio);
    std::optional<std::string> _cle_antenne(studio::Studio* studio) const;
    void _rattraper_veilles(double now, studio::Studio* studio);

    // ---- admissions and plan zones of motorised cameras (admissions.cpp) ----
    void _publier_admissions(double now, const ZonesParId* zones = nullptr);
    void _cadrer_plan_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                          const Zone& zone);
    // Whether an order to the zone is still wanted, asked on the motor thread just before sending.
    std::function<bool()> _actuel_plan(std::int64_t camera_id, const Zone& zone);

    // ---- follow authority and fixed-camera following (suivis.cpp) ----
    void _publier_suivis(studio::Studio* studio, const ZonesParId* zones = nullptr);
    void _suivre_cadres_fixes(double now, studio::Studio* studio, const ZonesParId* zones = nullptr);
    // The share of the way a fixed camera's crop moves toward its subject after `ecoule` s.
    static double poids_lissage(double ecoule);
    // {"id": null, "name", "kind": "position", "crop"}.
    static Json plan_auto_pilot(const std::string& nom, const Json& crop);

    // ---- promotion of cameras in transition (promotion.cpp) ----
    void _promouvoir_transitions(double now, studio::Studio* studio);
    bool _promouvoir(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat);

    // ==== camera state, journal, motor queue, placements and stops, pose reads ====
    // ---- per-camera records and journal (etat.cpp) ----
    // Kept by camera-book id; an absent id gives a fresh record that is not kept.
    _EtatCam& _etat(std::optional<std::int64_t> camera_id);
    std::shared_ptr<studio::CameraRuntime> _runtime(std::optional<std::int64_t> camera_id) const;
    // The page log at `niveau` (with a hub) and the bridge's logger at INFO; any thread.
    void _log(const std::string& niveau, const std::string& message) const;
    // Said once per episode: a camera and kind remember the last detail said, which is said again
    // only REDIRE_APRES_S later; another detail is said at once. Any thread.
    void _impossible(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& kind,
                     const std::string& detail, const std::string& texte);
    void _journaliser_cible(const std::string& nature, const Cible& cible);
    std::shared_ptr<const vision::ReglesCadrage> _cadrage() const;
    // Makes `projet` the one queued orders are judged against; after every project swap.
    void _publier_projet();

    // ---- ordered motor queue of a camera (moteurs.cpp) ----
    // Queues an order on the camera's own thread "moteur-<id>" (inline: runs it at once); orders
    // of one camera leave in the order queued. Never blocks; any thread.
    void _moteur(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& tag,
                 std::function<void()> action, OptionsOrdre options = {});
    void _servir_moteurs(const std::shared_ptr<studio::CameraRuntime>& runtime);
    void _ordre_perdu(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& tag,
                      const std::exception_ptr& exc);
    // The blocking placement, under the camera's send lock; true when the camera accepted.
    static bool _placer_maintenant(studio::CameraRuntime& runtime, const Pose& pose);
    // The placement itself: the start position read, then the absolute move along a straight line.
    static bool _envoyer_placement(studio::CameraRuntime& runtime, const Pose& pose);
    // Orders for the queue: the camera's ordered stop, a speed order sent at once. A refusal of
    // the camera raises OrdreRefuse, which the queue reports like a lost order.
    static std::function<void()> _ordre_stop(std::shared_ptr<studio::CameraRuntime> runtime);
    static std::function<void()> _ordre_vitesse(std::shared_ptr<studio::CameraRuntime> runtime,
                                                std::optional<double> pan, std::optional<double> tilt,
                                                std::optional<double> zoom);

    // ---- PTZ placement, hard stop and release from the PID (moteurs.cpp) ----
    // Announced at once, sent on the camera's queue (the newest pose replaces one still waiting).
    void _placer_ptz(const std::shared_ptr<studio::CameraRuntime>& runtime, const Pose& pose,
                     OptionsPlacement options = {});
    void _arreter(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& quoi);
    void _lacher_pid(const std::shared_ptr<studio::CameraRuntime>& runtime);
    void _oublier_etat(_EtatCam& etat, const std::shared_ptr<studio::CameraRuntime>& runtime);

    // ---- background pose reading (poses.cpp) ----
    // Where the camera looks now, asked of the camera itself; blocks for the exchange.
    std::optional<Pose> _pose_courante(std::int64_t camera_id, bool complet = false) const;
    // The same for a runtime already found (the reading thread's part).
    static std::optional<Pose> _pose_de(const studio::CameraRuntime& runtime, bool complet = false);
    // Returns at once; later, on the loop, `ensuite(pose)`, or `annuler()` when the project
    // changed or the camera was removed meanwhile, or neither after an error (journalled).
    void _lire_pose_en_fond(std::int64_t camera_id, std::function<void(const std::optional<Pose>&)> ensuite,
                            OptionsLecture options = {});
    // ==== end of that block ====

    // ---- decisions, framing and rest (cadrage.cpp) ----
    void _appliquer(double now, studio::Studio* studio, const Decision& decision);
    void _envoyer(studio::Studio* studio, const Decision& decision);
    std::optional<Personne> _sujet(std::optional<std::int64_t> zone_id, const std::string& camera_key) const;
    std::optional<Quatre> _cadre_zone_suivi(const Zone& zone, const Personne* sujet,
                                            std::optional<double> now = std::nullopt) const;
    std::optional<Quatre> _cadre_zone(const Zone& zone, const Personne* sujet,
                                      std::optional<double> now = std::nullopt) const;
    // Whether the zones' rectangles are drawn: the control room's switch, else a local one.
    bool overlay_zones() const;
    void set_overlay_zones(bool valeur) override;
    void _poser(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                const std::optional<Quatre>& cadre, const std::string& vise,
                std::optional<std::int64_t> zone_id = std::nullopt, const std::string& nom = "",
                bool en_route = false);
    void _cadrer(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                 const Decision& decision);
    void _cadrer_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                     const Zone& zone);
    // Width over height of a camera's picture; 16:9 while its height is 0 (no size yet).
    static double format_image(int largeur, int hauteur);
    void _divertir(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                   const Decision& decision);
    void _reposer(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                  const Decision& decision);
    void _relacher(const std::string& raison);

    // ---- movements in play (trajets.cpp) ----
    void _avancer_divertissements(double now, studio::Studio* studio);
    void _avancer_une(double now, studio::Studio* studio, std::optional<std::int64_t> camera_id);
    // Infinite for the movement of a free trial on its camera.
    double _duree_effective(std::optional<std::int64_t> camera_id, const Divertissement& divert) const;
    void _avancer_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                      const Divertissement& divert);

    // ---- the approach to a movement's start pose (mouvements.cpp) ----
    void _preparer_mouvement(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                             const Divertissement& divert,
                             double demarre_a = std::numeric_limits<double>::infinity());
    void _engager_approche(const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat, const Pose& cible);
    void _envoyer_approche(const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                           std::shared_ptr<_Approche> approche);
    // True once the camera's approach is confirmed; its `echec` tells a failure from a wait.
    bool _observer_approche(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat);
    bool _arrivee(double now, const _Essai& essai, const std::shared_ptr<studio::CameraRuntime>& runtime,
                  const Pose& cible);
    // On the loop: `approche` is still the camera's and `generation` its current send.
    bool _approche_courante(std::int64_t camera_id, const std::shared_ptr<_Approche>& approche, int generation) const;
    // One reading of an approach, asked at `demandee_a`: confirmed, sent again, or wait.
    void _juger_lecture(const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                        const std::shared_ptr<_Approche>& approche, const std::optional<Pose>& pose,
                        double demandee_a);
    // Whether a send of the approach still matters, asked on the motor thread.
    std::function<bool()> _actuel_approche(const std::shared_ptr<studio::CameraRuntime>& runtime,
                                           std::shared_ptr<Projet> projet_note,
                                           std::shared_ptr<std::atomic<std::int64_t>> apres);

    // ---- gestures, projects and anchoring the loop relies on ----
    void _avancer_plan_manuel(double now);
    void _avancer_essai(double now, studio::Studio* studio);
    // The control room's transition in seconds: 0 for a cut.
    double _fondu_direct() const;
    void _rafraichir_apercu(double now, const std::shared_ptr<studio::CameraRuntime>& runtime,
                            const Divertissement& divert);
    std::vector<std::string> recharger_projets() override;
    void _reprendre_travail();
    // Runs the saves that waited for captures once none is pending; under _verrou_projets.
    void _finir_enregistrements();
    // Has the working project written in the background; false when it could not be queued.
    bool _sauver_travail();
    int nettoyer_orphelines();
    void _ancrer_en_attente(double now);
    std::optional<ptz::Point> _monde_du_sujet(const std::string& camera_key, const Personne& personne) const;

    // ==== the view published to the page (vue.cpp) ====
    // The Auto pilot part of the telemetry (bridge/telemetrie.hpp); control-room thread.
    Json decrire(bool overlay_suivi = false, bool overlay_zone_morte = false) override;
    // New copies of the answers kept by request id: creations {"camera_id", "divert_id"}, and
    // movement commands as they were answered.
    Json _creations_publiees() const;
    Json _commandes_publiees() const;
    // ==== end of the view ====

    // ==== scene anchoring, rest-pose capture, operator edits and purge (ancrage.cpp, edition.cpp) ====
    // ---- scene anchoring of zones (ancrage.cpp) ----
    // A zone drawn on a picture: the directions of its corners (x, y), (x+w, y), (x+w, y+h),
    // (x, y+h); none unless the camera is open with its motors and a fresh orientation.
    std::optional<Huit> _rect_vers_monde(std::optional<std::int64_t> camera_id, const Quatre& rect) const;
    // Where an anchored zone shows now on its camera, not clamped; none without a fresh
    // orientation and zoom. Reads nothing of the bridge.
    static std::optional<Quatre> _monde_vers_cadre(const Zone& zone, const studio::CameraRuntime* runtime);
    // The zone is anchored by a later pass, once its camera's position is known.
    void _demander_ancrage(const Zone& zone, std::int64_t camera_id, const Quatre& rect);
    // Asks the camera for its position in the background; false when it has no motors.
    bool _relire_pour_ancrage(std::int64_t camera_id);
    Json boites_a_l_ecran(std::int64_t camera_id) override;
    int reancrer(std::int64_t camera_id, const Json& boites) override;

    // ---- rest-pose capture (edition.cpp) ----
    bool capturer_veille(std::int64_t camera_id) override { return _capturer(camera_id, "veille"); }
    // The camera's current pose into the plan's field `champ`, read in the background.
    bool _capturer(std::int64_t camera_id, const std::string& champ);

    // ---- operator edits on the project (edition.cpp) ----
    // The camera's plan, made at the first gesture on an open camera (not saved here).
    std::shared_ptr<PlanCamera> _plan_pour(std::int64_t camera_id);
    std::vector<std::string> cameras_reordonner(const std::vector<std::string>& cles) override;
    std::vector<std::int64_t> divert_reordonner(const std::vector<std::int64_t>& ids) override;
    std::optional<std::int64_t> divert_favori(std::int64_t divert_id, bool valeur = true) override;
    // True once the move is queued, not when the camera has arrived.
    bool rejoindre_veille(std::int64_t camera_id) override;
    bool reglages_modifier(const Json& champs) override;

    // ---- purge of deleted zones and movements (edition.cpp) ----
    // Nothing may still name a deleted id, which a new zone or movement could take.
    void _purger(const std::set<std::int64_t>& zones = {}, const std::set<std::int64_t>& divertissements = {});
    // ==== end of anchoring and edits ====

    // ==== movement editing, thumbnails, Stop and return to air (mouvements_edition.cpp) ====
    // ---- Stop and return to air ----
    // The Stop of the running trial (`now`: the bridge's clock when none); false when there is
    // nothing to stop.
    bool divert_arreter(std::optional<double> now = std::nullopt);
    // The trial's camera is on the programme, or is being faded out of it.
    bool _direct_visible(const _Essai& essai) const;
    // Gives the programme back after a Live trial, once, when the shot to return to is usable.
    void _rendre_antenne(_Essai& essai, double now);

    // ---- movement thumbnails ----
    // A copy of the camera's latest picture (8-bit BGR), empty unless that picture is fresh.
    cv::Mat _image_mouvement(std::optional<std::int64_t> camera_id) const;
    // The movement's thumbnail, encoded on a thread "apercu-<movement id>"; with `prise`, from
    // `image` (none: no picture) instead of a new one. False when there was no picture.
    bool _capturer_apercu_mouvement(const std::shared_ptr<studio::CameraRuntime>& runtime, const Divertissement& divert,
                                    const cv::Mat* image = nullptr, bool prise = false);

    // ---- movement editing ----
    // "Mouvement " and one more than the highest such number in use.
    std::string _nom_libre_divert() const;
    bool divert_retirer(std::int64_t divert_id) override;
    // Every member but `id` and `camera_key` is re-read by the movement reader.
    bool divert_modifier(std::int64_t divert_id, const Json& champs) override;
    // ==== end of movement editing ====

    // ==== the working project, project files and camera removal (projets.cpp) ====
    // The project name of the working file, which no saved project may take.
    static constexpr const char* TRAVAIL = "_travail";
    // How long a file operation waits for the queued saves before it gives up.
    static constexpr double ATTENTE_EDITION_S = 2.0;
    // ---- the working project and its saves (projets.cpp) ----
    // Writes `snapshot` to the file of `nom`; false, said at "error", when the disk refused.
    bool _ecrire_snapshot(const Projet& snapshot, const std::string& nom, bool nouveau = false);
    // Infinite: no limit; 0: looks without waiting.
    bool attendre_sauvegardes(double timeout) override;
    void _nettoyer_apercus_annules();
    studio::BibliothequeVideos* _catalogue_videos() const;
    // Under _verrou_projets.
    void _retenir_dossier_videos();
    // Once every queued save is on the disk, _verrou_projets held by the lock returned; a lock
    // that owns nothing (the refusal said when `dire`) when the queue stayed busy
    // ATTENTE_EDITION_S.
    std::unique_lock<std::recursive_mutex> _edition_fichiers(bool dire = true);
    // The bridge is going: no save job starts any more, the one running is waited for.
    void _fermer_sauvegardes();
    // A pose read or a movement-thumbnail capture is in flight; under _verrou_projets.
    bool _captures_en_vol() const;
    // A target table on `p` that asks the bridge where a person is.
    std::shared_ptr<TableCibles> _table_sur(const std::shared_ptr<Projet>& p);
    // Deletes the thumbnail file of `cle`; one already gone is fine, anything but a file is an
    // error, and so is a key that names no file ("Aperçu inconnu").
    static void _supprimer_apercu(const std::string& cle);
    // ---- project files (projets_fichiers.cpp) ----
    bool charger_projet(const std::string& nom) override;
    bool nouveau_projet(const std::string& nom) override;
    bool supprimer_projet(const std::string& nom) override;
    bool enregistrer_projet(const std::string& nom) override;
    std::string nom_projet() const override;
    // The guarded halves: _verrou_projets held, the save queue idle for the first three.
    bool _charger_projet(const std::string& nom);
    bool _nouveau_projet(const std::string& nom);
    bool _supprimer_projet(const std::string& nom);
    // `compte`: a save asked earlier, its new file counted then.
    bool _enregistrer_projet(const std::string& nom, bool compte = false);
    // A new project file is about to be written: counted, or refused past the bound of new
    // files (throws, nothing written).
    void _compter_nouveau_fichier();
    // Everything the former project left in the bridge goes; the caller holds the file guard.
    void _changer_projet(std::shared_ptr<Projet> nouveau);
    std::uint64_t _projet_courant() const override { return _changements_projet.load(); }
    // ---- camera removal and clean-up (projets_retrait.cpp) ----
    // On the control-room thread (or before its loop).
    void sous_projets(const std::function<void()>& faire) override;
    // Inside sous_projets: the caller holds the camera book's lock.
    void retirer_camera(std::int64_t camera_id, const transactions::Documents& documents) override;
    // Under _verrou_projets.
    void _retirer_camera(std::int64_t camera_id, const transactions::Documents& documents = {});
    // ---- the project's clip folder (projets_videos.cpp) ----
    // A video-folder restoration in flight, told apart by identity.
    struct JetonDossier {};
    void restaurer_dossier_videos() override;
    // The library's answer to the restoration `jeton` asked for `voulu`; on the loop.
    void termine(const std::shared_ptr<Projet>& voulu, const std::shared_ptr<const JetonDossier>& jeton,
                 std::exception_ptr erreur);
    // Any thread: the project takes the folder the operator picked, at the next pass.
    void dossier_videos_choisi() override;
    // ==== end of projects ====

    // ==== zone editing, zone shot capture, shot creation, numbered shots (zones.cpp, plans.cpp) ====
    // ---- zone editing and zone shot capture (zones.cpp) ----
    std::optional<app::ZoneVue> zone(std::int64_t zone_id) const override;
    // "Zone N" for a place, "Personne N" for a recognition zone, N counted over the project.
    std::string _nom_libre(const std::string& kind = "anonyme") const;
    // `rect`: null or an empty list for none.
    std::optional<std::int64_t> zone_ajouter(std::int64_t camera_id, const std::string& kind, const std::string& name,
                                             const Json& rect, const Json& identite,
                                             const Json& max_personnes) override;
    // The new zone, last in priority; none when refused (said in the journal).
    std::shared_ptr<Zone> _zone_ajouter(std::int64_t camera_id, const std::string& kind, const std::string& name,
                                        const Json& rect = nullptr, const Json& identite = nullptr,
                                        const Json& max_personnes = 1);
    bool zone_recadrer(std::int64_t zone_id, const Json& rect) override;
    // The fields re-read as a project file is; the zone gets a new record in its place.
    bool zone_modifier(std::int64_t zone_id, const Json& champs) override;
    void _actualiser_zone(const std::shared_ptr<Zone>& neuve, const Zone& ancienne);
    bool zone_taille_capturer(std::int64_t zone_id) override;
    // `now`: none, the last decision pass's, else the clock's.
    bool zone_taille_capturer(std::int64_t zone_id, std::optional<double> now);
    bool zone_retirer(std::int64_t zone_id) override;
    std::vector<std::int64_t> zones_reordonner(const std::vector<std::int64_t>& ids) override;
    // A fixed camera's crop at once; a motorised camera's pose read in the background.
    bool zone_capturer_plan(std::int64_t zone_id) override;

    // ---- numbered manual shots (plans.cpp) ----
    // The longest wait for a camera to reach its shot before the cut is made anyway.
    static constexpr double PLAN_ATTENTE_MAX_S = 12.0;
    // The shot being joined: its camera is cut to on arrival when `couper` still holds.
    struct _PlanEnRoute {
        std::int64_t camera_id = 0;
        std::int64_t zone_id = 0;
        std::string nom;
        double depuis = 0.0;
        bool couper = true;
    };
    // Every zone holding a memorised framing, enabled or not, open camera or not, by (rank, id):
    // shot n is element n - 1.
    std::vector<std::shared_ptr<Zone>> _zones_plans() const;
    std::vector<app::ZoneVue> plans_numerotes() const override;
    // 1..N, or none for a zone without a shot.
    std::optional<int> numero_plan(std::int64_t zone_id) const;
    std::optional<std::int64_t> plan_en_route() const;
    // Seconds since the request on the pass clock; 0.0 without a shot on its way.
    double plan_en_route_depuis() const;
    bool plan_aller(std::int64_t zone_id) override;
    // `now`: none, the bridge clock's.
    bool plan_aller(std::int64_t zone_id, std::optional<double> now);
    void _prendre_antenne(std::int64_t camera_id);

    // ---- a shot and its zone from the current framing, card layouts (plans.cpp) ----
    // "Plan N", N counted over the project.
    std::string _nom_libre_plan() const;
    bool plan_ajouter(std::int64_t camera_id, const std::string& nom) override;
    bool regie_disposer(const std::string& appareil, const Json& disposition) override;
    // ==== end of zones and shots ====

    // ==== movement trial, Live play, drafts and requests (mouvements_essai.cpp) ====
    struct DivertCamera {
        std::shared_ptr<Divertissement> divert;
        std::int64_t camera_id = 0;
        std::shared_ptr<studio::CameraRuntime> runtime;
    };
    // The movement and its open camera; none for an unknown movement (silently) or a camera
    // that is not open (said).
    std::optional<DivertCamera> _divert_et_camera(std::int64_t divert_id);
    // A manual gesture suspends an armed Auto pilot that is not suspended yet.
    void _suspendre(const std::string& raison);
    // A trial: start pose, run for the movement's duration (free: until Stop), back to the start.
    bool divert_jouer(std::int64_t divert_id, bool libre = false);
    // The camera goes to the movement's start pose and stays there; no trial.
    bool divert_placer(std::int64_t divert_id);
    void _essai_aller(double now, studio::Studio* studio, const std::shared_ptr<studio::CameraRuntime>& runtime,
                      const Divertissement& divert, _EtatCam& etat);
    void _essai_trajet(double now, studio::Studio* studio, const std::shared_ptr<studio::CameraRuntime>& runtime,
                       const Divertissement& divert, _EtatCam& etat);
    void _essai_retour(double now, const std::shared_ptr<studio::CameraRuntime>& runtime,
                       const Divertissement& divert, _EtatCam& etat);
    // Ends the run (the end of its time, or Stop with "arrêté"): the hard stop, then the way
    // back to the start pose (the rest pose after a Live play); `essai` is the running trial,
    // which a camera still seen on air or a missing rest pose ends here.
    void _essai_vers_retour(double now, _Essai& essai, const std::shared_ptr<studio::CameraRuntime>& runtime,
                            const Divertissement& divert, _EtatCam& etat, const std::string& motif = "essai terminé");
    // Cuts the trial short: motors stopped, no run under way, nothing travels back; said.
    void _abandonner_essai(double now, std::string motif);
    // A Live play: refused with its sentence, else a trial marked live, noted in the rotation.
    bool divert_direct(std::int64_t divert_id);
    // The sentence that refuses a Live play of `divert` now; empty when it is allowed. Reads only.
    std::string _refus_direct(const Divertissement* divert) const;
    // The running trial's phase and progress for the page; null without a trial.
    Json _essai_detail() const;
    std::optional<std::int64_t> divert_essai_en_cours() const;
    // The point names of the camera's movement draft, sorted; empty without a draft.
    std::vector<std::string> divert_brouillon(std::int64_t camera_id) const;
    // Reads the camera's pose in the background as its draft's start pose; `creer` then makes
    // the movement, unless the draft was cancelled meanwhile.
    bool divert_point(std::int64_t camera_id, const std::string& point, bool creer) override;
    void divert_annuler(std::int64_t camera_id) override;
    // A movement at zero speeds from the camera's draft; `nom` blank: the next free default name.
    std::shared_ptr<Divertissement> _creer_divert(std::int64_t camera_id, const std::string& nom = "",
                                                  double duree_s = 20.0);
    std::optional<std::int64_t> _creer_mouvement(std::int64_t camera_id) override;
    Json _executer_mouvement(const Json& commande) override;
    void _page(const std::string& level, const std::string& texte) override;
    // ==== end of trials ====

    // ---- fields, in construction order ----
    const std::shared_ptr<server::Hub> hub;
    studio::Studio* studio;
    // ==== shared with the background threads, under the names the bridge uses ====
    const std::shared_ptr<FondPasserelle> _fond;
    std::mutex& _verrou_moteurs;
    std::map<std::int64_t, std::deque<_Ordre>>& _files_moteurs;
    std::set<std::int64_t>& _servants;
    // Cameras removed from the project; late results and orders for them are dropped.
    std::set<std::int64_t>& _cameras_retirees;  // under _verrou_moteurs
    // Message slot → (report key, when said); under _verrou_dit, which guards nothing else.
    std::map<std::string, std::pair<std::string, double>>& _dit;
    std::mutex& _verrou_dit;
    std::vector<std::function<void()>>& _a_appliquer;  // under _verrou_boucle
    std::mutex& _verrou_boucle;
    // The control-room thread, noted by each observation pass; none before the first.
    std::atomic<std::thread::id>& _fil_boucle;
    // Tokens of the pose reads in flight; under _verrou_projets.
    std::set<std::int64_t> _poses_demandes;
    std::int64_t _dernier_jeton = 0;  // under _verrou_projets
    // ==== end of that block ====
    // Replaced together on a project swap; readers on other threads compare the project pointer.
    std::shared_ptr<Projet> projet;
    std::shared_ptr<TableCibles> table;
    std::map<std::string, double> _pose_perimee_depuis;
    std::map<std::string, bool> _pose_perimee_dite;
    std::optional<double> _dernier_now;
    std::optional<_Essai> _essai;
    std::recursive_mutex _verrou_projets;
    bool _secours_dit = false;
    std::function<bool()> _detecteur_pret;
    std::function<std::optional<std::string>()> _detecteur_indisponible;
    bool _zones_hors_regie = false;
    std::string _raison;
    // Shared so that a late result can tell its very record from a newer one.
    std::map<std::int64_t, std::shared_ptr<_EtatCam>> _etats;
    std::map<std::string, _Vue> _vues;
    const bool _moteurs_en_fond;
    // Replaced whole: the save thread writes it too, the view reads it.
    PointeurPartage<const std::vector<std::string>> projets{
        std::make_shared<const std::vector<std::string>>()};
    // ==== fields of the view ====
    // ==== end ====
    // ==== fields of anchoring and edits ====
    // A zone waiting for its camera's position: the rectangle drawn, once the camera has its
    // motors the time it gives up, and the anchoring the zone had when it was drawn (a redraw of
    // an anchored zone), which any other change since makes the newer one.
    struct Ancrage {
        std::int64_t camera_id = 0;
        Quatre rect{};
        std::optional<double> echeance;
        std::optional<Huit> monde;
    };
    // Zone id → its pending anchoring; the loop only.
    std::map<std::int64_t, Ancrage> _ancrages;
    // ==== end ====
    // ==== fields of movement editing ====
    // Movement id → the token of its latest thumbnail capture in flight (compared by
    // identity); under _verrou_projets.
    std::map<std::int64_t, std::shared_ptr<const int>> _apercus_demandes;
    // Movement id → (start pose, time) of its last re-take in this run; the loop only.
    std::map<std::int64_t, std::pair<Pose, double>> _apercus_pris;
    // ==== end ====
    // ==== fields of projects ====
    // Lock order: _verrou_projets, then _verrou_moteurs, then the save queue's own lock.
    const std::shared_ptr<FileSauvegardes> _sauvegardes = std::make_shared<FileSauvegardes>();
    // The rest, under _verrou_projets. Names of saves waiting for a capture, each once, in order.
    std::vector<std::string> _enregistrements_attendus;
    std::shared_ptr<const JetonDossier> _dossier_en_cours;
    // Thumbnails a newer photo replaced or a cancelled capture left, waiting for deletion.
    std::set<std::string> _apercus_a_nettoyer;
    std::atomic<std::uint64_t> _changements_projet{0};
    // Held by every save job and library completion while it touches the bridge; the bridge's
    // end clears it under the lock.
    struct VieSauvegardes {
        std::shared_mutex m;
        bool vivante = true;
    };
    const std::shared_ptr<VieSauvegardes> _vie_sauvegardes = std::make_shared<VieSauvegardes>();
    // ==== end ====
    // ==== fields of zones and shots ====
    // The loop alone reads and writes these two.
    std::optional<_PlanEnRoute> _plan_en_route;
    // The `now` of the last pass that looked at a shot on its way.
    std::optional<double> _plan_now;
    // ==== end ====
    // ==== fields of trials ====
    // Camera id → its movement draft: point name ("depart") → pose.
    std::map<std::int64_t, std::map<std::string, Pose>> _brouillon_divert;
    // Request id → the outcome of a movement order (32) and of a creation (8), the port's.
    using app::Passerelle::_creations;
    using app::Passerelle::_resultats_mouvements;
    // Camera id → the picture taken with its draft's start pose, none when none was fresh.
    std::map<std::int64_t, std::shared_ptr<const cv::Mat>> _brouillon_images;
    // ==== end ====

private:
    // The director as the commands see it.
    class PortRealisateur final : public app::Realisateur {
    public:
        explicit PortRealisateur(Passerelle& p) : p_(p) {}
        void noter_joue(const std::string& cle) override { p_._realisateur->noter_joue(DivertId(cle)); }
        void reinitialiser_historique() override { p_._realisateur->reinitialiser_historique(); }
        void fin_video(double now) override { p_._realisateur->fin_video(now); }

    private:
        Passerelle& p_;
    };

    // The immutable copy of `zone` the analysis reads, made again only when the zone changed.
    std::shared_ptr<const Zone> _zone_publiee(const std::shared_ptr<Zone>& zone);
    // What the motor threads read: each camera state's generation, the zones' digests and the
    // director's suspension, each replaced whole or atomic.
    std::shared_ptr<std::atomic<std::int64_t>> _generation(std::int64_t camera_id);
    void _nouvelle_generation(std::optional<std::int64_t> camera_id, _EtatCam& etat);
    void _publier_empreintes(const ZonesParId& zones);
    void _publier_suspension();

    const std::shared_ptr<const Horloge> horloge_;
    // The project files the commands create, whoever sends them.
    BorneCreations _nouveaux_fichiers{*horloge_};
    std::shared_ptr<Realisateur> _realisateur;
    bool _actif = false;
    _EtatCam _etat_libre;
    std::map<std::int64_t, std::shared_ptr<const Zone>> _zones_publiees;
    std::map<std::int64_t, std::shared_ptr<std::atomic<std::int64_t>>> _generations;
    const std::shared_ptr<PointeurPartage<const Empreintes>> _empreintes =
        std::make_shared<PointeurPartage<const Empreintes>>();
    const std::shared_ptr<std::atomic<bool>> _suspendu_publie = std::make_shared<std::atomic<bool>>(false);
    PortRealisateur _port_realisateur{*this};
    const journal::Logger& log_;
};

}  // namespace vistrel::autopilot
