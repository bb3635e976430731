// A page that floods /ws with unknown actions or with a command refused each time: the control
// room applies what the queue keeps, and the engine log and the page log keep a line a second
// for each text, with its count.
#include <gtest/gtest.h>

#include <atomic>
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
    // is no stop order (those fold into one in a full queue rather than being lost).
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

void inonder_dix_minutes(const Inondation& f) {
    namespace fs = std::filesystem;
    const fs::path logs =
        fs::temp_directory_path() / ("vistrel-inondation-" + std::to_string(::getpid()) + "-" + f.nom) / "logs";
    fs::remove_all(logs.parent_path());
    fs::create_directories(logs);
    auto fichier = std::make_shared<vistrel_main::DestinationFichierTournant>(logs / "vistrel.log");
    fichier->seuil(vistrel::journal::Niveau::DEBUG);
    vistrel::journal::ajouter_destination(fichier);
    const std::string demarrage = "Journal : " + (logs / "vistrel.log").string();
    vistrel::journal::logger("main").info("%s", demarrage);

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
    vistrel::journal::retirer_destination(fichier);
    fichier->fermer();

    std::vector<std::string> lignes;
    for (const char* nom : {"vistrel.log.3", "vistrel.log.2", "vistrel.log.1", "vistrel.log"}) {
        std::ifstream in(logs / nom, std::ios::binary);
        for (std::string l; std::getline(in, l);) lignes.push_back(l);
    }
    ASSERT_FALSE(lignes.empty());
    EXPECT_NE(lignes.front().find(demarrage), std::string::npos) << f.nom << " : " << lignes.front();
    // At most a bound's worth of lines a second, each of the two logs' copies included.
    std::uint64_t dites = 0;
    for (const auto& l : lignes) dites += omises(l) + compte(l) - 1;
    EXPECT_LE(lignes.size(), 1u + 600u * 2 * vistrel::journal::BorneDebit::TOTAL_MAX) << f.nom;
    EXPECT_GT(dites, 0u) << f.nom << " : les lignes laissées sont dites";
    fs::remove_all(logs.parent_path());
}

TEST(FlotDeCommandes, UneCommandeAccepteeEnBoucleLaisseLesLignesDeDemarrage) {
    inonder_dix_minutes({"reprise", 3200, [](std::uint64_t) { return Json{{"action", "autopilot_resume"}}; }});
}

TEST(FlotDeCommandes, DesNomsDeCommandeQuiChangentLaissentLesLignesDeDemarrage) {
    // Accepted commands that write, refusals and unknown names, in turn.
    inonder_dix_minutes({"noms", 500, [](std::uint64_t k) {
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
                         }});
}

TEST(FlotDeCommandes, DesValeursDeSoixanteMilleCaracteresLaissentLesLignesDeDemarrage) {
    const Json commande = {{"action", "telecommande_interface"}, {"value", std::string(60000, '9')}};
    // Twenty a second: four times the bound, and megabytes a second of lines if each were written.
    inonder_dix_minutes({"longues", 20, [&commande](std::uint64_t) { return commande; }});
}

}  // namespace
