// A page that floods /ws with unknown actions or with a command refused each time: the control
// room applies what the queue keeps, and the engine log and the page log keep a line a second
// for each text, with its count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "client_web.hpp"
#include "commandes/essai_commandes.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel_main/journalisation.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;

// How many occurrences a collapsed line stands for: its "(×N)", else 1.
std::uint64_t compte(const std::string& ligne) {
    const std::string marque = " (×";
    const auto p = ligne.rfind(marque);
    if (p == std::string::npos) return 1;
    return std::stoull(ligne.substr(p + marque.size()));
}

struct Lignes {
    std::size_t nombre = 0;
    std::uint64_t total = 0;
};

Lignes compter(const std::vector<std::string>& lignes, const std::string& debut) {
    Lignes r;
    for (const auto& l : lignes) {
        if (l.rfind(debut, 0) != 0) continue;
        ++r.nombre;
        r.total += compte(l);
    }
    return r;
}

struct Flot {
    std::string commande;  // sent 10,002 times over /ws, 65 more straight into the queue
    std::string nom;       // its action
    std::string moteur;    // the start of its engine line
    std::string page;      // the start of its page line
};

void inonder(const Flot& f) {
    essai::CaptureJournal capture({.noms = {"regie", "vistrel.server.hub", "vistrel.server.commands"}});
    vistrel::HorlogeEssai horloge;
    auto hub = std::make_shared<vistrel::server::Hub>(64, horloge);
    ServeurEssai s({}, true, {}, hub);
    essai_commandes::AppEssai app;
    app.hub_ = hub;

    // The control-room loop: drains the queue and applies each command, every few ms.
    std::atomic<bool> fin{false};
    std::thread regie([&] {
        while (!fin.load()) {
            for (const auto& c : hub->drain_commands()) vistrel::server::commandes::apply(app, c);
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    });
    auto vu = [&](const std::string& nom) {
        return attendre_que([&] {
            for (const auto& e : hub->recent_log(200))
                if (e.msg.find("« " + nom + " »") != std::string::npos) return true;
            return false;
        });
    };
    ClientWs ws(s.port, "/ws");
    for (int i = 0; i < 10000; ++i) ws.envoyer_texte(f.commande);
    // The newest command is never the one given up: once it is applied, the flood is over.
    ws.envoyer_texte(R"({"action": "repere_1"})");
    ASSERT_TRUE(vu("repere_1"));

    const std::string perte = "File de commandes pleine (64) : « " + f.nom + " » perdue";
    const std::string perte_page = "Ordre perdu (« " + f.nom + " »)";
    // Within the same second of the clock: one line of each text.
    EXPECT_EQ(compter(capture.messages("vistrel.server.commands"), f.moteur).nombre, 1u);
    EXPECT_EQ(compter(capture.messages("regie"), f.page).nombre, 1u);
    EXPECT_LE(compter(capture.messages("vistrel.server.hub"), perte).nombre, 1u);

    // A second later, one more of each: its line carries the count of those held back.
    horloge.avancer(1.0);
    ws.envoyer_texte(f.commande);
    ws.envoyer_texte(R"({"action": "repere_2"})");
    ASSERT_TRUE(vu("repere_2"));
    fin.store(true);
    regie.join();
    for (int i = 0; i < 65; ++i) hub->push_command(Json::parse(f.commande));

    const Lignes appliquees = compter(capture.messages("vistrel.server.commands"), f.moteur);
    const Lignes perdues = compter(capture.messages("vistrel.server.hub"), perte);
    EXPECT_EQ(appliquees.nombre, 2u);
    EXPECT_LE(perdues.nombre, 2u);
    // Every one of the 10,002 commands of that name is accounted for, applied or lost.
    EXPECT_EQ(appliquees.total + perdues.total, 10002u)
        << "appliquées " << appliquees.total << ", perdues " << perdues.total;
    // The page log tells the same as the engine log.
    std::vector<std::string> anneau;
    for (const auto& e : hub->recent_log(200)) anneau.push_back(e.msg);
    EXPECT_EQ(compter(anneau, f.page).total, appliquees.total);
    EXPECT_EQ(compter(anneau, perte_page).total, perdues.total);
    EXPECT_EQ(compter(capture.messages("regie"), f.page).total, appliquees.total);
    EXPECT_LE(anneau.size(), 10u);
}

TEST(FlotDeCommandes, DixMilleActionsInconnuesRestentQuelquesLignesAvecLeurCompte) {
    inonder({R"({"action": "action_du_futur"})", "action_du_futur", "Action inconnue : 'action_du_futur'",
             "Commande « action_du_futur » inconnue du moteur"});
}

TEST(FlotDeCommandes, DixMilleRefusDUneCommandeConnueRestentQuelquesLignesAvecLeurCompte) {
    // No camera named: refused each time, before any camera is looked for. A speed, so that it
    // is no stop order (those fold by kind in a full queue rather than being lost).
    inonder({R"({"action": "camera_ptz", "pan": 0.5})", "camera_ptz", "Commande 'camera_ptz' ignorée : ",
             "Commande « camera_ptz » refusée : KeyError — "});
}

// How many occurrences a line says were left out before it: its "(+N semblables omises)", else 0.
std::uint64_t omises(const std::string& ligne) {
    const std::string marque = " (+";
    const auto p = ligne.rfind(marque);
    if (p == std::string::npos || ligne.find(" semblables omises)", p) == std::string::npos) return 0;
    return std::stoull(ligne.substr(p + marque.size()));
}

// A client that floods with refusals whose every text differs (camera_ptz with a camera id that
// counts) and with notes and traces that differ too: each command's lines are bounded whatever
// their texts, so that the engine's real log file keeps its start-up lines; every occurrence
// left out is told by the next line of its command.
TEST(FlotDeCommandes, DesRefusTousDifferentsLaissentLesLignesDeDemarrageDansLeJournal) {
    namespace fs = std::filesystem;
    const fs::path logs = fs::temp_directory_path() / ("vistrel-flot-" + std::to_string(::getpid())) / "logs";
    fs::remove_all(logs.parent_path());
    fs::create_directories(logs);
    auto fichier = std::make_shared<vistrel_main::DestinationFichierTournant>(logs / "vistrel.log");
    fichier->seuil(vistrel::journal::Niveau::DEBUG);
    vistrel::journal::ajouter_destination(fichier);
    vistrel::journal::logger("main").info("Journal : %s", (logs / "vistrel.log").string());

    vistrel::HorlogeEssai horloge;
    auto hub = std::make_shared<vistrel::server::Hub>(64, horloge);
    essai_commandes::AppEssai app;
    app.hub_ = hub;
    // 45 s of 2,048 refusals a second, with 512 notes and 512 traces a second, then one more of
    // each a second later, which tells what the last second left out.
    std::uint64_t n = 0;
    const auto envoyer = [&] {
        const std::string k = std::to_string(n++);
        vistrel::server::commandes::apply(app, {{"action", "camera_ptz"}, {"camera_id", "x" + k}});
        if (n % 4 == 0) {
            vistrel::server::commandes::apply(app, {{"action", "ui_note"}, {"message", "note " + k}});
            vistrel::server::commandes::apply(app, {{"action", "ui_trace"}, {"message", "trace " + k}});
        }
    };
    for (int i = 0; i < 45 * 2048; ++i) {
        horloge.avancer(1.0 / 2048);
        envoyer();
    }
    horloge.avancer(2.0);
    do envoyer();
    while (n % 4 != 0);
    vistrel::journal::retirer_destination(fichier);
    fichier->fermer();

    std::ifstream f(logs / "vistrel.log", std::ios::binary);
    std::vector<std::string> lignes;
    for (std::string l; std::getline(f, l);) lignes.push_back(l);
    ASSERT_FALSE(lignes.empty());
    EXPECT_NE(lignes.front().find("main                         Journal : "), std::string::npos) << lignes.front();
    EXPECT_FALSE(fs::exists(logs / "vistrel.log.1")) << "le journal n'a pas tourné";
    EXPECT_LT(fs::file_size(logs / "vistrel.log"), 400'000u);

    // Every command is accounted for in the file: written, or told as left out.
    struct Famille {
        std::string debut;  // what a line of it holds
        std::uint64_t envoyes;
        std::uint64_t ecrites = 0, dites = 0;  // lines written, and the occurrences they say were left out
    };
    std::vector<Famille> familles = {
        {"vistrel.server.commands      Commande 'camera_ptz' ignorée : ", n},
        {"regie                        Commande « camera_ptz » refusée : ValueError — ", n},
        {"regie                        Interface : note ", n / 4},
        {"vistrel.server.commands      Page : trace ", n / 4},
    };
    for (const auto& l : lignes)
        for (auto& fam : familles)
            if (l.find(fam.debut) != std::string::npos) {
                ++fam.ecrites;
                fam.dites += omises(l);
            }
    for (const auto& fam : familles) {
        EXPECT_EQ(fam.ecrites + fam.dites, fam.envoyes) << fam.debut;
        EXPECT_LE(fam.ecrites, 47 * vistrel::journal::BorneDebit::LIGNES_MAX) << fam.debut;
    }
    fs::remove_all(logs.parent_path());
}

// Ten minutes on the test clock of one flood kind sent by one client, accepted commands included:
// every line a command causes, accepted or refused, whatever its name, is bounded with the
// others, each left-out line told by the next one, so that the start-up lines are still in the
// engine's real log files (the file and its three turned copies) at the end.
struct Bavard : essai_commandes::PontEssai {
    std::shared_ptr<vistrel::server::Hub> hub;
    void reprendre() override {
        // As the bridge: a page line, and the Auto pilot's engine line.
        hub->log("info", "Auto pilot repris");
        vistrel::journal::logger("vistrel.autopilot").info("Reprise demandée par la page");
    }
};

// The application's door for the phone remote: the real one, which says what it refuses.
struct AppPorte : essai_commandes::AppEssai {
    vistrel::server::telecommande::WebTelecommande* porte = nullptr;
    void choisir_interface(const std::optional<std::string>& i) override {
        if (porte) porte->choisir_interface(i);
    }
};

struct Inondation {
    std::string nom;
    int par_seconde;
    // The command number k of the flood.
    std::function<Json(std::uint64_t k)> commande;
};

// The engine's real log files (the file and its three turned copies) in a folder of the test's
// own, their first line a start-up line; gone with the object.
class JournalReel {
public:
    explicit JournalReel(const std::string& nom)
        : logs_(std::filesystem::temp_directory_path() /
                ("vistrel-inondation-" + std::to_string(::getpid()) + "-" + nom) / "logs") {
        std::filesystem::remove_all(logs_.parent_path());
        std::filesystem::create_directories(logs_);
        fichier_ = std::make_shared<vistrel_main::DestinationFichierTournant>(logs_ / "vistrel.log");
        fichier_->seuil(vistrel::journal::Niveau::DEBUG);
        vistrel::journal::ajouter_destination(fichier_);
        demarrage = "Journal : " + (logs_ / "vistrel.log").string();
        vistrel::journal::logger("main").info("%s", demarrage);
    }
    ~JournalReel() {
        fermer();
        std::filesystem::remove_all(logs_.parent_path());
    }
    // Ends the writing; the lines of every file, oldest first.
    std::vector<std::string> lire() {
        fermer();
        std::vector<std::string> lignes;
        for (const char* nom : {"vistrel.log.3", "vistrel.log.2", "vistrel.log.1", "vistrel.log"}) {
            std::ifstream in(logs_ / nom, std::ios::binary);
            for (std::string l; std::getline(in, l);) lignes.push_back(l);
        }
        return lignes;
    }
    std::string demarrage;

private:
    void fermer() {
        if (!fichier_) return;
        vistrel::journal::retirer_destination(fichier_);
        fichier_->fermer();
        fichier_.reset();
    }
    std::filesystem::path logs_;
    std::shared_ptr<vistrel_main::DestinationFichierTournant> fichier_;
};

void inonder_dix_minutes(const Inondation& f) {
    namespace fs = std::filesystem;
    JournalReel journal(f.nom);
    const std::string demarrage = journal.demarrage;

    vistrel::HorlogeEssai horloge;
    auto hub = std::make_shared<vistrel::server::Hub>(64, horloge);
    AppPorte app;
    app.hub_ = hub;
    vistrel::server::telecommande::WebTelecommande porte(hub, fs::temp_directory_path());
    app.porte = &porte;
    Bavard pont;
    pont.hub = hub;
    app.pont = &pont;
    std::uint64_t k = 0;
    for (int s = 0; s < 600; ++s)
        for (int i = 0; i < f.par_seconde; ++i) {
            horloge.avancer(1.0 / f.par_seconde);
            vistrel::server::commandes::apply(app, f.commande(k++));
        }
    const std::vector<std::string> lignes = journal.lire();
    ASSERT_FALSE(lignes.empty());
    EXPECT_NE(lignes.front().find(demarrage), std::string::npos) << f.nom << " : " << lignes.front();
    // At most a bound's worth of lines a second, each of the two logs' copies included.
    std::uint64_t dites = 0;
    for (const auto& l : lignes) dites += omises(l) + compte(l) - 1;
    EXPECT_LE(lignes.size(), 1u + 600u * 2 * vistrel::journal::BorneDebit::TOTAL_MAX) << f.nom;
    EXPECT_GT(dites, 0u) << f.nom << " : les lignes laissées sont dites";
}

TEST(FlotDeCommandes, UneCommandeAccepteeEnBoucleLaisseLesLignesDeDemarrage) {
    inonder_dix_minutes({"reprise", 3200, [](std::uint64_t) { return Json{{"action", "autopilot_resume"}}; }});
}

// The command number k of a flood of every kind: accepted commands that write, refusals and
// unknown names, in turn.
Json commande_melee(std::uint64_t k) {
    const std::string n = std::to_string(k);
    switch (k % 7) {
        case 0: return Json{{"action", "ui_note"}, {"message", "note " + n}};
        case 1: return Json{{"action", "ui_trace"}, {"message", "trace " + n}};
        case 2: return Json{{"action", "ui_error"}, {"message", "erreur " + n}};
        case 3: return Json{{"action", "set_skeleton"}, {"value", k % 2 == 0}};
        case 4: return Json{{"action", "autopilot_resume"}};
        case 5: return Json{{"action", "camera_ptz"}, {"camera_id", "x" + n}};
        default: return Json{{"action", "action_" + n}};
    }
}

TEST(FlotDeCommandes, DesNomsDeCommandeQuiChangentLaissentLesLignesDeDemarrage) {
    inonder_dix_minutes({"noms", 500, commande_melee});
}

TEST(FlotDeCommandes, DesValeursDeSoixanteMilleCaracteresLaissentLesLignesDeDemarrage) {
    const Json commande = {{"action", "telecommande_interface"}, {"value", std::string(60000, '9')}};
    // Twenty a second: four times the bound, and megabytes a second of lines if each were written.
    inonder_dix_minutes({"longues", 20, [&commande](std::uint64_t) { return commande; }});
}

// ---------------------------------------------------------------- several pages over /ws

// The control-room loop of a test: every few ms, applies what the queue holds, each command as
// one of its client's, as the engine's loop does.
class RegieEssai {
public:
    RegieEssai(std::shared_ptr<vistrel::server::Hub> hub, essai_commandes::AppEssai& app)
        : fil_([this, hub, &app] {
              while (!fin_.load()) {
                  hub->appliquer_commandes([&app](const Json& c) { vistrel::server::commandes::apply(app, c); });
                  std::this_thread::sleep_for(std::chrono::milliseconds(8));
              }
          }) {}
    ~RegieEssai() {
        fin_.store(true);
        fil_.join();
    }

private:
    std::atomic<bool> fin_{false};
    std::thread fil_;
};

// Reads a page's messages until its page log shows a line that starts with `repere`, for a
// bounded time; every page-log line read is added to `lignes`.
bool lire_jusqua(ClientWs& ws, const std::string& repere, std::vector<std::string>& lignes) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < fin) {
        const auto m = ws.lire();
        if (!m) return false;
        if (!m->first) continue;
        const Json v = vistrel::lire_json(m->second);
        if (!v.contains("log")) continue;
        bool vu = false;
        for (const auto& e : v["log"]) {
            lignes.push_back(e["msg"].get<std::string>());
            if (lignes.back().rfind(repere, 0) == 0) vu = true;
        }
        if (vu) return true;
    }
    return false;
}

// Page A floods /ws with commands of every kind, accepted, refused and unknown, far faster than
// the control room drains them, while the operator's page B sends a note every two seconds of the
// clock: each page's lines are bounded apart, the sum of all of them too, and a full queue gives
// up the flooding page's commands first, so that every one of B's notes reaches the engine's real
// log file and B's own page log.
TEST(FlotDeCommandes, LeFlotDUnePageLaisseSesNotesAUneAutre) {
    JournalReel journal("deux-pages");
    vistrel::HorlogeEssai horloge;
    auto hub = std::make_shared<vistrel::server::Hub>(64, horloge);
    ServeurEssai s({}, true, {}, hub);
    essai_commandes::AppEssai app;
    app.hub_ = hub;
    Bavard pont;
    pont.hub = hub;
    app.pont = &pont;
    RegieEssai regie(hub, app);

    ClientWs a(s.port, "/ws");
    ClientWs b(s.port, "/ws");
    constexpr int NOTES = 20;
    std::uint64_t k = 0;
    std::vector<std::string> page_b;
    for (int i = 0; i < NOTES; ++i) {
        for (int j = 0; j < 400; ++j) a.envoyer_texte(commande_melee(k++).dump());
        const std::string note = "note de B " + std::to_string(i);
        b.envoyer_texte(Json{{"action", "ui_note"}, {"message", note}}.dump());
        for (int j = 0; j < 400; ++j) a.envoyer_texte(commande_melee(k++).dump());
        ASSERT_TRUE(lire_jusqua(b, "Interface : " + note, page_b)) << note;
        horloge.avancer(2.0);
    }
    const auto lignes = journal.lire();
    ASSERT_FALSE(lignes.empty());
    EXPECT_NE(lignes.front().find(journal.demarrage), std::string::npos) << lignes.front();
    for (int i = 0; i < NOTES; ++i) {
        const std::string note = "regie                        Interface : note de B " + std::to_string(i);
        EXPECT_TRUE(std::any_of(lignes.begin(), lignes.end(), [&](const std::string& l) {
            return l.find(note) != std::string::npos && l.size() == l.find(note) + note.size();
        })) << note;
    }
    // A's lines stay bounded: the sum's share in each of the clock's periods, each written in the
    // engine log and, for a page line, in its copy; the two connections' lines beside.
    EXPECT_LE(lignes.size(), 1u + 2u + (NOTES + 1u) * 2 * vistrel::journal::BorneDebit::SOMME_MAX);
    EXPECT_GT(page_b.size(), static_cast<std::size_t>(NOTES)) << "la page B voit aussi les lignes de A";
}

// Clients that open and close /ws as fast as they can for ten minutes of the clock, eight
// connections a second: the lines of their connections are bounded, each left-out one told by
// the next of its kind, so that the engine's real log files keep their start-up lines.
TEST(FlotDeCommandes, DesConnexionsSansFinLaissentLesLignesDeDemarrage) {
    JournalReel journal("connexions");
    vistrel::HorlogeEssai horloge;
    auto hub = std::make_shared<vistrel::server::Hub>(64, horloge);
    ServeurEssai s({}, true, {}, hub);
    essai::CaptureJournal capture({.noms = {"vistrel.server.streams"}});
    const auto fermees = [&] {
        std::size_t n = 0;
        for (const auto& m : capture.messages())
            if (m.rfind("Client interface déconnecté", 0) == 0) ++n;
        return n;
    };
    std::uint64_t connexions = 0;
    const auto ouvrir_fermer = [&] {
        ClientWs ws(s.port, "/ws");
        ws.fermer();
        ++connexions;
    };
    for (int seconde = 0; seconde < 600; ++seconde) {
        for (int i = 0; i < 8; ++i) ouvrir_fermer();
        horloge.avancer(1.0);
    }
    // One more a while later, once every other has ended: its two lines tell what the last
    // second left out.
    ASSERT_TRUE(attendre_que([&] { return hub->pages.load() == 0; }));
    horloge.avancer(2.0);
    const std::size_t avant = fermees();
    ouvrir_fermer();
    ASSERT_TRUE(attendre_que([&] { return fermees() > avant; }));

    const auto lignes = journal.lire();
    ASSERT_FALSE(lignes.empty());
    EXPECT_NE(lignes.front().find(journal.demarrage), std::string::npos) << lignes.front();
    EXPECT_LE(lignes.size(), 1u + 601u * 2 * vistrel::journal::BorneDebit::LIGNES_MAX);
    // Every connection is accounted for, its opening and its end: written, or told as left out.
    for (const std::string debut : {"Client interface connecté (127.0.0.1, ", "Client interface déconnecté après "}) {
        std::uint64_t ecrites = 0, dites = 0;
        for (const auto& l : lignes)
            if (l.find("vistrel.server.streams       " + debut) != std::string::npos) {
                ++ecrites;
                dites += omises(l);
            }
        EXPECT_EQ(ecrites + dites, connexions) << debut;
        EXPECT_LE(ecrites, 601u * vistrel::journal::BorneDebit::LIGNES_MAX) << debut;
    }
}

// A page's notes and faults, and the names of commands it makes up, reach the other pages: the
// hostile texts (control characters, escape sequences, line breaks, C1 controls, a text of 60,000
// characters) reach another page's page log clean, as the engine log writes them, and cut.
TEST(FlotDeCommandes, LesTextesDUnePageArriventPropresAuxAutres) {
    essai::CaptureJournal capture;
    vistrel::HorlogeEssai horloge;
    auto hub = std::make_shared<vistrel::server::Hub>(64, horloge);
    ServeurEssai s({}, true, {}, hub);
    essai_commandes::AppEssai app;
    app.hub_ = hub;
    RegieEssai regie(hub, app);
    const std::vector<std::string> hostiles = {
        "\x1b]0;titre\x07", std::string("12\0", 3), "\x1b[2J6000", "6000\u0085", "\u009d" "8;;x",
        "ligne\r\n2026-12-26 10:00:00 ERROR vistrel: faux", "\x1b\r\n", std::string(60000, '7'),
    };
    const auto propre = [](const std::string& t) {
        for (const unsigned char c : t)
            if (c < 0x20 || c == 0x7f) return false;
        return t.find("\u0085") == std::string::npos && t.find("\u009d") == std::string::npos;
    };
    ClientWs a(s.port, "/ws");
    ClientWs b(s.port, "/ws");
    std::vector<std::string> page_b;
    for (std::size_t i = 0; i < hostiles.size(); ++i) {
        const std::string& h = hostiles[i];
        for (const Json& c : {Json{{"action", "ui_note"}, {"message", h}}, Json{{"action", "ui_error"}, {"message", h}},
                              Json{{"action", h}}, Json{{"action", "camera_ptz"}, {"camera_id", h}}})
            a.envoyer_texte(c.dump());
        const std::string repere = "Interface : repère " + std::to_string(i);
        a.envoyer_texte(Json{{"action", "ui_note"}, {"message", "repère " + std::to_string(i)}}.dump());
        const std::size_t debut = page_b.size();
        ASSERT_TRUE(lire_jusqua(b, repere, page_b)) << i;
        // The note and the fault as the engine log writes them, within their lengths.
        for (const std::size_t coupe : {300, 400}) {
            const std::string ecrit = "Interface : " + vistrel::echapper_controles(vistrel::tronquer(h, coupe));
            EXPECT_NE(std::find(page_b.begin() + static_cast<std::ptrdiff_t>(debut), page_b.end(), ecrit), page_b.end())
                << ecrit.substr(0, 80);
        }
        // Each in a second of its own: alike refusals collapse within one.
        horloge.avancer(1.0);
    }
    for (const auto& l : page_b) {
        EXPECT_TRUE(propre(l)) << l;
        EXPECT_LT(l.size(), 2000u);
    }
    for (const auto& m : capture.messages()) EXPECT_TRUE(propre(m)) << m;
}

}  // namespace
