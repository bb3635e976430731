/*
 * Keeps an in-memory thread of log lines for readers that poll it, and builds the text extract of
 * the logs that a user can copy. Records enter through emettre, which cleans and numbers them
 * under one lock; readers pass the last number they saw to depuis and get what came after it. The
 * extract takes another path, from the files on disk: _fin reads and cleans the tail,
 * _session_courante or _crash narrows it, and extrait puts the sections together. The two paths
 * meet in vider, whose mark in the log is where a later extract begins.
 */
#include "vistrel/journal.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/valeur.hpp"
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

// An empty delta still gives "lignes" as an empty array, since the array is built before the loop
// and never left null.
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

// Cleans the text before taking the lock, so the lock covers only the numbering and the insertion.
// Both happen under it, which keeps the lines in increasing number order. A record whose text
// cannot be built is dropped before it takes a number, so it leaves no gap.
void FilJournal::emettre(const Enregistrement& e) {
    std::string texte;
    try {
        texte = e.nom + "  " + message_ecrit(e.message);
        if (!e.trace.empty()) texte += "\n" + trace_ecrite(e.trace);
        texte = store::url_sans_identifiants(texte);
    } catch (...) {
        return;  // reporting would log again
    }
    std::string niveau = minuscules(nom_niveau(e.niveau));
    std::lock_guard l(verrou_fil_);
    ++seq_;
    lignes_.pousser(LigneFil{seq_, e.t, std::move(niveau), std::move(texte)});
}

// The counter is left alone: restarting it would make readers holding a higher number miss the new
// lines.
void FilJournal::vider_fil() {
    std::lock_guard l(verrou_fil_);
    lignes_.vider();
}

// Returns the newest lines numbered above `seq`, oldest first, at most `limite` of them and at
// least one allowed even for a limit of 0.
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

// The pointer is allocated once and never freed, so the thread can still be used while other
// static objects are destroyed at exit.
const std::shared_ptr<FilJournal>& FIL() {
    static auto* f = new std::shared_ptr<FilJournal>(std::make_shared<FilJournal>());
    return *f;
}

// The mark is logged after the clearing, so the clearing does not remove it. _session_courante
// looks for it to start the extract there.
void vider() {
    FIL()->vider_fil();
    logger("journal").info("%s", MARQUE_VIDE);
}

std::filesystem::path dossier() { return store::data_dir() / "logs"; }

namespace {

// The extract goes to strangers: besides camera credentials, the stream key that an rtmp(s)
// address carries after its application name is hidden.
std::string nettoyer(std::string_view ligne) {
    // The first group keeps the scheme, host and application name; what follows, further slashes
    // included, becomes *** up to a space, a ? or a #.
    static const Regex cle_rtmp(R"(\b(rtmps?://[^/\s?#]+/[^/\s?#]+/)[^\s?#]+)", Regex::SANS_CASSE);
    return cle_rtmp.remplacer(store::url_sans_identifiants(ligne), "$1***");
}

std::string joindre_lignes(const std::vector<std::string>& lignes) {
    std::string t;
    for (std::size_t i = 0; i < lignes.size(); ++i) {
        if (i) t += "\n";
        t += lignes[i];
    }
    return t;
}

// The formatted result must fit in 64 bytes with its terminator; the format used by extrait takes
// 19 characters.
std::string horodatage(const char* format) {
    std::time_t maintenant = std::time(nullptr);
    std::tm local{};
    localtime_r(&maintenant, &local);
    char quand[64];
    std::strftime(quand, sizeof quand, format, &local);
    return quand;
}

}  // namespace

// Splits on the line ends of Unicode text, not just on \n. A final line end adds no empty line,
// but an empty line in the middle is kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> decouper_lignes(std::string_view t) {
    std::vector<std::string> lignes;
    std::size_t debut = 0, i = 0;
    const auto couper = [&](std::size_t fin, std::size_t largeur) {
        lignes.emplace_back(t.substr(debut, fin - debut));
        i = fin + largeur;
        debut = i;
    };
    while (i < t.size()) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '\r') {
            // A \r\n pair is one line end; cutting at each byte would add an empty line.
            couper(i, i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1);
        } else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
            // Vertical tab, form feed and the file, group and record separators also end a line.
            couper(i, 1);
        } else if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
            // The UTF-8 bytes of U+0085, next line.
            couper(i, 2);
        } else if (c == 0xe2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(t[i + 2]) == 0xa8 || static_cast<unsigned char>(t[i + 2]) == 0xa9)) {
            // The UTF-8 bytes of U+2028 and U+2029, the line and paragraph separators.
            couper(i, 3);
        } else {
            ++i;
        }
    }
    if (debut < t.size()) lignes.emplace_back(t.substr(debut));
    return lignes;
}

// Reads at most the last OCTETS_MAX bytes and returns the last `lignes` lines, cleaned. A file
// that cannot be opened or read gives an empty list.
std::vector<std::string> _fin(const std::filesystem::path& chemin, std::size_t lignes) {
    std::string octets;
    bool coupe = false;
    {
        std::ifstream f(chemin, std::ios::binary);
        if (!f) return {};
        f.seekg(0, std::ios::end);
        const std::streamoff taille = f.tellg();
        if (taille < 0) return {};
        const std::streamoff depart = std::max<std::streamoff>(0, taille - static_cast<std::streamoff>(OCTETS_MAX));
        coupe = depart > 0;
        f.seekg(depart);
        octets.resize(static_cast<std::size_t>(taille - depart));
        f.read(octets.data(), static_cast<std::streamsize>(octets.size()));
        if (f.bad()) return {};
        // Keeps only the bytes really read, in case the file shrank after its size was taken.
        octets.resize(static_cast<std::size_t>(f.gcount()));
    }
    auto toutes = decouper_lignes(utf8_valide(octets) ? octets : decoder_remplacement(octets));
    if (coupe && !toutes.empty()) toutes.erase(toutes.begin());  // the read may begin inside it
    if (toutes.size() > lignes) toutes.erase(toutes.begin(), toutes.end() - static_cast<long>(lignes));
    // Cleaning comes after the trimming, so the regex runs only on lines that are returned.
    for (auto& l : toutes) l = nettoyer(l);
    return toutes;
}

std::vector<std::string> _session_courante(std::vector<std::string> lignes) {
    static const Regex depart(R"(\bmain\s+Journal : )");
    std::size_t debut = 0;
    // Searches from the end so that the latest start or clearing mark wins. When neither is found,
    // debut stays 0 and every line is kept.
    for (std::size_t i = lignes.size(); i-- > 0;) {
        if (lignes[i].find(MARQUE_VIDE) != std::string::npos || depart.cherche(lignes[i])) {
            debut = i;
            break;
        }
    }
    std::vector<std::string> run(lignes.begin() + static_cast<long>(debut), lignes.end());
    std::vector<std::size_t> coeurs;
    for (std::size_t i = 0; i < run.size(); ++i)
        if (run[i].find(" ♥ ") != std::string::npos) coeurs.push_back(i);
    if (coeurs.size() > POULS_GARDES) {
        // Only the oldest heartbeat lines are marked for removal; the last POULS_GARDES stay in
        // place among the other lines.
        const std::size_t retires = coeurs.size() - POULS_GARDES;
        std::vector<bool> ote(run.size(), false);
        for (std::size_t k = 0; k < retires; ++k) ote[coeurs[k]] = true;
        std::vector<std::string> garde;
        for (std::size_t i = 0; i < run.size(); ++i)
            if (!ote[i]) garde.push_back(std::move(run[i]));
        // Placed second, so that the line opening the session stays at the top.
        garde.insert(garde.begin() + 1, "… " + std::to_string(retires) + " lignes ♥ (pouls) plus anciennes omises, les " +
                                            std::to_string(POULS_GARDES) + " dernières sont gardées …");
        run = std::move(garde);
    }
    // Runs after the heartbeats are thinned, so they do not use up the room of other lines. The
    // first DEBUT_GARDE lines and the newest ones remain, LIGNES_VISTREL in total, plus the notice
    // between them.
    if (run.size() > LIGNES_VISTREL) {
        const std::size_t omises = run.size() - LIGNES_VISTREL;
        std::vector<std::string> borne(run.begin(), run.begin() + DEBUT_GARDE);
        borne.push_back("… " + std::to_string(omises) + " lignes omises (tout est dans vistrel.log) …");
        borne.insert(borne.end(), run.end() - static_cast<long>(LIGNES_VISTREL - DEBUT_GARDE), run.end());
        run = std::move(borne);
    }
    return run;
}

// Returns the tail only if some line is neither blank nor a session header; otherwise the list is
// empty and extrait leaves the section out.
std::vector<std::string> _crash(const std::filesystem::path& chemin) {
    auto lignes = _fin(chemin, LIGNES_CRASH);
    for (auto& l : lignes) {
        const auto premier = l.find_first_not_of(" \t\r\n\v\f");
        if (premier != std::string::npos && l.rfind("=== session", 0) != 0) return lignes;
    }
    return {};
}

// An empty `version` means the running program's own, and only then is the title of its latest
// change added.
std::string extrait(const std::string& version, const std::function<std::string()>& etat) {
    const auto logs = dossier();
    const auto run = _session_courante(_fin(logs / "vistrel.log", 20000));
    const auto crash = _crash(logs / "crash.log");
    std::string systeme;
    utsname u{};
    if (::uname(&u) == 0) systeme = std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";

    std::vector<std::string> lignes;
    lignes.push_back("# Journal Tessarine Studio — " + horodatage("%Y-%m-%d %H:%M:%S"));
    lignes.push_back("Version " + (version.empty() ? vistrel::texte() : version));
    if (version.empty()) {
        const Json r = revision();
        if (const Json* titre = membre(r, "titre"); titre && titre->is_string() && !titre->get<std::string>().empty())
            lignes.push_back("Dernier changement : " + titre->get<std::string>());
    }
    lignes.push_back(systeme + " · " + ETIQUETTE_EXECUTION);
    lignes.push_back("");
    if (etat) {
        try {
            // The state is computed before its heading is added, so a throwing `etat` leaves a
            // single heading, the one written by the handler, and the rest of the extract still
            // follows.
            const std::string t = nettoyer(etat());
            lignes.push_back("## État au moment de la copie");
            lignes.push_back(t);
            lignes.push_back("");
        } catch (const std::exception& e) {
            lignes.push_back(std::string("## État au moment de la copie : illisible (") + e.what() + ")");
            lignes.push_back("");
        } catch (...) {
            lignes.push_back("## État au moment de la copie : illisible (?)");
            lignes.push_back("");
        }
    }
    lignes.push_back("## vistrel.log — session en cours (" + std::to_string(run.size()) + " lignes)");
    if (run.empty()) lignes.push_back("(vide ou illisible)");
    lignes.insert(lignes.end(), run.begin(), run.end());
    if (!crash.empty()) {
        lignes.push_back("");
        lignes.push_back("## crash.log (" + std::to_string(crash.size()) + " dernières lignes)");
        lignes.insert(lignes.end(), crash.begin(), crash.end());
    }
    return joindre_lignes(lignes);
}

}  // namespace vistrel::journal
