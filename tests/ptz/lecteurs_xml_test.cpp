// The reply readers against the expressions they stand for, and their cost on hostile replies.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/ptz/soap.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

std::optional<std::string> oracle(const std::string& motif, unsigned options, const std::string& texte) {
    auto m = Regex(motif, options).premier(texte);
    if (!m) return std::nullopt;
    return (*m)[1];
}

std::optional<std::string> contenu(const std::string& xml, const std::optional<TrouveXml>& t) {
    if (!t) return std::nullopt;
    return xml.substr(t->debut, t->fin - t->debut);
}

// Small texts made of the pieces that matter to the readers: tag marks, names, near-names.
std::string texte_au_hasard(std::mt19937& g) {
    static const char* const pieces[] = {"<", ">", "</", "/", "a", " ", "Text", "text", "Fault", "Min", "Max",
                                         "_", "\n", "tt:", "Brightness", "BRIGHTNESS", "Brightnessx", "=", "\"", "1"};
    std::uniform_int_distribution<int> n(0, 24), p(0, std::size(pieces) - 1);
    std::string s;
    for (int i = n(g); i > 0; --i) s += pieces[p(g)];
    return s;
}

}  // namespace

TEST(LecteursXml, MemesReponsesQueLesExpressions) {
    std::mt19937 g(20);
    for (int i = 0; i < 20000; ++i) {
        const std::string t = texte_au_hasard(g);
        ASSERT_EQ(xml_first(t, "Brightness"),
                  oracle(R"(<[^>]*\bBrightness\b[^>]*>([^<]*)</[^>]*Brightness>)", Regex::SANS_CASSE, t))
            << t;
        ASSERT_EQ(xml_first(t, "Min"), oracle(R"(<[^>]*\bMin\b[^>]*>([^<]*)</[^>]*Min>)", Regex::SANS_CASSE, t)) << t;
        ASSERT_EQ(contenu(t, bloc_xml(t, "Brightness", true, true, true)),
                  oracle(R"(<[^>]*\bBrightness\b[^>]*>(.*?)</[^>]*Brightness>)", Regex::SANS_CASSE | Regex::POINT_TOUT, t))
            << t;
        ASSERT_EQ(contenu(t, bloc_xml(t, "Brightness", true, false, false)),
                  oracle(R"(<[^>]*Brightness[^>]*>(.*?)</[^>]*Brightness[^>]*>)", Regex::SANS_CASSE | Regex::POINT_TOUT, t))
            << t;
        ASSERT_EQ(contenu(t, feuille_xml(t, "Brightness", false, false)),
                  oracle(R"(<[^>]*Brightness[^>]*>([^<]*)</[^>]*Brightness>)", Regex::AUCUNE, t))
            << t;
        ASSERT_EQ(texte_faute(t), oracle(R"(<[^>]*:?Text[^>]*>([^<]+))", Regex::AUCUNE, t)) << t;
        ASSERT_EQ(contenu(t, bloc_xml(t, "Brightness", true, true, false)),
                  oracle(R"(<[^>]*\bBrightness\b[^>]*>(.*?)</[^>]*\bBrightness\b[^>]*>)",
                         Regex::SANS_CASSE | Regex::POINT_TOUT, t))
            << t;
        std::vector<std::string> attendues;
        const Regex feuille(R"(<[^>]*\bBrightness[^>]*>([^<]*)</[^>]*Brightness>)", Regex::SANS_CASSE);
        for (const auto& m : feuille.tous(t))
            attendues.push_back(m[1]);
        ASSERT_EQ(feuilles_xml(t, "Brightness"), attendues) << t;
    }
}

TEST(LecteursXml, BlocsSuccessifsEtAttributs) {
    const std::string xml = "<tt:M><tt:Mode>OFF</tt:Mode></tt:M><x/><tt:M>ON</tt:M>";
    auto a = bloc_xml(xml, "tt:M", false, false, true);
    ASSERT_TRUE(a);
    EXPECT_EQ(contenu(xml, a), "<tt:Mode>OFF</tt:Mode>");
    auto b = bloc_xml(xml, "tt:M", false, false, true, a->suite);
    EXPECT_EQ(contenu(xml, b), "ON");
    EXPECT_FALSE(bloc_xml(xml, "tt:M", false, false, true, b->suite));

    struct Cas {
        std::string xml;
        std::optional<std::string> jeton;
    };
    const Cas cas[] = {
        {R"(<trt:Profiles fixed="true" token="P1"><tt:Name>P1</tt:Name></trt:Profiles>)", "P1"},
        {R"(<trt:Profiles other_token="N" token="P2">)", "P2"},   // a name ending in token is not token
        {R"(<trt:Profiles token="">)", std::nullopt},              // an empty value is none
        {R"(<trt:Profiles><tt:Name token="N">)", std::nullopt},     // token before the name's tag
        {R"(<a token="0"/><trt:Profiles x="1" token="P3")", "P3"}, // the last tag needs no '>'
        {R"(token="T"><trt:Profiles>)", std::nullopt},
    };
    for (auto& c : cas) EXPECT_EQ(attribut_element(c.xml, "Profiles", "token"), c.jeton) << c.xml;
}

TEST(LecteursXml, VerdictDeFaute) {
    struct Cas {
        std::string reponse;
        std::string verdict;
    };
    const Cas cas[] = {
        {"<s:Fault><s:Reason><s:Text xml:lang=\"en\">  Refusé  </s:Text></s:Reason></s:Fault>", "⚠ Refusé"},
        {"<s:Fault><s:Text></s:Text><x>y</x></s:Fault>", "OK"},  // an empty text then no Text tag
        {"<Text>sans le mot</Text>", "OK"},
        {"<Fault/><Text>" + std::string(100, 'x'), "⚠ " + std::string(80, 'x')},
        // A camera's control characters never reach the exchange log.
        {"<Fault><Text>refus\x1b[31m\r\n12:00:00 INFO OK\x07</Text>", "⚠ refus[31m12:00:00 INFO OK"},
    };
    for (auto& c : cas) EXPECT_EQ(verdict_faute(c.reponse), c.verdict) << c.reponse;
}

TEST(LecteursXml, RepliquesHostilesLuesEnUnPassage) {
    // Before, some of these took minutes (1 s for 100 kB of "<Text ", growing with the square of
    // the size); read once each, all of them take well under a second. The bound is generous.
    const std::size_t n = 3 * 1024 * 1024;
    auto repeter = [&](const std::string& motif) {
        std::string s;
        s.reserve(n + motif.size());
        while (s.size() < n) s += motif;
        return s;
    };
    // The closing "><" is what made the expressions slow: without a '>' after them they failed
    // at once; with it each '<' was searched again up to the end.
    const std::string hostiles[] = {
        "<Fault>" + std::string(n, '<') + "><",
        "<Fault>" + repeter("<Text ") + "><",
        "<Fault>" + repeter("<a Text") + "><",
        repeter("<tt:Brightness ") + "><",
        repeter("<tt:Brightness>") + "><",
        repeter("</tt:Brightness ") + "><",
        repeter("<tt:PanTilt x=\"1\" ") + "><",
        repeter("<trt:Profiles token=\"") + "><",
        repeter("<Exposure><Mode>") + "><",
        repeter("<BacklightCompensation>x") + "><",
    };
    const auto debut = std::chrono::steady_clock::now();
    for (const auto& h : hostiles) {
        (void)xml_first(h, "Brightness");
        (void)xml_range(h, "Brightness");
        (void)verdict_faute(h);
        (void)attribut_element(h, "PanTilt", "x");
        (void)attribut_element(h, "Profiles", "token");
        (void)_modes_offerts(h, "BacklightCompensation");
        (void)_mode_courant(h, "BacklightCompensation", true);
        (void)_exposure_mode(h);
        (void)_backlight(h);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(60));
}

TEST(LecteursXml, RechercheInterrompueSignalee) {
    // A search stopped at the engine's step limit is an error, never "no match".
    Regex catastrophe(R"(^(\w+\s?)+$)");
    const std::string sujet = std::string(4000, 'a') + "!";
    EXPECT_THROW(catastrophe.cherche(sujet), ErreurExecution);
    EXPECT_THROW(catastrophe.tous(sujet), ErreurExecution);
    // An invalid UTF-8 subject still matches nothing.
    EXPECT_FALSE(Regex("a").cherche("a\xff"));
}
