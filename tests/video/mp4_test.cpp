#include "vistrel/video/mp4.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/journalisation.hpp"

using namespace vistrel;
using namespace vistrel::video;

namespace {

std::string be(std::uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string boite(const std::string& type, const std::string& corps) { return be(8 + corps.size(), 4) + type + corps; }

std::string boite64(const std::string& type, const std::string& corps) {
    return be(1, 4) + type + be(16 + corps.size(), 8) + corps;
}

std::string octets(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

class TamponMp4 : public ::testing::Test {
protected:
    essai::CaptureJournal capture{{.noms = {"vistrel.video.relais_h264"}}};
};

}  // namespace

TEST_F(TamponMp4, MoinsDeHuitOctetsRestent) {
    Tampon t;
    EXPECT_EQ(t.write(std::string_view("\0\0\0", 3)), 3u);
    EXPECT_TRUE(t.boites().empty());
    EXPECT_EQ(t.donnees(), std::string_view("\x00\x00\x00", 3));
}

TEST_F(TamponMp4, DeuxBoitesCompletesEtLeDebutDUneTroisieme) {
    const std::string a = boite("ftyp", "isom"), b = boite("moov", std::string(20, 'x')),
                      c = boite("moof", std::string(30, 'y'));
    Tampon t;
    t.write(a + b + c.substr(0, 10));
    EXPECT_EQ(t.boites(), (std::vector<Boite>{{"ftyp", a}, {"moov", b}}));
    EXPECT_EQ(t.donnees(), c.substr(0, 10));
    // The third one leaves once its last byte is in, written one byte at a time.
    for (std::size_t i = 10; i + 1 < c.size(); ++i) {
        t.write(c.substr(i, 1));
        EXPECT_FALSE(t.boite_suivante().has_value());
    }
    t.write(c.substr(c.size() - 1));
    EXPECT_EQ(t.boites(), (std::vector<Boite>{{"moof", c}}));
    EXPECT_EQ(t.taille(), 0u);
}

TEST_F(TamponMp4, TailleSurSoixanteQuatreBits) {
    const std::string grande = boite64("mdat", std::string(40, 'z'));
    Tampon t;
    // 8 to 15 bytes: the long header is incomplete, nothing is produced nor lost.
    t.write(grande.substr(0, 12));
    EXPECT_TRUE(t.boites().empty());
    EXPECT_EQ(t.taille(), 12u);
    t.write(grande.substr(12, 8));
    EXPECT_TRUE(t.boites().empty());
    t.write(grande.substr(20));
    EXPECT_EQ(t.boites(), (std::vector<Boite>{{"mdat", grande}}));
    // A 64-bit size of exactly its header is an empty box.
    t.write(boite64("free", ""));
    EXPECT_EQ(t.boites(), (std::vector<Boite>{{"free", boite64("free", "")}}));
    EXPECT_TRUE(capture.vide());
}

TEST_F(TamponMp4, TailleIllisibleVideLeTampon) {
    // Sizes below their own header: 0 or 2 to 7 in 32 bits, below 16 in the 64-bit form.
    const std::string type = octets({0x00, 'o', 'o', 0xff});
    std::vector<std::string> entetes;
    for (std::uint32_t taille : {0u, 2u, 7u}) entetes.push_back(be(taille, 4) + type);
    for (std::uint64_t taille : {0ull, 1ull, 8ull, 15ull}) entetes.push_back(be(1, 4) + type + be(taille, 8));
    for (const std::string& entete : entetes) {
        SCOPED_TRACE(::testing::PrintToString(entete));
        capture.vider();
        Tampon t;
        t.write(entete + std::string(20, 'q'));
        EXPECT_TRUE(t.boites().empty());
        EXPECT_EQ(t.taille(), 0u);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Relais H.264 : boîte MP4 illisible (b'\\x00oo\\xff'), tampon vidé"});
        // Cutting goes on with what comes next.
        const std::string suite = boite("moof", "abc");
        t.write(suite);
        EXPECT_EQ(t.boites(), (std::vector<Boite>{{"moof", suite}}));
    }
}

TEST_F(TamponMp4, OctetsRemisDevantLeReste) {
    const std::string moof = boite("moof", "12345678"), mdat = boite("mdat", "image");
    Tampon t;
    t.write(moof + mdat.substr(0, 6));
    auto b = t.boite_suivante();
    ASSERT_TRUE(b);
    EXPECT_FALSE(t.boite_suivante());
    t.remettre_devant(b->octets);
    EXPECT_EQ(t.donnees(), moof + mdat.substr(0, 6));
    t.write(mdat.substr(6));
    EXPECT_EQ(t.boites(), (std::vector<Boite>{{"moof", moof}, {"mdat", mdat}}));
}

TEST(Repr, OctetsCommePython) {
    EXPECT_EQ(repr_octets("moov"), "b'moov'");
    EXPECT_EQ(repr_octets(octets({0, 0, 0, 1})), "b'\\x00\\x00\\x00\\x01'");
    EXPECT_EQ(repr_octets("a'b\\"), "b\"a'b\\\\\"");
    EXPECT_EQ(repr_octets("'\"\t\n"), "b'\\'\"\\t\\n'");
}

// ---- keyframe test --------------------------------------------------------------------------

namespace {

constexpr std::uint32_t CLE = 0x02000000;        // depends on no other sample
constexpr std::uint32_t NON_CLE = 0x01010000;    // depends on others, not a sync sample

// trun: version 0, flags, sample_count 1, then the optional fields in order.
std::string trun(std::uint32_t flags, const std::vector<std::uint32_t>& champs) {
    std::string corps = be(0, 1) + be(flags, 3) + be(1, 4);
    for (auto c : champs) corps += be(c, 4);
    return boite("trun", corps);
}

std::string tfhd(std::uint32_t flags, const std::vector<std::uint64_t>& champs) {
    std::string corps = be(0, 1) + be(flags, 3) + be(1, 4);
    for (std::size_t i = 0; i < champs.size(); ++i) corps += be(champs[i], (flags & 0x1) && i == 0 ? 8 : 4);
    return boite("tfhd", corps);
}

std::string fragment(const std::string& tfhd_, const std::string& trun_) {
    return boite("moof", boite("mfhd", be(0, 4) + be(7, 4)) + boite("traf", tfhd_ + trun_)) + boite("mdat", "donnee");
}

}  // namespace

TEST(FragmentCle, DrapeauxLusOuIlsSont) {
    struct Cas {
        const char* nom;
        std::string octets;
        std::optional<bool> attendu;
    };
    const std::string tfhd_sans = tfhd(0x8, {40});
    const std::vector<Cas> cas = {
        {"premier échantillon, avec offset", fragment(tfhd_sans, trun(0x5, {100, CLE})), true},
        {"premier échantillon non clé", fragment(tfhd_sans, trun(0x5, {100, NON_CLE})), false},
        {"premier échantillon sans offset", fragment(tfhd_sans, trun(0x4, {CLE})), true},
        {"par échantillon après durée et taille", fragment(tfhd_sans, trun(0x701, {100, 3000, 555, NON_CLE})),
         false},
        {"par échantillon après taille", fragment(tfhd_sans, trun(0x601, {100, 555, CLE})), true},
        {"par échantillon seul", fragment(tfhd_sans, trun(0x400, {NON_CLE})), false},
        {"défaut du tfhd", fragment(tfhd(0x20, {NON_CLE}), trun(0x301, {100, 3000, 555})), false},
        {"défaut du tfhd après ses champs", fragment(tfhd(0x3b, {1ull << 40, 1, 3000, 555, CLE}), trun(0x1, {100})),
         true},
        {"ni trun ni tfhd", boite("moof", boite("mfhd", be(0, 8))) + boite("mdat", "x"), std::nullopt},
        {"tfhd sans défaut", fragment(tfhd(0x18, {3000, 555}), trun(0x1, {100})), std::nullopt},
        {"trun sans tfhd", boite("moof", trun(0x1, {100})), std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(fragment_cle(c.octets), c.attendu) << c.nom;
    }
}

TEST(FragmentCle, ChampCoupeParLaFin) {
    // A flags word cut by the end of the bytes is read from what is there; nothing reads as 0.
    const std::string debut = be(28, 4) + "trun" + be(0x000004, 4) + be(1, 4);
    EXPECT_EQ(fragment_cle(debut), true);
    EXPECT_EQ(fragment_cle(debut + octets({0x01, 0x01})), true);         // 0x0101
    EXPECT_EQ(fragment_cle(debut + octets({0x01, 0x00, 0x00})), false);  // 0x010000: not a sync sample
}

// ---- codec strings --------------------------------------------------------------------------

TEST(CodecsMp4, Regles) {
    struct Cas {
        const char* nom;
        std::string extradata;
        std::string codec;
        std::string attendu;
    };
    const std::vector<Cas> cas = {
        {"rien", "", "", "avc1.4d0028"},
        {"trop court", octets({1, 0x64, 0}), "", "avc1.4d0028"},
        {"avcC", octets({1, 0x64, 0x00, 0x1f, 0xff, 0xe1}), "h264", "avc1.64001f"},
        {"Annex-B, code de quatre octets",
         octets({0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0, 0, 0, 1, 0x68, 0xce}), "", "avc1.42c01e"},
        {"Annex-B, PPS d'abord", octets({0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x27, 0x4d, 0x40, 0x28, 0x95}), "",
         "avc1.4d4028"},
        {"Annex-B sans SPS", octets({0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80}), "", "avc1.4d0028"},
        {"SPS coupé", octets({0, 0, 1, 0x67, 0x42, 0xc0}), "", "avc1.4d0028"},
        {"hevc", octets({1, 0x64, 0x00, 0x1f, 0xff, 0xe1}), "hevc", "hev1.1.6.L123.B0"},
        {"h265", "", "h265", "hev1.1.6.L123.B0"},
    };
    for (const auto& c : cas) EXPECT_EQ(codecs_mp4(c.extradata, c.codec), c.attendu) << c.nom;
}

namespace {

// The inverse of sans_emulation, as an encoder writes it.
std::string avec_emulation(const std::string& s) {
    std::string r;
    int zeros = 0;
    for (char c : s) {
        const auto b = static_cast<std::uint8_t>(c);
        if (zeros >= 2 && b <= 3) {
            r.push_back(3);
            zeros = 0;
        }
        r.push_back(c);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return r;
}

std::string hvcc(const std::string& ptl) { return octets({1}) + ptl + std::string(10, '\0'); }

}  // namespace

TEST(CodecsHevc, Regles) {
    const std::string main_l93 = octets({0x01, 0x60, 0, 0, 0, 0xb0, 0, 0, 0, 0, 0, 93});
    struct Cas {
        const char* nom;
        std::string extradata;
        std::string attendu;
    };
    const std::string vps = octets({0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff});
    const std::vector<Cas> cas = {
        {"rien", "", "hev1.1.6.L123.B0"},
        {"hvcC Main", hvcc(main_l93), "hev1.1.6.L93.B0"},
        {"espace, tier, contraintes au milieu",
         hvcc(octets({0x62, 0x20, 0, 0, 0, 0xb0, 0, 0, 0x01, 0, 0, 120})), "hev1.A2.4.H120.B0.0.0.1"},
        {"contraintes nulles", hvcc(octets({0xc1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 150})),
         "hev1.C1.FFFFFFFF.L150"},
        {"Annex-B sans SPS", vps, "hev1.1.6.L123.B0"},
        {"Annex-B, SPS avec émulation",
         vps + octets({0, 0, 0, 1, 0x42, 0x01}) +
             avec_emulation(octets({0x01}) + octets({0x01, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 93}) + "\xa0"),
         "hev1.1.6.L93"},
        {"Annex-B, SPS trop court", vps + octets({0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0, 0, 0, 0xb0, 0, 0, 0, 0, 0}),
         "hev1.1.6.L123.B0"},
        {"seul le premier SPS compte",
         vps + octets({0, 0, 1, 0x42, 0x01, 0x01, 0x01}) + octets({0, 0, 1, 0x42, 0x01, 0x01}) + main_l93,
         "hev1.1.6.L123.B0"},
    };
    for (const auto& c : cas) EXPECT_EQ(codecs_hevc(c.extradata), c.attendu) << c.nom;
}

TEST(NalsAnnexB, Decoupe) {
    using V = std::vector<std::string_view>;
    const std::string quatre = octets({0, 0, 0, 1, 0xaa, 0xbb, 0, 0, 0, 1, 0xcc});
    EXPECT_EQ(nals_annexb(quatre), (V{"\xaa\xbb", "\xcc"}));
    const std::string fin_nulle = octets({0, 0, 1, 0xaa, 0, 0, 1, 0xbb, 0, 0});
    EXPECT_EQ(nals_annexb(fin_nulle), (V{"\xaa", std::string_view("\xbb\0\0", 3)}));
    EXPECT_TRUE(nals_annexb(octets({0xaa, 0, 0, 2, 0xbb})).empty());
    EXPECT_EQ(nals_annexb(octets({0, 0, 1})), (V{""}));
}

TEST(SansEmulation, Regles) {
    struct Cas {
        std::string entree, attendu;
    };
    const std::vector<Cas> cas = {
        {octets({0, 0, 3, 1}), octets({0, 0, 1})},
        {octets({0, 3, 0, 3}), octets({0, 3, 0, 3})},           // a single zero: kept
        {octets({0, 0, 3, 0, 3}), octets({0, 0, 0, 3})},        // two new zeros needed
        {octets({0, 0, 3, 0, 0, 3, 0}), octets({0, 0, 0, 0, 0})},
        {octets({0, 0, 0, 3}), octets({0, 0, 0})},
    };
    for (const auto& c : cas) EXPECT_EQ(sans_emulation(c.entree), c.attendu) << repr_octets(c.entree);
}
