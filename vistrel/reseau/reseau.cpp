/*
 * Measures the traffic of each network port, relates it to the link speed and shapes the result as
 * JSON. Byte counters and port states come from lire_compteurs, Debits turns successive counters
 * into rates, and publier joins the two with the labels and Wi-Fi marks supplied by Prises. Slow
 * answers are cached in Prises: port labels are read in the calling thread, while the Mac Wi-Fi
 * rate is read by a background thread and callers get the last known value. A port's rate stays at
 * zero until Debits has two samples of it.
 */
#include "vistrel/reseau/reseau.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::reseau {

namespace fs = std::filesystem;

namespace {

// Any age counted from minus infinity is infinite, so the first request finds the cache expired
// even if the monotonic clock starts near zero.
constexpr double JAMAIS = -std::numeric_limits<double>::infinity();

const std::vector<std::string> OUTIL_PORTS = {"/usr/sbin/networksetup", "-listallhardwareports"};
const std::vector<std::string> OUTIL_WIFI = {"/usr/sbin/system_profiler", "SPAirPortDataType", "-json"};

// "Label: value" with the label at the start of the line: the value stripped, else nothing.
std::optional<std::string> apres(std::string_view ligne, std::string_view etiquette) {
    if (ligne.substr(0, etiquette.size()) != etiquette) return std::nullopt;
    // The labels passed in this file contain the colon themselves, so once the prefix matches the
    // search cannot fail.
    const auto deux_points = ligne.find(':');
    return nettoyer(std::string(ligne.substr(deux_points + 1)));
}

// The elements of a list member: none when it is absent or empty, an error when it is
// something else than a list.
const Json& elements(const Json& objet, std::string_view cle) {
    // Callers receive a reference, so the empty list has to outlive the call; hence the static.
    static const Json aucun = Json::array();
    const Json* v = membre(objet, cle);
    if (!v || !vrai(*v)) return aucun;
    if (!v->is_array()) throw ErreurType(std::string(cle) + " : liste attendue, " + nom_genre(*v) + " reçu");
    return *v;
}

}  // namespace

// Pairs each label with the device line that follows it: "Hardware Port: Wi-Fi" and then "Device:
// en0" give ports["en0"] = "Wi-Fi". Other lines in between are passed over without losing the
// pending label.
Ports analyser_ports(std::string_view texte) {
    Ports ports;
    std::optional<std::string> en_attente;
    std::size_t debut = 0;
    while (debut <= texte.size()) {
        std::size_t fin = texte.find_first_of("\r\n", debut);
        if (fin == std::string_view::npos) fin = texte.size();
        const std::string ligne = nettoyer(std::string(texte.substr(debut, fin - debut)));
        if (auto port = apres(ligne, "Hardware Port:")) {
            en_attente = port->empty() ? std::nullopt : std::move(port);
        } else if (auto carte = en_attente ? apres(ligne, "Device:") : std::nullopt) {
            if (!carte->empty()) ports[*carte] = *en_attente;
            // The label is used up even when the device is empty, so a later device line without a
            // label of its own cannot inherit it.
            en_attente.reset();
        }
        if (fin == texte.size()) break;
        // A carriage return followed by a line feed is one line end and is skipped as a pair;
        // either one alone also ends a line.
        debut = fin + (texte[fin] == '\r' && fin + 1 < texte.size() && texte[fin + 1] == '\n' ? 2 : 1);
    }
    return ports;
}

std::optional<double> analyser_debit_wifi(std::string_view donnees) {
    // Parsing without exceptions makes a text that is not JSON return nothing, whereas a wrong
    // type deeper in the document throws. The difference matters to _lire_debit_wifi, which clears
    // the stored rate in the first case and keeps it in the second.
    const Json doc = Json::parse(donnees.begin(), donnees.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    for (const Json& bloc : elements(doc, "SPAirPortDataType")) {
        if (!bloc.is_object()) throw ErreurType("bloc Wi-Fi : dictionnaire attendu, " + nom_genre(bloc) + " reçu");
        for (const Json& carte : elements(bloc, "spairport_airport_interfaces")) {
            if (!carte.is_object()) throw ErreurType("carte Wi-Fi : dictionnaire attendu, " + nom_genre(carte) + " reçu");
            const Json* reseau = membre(carte, "spairport_current_network_information");
            if (!reseau || !vrai(*reseau)) continue;
            if (!reseau->is_object())
                throw ErreurType("réseau Wi-Fi : dictionnaire attendu, " + nom_genre(*reseau) + " reçu");
            const Json* debit = membre(*reseau, "spairport_network_rate");
            double mbps = 0.0;
            if (!debit) continue;
            if (debit->is_number()) mbps = debit->get<double>();
            else if (!debit->is_string() || !lire_decimal(nettoyer(debit->get<std::string>()), mbps)) continue;
            // The first positive rate wins, and a zero one lets the search go on to the next card.
            if (mbps > 0.0) return mbps;
        }
    }
    return std::nullopt;
}

std::optional<double> repere_mbps(bool wifi, std::optional<double> vitesse_liaison) {
    // Written as a negated comparison so that NaN is refused along with zero and negative speeds.
    if (!vitesse_liaison || !(*vitesse_liaison > 0.0)) return std::nullopt;
    return *vitesse_liaison * (wifi ? PART_WIFI_TENUE : 1.0);
}

// A timeout and an Erreur both become "no output", so callers have a single failure case to
// handle.
ExecuteurOutil executeur_systeme() {
    return [](const std::vector<std::string>& arguments, double delai_s) -> std::optional<std::string> {
        try {
            auto r = executer_commande(arguments, delai_s);
            if (r.delai_depasse) return std::nullopt;
            return std::move(r.sortie);
        } catch (const Erreur&) {
            return std::nullopt;
        }
    };
}

struct Prises::Ports_ {
    std::mutex verrou;  // the only lock here; never held while the tool runs
    std::shared_ptr<const Ports> ports = std::make_shared<const Ports>();
    double lus_a = JAMAIS;
};

// Held through a shared pointer, so the reader thread can still write here after the Prises object
// that started it is gone.
struct Prises::Wifi {
    mutable std::mutex m;  // a few reads and writes of the fields below, nothing else
    std::optional<double> mbps;
    double lu_a = JAMAIS;
    bool fil = false;
    std::atomic<bool> erreur_signalee{false};
};

Ports cartes_wifi(const fs::path& cartes) {
    std::vector<std::string> wifi;
    std::error_code ec;
    // With the error code version, a missing or unreadable folder ends the loop instead of
    // throwing, and the cards found so far are kept.
    for (fs::directory_iterator it(cartes, ec), fin; !ec && it != fin; it.increment(ec)) {
        const fs::path carte = it->path();
        std::error_code e1, e2;
        // The kernel's own mark of a wireless card; "phy80211" is a link, not followed.
        if (fs::exists(fs::symlink_status(carte / "wireless", e1)) ||
            fs::exists(fs::symlink_status(carte / "phy80211", e2)))
            wifi.push_back(carte.filename().string());
    }
    Ports ports;
    // A single card gets the plain label; with two, each name is added to tell them apart, as in
    // "Wi-Fi (wlan0)" and "Wi-Fi (wlan1)".
    for (const auto& nom : wifi) ports[nom] = wifi.size() == 1 ? "Wi-Fi" : "Wi-Fi (" + nom + ")";
    return ports;
}

Prises::Prises(bool mac, ExecuteurOutil executer, const Horloge& horloge, fs::path cartes)
    : mac_(mac),
      cartes_(mac ? fs::path() : std::move(cartes)),
      executer_(std::move(executer)),
      horloge_(horloge),
      ports_(std::make_shared<Ports_>()),
      wifi_(std::make_shared<Wifi>()) {}

Ports Prises::ports_materiels(bool rafraichir) {
    if (!mac_ && cartes_.empty()) return {};
    {
        std::lock_guard l(ports_->verrou);
        const double now = horloge_.monotone().secondes();
        // Without a refresh the stored labels are returned whatever their age, and they are empty
        // before the first read.
        if (!rafraichir || now - ports_->lus_a < PORTS_CACHE_S) return *ports_->ports;
        // The attempt counts from its start, whatever it gives: one run at a time.
        ports_->lus_a = now;
    }
    // From here to the second lock the mutex is free, so other callers get the previous labels at
    // once instead of waiting up to 5 s for the tool.
    std::optional<Ports> lus;
    if (mac_) {
        if (const auto sortie = executer_(OUTIL_PORTS, 5.0)) lus = analyser_ports(*sortie);
    } else {
        lus = cartes_wifi(cartes_);
    }
    std::lock_guard l(ports_->verrou);
    // A failed run leaves the previous labels in place, and the next attempt waits until
    // PORTS_CACHE_S has passed.
    if (lus) ports_->ports = std::make_shared<const Ports>(std::move(*lus));
    return *ports_->ports;
}

std::string Prises::libelle_prise(const std::string& nom, bool rafraichir) {
    const Ports ports = ports_materiels(rafraichir);
    const auto it = ports.find(nom);
    // A port without a known label is shown under its system name.
    return it == ports.end() ? nom : it->second;
}

bool Prises::est_wifi(const std::string& nom) {
    // The search runs on the label, which is the port's own name when no label is known. The text
    // is lowered first, so the words in MOTS_WIFI have to be lower case to match.
    const std::string libelle = minuscules(libelle_prise(nom));
    for (auto mot : MOTS_WIFI)
        if (libelle.find(mot) != std::string::npos) return true;
    return false;
}

bool Prises::est_ignoree(const std::string& nom, bool active) {
    static const Regex virtuelle("\\A" + std::string(PRISES_VIRTUELLES_MAC) + "\\z", Regex::SANS_CASSE);
    // The order of the tests matters: an inactive port, the loopback and names holding an ignored
    // word are dropped before the hardware list is consulted, so that list can only rescue a name
    // from the virtual pattern.
    if (!active) return true;
    const std::string m = minuscules(nom);
    if (m == "lo") return true;
    for (auto mot : MOTS_IGNORES)
        if (m.find(mot) != std::string::npos) return true;
    // A physical port shows even when its name looks like a virtual one.
    if (ports_materiels(false).count(nom)) return false;
    return virtuelle.cherche(nom);
}

// The reader's body: the slot is freed as its very last step, whatever happens.
void Prises::_lire_debit_wifi(const std::shared_ptr<Wifi>& w, const ExecuteurOutil& executer) {
    // The destructor runs on every way out, exceptions included. The locks taken below are in
    // inner scopes and already released by then, so the mutex is never locked twice by this
    // thread.
    struct Liberation {
        Wifi& w;
        ~Liberation() {
            std::lock_guard l(w.m);
            w.fil = false;
        }
    } liberation{*w};
    std::optional<std::string> sortie;
    try {
        sortie = executer(OUTIL_WIFI, 15.0);
    } catch (const std::exception&) {
        sortie.reset();
    }
    // No output at all means the rate is no longer known, so the old one is forgotten.
    if (!sortie) {
        std::lock_guard l(w->m);
        w->mbps.reset();
        return;
    }
    try {
        // The parsing is done before the lock is taken, so debit_wifi_mac never waits for it.
        const auto mbps = analyser_debit_wifi(*sortie);
        std::lock_guard l(w->m);
        w->mbps = mbps;
    } catch (const std::exception& e) {
        // A document of an unexpected shape keeps the last rate; said once, not every 30 s.
        if (!w->erreur_signalee.exchange(true))
            journal::logger("vistrel.reseau").warning("Débit Wi-Fi illisible : %s", premiere_ligne_erreur(e).c_str());
    }
}

// Never waits for the tool: it starts a reader when the value is too old and returns what is
// stored, so a fresh rate usually shows up at a later call.
std::optional<double> Prises::debit_wifi_mac() {
    if (!mac_) return std::nullopt;
    const double now = horloge_.monotone().secondes();
    std::unique_lock l(wifi_->m);
    if (now - wifi_->lu_a >= WIFI_CACHE_S && !wifi_->fil) {
        // The date is set at the start of the attempt, so a failed read is not tried again before
        // WIFI_CACHE_S has passed.
        wifi_->lu_a = now;
        wifi_->fil = true;
        // The lock has to be released here because the catch block below takes the same mutex
        // again.
        l.unlock();
        try {
            // The thread gets copies of the shared state and of the runner, not this object, so
            // its body does not depend on the object's lifetime.
            Fil("debit-wifi", [w = wifi_, executer = executer_] { _lire_debit_wifi(w, executer); }, true);
        } catch (...) {
            // If the thread could not start, nobody else would clear the flag and no reader would
            // ever be launched again.
            std::lock_guard g(wifi_->m);
            wifi_->fil = false;
            throw;
        }
        l.lock();
    }
    return wifi_->mbps;
}

bool Prises::lecture_wifi_en_cours() const {
    std::lock_guard l(wifi_->m);
    return wifi_->fil;
}

Prises& prises() {
#ifdef __APPLE__
    constexpr bool mac = true;
#else
    constexpr bool mac = false;
#endif
    // Never destroyed: the Wi-Fi reader may still run at the process's exit.
    static Prises* p = new Prises(mac, executeur_systeme(), horloge_systeme(), "/sys/class/net");
    return *p;
}

std::string libelle_prise(const std::string& nom, bool rafraichir) { return prises().libelle_prise(nom, rafraichir); }

void Debits::noter(double now, const Compteurs& compteurs) {
    for (const auto& [nom, c] : compteurs) {
        auto& f = files_[nom];
        // The oldest sample goes only when the second one is itself at least fenetre_s_ old, so
        // the rest still spans the window. With a window of 10 s and samples at 0, 4, 8, 12 and
        // 16, the last arrival drops 0 but keeps 4.
        f.emplace_back(now, c.first, c.second);
        while (f.size() > 2 && now - std::get<0>(f[1]) >= fenetre_s_) f.pop_front();
    }
}

std::pair<double, double> Debits::mbps(const std::string& nom) const {
    auto it = files_.find(nom);
    if (it == files_.end() || it->second.size() < 2) return {0.0, 0.0};
    const auto& [t0, r0, s0] = it->second.front();
    const auto& [t1, r1, s1] = it->second.back();
    const double dt = t1 - t0;
    // A counter that went backwards has been reset, and a zero interval cannot be divided by; both
    // give a zero rate instead of an absurd one.
    if (!(dt > 0) || r1 < r0 || s1 < s0) return {0.0, 0.0};
    // Bytes to megabits per second: 12,500,000 bytes more over 2 s give 50.
    return {(r1 - r0) * 8 / dt / 1e6, (s1 - s0) * 8 / dt / 1e6};
}

std::optional<std::pair<Compteurs, Etats>> lire_compteurs(Prises& p) {
    // The calling thread's own network namespace, which may not be the process's.
    std::ifstream f("/proc/thread-self/net/dev");
    if (!f) f.open("/proc/net/dev");
    if (!f) return std::nullopt;
    Compteurs compteurs;
    Etats etats;
    std::string ligne;
    while (std::getline(f, ligne)) {
        auto deux_points = ligne.find(':');
        // The heading lines of the table have no colon and are skipped here.
        if (deux_points == std::string::npos) continue;
        std::string nom = nettoyer(ligne.substr(0, deux_points));
        std::istringstream champs(ligne.substr(deux_points + 1));
        double v[9] = {};
        for (double& x : v) champs >> x;
        // A line with fewer than nine readable numbers sets the stream's failure state and is left
        // out whole.
        if (!champs) continue;
        // In this table the first number is the bytes received and the ninth the bytes sent.
        compteurs[nom] = {v[0], v[8]};
        const fs::path dossier = fs::path("/sys/class/net") / nom;
        std::ifstream etat(dossier / "operstate");
        std::string mot;
        etat >> mot;
        std::ifstream debit(dossier / "speed");
        double mbps = 0.0;
        // A missing, unreadable or negative speed becomes 0, which repere_mbps later treats as no
        // reference.
        if (!(debit >> mbps) || mbps < 0) mbps = 0.0;
        // Some interfaces work normally while reporting "unknown", so that state counts as active;
        // a missing state file leaves the word empty and the port inactive.
        etats[nom] = {mot == "up" || mot == "unknown", mbps};
    }
    // Keeps the names current for est_wifi below and for the gauge, which never refreshes.
    p.ports_materiels();
    // The system gives no speed for a Mac's Wi-Fi card: its link rate stands in.
    if (const auto wifi = p.debit_wifi_mac(); wifi && *wifi != 0.0) {
        for (auto& [nom, etat] : etats)
            if (etat.second == 0.0 && p.est_wifi(nom)) etat.second = *wifi;
    }
    return std::make_pair(std::move(compteurs), std::move(etats));
}

Json publier(const Debits& debits, const Etats& etats, double appareils_mbps, bool dispo, Prises& p) {
    Json r = Json::object();
    r["dispo"] = dispo;
    r["raison"] = dispo ? "" : "Mesure réseau indisponible : la bibliothèque des mesures système est absente";
    Json prises_json = Json::array();
    Json repere_wifi = nullptr;
    for (const auto& [nom, etat] : etats) {
        if (p.est_ignoree(nom, etat.first)) continue;
        const auto [recu, envoye] = debits.mbps(nom);
        const bool wifi = p.est_wifi(nom);
        const auto repere = repere_mbps(wifi, etat.second);
        // With several active Wi-Fi ports, the last one in iteration order that has a reference
        // sets the value compared with the devices' traffic.
        if (wifi && repere && *repere != 0.0) repere_wifi = *repere;
        Json e = Json::object();
        e["nom"] = p.libelle_prise(nom);
        e["wifi"] = wifi;
        e["recu"] = arrondi(recu, 2);
        e["envoye"] = arrondi(envoye, 2);
        e["repere"] = repere ? Json(*repere) : Json(nullptr);
        // Both directions are added before the division: 20 received and 5 sent against a
        // reference of 100 give 0.25. Without a reference the share is null, not zero.
        e["part"] = repere && *repere != 0.0 ? Json(arrondi((recu + envoye) / *repere, 3)) : Json(nullptr);
        prises_json.push_back(std::move(e));
    }
    r["prises"] = std::move(prises_json);
    Json app = Json::object();
    app["envoye"] = arrondi(appareils_mbps, 2);
    app["repere"] = repere_wifi;
    r["appareils"] = std::move(app);
    Json seuils = Json::object();
    seuils["haut"] = SEUIL_HAUT;
    seuils["sature"] = SEUIL_SATURE;
    r["seuils"] = std::move(seuils);
    return r;
}

}  // namespace vistrel::reseau
