// Access control: the key file, sessions and pairing codes, host/origin/home-network checks, the
// request gate over request views with chosen endpoints, the security headers, and the login and
// gate on a real server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "client_web.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/http/cadre.hpp"

namespace {

using namespace essai_web;
using vistrel::HorlogeEssai;
using vistrel::Json;
namespace http = vistrel::server::http;
namespace access = vistrel::server::access;
using access::WebAccess;

// Its 39 characters come from the accepted set and fall inside the 32 to 128 range, so WebAccess
// and load_access_token both take it.
const std::string CLE = "cle-de-test-0123456789-abcdefghijklmnop";

// A temporary folder removed at the end, with VISTREL_WEB_TOKEN out of the way.
class DossierCle : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because a later setenv or unsetenv may invalidate the pointer. A
        // null result leaves ancien_ empty, which keeps an unset variable distinct from one set to
        // an empty text.
        if (const char* v = std::getenv("VISTREL_WEB_TOKEN")) ancien_ = v;
        ::unsetenv("VISTREL_WEB_TOKEN");
        // mkdtemp writes the final name over the six X's, so the template has to be a writable
        // array and not a string literal.
        char modele[] = "/tmp/vistrel-cle-XXXXXX";
        racine_ = fs::path(mkdtemp(modele));
    }
    void TearDown() override {
        // A test may have set the variable itself, so it is either put back or removed; otherwise
        // the value would leak into the tests that run next in this process.
        if (ancien_) ::setenv("VISTREL_WEB_TOKEN", ancien_->c_str(), 1);
        else ::unsetenv("VISTREL_WEB_TOKEN");
        // With an error_code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(racine_, ec);
    }
    static int droits(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits of st_mode, so the result can be compared with a plain
        // mode such as 0600.
        return st.st_mode & 0777;
    }
    std::vector<std::string> entrees(const fs::path& d) const {
        std::vector<std::string> r;
        // Listing the whole folder is how the tests notice a temporary file left behind beside the
        // key.
        for (auto& e : fs::directory_iterator(d)) r.push_back(e.path().filename().string());
        return r;
    }
    fs::path racine_;
    std::optional<std::string> ancien_;
};

TEST_F(DossierCle, CreeUneFoisPriveeSansTemporaire) {
    // Two missing levels are asked for, so that the creation of the intermediate folder and its
    // mode are tested as well.
    fs::path dossier = racine_ / "a" / "b";
    std::string cle = access::load_access_token(dossier);
    EXPECT_EQ(cle.size(), 43u);
    EXPECT_TRUE(access::forme_de_cle(cle));
    fs::path fichier = dossier / "web-access.key";
    std::ifstream f(fichier, std::ios::binary);
    std::string contenu((std::istreambuf_iterator<char>(f)), {});
    // The file ends with a newline that the returned key does not have.
    EXPECT_EQ(contenu, cle + "\n");
    EXPECT_EQ(droits(fichier), 0600);
    EXPECT_EQ(droits(dossier), 0700);
    EXPECT_EQ(droits(racine_ / "a"), 0700);
    EXPECT_EQ(entrees(dossier), std::vector<std::string>{"web-access.key"});
    // The second load must read the file without writing it: the key, the modification time and
    // the folder's contents all have to stay as they were.
    auto avant = fs::last_write_time(fichier);
    EXPECT_EQ(access::load_access_token(dossier), cle);
    EXPECT_EQ(fs::last_write_time(fichier), avant);
    EXPECT_EQ(entrees(dossier), std::vector<std::string>{"web-access.key"});
}

TEST_F(DossierCle, BlancsAutourLusEtFichierInvalideJamaisRemplace) {
    // Blanks and a Windows line end around the key are removed on reading, unlike in the
    // environment variable, where they are refused.
    ecrire(racine_ / "web-access.key", "  " + CLE + " \r\n");
    EXPECT_EQ(access::load_access_token(racine_), CLE);
    ecrire(racine_ / "web-access.key", "abcdefghij0123456789\n");
    // The second turn shows that the first refusal did not put a fresh key in place of the bad
    // one, which would make the next start succeed.
    for (int i = 0; i < 2; ++i) {
        try {
            access::load_access_token(racine_);
            ADD_FAILURE() << "clé de 20 caractères acceptée";
        } catch (const vistrel::ErreurValeur& e) {
            EXPECT_STREQ(e.what(), "Clé web invalide : 32 à 128 caractères A-Z, a-z, 0-9, _ ou - requis");
        }
    }
    // The refused file is compared byte for byte, final newline included, since only its owner may
    // decide what happens to it.
    std::ifstream f(racine_ / "web-access.key");
    std::string contenu((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(contenu, "abcdefghij0123456789\n");
}

TEST_F(DossierCle, Environnement) {
    struct Cas {
        std::string valeur;
        bool acceptee;
    };
    // The lengths sit on both sides of the limits: 31 and 129 are refused, 32 and 128 pass. A
    // variable set to an empty text is refused, not taken as unset. The accented row is 35
    // characters plus a two-byte letter, 37 bytes, so its length is fine and only the character
    // set can refuse it.
    const Cas cas[] = {
        {"", false},
        {std::string(31, 'a'), false},
        {std::string(32, 'a'), true},
        {std::string(128, 'Z'), true},
        {std::string(129, 'a'), false},
        {CLE + "\n", false},
        {" " + CLE, false},
        {CLE.substr(0, 35) + "é", false},
        {CLE, true},
    };
    // This folder must still be missing at the end: an accepted variable makes the file needless,
    // and a refused one must not fall back to creating a key there.
    fs::path dossier = racine_ / "jamais";
    for (const auto& c : cas) {
        ::setenv("VISTREL_WEB_TOKEN", c.valeur.c_str(), 1);
        if (c.acceptee) {
            EXPECT_EQ(access::load_access_token(dossier), c.valeur);
        } else {
            EXPECT_THROW(access::load_access_token(dossier), vistrel::ErreurValeur) << c.valeur;
        }
    }
    EXPECT_FALSE(fs::exists(dossier));
}

TEST_F(DossierCle, DeuxDemarragesConcurrentsPartagentUneCle) {
    // A race shows only now and then, so it is run twenty times, each in a new folder where no key
    // exists yet.
    for (int tour = 0; tour < 20; ++tour) {
        fs::path dossier = racine_ / std::to_string(tour);
        std::vector<std::string> cles(6);
        std::vector<std::thread> fils;
        for (std::size_t i = 0; i < cles.size(); ++i) {
            // The index is captured by value because the loop changes it; by reference, threads
            // could write to the wrong slot. Each thread writes only its own string, so no lock is
            // needed, and the strings are read after the joins.
            fils.emplace_back([&, i] { cles[i] = access::load_access_token(dossier); });
        }
        for (auto& f : fils) f.join();
        // Whoever loses the race must return the winner's key. A thread keeping its own would hold
        // a key that differs from the one in the file.
        for (auto& c : cles) EXPECT_EQ(c, cles[0]);
        EXPECT_EQ(entrees(dossier), std::vector<std::string>{"web-access.key"});
    }
}

TEST(WebAccessRecord, ConstructionEtChamps) {
    // This first check proves that the constructor throws; the try block below has no failure of
    // its own and only looks at the message.
    EXPECT_THROW(WebAccess(std::string(31, 'a')), vistrel::ErreurValeur);
    try {
        WebAccess w(std::string(31, 'a'));
    } catch (const vistrel::ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "Clé web invalide");
    }
    WebAccess w(CLE);
    EXPECT_FALSE(w.jumelage());
    EXPECT_EQ(w.jumelage_fin(), 0.0);
    EXPECT_EQ(w.jumelage_echecs(), 0);
    auto ouvertes = w.adresses_ouvertes();
    // The default is a set that is present but empty, meaning that no network address is open. An
    // empty optional means the opposite, every address, as the gate tests show.
    ASSERT_TRUE(ouvertes);
    EXPECT_TRUE(ouvertes->empty());
}

TEST(IpNormalisee, Table) {
    struct Cas {
        const char* texte;
        const char* canonique;  // null: none
        bool boucle;
        bool v4;
    };
    // An IPv4 address mapped into IPv6 is reduced to plain IPv4, so that both spellings compare
    // equal, and an interface suffix such as %en0 is dropped. Of two equally long runs of zeros
    // the first is shortened, in lower case. Names, surrounding blanks, leading zeros and parts
    // above 255 are refused.
    const Cas cas[] = {
        {"192.168.1.20", "192.168.1.20", false, true},
        {"::ffff:192.168.1.20", "192.168.1.20", false, true},
        {"fe80::1%en0", "fe80::1", false, false},
        {"::1", "::1", true, false},
        {"::ffff:127.0.0.1", "127.0.0.1", true, true},
        {"127.8.9.10", "127.8.9.10", true, true},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false},
        {"localhost", nullptr, false, false},
        {"192.168.001.020", nullptr, false, false},
        {" 192.168.1.20", nullptr, false, false},
        {"", nullptr, false, false},
        {"10.0.0.256", nullptr, false, false},
    };
    for (const auto& c : cas) {
        auto a = access::ip_normalisee(c.texte);
        if (!c.canonique) {
            EXPECT_FALSE(a) << c.texte;
            // Nothing was parsed here, so there is no address to examine below.
            continue;
        }
        ASSERT_TRUE(a) << c.texte;
        EXPECT_EQ(a->to_string(), c.canonique) << c.texte;
        EXPECT_EQ(a->is_loopback(), c.boucle) << c.texte;
        EXPECT_EQ(a->is_v4(), c.v4) << c.texte;
    }
}

TEST(CheminReseauAutorise, Table) {
    struct Cas {
        const char* methode;
        const char* chemin;
        bool permis;
    };
    // Method and path are matched exactly and by case: "get" and ".PNG" are refused, and a query
    // string makes the path unknown. An image must lie directly in its folder, have a name before
    // the extension and end with that extension. A path can be open for one method only, as
    // /auth/login is for POST.
    const Cas cas[] = {
        {"GET", "/telecommande", true},        {"HEAD", "/telecommande", true},
        {"GET", "/api/telecommande", true},    {"POST", "/api/telecommande", true},
        {"PUT", "/api/telecommande", false},   {"GET", "/ws", false},
        {"POST", "/api/telecommande/cle", false}, {"GET", "/static/img/logo-2.png", true},
        {"HEAD", "/static/img/logo-2.png", true}, {"POST", "/static/img/logo-2.png", false},
        {"GET", "/static/img/logo.PNG", false}, {"GET", "/static/img/sous/logo.png", false},
        {"GET", "/static/img/.png", false},    {"GET", "/static/img/logo.png.txt", false},
        {"get", "/login", false},              {"POST", "/auth/login", true},
        {"GET", "/auth/login", false},         {"GET", "/stream", true},
        {"GET", "/programme.jpg", true},       {"GET", "/static/js/regie-cartes.js", true},
        {"GET", "/static/index.js", false},    {"GET", "/api/state", false},
        {"GET", "/telecommande?x=1", false},
    };
    for (const auto& c : cas) EXPECT_EQ(access::chemin_reseau_autorise(c.methode, c.chemin), c.permis) << c.methode << " " << c.chemin;
}

TEST(Sessions, DeuxSortesDeCles) {
    HorlogeEssai h(100.0);
    WebAccess w(CLE, h);
    // The expiry is a whole second, twelve hours after the current wall-clock second, so the
    // fraction is cut before adding 43200.
    const double fin = std::floor(h.murale()) + 43200;
    std::string pc = w.new_session(false);
    std::string lan = w.new_session(true);
    EXPECT_EQ(pc.size(), 98u);
    EXPECT_EQ(w.session_expiry(pc, false), fin);
    // A PC session and a network session are not interchangeable: read as the other kind, each
    // gives 0.0, the same answer as an expired or forged one.
    EXPECT_EQ(w.session_expiry(pc, true), 0.0);
    EXPECT_EQ(w.session_expiry(lan, true), fin);
    EXPECT_EQ(w.session_expiry(lan, false), 0.0);
    // The part of the session before the first dot is its expiry, written as a plain decimal
    // number.
    EXPECT_EQ(std::to_string(static_cast<long long>(fin)), pc.substr(0, pc.find('.')));
    // Renewal ends the network sessions already given out while the PC keeps its own, so the
    // operator is not logged out.
    w.renouveler_sessions_reseau();
    EXPECT_EQ(w.session_expiry(lan, true), 0.0);
    EXPECT_EQ(w.session_expiry(pc, false), fin);
    // A session ends at its expiry second.
    h.avancer(43200 - 1.5);
    EXPECT_EQ(w.session_expiry(pc, false), fin);
    h.avancer(1.5);
    EXPECT_EQ(w.session_expiry(pc, false), 0.0);
}

TEST(Sessions, CookiesMalFormes) {
    WebAccess w(CLE);
    std::string bon = w.new_session();
    ASSERT_GT(w.session_expiry(bon), 0.0);
    auto change = [&](std::size_t pos) {
        std::string s = bon;
        // Swapping between a and b guarantees a different character whatever was there, so the
        // altered session never equals the good one.
        s[pos] = s[pos] == 'a' ? 'b' : 'a';
        return s;
    };
    // The cases are a wrong number of parts, 201 characters with or without a good beginning, a
    // letter outside ASCII, an expiry that is not a number or is negative, and one changed
    // character in the later parts. Each has to read as 0.0 and none may throw, since a cookie is
    // whatever the client sends.
    const std::string cas[] = {
        "",
        "a.b",
        "a.b.c.d",
        std::string(201, 'a'),
        bon + std::string(201 - bon.size(), 'x'),
        bon.substr(0, 5) + "é" + bon.substr(6),
        "abc" + bon.substr(bon.find('.')),
        change(bon.size() - 1),
        change(bon.find('.') + 3),
        "-1" + bon.substr(bon.find('.')),
    };
    for (const auto& c : cas) EXPECT_EQ(w.session_expiry(c), 0.0) << c;
}

TEST(Jumelage, NormalisationEtUsage) {
    EXPECT_EQ(WebAccess::normaliser_code("abcd-efgh"), "ABCDEFGH");
    // Tabs and the non-breaking space are removed like ordinary blanks, as pasted text may contain
    // them.
    EXPECT_EQ(WebAccess::normaliser_code(" ab cd\u00a0ef\tgh "), "ABCDEFGH");
    HorlogeEssai h;
    WebAccess w(CLE, h);
    std::string code = w.code_jumelage();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) EXPECT_NE(std::string(access::JUMELAGE_ALPHABET).find(c), std::string::npos);
    // While a code is alive, asking again returns the same one, so a second request does not
    // invalidate the code already being typed.
    EXPECT_EQ(w.code_jumelage(), code);
    EXPECT_DOUBLE_EQ(w.jumelage_fin(), h.murale() + 300);
    std::string bas = vistrel::minuscules(code);
    // Seven characters can never match, yet the try is counted as a failure like any other wrong
    // code.
    EXPECT_FALSE(w._consommer_jumelage(code.substr(0, 7)));
    EXPECT_EQ(w.jumelage_echecs(), 1);
    // Lower case and a hyphen in the middle are accepted because the entry is normalised first.
    // Success uses the code up, hence the empty jumelage just after.
    EXPECT_TRUE(w._consommer_jumelage(bas.substr(0, 4) + "-" + bas.substr(4)));
    EXPECT_FALSE(w.jumelage());
    // A used code is refused without being counted.
    EXPECT_FALSE(w._consommer_jumelage(code));
    EXPECT_EQ(w.jumelage_echecs(), 1);
}

TEST(Jumelage, DixEchecsEtExpiration) {
    HorlogeEssai h;
    WebAccess w(CLE, h);
    std::string code = w.code_jumelage();
    // Each try has nine characters, so it cannot equal an eight-character code drawn at random,
    // and the test does not depend on luck.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(w._consommer_jumelage("ZZZZZZZZ" + std::to_string(i)));
    EXPECT_FALSE(w.jumelage());
    // The tenth failure dropped the code, so even the right one is refused. With no code waiting,
    // the count stays at 10.
    EXPECT_FALSE(w._consommer_jumelage(code));
    EXPECT_EQ(w.jumelage_echecs(), 10);
    std::string neuf = w.code_jumelage();
    // A new code starts with a clean count; otherwise the ten earlier failures would weigh on it.
    EXPECT_EQ(w.jumelage_echecs(), 0);
    // At exactly 300 seconds the code is already over. Using it then is refused without being
    // counted, and the old code stays stored until it is replaced or forgotten.
    h.avancer(300);
    EXPECT_FALSE(w._consommer_jumelage(neuf));
    EXPECT_EQ(w.jumelage_echecs(), 0);
    EXPECT_TRUE(w.jumelage());
    // An expired code is not handed out again: the new end is counted from the present time, and
    // the count stays at zero.
    w.code_jumelage();
    EXPECT_DOUBLE_EQ(w.jumelage_fin(), h.murale() + 300);
    EXPECT_EQ(w.jumelage_echecs(), 0);
    w.oublier_jumelage();
    EXPECT_FALSE(w.jumelage());
}

// Refused tries from one address wait 2, 4, 8... s, at most 60 s, before the next is looked at,
// so that ten of them outlast a code; another address is not held back, and an address quiet
// for a quarter of an hour starts again from the first pause.
TEST(Jumelage, EssaisEspacesParAdresse) {
    HorlogeEssai h;
    WebAccess w(CLE, h);
    const std::string devineur = "192.168.1.40", telephone = "192.168.1.41";
    EXPECT_EQ(w.attente_essai(devineur), 0.0);
    // The pause doubles from 2 and would reach 64 at the sixth refusal, where the ceiling of 60
    // takes over and holds.
    for (double pause : {2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0, 60.0}) {
        w.noter_essai_refuse(devineur);
        EXPECT_NEAR(w.attente_essai(devineur), pause, 1e-9);
        // Half a second before the end the remainder is still reported, so the value is the time
        // left and not the full pause.
        h.avancer(pause - 0.5);
        EXPECT_NEAR(w.attente_essai(devineur), 0.5, 1e-9);
        // The count is kept per address, so one that keeps guessing does not slow down a phone
        // that has done nothing wrong.
        EXPECT_EQ(w.attente_essai(telephone), 0.0);
        h.avancer(0.5);
        EXPECT_EQ(w.attente_essai(devineur), 0.0);
    }
    h.avancer(access::JUMELAGE_OUBLI_S);
    w.noter_essai_refuse(devineur);
    EXPECT_NEAR(w.attente_essai(devineur), 2.0, 1e-9);

    // Ten tries as early as the pacing lets them come: the tenth comes after the code's end.
    WebAccess v(CLE, h);
    // The clock is shared with the first part and has already moved on, so elapsed time is
    // measured from here. The new WebAccess starts with no refusals recorded.
    const double debut = h.maintenant();
    for (int i = 0; i < 9; ++i) {
        h.avancer(v.attente_essai(devineur));
        v.noter_essai_refuse(devineur);
    }
    // The nine waits add up to 2 + 4 + 8 + 16 + 32 + 4 * 60 = 302 seconds, just over the 300 a
    // code lasts. A lower ceiling or a slower doubling could bring the tenth try inside the code's
    // life.
    h.avancer(v.attente_essai(devineur));
    EXPECT_GT(h.maintenant() - debut, access::JUMELAGE_SECONDES);
}

// ---------------------------------------------------------------- request views

http::Requete vue(std::string methode, std::string chemin, const char* locale, const char* distante = "127.0.0.1",
                  http::Entetes entetes = {{"Host", "127.0.0.1:8137"}}) {
    http::Requete r;
    r.methode = std::move(methode);
    r.chemin = std::move(chemin);
    r.entetes = std::move(entetes);
    // A null address leaves the endpoint unset, which stands for a connection whose address cannot
    // be read. The ports are fixed because no socket is opened.
    if (locale) r.locale = tcp::endpoint(asio::ip::make_address(locale), 8137);
    if (distante) r.distante = tcp::endpoint(asio::ip::make_address(distante), 50000);
    return r;
}

// What the gate did with one request: either a reply or a refusal, and whether the handler behind
// it ran. The expiry is present only if the gate left one in the request.
struct Issue {
    int status = 0;
    std::string texte;
    bool atteint = false;
    std::optional<double> expires;
    std::string lieu;
};

Issue passer(const WebAccess& w, http::Requete& r) {
    // The coroutine runs on its own context, and run returns once it has finished. The call is
    // therefore synchronous, and the local objects captured by reference outlive their use.
    asio::io_context ioc;
    Issue issue;
    // This stands behind the gate in place of the real pages. It notes that it was reached and
    // copies the auth_expires value that the gate may have stored in the request.
    http::Gestionnaire suivant = [&](http::Requete& q) -> http::Tache<http::Reponse> {
        issue.atteint = true;
        auto it = q.valeurs.find("auth_expires");
        if (it != q.valeurs.end()) issue.expires = it->second.get<double>();
        co_return http::Reponse::texte(200, "atteint");
    };
    asio::co_spawn(ioc, w.middleware(r, suivant), [&](std::exception_ptr e, http::Reponse rep) {
        if (e) {
            try {
                // An HTTP refusal leaves the gate as an exception, so its status and text are
                // taken from there. An exception of another type is not caught; it comes out of
                // run and fails the test.
                std::rethrow_exception(e);
            } catch (const http::ErreurHttp& x) {
                issue.status = x.status();
                issue.texte = x.what();
            }
            return;
        }
        issue.status = rep.status;
        issue.texte = rep.corps;
        // Only redirections carry a Location; the other replies leave the field empty.
        issue.lieu = rep.entete("Location").value_or("");
    });
    ioc.run();
    return issue;
}

TEST(CheckOrigin, Table) {
    struct Cas {
        const char* hote;
        const char* origin;
        const char* site;
        bool requis;
        const char* refus;  // null: passes
    };
    const Cas cas[] = {
        {"127.0.0.1:8137", nullptr, nullptr, false, nullptr},
        {"localhost:8137", nullptr, nullptr, false, nullptr},
        {"[::1]:8137", nullptr, nullptr, false, nullptr},
        {"studio-mac.local:8137", nullptr, nullptr, false, nullptr},
        {"", nullptr, nullptr, false, "Hôte refusé"},
        {"a_b:8137", nullptr, nullptr, false, "Hôte refusé"},
        {"a/b", nullptr, nullptr, false, "Hôte refusé"},
        {"u@h", nullptr, nullptr, false, "Hôte refusé"},
        {"régie:8137", nullptr, nullptr, false, "Hôte refusé"},
        {"127.0.0.1:8137", nullptr, nullptr, true, "Origine refusée"},
        {"127.0.0.1:8137", "http://127.0.0.1:8137", nullptr, true, nullptr},
        {"127.0.0.1:8137", "http://localhost:8137", nullptr, false, "Origine refusée"},
        {"127.0.0.1:8137", "null", nullptr, false, "Origine refusée"},
        {"127.0.0.1:8137", "http://127.0.0.1:8137", "same-site", false, "Origine refusée"},
        {"127.0.0.1:8137", "http://127.0.0.1:8137", "cross-site", false, "Origine refusée"},
        {"127.0.0.1:8137", nullptr, "none", false, nullptr},
        {"127.0.0.1:8137", nullptr, "same-origin", false, nullptr},
    };
    for (const auto& c : cas) {
        http::Entetes e = {{"Host", c.hote}};
        // A null leaves the header out entirely, which is not the same as sending the text "null",
        // as one row does.
        if (c.origin) e.emplace_back("Origin", c.origin);
        if (c.site) e.emplace_back("sec-fetch-site", c.site);
        auto r = vue("GET", "/", "127.0.0.1", "127.0.0.1", e);
        try {
            WebAccess::check_origin(r, c.requis);
            // Reaching this line means that the request passed, which is right only for rows
            // without an expected refusal.
            EXPECT_EQ(c.refus, nullptr) << c.hote << " " << (c.origin ? c.origin : "");
        } catch (const http::ErreurHttp& x) {
            EXPECT_EQ(x.status(), 403);
            ASSERT_NE(c.refus, nullptr) << c.hote;
            EXPECT_STREQ(x.what(), c.refus);
        }
    }
}

TEST(IsLocalConnection, Table) {
    EXPECT_TRUE(WebAccess::is_local_connection(vue("GET", "/", "127.0.0.1", "127.0.0.1")));
    EXPECT_TRUE(WebAccess::is_local_connection(vue("GET", "/", "::1", "::1")));
    // An IPv4 loopback address mapped into IPv6 still counts as local.
    EXPECT_TRUE(WebAccess::is_local_connection(vue("GET", "/", "::1", "::ffff:127.0.0.1")));
    EXPECT_FALSE(WebAccess::is_local_connection(vue("GET", "/", "192.168.1.2", "192.168.1.30")));
    // A connection whose peer is unknown is not taken as local, even when the near end is on the
    // loopback.
    EXPECT_FALSE(WebAccess::is_local_connection(vue("GET", "/", "127.0.0.1", nullptr)));
}

// The gate's steps, on the PC (loopback) and from the home network.
TEST(Gate, Etapes) {
    HorlogeEssai h;
    WebAccess w(CLE, h);
    w.adresses_ouvertes = [] { return std::optional<std::set<std::string>>(std::set<std::string>{"192.168.1.2"}); };
    const std::string pc = std::string(access::COOKIE) + "=" + w.new_session(false);
    const std::string lan = std::string(access::COOKIE) + "=" + w.new_session(true);
    const double fin = std::floor(h.murale()) + 43200;
    const std::string hote_pc = "127.0.0.1:8137", hote_lan = "192.168.1.2:8137";
    struct Cas {
        const char* nom;
        const char* methode;
        const char* chemin;
        const char* locale;  // null: unreadable
        std::vector<std::pair<std::string, std::string>> entetes;
        int status;
        // For a 302 this is the expected Location, and for the other statuses the body or the
        // refusal's text.
        const char* texte_ou_lieu;
        bool expires;
    };
    // Builds the Host header that every row needs, because the host is checked even on public
    // paths.
    auto H = [](const std::string& h) { return std::pair<std::string, std::string>{"Host", h}; };
    // The access key goes in this header with exactly one blank and a capital B; the rows with
    // "bearer" or two blanks are treated as having no key.
    const std::string bearer = "Bearer " + CLE;
    // On the PC, / and /telecommande send a visitor without credentials to the login page, while
    // other protected paths, even /telecommande/, answer 401. The key needs no Origin, but a
    // session does for a POST and for /ws. From the network the path is judged before the
    // credentials, so the right key does not open /ws, and the root leads to /telecommande with or
    // without a session. A closed or unreadable address is refused even on /health.
    const std::vector<Cas> cas = {
        {"public sans clé", "GET", "/health", "127.0.0.1", {H(hote_pc)}, 200, "atteint", false},
        {"login public", "GET", "/login", "::1", {H("[::1]:8137")}, 200, "atteint", false},
        {"racine vers login", "GET", "/", "127.0.0.1", {H(hote_pc)}, 302, "/login", false},
        {"POST racine vers login", "POST", "/", "127.0.0.1", {H(hote_pc)}, 302, "/login", false},
        {"télécommande vers login", "GET", "/telecommande", "127.0.0.1", {H(hote_pc)}, 302,
         "/login?suite=/telecommande", false},
        {"sans clé", "GET", "/api/state", "127.0.0.1", {H(hote_pc)}, 401, "Connexion requise", false},
        {"ws sans clé", "GET", "/ws", "127.0.0.1", {H(hote_pc)}, 401, "Connexion requise", false},
        {"barre finale", "GET", "/telecommande/", "127.0.0.1", {H(hote_pc)}, 401, "Connexion requise", false},
        {"clé POST sans origine", "POST", "/api/x", "127.0.0.1", {H(hote_pc), {"Authorization", bearer}}, 200,
         "atteint", false},
        {"clé ws sans origine", "GET", "/ws", "127.0.0.1", {H(hote_pc), {"Authorization", bearer}}, 200, "atteint",
         false},
        {"bearer minuscule", "GET", "/api/state", "127.0.0.1", {H(hote_pc), {"Authorization", "bearer " + CLE}}, 401,
         "Connexion requise", false},
        {"deux blancs", "GET", "/", "127.0.0.1", {H(hote_pc), {"Authorization", "Bearer  " + CLE}}, 302, "/login",
         false},
        {"session GET", "GET", "/api/state", "127.0.0.1", {H(hote_pc), {"Cookie", pc}}, 200, "atteint", true},
        {"session HEAD", "HEAD", "/api/state", "::ffff:127.0.0.1", {H(hote_pc), {"Cookie", pc}}, 200, "atteint", true},
        {"session POST sans origine", "POST", "/api/x", "127.0.0.1", {H(hote_pc), {"Cookie", pc}}, 403,
         "Origine refusée", false},
        {"session ws sans origine", "GET", "/ws", "127.0.0.1", {H(hote_pc), {"Cookie", pc}}, 403, "Origine refusée",
         false},
        {"session POST avec origine", "POST", "/api/x", "127.0.0.1",
         {H(hote_pc), {"Cookie", pc}, {"Origin", "http://" + hote_pc}}, 200, "atteint", true},
        {"mauvaise clé et session", "GET", "/api/state", "127.0.0.1",
         {H(hote_pc), {"Cookie", pc}, {"Authorization", "Bearer " + std::string(40, 'x')}}, 200, "atteint", true},
        {"cookie LAN sur le PC", "GET", "/api/state", "127.0.0.1", {H(hote_pc), {"Cookie", lan}}, 401,
         "Connexion requise", false},
        {"hôte refusé public", "GET", "/health", "127.0.0.1", {H("a_b")}, 403, "Hôte refusé", false},
        {"LAN racine", "GET", "/", "192.168.1.2", {H(hote_lan), {"Cookie", lan}}, 302, "/telecommande", false},
        {"LAN POST racine", "POST", "/", "::ffff:192.168.1.2", {H(hote_lan)}, 302, "/telecommande", false},
        {"LAN cookie PC", "GET", "/telecommande", "192.168.1.2", {H(hote_lan), {"Cookie", pc}}, 302,
         "/login?suite=/telecommande", false},
        {"LAN cookie PC api", "GET", "/api/telecommande", "192.168.1.2", {H(hote_lan), {"Cookie", pc}}, 401,
         "Connexion requise", false},
        {"LAN session", "GET", "/api/telecommande", "192.168.1.2", {H(hote_lan), {"Cookie", lan}}, 200, "atteint",
         true},
        {"LAN POST login page", "POST", "/login", "192.168.1.2", {H(hote_lan)}, 403, "Réservé au PC de la régie",
         false},
        {"LAN ws", "GET", "/ws", "192.168.1.2", {H(hote_lan), {"Authorization", bearer}}, 403,
         "Réservé au PC de la régie", false},
        {"LAN clé locale", "POST", "/api/telecommande/cle", "192.168.1.2", {H(hote_lan), {"Cookie", lan}}, 403,
         "Réservé au PC de la régie", false},
        {"LAN login", "POST", "/auth/login", "192.168.1.2", {H(hote_lan)}, 200, "atteint", false},
        {"LAN HEAD télécommande", "HEAD", "/telecommande", "192.168.1.2", {H(hote_lan), {"Cookie", lan}}, 200,
         "atteint", true},
        {"LAN adresse fermée", "GET", "/telecommande", "192.168.1.3", {H("192.168.1.3:8137")}, 403,
         "Accès réseau fermé", false},
        {"adresse illisible", "GET", "/health", nullptr, {H(hote_pc)}, 403, "Accès réseau fermé", false},
    };
    for (const auto& c : cas) {
        // The far end is the same network address in every row, including those answered as the
        // PC, so the gate chooses its rules from the near end of the connection.
        auto r = vue(c.methode, c.chemin, c.locale, "192.168.1.30", c.entetes);
        Issue i = passer(w, r);
        EXPECT_EQ(i.status, c.status) << c.nom;
        if (c.status == 302) {
            EXPECT_EQ(i.lieu, c.texte_ou_lieu) << c.nom;
        } else {
            EXPECT_EQ(i.texte, c.texte_ou_lieu) << c.nom;
        }
        // The handler runs only for a 200; a refusal or redirection must stop before it.
        EXPECT_EQ(i.atteint, c.status == 200) << c.nom;
        // Only a session brings an expiry. A public path and a request with the key reach the
        // handler without one.
        EXPECT_EQ(i.expires.has_value(), c.expires) << c.nom;
        if (c.expires && i.expires) {
            EXPECT_EQ(*i.expires, fin) << c.nom;
        }
    }
}

TEST(Gate, ToutesAdressesOuvertesEtAdressesParDefaut) {
    WebAccess w(CLE);
    auto r = vue("GET", "/health", "10.1.2.3", "10.1.2.4", {{"Host", "10.1.2.3:8137"}});
    // With the default empty set, even a public path is closed to the network.
    EXPECT_EQ(passer(w, r).status, 403);
    // An empty optional opens every address, which differs from a set that is empty.
    w.adresses_ouvertes = [] { return std::optional<std::set<std::string>>(); };
    auto r2 = vue("GET", "/health", "10.1.2.3", "10.1.2.4", {{"Host", "10.1.2.3:8137"}});
    EXPECT_EQ(passer(w, r2).status, 200);
    // An IPv6 host is written in brackets, and the brackets must not stop it from passing as a
    // host.
    auto r3 = vue("GET", "/health", "fe80::1", "fe80::2", {{"Host", "[fe80::1]:8137"}});
    EXPECT_EQ(passer(w, r3).status, 200);
}

TEST(SecurityHeaders, ValeursEtOrdre) {
    // The policy for the loopback address. From one host to another only the WebSocket origin
    // changes, so the loop derives the other policies from this text.
    const std::string csp_pc =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' blob:; "
        "img-src 'self' data: blob:; connect-src 'self' ws://127.0.0.1:8137; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'self'";
    struct Cas {
        const char* chemin;
        const char* hote;
        std::optional<std::string> cache_avant;
        const char* cache;
        std::string origine_ws;
    };
    // Files below /static/ may be kept but must be revalidated, while /static without the slash
    // counts as an ordinary page. A Cache-Control set by the handler is kept as it is. When the
    // Host is not acceptable, no WebSocket origin can be built from it and 'none' takes its place.
    const Cas cas[] = {
        {"/", "127.0.0.1:8137", std::nullopt, "no-store", "ws://127.0.0.1:8137"},
        {"/static/login.js", "127.0.0.1:8137", std::nullopt, "no-cache", "ws://127.0.0.1:8137"},
        {"/static", "127.0.0.1:8137", std::nullopt, "no-store", "ws://127.0.0.1:8137"},
        {"/stream", "[::1]:8137", "no-cache, private", "no-cache, private", "ws://[::1]:8137"},
        {"/", "192.168.1.2:8137", std::nullopt, "no-store", "ws://192.168.1.2:8137"},
        {"/", "a_b", std::nullopt, "no-store", "'none'"},
        {"/", "", std::nullopt, "no-store", "'none'"},
    };
    for (const auto& c : cas) {
        auto r = vue("GET", c.chemin, "127.0.0.1", "127.0.0.1", {{"Host", c.hote}});
        http::Reponse rep = http::Reponse::texte(200, "x");
        // A handler's weaker value is set first to show that the gate's DENY replaces it, unlike
        // Cache-Control, where the handler's choice wins.
        rep.fixer("X-Frame-Options", "SAMEORIGIN");
        if (c.cache_avant) rep.fixer("Cache-Control", *c.cache_avant);
        access::security_headers(r, rep);
        EXPECT_EQ(rep.entete("Cache-Control"), c.cache) << c.chemin;
        EXPECT_EQ(rep.entete("X-Frame-Options"), "DENY");
        std::string csp = csp_pc;
        csp.replace(csp.find("ws://127.0.0.1:8137"), 19, c.origine_ws);
        EXPECT_EQ(rep.entete("Content-Security-Policy"), csp) << c.hote;
        std::vector<std::string> noms;
        for (auto& [n, v] : rep.entetes) noms.push_back(n);
        // The five headers must close the list in this order. X-Frame-Options was already present,
        // so its old entry cannot simply be updated in place: it has to appear third among them.
        std::vector<std::string> fin(noms.end() - 5, noms.end());
        EXPECT_EQ(fin, (std::vector<std::string>{"Referrer-Policy", "X-Content-Type-Options", "X-Frame-Options",
                                                 "Cross-Origin-Resource-Policy", "Content-Security-Policy"}));
    }
}

// ---------------------------------------------------------------- on a real server

class ServeurProtege : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = std::make_unique<ServeurEssai>(vistrel::server::FournisseursWeb{}, true,
                                            [this](vistrel::server::WebServer& w) {
                                                // The installer returns the object that the server
                                                // uses, and the fixture keeps it so that a test can
                                                // ask for a pairing code and read its counters
                                                // directly.
                                                acces_ = access::installer_acces(w, CLE);
                                            });
    }
    ReponseClient login(const std::string& corps, std::vector<std::pair<std::string, std::string>> e = {
                                                      {"Content-Type", "application/json"}}) {
        // The headers passed in replace the default list, so a test that gives its own must
        // include a Content-Type.
        return requete(s_->port, "POST", "/auth/login", corps, e);
    }
    std::unique_ptr<ServeurEssai> s_;
    std::shared_ptr<WebAccess> acces_;
};

TEST_F(ServeurProtege, LoginEtSession) {
    auto sans = requete(s_->port, "GET", "/api/state");
    EXPECT_EQ(sans.status, 401);
    EXPECT_EQ(sans.corps, "Connexion requise");
    // Refusals carry the security headers as well, not only the pages that are served.
    EXPECT_EQ(sans.entete("X-Frame-Options"), "DENY");
    EXPECT_EQ(sans.entete("Cache-Control"), "no-store");
    // Without this header a browser does not open its own password window, and the login page
    // stays the only way in.
    EXPECT_FALSE(sans.entete("WWW-Authenticate"));

    // Well-formed JSON without a text token is treated as a wrong key, 401. Only a body that
    // cannot be parsed, like the empty one below, is a 400.
    EXPECT_EQ(login("{\"token\": 5}").status, 401);
    EXPECT_EQ(login("[]").status, 401);
    EXPECT_EQ(login("{}").status, 401);
    auto vide = login("");
    EXPECT_EQ(vide.status, 400);
    EXPECT_EQ(vide.corps, "Requête illisible");
    // The content type is judged on its own: the body is good JSON, but it is declared as plain
    // text.
    auto texte = login("{\"token\": \"x\"}", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(texte.status, 415);
    EXPECT_EQ(texte.corps, "JSON requis");
    // Too long a body is refused for its size, before the key is compared.
    EXPECT_EQ(login("{\"token\": \"" + std::string(5000, 'a') + "\"}").status, 413);
    // Forty characters of the accepted set have the form of a key, so this refusal comes from the
    // comparison alone.
    auto faux = login("{\"token\": \"" + std::string(40, 'b') + "\"}");
    EXPECT_EQ(faux.status, 401);
    EXPECT_EQ(faux.corps, "Clé incorrecte");

    // A charset after the media type and an unknown field beside the token must not prevent the
    // login.
    auto ok = login("{\"token\": \"" + CLE + "\", \"autre\": 1}", {{"Content-Type", "application/json; charset=utf-8"}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(vistrel::lire_json(ok.corps), Json::parse("{\"ok\": true}"));
    auto cookie = ok.entete("Set-Cookie").value_or("");
    EXPECT_NE(cookie.find("vistrel_session="), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("Max-Age=43200"), std::string::npos);
    EXPECT_NE(cookie.find("Path=/"), std::string::npos);
    // The pages are served over plain HTTP, where browsers generally do not send back a cookie
    // marked Secure, so the login would not last.
    EXPECT_EQ(cookie.find("Secure"), std::string::npos);
    // A client returns only the name and value, so the attributes after the first semicolon are
    // cut off.
    std::string valeur = cookie.substr(0, cookie.find(';'));
    // A PC session: the pairing code never counts on the loopback.
    std::string code = acces_->code_jumelage();
    EXPECT_EQ(login("{\"token\": \"" + code + "\"}").status, 401);
    // The code is still waiting and no failure was counted, so a mistaken entry on the PC cannot
    // use up the tries of a phone.
    EXPECT_EQ(acces_->jumelage(), code);
    EXPECT_EQ(acces_->jumelage_echecs(), 0);

    auto admis = requete(s_->port, "GET", "/health", {}, {{"Cookie", valeur}});
    EXPECT_EQ(admis.status, 200);
    // The session is valid, but a POST made with a cookie must also carry an Origin.
    auto cle = requete(s_->port, "POST", "/api/telecommande/cle", {}, {{"Cookie", valeur}});
    EXPECT_EQ(cle.status, 403);
    EXPECT_EQ(cle.corps, "Origine refusée");
    // The port is taken from the running server, because the Origin has to match the Host header,
    // port included.
    auto cle2 = requete(s_->port, "POST", "/api/telecommande/cle", {},
                        {{"Cookie", valeur}, {"Origin", "http://127.0.0.1:" + std::to_string(s_->port)}});
    ASSERT_EQ(cle2.status, 200);
    EXPECT_EQ(vistrel::lire_json(cle2.corps)["key"], CLE);
    // The key alone opens the root page without a cookie, while the same path with no credentials
    // is redirected just below.
    auto par_cle = requete(s_->port, "GET", "/", {}, {{"Authorization", "Bearer " + CLE}});
    EXPECT_EQ(par_cle.status, 200);
    auto redirige = requete(s_->port, "GET", "/");
    EXPECT_EQ(redirige.status, 302);
    EXPECT_EQ(redirige.entete("Location"), "/login");
}

TEST_F(ServeurProtege, LoginSansLongueur) {
    // The body comes in two chunks, five bytes then two, and forms the valid JSON {"a":1}. It is
    // small, so the 413 comes from the missing Content-Length and not from its size.
    Brut b(s_->port,
           "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");
    const std::string& recu = b.lire_jusqu_a(1 << 20);
    // Searching backwards from position 0 can match only at the start, so the status line must
    // come first in what was received.
    EXPECT_EQ(recu.rfind("HTTP/1.1 413", 0), 0u) << recu;
}

}  // namespace
