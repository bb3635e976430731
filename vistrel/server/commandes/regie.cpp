// The control room's commands. Each one reads its members, hands them to the owner of the
// setting (the control room, the application, the compute mode) and confirms from the value
// stored, never from the member as sent.
#include "vistrel/server/commandes/regie.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/printf.h>

#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"

namespace vistrel::server::commandes {

namespace {

// A kind as sent: only a text can name a transition; anything else is no kind at all, which
// the control room treats as it treats an unknown one.
std::optional<std::string> kind_tel_quel(const Json& cmd) {
    // An absent member and a null, a number or a list all end as none, so no handler fails on a
    // bad kind.
    const Json* k = champ(cmd, "kind");
    if (k && k->is_string()) return k->get<std::string>();
    return std::nullopt;
}

// A control-room id: larger ids than the buses hold are refused, not wrapped.
std::optional<std::int64_t> id_camera(std::optional<std::int64_t> id) {
    // The handlers later narrow the id to an int, where 2147483648 would no longer be the same
    // number, so it is refused here. No id passes through as none.
    if (id && (*id > std::numeric_limits<int>::max() || *id < std::numeric_limits<int>::min()))
        throw ErreurDepassement("identifiant de caméra hors limites : " + std::to_string(*id));
    return id;
}

// A transition's kind as the page's menu names it.
std::string nom_transition(const std::string& kind) {
    if (kind == studio::CUT) return "Coupe";
    if (kind == studio::MIX) return "Fondu";
    if (kind == studio::DIP) return "Fondu au noir";
    return kind;
}

// 0 is shown as "défaut": a stored width of 0 reads "défaut px" on the page, 640 reads "640 px".
std::string ou_defaut(std::int64_t v) { return v ? std::to_string(v) : std::string("défaut"); }

// One image out of N, bounded to 1..3; none for a value of the wrong type or a text that is not
// an integer numeral. An infinite number is a failure.
std::optional<std::int64_t> une_sur(const Json& v) {
    // Truncates, then clamps, while still in double: 2.9 gives 2, 0.4 gives 1, 7 gives 3. Clamping
    // before the cast matters, since casting a double beyond 64 bits is undefined.
    const auto borne = [](double x) { return static_cast<std::int64_t>(std::max(1.0, std::min(3.0, std::trunc(x)))); };
    switch (v.type()) {
        case Json::value_t::number_float: {
            const double x = v.get<double>();
            // Tested ahead of the clamp, which would otherwise quietly turn an infinity into 1 or
            // 3.
            if (std::isinf(x)) throw ErreurDepassement("impossible de convertir l'infini en entier");
            // Every comparison with NaN is false, so the clamp would let it out as 3; it counts as
            // no value instead.
            if (std::isnan(x)) return std::nullopt;
            return borne(x);
        }
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::boolean: return borne(en_reel(v));
        case Json::value_t::string:
            try {
                // A large 64-bit integer may lose low digits as a double, which changes nothing
                // once it is clamped to 1..3.
                return borne(static_cast<double>(en_entier(v)));
            } catch (const ErreurDepassement&) {
                // A numeral too long for 64 bits is still a number: its sign says which bound.
                return nettoyer(v.get<std::string>()).starts_with('-') ? 1 : 3;
            } catch (const ErreurValeur&) {
                return std::nullopt;
            }
        // Null, lists and mappings land here. An absent member does not, because the handler has
        // already put 1 in its place.
        default: return std::nullopt;
    }
}

}  // namespace

// ---- buses, takes, transitions, tuning monitor --------------------------------------------------

void _cmd_studio_select(Application& app, const Json& cmd) {
    // The id is read before the control room is looked up, so a member that does not convert
    // refuses the command even when there is no control room. An absent or null id reaches select
    // as none.
    const auto id = id_camera(entier_ou_rien(cmd, "camera_id"));
    if (auto* s = app.studio()) s->select(id);
}

void _cmd_studio_preview(Application& app, const Json& cmd) {
    const auto id = id_camera(entier_ou_rien(cmd, "camera_id"));
    if (auto* s = app.studio()) s->preview(id);
}

void _cmd_studio_take(Application& app, const Json& cmd) {
    const auto kind = kind_tel_quel(cmd);
    const bool remember = verite(cmd, "remember", false);
    // Without a control room the command ends silently; the warning below is kept for a take that
    // the control room itself turned down.
    auto* s = app.studio();
    if (!s) return;
    if (!s->take(kind, remember)) page(app, "warn", "Rien en préparation");
}

void _cmd_studio_program(Application& app, const Json& cmd) {
    // The member is required here, unlike in select and preview, so the optional always holds a
    // value and can be read without a test.
    const auto id = id_camera(entier_requis(cmd, "camera_id"));
    // The cast keeps the value, since id_camera has refused whatever an int cannot hold. This goes
    // straight to the mixer's program bus, not through a preview or a take.
    if (auto* s = app.studio()) s->mixer.set_program(static_cast<int>(*id));
}

void _cmd_studio_pin_transition(Application& app, const Json& cmd) {
    const auto kind = kind_tel_quel(cmd);
    auto* s = app.studio();
    if (!s) return;
    s->pin_transition(kind);
    // The line is built from the state after the call: if the control room ends up with nothing
    // pinned, whatever kind was sent, the page reads that the last transition used applies.
    page(app, "info",
         s->transition_pinned ? "Transition par défaut : " + nom_transition(s->mixer.transition())
                              : std::string("Transition par défaut : la dernière utilisée"));
}

void _cmd_studio_transition(Application& app, const Json& cmd) {
    const auto kind = kind_tel_quel(cmd);
    // The duration goes on as sent, null when absent; converting it is left to set_transition.
    const Json duree = tel_quel(cmd, "duration_ms");
    auto* s = app.studio();
    if (!s) return;
    s->set_transition(kind, duree);
    // The mixer's duration is in seconds and the cast drops the fraction: 0.5 shows as 500 ms,
    // 0.0625 as 62 ms.
    const auto ms = static_cast<std::int64_t>(s->mixer.duration() * 1000.0);
    page(app, "info", "Transition : " + nom_transition(s->mixer.transition()) + " " + std::to_string(ms) + " ms");
}

void _cmd_camera_detail(Application& app, const Json& cmd) {
    const auto id = id_camera(entier_ou_rien(cmd, "camera_id"));
    // A command without "value" opens the monitor.
    const bool ouvrir = verite(cmd, "value", true);
    auto* s = app.studio();
    if (!s) return;
    const studio::IdCamera bus = id ? studio::IdCamera(static_cast<int>(*id)) : std::nullopt;
    // With camera 3 open, opening 5 moves the monitor to 5 if 5 has a runtime and closes it
    // otherwise. Closing 5 leaves 3 open, and so does a close without an id, because none differs
    // from 3.
    if (ouvrir) {
        // Opening one monitor closes any other; an id that is not open closes it.
        s->detail_camera = id && s->runtimes()->contient(*id) ? bus : std::nullopt;
    } else if (s->detail_camera.load() == bus) {
        // Closing a monitor that is no longer the open one leaves the open one alone.
        s->detail_camera = std::nullopt;
    }
}

// ---- overlays, analysis, compute, video return --------------------------------------------------

void _cmd_studio_overlay(Application& app, const Json& cmd) {
    // An absent "value" turns the overlay off. The two overlay handlers differ only in the key
    // they pass, "suivi" here and "cadrage" below.
    if (auto* s = app.studio()) s->set_incrustation("suivi", verite(cmd, "value", false));
}

void _cmd_overlay_deadzone(Application& app, const Json& cmd) {
    if (auto* s = app.studio()) s->set_incrustation("cadrage", verite(cmd, "value", false));
}

void _cmd_studio_track_all(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // The field is set before save_prefs, which takes no argument and so can only see what is
    // already stored. An absent "value" means every camera is tracked.
    s->track_all = verite(cmd, "value", true);
    s->save_prefs();
    page(app, "info", s->track_all.load() ? "Suivi sur toutes les caméras" : "Suivi limité aux caméras qui pilotent");
}

void _cmd_studio_economie_hors_antenne(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // The default is the opposite of the tracking switch's: without "value", the saving is turned
    // off.
    s->economie_hors_antenne = verite(cmd, "value", false);
    s->save_prefs();
    page(app, "info",
         s->economie_hors_antenne.load()
             ? "Économie hors antenne : les caméras hors antenne sont converties à la cadence de leur analyse "
               "(jamais pendant un direct)"
             : "Économie hors antenne coupée : toutes les caméras à leur cadence");
}

void _cmd_studio_acceleration(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // What is stored is the mode that regler returns, not the text sent, and that stored mode is
    // then the key to its label in NOMS. An absent "value" asks for "auto".
    s->acceleration = acceleration::regler(tel_quel(cmd, "value", "auto"));
    s->save_prefs();
    page(app, "info",
         "Calcul : " + acceleration::NOMS.at(s->acceleration) +
             " — caméras à leur prochaine connexion, direct au prochain lancement, analyse au prochain démarrage du "
             "logiciel");
}

void _cmd_studio_off_air_fps(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // The member goes to the setter unconverted, and the line below reads the field back, so the
    // page shows the rate really held. %g drops useless zeros: 5.0 prints as 5, 12.5 as 12.5.
    s->set_off_air_fps(tel_quel(cmd, "value", 1));
    page(app, "info", fmt::sprintf("Cadence hors antenne : %g fps", s->off_air_fps.load()));
}

void _cmd_studio_on_air_fps(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // Same path as the off-air rate, but an absent "value" stands for 2 here, not 1.
    s->set_on_air_fps(tel_quel(cmd, "value", 2));
    page(app, "info", fmt::sprintf("Cadence antenne : %g fps", s->on_air_fps.load()));
}

void _cmd_studio_infer_width(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // The local holds the detector until the handler ends, so the raw pointer passed to
    // set_infer_width stays valid during that call.
    const auto detecteur = app.detector();
    s->set_infer_width(tel_quel(cmd, "value", 0), detecteur.get());
    page(app, "info", "Résolution d'analyse : " + ou_defaut(s->infer_width.load()) + " px");
}

void _cmd_studio_retour_une_sur(Application& app, const Json& cmd) {
    // Converted before the control room is looked up, so an infinite number fails the command
    // either way. An absent "value" means 1, every image.
    const auto n = une_sur(tel_quel(cmd, "value", 1));
    auto* s = app.studio();
    // A value that is no number, such as null or a list, leaves the setting as it was and says
    // nothing on the page.
    if (!n || !s) return;
    s->retour_une_sur = *n;
    s->save_prefs();
    page(app, "info",
         *n == 1 ? std::string("Programme affiché : toutes les images")
                 : "Programme affiché : une image sur " + std::to_string(*n) + " (réglage)");
}

void _cmd_studio_apercu(Application& app, const Json& cmd) {
    auto* s = app.studio();
    if (!s) return;
    // Both members are handed over together, so a command with only "width" sends 0 as the
    // quality, not the one in force.
    s->set_apercu(tel_quel(cmd, "width", 0), tel_quel(cmd, "quality", 0));
    // Must follow set_apercu: it is given no values, so the new width and quality have to be
    // stored first.
    app.appliquer_apercu();
    page(app, "info",
         "Retour vidéo : " + ou_defaut(s->apercu_width.load()) + " px, qualité " + ou_defaut(s->apercu_quality.load()));
}

void _cmd_set_skeleton(Application& app, const Json& cmd) {
    // This switch belongs to the application, so it works without a control room, and the page
    // line uses the converted truth value.
    const bool affiche = verite(cmd, "value", false);
    app.set_show_skeleton(affiche);
    page(app, "info", affiche ? "Squelette affiché" : "Squelette masqué");
}

// Commands for the monitor, overlays, analysis and compute name volets::CAMERA; those for buses,
// transitions and the video return name no pane.
void enregistrer_regie(TableCommandes& t) {
    commande(t, "studio_select")(_cmd_studio_select);
    commande(t, "studio_preview")(_cmd_studio_preview);
    commande(t, "studio_take")(_cmd_studio_take);
    commande(t, "studio_program")(_cmd_studio_program);
    commande(t, "studio_pin_transition")(_cmd_studio_pin_transition);
    commande(t, "studio_transition")(_cmd_studio_transition);
    commande(t, "camera_detail", volets::CAMERA)(_cmd_camera_detail);
    commande(t, "studio_overlay", volets::CAMERA)(_cmd_studio_overlay);
    commande(t, "overlay_deadzone", volets::CAMERA)(_cmd_overlay_deadzone);
    commande(t, "studio_track_all", volets::CAMERA)(_cmd_studio_track_all);
    commande(t, "studio_economie_hors_antenne", volets::CAMERA)(_cmd_studio_economie_hors_antenne);
    commande(t, "studio_acceleration", volets::CAMERA)(_cmd_studio_acceleration);
    commande(t, "studio_off_air_fps", volets::CAMERA)(_cmd_studio_off_air_fps);
    commande(t, "studio_on_air_fps", volets::CAMERA)(_cmd_studio_on_air_fps);
    commande(t, "studio_infer_width", volets::CAMERA)(_cmd_studio_infer_width);
    commande(t, "studio_retour_une_sur")(_cmd_studio_retour_une_sur);
    commande(t, "studio_apercu")(_cmd_studio_apercu);
    commande(t, "set_skeleton", volets::CAMERA)(_cmd_set_skeleton);
}

}  // namespace vistrel::server::commandes
