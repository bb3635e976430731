#include "vistrel/journal.hpp"

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"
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

}  // namespace vistrel::journal
