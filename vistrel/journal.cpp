#include "vistrel/journal.hpp"

#include <sys/utsname.h>

#include <ctime>
#include <deque>
#include <fstream>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/store.hpp"

namespace vistrel::journal {

Json en_json(const LigneFil& l) {
    Json j = Json::object();
    j["seq"] = l.seq;
    j["t"] = l.t;
    j["niveau"] = l.niveau;
    j["texte"] = l.texte;
    return j;
}

Json en_json(const DeltaFil& d) {
    Json j = Json::object();
    Json lignes = Json::array();
    for (auto& l : d.lignes) lignes.push_back(en_json(l));
    j["lignes"] = std::move(lignes);
    j["dernier"] = d.dernier;
    j["maintenant"] = d.maintenant;
    return j;
}

FilJournal::FilJournal() { seuil(Niveau::INFO); }

void FilJournal::emettre(const Enregistrement& e) {
    std::string texte;
    try {
        texte = e.nom + "  " + e.message;
        if (!e.trace.empty()) texte += "\n" + e.trace;
        texte = store::url_sans_identifiants(texte);
    } catch (...) {
        return;  // reporting would log again
    }
    std::string niveau = minuscules(nom_niveau(e.niveau));
    std::lock_guard l(verrou_fil_);
    ++seq_;
    lignes_.pousser(LigneFil{seq_, e.t, std::move(niveau), std::move(texte)});
}

void FilJournal::vider_fil() {
    std::lock_guard l(verrou_fil_);
    lignes_.vider();
}

DeltaFil FilJournal::depuis(std::int64_t seq, std::size_t limite) const {
    DeltaFil d;
    {
        std::lock_guard l(verrou_fil_);
        for (auto& ligne : lignes_)
            if (ligne.seq > seq) d.lignes.push_back(ligne);
        if (limite < 1) limite = 1;
        if (d.lignes.size() > limite) d.lignes.erase(d.lignes.begin(), d.lignes.end() - static_cast<long>(limite));
        d.dernier = seq_;
    }
    d.maintenant = murale_s();
    return d;
}

const std::shared_ptr<FilJournal>& FIL() {
    static auto* f = new std::shared_ptr<FilJournal>(std::make_shared<FilJournal>());
    return *f;
}

void vider() {
    FIL()->vider_fil();
    logger("journal").info("%s", MARQUE_VIDE);
}

std::filesystem::path dossier() { return store::data_dir() / "logs"; }

std::string extrait(const std::string& version, const std::function<std::string()>& etat) {
    std::vector<std::string> lignes;
    std::time_t maintenant = std::time(nullptr);
    std::tm local{};
    localtime_r(&maintenant, &local);
    char quand[32];
    std::strftime(quand, sizeof quand, "%Y-%m-%d %H:%M", &local);
    lignes.push_back(std::string("# Journal Vistrel du ") + quand);
    lignes.push_back("Version : " + (version.empty() ? vistrel::texte() : version));
    utsname u{};
    if (::uname(&u) == 0) lignes.push_back(std::string("Système : ") + u.sysname + " " + u.release + " " + u.machine);
    if (etat) {
        try {
            std::string t = etat();
            lignes.push_back("");
            lignes.push_back("## État au moment de la copie");
            lignes.push_back(store::url_sans_identifiants(t));
        } catch (const std::exception& e) {
            lignes.push_back("");
            lignes.push_back(std::string("## État au moment de la copie : illisible (") + e.what() + ")");
        }
    }
    lignes.push_back("");
    lignes.push_back("## Journal");
    std::ifstream f(dossier() / "vistrel.log", std::ios::binary);
    std::deque<std::string> session;
    for (std::string l; f && std::getline(f, l);) {
        if (l.find(MARQUE_VIDE) != std::string::npos) session.clear();
        session.push_back(std::move(l));
        if (session.size() > 350) session.pop_front();
    }
    if (session.empty()) lignes.push_back("(vide ou illisible)");
    for (auto& l : session) lignes.push_back(std::move(l));
    std::string texte_final;
    for (std::size_t i = 0; i < lignes.size(); ++i) {
        if (i) texte_final += "\n";
        texte_final += lignes[i];
    }
    return texte_final;
}

}  // namespace vistrel::journal
