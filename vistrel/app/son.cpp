// The application's side of the live sound: the serial hardware queue, the source's life cycle,
// the meters, the input probe and the headphone return.
#include "vistrel/app/son.hpp"

#include <chrono>
#include <cmath>

#include "vistrel/app.hpp"
#include "vistrel/app/diffusion_etat.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/clap.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/output/son.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app_streaming"); }

}  // namespace

// Lock order: verrou alone; it is never held while an action runs.
struct CycleAudio::Etat {
    std::mutex verrou;
    std::deque<std::pair<std::string, std::function<void()>>> file;
    bool fil = false;
    // The running worker's end and identity, read by attendre without the lock.
    PointeurPartage<Evenement> fin;
    std::atomic<std::thread::id> fil_id{};
    std::optional<std::string> echec_dit;  // the worker's only

    void vider() {
        fil_id.store(std::this_thread::get_id());
        for (;;) {
            std::pair<std::string, std::function<void()>> item;
            {
                std::lock_guard l(verrou);
                if (file.empty()) {
                    // Cleared under the same lock as the emptiness test: no item is lost.
                    fil = false;
                    fil_id.store(std::thread::id{});
                    if (auto f = fin.exchange(nullptr)) f->set();
                    return;
                }
                item = std::move(file.front());
                file.pop_front();
            }
            std::optional<std::string> erreur;
            try {
                item.second();
            } catch (const std::exception& e) {
                erreur = e.what();
            } catch (...) {
                erreur = "Exception";
            }
            if (!erreur) {
                echec_dit.reset();
                continue;
            }
            const std::string texte = item.first + " : " + tronquer(*erreur, 160);
            if (echec_dit != texte) {
                echec_dit = texte;
                log().warning("Son — %s", texte);
            }
        }
    }
};

CycleAudio::CycleAudio() : e_(std::make_shared<Etat>()) {}

CycleAudio::~CycleAudio() = default;

void CycleAudio::confier(std::string quoi, std::function<void()> action) {
    std::shared_ptr<Etat> e = e_;
    std::lock_guard l(e->verrou);
    e->file.emplace_back(std::move(quoi), std::move(action));
    if (e->fil) return;
    e->fil = true;
    e->fin.store(std::make_shared<Evenement>());
    try {
        // The worker holds the queue: the ordered stop waits for it, nothing else does.
        Fil("audio-cycle", [e] { e->vider(); }, true);
    } catch (...) {
        // The item stays queued for the next hand-over.
        e->fil = false;
        e->fin.store(nullptr);
        throw;
    }
}

bool CycleAudio::attendre(double timeout) const {
    if (e_->fil_id.load() == std::this_thread::get_id()) return false;
    const auto fin = e_->fin.load();
    if (!fin) return true;
    fin->wait_for(std::max(0.0, timeout));
    return e_->fin.load() == nullptr;
}

}  // namespace vistrel::app

// ---- the StreamingActions side of sound ----------------------------------------------------------

namespace vistrel::app {

namespace {

const char* const CLES_SON[] = {"source", "peripherique", "camera", "gain", "retard_ms"};

Json triple(const Json& a) { return Json::array({a["source"], a["peripherique"], a["camera"]}); }

// The saved input the source holds: the chosen one; none, with `defaut` true, when it is the
// default input for "peripherique".
std::optional<std::int64_t> entree_tenue(const Json& a, bool& defaut) {
    defaut = false;
    if (a["source"] != "peripherique") return std::nullopt;
    try {
        if (!a["peripherique"].is_null()) return en_entier(a["peripherique"]);
    } catch (const std::exception&) {
    }
    defaut = true;
    return std::nullopt;
}

// The name the saved choice knows its input by (the tables' name); empty when it knows none.
std::string nom_sauve(const Json& stream_cfg) {
    const Json* a = membre(stream_cfg, "audio");
    const Json* n = a && a->is_object() ? membre(*a, "nom_peripherique") : nullptr;
    return n && n->is_string() ? n->get<std::string>() : std::string();
}

double ou(const Json& d, const char* cle, double defaut) {
    const Json* v = membre(d, cle);
    return v && v->is_number() ? v->get<double>() : defaut;
}

}  // namespace

CycleAudio& StreamingActions::_cycle_audio() { return *_cycle_; }

void StreamingActions::set_audio(const Json& champs) {
    Json a = audio_config(cfg_);
    const Json avant = triple(a);
    const Json retard_avant = a["retard_ms"];
    const std::string nom_avant = nom_sauve(cfg_);
    Json stocke = membre(cfg_, "audio") && cfg_["audio"].is_object() ? cfg_["audio"] : Json::object();
    const Json index_avant = a["peripherique"];
    for (const char* cle : CLES_SON)
        if (const Json* v = membre(champs, cle)) stocke[cle] = *v;
    if (const Json* p = membre(champs, "peripherique")) {
        const Json* donne = membre(champs, "nom_peripherique");
        if (donne && donne->is_string() && !donne->get<std::string>().empty()) {
            // The page's pick, by the name it showed.
            stocke["nom_peripherique"] = *donne;
        } else if (*p != index_avant || nom_avant.empty()) {
            // By its index alone: the input the list last read names there; another index the
            // list names nothing at is named at its first opening. The saved index with its name
            // stays that input, whatever the list now shows there.
            const std::string nom = _nom_entree(*p);
            if (!nom.empty()) stocke["nom_peripherique"] = nom;
            else if (*p != index_avant) stocke.erase("nom_peripherique");
        }
    }
    cfg_["audio"] = stocke;
    a = audio_config(cfg_);
    // Another name at the same index is another input.
    const bool change =
        triple(a) != avant || (a["source"] == "peripherique" && !nom_avant.empty() && nom_sauve(cfg_) != nom_avant);
    _sauver_reglages(!change);
    if (app_) app_->_publier_reglages_diffusion();
    if (!app_) return;
    if (!change) {
        if (auto s = app_->audio.load()) {
            std::optional<double> retard;
            if (a["retard_ms"] != retard_avant) retard = static_cast<double>(a["retard_ms"].get<std::int64_t>()) / 1000.0;
            s->regler(a["gain"].get<double>(), retard);
            // The same input picked again while its stream does not run, or runs in less than
            // it was opened in (back in fewer channels): opened again. A gain or a delay alone
            // never cuts a running sound.
            if (a["source"] != "silence" && (!s->actif() || (membre(champs, "source") && s->amoindrie()))) {
                // An opening of the earlier pick that hangs is given up now, not when the queue
                // reaches this one.
                s->abandonner_ouverture();
                _cycle_audio().confier("ouverture de la source", [s] { s->demarrer(); });
            }
            _appliquer_casque();
        }
        return;
    }
    const bool moniteur = app_->_audio_moniteur;
    if (moniteur) _fermer_sonde();
    _fermer_audio();
    if (a["source"] != "silence") _ouvrir_audio();
    _rebrancher_audio();
    _appliquer_casque();
    _rafraichir_entrees(a);
    if (moniteur) _ouvrir_sonde();
    _dire_son_muet();
}

void StreamingActions::suivre_entree(std::int64_t avant, std::int64_t index, const std::string& nom) {
    if (!app_) return;
    const Json a = audio_config(cfg_);
    bool defaut = false;
    const std::optional<std::int64_t> tenue = entree_tenue(a, defaut);
    if (!tenue || *tenue != avant) return;
    const std::string sauve = nom_sauve(cfg_);
    if (!sauve.empty()) {
        // The saved name is the pick: what stands under another name is another input.
        if (nom != sauve) return;
    } else {
        // Picked by its index alone: the running source stands there, it is the one that moved.
        const auto s = app_->audio.load();
        if (!s) return;
        const Json d = s->decrire();
        if (d.value("source", Json(nullptr)) != "peripherique" || d.value("peripherique", Json(nullptr)) != Json(index))
            return;
    }
    if (index == avant && (nom.empty() || nom == sauve)) return;
    Json stocke = membre(cfg_, "audio") && cfg_["audio"].is_object() ? cfg_["audio"] : Json::object();
    stocke["peripherique"] = index;
    if (!nom.empty()) stocke["nom_peripherique"] = nom;
    cfg_["audio"] = stocke;
    _sauver_reglages();
    app_->_publier_reglages_diffusion();
    _rafraichir_entrees(audio_config(cfg_));
}

void StreamingActions::demarrer_audio() {
    const Json a = audio_config(cfg_);
    // The list asked once the live input's opening is announced and before its helper starts:
    // it takes that helper's tables rather than wait for an initialisation of its own.
    const std::shared_ptr<void> annonce = a["source"] == "peripherique" ? audio::annoncer_ouverture_du_direct() : nullptr;
    _lire_entrees(cfg_);
    if (a["source"] != "silence") _ouvrir_audio();
    _appliquer_casque();
}

void StreamingActions::_ouvrir_audio() {
    if (!app_) return;
    const Json a = audio_config(cfg_);
    auto s = app_->audio.load();
    if (!s) {
        Json copie = a;
        if (a["source"] == "camera") {
            copie["url"] = _url_son_camera(a["camera"]);
            copie["nom_camera"] = _nom_son_camera(a["camera"]);
        }
        // Opened by the name it was saved with, wherever it now stands.
        if (a["source"] == "peripherique") copie["nom_peripherique"] = _nom_source(a);
        const auto& f = app_->fabriques().son;
        s = f ? f(copie) : audio::construire(copie);
        // What befalls the sound on its own (an input lost, then back) goes to the page log, as
        // the sound's lines.
        s->annoncer_par([etat = std::weak_ptr<EtatDirect>(etat_)](const std::string& level, const std::string& texte) {
            if (const auto e = etat.lock()) e->page_son(level, texte);
        });
        // The input found at another index of the machine's tables, or named at its first reading:
        // the saved choice follows, on the control room's thread, unless the operator has chosen since.
        s->suivre_par([hub = std::weak_ptr<server::Hub>(etat_->hub)](std::int64_t avant, std::int64_t index,
                                                                      const std::string& nom) {
            if (const auto h = hub.lock())
                h->push_command(
                    {{"action", "set_audio"}, {"peripherique", index}, {"suivi_de", avant}, {"nom_peripherique", nom}});
        });
        // Published before its hardware opens: readers get silence until then.
        app_->audio.store(s);
    }
    // Its helper goes before those of what is asked after it (the list, the headphones), which
    // would delay the sound on air by a whole initialisation of the library.
    const std::shared_ptr<void> annonce = a["source"] == "peripherique" ? audio::annoncer_ouverture_du_direct() : nullptr;
    _cycle_audio().confier("ouverture de la source", [s, annonce] { s->demarrer(); });
    _appliquer_casque();
}

void StreamingActions::_dire_son_muet() {
    if (!app_) return;
    const auto s = app_->audio.load();
    if (!s) return;
    // After the openings asked before: a live on air, or starting, with a source the held library
    // would not open has a silent sound, said once for that live and that source.
    _cycle_audio().confier("son du direct", [s, etat = etat_, dit = _muet_dit] {
        const auto st = etat->streamer.load();
        const std::optional<std::string> erreur = s->erreur();
        if (!st || (erreur != std::string(audio::SON_TENU) && erreur != std::string(audio::BIBLIOTHEQUE_MUETTE))) return;
        {
            std::lock_guard l(dit->m);
            if (dit->diffuseur.lock() == st && dit->source.lock() == s) return;
            dit->diffuseur = st;
            dit->source = s;
        }
        etat->page_son("warn", "Direct sans son : " + *erreur);
    });
}

void StreamingActions::_fermer_audio() {
    if (!app_) return;
    if (auto s = app_->audio.exchange(nullptr)) {
        // The owner's word wins: what opens for the source left gives up now, so that the queue
        // reaches its closing, and what was asked after, at once.
        s->quitter();
        _cycle_audio().confier("fermeture de la source", [s] { s->arreter(); });
    }
}

void StreamingActions::_rebrancher_audio() {
    if (!app_) return;
    const auto st = etat_->streamer.load();
    if (!st || st->possede_audio()) return;
    const auto s = app_->audio.load();
    st->audio(s ? std::make_shared<output::SonSource>(s) : nullptr);
}

void StreamingActions::_appliquer_casque() {
    if (!app_) return;
    auto casque = app_->_casque.load();
    if (!casque) {
        // Only the control-room thread makes it; the web thread only reads it.
        const auto& f = app_->fabriques().casque;
        casque = f ? f() : std::make_shared<audio::RetourCasque>();
        // The output found at another index of the outputs offered: the saved choice follows, on
        // the control room's thread, unless the operator has chosen since.
        casque->suivre_par([hub = std::weak_ptr<server::Hub>(etat_->hub)](std::int64_t avant, std::int64_t index,
                                                                           const std::string& nom) {
            if (const auto h = hub.lock())
                h->push_command(
                    {{"action", "set_casque"}, {"peripherique", index}, {"nom_peripherique", nom}, {"suivi_de", avant}});
        });
        app_->_casque.store(casque);
    }
    const Json a = audio_config(cfg_);
    casque->configurer(app_->audio.load(), audio::reglages_casque(casque_config(cfg_)),
                       static_cast<double>(a["retard_ms"].get<std::int64_t>()));
}

void StreamingActions::suivre_sortie(std::int64_t avant, std::int64_t index, const std::string& nom) {
    const audio::ReglagesCasque r = audio::reglages_casque(casque_config(cfg_));
    // Unless the operator has picked another output since.
    if (r.peripherique != avant || (!r.nom.empty() && r.nom != nom)) return;
    set_casque(Json{{"peripherique", index}, {"nom_peripherique", nom}});
}

void StreamingActions::set_casque(const Json& champs) {
    Json c = casque_config(cfg_);
    const std::optional<std::int64_t> avant = audio::reglages_casque(c).peripherique;
    for (const char* cle : {"active", "volume", "peripherique"})
        if (const Json* v = membre(champs, cle)) c[cle] = *v;
    // Only a text names an output: anything else, or an empty text, says nothing of the name, and
    // the saved one stays with its index.
    const Json* nom = membre(champs, "nom_peripherique");
    const bool nomme = nom && nom->is_string() && !nom->get_ref<const std::string&>().empty();
    if (nomme) c["nom_peripherique"] = *nom;
    // Another output picked by its index alone: the name of the one before is not its name.
    else if (audio::reglages_casque(c).peripherique != avant) c.erase("nom_peripherique");
    cfg_["casque"] = audio::reglages_casque(c).to_json();
    _sauver_reglages();
    if (app_) app_->_publier_reglages_diffusion();
    _appliquer_casque();
}

namespace {

// The camera the sound settings name, when they name one.
std::optional<std::int64_t> id_camera_son(const Json& camera_id) {
    try {
        if (camera_id.is_null()) return std::nullopt;
        return en_entier(camera_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string StreamingActions::_url_son_camera(const Json& camera_id) const {
    if (!app_) return {};
    const auto choisie = id_camera_son(camera_id);
    if (!choisie) return {};
    const std::int64_t id = *choisie;
    Json source = nullptr;
    if (app_->studio)
        if (const auto rt = app_->studio->runtime(id)) source = rt->source_cfg;
    if (!source.is_object() && app_->cameras)
        if (auto s = app_->cameras->to_source_cfg(id)) source = *s;
    const Json* url = source.is_object() ? membre(source, "url") : nullptr;
    return url && !url->is_null() ? texte_de(*url) : std::string();
}

std::string StreamingActions::_nom_son_camera(const Json& camera_id) const {
    if (!app_) return {};
    const auto choisie = id_camera_son(camera_id);
    if (!choisie) return {};
    const std::int64_t id = *choisie;
    if (app_->studio)
        if (const auto rt = app_->studio->runtime(id)) return rt->name.texte();
    if (app_->cameras)
        if (const auto c = app_->cameras->get(id))
            if (const Json* nom = membre(*c, "name"); nom && nom->is_string()) return nom->get<std::string>();
    return {};
}

namespace {

// The input the settings prefer, when the source is an input.
std::optional<std::int64_t> entree_preferee(const Json& a) {
    if (a["source"] != "peripherique") return std::nullopt;
    try {
        if (!a["peripherique"].is_null()) return en_entier(a["peripherique"]);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// One reading of the inputs: the grouped list and the tables it came from (none from a list the
// application was given); no list while the sound library is held or does not answer, or when that
// reading failed: why, in the operator's words.
struct LectureEntrees {
    std::optional<Json> liste;
    std::optional<audio::TablesAudio> tables;
    std::optional<std::string> erreur;
};

Json en_json(const std::vector<audio::PeripheriqueAudio>& entrees) {
    Json liste = Json::array();
    for (const auto& p : entrees) liste.push_back(p.to_json());
    return liste;
}

LectureEntrees lire_entrees(const std::function<Json(std::optional<std::int64_t>)>& fabrique,
                            std::optional<std::int64_t> preferer) {
    if (fabrique) return {fabrique(preferer), std::nullopt, std::nullopt};
    const auto lues = audio::lire_tables(*audio::backend_portaudio(), nullptr);
    using Issue = audio::LectureTables::Issue;
    if (lues.issue != Issue::lue && lues.issue != Issue::sans_bibliotheque) {
        return {std::nullopt, std::nullopt, lues.raison.empty() ? std::nullopt : std::optional<std::string>(lues.raison)};
    }
    return {en_json(audio::regrouper_tables(lues.tables, preferer, "input")), lues.tables, std::nullopt};
}

}  // namespace

namespace {

// Where the list puts the input named `nom`: at `index` while it has that name there, else the
// first entry of that name; none when the list no longer has it.
std::optional<std::int64_t> index_nomme(const Json& liste, std::int64_t index, const std::string& nom) {
    std::optional<std::int64_t> ailleurs;
    auto voir = [&](const Json& e) {
        const Json* n = membre(e, "nom");
        const Json* x = membre(e, "index");
        if (!n || !n->is_string() || n->get_ref<const std::string&>() != nom || !x || !x->is_number_integer()) return false;
        if (x->get<std::int64_t>() == index) return true;
        if (!ailleurs) ailleurs = x->get<std::int64_t>();
        return false;
    };
    if (!liste.is_array()) return std::nullopt;
    for (const Json& e : liste) {
        if (!e.is_object()) continue;
        if (const Json* v = membre(e, "variantes"); v && v->is_array())
            for (const Json& x : *v)
                if (x.is_object() && voir(x)) return index;
        if (voir(e)) return index;
    }
    return ailleurs;
}

}  // namespace

void StreamingActions::_lire_entrees(const Json& reglages, bool si_perimee) const {
    const std::optional<std::int64_t> preferer = entree_preferee(audio_config(reglages));
    const std::string nom = nom_sauve(reglages);
    const std::shared_ptr<EntreesLues> entrees = entrees_;
    {
        std::lock_guard l(entrees->m);
        if (si_perimee && (entrees->lecture || monotone_s() - entrees->lue_s < ENTREES_FRAICHES_S)) return;
        if (entrees->lecture) {
            // The reading under way may predate what was asked: one more follows it.
            entrees->suivante = std::make_pair(preferer, nom);
            return;
        }
        entrees->lecture = true;
    }
    const std::function<Json(std::optional<std::int64_t>)> f = app_ ? app_->fabriques().entrees : nullptr;
    auto lire = [entrees, f, preferer, nom, hub = std::weak_ptr<server::Hub>(etat_->hub)] {
        for (std::pair<std::optional<std::int64_t>, std::string> choix{preferer, nom};;) {
            const std::optional<std::int64_t> p = choix.first;
            LectureEntrees lue;
            const double debut_s = monotone_s();
            try {
                lue = lire_entrees(f, p);
            } catch (const std::exception&) {
            }
            // The input saved by its name listed at another index: the saved choice follows it, on
            // the control room's thread, unless the operator has chosen since.
            if (lue.liste && p && !choix.second.empty()) {
                const std::optional<std::int64_t> ici = index_nomme(*lue.liste, *p, choix.second);
                if (ici && *ici != *p)
                    if (const auto h = hub.lock())
                        h->push_command({{"action", "set_audio"},
                                         {"peripherique", *ici},
                                         {"suivi_de", *p},
                                         {"nom_peripherique", choix.second}});
            }
            std::lock_guard l(entrees->m);
            // A failed reading keeps the list read before: it says nothing of the inputs.
            if (lue.liste) entrees->liste = std::make_pair(p, *lue.liste);
            if (lue.tables) {
                entrees->tables = std::move(lue.tables);
                entrees->tables_s = debut_s;
            }
            if (lue.liste) {
                entrees->erreur.reset();
                entrees->erreurs_dites.clear();
            } else if (lue.erreur) {
                entrees->erreur = lue.erreur;
                // Once per kind of failure, until a reading succeeds again.
                if (entrees->erreurs_dites.insert(*lue.erreur).second)
                    log().warning("Son : les entrées n'ont pas pu être lues — %s", *lue.erreur);
            }
            entrees->lue_s = monotone_s();
            if (!entrees->suivante) {
                entrees->lecture = false;
                return;
            }
            choix = *entrees->suivante;
            entrees->suivante.reset();
        }
    };
    try {
        // It holds what it touches: it may outlive the application, which never waits for it.
        Fil("audio-entrees", lire, true);
    } catch (const std::exception&) {
        std::lock_guard l(entrees->m);
        entrees->lecture = false;
    }
}

void StreamingActions::_rafraichir_entrees(const Json& a) {
    const std::function<Json(std::optional<std::int64_t>)> f = app_ ? app_->fabriques().entrees : nullptr;
    const std::optional<std::int64_t> preferer = entree_preferee(a);
    if (!f) {
        std::lock_guard l(entrees_->m);
        if (entrees_->tables) {
            entrees_->liste = std::make_pair(preferer, en_json(audio::regrouper_tables(*entrees_->tables, preferer, "input")));
        }
        return;
    }
    // A list the application was given: asked on the sound queue, never on the control room's thread.
    _cycle_audio().confier("liste des entrées", [entrees = entrees_, f, preferer] {
        const std::optional<Json> liste = f(preferer);
        if (!liste) return;
        std::lock_guard l(entrees->m);
        entrees->liste = std::make_pair(preferer, *liste);
    });
}

namespace {

// Whether a device of the list (or one of its entries) has exactly that name.
bool liste_nomme(const Json& liste, const std::string& nom) {
    auto a_le_nom = [&](const Json& e) {
        const Json* n = e.is_object() ? membre(e, "nom") : nullptr;
        return n && n->is_string() && n->get_ref<const std::string&>() == nom;
    };
    if (!liste.is_array()) return false;
    for (const Json& e : liste) {
        if (a_le_nom(e)) return true;
        if (const Json* v = e.is_object() ? membre(e, "variantes") : nullptr; v && v->is_array())
            for (const Json& x : *v)
                if (a_le_nom(x)) return true;
    }
    return false;
}

}  // namespace

bool StreamingActions::nom_connu(bool entree, const std::string& nom) const {
    if (nom.empty()) return false;
    if (entree) {
        if (nom == nom_sauve(cfg_)) return true;
        std::lock_guard l(entrees_->m);
        return entrees_->liste && liste_nomme(entrees_->liste->second, nom);
    }
    const Json c = casque_config(cfg_);
    if (const Json* n = membre(c, "nom_peripherique"); n && n->is_string() && n->get_ref<const std::string&>() == nom)
        return true;
    // The outputs the headphones last offered, as the status shows them: no reading of the devices.
    const auto casque = app_ ? app_->_casque.load() : nullptr;
    if (!casque) return false;
    const Json d = casque->decrire();
    const Json* sorties = membre(d, "sorties");
    return sorties && liste_nomme(*sorties, nom);
}

std::string StreamingActions::_nom_source(const Json& a) const {
    if (a["source"] != "peripherique") return {};
    const std::string nom = nom_sauve(cfg_);
    return nom.empty() ? _nom_entree(a["peripherique"]) : nom;
}

std::string StreamingActions::_nom_entree(const Json& index) const {
    std::optional<std::int64_t> i;
    try {
        if (!index.is_null()) i = en_entier(index);
    } catch (const std::exception&) {
    }
    if (!i) return {};
    std::lock_guard l(entrees_->m);
    if (!entrees_->liste) return {};
    auto nom_de = [&](const Json& e) -> std::optional<std::string> {
        const Json* n = membre(e, "nom");
        const Json* x = membre(e, "index");
        if (n && n->is_string() && x && x->is_number_integer() && x->get<std::int64_t>() == *i) return n->get<std::string>();
        return std::nullopt;
    };
    for (const Json& e : entrees_->liste->second) {
        if (!e.is_object()) continue;
        if (const Json* v = membre(e, "variantes"); v && v->is_array())
            for (const Json& x : *v)
                if (auto n = x.is_object() ? nom_de(x) : std::nullopt) return *n;
        if (auto n = nom_de(e)) return *n;
    }
    return {};
}

bool StreamingActions::_attendre_entrees(double delai_s) const {
    const double fin = monotone_s() + delai_s;
    for (;;) {
        {
            std::lock_guard l(entrees_->m);
            if (!entrees_->lecture) return true;
        }
        if (monotone_s() >= fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Json StreamingActions::_entrees_audio() const {
    std::lock_guard l(entrees_->m);
    return entrees_->liste ? entrees_->liste->second : Json::array();
}

Json StreamingActions::audio_state(const Json& reglages) const {
    Json r = audio_config(reglages);
    // The pick's name beside its index, once known: the page shows it even where another input
    // now stands at that index.
    if (const std::string nom = nom_sauve(reglages); !nom.empty() && !r["peripherique"].is_null())
        r["nom_peripherique"] = nom;
    // The web thread never asks the sound library: the list is the one last read, none before;
    // while the Sound panel is open, an old one is read again in the background.
    r["peripheriques"] = _entrees_audio();
    {
        std::lock_guard l(entrees_->m);
        r["entrees_erreur"] = entrees_->erreur ? Json(*entrees_->erreur) : Json(nullptr);
    }
    if (entrees_->panneau.load()) _lire_entrees(reglages, true);
    const auto s = app_ ? app_->audio.load() : nullptr;
    if (!s) {
        r["actif"] = false;
        r["erreur"] = nullptr;
        return r;
    }
    const Json d = s->decrire();
    for (const char* cle : {"actif", "erreur", "tampon_ms", "jetes", "manques"}) r[cle] = d.value(cle, Json(nullptr));
    for (const char* cle : {"debordements", "corriges", "coupures", "bloc_ms"}) r[cle] = d.value(cle, Json(0));
    const auto st = etat_->streamer.load();
    r["trous"] = st ? st->trous() : 0;
    return r;
}

Json StreamingActions::_audio_vumetres() {
    // The web thread reads the settings the control room published, never the live record.
    const auto vu = app_ ? app_->_stream_cfg_vu.load() : nullptr;
    const Json a = audio_config(vu ? *vu : cfg_);
    const auto sonde = app_ ? app_->_audio_sonde.load() : nullptr;
    const auto s = app_ ? app_->audio.load() : nullptr;
    Json niveaux = Json::object(), refus = Json::object();
    if (sonde) {
        // The inputs as the list last read numbers them: each probed input's level and reason
        // at its name's index, none for an input it no longer lists.
        std::optional<audio::TablesAudio> tables;
        double lues_s = 0.0;
        {
            std::lock_guard l(entrees_->m);
            if (entrees_->tables && entrees_->tables_s > _tables_sonde_s) {
                tables = entrees_->tables;
                lues_s = entrees_->tables_s;
            }
        }
        if (tables) {
            _tables_sonde_s = lues_s;
            sonde->suivre(*tables, lues_s);
        }
        for (const auto& [i, db] : sonde->niveaux()) niveaux[std::to_string(i)] = db;
        for (const auto& [i, t] : sonde->erreurs()) refus[std::to_string(i)] = t;
        // Started while the library did not answer: started again at the pace of the panel's
        // readings, on the sound queue, until it answers and the inputs open.
        if (sonde->muette() && entrees_->panneau.load() && monotone_s() - _sonde_reprise_s >= ENTREES_FRAICHES_S) {
            _sonde_reprise_s = monotone_s();
            try {
                _cycle_audio().confier("reprise de la sonde", [sonde] { sonde->reprendre(); });
            } catch (const std::exception&) {
                // No worker to be had now: the next period asks again.
            }
        }
    }
    Json r = Json::object();
    r["source"] = a["source"];
    // The library held by an input that never answered, or not answering at all: one sentence
    // for the inputs and the choice of a source. Present only then.
    const auto erreur_source = s ? s->erreur() : std::nullopt;
    const bool tenue = (sonde && sonde->tenue()) || erreur_source == std::string(audio::SON_TENU) ||
                       (sonde && sonde->muette()) || erreur_source == std::string(audio::BIBLIOTHEQUE_MUETTE);
    const std::string phrase((sonde && sonde->tenue()) || erreur_source == std::string(audio::SON_TENU)
                                 ? audio::SON_TENU
                                 : audio::BIBLIOTHEQUE_MUETTE);
    if (!s) {
        r["canaux"] = Json::array({-100.0, -100.0});
        r["entree"] = -100.0;
        r["niveaux"] = niveaux;
        r["refus"] = refus;
        r["attendu"] = false;
        r["peripherique"] = a["peripherique"];
        r["erreur"] = nullptr;
        if (tenue) r["tenue"] = phrase;
        return r;
    }
    s->publier_cretes();
    const Json d = s->decrire();
    const Json* canaux = membre(d, "db_canaux");
    r["peripherique"] = a["peripherique"];
    r["canaux"] = canaux && canaux->is_array() && !canaux->empty() ? *canaux : Json::array({-100.0, -100.0});
    r["entree"] = ou(d, "db_entree", -100.0);
    r["crete"] = ou(d, "db_crete", -100.0);
    r["niveaux"] = niveaux;
    r["refus"] = refus;
    r["attendu"] = a["source"] != "silence" && d.value("actif", false);
    r["erreur"] = d.value("erreur", Json(nullptr));
    if (tenue) r["tenue"] = phrase;
    return r;
}

void StreamingActions::audio_monitor(bool actif) {
    if (!app_) return;
    app_->_audio_moniteur = actif;
    entrees_->panneau.store(actif);
    if (actif) {
        _ouvrir_audio();
        _ouvrir_sonde();
        // The panel shows the inputs as they are now.
        _lire_entrees(cfg_);
    } else {
        _fermer_sonde();
    }
}

void StreamingActions::_ouvrir_sonde() {
    if (!app_) return;
    auto sonde = app_->_audio_sonde.load();
    if (!sonde) {
        const auto& f = app_->fabriques().sonde;
        sonde = _sonde_gardee ? std::move(_sonde_gardee) : f ? f() : std::make_shared<audio::SondeEntrees>();
        app_->_audio_sonde.store(sonde);
    }
    // On the sound queue, after the closings asked before it: a device opening may block, the
    // loop never waits for one, and the probe never takes the source's input, left out by its
    // name where the saved index may since stand for another input.
    const Json a = audio_config(cfg_);
    _cycle_audio().confier("ouverture de la sonde", [sonde, a, nom = _nom_source(a), defaut = app_->fabriques().entree_defaut] {
        bool par_defaut = false;
        const std::optional<std::int64_t> tenue = entree_tenue(a, par_defaut);
        if (!par_defaut) return sonde->demarrer(tenue, nom);
        // The default input as the probe's own reading of the tables finds it.
        if (!defaut) return sonde->demarrer_sauf_defaut();
        sonde->demarrer(defaut());
    });
}

void StreamingActions::_fermer_sonde() {
    if (!app_) return;
    // Queued before any later opening of the source: the probe releases its inputs first.
    if (auto s = app_->_audio_sonde.exchange(nullptr)) {
        // What its start still does (a reading of the tables, an opening that hangs) gives up now,
        // so that the queue reaches its closing, and what was asked after, at once.
        s->abandonner();
        _sonde_gardee = s;
        _cycle_audio().confier("fermeture de la sonde", [s] { s->arreter(); });
    }
}

}  // namespace vistrel::app

namespace vistrel {

void VistrelApp::demarrer_audio() { actions_direct().demarrer_audio(); }
void VistrelApp::_rebrancher_audio() { actions_direct()._rebrancher_audio(); }
void VistrelApp::_appliquer_casque() { actions_direct()._appliquer_casque(); }

}  // namespace vistrel

namespace vistrel::app {

void StreamingActions::demarrer_test_clap(const Json& champs) {
    if (!app_) return;
    auto test = app_->test_clap.load();
    if (!test) {
        const auto& f = app_->fabriques().test_clap;
        test = f ? f() : std::make_shared<audio::TestClap>();
        app_->test_clap.store(test);
    }
    // The clap test's lines are the Synchronisation panel's, not the live's.
    const auto dire = [this](const std::string& level, const std::string& texte) {
        if (etat_->hub) etat_->hub->log_volet(server::volets::SYNCHRO, level, texte);
    };
    auto refuser = [&](const std::string& raison) {
        // Through the test, under its lock: a recording under way is left as it is.
        test->refuser(raison);
        dire("error", "Test clap : " + raison);
    };
    std::optional<std::int64_t> camera;
    try {
        const Json* v = membre(champs, "camera_id");
        if (v && !v->is_null()) camera = en_entier(*v);
    } catch (const std::exception&) {
    }
    if (!camera) return refuser("caméra inconnue");
    const auto runtimes = app_->studio ? app_->studio->runtimes() : nullptr;
    if (!runtimes || !runtimes->contient(*camera)) return refuser("cette caméra n'est pas ouverte");
    const auto source = app_->audio.load();
    if (!source) return refuser("aucune source de son ouverte (volet Son)");
    double duree = 5.0;
    try {
        const Json* v = membre(champs, "duree_s");
        if (v && !v->is_null()) duree = en_reel(*v);
    } catch (const std::exception&) {
        duree = 5.0;
    }
    if (std::isnan(duree)) duree = 5.0;
    std::weak_ptr<studio::Studio> regie = app_->studio;
    const std::int64_t id = *camera;
    audio::TestClap::LireImage lire = [regie, id]() -> std::shared_ptr<const std::vector<unsigned char>> {
        const auto s = regie.lock();
        return s ? image_synchro(*s, id) : nullptr;
    };
    if (!test->demarrer(id, duree, std::move(lire), source, 44100)) return;
    dire("info", "Test clap : " + fixe(arrondi_entier(test->duree_s()), 0) +
                     " s d'enregistrement, claquez des mains devant la caméra");
}

}  // namespace vistrel::app
