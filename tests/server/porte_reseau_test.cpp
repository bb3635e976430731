// The phone's door on the home network, in user and network namespaces of the test's own with one card
// 10.77.0.1/24: it opens there, a phone pairs through it, and closing it cuts that address's
// connections (keep-alive and MJPEG) while the PC's stay. No packet leaves the namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "client_web.hpp"
#include "qr_essai.hpp"
#include "pairs/espace_isole.hpp"
#include "pairs/navigateur.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/reseau/reseau.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel/server/web_etat.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
namespace access = vistrel::server::access;
namespace tc = vistrel::server::telecommande;

const char* const LAN = "10.77.0.1";

// Runs `corps` in a child process in new user and network namespaces holding lo and one card
// 10.77.0.1/24 (no privilege needed); the reason when the system refuses them.
std::optional<std::string> dans_un_espace(const std::function<void()>& corps) {
    return essai::dans_un_espace_isole([&] {
        const char* carte =
            "ip link set lo up && { ip link add vt0 type dummy 2>/dev/null || "
            "ip link add vt0 type veth peer name vt1; } && ip addr add 10.77.0.1/24 dev vt0 && ip link set vt0 up";
        if (std::system((std::string("(") + carte + ") >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "carte réseau de test impossible (ip link)";
        corps();
    });
}

// A blocking HTTP/1.1 client on one kept connection to (address, port).
class Client {
public:
    // `source`: the local address the connection leaves from (another device of the network).
    Client(const std::string& adresse, int port, const std::string& source = {})
        : s_(ioc_), hote_(adresse + ":" + std::to_string(port)) {
        if (!source.empty()) {
            s_.open(tcp::v4());
            s_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        }
        s_.connect(tcp::endpoint(asio::ip::make_address(adresse), static_cast<unsigned short>(port)));
        borner_lectures(s_, 5.0);
    }
    ReponseClient envoyer(const std::string& methode, const std::string& cible, const std::string& corps = {},
                          const std::vector<std::pair<std::string, std::string>>& entetes = {}) {
        bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(methode), cible, 11);
        req.set(bhttp::field::host, hote_);
        for (auto& [n, v] : entetes) req.set(n, v);
        req.body() = corps;
        if (methode == "POST") req.prepare_payload();
        bhttp::write(s_, req);
        bhttp::response_parser<bhttp::string_body> p;
        bhttp::read(s_, tampon_, p);
        ReponseClient r;
        r.status = static_cast<int>(p.get().result_int());
        for (auto& champ : p.get()) r.entetes.emplace_back(std::string(champ.name_string()), std::string(champ.value()));
        r.corps = p.get().body();
        return r;
    }
    // Sends a raw request without reading.
    void ecrire(const std::string& texte) { asio::write(s_, asio::buffer(texte)); }
    // Reads whatever comes; false once the peer has closed (or the read timed out: `delai`).
    bool lire_un_peu(bool* delai = nullptr) {
        char b[65536];
        boost::system::error_code ec;
        auto n = s_.read_some(asio::buffer(b), ec);
        if (delai) *delai = ec == asio::error::would_block || ec == asio::error::try_again;
        return !ec && n > 0;
    }
    // True when the server closed the connection within a few seconds.
    bool fermee_par_le_serveur() {
        for (int i = 0; i < 1000; ++i) {
            bool delai = false;
            if (!lire_un_peu(&delai)) return !delai;
        }
        return false;
    }

private:
    asio::io_context ioc_;
    tcp::socket s_;
    std::string hote_;
    beast::flat_buffer tampon_;
};

bool se_connecte(const std::string& adresse, int port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(adresse), static_cast<unsigned short>(port)), ec);
    return !ec;
}

// Runs `f` on the server's loop and waits for its result.
template <typename F>
auto sur_boucle(vistrel::server::WebServer& w, F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    asio::post(*w.etat().loop.load(), [&] { p.set_value(f()); });
    return p.get_future().get();
}

TEST(PorteReseau, OuvertureJumelageEtCoupure) {
    auto refus = dans_un_espace([] {
        const std::string cle(48, 'q');
        std::shared_ptr<access::WebAccess> acces;
        std::shared_ptr<tc::WebTelecommande> tel;
        ServeurEssai s({}, true, [&](vistrel::server::WebServer& w) {
            acces = access::installer_acces(w, cle);
            tel = tc::installer_telecommande(w, acces);
            tel->ouvrir_reseau(true);
        });
        ASSERT_TRUE(attendre_que([&] { return se_connecte(LAN, s.port); })) << "la porte ne s'ouvre pas";
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return tel->ip_reseau(); }), std::optional<std::string>(LAN));
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return tel->reseau_raison(); }), "");

        // The phone pairs with the code and gets a network session.
        const std::string code = sur_boucle(*s.serveur, [&] { return acces->code_jumelage(); });
        Client tel_login(LAN, s.port);
        auto rep = tel_login.envoyer("POST", "/auth/login", "{\"token\": \"" + code + "\"}",
                                     {{"Content-Type", "application/json"}});
        ASSERT_EQ(rep.status, 200) << rep.corps;
        std::string cookie = rep.entete("Set-Cookie").value_or("");
        cookie = cookie.substr(0, cookie.find(';'));
        // The PC's main page and the key route stay out of reach from the home network.
        EXPECT_EQ(tel_login.envoyer("GET", "/api/state", {}, {{"Cookie", cookie}}).corps, "Réservé au PC de la régie");
        auto racine = tel_login.envoyer("GET", "/", {}, {{"Cookie", cookie}});
        EXPECT_EQ(racine.status, 302);
        EXPECT_EQ(racine.entete("Location"), "/telecommande");

        Client garde_lan(LAN, s.port);
        EXPECT_EQ(garde_lan.envoyer("GET", "/health").status, 200);
        Client mjpeg(LAN, s.port);
        mjpeg.ecrire("GET /stream HTTP/1.1\r\nHost: 10.77.0.1:" + std::to_string(s.port) + "\r\nCookie: " + cookie +
                     "\r\n\r\n");
        ASSERT_TRUE(mjpeg.lire_un_peu()) << "le flux MJPEG ne part pas";
        Client garde_pc("127.0.0.1", s.port);
        EXPECT_EQ(garde_pc.envoyer("GET", "/health").status, 200);

        tel->ouvrir_reseau(false);
        EXPECT_TRUE(garde_lan.fermee_par_le_serveur());
        EXPECT_TRUE(mjpeg.fermee_par_le_serveur());
        EXPECT_FALSE(se_connecte(LAN, s.port));
        EXPECT_EQ(garde_pc.envoyer("GET", "/health").status, 200);
        EXPECT_FALSE(sur_boucle(*s.serveur, [&] { return acces->jumelage().has_value(); }));
        // Every network session has ended with the closing.
        EXPECT_EQ(sur_boucle(*s.serveur,
                             [&] { return acces->session_expiry(cookie.substr(cookie.find('=') + 1), true); }),
                  0.0);
        EXPECT_TRUE(sur_boucle(*s.serveur, [&] { return tel->adresses_reseau().empty(); }));
    });
    if (refus) GTEST_SKIP() << *refus;
}

// Headless chromium in the namespace follows the pairing link and ends on the phone page, which
// polls the state.
TEST(PorteReseau, NavigateurSuitLeLienDeJumelage) {
    const auto chromium = essai::programme("chromium");
    if (!chromium) GTEST_SKIP() << "chromium absent";
    const fs::path ui = vistrel::UI_DIR();
    if (!fs::exists(ui / "login.js") || !fs::exists(ui / "telecommande.html")) GTEST_SKIP() << "dossier ui/ absent";
    auto refus = dans_un_espace([&] {
        std::shared_ptr<access::WebAccess> acces;
        std::shared_ptr<tc::WebTelecommande> tel;
        auto page_servie = std::make_shared<std::atomic<bool>>(false);
        auto etat_sonde = std::make_shared<std::atomic<bool>>(false);
        ServeurEssai s({}, true, [&](vistrel::server::WebServer& w) {
            acces = access::installer_acces(w, std::string(44, 'n'));
            tel = tc::installer_telecommande(w, acces);
            w.ajouter_partie([page_servie, etat_sonde](vistrel::server::EtatWeb& e) {
                e.crochets.push_back([page_servie, etat_sonde](const vistrel::server::http::Requete& q,
                                                               vistrel::server::http::Reponse& r) {
                    if (r.status != 200 || !q.locale || q.locale->address().to_string() != LAN) return;
                    if (q.chemin == "/telecommande") page_servie->store(true);
                    // The phone page's own state poll.
                    if (q.chemin == "/api/telecommande" && q.methode == "GET") etat_sonde->store(true);
                });
            });
            tel->ouvrir_reseau(true);
        });
        for (const char* f : {"login.html", "login.js", "login.css", "telecommande.html", "telecommande.js",
                              "telecommande.css"}) {
            fs::copy_file(ui / f, s.ui() / f, fs::copy_options::overwrite_existing);
        }
        ASSERT_TRUE(attendre_que([&] { return se_connecte(LAN, s.port); }));
        const std::string code = sur_boucle(*s.serveur, [&] { return acces->code_jumelage(); });
        essai::NavigateurSansTete nav(*chromium, "http://10.77.0.1:" + std::to_string(s.port) +
                                                     "/login?suite=/telecommande#j=" + code);
        const bool servie = attendre_que([&] { return page_servie->load(); }, 30.0);
        if (!servie) std::fprintf(stderr, "--- chromium ---\n%s\n", nav.journal().c_str());
        EXPECT_TRUE(servie);
        EXPECT_TRUE(attendre_que([&] { return etat_sonde->load(); }, 10.0)) << "la page ne sonde pas l'état";
        // The code served once.
        EXPECT_FALSE(sur_boucle(*s.serveur, [&] { return acces->jumelage().has_value(); }));
    });
    if (refus) GTEST_SKIP() << *refus;
}

// The PC's panel pairs a second device of the card (10.77.0.2) through the QR code; its visits
// are recorded by the address it reached, the machine's own are not.
TEST(PorteReseau, PanneauEtVisites) {
    auto refus = dans_un_espace([] {
        if (std::system("ip addr add 10.77.0.2/24 dev vt0 >/dev/null 2>&1") != 0) GTEST_SKIP() << "seconde adresse refusée";
        const std::string cle(46, 'v');
        const std::vector<std::pair<std::string, std::string>> par_cle = {{"Authorization", "Bearer " + cle}};
        std::shared_ptr<access::WebAccess> acces;
        std::shared_ptr<tc::WebTelecommande> tel;
        std::shared_ptr<vistrel::server::reseau::WebReseau> reseau;
        ServeurEssai s({}, true, [&](vistrel::server::WebServer& w) {
            acces = access::installer_acces(w, cle);
            tel = tc::installer_telecommande(w, acces);
            reseau = vistrel::server::reseau::installer_reseau(w);
            tel->ouvrir_reseau(true, std::string(LAN));
        });
        ecrire(s.ui() / "telecommande.html", "<!doctype html><title>Télécommande</title>");
        ASSERT_TRUE(attendre_que([&] { return se_connecte(LAN, s.port); }));
        EXPECT_FALSE(se_connecte("10.77.0.2", s.port));
        const std::string p = std::to_string(s.port);

        Client pc("127.0.0.1", s.port);
        auto lire = [](const ReponseClient& r) { return vistrel::lire_json(r.corps); };
        Json panneau = lire(pc.envoyer("GET", "/api/telecommande?qr=1", {}, par_cle));
        EXPECT_EQ(panneau["reseau"], true);
        EXPECT_EQ(panneau["interface"], LAN);
        EXPECT_EQ(panneau["adresse"], "http://10.77.0.1:" + p + "/telecommande");
        ASSERT_EQ(panneau["adresses"].size(), 1u);
        EXPECT_EQ(panneau["adresses"][0]["adresse"], panneau["adresse"]);
        Json ecoute = Json::object();
        for (auto& i : panneau["interfaces"]) ecoute[i["ip"].get<std::string>()] = i["ecoute"];
        EXPECT_EQ(ecoute, Json::parse(R"({"10.77.0.1": true, "10.77.0.2": false})"));
        ASSERT_TRUE(panneau["jumelage"].is_string());
        const std::string code = panneau["jumelage"];
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return acces->jumelage(); }), std::optional<std::string>(code));
        EXPECT_EQ(panneau["visites"], Json::object());
        if (essai_qr::outils_presents()) {
            EXPECT_EQ(essai_qr::lire_qr(panneau["qr"].get<std::string>()),
                      std::optional<std::string>("http://10.77.0.1:" + p + "/login?suite=/telecommande#j=" + code));
        }

        // A second device of the card: turned to the login first, then paired with the code.
        Client phone(LAN, s.port, "10.77.0.2");
        auto page = phone.envoyer("GET", "/telecommande?x=1");
        EXPECT_EQ(page.status, 302);
        auto vue = [&] { return sur_boucle(*s.serveur, [&] { return tel->visites(); }); };
        ASSERT_TRUE(vue().contains(LAN));
        EXPECT_EQ(vue()[LAN]["ip"], "10.77.0.2");
        EXPECT_EQ(vue()[LAN]["connecte"], false);
        auto login = phone.envoyer("POST", "/auth/login", "{\"token\": \"" + code + "\"}",
                                   {{"Content-Type", "application/json"}});
        ASSERT_EQ(login.status, 200) << login.corps;
        std::string cookie = login.entete("Set-Cookie").value_or("");
        cookie = cookie.substr(0, cookie.find(';'));
        // The phone asking for the QR code gets the phone's answer, and no application runs.
        Json tel_etat = lire(phone.envoyer("GET", "/api/telecommande?qr=1", {}, {{"Cookie", cookie}}));
        EXPECT_FALSE(tel_etat.contains("visites"));
        EXPECT_FALSE(tel_etat.contains("jumelage"));
        EXPECT_TRUE(tel_etat["qr"].is_null());
        EXPECT_EQ(tel_etat["adresse"], panneau["adresse"]);
        EXPECT_EQ(vue()[LAN]["connecte"], true);
        const double date = vue()[LAN]["date"];
        EXPECT_NEAR(date, vistrel::murale_s(), 30.0);

        // The programme picture counts for the devices' figure.
        auto image = phone.envoyer("GET", "/programme.jpg", {}, {{"Cookie", cookie}});
        EXPECT_EQ(image.status, 200);
        EXPECT_EQ(image.entete("Content-Type"), "image/jpeg");
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return reseau->octets_appareils(); }),
                  static_cast<std::int64_t>(image.corps.size()));
        // A state poll refused by the gate is recorded as not connected.
        Client intrus(LAN, s.port, "10.77.0.2");
        EXPECT_EQ(intrus.envoyer("GET", "/api/telecommande").status, 401);
        EXPECT_EQ(vue()[LAN]["connecte"], false);

        // The machine itself: from its open address to the PC's site, or to itself, never recorded.
        const Json avant = vue();
        Client soi(LAN, s.port, LAN);
        EXPECT_EQ(soi.envoyer("GET", "/health").status, 200);
        Client vers_pc("127.0.0.1", s.port, LAN);
        EXPECT_EQ(vers_pc.envoyer("GET", "/health").status, 200);
        EXPECT_EQ(pc.envoyer("GET", "/health").status, 200);
        EXPECT_EQ(vue(), avant);
        Json apres = lire(pc.envoyer("GET", "/api/telecommande?qr=1", {}, par_cle));
        EXPECT_EQ(apres["visites"], avant);
        // The code served once; the panel's next poll shows a new one.
        ASSERT_TRUE(apres["jumelage"].is_string());
        EXPECT_NE(apres["jumelage"], code);
    });
    if (refus) GTEST_SKIP() << *refus;
}

// A wish on a card that does not exist: nothing opens and the reason is shown once.
TEST(PorteReseau, SansAdressePrivee) {
    std::shared_ptr<tc::WebTelecommande> tel;
    ServeurEssai s({}, true, [&](vistrel::server::WebServer& w) {
        auto acces = access::installer_acces(w, std::string(40, 'r'));
        tel = tc::installer_telecommande(w, acces);
        tel->lister_adresses = [] { return tc::AdressesLocales{}; };
        tel->ouvrir_reseau(true);
    });
    const char* raison = "aucune adresse réseau privée : connectez le PC au Wi-Fi ou au câble";
    ASSERT_TRUE(attendre_que([&] { return sur_boucle(*s.serveur, [&] { return tel->reseau_raison(); }) == raison; }));
    tel->ouvrir_reseau(true);
    tel->ouvrir_reseau(false);
    ASSERT_TRUE(attendre_que([&] { return sur_boucle(*s.serveur, [&] { return tel->reseau_raison(); }).empty(); }));
    int lignes = 0;
    for (auto& e : s.hub->recent_log(50)) lignes += e.msg == std::string("Télécommande : ") + raison;
    EXPECT_EQ(lignes, 1);
}

TEST(PorteReseau, InterfaceRefusee) {
    tc::WebTelecommande tel(std::make_shared<vistrel::server::Hub>(), "/nulle-part");
    tel.choisir_interface(std::string("10.0.0.5"));
    EXPECT_EQ(tel.interface_voulue(), std::optional<std::string>("10.0.0.5"));
    for (const char* ip : {"1.2.3.4", "169.254.10.2", "127.0.0.1", "192.168.1.300"}) {
        tel.choisir_interface(std::string(ip));
        EXPECT_EQ(tel.interface_voulue(), std::optional<std::string>("10.0.0.5")) << ip;
    }
    // Before the server runs, the wish and the card are only recorded.
    tel.ouvrir_reseau(true, std::string("192.168.1.7"));
    EXPECT_TRUE(tel.reseau_voulu());
    EXPECT_EQ(tel.interface_voulue(), std::optional<std::string>("192.168.1.7"));
    tel.choisir_interface(std::string(""));
    EXPECT_FALSE(tel.interface_voulue());
    tel.choisir_interface(std::string("10.0.0.5"));
    tel.choisir_interface(std::nullopt);
    EXPECT_FALSE(tel.interface_voulue());
}

// A device of the card that guesses codes as fast as it can (10.77.0.2): after its first refusal
// its tries are turned away before they reach the code, so the code stays live and the phone
// (10.77.0.3) pairs with it.
TEST(PorteReseau, UnDevineurNeGachePasLeCodeDuTelephone) {
    auto refus = dans_un_espace([] {
        if (std::system("ip addr add 10.77.0.2/24 dev vt0 >/dev/null 2>&1 && "
                        "ip addr add 10.77.0.3/24 dev vt0 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "autres adresses refusées";
        std::shared_ptr<access::WebAccess> acces;
        std::shared_ptr<tc::WebTelecommande> tel;
        ServeurEssai s({}, true, [&](vistrel::server::WebServer& w) {
            acces = access::installer_acces(w, std::string(45, 'd'));
            tel = tc::installer_telecommande(w, acces);
            tel->ouvrir_reseau(true, std::string(LAN));
        });
        ASSERT_TRUE(attendre_que([&] { return se_connecte(LAN, s.port); }));
        const std::string code = sur_boucle(*s.serveur, [&] { return acces->code_jumelage(); });
        const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

        Client devineur(LAN, s.port, "10.77.0.2");
        int refuses = 0, freines = 0;
        // "0" and "1" are outside the codes' alphabet: never the code.
        for (int i = 0; i < 100; ++i) {
            auto r = devineur.envoyer("POST", "/auth/login", "{\"token\": \"ZZZZ100" + std::to_string(i % 2) + "\"}", json);
            if (r.status == 401) {
                ++refuses;
                EXPECT_EQ(r.corps, "Clé incorrecte");
            } else {
                ASSERT_EQ(r.status, 429) << r.corps;
                ++freines;
                const std::string attente = r.entete("Retry-After").value_or("");
                ASSERT_FALSE(attente.empty());
                EXPECT_EQ(r.corps, "Trop d'essais : réessayez dans " + attente + " s");
            }
        }
        // A loaded machine may let a pause run out between two tries, never ten times.
        EXPECT_LT(refuses, access::JUMELAGE_ESSAIS);
        EXPECT_GT(freines, 0);
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return acces->jumelage_echecs(); }), refuses);
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return acces->jumelage(); }), std::optional<std::string>(code));

        Client telephone(LAN, s.port, "10.77.0.3");
        auto login = telephone.envoyer("POST", "/auth/login", "{\"token\": \"" + code + "\"}", json);
        EXPECT_EQ(login.status, 200) << login.corps;
        // The key still opens from the guessing address: only tries at the code are held back.
        auto cle = devineur.envoyer("POST", "/auth/login", "{\"token\": \"" + std::string(45, 'd') + "\"}", json);
        EXPECT_EQ(cle.status, 200) << cle.corps;
    });
    if (refus) GTEST_SKIP() << *refus;
}

// Devices of the card guessing from sixty addresses for the code's whole life, on the test
// clock: all at the same moment first, then every 5 s as their own pauses let them. Their wrong
// codes count against the code at its own pace, whatever address they come from, so it is
// never voided and the phone pairs with the code shown at the start.
TEST(PorteReseau, DesDevineursDeNombreusesAdressesNeGachentPasLeCode) {
    auto refus = dans_un_espace([] {
        const int n = 60;
        std::string adresses = "true";
        for (int i = 0; i < n; ++i) adresses += " && ip addr add 10.77.0." + std::to_string(10 + i) + "/24 dev vt0";
        if (std::system(("(" + adresses + " && ip addr add 10.77.0.3/24 dev vt0) >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "autres adresses refusées";
        vistrel::HorlogeEssai h;
        std::shared_ptr<access::WebAccess> acces;
        std::shared_ptr<tc::WebTelecommande> tel;
        ServeurEssai s({}, true, [&](vistrel::server::WebServer& w) {
            acces = access::installer_acces(w, std::string(45, 'd'), h);
            tel = tc::installer_telecommande(w, acces);
            tel->ouvrir_reseau(true, std::string(LAN));
        });
        ASSERT_TRUE(attendre_que([&] { return se_connecte(LAN, s.port); }));
        const std::string code = sur_boucle(*s.serveur, [&] { return acces->code_jumelage(); });
        const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
        std::vector<std::unique_ptr<Client>> devineurs;
        for (int i = 0; i < n; ++i) devineurs.push_back(std::make_unique<Client>(LAN, s.port, "10.77.0." + std::to_string(10 + i)));
        int essais = 0;
        auto tour = [&] {
            for (auto& d : devineurs) {
                // "0" and "1" are outside the codes' alphabet: never the code.
                auto r = d->envoyer("POST", "/auth/login", "{\"token\": \"ZZZZ10" + std::to_string(essais++ % 100) + "\"}", json);
                ASSERT_TRUE(r.status == 401 || r.status == 429) << r.status << " " << r.corps;
            }
        };
        tour();
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return acces->jumelage(); }), std::optional<std::string>(code));
        for (double t = 5; t < access::JUMELAGE_SECONDES - 10; t += 5) {
            h.avancer(5);
            tour();
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_LT(sur_boucle(*s.serveur, [&] { return acces->jumelage_echecs(); }), access::JUMELAGE_ESSAIS);
        EXPECT_EQ(sur_boucle(*s.serveur, [&] { return acces->jumelage(); }), std::optional<std::string>(code));

        Client telephone(LAN, s.port, "10.77.0.3");
        auto login = telephone.envoyer("POST", "/auth/login", "{\"token\": \"" + code + "\"}", json);
        EXPECT_EQ(login.status, 200) << login.corps;
    });
    if (refus) GTEST_SKIP() << *refus;
}

}  // namespace
