// The reference-photo route: a JSON choice or the image file itself, told apart by the media
// type; the 25 MiB bound by declared length and while reading; empty uploads; the providers'
// answers passed through, the pixel cap of the decoder included.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "client_web.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/server/api.hpp"
#include "vistrel/vision/photo.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
using vistrel::lire_json;
using vistrel::server::WebAPI;

constexpr std::size_t MAX = WebAPI::PHOTO_MAX;

// Records what reached each half.
struct Photos {
    std::mutex m;
    std::vector<std::string> analyses;
    std::vector<Json> choix;

    vistrel::server::FournisseursWeb fournisseurs() {
        vistrel::server::FournisseursWeb f;
        f.photo_analyser = [this](const std::string& octets) {
            std::lock_guard l(m);
            analyses.push_back(octets);
            return Json{{"ok", true}, {"taille", octets.size()}};
        };
        f.photo_referencer = [this](const Json& i, const Json& nom, const Json& corps, const Json& visage,
                                    const Json& mode) {
            std::lock_guard l(m);
            choix.push_back(Json::array({i, nom, corps, visage, mode}));
            if (i.is_null()) return Json{{"ok", true}, {"abandon", true}};
            return Json{{"ok", true}, {"nom", nom}};
        };
        return f;
    }
    std::size_t nb_analyses() {
        std::lock_guard l(m);
        return analyses.size();
    }
};

// Sends a body in chunks of 1 MiB without a declared length, then reads the answer.
ReponseClient envoyer_par_morceaux(int port, const std::string& corps) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    borner_lectures(s, 20.0);
    std::string tete = "POST /api/photo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    asio::write(s, asio::buffer(tete));
    for (std::size_t i = 0; i < corps.size(); i += 1u << 20) {
        const std::size_t n = std::min<std::size_t>(1u << 20, corps.size() - i);
        char taille[32];
        std::snprintf(taille, sizeof taille, "%zx\r\n", n);
        asio::write(s, asio::buffer(std::string(taille)));
        asio::write(s, asio::buffer(corps.data() + i, n));
        asio::write(s, asio::buffer(std::string("\r\n")));
    }
    asio::write(s, asio::buffer(std::string("0\r\n\r\n")));
    beast::flat_buffer tampon;
    bhttp::response_parser<bhttp::string_body> p;
    bhttp::read(s, tampon, p);
    ReponseClient r;
    r.status = static_cast<int>(p.get().result_int());
    r.corps = p.get().body();
    return r;
}

const Json TROP_LOURDE = {{"ok", false}, {"raison", "image trop lourde (25 Mo maximum)"}};

TEST(Photo, SansProviderIndisponibleSansLireLeCorps) {
    ServeurEssai s;
    const Json indisponible = {{"ok", false}, {"raison", "indisponible"}};
    auto choix = requete(s.port, "POST", "/api/photo", "{pas du json", {{"Content-Type", "application/json"}});
    EXPECT_EQ(choix.status, 200);
    EXPECT_EQ(lire_json(choix.corps), indisponible);
    auto envoi = requete(s.port, "POST", "/api/photo", "octets", {{"Content-Type", "image/png"}});
    EXPECT_EQ(envoi.status, 200);
    EXPECT_EQ(lire_json(envoi.corps), indisponible);
}

TEST(Photo, ChoixEtAbandon) {
    Photos p;
    ServeurEssai s(p.fournisseurs());
    const Json defauts_abandon = Json::array({nullptr, "", true, true, nullptr});
    struct Cas {
        std::string type;
        std::string corps;
        int status;
        Json reponse;
        Json appel;  // null: the choice is not called
    };
    const std::vector<Cas> cas = {
        {"application/json", R"({"abandon": true, "i": 3})", 200, Json{{"ok", true}}, defauts_abandon},
        {"application/json", R"({"abandon": "oui"})", 200, Json{{"ok", true}}, defauts_abandon},
        {"application/json", R"({"abandon": false, "i": 1, "nom": "Léa"})", 200, Json{{"ok", true}, {"nom", "Léa"}},
         Json::array({1, "Léa", true, true, nullptr})},
        {"application/json", R"({"abandon": 0, "i": 0})", 200, Json{{"ok", true}, {"nom", ""}},
         Json::array({0, "", true, true, nullptr})},
        {"application/json", R"({"abandon": "", "i": 2, "nom": "Max", "corps": false, "visage": 0, "mode": "visage"})",
         200, Json{{"ok", true}, {"nom", "Max"}}, Json::array({2, "Max", false, 0, "visage"})},
        // Without an index the choice itself gives up and says so.
        {"application/json; charset=utf-8", "{}", 200, Json{{"ok", true}, {"abandon", true}}, defauts_abandon},
        {"Application/JSON", R"({"i": "x", "nom": 5})", 200, Json{{"ok", true}, {"nom", 5}},
         Json::array({"x", 5, true, true, nullptr})},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        const std::size_t avant = p.choix.size();
        auto r = requete(s.port, "POST", "/api/photo", c.corps, {{"Content-Type", c.type}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(lire_json(r.corps), c.reponse);
        std::lock_guard l(p.m);
        ASSERT_EQ(p.choix.size(), avant + 1);
        EXPECT_EQ(p.choix.back(), c.appel);
    }
    for (auto [corps, texte] : {std::pair{"{pas du json", "JSON illisible"}, std::pair{"[1]", "Objet JSON attendu"}}) {
        auto r = requete(s.port, "POST", "/api/photo", corps, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.corps, texte);
    }
    EXPECT_EQ(p.nb_analyses(), 0u);
}

TEST(Photo, EnvoisOrdinairesEtVides) {
    Photos p;
    ServeurEssai s(p.fournisseurs());
    // JSON sent as text is an image file like any other, as is a body without a type.
    auto texte = requete(s.port, "POST", "/api/photo", R"({"i": 1})", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(lire_json(texte.corps), (Json{{"ok", true}, {"taille", 8}}));
    auto sans_type = requete(s.port, "POST", "/api/photo", std::string("\xFF\xD8\0\x01", 4));
    EXPECT_EQ(lire_json(sans_type.corps), (Json{{"ok", true}, {"taille", 4}}));
    {
        std::lock_guard l(p.m);
        ASSERT_EQ(p.analyses.size(), 2u);
        EXPECT_EQ(p.analyses[0], R"({"i": 1})");
        EXPECT_EQ(p.analyses[1], std::string("\xFF\xD8\0\x01", 4));
    }
    const Json vide = {{"ok", false}, {"raison", "fichier vide"}};
    auto longueur_nulle = requete(s.port, "POST", "/api/photo", "", {{"Content-Type", "image/png"}});
    EXPECT_EQ(longueur_nulle.status, 200);
    EXPECT_EQ(lire_json(longueur_nulle.corps), vide);
    auto morceaux_vides = envoyer_par_morceaux(s.port, "");
    EXPECT_EQ(morceaux_vides.status, 200);
    EXPECT_EQ(lire_json(morceaux_vides.corps), vide);
    EXPECT_EQ(p.nb_analyses(), 2u);
}

// Exactly 25 MiB passes, declared or not; one byte more is refused, from its declared length
// at once (200) or while it arrives (413), and never reaches the analysis.
TEST(Photo, VingtCinqMioExactementEtUnOctetDeTrop) {
    Photos p;
    ServeurEssai s(p.fournisseurs());
    const std::string juste(MAX, 'p');
    const std::string trop(MAX + 1, 'p');

    auto declare = requete(s.port, "POST", "/api/photo", juste, {{"Content-Type", "image/jpeg"}});
    EXPECT_EQ(declare.status, 200);
    EXPECT_EQ(lire_json(declare.corps), (Json{{"ok", true}, {"taille", MAX}}));
    auto morceaux = envoyer_par_morceaux(s.port, juste);
    EXPECT_EQ(morceaux.status, 200);
    EXPECT_EQ(lire_json(morceaux.corps), (Json{{"ok", true}, {"taille", MAX}}));

    auto declare_trop = requete(s.port, "POST", "/api/photo", trop, {{"Content-Type", "image/jpeg"}});
    EXPECT_EQ(declare_trop.status, 200);
    EXPECT_EQ(lire_json(declare_trop.corps), TROP_LOURDE);
    auto morceaux_trop = envoyer_par_morceaux(s.port, trop);
    EXPECT_EQ(morceaux_trop.status, 413);
    EXPECT_EQ(lire_json(morceaux_trop.corps), TROP_LOURDE);
    EXPECT_EQ(p.nb_analyses(), 2u);
    // The server goes on serving.
    EXPECT_EQ(requete(s.port, "POST", "/api/photo", "x", {{"Content-Type", "image/png"}}).status, 200);
}

// An analysis built on the photo decoder: a few bytes declaring 20000 × 20000 pixels are
// refused before any decoding, with the providers' form of refusal; a real photo passes.
TEST(Photo, PlafondDePixelsParLAnalyse) {
    vistrel::server::FournisseursWeb f;
    f.photo_analyser = [](const std::string& octets) {
        try {
            cv::Mat image = vistrel::vision::decoder_photo(octets);
            return Json{{"ok", true}, {"largeur", image.cols}, {"hauteur", image.rows}};
        } catch (const vistrel::ErreurValeur& e) {
            return Json{{"ok", false}, {"raison", e.what()}};
        }
    };
    f.photo_referencer = [](const Json&, const Json&, const Json&, const Json&, const Json&) { return Json{{"ok", true}}; };
    ServeurEssai s(f);
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(20000) + be32(20000) +
                            std::string("\x08\x02\0\0\0", 5) + be32(0);
    auto r = requete(s.port, "POST", "/api/photo", png, {{"Content-Type", "image/png"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lire_json(r.corps),
              (Json{{"ok", false}, {"raison", "image trop grande : 400,0 mégapixels, 100 au maximum"}}));
    std::vector<std::uint8_t> vrai;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)), vrai));
    auto ok = requete(s.port, "POST", "/api/photo", std::string(vrai.begin(), vrai.end()), {{"Content-Type", "image/png"}});
    EXPECT_EQ(lire_json(ok.corps), (Json{{"ok", true}, {"largeur", 40}, {"hauteur", 30}}));
}

}  // namespace
