/*
 * Decides, pass after pass, which camera goes on air and which motor orders leave. Each pass
 * observes the camera on air, gives targets to cameras, runs the shot clock, turns the result into
 * roles, and keeps the roles not yet reached as movements. A movement of a protected camera waits
 * while another camera is sought to take over. A respiration, the diversion that breaks a long
 * shot, is held as shared state and outranks the other roles of its camera. Orders sent, their
 * times and their retries persist between passes, so the passes must share one clock.
 */
#include "vistrel/autopilot/director.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "vistrel/commun/nombres.hpp"

namespace vistrel::autopilot {

namespace {

// Compares one by one from the start, which suits the short lists used here and needs neither an
// order nor a hash on the elements.
template <class C, class K>
bool contient(const C& c, const K& k) {
    return std::find(c.begin(), c.end(), k) != c.end();
}

// The pointer leads into `cameras` and lasts no longer than that map's entry. Null covers both no
// key and an unknown key, so callers need one test.
const EtatCamera* camera_de(const Cameras& cameras, const std::optional<std::string>& cle) {
    if (!cle) return nullptr;
    const auto c = cameras.find(*cle);
    return c != cameras.end() ? &c->second : nullptr;
}

std::shared_ptr<Zone> zone_de(const ZonesParId& zones, std::optional<std::int64_t> id) {
    if (!id) return nullptr;
    const auto z = zones.find(*id);
    return z != zones.end() ? z->second : nullptr;
}

bool niveau_cible(std::string_view niveau) { return niveau == "cibles" || niveau == "reconnaissance"; }

// Whether the zone a camera frames has someone to show: a target on the board whose subject is
// in sight; a held one (subject lost a moment) only for the camera already on air, which keeps
// its shot through the hold. A zone at rest, ripening or held elsewhere shows an empty frame.
bool montre_quelqu_un(const TableCibles& table, std::int64_t zone_id, const std::string& cle,
                      const std::optional<std::string>& antenne) {
    const auto cible = table.cible(zone_id);
    if (!cible) return false;
    if (cible->phase == "confirmee" || cible->phase == "servie" || cible->phase == "attente") return true;
    return cible->phase == "retenue" && antenne == cle;
}

// A role's identifier may be a text, as for a video. Anything but an integer gives no zone, so
// such a role cannot match a camera's target.
std::optional<std::int64_t> zone_du_role(const Role& role) {
    if (role.ident && std::holds_alternative<std::int64_t>(*role.ident)) return std::get<std::int64_t>(*role.ident);
    return std::nullopt;
}

}  // namespace

std::string texte_id(const DivertId& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
    return std::get<std::string>(id);
}

// With a seed the sequence can be replayed. Without one, two draws of the random device are
// combined, the first shifted into the upper 32 bits, to fill a 64-bit seed.
Alea::Alea(std::optional<std::uint64_t> graine)
    : generateur_(graine ? *graine : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}

// `n` must be at least 1: with 0, n - 1 wraps round to the largest value and the index would point
// outside the list.
std::size_t Alea::choice(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(generateur_); }

// A null generator is replaced by an unseeded one, so `alea` can be used without a test. The
// project pointer has no such fallback and must not be null.
Realisateur::Realisateur(std::shared_ptr<Projet> p, std::shared_ptr<Alea> a)
    : projet(std::move(p)), alea(a ? std::move(a) : std::make_shared<Alea>()) {}

// ---------------------------------------------------------------------------------------------
// Lookups

std::string Realisateur::_nom(const Plans& plans, const std::optional<std::string>& cle) {
    // Falls back from the plan's name to the bare key, so a sentence can still name a camera that
    // left the project or was given no name.
    if (!cle) return "personne";
    const auto p = plans.find(*cle);
    if (p != plans.end() && !p->second->nom.empty()) return p->second->nom;
    return *cle;
}

std::string Realisateur::_role(const Plans& plans, const std::string& cle) {
    const auto p = plans.find(cle);
    return p != plans.end() ? p->second->role : "ptz";
}

std::optional<Diversion> Realisateur::_divertissement(const std::optional<DivertId>& divert_id) const {
    if (!divert_id) return std::nullopt;
    // The identifier's type picks the source: a text is looked up among the videos, an integer
    // among the project's diversions. Nothing comes back once the item is gone, which callers use
    // to drop a respiration.
    if (const auto* texte = std::get_if<std::string>(&*divert_id)) {
        for (const auto& v : videos) {
            if (v.id == *texte) return Diversion{v.id, v.name, v.camera_key, v.duree_s};
        }
        return std::nullopt;
    }
    const auto d = projet->divertissement(std::get<std::int64_t>(*divert_id));
    if (!d) return std::nullopt;
    return Diversion{d->id, d->name, d->camera_key, d->duree_s};
}

// These three maps describe one order and are cleared together; a leftover send time or retry
// count would distort the wait of the next order. The rest period after a failure is kept apart
// and survives this.
void Realisateur::_oublier_ordre(const std::string& cle) {
    _ordres.erase(cle);
    _ordres_a.erase(cle);
    _relances.erase(cle);
}

std::pair<double, double> Realisateur::marges(std::optional<double> fondu_s) const {
    // max() keeps 0.0 for a NaN fade: a fade that does not read adds nothing.
    const double fondu = fondu_s ? std::max(0.0, *fondu_s) : _fondu_s;
    const Reglages& r = projet->reglages;
    // A negative margin counts as 0 and the fade is added to both sides: margins of 0.5 s and 0.2
    // s with a fade of 1 s give 1.5 s and 1.2 s.
    return {std::max(0.0, r.marge_entree_s) + fondu, std::max(0.0, r.marge_sortie_s) + fondu};
}

// ---------------------------------------------------------------------------------------------
// The "À suivre" panel

void Realisateur::_maj_suivi(double now, const TableCibles& table, const Cameras& cameras, const Plans& plans,
                             const ZonesParId& zones, const std::optional<std::string>& antenne) {
    // An empty key is treated as nobody on air. When `cam` is set, `antenne` is known to hold a
    // value, which the dereference further down relies on.
    const EtatCamera* cam = antenne && !antenne->empty() ? camera_de(cameras, antenne) : nullptr;
    std::optional<std::string> nom_servie;
    if (cam && cam->etat == "tracking" && cam->cible) {
        if (const auto z = zone_de(zones, cam->cible)) nom_servie = z->name;
    }
    std::vector<Ligne> lignes;
    for (const auto& cible : _toutes(table, zones)) {
        const auto zone = zone_de(zones, cible->zone_id);
        const auto plan = plans.find(cible->camera_key);
        // Being assigned to the camera on air is not enough: that camera must also be framing this
        // very zone, since several zones can share one camera.
        const bool a_lantenne = cam && cible->camera_key == *antenne && cam->cible == cible->zone_id;
        Ligne l = Json::object();
        l["zone_id"] = cible->zone_id;
        l["zone"] = zone ? zone->name : "zone " + std::to_string(cible->zone_id);
        l["camera_key"] = cible->camera_key;
        l["camera"] = plan != plans.end() ? plan->second->nom : cible->camera_key;
        l["rang"] = zone ? zone->rang : RANG_ABSENT;
        l["phase"] = cible->phase;
        l["servie"] = a_lantenne;
        l["moment"] = phrase_du_moment(*cible, zone.get(), now, a_lantenne,
                                       a_lantenne ? std::nullopt : nom_servie, &projet->reglages);
        lignes.push_back(std::move(l));
    }
    // The negation puts the line on air first, as false sorts before true; rank follows. The
    // stable sort leaves equal ranks in the zone identifier order set by _toutes.
    std::stable_sort(lignes.begin(), lignes.end(), [](const Ligne& a, const Ligne& b) {
        return std::pair(!a["servie"].get<bool>(), a["rang"].get<std::int64_t>()) <
               std::pair(!b["servie"].get<bool>(), b["rang"].get<std::int64_t>());
    });
    _suivi = std::move(lignes);
}

// ---------------------------------------------------------------------------------------------
// Programme choice

std::vector<std::string> Realisateur::_niveau(std::string_view niveau, const std::vector<std::string>& dispo,
                                              const Cameras& cameras, const Plans&, const ZonesParId& zones,
                                              const TableCibles& table,
                                              const std::optional<std::string>& antenne) const {
    std::vector<std::string> trouves;
    if (niveau_cible(niveau)) {
        const std::string_view genre = niveau == "cibles" ? "anonyme" : "reconnaissance";
        std::vector<std::pair<std::int64_t, std::string>> paires;
        for (const auto& cle : dispo) {
            // at() throws on an unknown key. It holds here because _meilleure fills `dispo` with
            // cameras it has found in this same map.
            const EtatCamera& cam = cameras.at(cle);
            if (cam.etat != "tracking" || !cam.cible) continue;
            if (!montre_quelqu_un(table, *cam.cible, cle, antenne)) continue;
            const auto zone = zone_de(zones, cam.cible);
            if (zone && zone->kind == genre) paires.emplace_back(zone->rang, cle);
        }
        // Sorted by zone rank, then by camera key, so two zones of equal rank give the same winner
        // on each pass instead of making the programme swing between them.
        std::sort(paires.begin(), paires.end());
        for (auto& [_, cle] : paires) trouves.push_back(std::move(cle));
    } else if (niveau == "divertissement" || niveau == "veille") {
        for (const auto& cle : dispo) {
            // For these two levels the level's name is itself the camera state looked for. A level
            // known to neither branch finds nothing, and the caller moves on to the next.
            if (cameras.at(cle).etat == niveau) trouves.push_back(cle);
        }
    }
    return trouves;
}

std::optional<std::pair<std::string, std::string>> Realisateur::_meilleure(
    const Cameras& cameras, const Plans& plans, const ZonesParId& zones, const TableCibles& table,
    const std::set<std::string>& exclus, bool couverture, const std::optional<std::string>& antenne) const {
    std::vector<std::string> dispo;
    for (const auto& plan : projet->cameras_par_rang()) {
        const std::string& cle = plan->camera_key;
        // A camera with an order still pending is left out, as it may be about to move even if its
        // state does not show it yet.
        if (exclus.count(cle) || _ordres.count(cle)) continue;
        const EtatCamera* cam = camera_de(cameras, cle);
        if (cam && cam->en_ligne && cam->etat != "transition") dispo.push_back(cle);
    }
    if (dispo.empty()) return std::nullopt;
    // The levels are tried in the configured order and the first with a usable camera wins. A
    // lower level is not looked at, however well its cameras rank.
    for (const auto& niveau : projet->reglages.repli) {
        std::vector<std::string> trouves = _niveau(niveau, dispo, cameras, plans, zones, table, antenne);
        if (trouves.empty()) continue;
        if (!niveau_cible(niveau)) {
            // When covering for a camera that must move, fixed cameras come first. Otherwise the
            // camera on air is put in front if it qualifies, which spares a needless cut. Both
            // sorts are stable, so rank still orders the rest.
            if (couverture && projet->reglages.couverture) {
                std::stable_sort(trouves.begin(), trouves.end(), [&](const auto& a, const auto& b) {
                    return (_role(plans, a) != "fixe") < (_role(plans, b) != "fixe");
                });
            } else if (antenne && contient(trouves, *antenne)) {
                std::stable_sort(trouves.begin(), trouves.end(),
                                 [&](const auto& a, const auto& b) { return (a != *antenne) < (b != *antenne); });
            }
        }
        return std::pair{trouves.front(), niveau};
    }
    return std::nullopt;
}

std::pair<std::optional<std::string>, std::string> Realisateur::_programme(
    double now, const Cameras& cameras, const Plans& plans, const ZonesParId& zones,
    const std::optional<std::pair<std::string, std::string>>& choix, bool cede,
    const std::optional<std::string>& antenne, const Roles&) const {
    // A respiration takes the programme once its camera is online, in the diversion state, and the
    // show time has come. Until then the ordinary choice stands. It is passed over when the camera
    // on air must give way, so a real replacement is named.
    if (_respiration && !cede) {
        const auto d = _divertissement(_respiration->divert_id);
        const EtatCamera* cam = camera_de(cameras, _respiration->camera_key);
        if (d && cam && cam->en_ligne && cam->etat == "divertissement" && now >= _respiration->montrer_a) {
            return {_respiration->camera_key, "Respiration : « " + d->name + " »"};
        }
    }
    // No camera means no cut: the caller sends an antenna decision when a target is given, so the
    // current picture stays.
    if (!choix) return {std::nullopt, ""};
    const auto& [cle, niveau] = *choix;
    // Tested before the level, because the reason to report is the forced departure and not what
    // the replacement happens to show.
    if (cede) return {cle, _nom(plans, antenne) + " doit se déplacer : " + _nom(plans, cle) + " prend l'antenne"};
    const EtatCamera* cam = camera_de(cameras, cle);
    if (niveau_cible(niveau) && cam) {
        const auto zone = zone_de(zones, cam->cible);
        return {cle, "« " + (zone ? zone->name : std::string("la cible")) + " » est cadrée par " + _nom(plans, cle)};
    }
    if (niveau == "divertissement") return {cle, "Divertissement sur " + _nom(plans, cle)};
    return {cle, "Rien à suivre : la veille de " + _nom(plans, cle)};
}

// ---------------------------------------------------------------------------------------------
// Shot clock

void Realisateur::_suivre_le_plan(double now, const Cameras& cameras, const std::optional<std::string>& antenne,
                                  const Attributions& attributions, const ZonesParId& zones) {
    // Advances the shot clock, and arms or ends the respiration. It runs before roles are
    // computed, so a respiration armed here gets its camera order in the same pass.
    std::optional<std::int64_t> servie;
    if (const EtatCamera* cam = camera_de(cameras, antenne); cam && cam->etat == "tracking") servie = cam->cible;
    // The clock belongs to the zone shown, not to the camera: passing to another zone, or to none,
    // starts it again from zero.
    if (servie != _plan_zone) {
        _plan_zone = servie;
        _plan_debut = now;
    }

    if (_respiration) {
        const auto d = _divertissement(_respiration->divert_id);
        if (!d) {
            _respiration.reset();
            return;
        }
        // A clip ends through fin_video, when its player says so.
        if (_respiration->camera_key == CLE_VIDEO) return;
        const auto [entree, sortie] = marges();
        if (const EtatCamera* cam = camera_de(cameras, _respiration->camera_key); cam && cam->divert_debut) {
            // If the movement really began later than planned, the show time moves back with it.
            // max() means it can be delayed but not brought forward, and the same start read again
            // on the next pass changes nothing.
            _respiration->montrer_a = std::max(_respiration->montrer_a, *cam->divert_debut + entree);
        }
        const double depart = _respiration->montrer_a - entree;
        // Shown at 100 with margins of 1.5 s and 1 s, a 10 s diversion starts at 98.5 and ends at
        // 107.5, before its movement stops. The second bound leaves at least 0.1 s on screen when
        // the margins exceed the duration.
        const double fin = std::max(depart + std::max(0.1, d->duree_s) - sortie, _respiration->montrer_a + 0.1);
        if (now >= fin) {
            _respiration.reset();
            // Forgetting the zone makes the next pass see a change, so the returning shot gets its
            // full time instead of being broken again at once.
            _plan_zone.reset();
            _plan_debut = now;
        }
        return;
    }

    if (!servie || !zones.count(*servie)) return;
    const double duree = projet->reglages.plan_maximum_s;
    // Written as a negation so that zero, a negative value and NaN all switch the limit off.
    if (!(duree > 0.0)) return;
    const double entree = marges().first;
    // The diversion is chosen early enough for its movement to be under way when shown. With a 30
    // s limit, 5 s of lead and 1.5 s of entry margin, the choice is made at 23.5 s and shown at 30
    // s. The lead cannot exceed the limit.
    const double avance = std::min(std::max(0.0, projet->reglages.avance_divert_s) + entree, duree);
    if (now - _plan_debut < duree - avance) return;
    // This call also records the diversion as played, so it must stay after the tests above.
    // Without a candidate nothing is recorded, and the next pass tries again.
    const auto choisi = _choisir_divertissement(cameras, attributions, antenne);
    if (!choisi) return;
    _respiration = _Respiration{choisi->camera_key, choisi->id, now, std::max(now, _plan_debut + duree)};
}

// ---------------------------------------------------------------------------------------------
// Attribution and roles

std::vector<std::shared_ptr<Cible>> Realisateur::_triees(const TableCibles& table, const ZonesParId& zones) {
    auto liste = table.tableau();
    std::stable_sort(liste.begin(), liste.end(), [&](const auto& a, const auto& b) {
        return realisation::_rang(*a, zones) < realisation::_rang(*b, zones);
    });
    return liste;
}

std::vector<std::shared_ptr<Cible>> Realisateur::_toutes(const TableCibles& table, const ZonesParId& zones) {
    auto liste = table.cibles();
    std::erase_if(liste, [](const auto& c) { return c->phase == "repos"; });
    std::stable_sort(liste.begin(), liste.end(), [&](const auto& a, const auto& b) {
        return realisation::_rang(*a, zones) < realisation::_rang(*b, zones);
    });
    return liste;
}

Attributions Realisateur::_attributions(double now, const TableCibles& table, const Cameras& cameras,
                                        const ZonesParId& zones) const {
    Attributions attributions;
    std::set<std::string> prises;
    // Targets are visited by zone rank, and the first claim on a camera or a person stands. The
    // sort therefore sets the priority, and changing it changes who gets framed.
    for (const auto& cible : _triees(table, zones)) {
        if (!contient(INSCRITES, cible->phase)) continue;
        const auto zone = zone_de(zones, cible->zone_id);
        if (!zone || !zone->enabled) continue;
        const EtatCamera* cam = camera_de(cameras, cible->camera_key);
        if (!cam || !cam->en_ligne) continue;
        // A camera resting after failed orders takes no target until its time has passed, which
        // leaves the person free to be claimed through another camera.
        if (const auto e = _echec_jusqu.find(cible->camera_key); e != _echec_jusqu.end() && e->second > now) continue;
        // A held target keeps its camera if that camera is still framing it; one already turned
        // elsewhere is not called back for a lost subject.
        if (cible->phase == "retenue" && cam->cible != cible->zone_id) continue;
        // Compared as the table's one-person-one-camera rule does, so "Alice" and " alice" are
        // one person and never framed by two cameras.
        if (const std::string identite = identite_normale(zone->identite); !identite.empty()) {
            if (!prises.insert(identite).second) continue;
        }
        // try_emplace leaves an existing entry alone, so a lower-ranked zone of the same camera
        // cannot displace the first one.
        attributions.try_emplace(cible->camera_key, cible);
    }
    return attributions;
}

std::set<std::string> Realisateur::_travaillantes(const Attributions& attributions, const ZonesParId& zones,
                                                  const std::optional<std::string>& antenne) {
    std::set<std::string> travail;
    // The camera on air takes a place before the ranking starts. With a limit of 3, two others may
    // work; if it also has a target, it is still counted once, since this is a set.
    if (antenne && !antenne->empty()) travail.insert(*antenne);
    std::vector<std::tuple<std::pair<std::int64_t, std::int64_t>, std::string>> ordre;
    for (const auto& [cle, cible] : attributions) ordre.emplace_back(realisation::_rang(*cible, zones), cle);
    std::sort(ordre.begin(), ordre.end());
    for (const auto& [_, cle] : ordre) {
        if (travail.size() >= static_cast<std::size_t>(TRAVAILLANTES)) break;
        travail.insert(cle);
    }
    return travail;
}

std::optional<Role> Realisateur::_role_de_repos(const PlanCamera& plan) {
    // A plan without a rest pose gives no role at all, so its camera stays where it is rather than
    // receiving an order with nowhere to go.
    if (plan.veille) return Role::veille();
    return std::nullopt;
}

Roles Realisateur::_roles(const Cameras& cameras, const Plans&, const Attributions& attributions,
                          const ZonesParId& zones, const std::optional<std::string>& antenne) const {
    const auto travail = _travaillantes(attributions, zones, antenne);
    Roles roles;
    for (const auto& plan : projet->cameras) {
        const std::string& cle = plan->camera_key;
        const EtatCamera* cam = camera_de(cameras, cle);
        // Roles go to cameras present and online, which is what allows _mouvements to read their
        // state with at().
        if (!cam || !cam->en_ligne) continue;
        // The order of the branches is the priority: respiration, then framing, then rest. A
        // camera with a target but no working place falls through to rest.
        if (_respiration && _respiration->camera_key == cle) {
            roles.emplace_back(cle, Role::divertissement(_respiration->divert_id));
        } else if (const auto a = attributions.find(cle); a != attributions.end() && travail.count(cle)) {
            roles.emplace_back(cle, Role::cadrer(a->second->zone_id));
        } else if (const auto repos = _role_de_repos(*plan)) {
            roles.emplace_back(cle, *repos);
        }
    }
    return roles;
}

// ---------------------------------------------------------------------------------------------
// Motor orders

bool Realisateur::_atteint(const EtatCamera& cam, const Role& role) {
    const auto e = std::find_if(ETAT_POUR_ROLE.begin(), ETAT_POUR_ROLE.end(),
                                [&](const auto& p) { return p.first == role.kind; });
    if (e == ETAT_POUR_ROLE.end() || cam.etat != e->second) return false;
    // Tracking alone does not satisfy a framing role, because the camera may be on another zone.
    // For the other kinds the state settles it.
    if (role.kind == "cadrer") return cam.cible.has_value() && cam.cible == zone_du_role(role);
    return true;
}

Roles Realisateur::_mouvements(double now, const Cameras& cameras, const Roles& roles) {
    Roles besoins;
    for (const auto& [cle, role] : roles) {
        const EtatCamera& cam = cameras.at(cle);
        if (_atteint(cam, role)) {
            // Arrival closes the order: its retry count disappears, so a later order to the same
            // camera starts with the shortest wait.
            _oublier_ordre(cle);
            continue;
        }
        // An identical order already sent is repeated once it counts as lost, and not while the
        // camera is moving. A different role skips this wait and leaves at once.
        if (const auto o = _ordres.find(cle); o != _ordres.end() && o->second == role) {
            if (cam.etat == "transition" || !_ordre_perdu(now, cle)) continue;
        }
        besoins.emplace_back(cle, role);
    }
    return besoins;
}

bool Realisateur::_ordre_perdu(double now, const std::string& cle) {
    if (const auto e = _echec_jusqu.find(cle); e != _echec_jusqu.end() && e->second > now) return false;
    // An order with no recorded send time starts its clock now, so it gets a full waiting period
    // before being judged lost.
    const double envoi = _ordres_a.try_emplace(cle, now).first->second;
    const auto r = _relances.find(cle);
    const int relances = r != _relances.end() ? r->second : 0;
    // The wait doubles with each retry: one, two, then four times RELANCE_ORDRE_S. It runs from
    // the latest send, since pas() renews the time whenever it sends the order again.
    if (now - envoi < RELANCE_ORDRE_S * std::pow(2.0, relances)) return false;
    // Once the retries are used up the order is dropped and the camera put to rest, during which
    // _attributions gives it no target.
    if (relances >= RELANCES_MAX) {
        _oublier_ordre(cle);
        _echec_jusqu[cle] = now + REPOS_APRES_ECHEC_S;
        return false;
    }
    _relances[cle] = relances + 1;
    return true;
}

void Realisateur::_surveiller_transitions(double now, const Cameras& cameras) {
    for (const auto& [cle, cam] : cameras) {
        // A start time of zero or less is treated as unknown, as it would otherwise make the
        // transition look endless.
        if (cam.etat != "transition" || !(cam.depuis > 0.0)) continue;
        if (now - cam.depuis <= TRANSITION_MAX_S) continue;
        _oublier_ordre(cle);
        // The rest period is set before attributions are computed in the same pass, so a camera
        // stuck in transition loses its target straight away.
        _echec_jusqu[cle] = now + REPOS_APRES_ECHEC_S;
    }
}

Decision Realisateur::_ordre(const std::string& cle, const Role& role, const Plans& plans, const ZonesParId& zones,
                             const std::string& force) const {
    const auto plan = plans.find(cle);
    const std::string ident = role.ident ? texte_id(*role.ident) : "None";
    Decision d;
    d.camera_key = cle;
    if (role.kind == "cadrer") {
        // -1 stands in for a role without a zone, so that the lookup still has an identifier. If
        // no zone answers to it, the reason shows the raw identifier instead of a name.
        const auto zone = zone_de(zones, zone_du_role(role).value_or(-1));
        d.kind = "cadrer";
        d.zone_id = zone_du_role(role);
        d.raison = "« " + (zone ? zone->name : "zone " + ident) + " » a déclenché";
    } else if (role.kind == "divertissement") {
        const auto div = _divertissement(role.ident);
        d.kind = "divertissement";
        d.divert_id = role.ident;
        // The movement starts ahead of its show time by the entry margin: shown at 100 with a
        // margin of 1.5 s, it starts at 98.5 and is already running when the cut comes.
        if (_respiration && _respiration->camera_key == cle) d.demarre_a = _respiration->montrer_a - marges().first;
        d.raison = "Respiration : « " + (div ? div->name : "divertissement " + ident) + " »";
    } else {
        d.kind = "veille";
        if (plan != plans.end()) d.pose = plan->second->veille;
        d.raison = "Retour en veille, zones surveillées";
    }
    // A forced reason replaces the sentence alone; the kind, zone or pose of the order stays as
    // built above.
    if (!force.empty()) d.raison = force;
    return d;
}

// ---------------------------------------------------------------------------------------------
// Diversions

std::optional<std::string> Realisateur::_sentinelle() const {
    // With the setting on, the first camera by rank is reserved for watching, and
    // candidats_divertissement leaves it out of camera diversions.
    if (!projet->reglages.sentinelle) return std::nullopt;
    const auto classees = projet->cameras_par_rang();
    if (classees.empty()) return std::nullopt;
    return classees.front()->camera_key;
}

std::vector<Diversion> Realisateur::candidats_divertissement(const Cameras& cameras,
                                                             const Attributions& attributions,
                                                             const std::optional<std::string>& antenne) const {
    const auto sentinelle = _sentinelle();
    std::vector<Diversion> candidats;
    // These rights were computed by the latest pas(), so a call from outside sees the restrictions
    // of that pass and not fresh ones.
    const Restrictions& droits = _restrictions_divert;
    if (!droits.autorise) return candidats;
    if (!droits.videos_seul) {
        for (const auto& plan : projet->cameras) {
            for (const auto& d : plan->divertissements) {
                // A camera on air, holding a target or standing as sentinel is not borrowed for a
                // diversion, since the movement would be seen or would cost a framing.
                if (!d->jouable() || d->camera_key == antenne || attributions.count(d->camera_key) ||
                    d->camera_key == sentinelle) {
                    continue;
                }
                const EtatCamera* cam = camera_de(cameras, d->camera_key);
                if (!cam || !cam->en_ligne || cam->etat == "transition") continue;
                candidats.push_back({d->id, d->name, d->camera_key, d->duree_s});
            }
        }
        // Sorted so that the order of plans in the project does not matter: a seeded draw picks by
        // index and needs the same list to give the same result.
        std::sort(candidats.begin(), candidats.end(), [](const Diversion& a, const Diversion& b) {
            return std::tie(a.camera_key, a.id) < std::tie(b.camera_key, b.id);
        });
    }
    if (!droits.direct_seul) {
        for (const auto& v : videos) candidats.push_back({v.id, v.name, v.camera_key, v.duree_s});
    }
    return candidats;
}

std::optional<Diversion> Realisateur::_choisir_divertissement(const Cameras& cameras,
                                                              const Attributions& attributions,
                                                              const std::optional<std::string>& antenne) {
    const auto candidats = candidats_divertissement(cameras, attributions, antenne);
    if (candidats.empty()) return std::nullopt;
    std::optional<Diversion> choix;
    if (projet->reglages.choix_divertissement == "circulaire") {
        std::vector<DivertId> ids;
        for (const auto& c : candidats) ids.push_back(c.id);
        // The queue decides which comes next and the candidates decide which can play; the
        // identifier is then matched back to its full entry.
        const auto prochain = _prochain(ids);
        for (const auto& c : candidats) {
            if (c.id == prochain) {
                choix = c;
                break;
            }
        }
        if (!choix) return std::nullopt;
    } else {
        std::vector<Diversion> frais;
        for (const auto& c : candidats) {
            // The latest one played is kept out of the draw. If it is the sole candidate, `frais`
            // is empty and the full list is used, so it plays again rather than nothing.
            if (c.id != _dernier_divert) frais.push_back(c);
        }
        const auto& tirage = frais.empty() ? candidats : frais;
        // Exactly one draw, even over one candidate, so a seed replays the same sequence.
        choix = tirage.at(alea->choice(tirage.size()));
    }
    noter_joue(choix->id);
    return choix;
}

std::vector<DivertId> Realisateur::_ordre_file() const {
    // This sequence, camera diversions first and then videos, serves both the circular choice and
    // the test for a completed round in noter_joue.
    std::vector<DivertId> ordre;
    for (const auto& d : projet->divertissements_par_ordre()) ordre.emplace_back(d->id);
    for (const auto& v : videos) ordre.emplace_back(v.id);
    return ordre;
}

std::optional<DivertId> Realisateur::_prochain(const std::vector<DivertId>& jouables) const {
    auto ordre = _ordre_file();
    if (_dernier_divert) {
        if (const auto i = std::find(ordre.begin(), ordre.end(), *_dernier_divert); i != ordre.end()) {
            // Turns the queue so that it begins after the latest one played: [1, 2, 3] after 2
            // becomes [3, 1, 2], and if 3 cannot play, 1 is taken. The latest one ends up last, so
            // it repeats when nothing else is playable.
            std::rotate(ordre.begin(), i + 1, ordre.end());
        }
    }
    for (const auto& id : ordre) {
        if (contient(jouables, id)) return id;
    }
    return std::nullopt;
}

std::optional<DivertId> Realisateur::divertissement_prochain() const {
    if (projet->reglages.choix_divertissement != "circulaire") return std::nullopt;
    // A preview based on the list of the latest pass. It records nothing, so asking does not move
    // the queue. A random choice cannot be announced, hence the empty answer above.
    return _prochain(_divert_dispo);
}

void Realisateur::noter_joue(const DivertId& ident) {
    _dernier_divert = ident;
    if (!contient(_joues, ident)) _joues.push_back(ident);
    const auto tout = _ordre_file();
    // Once each entry of the queue has been played the list is emptied and a new round begins. The
    // test for an empty queue is needed because all_of is true over nothing.
    if (!tout.empty() && std::all_of(tout.begin(), tout.end(), [&](const DivertId& id) { return contient(_joues, id); })) {
        _joues.clear();
    }
}

void Realisateur::fin_video(double now) {
    _respiration.reset();
    _plan_zone.reset();
    _plan_debut = now;
    // The end of a clip counts as a cut, so the camera shown next is held for the minimum shot
    // time before another change.
    _derniere_bascule = now;
}

// Arms the favourite diversion when no camera can take the programme. A respiration already under
// way is left alone, so repeated calls do not push its show time back.
void Realisateur::_secours(double now, const std::optional<std::string>&) {
    if (_respiration) return;
    const auto favori = projet->divertissement_favori();
    // The favourite must be among this pass's playable diversions, so pas() has to fill that list
    // before calling here.
    if (!favori || !contient(_divert_dispo, DivertId(favori->id))) {
        _secours_en_cours = false;
        return;
    }
    const double avance = std::max(0.0, projet->reglages.avance_divert_s) + marges().first;
    _respiration = _Respiration{favori->camera_key, favori->id, now, now + avance};
    noter_joue(favori->id);
    _secours_en_cours = true;
}

// ---------------------------------------------------------------------------------------------
// Board phrases

namespace realisation {

std::int64_t _entier(double valeur) {
    // NaN, infinities, zero and negative values all give 0, so a clock that runs backwards cannot
    // put a negative duration on the board.
    if (!std::isfinite(valeur) || !(valeur > 0.0)) return 0;
    // Just below 2^63, about 9.223e18: converting a double beyond the integer's range is
    // undefined, so the value is capped first.
    if (valeur >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(valeur));
}

std::int64_t _reste(double valeur) {
    if (!std::isfinite(valeur)) return 0;
    // Rounds up so that the countdown does not show 0 while time remains: 2.3 gives 3. The tiny
    // subtraction absorbs rounding noise, so 3.0000000001 gives 3 and not 4.
    return _entier(std::ceil(valeur - 1e-9));
}

std::string _suivie(const Cible& cible, double now) {
    const double debut = cible.servie_depuis.value_or(cible.depuis);
    return "Suivie depuis " + std::to_string(_entier(now - debut)) + " s";
}

std::string _prete(const std::optional<std::string>& zone_servie) {
    if (zone_servie && !zone_servie->empty()) return "Prête — la caméra sert « " + *zone_servie + " »";
    return "Prête";
}

// The zone identifier follows the rank, so two targets of equal rank keep a fixed order. A target
// whose zone is no longer in the project takes RANG_ABSENT.
std::pair<std::int64_t, std::int64_t> _rang(const Cible& cible, const ZonesParId& zones) {
    const auto z = zones.find(cible.zone_id);
    return {z != zones.end() ? z->second->rang : RANG_ABSENT, cible.zone_id};
}

}  // namespace realisation

std::string phrase_du_moment(const Cible& cible, const Zone*, double now, bool a_lantenne,
                             const std::optional<std::string>& zone_servie, const Reglages* reglages) {
    const Reglages defauts;
    // Without settings the default ones supply the hold time, so the countdown below can still be
    // worked out.
    const Reglages& r = reglages ? *reglages : defauts;
    const std::string& phase = cible.phase;
    if (phase == "occupee") return "Quelqu'un est là…";
    if (phase == "confirmee") return a_lantenne ? realisation::_suivie(cible, now) : "Déclenchée";
    // The same phase reads differently on and off air: on air it counts the seconds followed, off
    // air it says the target is ready and may name the zone being served.
    if (phase == "servie") return a_lantenne ? realisation::_suivie(cible, now) : realisation::_prete(zone_servie);
    if (phase == "attente") return realisation::_prete(zone_servie);
    if (phase == "retenue") {
        // With a hold of 5 s begun 1.2 s ago, 3.8 s remain and 4 is shown. Past the end the result
        // stays at 0.
        return "Partie — on l'attend " + std::to_string(realisation::_reste(r.sortie_s - (now - cible.depuis))) + " s";
    }
    return "Au repos";
}

}  // namespace vistrel::autopilot

namespace vistrel::autopilot {

// ---------------------------------------------------------------------------------------------
// Suspension, resumption, forgetting

std::vector<Decision> Realisateur::suspendre(double, const std::string& raison) {
    std::vector<Decision> arrets;
    // One stop goes to each camera that pas() has sent an order to since the last suspension. The
    // set is emptied afterwards, so a second call returns no stops.
    for (const auto& cle : _tenues) {
        Decision d;
        d.kind = "arret";
        d.camera_key = cle;
        // Cutting the set-points is not enough: a moving camera runs on to its end stop.
        d.raison = raison.empty() ? "Geste manuel : arrêt franc des moteurs" : raison;
        arrets.push_back(std::move(d));
    }
    _suspendu = true;
    _raison_suspension = raison;
    _tenues.clear();
    // Orders are forgotten along with their times, so after resumption each role not yet reached
    // is sent as a new order instead of waiting as a pending one.
    _ordres.clear();
    _ordres_a.clear();
    _relances.clear();
    _respiration.reset();
    _antenne_demandee.reset();
    return arrets;
}

void Realisateur::reprendre(double now) {
    _suspendu = false;
    _raison_suspension.clear();
    // The next pass then adopts whatever is on air as its starting point. Otherwise a cut made by
    // hand during the suspension would be taken for a fresh change.
    _antenne_connue = false;
    _derniere_bascule = now;
    _plan_zone.reset();
    _plan_debut = now;
    // Cameras put to rest after failures become available again at once; suspending alone does not
    // lift those rests.
    _echec_jusqu.clear();
}

void Realisateur::oublier(const std::set<std::int64_t>& zones, const std::set<DivertId>& divertissements) {
    if (_plan_zone && zones.count(*_plan_zone)) _plan_zone.reset();
    if (_respiration && divertissements.count(_respiration->divert_id)) _respiration.reset();
    for (auto it = _ordres.begin(); it != _ordres.end();) {
        const Role& role = it->second;
        // A zone and a diversion may carry the same number, so the role's kind must be checked
        // before its identifier is compared with either set.
        const bool efface = role.ident && ((role.kind == "cadrer" && std::holds_alternative<std::int64_t>(*role.ident) &&
                                            zones.count(std::get<std::int64_t>(*role.ident))) ||
                                           (role.kind == "divertissement" && divertissements.count(*role.ident)));
        // The key is copied and the iterator moved on first, because erasing the entry invalidates
        // both the iterator on it and the key stored inside.
        const std::string cle = it->first;
        ++it;
        if (efface) _oublier_ordre(cle);
    }
    const auto supprime = [&](const DivertId& id) { return divertissements.count(id) > 0; };
    std::erase_if(_divert_dispo, supprime);
    std::erase_if(_joues, supprime);
    if (_dernier_divert && supprime(*_dernier_divert)) _dernier_divert.reset();
    // The board is otherwise rebuilt at the end of a pass; removing the lines here keeps a deleted
    // zone from being shown until then.
    std::erase_if(_suivi, [&](const Ligne& l) { return zones.count(l["zone_id"].get<std::int64_t>()) > 0; });
}

void Realisateur::retirer_camera(const std::string& cle, const std::set<std::int64_t>& zones,
                                 const std::set<DivertId>& divertissements) {
    // Taken out of the held set, the camera no longer receives a stop order from a later
    // suspension.
    _tenues.erase(cle);
    _oublier_ordre(cle);
    _echec_jusqu.erase(cle);
    // Any of these may still name the removed camera; left in place, it could be protected during
    // a fade or awaited as a requested change.
    for (auto* champ : {&_antenne_vue, &_antenne_avant, &_antenne_demandee}) {
        if (*champ == cle) champ->reset();
    }
    if (_respiration && _respiration->camera_key == cle) _respiration.reset();
    oublier(zones, divertissements);
    std::erase_if(_suivi, [&](const Ligne& l) { return l["camera_key"] == cle; });
}

// ---------------------------------------------------------------------------------------------
// The decision pass

void Realisateur::_observer_antenne(double now, const std::optional<std::string>& antenne) {
    if (!_antenne_connue) {
        _antenne_connue = true;
        _antenne_vue = antenne;
        // The first camera seen on air starts its minimum shot now. With nobody on air there is no
        // clock, and _peut_couper lets the first cut through.
        _derniere_bascule = antenne ? std::optional<double>(now) : std::nullopt;
        return;
    }
    if (antenne == _antenne_vue) return;
    // The previous camera is kept for _protegees, which needs to know who is fading out.
    _antenne_avant = _antenne_vue;
    _antenne_vue = antenne;
    // A change the director asked for keeps the clock its request started.
    if (antenne != _antenne_demandee) _derniere_bascule = now;
    // Any change of camera closes the pending request, even when someone else chose another
    // camera.
    _antenne_demandee.reset();
}

std::set<std::string> Realisateur::_protegees(const std::optional<std::string>& antenne, bool en_fondu) const {
    std::set<std::string> protegees;
    // Without the lock no camera is protected, so the one on air may be moved like the others.
    if (!projet->reglages.verrou_antenne) return protegees;
    if (antenne && !antenne->empty()) protegees.insert(*antenne);
    // During a fade the outgoing camera is still seen.
    if (en_fondu && _antenne_avant && !_antenne_avant->empty()) protegees.insert(*_antenne_avant);
    return protegees;
}

bool Realisateur::_peut_couper(double now, const std::optional<std::string>& antenne) const {
    // With nobody on air, or no cut on record, there is no shot to preserve and the cut may go at
    // once.
    if (!antenne || !_derniere_bascule) return true;
    return now - *_derniere_bascule >= std::max(0.0, projet->reglages.plan_minimum_s);
}

std::vector<Decision> Realisateur::pas(double now, const TableCibles& table, const Cameras& cameras,
                                       const std::optional<std::string>& antenne, bool en_fondu, double fondu_s) {
    if (_suspendu) return {};
    // Set first because marges(), called without an argument later in the pass, reads this value.
    _fondu_s = std::max(0.0, fondu_s);
    _observer_antenne(now, antenne);
    Plans plans;
    ZonesParId zones;
    for (const auto& plan : projet->cameras) {
        plans.insert_or_assign(plan->camera_key, plan);
        for (const auto& z : plan->zones) zones.insert_or_assign(z->id, z);
    }
    _surveiller_transitions(now, cameras);
    const Attributions attributions = _attributions(now, table, cameras, zones);
    // The rights come first, since the candidates depend on them; the playable list built from
    // both must then be ready before the shot clock and the clip test below.
    _restrictions_divert = restrictions(*projet, table, camera_de(cameras, antenne));
    _divert_dispo.clear();
    for (const auto& d : candidats_divertissement(cameras, attributions, antenne)) _divert_dispo.push_back(d.id);
    _suivre_le_plan(now, cameras, antenne, attributions, zones);

    if (_respiration && _respiration->camera_key == CLE_VIDEO) {
        // A clip that is no longer playable, for instance switched off or barred by the current
        // restrictions, is ended here and the pass goes on with the cameras.
        if (!contient(_divert_dispo, _respiration->divert_id)) {
            fin_video(now);
        } else {
            // A clip takes the programme alone: no camera order leaves meanwhile.
            if (now < _respiration->montrer_a || en_fondu) return {};
            Decision video;
            video.kind = "video";
            video.camera_key = std::string(CLE_VIDEO);
            video.divert_id = _respiration->divert_id;
            // The same decision is returned on each pass while the clip lasts; the clock does not
            // end it, fin_video does.
            return {video};
        }
    }

    const Roles roles = _roles(cameras, plans, attributions, zones, antenne);
    const Roles mouvements = _mouvements(now, cameras, roles);
    std::vector<Decision> decisions;
    const auto protegees = _protegees(antenne, en_fondu);
    Roles bloquees, partantes;
    // Blocked movements are not recorded as sent, so they come up again on later passes and leave
    // once their camera is no longer protected.
    for (const auto& m : mouvements) (protegees.count(m.first) ? bloquees : partantes).push_back(m);
    std::map<std::string, std::string> forcees;
    bool cede = antenne && std::any_of(bloquees.begin(), bloquees.end(), [&](const auto& m) { return m.first == *antenne; });
    std::set<std::string> exclus;
    // Cameras about to move are kept out of the choice; otherwise the programme could cut to a
    // picture just as it starts to swing away.
    for (const auto& m : partantes) exclus.insert(m.first);
    if (cede) exclus.insert(*antenne);
    const auto choix = _meilleure(cameras, plans, zones, table, exclus, cede, antenne);
    // Roles were computed above, so a respiration armed here gives its camera an order from the
    // next pass on.
    if (!choix) _secours(now, antenne);
    if (cede && !choix) {
        // Nobody can take over: the camera on air moves in sight, and the orders leave in rest order.
        for (auto it = bloquees.begin(); it != bloquees.end();) {
            if (it->first != *antenne) {
                ++it;
                continue;
            }
            partantes.push_back(*it);
            forcees[*antenne] = "Aucune autre caméra diffusable : le déplacement se verra à l'antenne";
            it = bloquees.erase(it);
        }
        cede = false;
        std::map<std::string, std::size_t> rang;
        const auto classees = projet->cameras_par_rang();
        // try_emplace keeps the first, and so the best, position should a key appear twice.
        // Cameras outside the ranking take RANG_ABSENT.
        for (std::size_t i = 0; i < classees.size(); ++i) rang.try_emplace(classees[i]->camera_key, i);
        const auto rang_de = [&](const std::string& cle) {
            const auto r = rang.find(cle);
            return r != rang.end() ? r->second : std::size_t{RANG_ABSENT};
        };
        std::stable_sort(partantes.begin(), partantes.end(),
                         [&](const auto& a, const auto& b) { return rang_de(a.first) < rang_de(b.first); });
    }
    const auto [vise, raison] = _programme(now, cameras, plans, zones, choix, cede, antenne, bloquees);
    // A cut needs a new target, no fade in progress and the minimum shot time served. The last
    // test keeps a request from being repeated while the switch has not yet answered, up to
    // DELAI_DEMANDE_S.
    if (vise && vise != antenne && !en_fondu && _peut_couper(now, antenne) &&
        !(vise == _antenne_demandee && now - _demande_a < DELAI_DEMANDE_S)) {
        Decision coupe;
        coupe.kind = "antenne";
        coupe.camera_key = *vise;
        coupe.raison = raison;
        decisions.push_back(std::move(coupe));
        _antenne_demandee = vise;
        _demande_a = now;
        // The minimum shot runs from the request; _observer_antenne leaves this time alone when
        // the requested camera does appear on air.
        _derniere_bascule = now;
    }
    for (const auto& [cle, role] : partantes) {
        const auto f = forcees.find(cle);
        decisions.push_back(_ordre(cle, role, plans, zones, f != forcees.end() ? f->second : ""));
        // The retry count is cleared for a new role and kept for a repeated one. Clearing it each
        // time would keep _ordre_perdu from ever reaching its limit.
        if (const auto o = _ordres.find(cle); o == _ordres.end() || !(o->second == role)) _relances.erase(cle);
        _ordres[cle] = role;
        _ordres_a[cle] = now;
        _tenues.insert(cle);
    }
    _maj_suivi(now, table, cameras, plans, zones, antenne);
    return decisions;
}

// ---------------------------------------------------------------------------------------------
// The shot clock as shown

Json Realisateur::plan_courant(double now) const {
    Json plan = Json::object();
    // Without a timed zone the same members are still filled in, with zeros and nulls, so a reader
    // finds one shape in both cases.
    if (!_plan_zone) {
        plan["zone_id"] = nullptr;
        plan["depuis_s"] = 0.0;
        plan["maximum_s"] = 0.0;
        plan["restant_s"] = nullptr;
        plan["divertissement"] = nullptr;
        plan["blocage"] = "";
        return plan;
    }
    const double maximum = projet->reglages.plan_maximum_s;
    const double depuis = std::max(0.0, now - _plan_debut);
    const auto d = _respiration ? _divertissement(_respiration->divert_id) : std::nullopt;
    plan["zone_id"] = *_plan_zone;
    plan["depuis_s"] = arrondi(depuis, 1);
    plan["maximum_s"] = arrondi(maximum, 1);
    // Null means no limit, which differs from 0, a limit already reached. With a limit of 30 s and
    // 12.34 s elapsed, the plan shows 12.3 elapsed and 17.7 remaining.
    plan["restant_s"] = maximum > 0.0 ? Json(arrondi(std::max(0.0, maximum - depuis), 1)) : Json();
    plan["divertissement"] = d ? Json(d->name) : Json();
    plan["blocage"] = _blocage_respiration(now, maximum, depuis);
    return plan;
}

std::string Realisateur::_blocage_respiration(double, double maximum, double depuis) const {
    // An empty text means there is nothing to explain: no limit applies, or a diversion is already
    // on its way.
    if (!(maximum > 0.0) || _respiration) return "";
    const double avance = std::min(std::max(0.0, projet->reglages.avance_divert_s), maximum);
    // The lead time alone: never explained before a respiration could have been armed.
    if (depuis < maximum - avance) return "";
    if (!_divert_dispo.empty()) return "";
    // The causes are tested from the widest to the narrowest, since a full ban also empties the
    // list and must be named before a lack of cameras.
    if (!_restrictions_divert.autorise) return "Divertissements interdits par la zone ou la personne du plan courant.";
    if (_restrictions_divert.direct_seul) return "Uniquement en direct : aucun mouvement de caméra disponible.";
    // Counts what is defined, playable or not, to tell a project with no diversions from one whose
    // diversions are all unavailable at the moment.
    std::size_t total = videos.size();
    for (const auto& plan : projet->cameras) total += plan->divertissements.size();
    if (total == 0) {
        return "Aucun divertissement n'est défini : le plan ne peut pas être rompu, il durera tant que la zone est tenue.";
    }
    return "Aucun divertissement jouable : caméras indisponibles (à l'antenne, occupées, hors ligne ou en déplacement), "
           "et aucune vidéo activée disponible.";
}

}  // namespace vistrel::autopilot
