// Interface names, Wi-Fi or cable, the interfaces left off, the Wi-Fi link rate through fake
// macOS tools on a hand-moved clock, and the gauge on the real counters of a network of the
// test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <thread>

#include "pairs/capture_journal.hpp"
#include "pairs/espace_isole.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/reseau/reseau.hpp"

using namespace vistrel;
using namespace vistrel::reseau;
namespace fs = std::filesystem;

namespace {

// Has a leading blank line and a closing VLAN section without any device, neither of which may add
// an entry.
const char* const LISTE_PORTS =
    "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a4:83:e7:00:00:01\n\n"
    "Hardware Port: USB 10/100/1000 LAN\nDevice: en7\nEthernet Address: 00:e0:4c:00:00:02\n\n"
    "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\nEthernet Address: 36:00:00:00:00:03\n\n"
    "VLAN Configurations\n===================\n";

// The text is pasted as is into the array of cards, so a caller may pass several objects separated
// by commas, or something that is not an object.
std::string document_wifi(const std::string& cartes) {
    return R"({"SPAirPortDataType": [{"spairport_airport_interfaces": [)" + cartes + "]}]}";
}

// The macOS tools, faked: counts each run; the Wi-Fi one may be held on a gate.
struct Outils {
    std::atomic<int> ports{0};
    std::atomic<int> wifi{0};
    // No value stands for a tool that failed; an empty string is a run that succeeded and printed
    // nothing. Prises treats the two differently.
    std::optional<std::string> sortie_ports = std::string(LISTE_PORTS);
    std::optional<std::string> sortie_wifi = document_wifi(R"({"spairport_current_network_information":
        {"spairport_network_rate": 866}})");
    std::mutex m;  // guards both outputs, which the test changes while a reader may run
    // Open by default, so a Wi-Fi run passes straight through; a test clears it to keep a reading
    // in progress for as long as it needs.
    Evenement porte;
    // Set once a Wi-Fi run has reached the gate, so a test can wait for the reader to be really
    // running before it checks anything.
    Evenement entre;
    Outils() { porte.set(); }

    // The returned function keeps a pointer to this object, so the Outils must outlive the Prises
    // using it; the tests declare it first. Each run also checks the exact command and its time
    // limit, 5 s for the ports and 15 s for the Wi-Fi.
    ExecuteurOutil executeur() {
        return [this](const std::vector<std::string>& a, double delai_s) -> std::optional<std::string> {
            if (a.at(0) == "/usr/sbin/networksetup") {
                EXPECT_EQ(a, (std::vector<std::string>{"/usr/sbin/networksetup", "-listallhardwareports"}));
                EXPECT_EQ(delai_s, 5.0);
                ++ports;
                std::lock_guard l(m);
                return sortie_ports;
            }
            EXPECT_EQ(a, (std::vector<std::string>{"/usr/sbin/system_profiler", "SPAirPortDataType", "-json"}));
            EXPECT_EQ(delai_s, 15.0);
            ++wifi;
            entre.set();
            porte.wait();
            // Locked only after the gate: holding the mutex while waiting would block wifi_donne
            // for as long as the gate is closed. The output returned is therefore the one in place
            // when the gate opens.
            std::lock_guard l(m);
            return sortie_wifi;
        };
    }
    void wifi_donne(std::optional<std::string> s) {
        std::lock_guard l(m);
        sortie_wifi = std::move(s);
    }
};

// Polls on the real clock, since the reader is a real thread that the hand-moved clock does not
// drive. Returns false after 5 s, so that a stuck reading fails the test instead of hanging it.
bool attendre_fin(Prises& p) {
    const double fin = monotone_s() + 5.0;
    while (p.lecture_wifi_en_cours()) {
        if (monotone_s() > fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(AnalyserPorts, SortiesUsuellesEtCasEtranges) {
    const Ports usuel = {{"en0", "Wi-Fi"}, {"en7", "USB 10/100/1000 LAN"}, {"bridge0", "Thunderbolt Bridge"}};
    struct Cas {
        const char* quoi;
        std::string texte;
        Ports attendu;
    };
    // A "Device:" line uses up the pending port name even when its value is empty, so a second one
    // adds nothing until another port is named. When one device appears under two ports the later
    // port wins. A lone CR ends a line just as CR LF does, and only the first colon separates
    // label from value, which keeps "Ethernet: dock" whole.
    const std::vector<Cas> cas = {
        {"sortie usuelle", LISTE_PORTS, usuel},
        {"Device: avant tout port", "Device: en3\nHardware Port: Wi-Fi\nDevice: en0\n", {{"en0", "Wi-Fi"}}},
        {"port sans nom", "Hardware Port:   \nDevice: en0\n", {}},
        {"Device: vide, puis un autre", "Hardware Port: Wi-Fi\nDevice:\nDevice: en0\n", {}},
        {"deux Device: pour un port", "Hardware Port: Wi-Fi\nDevice: en0\nDevice: en1\n", {{"en0", "Wi-Fi"}}},
        {"une carte sous deux ports", "Hardware Port: A\nDevice: en0\nHardware Port: B\nDevice: en0\n", {{"en0", "B"}}},
        {"CR LF, retraits, blancs de fin et deux-points dans le nom",
         "  Hardware Port: Ethernet: dock  \r\n\tDevice: en5 \r\rHardware Port: Wi-Fi\rDevice: en0", 
         {{"en5", "Ethernet: dock"}, {"en0", "Wi-Fi"}}},
        {"étiquette dans une autre casse", "hardware port: Wi-Fi\nDevice: en0\n", {}},
        {"un port remplacé avant son Device:", "Hardware Port: A\nHardware Port: B\nDevice: en2\n", {{"en2", "B"}}},
        {"texte vide", "", {}},
    };
    for (const auto& c : cas) EXPECT_EQ(analyser_ports(c.texte), c.attendu) << c.quoi;
}

TEST(Prises, WifiEtInterfacesIgnorees) {
    HorlogeEssai h;
    Outils o;
    Prises mac(true, o.executeur(), h);
    EXPECT_FALSE(mac.est_wifi("en0"));  // before any refresh the system name decides
    mac.ports_materiels();
    struct Wifi {
        const char* nom;
        bool wifi;
    };
    // A listed card is judged by its port label, so en0 is Wi-Fi. Others are judged by their own
    // name in any letter case, as with WLAN1. The list itself is matched exactly, so EN0 is not
    // found there and its name says nothing.
    for (const auto& c : std::vector<Wifi>{{"en0", true}, {"en7", false}, {"wlan0", true}, {"WLAN1", true},
                                           {"MyWiFi", true}, {"EN0", false}, {"eth0", false}})
        EXPECT_EQ(mac.est_wifi(c.nom), c.wifi) << c.nom;
    EXPECT_EQ(mac.libelle_prise("en0"), "Wi-Fi");
    EXPECT_EQ(mac.libelle_prise("EN0"), "EN0");
    EXPECT_EQ(mac.libelle_prise("utun3"), "utun3");

    struct Ignoree {
        const char* nom;
        bool active;
        bool ignoree;
    };
    // Inactivity is tested before anything else, which is why the listed bridge0 is ignored when
    // down and kept when up. The utun pattern must cover the whole name, with digits or nothing
    // after it: utun3 and UTUN are ignored, utun3a and utun-3 are kept.
    const std::vector<Ignoree> cas = {
        {"en0", false, true},         {"bridge0", false, true},   // inactive first
        {"lo", true, true},           {"LO", true, true},          {"lo0", true, true},
        {"Loopback Pseudo-Interface 1", true, true},  {"vEthernet (WSL)", true, true},
        {"docker0", true, true},      {"VMware Network Adapter VMnet8", true, true},
        {"VirtualBox Host-Only", true, true},        {"ifb0", true, true},
        {"bridge0", true, false},     // a listed physical port wins over the virtual pattern
        {"bridge1", true, true},      {"utun3", true, true},        {"UTUN", true, true},
        {"awdl0", true, true},        {"utun3a", true, false},     {"utun-3", true, false},
        {"en0", true, false},         {"en7", true, false},         {"xen0", true, false},
    };
    for (const auto& c : cas) EXPECT_EQ(mac.est_ignoree(c.nom, c.active), c.ignoree) << c.nom;
    // The single run is the explicit ports_materiels call above; est_wifi, libelle_prise and
    // est_ignoree read the stored list only.
    EXPECT_EQ(o.ports, 1);  // none of these refreshed
}

TEST(AnalyserDebitWifi, Tolerances) {
    // The rate is pasted as raw JSON, so a text rate must bring its own quotes.
    const auto reseau = [](const std::string& debit) {
        return R"({"spairport_current_network_information": {"spairport_network_rate": )" + debit + "}}";
    };
    struct Cas {
        const char* quoi;
        std::string doc;
        std::optional<double> attendu;
    };
    // The first rate above zero wins: with 0, -5 and 72.5 the result is 72.5. Text is trimmed and
    // read as a number, and an unreadable one is skipped. Broken JSON, invalid UTF-8 and missing
    // or empty members mean no rate; the documents further down, with members of the wrong kind,
    // must throw instead. The background reader depends on that difference, dropping its rate in
    // the first case and keeping it in the second.
    const std::vector<Cas> cas = {
        {"nombre", document_wifi(reseau("866")), 866.0},
        {"texte", document_wifi(reseau("\" 866 \"")), 866.0},
        {"la seconde carte", document_wifi(R"({"_name": "en1"},)" + reseau("144")), 144.0},
        {"zéro puis la suivante", document_wifi(reseau("0") + "," + reseau("-5") + "," + reseau("72.5")), 72.5},
        {"texte illisible sauté", document_wifi(reseau("\"vite\"") + "," + reseau("null")), std::nullopt},
        {"réseau vide", document_wifi(R"({"spairport_current_network_information": {}})"), std::nullopt},
        {"JSON mal formé", "{\"SPAirPortDataType\": [", std::nullopt},
        {"sortie vide", "", std::nullopt},
        {"liste au sommet", "[1, 2]", std::nullopt},
        {"sans bloc", R"({"autre": 1})", std::nullopt},
        {"blocs vides", R"({"SPAirPortDataType": ""})", std::nullopt},
        {"cartes absentes", R"({"SPAirPortDataType": [{}]})", std::nullopt},
        {"UTF-8 invalide", "{\"SPAirPortDataType\": [\"\xff\"]}", std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(analyser_debit_wifi(c.doc), c.attendu) << c.quoi;
    // Members of an unexpected kind are not guessed at.
    for (const std::string& doc : {std::string(R"({"SPAirPortDataType": 3})"), std::string(R"({"SPAirPortDataType": ["x"]})"),
                                  document_wifi("7"), document_wifi(R"({"spairport_current_network_information": [1]})"),
                                  std::string(R"({"SPAirPortDataType": [{"spairport_airport_interfaces": {"a": 1}}]})")})
        EXPECT_ANY_THROW(analyser_debit_wifi(doc)) << doc;
}

TEST(RepereMbps, Plafonds) {
    // Half of a Wi-Fi link rate is taken as the ceiling, 866 / 2 = 433, while a cable counts in
    // full. A rate that is zero, negative or absent gives no ceiling.
    EXPECT_EQ(repere_mbps(true, 866.0), 433.0);
    EXPECT_EQ(repere_mbps(false, 1000.0), 1000.0);
    EXPECT_EQ(repere_mbps(false, 0.0), std::nullopt);
    EXPECT_EQ(repere_mbps(true, -1.0), std::nullopt);
    EXPECT_EQ(repere_mbps(true, std::nullopt), std::nullopt);
}

TEST(Prises, ListeDesPortsEnCache) {
    HorlogeEssai h;
    Outils o;
    Prises p(true, o.executeur(), h);
    // With false the stored list is returned as it stands, even when nothing has been read yet.
    EXPECT_TRUE(p.ports_materiels(false).empty());
    EXPECT_EQ(o.ports, 0);
    EXPECT_EQ(p.ports_materiels().at("en0"), "Wi-Fi");
    EXPECT_EQ(o.ports, 1);
    h.avancer(59.9);
    p.ports_materiels();
    EXPECT_EQ(o.ports, 1);
    // Brings the age to 60 s, and the limit is inclusive.
    h.avancer(0.1);
    p.ports_materiels();
    EXPECT_EQ(o.ports, 2);
    // A caller's change to its copy is its own.
    Ports copie = p.ports_materiels(false);
    copie["en9"] = "Autre";
    copie.erase("en0");
    EXPECT_EQ(p.ports_materiels(false).count("en9"), 0u);
    EXPECT_EQ(p.ports_materiels(false).count("en0"), 1u);
    // A missing tool keeps the previous list and is tried again only 60 s after its attempt.
    o.sortie_ports.reset();
    h.avancer(60.0);
    EXPECT_EQ(p.ports_materiels().count("en0"), 1u);
    EXPECT_EQ(o.ports, 3);
    // The age is counted from the failed attempt: 59 s later no run is due, and one more second
    // makes it due.
    h.avancer(59.0);
    p.ports_materiels();
    EXPECT_EQ(o.ports, 3);
    h.avancer(1.0);
    o.sortie_ports = "";
    EXPECT_TRUE(p.ports_materiels().empty());  // a run that lists nothing replaces the list
    EXPECT_EQ(o.ports, 4);
}

TEST(Prises, LaListeNAttendPasLOutil) {
    HorlogeEssai h;
    std::atomic<int> runs{0};
    std::optional<Ports> vu_pendant;
    // Declared before it is built because the fake tool has to call back into the very object that
    // runs it.
    std::unique_ptr<Prises> p;
    p = std::make_unique<Prises>(
        true,
        [&](const std::vector<std::string>&, double) -> std::optional<std::string> {
            // Only the second run is probed: during the first there is no previous list to hand
            // out.
            if (++runs == 2) {
                // Another caller, during the run: the previous list at once, no second run.
                auto f = std::async(std::launch::async, [&] { return p->ports_materiels(); });
                // Filled only if the other caller got its answer within 2 s, while this run had
                // still not returned.
                if (f.wait_for(std::chrono::seconds(2)) == std::future_status::ready) vu_pendant = f.get();
            }
            return std::string(LISTE_PORTS);
        },
        h);
    p->ports_materiels();
    h.avancer(60.0);
    p->ports_materiels();
    ASSERT_TRUE(vu_pendant);
    EXPECT_EQ(vu_pendant->at("en0"), "Wi-Fi");
    // A third run would mean that the caller arriving during the refresh had started one of its
    // own.
    EXPECT_EQ(runs, 2);
}

TEST(Prises, HorsMacRienNeTourne) {
    Outils o;
    HorlogeEssai h;
    // The first argument says whether this is a Mac; with false neither tool may be started,
    // whatever is asked.
    Prises p(false, o.executeur(), h);
    const double debut = monotone_s();
    EXPECT_TRUE(p.ports_materiels().empty());
    EXPECT_EQ(p.debit_wifi_mac(), std::nullopt);
    EXPECT_FALSE(p.lecture_wifi_en_cours());
    EXPECT_EQ(p.libelle_prise("Ethernet 2", true), "Ethernet 2");
    EXPECT_LT(monotone_s() - debut, 0.5);
    EXPECT_EQ(o.ports + o.wifi, 0);
    // The process's own, on this system: only the cards the kernel marks wireless are named.
    const auto ports = prises().ports_materiels();
    // May loop over nothing on a machine without Wi-Fi; the checks apply to the cards that are
    // listed.
    for (const auto& [nom, libelle] : ports) {
        const fs::path carte = fs::path("/sys/class/net") / nom;
        EXPECT_TRUE(fs::exists(carte / "wireless") || fs::is_symlink(carte / "phy80211")) << nom;
        // Tests the start only, since the label carries the card name in brackets when there are
        // several Wi-Fi cards.
        EXPECT_EQ(libelle.rfind("Wi-Fi", 0), 0u) << libelle;
    }
    EXPECT_EQ(prises().debit_wifi_mac(), std::nullopt);
    EXPECT_EQ(libelle_prise("pas-de-carte", true), "pas-de-carte");
}

// Off macOS the kernel marks a Wi-Fi card, whose system name says nothing: a readable name, the
// Wi-Fi half of its link speed, the same refresh rule as the Mac's tool; no tool is ever run.
TEST(Prises, HorsMacLeNoyauDitLeWifi) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char modele[] = "/tmp/vistrel-cartes-XXXXXX";
    const fs::path cartes = ::mkdtemp(modele);
    // Imitates /sys/class/net, where a "wireless" entry inside a card's folder marks it as Wi-Fi.
    // The two other cards have no mark and must stay out of the list.
    fs::create_directories(cartes / "wlp2s0" / "wireless");
    fs::create_directories(cartes / "enp3s0");
    fs::create_directories(cartes / "lo");
    Outils o;
    HorlogeEssai h;
    Prises p(false, o.executeur(), h, cartes);
    EXPECT_FALSE(p.est_wifi("wlp2s0")) << "before any refresh the system name decides";
    EXPECT_EQ(p.ports_materiels(), (Ports{{"wlp2s0", "Wi-Fi"}}));
    EXPECT_TRUE(p.est_wifi("wlp2s0"));
    EXPECT_FALSE(p.est_wifi("enp3s0"));
    EXPECT_EQ(p.libelle_prise("wlp2s0"), "Wi-Fi");
    EXPECT_EQ(p.libelle_prise("enp3s0"), "enp3s0");
    // Each state holds whether the card is up, then its link speed in Mb/s. The Wi-Fi card at 300
    // gets a ceiling of 150, which also becomes that of the devices, while the cable keeps its
    // 1000.
    const Json g = publier(Debits(), {{"enp3s0", {true, 1000.0}}, {"wlp2s0", {true, 300.0}}}, 0.0, true, p);
    ASSERT_EQ(g["prises"].size(), 2u) << g;
    EXPECT_EQ(g["prises"][0]["nom"], "enp3s0");
    EXPECT_EQ(g["prises"][0]["repere"], 1000.0);
    EXPECT_EQ(g["prises"][1]["nom"], "Wi-Fi");
    EXPECT_EQ(g["prises"][1]["wifi"], true);
    EXPECT_EQ(g["prises"][1]["repere"], 150.0);
    EXPECT_EQ(g["appareils"]["repere"], 150.0);
    // A second card, marked by its 802.11 link: read again once the list is 60 s old.
    fs::create_directories(cartes / "wlx00c0ca" / "phy");
    fs::create_directory_symlink(cartes / "wlx00c0ca" / "phy", cartes / "wlx00c0ca" / "phy80211");
    h.avancer(59.9);
    EXPECT_EQ(p.ports_materiels().size(), 1u);
    h.avancer(0.1);
    // With two Wi-Fi cards the plain label would be ambiguous, so both now carry their system
    // name, including the one that was simply "Wi-Fi" before.
    EXPECT_EQ(p.ports_materiels(), (Ports{{"wlp2s0", "Wi-Fi (wlp2s0)"}, {"wlx00c0ca", "Wi-Fi (wlx00c0ca)"}}));
    EXPECT_TRUE(p.est_wifi("wlx00c0ca"));
    EXPECT_EQ(p.debit_wifi_mac(), std::nullopt);
    EXPECT_EQ(o.ports + o.wifi, 0);
    fs::remove_all(cartes);
}

TEST(Prises, DebitWifiEnArrierePlan) {
    HorlogeEssai h;
    Outils o;
    essai::CaptureJournal journal({{"vistrel.reseau"}});
    Prises p(true, o.executeur(), h);
    // Closes the gate before the first call, so the reading it starts stays in progress until the
    // test opens it.
    o.porte.clear();
    EXPECT_EQ(p.debit_wifi_mac(), std::nullopt);  // the first call waits for nothing
    ASSERT_TRUE(o.entre.wait_for(5.0));
    EXPECT_TRUE(p.lecture_wifi_en_cours());
    // The reader must be registered under its own name among the program's threads.
    const auto fils = fils_enregistres();
    EXPECT_TRUE(std::any_of(fils.begin(), fils.end(), [](const InfoFil& f) { return f.nom == "debit-wifi"; }));
    h.avancer(40.0);  // due again, but one reader at a time
    EXPECT_EQ(p.debit_wifi_mac(), std::nullopt);
    EXPECT_EQ(o.wifi, 1);
    o.porte.set();
    ASSERT_TRUE(attendre_fin(p));
    // 30 s from start to start: the start was 40 s ago, so this call starts the next reading.
    EXPECT_EQ(p.debit_wifi_mac(), 866.0);
    ASSERT_TRUE(attendre_fin(p));
    EXPECT_EQ(o.wifi, 2);
    h.avancer(29.9);
    EXPECT_EQ(p.debit_wifi_mac(), 866.0);
    EXPECT_EQ(o.wifi, 2);

    // A failed reading drops the rate until a reading succeeds.
    o.wifi_donne(std::nullopt);
    // Reaches 30 s since the second start. The call still returns 866 because it does not wait for
    // the reading it triggers, and the failure shows only once that reading has ended.
    h.avancer(0.1);
    EXPECT_EQ(p.debit_wifi_mac(), 866.0);
    ASSERT_TRUE(attendre_fin(p));
    EXPECT_EQ(o.wifi, 3);
    EXPECT_EQ(p.debit_wifi_mac(), std::nullopt);
    o.wifi_donne(document_wifi(R"({"spairport_current_network_information": {"spairport_network_rate": "144"}})"));
    h.avancer(30.0);
    p.debit_wifi_mac();
    ASSERT_TRUE(attendre_fin(p));
    EXPECT_EQ(p.debit_wifi_mac(), 144.0);

    // A document of an unexpected shape keeps the rate, frees the slot, and is said once.
    o.wifi_donne(R"({"SPAirPortDataType": ["x"]})");
    // Twice, for two reasons: the second reading can only start if the first one freed its slot,
    // and the warning must not be repeated for it.
    for (int i = 0; i < 2; ++i) {
        h.avancer(30.0);
        p.debit_wifi_mac();
        ASSERT_TRUE(attendre_fin(p));
        EXPECT_EQ(p.debit_wifi_mac(), 144.0);
    }
    // Two readings of 866, one failure, one of 144 and two of the wrong shape make six.
    EXPECT_EQ(o.wifi, 6);
    EXPECT_EQ(journal.compter_contenant("Débit Wi-Fi illisible", essai::CaptureJournal::Niveau::WARNING), 1);
    // The error has to be caught inside the reading, before it reaches the handler for uncaught
    // exceptions in a thread.
    EXPECT_EQ(journal.compter_contenant("Exception non gérée"), 0);
}

// lire_compteurs on a Mac: a card without a speed that the ports name Wi-Fi takes the Wi-Fi
// rate; any other card at 0 stays at 0. Here "lo" plays the Wi-Fi card.
TEST(LireCompteurs, DebitWifiPourUneCarteSansVitesse) {
    HorlogeEssai h;
    Outils o;
    o.sortie_ports = "Hardware Port: Wi-Fi\nDevice: lo\n";
    Prises p(true, o.executeur(), h);
    // This first call loads the ports and starts the Wi-Fi reading without waiting for it, so the
    // rate can only be relied on in the second call, once the reading has ended.
    ASSERT_TRUE(lire_compteurs(p));
    ASSERT_TRUE(attendre_fin(p));
    const auto lu = lire_compteurs(p);
    ASSERT_TRUE(lu);
    // The clock has not moved, so the second call uses the stored port list.
    EXPECT_EQ(o.ports, 1);
    // The result pairs the byte counters with the states, and each state pairs "is up" with the
    // speed.
    EXPECT_EQ(lu->second.at("lo").second, 866.0);
    for (const auto& [nom, etat] : lu->second) {
        if (nom == "lo") continue;
        EXPECT_NE(etat.second, 866.0) << nom;
    }
}

TEST(Publier, ArrondisEtPlafonds) {
    HorlogeEssai h;
    Outils o;
    // Three labels to tell apart: "Wi-Fi" and "Wireless 2" count as Wi-Fi, "AirPort" does not.
    o.sortie_ports = "Hardware Port: Wi-Fi\nDevice: en0\nHardware Port: AirPort\nDevice: en1\n"
                     "Hardware Port: Wireless 2\nDevice: en2\n";
    Prises p(true, o.executeur(), h);
    p.ports_materiels();
    Debits d;
    d.noter(0.0, {{"en5", {0, 0}}, {"en6", {0, 0}}});
    // One second after the first sample, so bytes × 8 / 1e6 gives Mb/s directly: 432000 bytes make
    // 3.456.
    d.noter(1.0, {{"en5", {432000, 125000}}, {"en6", {15625, 0}}});  // 3.456 and 1.0; 0.125 Mb/s
    // Six cards are up but utun3 is a virtual one, which leaves five in the result.
    const Etats e = {{"en5", {true, 100.0}}, {"en6", {true, 0.0}}, {"en0", {true, 300.0}},
                     {"en1", {true, 866.0}}, {"en2", {true, 0.0}}, {"utun3", {true, 0.0}}};
    const Json g = publier(d, e, 0.125, true, p);
    ASSERT_EQ(g["prises"].size(), 5u) << g;
    // The sockets come out in the order of their system names, en0, en1, en2, en5, en6, and not in
    // that of their labels, so en5 is fourth.
    const Json& en5 = g["prises"][3];
    EXPECT_EQ(en5["nom"], "en5");
    EXPECT_EQ(en5["recu"], 3.46);
    EXPECT_EQ(en5["envoye"], 1.0);
    EXPECT_EQ(en5["part"], 0.045);  // 4.456 / 100, not the rounded figures
    EXPECT_EQ(g["prises"][4]["recu"], 0.12);  // 0.125 ties to even
    // A speed of 0 gives no ceiling, and without a ceiling there is nothing to compute a share of.
    EXPECT_TRUE(g["prises"][4]["repere"].is_null());
    EXPECT_TRUE(g["prises"][4]["part"].is_null());
    EXPECT_EQ(g["prises"][0]["nom"], "Wi-Fi");
    EXPECT_EQ(g["prises"][0]["repere"], 150.0);
    EXPECT_EQ(g["prises"][1]["nom"], "AirPort");
    EXPECT_EQ(g["prises"][1]["wifi"], false);
    EXPECT_EQ(g["prises"][2]["wifi"], true);
    // The last Wi-Fi name with a ceiling: en0 (en2 has none, en1 is not Wi-Fi by its name).
    EXPECT_EQ(g["appareils"], lire_json(R"({"envoye": 0.12, "repere": 150.0})"));
    // Both cards have a ceiling here, 150 and 50: the last name wins, not the larger figure.
    const Etats deux = {{"en0", {true, 300.0}}, {"en2", {true, 100.0}}};
    EXPECT_EQ(publier(d, deux, 0.0, true, p)["appareils"]["repere"], 50.0);
    EXPECT_EQ(o.ports, 1);  // the gauge never refreshes
    // When the counters could not be read, the lists are empty and a reason must be given.
    const Json vide = publier(Debits(), {}, 0.0, false, p);
    EXPECT_TRUE(vide["prises"].empty());
    EXPECT_TRUE(vide["appareils"]["repere"].is_null());
    EXPECT_NE(vide["raison"], "");
}

// 50 MB over TCP on 127.0.0.1 in about a second, in a network of the test's own so that no
// other traffic reaches its loopback: the meter reads what was sent within 10 %.
TEST(LireCompteurs, CompteursReelsDuBouclage) {
    // Gives back a reason when the system refuses to create the separate network; the test is then
    // skipped, not failed.
    const auto refus = essai::dans_un_espace_isole([] {
        // A new network namespace starts with its loopback down, and nothing could connect before
        // this.
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        const int ecoute = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the kernel picks a free one; getsockname then reads it back
        // into the address used by connect.
        ASSERT_EQ(::bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(ecoute, 1), 0);
        socklen_t l = sizeof a;
        ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l);
        constexpr std::size_t TOTAL = 50'000'000;
        std::atomic<std::size_t> recus{0};
        // Drains the connection while the main thread writes, otherwise the socket buffers would
        // fill and block the writer. The loop ends when the sending side is shut down.
        std::thread lecteur([&] {
            const int s = ::accept(ecoute, nullptr, nullptr);
            std::vector<char> b(1 << 16);
            for (ssize_t n; (n = ::read(s, b.data(), b.size())) > 0;) recus += static_cast<std::size_t>(n);
            ::close(s);
        });
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

        Debits d;
        const auto avant = lire_compteurs();
        ASSERT_TRUE(avant);
        const double t0 = monotone_s();
        // The first sample only sets the reference; a rate exists from the second one on.
        d.noter(t0, avant->first);
        const std::vector<char> bloc(1'000'000, 'x');
        for (int i = 0; i < 50; ++i) {
            for (std::size_t fait = 0; fait < bloc.size();) {
                // A write may accept only part of the block, so the inner loop resumes from what
                // was already taken.
                const ssize_t n = ::write(c, bloc.data() + fait, bloc.size() - fait);
                ASSERT_GT(n, 0);
                fait += static_cast<std::size_t>(n);
            }
            // Fifty pauses of 20 ms stretch the transfer to at least one second, which the check
            // on 0.9 s relies on.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::shutdown(c, SHUT_WR);
        // Waits until every byte has been received, so the second reading of the counters covers
        // the whole transfer.
        lecteur.join();
        ::close(c);
        ::close(ecoute);
        const auto apres = lire_compteurs();
        ASSERT_TRUE(apres);
        const double t1 = monotone_s();
        d.noter(t1, apres->first);
        EXPECT_EQ(recus.load(), TOTAL);
        // Uses the same two instants as the meter: over exactly 1 s it would be 400 Mb/s.
        const double attendu = TOTAL * 8.0 / (t1 - t0) / 1e6;
        const auto [recu, envoye] = d.mbps("lo");
        // On loopback each packet is counted as sent and as received, so both directions must
        // match. The 10 % leaves room for packet headers and acknowledgements, which the counters
        // include.
        EXPECT_NEAR(envoye, attendu, attendu * 0.1);
        EXPECT_NEAR(recu, attendu, attendu * 0.1);
        EXPECT_GT(t1 - t0, 0.9);
        EXPECT_TRUE(apres->second.at("lo").first);
    });
    if (refus) GTEST_SKIP() << *refus;
}
