#pragma once
// The application's port on the Auto pilot bridge, and the director as the commands use it.
// Declared below the web server's commands that call them, where the bridge implements them;
// the names stay the application's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/commun/requetes.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel::studio {
class CameraRuntime;
class Studio;
}

namespace vistrel::app {

// The director of the open project, as the commands use it.
class Realisateur {
public:
    virtual ~Realisateur() = default;
    // The diversion `cle` was played ("video:" and a clip's id for a library clip).
    virtual void noter_joue(const std::string& /*cle*/) {}
    // Forgets what was played in the current round.
    virtual void reinitialiser_historique() {}
    // A library clip has ended: the shot clock starts again at `now` (monotonic seconds).
    virtual void fin_video(double /*now*/) {}
};

// A zone of the open project as the shot commands name it.
struct ZoneVue {
    std::int64_t id = 0;
    std::string name;
};

// The Auto pilot bridge.
class Passerelle {
public:
    static constexpr std::size_t MOUVEMENTS_RETENUS = 32;
    static constexpr std::size_t CREATIONS_RETENUES = 8;
    static constexpr std::size_t REQUETE_MAX = 80;

    virtual ~Passerelle() = default;
    // The two halves of the Auto pilot's work in one control-room pass, with the same monotonic
    // `now`: what the cameras see, then what is decided and done. The stand-in does neither.
    virtual void observer(double /*now*/, studio::Studio* /*studio*/) {}
    virtual void pas(double /*now*/, studio::Studio* /*studio*/) {}
    virtual void restaurer_dossier_videos() {}
    // True when no project save is left pending after at most `timeout` s.
    virtual bool attendre_sauvegardes(double /*timeout*/) { return true; }
    // Runs `faire` holding the projects' lock, once no project save is pending; throws, `faire`
    // not run, when one still is after a bounded wait. The projects' lock comes before the camera
    // book's, always: the loading of a project reads the book under it. The stand-in runs `faire`.
    virtual void sous_projets(const std::function<void()>& faire) { faire(); }
    // Removes the camera's shot plan (zones, diversions, movement thumbnails) from the working
    // project and every saved one, and writes those projects then `documents`, in their order,
    // as one grouped write; throws with no file changed. The caller runs it inside sous_projets,
    // holding the camera book's lock. The stand-in, which knows no project, writes `documents` alone.
    virtual void retirer_camera(std::int64_t camera_id, const transactions::Documents& documents);

    // The Auto pilot part of the telemetry, with the tracking and dead-zone overlay switches
    // repeated; the stand-in describes nothing. Control-room thread.
    virtual Json decrire(bool /*overlay_suivi*/, bool /*overlay_zone_morte*/) { return Json::object(); }

    // What the commands use of it; the stand-in is never armed and knows no project.
    virtual bool actif() const { return false; }
    virtual bool suspendu() const { return false; }
    // Hard stops of the cameras it holds, then its own page line.
    virtual void suspendre(const std::string& /*raison*/) {}
    // Ends a movement trial running on that camera.
    virtual void reprendre_manuel(const std::shared_ptr<studio::CameraRuntime>& /*runtime*/) {}
    // A movement trial is running (none without the gestures).
    virtual bool essai_en_cours() const { return false; }
    // The operator chose a new clip folder: the working project is saved so that it keeps it.
    // May wait for the projects lock; called from a web worker.
    virtual void dossier_videos_choisi() {}
    // False when the camera has no plan in the project and is not open.
    virtual bool capturer_veille(std::int64_t /*camera_id*/) { return false; }
    // True once the move to the rest pose is queued.
    virtual bool rejoindre_veille(std::int64_t /*camera_id*/) { return false; }
    // Zone id → the box where that camera's scene-anchored zone is seen now.
    virtual Json boites_a_l_ecran(std::int64_t /*camera_id*/) { return Json::object(); }
    // The number of zones anchored again at `boites`.
    virtual int reancrer(std::int64_t /*camera_id*/, const Json& /*boites*/) { return 0; }

    // ---- arming, director settings and projects
    virtual void armer(bool /*on*/) {}
    virtual void reprendre() {}
    // Only the settings members count; false when the settings were refused.
    virtual bool reglages_modifier(const Json& /*champs*/) { return false; }
    // The open project's director (none: not built).
    virtual Realisateur* realisateur() { return nullptr; }
    // The open project's name; empty for an unnamed project.
    virtual std::string nom_projet() const { return {}; }
    virtual std::vector<std::string> recharger_projets() { return {}; }
    virtual bool charger_projet(const std::string& /*nom*/) { return false; }
    virtual bool nouveau_projet(const std::string& /*nom*/) { return false; }
    virtual bool supprimer_projet(const std::string& /*nom*/) { return false; }
    // True once the save is queued.
    virtual bool enregistrer_projet(const std::string& /*nom*/) { return false; }

    // ---- zones and shots
    virtual void set_overlay_zones(bool /*valeur*/) {}
    // `rect`: the frame's elements, or null for none. The new zone's id.
    virtual std::optional<std::int64_t> zone_ajouter(std::int64_t /*camera_id*/, const std::string& /*kind*/,
                                                     const std::string& /*name*/, const Json& /*rect*/,
                                                     const Json& /*identite*/, const Json& /*max_personnes*/) {
        return std::nullopt;
    }
    virtual bool zone_modifier(std::int64_t /*zone_id*/, const Json& /*champs*/) { return false; }
    virtual bool zone_recadrer(std::int64_t /*zone_id*/, const Json& /*rect*/) { return false; }
    virtual bool zone_retirer(std::int64_t /*zone_id*/) { return false; }
    virtual std::vector<std::int64_t> zones_reordonner(const std::vector<std::int64_t>& /*ids*/) { return {}; }
    virtual bool zone_taille_capturer(std::int64_t /*zone_id*/) { return false; }
    virtual bool zone_capturer_plan(std::int64_t /*zone_id*/) { return false; }
    virtual bool regie_disposer(const std::string& /*appareil*/, const Json& /*disposition*/) { return false; }
    virtual bool plan_ajouter(std::int64_t /*camera_id*/, const std::string& /*nom*/) { return false; }
    // The zones holding a memorised framing, by (rank, id): shot n is element n - 1.
    virtual std::vector<ZoneVue> plans_numerotes() const { return {}; }
    virtual std::optional<ZoneVue> zone(std::int64_t /*zone_id*/) const { return std::nullopt; }
    virtual bool plan_aller(std::int64_t /*zone_id*/) { return false; }

    // ---- camera movements
    virtual bool divert_point(std::int64_t /*camera_id*/, const std::string& /*point*/, bool /*creer*/) { return false; }
    // A movement from the camera's draft. A known request id creates nothing: the same camera
    // gets the movement it created, another camera none. Each creation with an id is
    // remembered (failures too) while the project it started in is still open.
    std::optional<std::int64_t> divert_creer(std::int64_t camera_id, const std::string& requete = {});
    virtual void divert_annuler(std::int64_t /*camera_id*/) {}
    virtual bool divert_modifier(std::int64_t /*divert_id*/, const Json& /*champs*/) { return false; }
    virtual bool divert_retirer(std::int64_t /*divert_id*/) { return false; }
    virtual std::vector<std::int64_t> divert_reordonner(const std::vector<std::int64_t>& /*ids*/) { return {}; }
    virtual std::optional<std::int64_t> divert_favori(std::int64_t /*divert_id*/, bool /*valeur*/) {
        return std::nullopt;
    }
    // "divert_play", "divert_direct" or "divert_stop". A known request id gives back its
    // outcome and nothing else happens; an outcome that is not ok goes to the page log as a
    // warning; every outcome with an id is remembered. Whether the order was carried out.
    bool commander_mouvement(const Json& commande);

    // The camera plans of the working project take the order of `cles` ("cam:" and the id) as
    // their rest priority; the keys in their new order (the stand-in has no plan).
    virtual std::vector<std::string> cameras_reordonner(const std::vector<std::string>& /*cles*/) { return {}; }

protected:
    // One movement order the repeat rule let through: {"ok", "action", "message"}.
    virtual Json _executer_mouvement(const Json& commande);
    // One creation from the draft the repeat rule let through: the new movement's id.
    virtual std::optional<std::int64_t> _creer_mouvement(std::int64_t /*camera_id*/) { return std::nullopt; }
    // Changes whenever another project is opened or created.
    virtual std::uint64_t _projet_courant() const { return 0; }
    virtual void _page(const std::string& /*level*/, const std::string& /*texte*/) {}

    struct CreationRetenue {
        std::int64_t camera_id = 0;
        std::optional<std::int64_t> divert_id;
    };
    MemoireRequetes<Json> _resultats_mouvements{MOUVEMENTS_RETENUS};
    MemoireRequetes<CreationRetenue> _creations{CREATIONS_RETENUES};
};

}  // namespace vistrel::app
