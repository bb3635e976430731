#include "vistrel/performance.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel {

namespace {

constexpr double MIO = 1048576.0;

std::string lire(const char* chemin) {
    std::ifstream f(chemin);
    if (!f) lever_errno(errno ? errno : ENOENT, chemin);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

double tic() {
    const long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
}

std::vector<std::string> champs(const std::string& ligne) {
    std::istringstream in(ligne);
    std::vector<std::string> v;
    for (std::string c; in >> c;) v.push_back(c);
    return v;
}

double nombre(const std::string& texte) {
    double v = 0.0;
    if (!lire_decimal(texte, v)) throw ErreurValeur("nombre illisible : '" + texte + "'");
    return v;
}

// A member of /proc/meminfo in bytes.
double meminfo(const std::string& texte, std::string_view cle) {
    std::istringstream in(texte);
    for (std::string ligne; std::getline(in, ligne);) {
        if (ligne.compare(0, cle.size(), cle) != 0 || ligne.size() <= cle.size() || ligne[cle.size()] != ':')
            continue;
        const auto c = champs(ligne.substr(cle.size() + 1));
        if (c.empty()) break;
        return nombre(c[0]) * (c.size() > 1 && c[1] == "kB" ? 1024.0 : 1.0);
    }
    throw ErreurCle(std::string(cle));
}

Json gpu_absent(std::string_view raison) {
    Json g = Json::object();
    g["disponible"] = false;
    g["raison"] = raison;
    return g;
}

// A property list as JSON values: dictionaries, arrays, texts, numbers, truth values; data as
// its bytes, dates as seconds. Deeper than any ioreg output is refused rather than recursed.
Json en_json(plist_t n, int profondeur = 0) {
    if (profondeur > 64) throw ErreurValeur("liste de propriétés trop profonde");
    switch (plist_get_node_type(n)) {
        case PLIST_DICT: {
            Json o = Json::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(n, &it);
            while (it) {
                char* cle = nullptr;
                plist_t v = nullptr;
                plist_dict_next_item(n, it, &cle, &v);
                if (!cle) break;
                std::string k(cle);
                std::free(cle);
                o[k] = en_json(v, profondeur + 1);
            }
            std::free(it);
            return o;
        }
        case PLIST_ARRAY: {
            Json a = Json::array();
            const uint32_t taille = plist_array_get_size(n);
            for (uint32_t i = 0; i < taille; ++i) a.push_back(en_json(plist_array_get_item(n, i), profondeur + 1));
            return a;
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(n, &b);
            return b != 0;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(n, &u);
            return u;
        }
        case PLIST_REAL: {
            double d = 0.0;
            plist_get_real_val(n, &d);
            return d;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* t = nullptr;
            if (plist_get_node_type(n) == PLIST_STRING) plist_get_string_val(n, &t);
            else plist_get_key_val(n, &t);
            std::string texte = t ? t : "";
            std::free(t);
            return texte;
        }
        case PLIST_DATA: {
            uint64_t longueur = 0;
            const char* d = plist_get_data_ptr(n, &longueur);
            std::string octets(d ? d : "", d ? longueur : 0);
            while (!octets.empty() && octets.back() == '\0') octets.pop_back();  // C strings kept as data
            return decoder_remplacement(octets);
        }
        case PLIST_DATE: {
            int32_t s = 0, us = 0;
            plist_get_date_val(n, &s, &us);
            return s + us / 1e6;
        }
        default:
            return nullptr;
    }
}

Json lire_plist(std::string_view octets) {
    if (octets.size() > UINT32_MAX) throw ErreurValeur("liste de propriétés trop grande");
    plist_t racine = nullptr;
    plist_from_memory(octets.data(), static_cast<uint32_t>(octets.size()), &racine);
    if (!racine) throw ErreurValeur("liste de propriétés illisible");
    std::unique_ptr<void, void (*)(plist_t)> garde(racine, plist_free);
    return en_json(racine);
}

class LecteurProc final : public LecteurSysteme {
public:
    TempsMachine temps_machine() override {
        const std::string stat = lire("/proc/stat");
        const auto c = champs(stat.substr(0, stat.find('\n')));
        if (c.size() < 5 || c[0] != "cpu") throw ErreurValeur("/proc/stat illisible");
        // user nice system idle iowait irq softirq steal guest guest_nice
        TempsMachine t;
        for (std::size_t i = 1; i < c.size() && i <= 8; ++i) t.total += nombre(c[i]);
        t.idle = nombre(c[4]) + (c.size() > 5 ? nombre(c[5]) : 0.0);
        t.total /= tic();
        t.idle /= tic();
        return t;
    }
    double temps_processus() override {
        const std::string stat = lire("/proc/self/stat");
        // The command name may hold blanks: the fields start after its closing parenthesis.
        const auto fin = stat.rfind(')');
        if (fin == std::string::npos) throw ErreurValeur("/proc/self/stat illisible");
        const auto c = champs(stat.substr(fin + 1));
        if (c.size() < 13) throw ErreurValeur("/proc/self/stat illisible");
        return (nombre(c[11]) + nombre(c[12])) / tic();  // utime, stime
    }
    double memoire_processus_octets() override {
        const auto c = champs(lire("/proc/self/statm"));
        if (c.size() < 2) throw ErreurValeur("/proc/self/statm illisible");
        return nombre(c[1]) * static_cast<double>(sysconf(_SC_PAGESIZE));
    }
    double memoire_machine_pourcent() override {
        const std::string m = lire("/proc/meminfo");
        const double total = meminfo(m, "MemTotal");
        if (total <= 0.0) throw ErreurValeur("/proc/meminfo illisible");
        return arrondi((total - meminfo(m, "MemAvailable")) / total * 100.0, 1);
    }
    double memoire_totale_octets() override { return meminfo(lire("/proc/meminfo"), "MemTotal"); }
    int processeurs() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int>(n) : 0;
    }
    Json lire_gpu() override {
#ifdef __APPLE__
        return _lire_gpu_mac(_memoire_totale_mo(*this));
#endif
        try {
            const auto r = executer_commande({"nvidia-smi", "--query-gpu=name,utilization.gpu,memory.used,memory.total",
                                              "--format=csv,noheader,nounits"},
                                             1.5);
            if (r.code != 0 || r.delai_depasse) return gpu_absent(GPU_INACCESSIBLE);
            return cartes_nvidia(r.sortie);
        } catch (const std::exception&) {
            return gpu_absent(GPU_INACCESSIBLE);
        }
    }
};

}  // namespace

std::unique_ptr<LecteurSysteme> lecteur_proc() { return std::make_unique<LecteurProc>(); }

Json cartes_nvidia(std::string_view sortie) {
    Json cartes = Json::array();
    std::istringstream in{std::string(sortie)};
    for (std::string ligne; std::getline(in, ligne);) {
        std::vector<std::string> c;
        std::size_t debut = 0;
        while (true) {
            const auto virgule = ligne.find(',', debut);
            c.push_back(nettoyer(ligne.substr(debut, virgule - debut)));
            if (virgule == std::string::npos) break;
            debut = virgule + 1;
        }
        double activite = 0.0;
        if (c.size() < 2 || !lire_decimal(c[1], activite)) continue;
        Json carte = Json::object();
        carte["nom"] = c[0].empty() ? std::string("GPU") : c[0];
        carte["activite"] = activite;
        double mo = 0.0;
        carte["memoire_mo"] = c.size() > 2 && lire_decimal(c[2], mo) ? Json(arrondi(mo, 1)) : Json(nullptr);
        carte["total_mo"] = c.size() > 3 && lire_decimal(c[3], mo) ? Json(arrondi(mo, 1)) : Json(nullptr);
        cartes.push_back(std::move(carte));
    }
    if (cartes.empty()) return gpu_absent(GPU_INACCESSIBLE);
    Json g = Json::object();
    g["disponible"] = true;
    g["cartes"] = std::move(cartes);
    return g;
}

Json cartes_ioreg(std::string_view octets, std::optional<double> memoire_totale_mo) {
    const Json lus = octets.empty() ? Json::array() : lire_plist(octets);
    Json seul = Json::array();
    if (!lus.is_array()) seul.push_back(lus);
    Json cartes = Json::array();
    for (const Json& acc : lus.is_array() ? lus : seul) {
        if (!acc.is_object()) continue;
        const Json* s = membre(acc, "PerformanceStatistics");
        const Json stats = s && s->is_object() ? *s : Json::object();
        const Json* utilisation = membre(stats, "Device Utilization %");
        const bool unifiee = utilisation != nullptr;
        const Json* activite = unifiee ? utilisation : membre(stats, "GPU Activity(%)");
        if (!activite) continue;  // no counter: no card, no made-up value
        std::string nom = "GPU";
        for (const char* cle : {"model", "IOClass"}) {
            if (const Json* v = membre(acc, cle); v && vrai(*v)) {
                nom = texte_de(*v);
                break;
            }
        }
        std::vector<std::string> details;
        if (const Json* coeurs = membre(acc, "gpu-core-count"); coeurs && vrai(*coeurs))
            details.push_back(texte_de(*coeurs) + " cœurs GPU");
        if (unifiee) details.push_back("mémoire unifiée");
        if (!details.empty()) {
            nom += " (";
            for (std::size_t i = 0; i < details.size(); ++i) nom += (i ? ", " : "") + details[i];
            nom += ")";
        }
        Json carte = Json::object();
        carte["nom"] = nom;
        carte["activite"] = en_reel(*activite);
        carte["memoire_mo"] = nullptr;
        if (const Json* u = unifiee ? membre(stats, "In use system memory") : nullptr; u && vrai(*u))
            carte["memoire_mo"] = arrondi(en_reel(*u) / MIO, 1);
        carte["total_mo"] = unifiee && memoire_totale_mo ? Json(*memoire_totale_mo) : Json(nullptr);
        cartes.push_back(std::move(carte));
    }
    if (cartes.empty()) return gpu_absent(GPU_INACCESSIBLE);
    Json g = Json::object();
    g["disponible"] = true;
    g["cartes"] = std::move(cartes);
    return g;
}

Json gpu_ioreg(const ResultatProcessus& resultat, std::optional<double> memoire_totale_mo) {
    if (resultat.code != 0 || resultat.delai_depasse) return gpu_absent(GPU_INACCESSIBLE);
    try {
        return cartes_ioreg(resultat.sortie, memoire_totale_mo);
    } catch (const std::exception&) {
        return gpu_absent(GPU_INACCESSIBLE);
    }
}

#ifdef __APPLE__
Json _lire_gpu_mac(std::optional<double> memoire_totale_mo) {
    try {
        return gpu_ioreg(executer_commande(IOREG_GPU, 1.5), memoire_totale_mo);
    } catch (const std::exception&) {
        return gpu_absent(GPU_INACCESSIBLE);
    }
}
#endif

std::optional<double> _memoire_totale_mo(LecteurSysteme& lecteur) {
    try {
        return arrondi(lecteur.memoire_totale_octets() / MIO, 1);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

PerformanceSysteme::PerformanceSysteme(std::unique_ptr<LecteurSysteme> lecteur, const Horloge& horloge)
    : lecteur_(std::move(lecteur)), horloge_(horloge), gpu_(gpu_absent(GPU_INDISPONIBLE)) {}

Json PerformanceSysteme::snapshot() {
    std::lock_guard l(lock_);
    const double now = horloge_.monotone().secondes();
    if (stamp_ && now - *stamp_ < CACHE_S) return cache_;
    Json data = Json::object();
    data["cpu_machine"] = nullptr;
    data["cpu_moteur"] = nullptr;
    data["memoire_mo"] = nullptr;
    data["memoire_machine"] = nullptr;
    data["raison"] = "";
    try {
        if (!lecteur_) throw ErreurFichierIntrouvable("aucun lecteur système");
        const auto machine = lecteur_->temps_machine();
        if (machine_cpu_) {
            const double delta = machine.total - machine_cpu_->total;
            if (delta > 0.0) {
                const double pct = 100.0 * (1.0 - (machine.idle - machine_cpu_->idle) / delta);
                data["cpu_machine"] = arrondi(std::clamp(pct, 0.0, 100.0), 1);
            }
        }
        machine_cpu_ = machine;
        const double cpu = lecteur_->temps_processus();
        if (stamp_ && cpu_) {
            const int n = lecteur_->processeurs();
            data["cpu_moteur"] =
                arrondi(100.0 * std::max(0.0, cpu - *cpu_) / (now - *stamp_) / static_cast<double>(n > 0 ? n : 1), 1);
        }
        cpu_ = cpu;
        data["memoire_mo"] = arrondi(lecteur_->memoire_processus_octets() / MIO, 1);
        data["memoire_machine"] = lecteur_->memoire_machine_pourcent();
    } catch (const std::exception& e) {
        data["raison"] = "Mesure système indisponible : " + nom_type(e);
    }
    if (!gpu_stamp_ || now - *gpu_stamp_ >= GPU_S) {
        gpu_stamp_ = now;
        try {
            gpu_ = lecteur_ ? lecteur_->lire_gpu() : gpu_absent(GPU_INACCESSIBLE);
        } catch (const std::exception&) {
            gpu_ = gpu_absent(GPU_INACCESSIBLE);
        }
    }
    data["gpu"] = gpu_;
    stamp_ = now;
    cache_ = data;
    return data;
}

}  // namespace vistrel
