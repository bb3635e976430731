#include "vistrel/server/commandes/commandes.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/lignes_client.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/ptz/command_queue.hpp"
#include "vistrel/server/commandes/autopilot.hpp"
#include "vistrel/server/commandes/direct.hpp"
#include "vistrel/server/commandes/identites.hpp"
#include "vistrel/server/commandes/image.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/server/commandes/regie.hpp"
#include "vistrel/server/commandes/sources.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::server::commandes {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.commands"); }

constexpr std::size_t COUPE_REFUS = 160;
// The reason quoted in the engine's line: a refusal may quote a text of any length.
constexpr std::size_t COUPE_JOURNAL = 400;
// The family of a refusal's lines, bounded together whatever their texts: the command's name
// when the table knows it, else one family for every name it does not know.
const char* const FAMILLE_INCONNUE = "commande inconnue";
const char* const AUCUNE_CAMERA = "Aucune caméra ouverte : sélectionnez une caméra d’abord";

// A command's name as the lines quote it: any text may come as a name.
constexpr std::size_t COUPE_NOM = 80;

// The action as %r shows it (None when absent).
std::string repr_action(const Json& action) {
    if (action.is_string()) return repr_texte(tronquer(action.get<std::string>(), COUPE_NOM));
    return tronquer(texte_de(action), COUPE_NOM);
}
std::string texte_action(const Json& action) { return tronquer(texte_de(action), COUPE_NOM); }

}  // namespace

Runtime Application::runtime(std::int64_t camera_id) const {
    for (const auto& [id, rt] : runtimes())
        if (id == camera_id) return rt;
    return nullptr;
}

std::string texte_journal(const std::string& texte) {
    return echapper_controles(store::url_sans_identifiants(texte));
}

// ---- table ----------------------------------------------------------------------------------------

void TableCommandes::enregistrer(const std::string& nom, Handler fn, const std::string& volet) {
    if (table_.count(nom)) throw ErreurExecution("commande " + repr_texte(nom) + " définie deux fois");
    table_.emplace(nom, fn);
    ordre_.push_back(nom);
    if (!volet.empty()) volets_.emplace(nom, volet);
}

const std::string& TableCommandes::volet(const std::string& nom) const {
    static const std::string aucun;
    const auto it = volets_.find(nom);
    return it == volets_.end() ? aucun : it->second;
}

Handler TableCommandes::trouver(const std::string& nom) const {
    auto it = table_.find(nom);
    return it == table_.end() ? nullptr : it->second;
}

std::function<Handler(Handler)> commande(TableCommandes& table, const std::string& nom, const std::string& volet) {
    return [&table, nom, volet](Handler fn) {
        table.enregistrer(nom, fn, volet);
        return fn;
    };
}

const TableCommandes& _COMMANDES() {
    static const TableCommandes table = [] {
        TableCommandes t;
        enregistrer_socle(t);
        // The domain modules register here, after the core, in their fixed order.
        enregistrer_autopilot(t);
        enregistrer_direct(t);
        enregistrer_identites(t);
        enregistrer_image(t);
        enregistrer_regie(t);
        enregistrer_sources(t);
        return t;
    }();
    return table;
}

void _dispatch(Application& app, const Json& action, const Json& cmd, const TableCommandes& table) {
    if (action.is_array() || action.is_object())
        throw ErreurType("nom de commande impossible à chercher : " + nom_genre(action));
    Handler fn = action.is_string() ? table.trouver(action.get<std::string>()) : nullptr;
    if (!fn) {
        const std::string ligne = journal::Logger::formater("Action inconnue : %s", texte_journal(repr_action(action)));
        const std::string texte =
            "Commande « " + texte_action(action) + " » inconnue du moteur — fermez et relancez le logiciel (mise à jour)";
        // A page that floods the engine with one unknown name: both lines collapse together; with
        // names that differ each time, the family's bound holds them.
        if (auto h = app.hub())
            h->signaler(log(), journal::Niveau::WARNING, ligne, "warn", texte, {}, FAMILLE_INCONNUE,
                        journal::ClientDesCommandes::courant());
        else log().journaliser(journal::Niveau::WARNING, ligne);
        return;
    }
    // Whatever the command writes while it runs is a line this client caused: bounded with its
    // refusals, by the command's name, and with the client's other lines.
    std::optional<journal::LignesDeClient> lignes;
    if (auto h = app.hub())
        lignes.emplace([h, nom = action.get<std::string>(), client = journal::ClientDesCommandes::courant()] {
            return h->borner(nom, client);
        });
    // And it answers the panel the command is of: its lines are marked for that panel.
    const LignesDuVolet volet(table.volet(action.get<std::string>()));
    fn(app, cmd);
}

void apply(Application& app, const Json& command, const TableCommandes& table) {
    const Json* a = champ(command, "action");
    const Json action = a ? *a : Json();
    try {
        _dispatch(app, action, command, table);
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        // A camera address in a message may carry its credentials: never quoted as it came.
        const std::string message = store::url_sans_identifiants(message_erreur(e));
        try {
            const std::string ligne =
                journal::Logger::formater("Commande %s ignorée : %s", texte_journal(repr_action(action)),
                                          echapper_controles(tronquer(message, COUPE_JOURNAL)));
            const std::string trace = tronquer(store::url_sans_identifiants(journal::trace_erreur(e)), COUPE_JOURNAL);
            // A page that sends one refused command again and again: both lines collapse together;
            // refusals whose texts differ are bounded per command.
            const bool connue = action.is_string() && table.trouver(action.get<std::string>());
            if (auto h = app.hub())
                h->signaler(log(), journal::Niveau::WARNING, ligne, "error",
                            "Commande « " + texte_action(action) + " » refusée : " + nom_type(e) + " — " +
                                tronquer(message, COUPE_REFUS),
                            trace, connue ? action.get<std::string>() : std::string(FAMILLE_INCONNUE),
                            journal::ClientDesCommandes::courant(),
                            connue ? table.volet(action.get<std::string>()) : std::string());
            else
                log().journaliser(journal::Niveau::WARNING, ligne, trace);
        } catch (...) {
            // Reporting must not end the drain.
        }
    }
}

// ---- bounds ---------------------------------------------------------------------------------------

const std::vector<std::pair<std::string, Bornes>>& _LIMITS() {
    static const std::vector<std::pair<std::string, Bornes>> l = {
        {"kp", {0.0, 5.0}},
        {"ki", {0.0, 2.0}},
        {"kd", {0.0, 2.0}},
        {"max_speed", {0.02, 1.0}},
        {"slew_rate", {0.2, 20.0}},
        {"reactivite", {0.1, 4.0}},
        {"zoom_reactivite", {0.1, 4.0}},
        {"lissage_s", {0.0, 2.0}},
        {"pan_min_deg", {-360.0, 0.0}},
        {"pan_max_deg", {0.0, 360.0}},
        {"tilt_min_deg", {-180.0, 0.0}},
        {"tilt_max_deg", {0.0, 180.0}},
        {"pan_range_deg", {20.0, 720.0}},
        {"tilt_range_deg", {10.0, 360.0}},
        {"pan_zero_deg", {-360.0, 360.0}},
        {"tilt_zero_deg", {-180.0, 180.0}},
    };
    return l;
}

double clamp_param(const std::string& name, const Json& value) {
    Bornes b{-1e9, 1e9};
    for (const auto& [nom, bornes] : _LIMITS())
        if (nom == name) b = bornes;
    const double v = finite_float(value);
    return std::max(std::min(v, b.haut), b.bas);
}

const std::vector<std::string>& ANGLES_AXES() {
    static const std::vector<std::string> a = [] {
        std::vector<std::string> r;
        for (const char* axe : {"pan", "tilt"})
            for (const char* cle : {"min_deg", "zero_deg", "max_deg", "range_deg"})
                r.push_back(std::string(axe) + "_" + cle);
        return r;
    }();
    return a;
}

// ---- tuning ---------------------------------------------------------------------------------------

Json merged_tuning(const Json& actuel, const Json& valeurs) {
    Json t = actuel.is_object() ? actuel : Json::object();
    for (const std::string axe : {"pan", "tilt"}) {
        const bool course = valeurs.contains(axe + "_range_deg");
        const bool bornes = valeurs.contains(axe + "_min_deg") || valeurs.contains(axe + "_max_deg");
        if (course && bornes) throw ErreurValeur("Choisissez une course ou des bornes pour l’axe " + axe);
        if (course) {
            t.erase(axe + "_min_deg");
            t.erase(axe + "_max_deg");
        }
        if (bornes) t.erase(axe + "_range_deg");
    }
    for (auto it = valeurs.begin(); it != valeurs.end(); ++it) t[it.key()] = it.value();
    return t;
}

void update_camera_tuning(const Runtime& runtime, const Json& valeurs, store::CameraStore* cameras) {
    const auto actuel = runtime->tuning.load();
    const Json nouveau = merged_tuning(actuel ? *actuel : Json::object(), valeurs);
    if (!cameras) throw ErreurCle("Caméra absente du carnet : " + std::to_string(runtime->id));
    // Saved first: a value the book refused never reaches the camera.
    const Json bloc = cameras->set_tuning(runtime->id, nouveau);
    runtime->tuning.store(std::make_shared<const Json>(bloc));
    if (runtime->camera.load()) runtime->modifier_camera([&](Json& e) { e["tuning"] = bloc; });
    runtime->apply_tuning();
}

// ---- shared helpers -------------------------------------------------------------------------------

Aides aides_defaut() {
    Aides a;
    a._controllers = [](Application& app) {
        std::vector<std::shared_ptr<control::FramingController>> r;
        for (const auto& [id, rt] : app.runtimes())
            if (auto c = rt->controller.load()) r.push_back(std::move(c));
        return r;
    };
    a._program = [](Application& app) { return app.program_runtime(); };
    a._regle = [](Application& app, const Json& valeurs, const Json& camera_id) {
        Runtime rt;
        if (!camera_id.is_null()) {
            rt = app.runtime(en_entier(camera_id));
        } else {
            rt = app.selected_runtime();
            if (!rt) rt = socle()._program(app);
        }
        if (!rt) throw ErreurValeur(AUCUNE_CAMERA);
        update_camera_tuning(rt, valeurs, app.cameras());
        return rt->name.texte();
    };
    a._autopilot = [](Application& app) { return app.autopilot(); };
    a._suspendre_autopilot = [](Application& app, const std::string& raison) {
        app::Passerelle* p = socle()._autopilot(app);
        if (!p || !p->actif() || p->suspendu()) return;
        p->suspendre(raison);
    };
    a._imaging_en_fond = [](Application& app, const ptz::PorteurFile& img, const std::string& key,
                            std::function<void()> travail, bool urgent) {
        std::weak_ptr<Hub> hub = app.hub();
        ptz::camera_queue(img)->submit(
            key,
            // The job answers the panel whose command left it, as the command would have.
            [hub, travail = std::move(travail), volet = LignesDuVolet::courant()] {
                const LignesDuVolet lignes(volet);
                try {
                    travail();
                } catch (...) {
                    const std::string m = store::url_sans_identifiants(message_erreur(std::current_exception()));
                    log().warning("Réglage image refusé : %s", echapper_controles(m));
                    if (auto h = hub.lock()) h->log("error", "Réglage image refusé : " + tronquer(m, COUPE_REFUS));
                }
            },
            urgent);
    };
    return a;
}

Aides& socle() {
    static Aides a = aides_defaut();
    return a;
}

}  // namespace vistrel::server::commandes
