#include "vistrel/hub/hub.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/lignes_client.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::server {

namespace {

const journal::Logger& log_hub() { return journal::logger("vistrel.server.hub"); }
const journal::Logger& log_regie() { return journal::logger("regie"); }

Json ou_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// A speed member counts as zero when absent or a number equal to 0 (false included);
// null, a text or anything else is not zero.
bool vitesse_nulle(const Json& commande, std::string_view cle) {
    const Json* v = membre(commande, cle);
    if (!v) return true;
    switch (v->type()) {
        case Json::value_t::boolean: return !v->get<bool>();
        case Json::value_t::number_integer: return v->get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return v->get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return v->get<double>() == 0.0;  // -0.0 too; NaN is not
        default: return false;
    }
}

bool texte_egal(const Json* v, std::string_view mot) {
    return v && v->is_string() && v->get_ref<const std::string&>() == mot;
}

// How a lost command is named in the reports: its action, "?" without one.
std::string nom_commande(const Json& commande) {
    const Json* a = membre(commande, "action");
    if (!a) return "?";
    if (a->is_string()) return a->get<std::string>();
    try {
        return texte_de(*a);
    } catch (const std::exception&) {
        return "?";  // a value the writer refuses (invalid UTF-8) must not fail the push
    }
}

// Page-log level to engine-log level.
constexpr std::pair<std::string_view, journal::Niveau> NIVEAUX[] = {
    {"info", journal::Niveau::INFO},
    {"warn", journal::Niveau::WARNING},
    {"error", journal::Niveau::ERROR},
};

// Sleeps longer than any caller's time-out without overflowing the clock's arithmetic.
constexpr double ATTENTE_MAX_S = 1e7;

}  // namespace

// ---------------------------------------------------------------- Telemetry

Json Telemetry::to_dict() const {
    Json d = Json::object();
    d["fps"] = fps;
    d["in_deadzone"] = in_deadzone;
    d["has_target"] = has_target;
    d["target_id"] = ou_null(target_id);
    d["ptz_backend"] = ptz_backend;
    d["ptz_connected"] = ptz_connected;
    d["tracks"] = tracks;
    d["designee"] = ou_null(designee);
    d["designee_nom"] = designee_nom;
    d["tracks_detail"] = tracks_detail;
    d["detail_camera"] = ou_null(detail_camera);
    d["frame_width"] = frame_width;
    d["frame_height"] = frame_height;
    d["status"] = status;
    d["status_message"] = status_message;
    d["source_label"] = source_label;
    d["source_active"] = source_active;
    d["source_pending"] = source_pending;
    d["streaming"] = streaming;
    d["loading"] = loading;
    d["models_ready"] = models_ready;
    d["moteur_perime"] = moteur_perime;
    d["ui_date"] = ui_date;
    d["ambiance"] = ambiance;
    d["studio"] = studio;
    d["autopilot"] = autopilot;
    d["analyse"] = analyse;
    d["visee_detail"] = visee_detail;
    d["fil_detail"] = fil_detail;
    return d;
}

std::string texte_telemetrie(const Telemetry& t) {
    Json d = t.to_dict();
    d.erase("log");  // the page message appends its own "log" member
    // Beside the record, not one of its members.
    d["passe"] = ou_null(t.passe);
    return ecrire_json(d, FormeJson::compacte);
}

CacheTelemetrie::Paire CacheTelemetrie::texte(std::shared_ptr<const Telemetry> record) {
    {
        std::lock_guard l(verrou_);
        if (dernier_.record && dernier_.record == record) return dernier_;
    }
    if (!record) return {};
    // Serialised outside the lock: two callers racing on a new record both write it, once each.
    Paire p{record, std::make_shared<const std::string>(texte_telemetrie(*record))};
    std::lock_guard l(verrou_);
    dernier_ = p;
    return p;
}

Json EntreeJournalPage::to_json() const {
    Json j = Json::object();
    j["t"] = t;
    j["level"] = level;
    j["msg"] = msg;
    j["seq"] = seq;
    if (!volet.empty()) j[volet] = true;
    return j;
}

// ---------------------------------------------------------------- stop orders

bool est_ordre_arret(const Json& c) {
    if (!c.is_object()) return false;
    const Json* action = membre(c, "action");
    if (texte_egal(action, "stop") || texte_egal(action, "divert_stop") || texte_egal(action, "video_stop")) {
        return true;
    }
    if (!texte_egal(action, "camera_ptz")) return false;
    const Json* kind = membre(c, "kind");
    if (texte_egal(kind, "stop")) return true;
    if (!kind || texte_egal(kind, "move")) return vitesse_nulle(c, "pan") && vitesse_nulle(c, "tilt");
    if (texte_egal(kind, "zoom")) return vitesse_nulle(c, "speed");
    return false;  // null or another word
}

// ---------------------------------------------------------------- panels' marks

namespace {
thread_local const LignesDuVolet* volet_courant = nullptr;
}  // namespace

LignesDuVolet::LignesDuVolet(std::string volet) : volet_(std::move(volet)), englobante_(volet_courant) {
    volet_courant = this;
}

LignesDuVolet::~LignesDuVolet() { volet_courant = englobante_; }

const std::string& LignesDuVolet::courant() {
    static const std::string aucun;
    return volet_courant ? volet_courant->volet_ : aucun;
}

// ---------------------------------------------------------------- Hub

Hub::Hub(std::size_t command_queue_size, const Horloge& horloge)
    : capacite_(command_queue_size),
      horloge_(horloge),
      _repetitions(horloge),
      _debit(horloge),
      _telemetry(std::make_shared<const Telemetry>()) {}

void Hub::publish_frame(Jpeg jpeg) {
    Reveil* r;
    {
        std::lock_guard l(_frame_lock);
        _jpeg.swap(jpeg);
        ++_frame_seq;
        r = _reveil_programme.publier() ? &_reveil_programme : nullptr;
    }
    if (r) r->cv.notify_one();
    // The previous picture (now in `jpeg`) is released here, after the lock.
}

ImageHub Hub::latest_frame() const {
    std::lock_guard l(_frame_lock);
    return {_jpeg, _frame_seq};
}

void Hub::publish_camera(std::int64_t camera_id, Jpeg jpeg) {
    std::shared_ptr<Reveil> r;
    {
        std::lock_guard l(_frame_lock);
        ImageHub& slot = _cameras[camera_id];
        slot.jpeg.swap(jpeg);
        ++slot.seq;
        const auto it = _reveils_cameras.find(camera_id);
        if (it != _reveils_cameras.end() && it->second->publier()) r = it->second;
    }
    if (r) r->cv.notify_one();
}

ImageHub Hub::latest_camera(std::int64_t camera_id) const {
    std::lock_guard l(_frame_lock);
    const auto it = _cameras.find(camera_id);
    return it == _cameras.end() ? ImageHub{} : it->second;
}

void Hub::drop_camera(std::int64_t camera_id) {
    ImageHub ancien;
    {
        std::lock_guard l(_frame_lock);
        const auto it = _cameras.find(camera_id);
        if (it != _cameras.end()) {
            ancien = std::move(it->second);
            _cameras.erase(it);
        }
        _spectateurs.erase(CleVue("camera", camera_id));
    }
}

bool Hub::Reveil::publier() {
    ++generation;
    return attentes > 0;
}

// Waking a sleeping thread costs a system call: the producer wakes one waiter of the slot,
// and the first waiter to see a new generation wakes the others, whether it found its
// picture or timed out, so that no sleeping waiter misses a publication.
// The test is inequality, so a slot whose numbering restarted is delivered at once.
template <typename Lire>
ImageHub Hub::attendre(Reveil& r, std::int64_t last_seq, double timeout, Lire&& lire,
                       std::unique_lock<std::mutex>& l) const {
    const auto fin = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::min(timeout, ATTENTE_MAX_S)));
    std::uint64_t vue_gen = r.generation;
    ++r.attentes;
    ImageHub vue;
    bool pret = false;
    for (;;) {
        vue = lire();
        pret = vue.jpeg && vue.seq != last_seq;
        if (pret) break;
        const bool expire = r.cv.wait_until(l, fin) == std::cv_status::timeout;
        if (r.generation != vue_gen) {
            vue_gen = r.generation;
            if (r.relayee != vue_gen) {
                r.relayee = vue_gen;
                l.unlock();
                r.cv.notify_all();
                l.lock();
            }
        }
        if (expire) {
            vue = lire();
            pret = vue.jpeg && vue.seq != last_seq;
            break;
        }
    }
    --r.attentes;
    if (!pret) return {nullptr, last_seq};
    return vue;
}

ImageHub Hub::wait_frame(std::int64_t last_seq, double timeout) const {
    if (!(timeout > 0)) return {nullptr, last_seq};
    std::unique_lock l(_frame_lock);
    return attendre(_reveil_programme, last_seq, timeout, [this] { return ImageHub{_jpeg, _frame_seq}; }, l);
}

ImageHub Hub::wait_camera(std::int64_t camera_id, std::int64_t last_seq, double timeout) const {
    if (!(timeout > 0)) return {nullptr, last_seq};
    std::unique_lock l(_frame_lock);
    auto& place = _reveils_cameras[camera_id];
    if (!place) place = std::make_shared<Reveil>();
    const std::shared_ptr<Reveil> r = place;
    const ImageHub vue = attendre(*r, last_seq, timeout, [this, camera_id] {
        const auto it = _cameras.find(camera_id);
        return it == _cameras.end() ? ImageHub{} : it->second;
    }, l);
    // The last waiter of a camera takes its wake-up away: ids asked for by clients never pile up.
    if (r->attentes == 0) {
        const auto it = _reveils_cameras.find(camera_id);
        if (it != _reveils_cameras.end() && it->second == r) _reveils_cameras.erase(it);
    }
    return vue;
}

void Hub::regarder(const CleVue& cle, std::optional<double> now) {
    std::lock_guard l(_frame_lock);
    _spectateurs[cle] = now ? *now : horloge_.monotone().secondes();
}

bool Hub::regarde(const CleVue& cle, std::optional<double> now) const {
    std::optional<double> marque;
    {
        std::lock_guard l(_frame_lock);
        const auto it = _spectateurs.find(cle);
        if (it != _spectateurs.end()) marque = it->second;
    }
    if (!marque) return false;
    const double t = now ? *now : horloge_.monotone().secondes();
    return t - *marque < SPECTATEUR_S;
}

void Hub::publish_telemetry(std::shared_ptr<const Telemetry> telemetry) {
    telemetrie_publiee_a.store(horloge_.monotone().secondes());
    {
        std::lock_guard l(_state_lock);
        _telemetry.swap(telemetry);
    }
    // The previous record, if this was its last holder, is freed here, outside the lock.
}

std::shared_ptr<const Telemetry> Hub::telemetry() const {
    std::lock_guard l(_state_lock);
    return _telemetry;
}

void Hub::stop() {
    running.store(false);
    std::vector<std::shared_ptr<Reveil>> cameras;
    {
        std::lock_guard l(_frame_lock);
        ++_reveil_programme.generation;
        for (auto& [id, r] : _reveils_cameras) {
            ++r->generation;
            cameras.push_back(r);
        }
    }
    _reveil_programme.cv.notify_all();
    for (auto& r : cameras) r->cv.notify_all();
}

std::int64_t Hub::nouveau_client() { return _clients.fetch_add(1) + 1; }

Hub::GenreArret Hub::genre_arret(const Json& ordre) {
    GenreArret g;
    const Json* action = membre(ordre, "action");
    if (texte_egal(action, "divert_stop")) g.action = GenreArret::DIVERT_STOP;
    if (texte_egal(action, "video_stop")) g.action = GenreArret::VIDEO_STOP;
    if (!texte_egal(action, "camera_ptz")) return g;
    g.action = GenreArret::MOTEURS;
    if (const Json* id = membre(ordre, "camera_id")) {
        try {
            g.camera = en_entier(*id);
        } catch (const std::exception&) {
            // Names no camera: refused when applied, as every other one that names none.
        }
    }
    const Json* kind = membre(ordre, "kind");
    g.moteurs = texte_egal(kind, "zoom")   ? GenreArret::ZOOM
                : texte_egal(kind, "stop") ? GenreArret::TOUS
                                           : GenreArret::DEPLACEMENT;
    return g;
}

bool Hub::plier(std::deque<Commande>& file, Commande& nouvelle, bool& ajouter,
                const std::function<bool(const Commande&)>& pris) {
    using Genre = GenreArret;
    for (const bool en_stop : {false, true}) {
        using Cle = std::pair<Genre::Action, std::optional<std::int64_t>>;
        const auto cle = [en_stop](const Commande& c) -> Cle {
            if (c.genre.action != Genre::MOTEURS) return {c.genre.action, std::nullopt};
            return en_stop ? Cle{Genre::STOP, std::nullopt} : Cle{Genre::MOTEURS, c.genre.camera};
        };
        // What does the work of an older order and a newer one of its kind.
        const auto fondre = [en_stop](Commande& ancien, Commande&& recent) {
            if (en_stop && (ancien.genre.action != Genre::STOP || recent.genre.action != Genre::STOP)) {
                recent.objet = Json{{"action", "stop"}};
                recent.genre = Genre{};
            } else if (recent.genre.action == Genre::MOTEURS && recent.genre.camera &&
                       recent.genre.moteurs != ancien.genre.moteurs) {
                // Not the same motors: the camera's whole stop, so that a zoom stop never
                // becomes a pan stop nor the reverse.
                recent.objet = Json{{"action", "camera_ptz"}, {"camera_id", *recent.genre.camera}, {"kind", "stop"}};
                recent.genre.moteurs = Genre::TOUS;
            }
            ancien = std::move(recent);
        };
        // The kinds met, with where each first arrived: the fold only changes the queue when
        // two orders share one.
        std::vector<std::pair<Cle, std::size_t>> premiers;
        const auto premier = [&premiers](const Cle& k) {
            return std::find_if(premiers.begin(), premiers.end(), [&k](const auto& p) { return p.first == k; });
        };
        std::size_t pris_n = 0;
        for (std::size_t i = 0; i < file.size(); ++i) {
            if (!pris(file[i])) continue;
            ++pris_n;
            if (premier(cle(file[i])) == premiers.end()) premiers.emplace_back(cle(file[i]), i);
        }
        const bool absorbee = pris(nouvelle) && premier(cle(nouvelle)) != premiers.end();
        if (!absorbee && premiers.size() == pris_n) continue;
        std::deque<Commande> pliee;
        std::vector<std::size_t> places(premiers.size());  // each kind's place in `pliee`
        for (std::size_t i = 0; i < file.size(); ++i) {
            if (!pris(file[i])) {
                pliee.push_back(std::move(file[i]));
                continue;
            }
            const auto p = premier(cle(file[i]));
            const auto k = static_cast<std::size_t>(p - premiers.begin());
            if (p->second == i) {
                places[k] = pliee.size();
                pliee.push_back(std::move(file[i]));
            } else {
                fondre(pliee[places[k]], std::move(file[i]));
            }
        }
        if (absorbee) {
            fondre(pliee[places[static_cast<std::size_t>(premier(cle(nouvelle)) - premiers.begin())]], std::move(nouvelle));
            ajouter = false;
        }
        file.swap(pliee);
        return true;
    }
    return false;
}

std::optional<Hub::Commande> Hub::faire_place(Commande& nouvelle, bool& ajouter) {
    // The clients by commands waiting, the new one counted, most first; among equals the newest
    // connection first (the operator's page is usually the oldest).
    std::vector<std::pair<std::int64_t, std::size_t>> charges;
    const auto compter = [&charges](std::int64_t client) {
        const auto n = std::find_if(charges.begin(), charges.end(), [client](const auto& e) { return e.first == client; });
        if (n == charges.end()) charges.emplace_back(client, 1);
        else ++n->second;
    };
    for (const auto& c : _commands) compter(c.client);
    compter(nouvelle.client);
    std::sort(charges.begin(), charges.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });
    for (const auto& charge : charges) {
        const std::int64_t client = charge.first;
        const auto sienne = [client](const Commande& c) { return c.client == client; };
        const auto ordinaire = std::find_if(_commands.begin(), _commands.end(),
                                            [&sienne](const Commande& c) { return sienne(c) && !c.arret; });
        if (ordinaire != _commands.end()) {
            // Its oldest ordinary command.
            Commande perdue = std::move(*ordinaire);
            _commands.erase(ordinaire);
            return perdue;
        }
        if (sienne(nouvelle) && !nouvelle.arret) {
            // Only stop orders of its own waiting: the new ordinary one is given up.
            ajouter = false;
            return std::move(nouvelle);
        }
        // Its stop orders and nothing else: folded, they do the same work in fewer places.
        if (charge.second >= 2 && plier(_commands, nouvelle, ajouter, sienne)) return std::nullopt;
    }
    // Stop orders only, none of a client's own to fold: folded whoever sent them. When even
    // that frees nothing, the queue holds the three kinds that never fold together and its
    // bound is below 3: the new stop order goes beyond it rather than being given up.
    plier(_commands, nouvelle, ajouter, [](const Commande&) { return true; });
    return std::nullopt;
}

void Hub::push_command(const Json& command, std::int64_t client) {
    // The copy and the stop test happen before the lock.
    Commande nouvelle{command, est_ordre_arret(command), client};
    if (nouvelle.arret) nouvelle.genre = genre_arret(nouvelle.objet);
    std::optional<Commande> perdue;
    bool ajouter = true;
    {
        std::lock_guard l(_cmd_lock);
        if (_commands.size() >= capacite_) perdue = faire_place(nouvelle, ajouter);
        if (ajouter) _commands.push_back(std::move(nouvelle));
    }
    if (!perdue) return;
    const std::string nom = nom_commande(perdue->objet);
    signaler(log_hub(), journal::Niveau::WARNING,
             journal::Logger::formater("File de commandes pleine (%d) : « %s » perdue", static_cast<long long>(capacite_), nom),
             "error", "Ordre perdu (« " + nom + " ») : la régie n'arrive plus à suivre", {}, "commande perdue",
             perdue->client);
}

std::deque<Hub::Commande> Hub::prendre_commandes() {
    std::deque<Commande> prises;
    std::lock_guard l(_cmd_lock);
    prises.swap(_commands);
    return prises;
}

std::vector<Json> Hub::drain_commands() {
    std::deque<Commande> prises = prendre_commandes();
    std::vector<Json> v;
    v.reserve(prises.size());
    for (auto& c : prises) v.push_back(std::move(c.objet));
    return v;
}

void Hub::appliquer_commandes(const std::function<void(const Json&)>& appliquer) {
    for (const Commande& c : prendre_commandes()) {
        journal::ClientDesCommandes client(c.client);
        appliquer(c.objet);
    }
}

void Hub::log(const std::string& level, const std::string& message) { ecrire_page(level, message); }

void Hub::log_volet(const std::string& volet, const std::string& level, const std::string& message) {
    ecrire_page(level, message, volet);
}

void Hub::signaler(const journal::Logger& moteur, journal::Niveau niveau, const std::string& ligne,
                   const std::string& level, const std::string& message, const std::string& trace,
                   const std::string& famille, std::int64_t client, const std::string& volet) {
    const auto n = _repetitions.passer(level + '\n' + message + '\n' + moteur.nom() + '\n' + ligne);
    if (!n) return;
    std::uint64_t omises = 0;
    std::optional<journal::LignesDeClient::Exemptes> comptees;
    if (!famille.empty()) {
        const auto o = _debit.passer(famille, *n, client);
        if (!o) return;
        omises = *o;
        // Counted once here, with the family's other lines.
        comptees.emplace();
    }
    moteur.journaliser(niveau, journal::avec_omises(journal::avec_compte(ligne, *n), omises), trace);
    ecrire_page(level, journal::avec_omises(journal::avec_compte(message, *n), omises), volet);
}

std::optional<std::uint64_t> Hub::borner(const std::string& famille, std::int64_t client) {
    return _debit.passer(famille, 1, client);
}

void Hub::ecrire_page(const std::string& level, const std::string& texte, const std::string& volet) {
    // A line a client caused is counted once, for the ring and its engine copy together.
    std::string message = texte;
    if (!journal::LignesDeClient::passer(message)) return;
    journal::LignesDeClient::Exemptes comptee;
    journal::Niveau n = journal::Niveau::INFO;  // any other level text
    for (const auto& [nom, niveau] : NIVEAUX) {
        if (level == nom) n = niveau;
    }
    // Never used as a pattern; escaped so that one page line stays one line, in the engine log
    // and on every page (a text one client sent reaches the others clean).
    std::string ligne = echapper_controles(message);
    log_regie().journaliser(n, ligne);
    EntreeJournalPage e{horloge_.murale(), level, std::move(ligne), 0, volet.empty() ? LignesDuVolet::courant() : volet};
    std::lock_guard l(_log_lock);
    e.seq = ++_log_seq;
    _log.push_back(std::move(e));
    if (_log.size() > TAILLE_JOURNAL) _log.pop_front();
}

std::vector<EntreeJournalPage> Hub::recent_log(std::size_t limit) const {
    std::lock_guard l(_log_lock);
    const std::size_t n = std::min(limit, _log.size());
    return {_log.end() - static_cast<std::ptrdiff_t>(n), _log.end()};
}

LogDepuis Hub::log_depuis(std::int64_t seq) const {
    LogDepuis r;
    std::lock_guard l(_log_lock);
    // Numbers in the ring are consecutive, so the first new entry is found by arithmetic.
    const std::int64_t premier = _log.empty() ? _log_seq + 1 : _log.front().seq;
    const std::int64_t saut = std::max<std::int64_t>(0, seq + 1 - premier);
    if (saut < static_cast<std::int64_t>(_log.size())) {
        r.nouvelles.assign(_log.begin() + static_cast<std::ptrdiff_t>(saut), _log.end());
    }
    r.dernier = _log_seq;
    return r;
}

void Hub::noter_retard_serveur(double retard_s, std::optional<double> now) {
    const double t = now ? *now : horloge_.monotone().secondes();
    std::lock_guard l(_retard_lock);
    _retard_serveur = retard_s;
    _retard_historique.push_back(retard_s);
    if (_retard_historique.size() > TAILLE_HISTORIQUE) _retard_historique.pop_front();
    if (retard_s >= _retard_pic || t - _retard_pic_stamp > RETARD_MEMOIRE_S) {
        _retard_pic = retard_s;
        _retard_pic_stamp = t;
    }
}

double Hub::retard_serveur(std::optional<double> now) const {
    const double t = now ? *now : horloge_.monotone().secondes();
    std::lock_guard l(_retard_lock);
    if (t - _retard_pic_stamp > RETARD_MEMOIRE_S) return _retard_serveur;
    return std::max(_retard_serveur, _retard_pic);
}

double Hub::retard_serveur_pire() const {
    std::lock_guard l(_retard_lock);
    double pire = 0.0;
    for (double r : _retard_historique) pire = std::max(pire, r);
    return pire;
}

}  // namespace vistrel::server
