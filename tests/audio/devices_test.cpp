/*
 * Exercises the naming and grouping of audio device entries. The identification tests check the
 * comparison form of a name, then the type, icon and connector read from it. The grouping tests
 * pass vectors of entries to regrouper, where an entry's position is its index, so the numbers
 * expected below are positions in those vectors. Three of them share machine_windows, and
 * verifier_invariants recomputes from the entries what a result must hold. record_de finds a
 * record through one of its variants, because the record's own index changes with the default and
 * the preference.
 */
#include "vistrel/audio/devices.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vistrel/commun/texte.hpp"

namespace vistrel::audio {
namespace {

// The comparison form folds case, trims both ends and turns a run of white space into one space,
// so "  MIC\t(USB)\n" becomes "mic (usb)". No-break and ideographic spaces count as white space.
// Accents stay, and a composed é remains different from e followed by a combining accent.
TEST(Identification, NomDeComparaison) {
    struct Cas {
        std::string nom, forme;
    };
    const std::vector<Cas> cas = {
        {"", ""},
        {"Line   In", "line in"},
        {"  MIC\t(USB)\n", "mic (usb)"},
        {"Straße", "strasse"},               // full folding, not lower-casing
        {"\u1e9eUPER", "ssuper"},            // capital sharp s
        {"ÉCOUTEURS", "écouteurs"},
        {"Line\u00a0In\u3000Out", "line in out"},
        {"Line\x1f" "In\x1c" "x", "line in x"},  // the ASCII separators are white space too
        {"E\u0301couteurs", "e\u0301couteurs"},   // no normalisation
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.nom));
        EXPECT_EQ(_nom(c.nom), c.forme);
    }
}

// The argument is already in the lower-case comparison form. Unlike _nom, this check composes
// accents before it compares, which is why the decomposed spelling of the aggregate device is
// still recognised.
TEST(Identification, VirtuelMac) {
    EXPECT_TRUE(_virtuel_mac("blackhole 16ch"));
    EXPECT_TRUE(_virtuel_mac("pe\u0301riphe\u0301rique agre\u0301ge\u0301"));  // composed first
    EXPECT_TRUE(_virtuel_mac("périphérique à sorties multiples"));
    EXPECT_FALSE(_virtuel_mac("macbook pro microphone"));
    EXPECT_FALSE(_virtuel_mac(""));
    // Pins the length of the word list, so adding or dropping a word fails here until the count is
    // changed too.
    EXPECT_EQ(VIRTUELS_MAC.size(), 8u);
}

// The rows fix the order of the rules as much as their results: default-device aliases come first,
// then virtual devices, and a line input wins over a microphone. A direction other than "input" or
// "output" is read in two ways: "capture" makes an alias an output, yet makes an ordinary name
// such as "Headset" an input.
TEST(Identification, Table) {
    struct Cas {
        std::string nom;
        std::string direction;
        Identification attendu;
    };
    // For an alias the connector field holds the fixed word "Windows", whatever the name contains:
    // "USB Sound Mapper" does not give "USB".
    const Identification defaut_entree{"Entrée par défaut", "audio-systeme", "Windows"};
    const std::vector<Cas> cas = {
        {"", "input", {"Entrée audio", "audio-ligne", ""}},
        {"", "output", {"Sortie audio", "speaker", ""}},
        {"Microsoft Sound Mapper - Input", "input", defaut_entree},
        {"Microsoft Sound Mapper - Output", "output", {"Sortie par défaut", "audio-systeme", "Windows"}},
        {"Primary Sound Capture Driver", "input", defaut_entree},
        {"Pilote de capture audio principal", "input", defaut_entree},
        {"USB Sound Mapper", "input", defaut_entree},                // the connector is not used
        {"Primary Sound Driver (Virtual)", "input", defaut_entree},  // before the virtual words
        {"Microsoft Sound Mapper", "capture", {"Sortie par défaut", "audio-systeme", "Windows"}},
        {"USB Bluetooth Headset", "output", {"Casque", "audio-casque", "USB"}},
        {"Busby Mic 2", "input", {"Micro", "audio-micro", "USB"}},  // inside a word too
        {"Jabra Hands-Free", "input", {"Entrée audio", "audio-ligne", "Bluetooth"}},
        {"BlackHole 2ch", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"BlackHole 2ch", "output", {"Audio virtuel", "audio-virtuel", ""}},
        {"Soundflower (2ch)", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"ZoomAudioDevice", "output", {"Audio virtuel", "audio-virtuel", ""}},
        {"Microsoft Teams Audio", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"Aggregate Device", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"Multi-Output Device", "output", {"Audio virtuel", "audio-virtuel", ""}},
        {"Périphérique agrégé", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"Pe\u0301riphe\u0301rique agre\u0301ge\u0301", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"Périphérique à sorties multiples", "output", {"Audio virtuel", "audio-virtuel", ""}},
        {"Stereo Mix (Realtek(R) Audio)", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"CABLE Output (VB-Audio Virtual Cable)", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"PC Speaker", "output", {"Audio virtuel", "audio-virtuel", ""}},
        {"Mixage stéréo (Realtek)", "input", {"Audio virtuel", "audio-virtuel", ""}},
        {"\u00c9couteurs", "output", {"Casque", "audio-casque", ""}},
        {"E\u0301couteurs", "output", {"Sortie audio", "speaker", ""}},  // decomposed: no accented word
        {"AirPods Pro", "output", {"Sortie audio", "speaker", "Bluetooth"}},
        {"AirPods Pro", "input", {"Entrée audio", "audio-ligne", "Bluetooth"}},
        {"Headset Microphone", "input", {"Micro", "audio-micro", ""}},
        {"Headset Microphone", "output", {"Casque", "audio-casque", ""}},
        {"Headset", "capture", {"Entrée audio", "audio-ligne", ""}},  // only "output" is an output
        {"Micro USB", "input", {"Micro", "audio-micro", "USB"}},
        {"USB Micro", "input", {"Entrée audio", "audio-usb", "USB"}},  // no trailing space to match
        {"Microsoft Webcam Audio", "input", {"Entrée audio", "audio-ligne", ""}},
        {"Mic(High Definition Audio)", "input", {"Micro", "audio-micro", ""}},
        {"Scarlett 2i2 USB", "input", {"Interface audio", "audio-usb", "USB"}},
        {"Focusrite Thunderbolt", "input", {"Interface audio", "audio-ligne", ""}},
        {"Digital Audio Interface (USB)", "output", {"Sortie audio", "speaker", "USB"}},
        {"Line   In", "input", {"Entrée ligne", "audio-ligne", ""}},
        {"LINE-IN (USB Audio CODEC)", "input", {"Entrée ligne", "audio-ligne", "USB"}},
        {"ENTRÉE LIGNE", "input", {"Entrée ligne", "audio-ligne", ""}},
        {"Entree ligne arrière", "input", {"Entrée ligne", "audio-ligne", ""}},
        {"Line In Microphone", "input", {"Entrée ligne", "audio-ligne", ""}},  // line before micro
        {"Webcam C920", "input", {"Entrée audio", "audio-ligne", ""}},
        {"USB PnP Sound Device", "input", {"Entrée audio", "audio-usb", "USB"}},
    };
    for (const auto& c : cas) {
        // The direction is part of the trace because some names, such as "AirPods Pro" and
        // "BlackHole 2ch", have one row for each direction.
        SCOPED_TRACE(repr_texte(c.nom) + " " + c.direction);
        EXPECT_EQ(identifier(c.nom, c.direction), c.attendu);
    }
    // With the direction left out, the answer is that of the "input" row for the same name.
    EXPECT_EQ(identifier("Micro USB"), (Identification{"Micro", "audio-micro", "USB"}));
    // Comparing the dumped text fixes the order of the keys and shows that an empty connector is
    // written as an empty string, not left out.
    EXPECT_EQ(identifier("BlackHole 2ch").to_json().dump(),
              R"({"type":"Audio virtuel","icone":"audio-virtuel","connexion":""})");
}

// ---- grouping ---------------------------------------------------------------------------------

EntreePilote entree(std::string nom, std::int64_t api, std::int64_t entrees, std::int64_t sorties) {
    // The two counts are input channels, then output channels. This helper sets all four values; a
    // test that needs an absent one writes the braces itself with std::nullopt.
    return {std::move(nom), api, entrees, sorties};
}

// An entry's host API number is a position in this list, and regrouper takes the API's name from
// there.
const std::vector<ApiHote> APIS_WINDOWS = {{"MME"}, {"Windows DirectSound"}, {"Windows WASAPI"}, {"Windows WDM-KS"}};
// These must follow the order of APIS_WINDOWS. They are not the ranks used to sort variants, where
// WASAPI comes first and WDM-KS last.
constexpr std::int64_t MME = 0, DS = 1, WASAPI = 2, WDMKS = 3;

// A capture of a Windows machine: a built-in microphone under the four host APIs, a webcam
// whose MME name is cut at 31 code points, a line input whose MME name is cut at 29 (30 bytes),
// the default-device aliases, a loopback input without WASAPI entry, and an interface that
// shows 8 channels under WASAPI and 2 under WDM-KS.
std::vector<EntreePilote> machine_windows() {
    // Tests refer to these rows by position, so inserting or moving one shifts the expected
    // indexes. Rows 4, 14, 17, 18 and 19 have no input channels: an input run skips them, and the
    // rows after them keep their numbers.
    return {
        entree("Microsoft Sound Mapper - Input", MME, 2, 0),         // 0
        entree("Microphone (Realtek(R) Audio)", MME, 2, 0),          // 1
        entree("Microphone (Brio 4K Stream Edit", MME, 2, 0),        // 2
        entree("Entrée ligne (Focusrite USB A", MME, 2, 0),          // 3
        entree("Microsoft Sound Mapper - Output", MME, 0, 2),        // 4
        entree("Microphone (Realtek(R) Audio)", DS, 2, 0),           // 5
        entree("Pilote de capture audio principal", DS, 2, 0),       // 6
        entree("Microphone (Brio 4K Stream Edition)", DS, 2, 0),     // 7
        entree("Entrée ligne (Focusrite USB Audio)", DS, 2, 0),      // 8
        entree("Stereo Mix (Realtek(R) Audio)", DS, 2, 0),           // 9
        entree("Microphone (Realtek(R) Audio)", WASAPI, 2, 0),       // 10
        entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0), // 11
        entree("Entrée ligne (Focusrite USB Audio)", WASAPI, 2, 0),  // 12
        entree("Stereo Mix (Realtek(R) Audio)", MME, 2, 0),          // 13
        entree("Haut-parleurs (Realtek(R) Audio)", WASAPI, 0, 2),    // 14
        entree("Scarlett 4i4 USB", WASAPI, 8, 0),                    // 15
        entree("Scarlett 4i4 USB", WDMKS, 2, 0),                     // 16
        entree("Haut-parleurs (Realtek(R) Audio)", DS, 0, 2),        // 17
        entree("Haut-parleurs (Realtek(R) Audi", MME, 0, 2),         // 18
        entree("Speakers (Realtek HD Audio output)", WDMKS, 0, 2),   // 19
        entree("Microphone (Realtek(R) Audio)", WDMKS, 2, 0),        // 20
    };
}

// Keeps the order of the list, so one comparison checks both which index each record took and how
// the records are sorted.
std::vector<std::int64_t> indexes(const std::vector<PeripheriqueAudio>& liste) {
    std::vector<std::int64_t> sortie;
    for (const auto& p : liste) sortie.push_back(p.index);
    return sortie;
}

// Keeps the order of the variants, which is the rank of their host APIs and not their index.
std::vector<std::int64_t> variantes(const PeripheriqueAudio& p) {
    std::vector<std::int64_t> sortie;
    for (const auto& v : p.variantes) sortie.push_back(v.index);
    return sortie;
}

// The result refers into the list, which must outlive it; a list built in the call itself would
// leave the reference dangling. Asking for an entry that was filtered out, such as an output in an
// input run, throws.
const PeripheriqueAudio& record_de(const std::vector<PeripheriqueAudio>& liste, std::int64_t variante) {
    for (const auto& p : liste) {
        for (const auto& v : p.variantes) {
            if (v.index == variante) return p;
        }
    }
    // There is no record to refer to, so the exception ends the test, and GoogleTest reports it as
    // a failure.
    throw std::runtime_error("aucun record pour " + std::to_string(variante));
}

// What every result keeps: each kept entry in exactly one record, one channel count per
// record, the record's index among its variants, its name the first variant's, unique indexes.
void verifier_invariants(const std::vector<EntreePilote>& devices, const std::vector<PeripheriqueAudio>& liste,
                         const std::string& direction) {
    // A multiset, because a set would hide an entry placed in two records: here it is counted
    // twice and the final comparison fails.
    std::multiset<std::int64_t> vues;
    std::set<std::int64_t> index_records;
    for (const auto& p : liste) {
        // front() below needs at least one variant. A failed ASSERT leaves this helper only; the
        // calling test goes on.
        ASSERT_FALSE(p.variantes.empty());
        EXPECT_EQ(p.nom, p.variantes.front().nom);
        bool trouve = false;
        for (const auto& v : p.variantes) {
            EXPECT_EQ(v.canaux, p.canaux);
            trouve = trouve || v.index == p.index;
            vues.insert(v.index);
        }
        EXPECT_TRUE(trouve) << p.index;
        // insert reports false in second when the index is already there, that is, when two
        // records chose the same entry.
        EXPECT_TRUE(index_records.insert(p.index).second) << p.index;
    }
    std::multiset<std::int64_t> gardees;
    // Works out the expected entries from the input alone, without the help of regrouper, and uses
    // the position as the index.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        // An absent channel count is treated as zero, so such an entry must appear in no record.
        if ((direction == "input" ? d.max_input_channels : d.max_output_channels).value_or(0) > 0) {
            gardees.insert(static_cast<std::int64_t>(i));
        }
    }
    EXPECT_EQ(vues, gardees);
}

TEST(Regroupement, MachineWindows) {
    const auto devices = machine_windows();
    // No default and no preference, so each record takes its lowest index: 12 and 8 give 8, and
    // 11, 7 and 2 give 2. The records with a WASAPI entry lead, sorted as line input, two
    // microphones and Scarlett (8, 2, 1, 15). Then come the cut line input, the mapper, the
    // "Pilote" alias, the 2-channel Scarlett and Stereo Mix (3, 0, 6, 16, 9).
    const auto liste = regrouper(devices, APIS_WINDOWS);
    verifier_invariants(devices, liste, "input");
    // Main records by name, then the secondary ones by name.
    EXPECT_EQ(indexes(liste), (std::vector<std::int64_t>{8, 2, 1, 15, 3, 0, 6, 16, 9}));

    const auto& micro = record_de(liste, 10);
    EXPECT_EQ(micro.nom, "Microphone (Realtek(R) Audio)");
    EXPECT_EQ(micro.index, 1);  // the lowest index
    // The API fields describe the entry whose index was taken, here entry 1, and not the first
    // variant, which is the WASAPI entry 10.
    EXPECT_EQ(micro.api, "MME");
    EXPECT_EQ(micro.hostapi, MME);
    // Variants go by API rank: WASAPI, DirectSound, MME, WDM-KS. Sorting by index would have given
    // 1, 5, 10, 20.
    EXPECT_EQ(variantes(micro), (std::vector<std::int64_t>{10, 5, 1, 20}));
    EXPECT_EQ(micro.type, "Micro");
    EXPECT_FALSE(micro.defaut);
    EXPECT_FALSE(micro.secondaire);
    EXPECT_EQ(micro.variantes[1].api, "Windows DirectSound");
    EXPECT_EQ(micro.variantes[3].api, "Windows WDM-KS");

    // The webcam's MME name, cut at 31 code points, joins its group as the third variant.
    const auto& webcam = record_de(liste, 2);
    EXPECT_EQ(variantes(webcam), (std::vector<std::int64_t>{11, 7, 2}));
    // The full name comes from the first variant, entry 11, although the record's index is that of
    // the cut entry 2.
    EXPECT_EQ(webcam.nom, "Microphone (Brio 4K Stream Edition)");
    EXPECT_EQ(webcam.index, 2);

    // Cut at 29 code points, the line input's MME entry stays a secondary record of its own.
    const auto& coupee = record_de(liste, 3);
    EXPECT_EQ(variantes(coupee), (std::vector<std::int64_t>{3}));
    // Length is counted in code points. The "é" takes two bytes, so a count in bytes would give 30
    // and reach the length at which a cut name may join a group, as NomsCoupesParMme shows.
    EXPECT_EQ(longueur(coupee.nom), 29u);
    EXPECT_TRUE(coupee.secondaire);
    EXPECT_EQ(coupee.type, "Entrée ligne");
    // The connector is read from the entry's own cut name, which still contains "USB".
    EXPECT_EQ(coupee.connexion, "USB");
    EXPECT_EQ(variantes(record_de(liste, 12)), (std::vector<std::int64_t>{12, 8}));

    // Default-device aliases and groups without WASAPI entry are secondary.
    const auto& mapper = record_de(liste, 0);
    EXPECT_EQ(mapper.icone, "audio-systeme");
    EXPECT_EQ(mapper.connexion, "Windows");
    EXPECT_TRUE(mapper.secondaire);
    const auto& mix = record_de(liste, 13);
    EXPECT_EQ(variantes(mix), (std::vector<std::int64_t>{9, 13}));  // DirectSound ranks before MME
    EXPECT_EQ(mix.index, 9);
    EXPECT_EQ(mix.type, "Audio virtuel");
    EXPECT_TRUE(mix.secondaire);

    // 8 channels under one API, 2 under another: two records.
    const auto& scarlett8 = record_de(liste, 15);
    const auto& scarlett2 = record_de(liste, 16);
    EXPECT_EQ(scarlett8.canaux, 8);
    EXPECT_FALSE(scarlett8.secondaire);
    EXPECT_EQ(scarlett8.type, "Interface audio");
    EXPECT_EQ(scarlett2.canaux, 2);
    // A record is judged on its own variants: this one holds just the WDM-KS entry, so it is
    // secondary although another record of the same name has a WASAPI entry.
    EXPECT_TRUE(scarlett2.secondaire);

    const Json j = micro.to_json();
    std::vector<std::string> cles;
    // The keys are collected in the order in which the object gives them, so the comparison fixes
    // their order as well as their presence.
    for (const auto& [cle, valeur] : j.items()) cles.push_back(cle);
    EXPECT_EQ(cles, (std::vector<std::string>{"index", "nom", "canaux", "defaut", "api", "hostapi", "type", "icone",
                                              "connexion", "secondaire", "variantes"}));
    // A variant has 9 keys where the record has 11.
    EXPECT_EQ(j["variantes"][0].size(), 9u);
    EXPECT_EQ(j["variantes"][0]["index"], 10);
}

// A record takes the preferred index if it holds it, otherwise the default if that is the index
// wanted, otherwise its lowest. The default flag follows the group that contains the default
// entry, whichever index the record carries, and that group leads the list even if it is
// secondary.
TEST(Regroupement, IndexRetenu) {
    const auto devices = machine_windows();
    struct Cas {
        std::string nom;
        std::int64_t defaut;
        // Empty means that there is no preference, and the default then chooses the index of its
        // group.
        std::optional<std::int64_t> preferer;
        std::int64_t variante;  // a variant of the record looked at
        std::int64_t index;
        std::string api;
        bool est_defaut;
        std::int64_t premier;  // first record of the list
    };
    // The third and fourth rows are one call seen from two records. The default 12 is in {12, 8}
    // and the preferred 7 in {11, 7, 2}. The preference takes the place of the default as the
    // wanted index, so the first group falls back to 8, not 12, while it stays flagged as default
    // and first. The second group carries 7.
    const std::vector<Cas> cas = {
        {"preferred WDM-KS entry", -1, 20, 10, 20, "Windows WDM-KS", false, 8},
        {"default DirectSound entry", 5, std::nullopt, 10, 5, "Windows DirectSound", true, 5},
        {"preferred elsewhere: the default's group takes its lowest", 12, 7, 12, 8, "Windows DirectSound", true, 8},
        {"preferred elsewhere: its own group carries it", 12, 7, 11, 7, "Windows DirectSound", false, 8},
        {"preferred wins over the default in one group", 10, 20, 10, 20, "Windows WDM-KS", true, 20},
        {"a secondary default comes first", 6, std::nullopt, 6, 6, "Windows DirectSound", true, 6},
        {"a preferred index that no entry has", -1, 99, 10, 1, "MME", false, 8},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto liste = regrouper(devices, APIS_WINDOWS, c.defaut, c.preferer);
        verifier_invariants(devices, liste, "input");
        const auto& p = record_de(liste, c.variante);
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.api, c.api);
        EXPECT_EQ(p.defaut, c.est_defaut);
        EXPECT_EQ(liste.front().index, c.premier);
    }
}

TEST(Regroupement, SortiesWindows) {
    const auto devices = machine_windows();
    // The direction is the last parameter, so the preference has to be written out as empty to
    // reach it.
    const auto liste = regrouper(devices, APIS_WINDOWS, 14, std::nullopt, "output");
    verifier_invariants(devices, liste, "output");
    ASSERT_FALSE(liste.empty());
    // Entry 14 is the default and also the lowest of its group, so this value alone does not tell
    // which rule chose it; IndexRetenu separates the two.
    EXPECT_EQ(liste.front().index, 14);
    EXPECT_TRUE(liste.front().defaut);
    EXPECT_EQ(liste.front().type, "Sortie audio");
    // Cut at 30 code points, the MME speakers join the group whose name they begin.
    EXPECT_EQ(variantes(liste.front()), (std::vector<std::int64_t>{14, 17, 18}));
    EXPECT_EQ(record_de(liste, 4).type, "Sortie par défaut");
    EXPECT_EQ(record_de(liste, 4).variantes.size(), 1u);
}

// An MME entry may join a longer name that it begins if it has 30 or 31 code points, the same
// channel count, exactly one matching group, no MME entry already in that group, and no other MME
// entry with the same cut name. If a condition fails, it keeps a record of its own, since a wrong
// merge would mix two devices.
TEST(Regroupement, NomsCoupesParMme) {
    const std::string coupe = "Microphone (Brio 4K Stream Edit";  // 31 code points
    struct Cas {
        std::string nom;
        std::vector<EntreePilote> devices;
        bool rejoint;  // the MME entry 0 joins another record
    };
    // In the second row the other MME entry differs in case, spacing and channel count, yet it
    // still blocks the merge: the cut name is compared in its folded form and the channels are not
    // considered. In the fourth row the cut text begins both "Edition)" and "Edition 2)", so
    // neither can be chosen.
    const std::vector<Cas> cas = {
        {"one candidate", {entree(coupe, MME, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0)}, true},
        {"a second MME entry of the same cut name",
         {entree(coupe, MME, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0),
          entree("MICROPHONE  (Brio 4K Stream Edit", MME, 1, 0)},
         false},
        {"another channel count", {entree(coupe, MME, 1, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0)}, false},
        {"two matching groups",
         {entree(coupe, MME, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0),
          entree("Microphone (Brio 4K Stream Edition 2)", WASAPI, 2, 0)},
         false},
        {"the candidate already has an MME entry",
         {entree(coupe, MME, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0),
          entree("Microphone (Brio 4K Stream Edition)", MME, 2, 0)},
         false},
        {"not an MME entry", {entree(coupe, DS, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0)}, false},
        {"29 code points", {entree("Microphone (Brio 4K Stream Ed", MME, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0)}, false},
        {"30 code points", {entree("Microphone (Brio 4K Stream Edi", MME, 2, 0), entree("Microphone (Brio 4K Stream Edition)", WASAPI, 2, 0)}, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto liste = regrouper(c.devices, APIS_WINDOWS);
        verifier_invariants(c.devices, liste, "input");
        // Entry 0 is the MME or DirectSound entry with the short name; more than one variant in
        // its record means that it was merged.
        EXPECT_EQ(record_de(liste, 0).variantes.size() > 1, c.rejoint);
    }
}

// A name that occurs twice under one host API is not grouped under the others either, so the
// single DirectSound entry 4 stays alone too. The rule applies to that name only: the two Realtek
// entries still merge, and seven entries give six records.
TEST(Regroupement, DeuxAppareilsIdentiques) {
    // Two identical USB devices: nothing tells their entries apart, so none is grouped.
    const std::vector<EntreePilote> devices = {
        entree("USB PnP Sound Device", WASAPI, 1, 0), entree("USB PnP Sound Device", WASAPI, 1, 0),
        entree("USB PnP Sound Device", MME, 1, 0),    entree("USB PnP Sound Device", MME, 1, 0),
        entree("USB PnP Sound Device", DS, 1, 0),     entree("Microphone (Realtek(R) Audio)", WASAPI, 2, 0),
        entree("Microphone (Realtek(R) Audio)", MME, 2, 0),
    };
    const auto liste = regrouper(devices, APIS_WINDOWS);
    verifier_invariants(devices, liste, "input");
    ASSERT_EQ(liste.size(), 6u);
    // The microphone and the two WASAPI twins are main records, and "microphone" sorts before
    // "usb". Entries 2, 3 and 4 have no WASAPI variant and follow. Records with equal names keep
    // the order of their indexes.
    EXPECT_EQ(indexes(liste), (std::vector<std::int64_t>{5, 0, 1, 2, 3, 4}));
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(variantes(record_de(liste, i)).size(), 1u);
    EXPECT_TRUE(record_de(liste, 2).secondaire);
    EXPECT_FALSE(record_de(liste, 1).secondaire);
}

TEST(Regroupement, ChampsAbsentsOuHorsListe) {
    const std::vector<EntreePilote> devices = {
        {std::nullopt, 0, 2, 0},                               // no name
        {"Micro (USB)", std::nullopt, 1, 0},                   // no host API: alone, even with a twin
        {"Micro (USB)", 0, 1, 0},
        {"Sortie seule", 0, 0, 2},                             // output only
        {"Aucun canal", 0, std::nullopt, std::nullopt},
        {"Hors liste", 7, 1, 0},                               // host API out of the list
        {std::nullopt, 0, 0, 2},
    };
    const std::vector<ApiHote> apis = {{"ALSA"}};
    const auto liste = regrouper(devices, apis);
    verifier_invariants(devices, liste, "input");
    // Entries 3, 4 and 6 have no input channels. The others sort by name as "Entrée 0", "Hors
    // liste" and the two "Micro (USB)", and the name made up for entry 0 takes part in the sort.
    EXPECT_EQ(indexes(liste), (std::vector<std::int64_t>{0, 5, 1, 2}));
    EXPECT_EQ(liste[0].nom, "Entrée 0");
    EXPECT_EQ(liste[0].api, "ALSA");
    EXPECT_EQ(liste[1].api, "");
    // A number outside the list is kept with an empty API name, while a missing one becomes -1
    // below, so the two cases can still be told apart.
    EXPECT_EQ(liste[1].hostapi, 7);
    EXPECT_EQ(liste[2].api, "");
    EXPECT_EQ(liste[2].hostapi, -1);
    EXPECT_EQ(variantes(liste[2]).size(), 1u);
    // No API name and a name outside the Windows list get the same rank.
    EXPECT_EQ(rang_api(""), 4);
    EXPECT_EQ(rang_api("ALSA"), 4);

    const auto sorties = regrouper(devices, apis, -1, std::nullopt, "output");
    EXPECT_EQ(indexes(sorties), (std::vector<std::int64_t>{6, 3}));
    EXPECT_EQ(sorties[0].nom, "Entrée 6");  // the same word for outputs
    EXPECT_EQ(sorties[0].type, "Sortie audio");

    // With no entries, the default 3 and the preferred 2 point at nothing; neither may be used as
    // a position without a check.
    EXPECT_TRUE(regrouper({}, APIS_WINDOWS, 3, 2).empty());
}

// With Core Audio as the only host API, lacking a WASAPI entry does not make a record secondary,
// and virtual devices stay among the main ones too.
TEST(Regroupement, MachineUneSeuleApi) {
    const std::vector<EntreePilote> devices = {
        entree("Micro MacBook Pro", 0, 1, 0),
        entree("Haut-parleurs MacBook Pro", 0, 0, 2),
        entree("Scarlett 2i2 USB", 0, 2, 2),
        entree("BlackHole 2ch", 0, 2, 2),
        entree("Périphérique agrégé", 0, 4, 4),
        entree("Écouteurs externes", 0, 0, 2),
    };
    const std::vector<ApiHote> apis = {{"Core Audio"}};
    const auto entrees = regrouper(devices, apis, 0);
    verifier_invariants(devices, entrees, "input");
    // Entry 0 leads because it is the default; by name, "micro" would come after "blackhole". The
    // others are sorted by name: BlackHole 3, Périphérique 4, Scarlett 2.
    EXPECT_EQ(indexes(entrees), (std::vector<std::int64_t>{0, 3, 4, 2}));
    for (const auto& p : entrees) {
        EXPECT_FALSE(p.secondaire);
        EXPECT_EQ(p.api, "Core Audio");
    }
    EXPECT_EQ(entrees[0].type, "Micro");
    EXPECT_TRUE(entrees[0].defaut);
    EXPECT_EQ(entrees[1].type, "Audio virtuel");
    EXPECT_EQ(entrees[2].type, "Audio virtuel");
    EXPECT_EQ(entrees[3].icone, "audio-usb");

    // Entries 2, 3 and 4 have channels both ways and appear in both lists under the same index.
    const auto sorties = regrouper(devices, apis, 1, std::nullopt, "output");
    // Names sort by code point: "é" comes after every ASCII letter.
    EXPECT_EQ(indexes(sorties), (std::vector<std::int64_t>{1, 3, 4, 2, 5}));
    EXPECT_EQ(sorties[4].type, "Casque");
}

TEST(Regroupement, EntreeParDefaut) {
    // An empty reader gives no value instead of an exception from calling it.
    EXPECT_EQ(entree_par_defaut(LectureDefauts{}), std::nullopt);
    EXPECT_EQ(entree_par_defaut([] { return std::pair<std::int64_t, std::int64_t>{2, 5}; }), 2);
    // The first number of the pair is the input. A driver's -1 is passed on as it is, unlike a
    // failed reading, which gives no value; regrouper finds no entry with that index.
    EXPECT_EQ(entree_par_defaut([] { return std::pair<std::int64_t, std::int64_t>{-1, 3}; }), -1);
    EXPECT_EQ(entree_par_defaut([]() -> std::pair<std::int64_t, std::int64_t> { throw std::runtime_error("x"); }),
              std::nullopt);
}

}  // namespace
}  // namespace vistrel::audio
