#include "vistrel/revision.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/processus.hpp"

#include "vistrel_layout/layout.hpp"

namespace vistrel {

namespace fs = std::filesystem;

fs::path UI_DIR() {
    fs::path pres = vistrel_layout::ROOT() / "ui";
    std::error_code ec;
    if (fs::is_directory(pres, ec)) return pres;
#ifdef VISTREL_SOURCE_DIR
    fs::path source = fs::path(VISTREL_SOURCE_DIR) / "ui";
    if (fs::is_directory(source, ec)) return source;
#endif
    return pres;
}

double date_interface(const fs::path& dossier) {
    try {
        std::error_code ec;
        if (!fs::is_directory(dossier, ec)) return 0.0;
        double plus = 0.0;
        bool trouve = false;
        fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
        if (ec) return 0.0;
        for (fs::recursive_directory_iterator fin; it != fin; it.increment(ec)) {
            if (ec) return 0.0;
            std::error_code e2;
            if (!it->is_regular_file(e2)) continue;  // follows a link to its target
            auto t = fs::last_write_time(it->path(), e2);
            if (e2) return 0.0;
            auto systeme = std::chrono::file_clock::to_sys(t);
            double s = std::chrono::duration<double>(systeme.time_since_epoch()).count();
            if (!trouve || s > plus) plus = s;
            trouve = true;
        }
        return trouve ? plus : 0.0;
    } catch (...) {
        return 0.0;
    }
}

namespace {

std::mutex verrou_revision;
Json record_tenu;
double tenu_a = -1.0;

Json record_vide(std::string origine) {
    return Json{{"version", "?"}, {"commit", ""}, {"date", ""}, {"titre", ""}, {"origine", std::move(origine)},
                {"modifie", false}};
}

std::string texte_de(const Json& v, const char* nom) {
    auto it = v.find(nom);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json lire_version_json(const fs::path& fichier) {
    std::ifstream f(fichier, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    Json v = lire_json(o.str());
    if (!v.is_object()) v = Json::object();
    Json r = record_vide("livrée");
    std::string version = texte_de(v, "version");
    if (!version.empty()) r["version"] = version;
    r["commit"] = texte_de(v, "commit").substr(0, 7);
    std::string date = texte_de(v, "created_at").substr(0, 16);
    for (char& c : date) {
        if (c == 'T') c = ' ';
    }
    r["date"] = date;
    return r;
}

std::string git(const fs::path& depot, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"git", "-C", depot.string()});
    auto r = executer_commande(arguments, 3.0);
    if (r.delai_depasse) throw std::runtime_error("délai dépassé");
    if (r.code != 0) throw std::runtime_error("git " + std::to_string(r.code));
    while (!r.sortie.empty() && (r.sortie.back() == '\n' || r.sortie.back() == '\r')) r.sortie.pop_back();
    return r.sortie;
}

Json lire_depot(const fs::path& depot) {
    try {
        Json r = record_vide("développement");
        std::error_code ec;
        if (fs::exists(depot / "VERSION.json", ec)) r["version"] = lire_version_json(depot / "VERSION.json")["version"];
        std::string ligne = git(depot, {"log", "-1", "--format=%h%x1f%cI%x1f%s"});
        std::vector<std::string> champs;
        std::stringstream flux(ligne);
        for (std::string c; std::getline(flux, c, '\x1f');) champs.push_back(c);
        champs.resize(3);
        r["commit"] = champs[0].substr(0, 7);
        std::string date = champs[1].substr(0, 16);
        for (char& c : date) {
            if (c == 'T') c = ' ';
        }
        r["date"] = date;
        r["titre"] = champs[2];
        r["modifie"] = !git(depot, {"status", "--porcelain", "--untracked-files=no"}).empty();
        return r;
    } catch (const std::exception& e) {
        return record_vide(std::string("illisible (") + e.what() + ")");
    }
}

}  // namespace

Json revision() {
    std::lock_guard l(verrou_revision);
    const fs::path pres = vistrel_layout::ROOT() / "VERSION.json";
    std::error_code ec;
    if (tenu_a >= 0 && record_tenu.value("origine", "") == "livrée") return record_tenu;
    if (tenu_a >= 0 && monotone_s() - tenu_a < 5.0) return record_tenu;
    if (fs::exists(pres, ec)) {
        try {
            record_tenu = lire_version_json(pres);
        } catch (const std::exception& e) {
            record_tenu = record_vide(std::string("illisible (") + e.what() + ")");
        }
    } else {
        fs::path depot = vistrel_layout::repository();
        record_tenu = lire_depot(depot.empty() ? vistrel_layout::ROOT() : depot);
    }
    tenu_a = monotone_s();
    return record_tenu;
}

std::string texte(const Json& r) {
    std::string t = texte_de(r, "version");
    const std::string commit = texte_de(r, "commit");
    if (!commit.empty()) {
        t += " · commit " + commit;
        const std::string date = texte_de(r, "date");
        if (!date.empty()) t += " du " + date;
    }
    t += " (" + texte_de(r, "origine");
    auto m = r.find("modifie");
    if (m != r.end() && m->is_boolean() && m->get<bool>()) t += ", modifications locales non commitées";
    return t + ")";
}

std::string texte() {
    Json r;
    {
        std::lock_guard l(verrou_revision);
        r = tenu_a >= 0 ? record_tenu : Json();
    }
    if (r.is_null()) r = revision();
    return texte(r);
}

}  // namespace vistrel
