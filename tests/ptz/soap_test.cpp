#include "vistrel/ptz/soap.hpp"

#include <gtest/gtest.h>

#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {
const std::string NONCE = [] {
    std::string n;
    for (int i = 0; i < 16; ++i) n += static_cast<char>(i);
    return n;
}();
}  // namespace

TEST(WsSecurity, EnteteOctetPourOctet) {
    const std::string attendu =
        "<s:Header><Security s:mustUnderstand=\"1\" "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken>"
        "<Username>a&amp;b&lt;c&gt;</Username><Password "
        "Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
        "YId6ZSvXCBx4L1qbUT4Hsj1W4Lc=</Password><Nonce "
        "EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">"
        "AAECAwQFBgcICQoLDA0ODw==</Nonce><Created "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
        "2024-01-02T03:04:05Z</Created></UsernameToken></Security></s:Header>";
    EXPECT_EQ(ws_security_header("a&b<c>", "secret", NONCE, "2024-01-02T03:04:05Z"), attendu);
}

TEST(WsSecurity, Empreinte) {
    struct Cas {
        const char* mot_de_passe;
        const char* empreinte;
    };
    for (auto c : {Cas{"secret", "YId6ZSvXCBx4L1qbUT4Hsj1W4Lc="}, Cas{"pässword", "4S/aM6sbSF+DjngPYd/zlOeHDQY="}}) {
        EXPECT_EQ(password_digest(NONCE, "2024-01-02T03:04:05Z", c.mot_de_passe), c.empreinte);
    }
    EXPECT_EQ(base64_decoder(base64(NONCE)), NONCE);
}

TEST(WsSecurity, SansUtilisateurRienEtNonceFrais) {
    EXPECT_EQ(ws_security_header("", "secret"), "");
    const std::string a = ws_security_header("admin", "secret");
    const std::string b = ws_security_header("admin", "secret");
    EXPECT_NE(a, b) << "un nonce neuf à chaque requête";
    EXPECT_EQ(a.find("secret"), std::string::npos) << "le mot de passe ne voyage jamais en clair";
    EXPECT_NE(a.find("Z</Created>"), std::string::npos);
}

TEST(LecteursXml, PremierElement) {
    struct Cas {
        std::string xml, tag;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"<tt:Resolution><tt:Width>1920</tt:Width></tt:Resolution>", "width", "1920"},
        {"<tt:Width></tt:Width>", "Width", ""},
        {"<tt:Width/>", "Width", std::nullopt},
        {"<tt:Width><tt:X>1</tt:X></tt:Width><tt:Width>640</tt:Width>", "Width", "640"},
        {"<tt:MaxWidth>5</tt:MaxWidth>", "Width", std::nullopt},
        {"<a> 1 &amp; </a>", "a", " 1 &amp; "},
    };
    for (auto& c : cas) EXPECT_EQ(xml_first(c.xml, c.tag), c.attendu) << c.xml;
}

TEST(LecteursXml, Plages) {
    using P = std::pair<std::optional<double>, std::optional<double>>;
    EXPECT_EQ(xml_range("<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>", "FrameRateRange"),
              (P{1.0, 30.0}));
    EXPECT_EQ(xml_range("<tt:FrameRateRange>\n<tt:Max>30</tt:Max>\n</tt:FrameRateRange>", "FrameRateRange"),
              (P{std::nullopt, 30.0}));
    EXPECT_EQ(xml_range("<X><Min>0</Min></X>", "X"), (P{0.0, std::nullopt}));
    EXPECT_EQ(xml_range("<Min>1</Min><Max>2</Max>", "X"), (P{std::nullopt, std::nullopt}));
    EXPECT_THROW(xml_range("<Bloc><Min> </Min></Bloc>", "Bloc"), ErreurValeur);
    EXPECT_THROW(xml_range("<Bloc><Max>30 fps</Max></Bloc>", "Bloc"), ErreurValeur);
}
