/*
 * Turns the audio library's flat list of driver entries into a sorted list of device choices for
 * one direction. regrouper drives the work: it keeps the entries with channels in that direction,
 * classifies each by name through identifier, gathers them by the comparison form that _nom
 * builds, and then picks for each group a name, an index and its variants. Between these steps the
 * groups hold only positions in the kept list, so that list must not be reordered once grouping
 * has begun. No state changes outlive a call; entree_par_defaut only supplies an index that a
 * caller can pass in.
 */
#include "vistrel/audio/devices.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "vistrel/commun/texte.hpp"

namespace vistrel::audio {

namespace {

// Plain substring search, sensitive to case and accents: n must already be in comparison form and
// the words in lower case.
bool contient_un(std::string_view n, const std::vector<std::string_view>& mots) {
    return std::any_of(mots.begin(), mots.end(), [&](std::string_view mot) { return n.find(mot) != std::string_view::npos; });
}

const std::string_view WASAPI = "Windows WASAPI";
const std::string_view MME = "MME";

// A group of kept entries, by their positions in the kept list.
using Groupe = std::vector<std::size_t>;

// (rank of the host API, index): a total order, indexes being unique.
std::pair<int, std::int64_t> ordre(const EntreeAudio& e) { return {rang_api(e.api), e.index}; }

}  // namespace

Json Identification::to_json() const {
    Json j = Json::object();
    j["type"] = type;
    j["icone"] = icone;
    j["connexion"] = connexion;
    return j;
}

// Splitting on white space and joining with one space does the trimming too: "  USB   Audio "
// gives "usb audio", and a name of blanks alone gives an empty string.
std::string _nom(std::string_view nom) {
    const std::vector<std::string> pieces = decouper_blancs(replier_casse(nom));
    std::string n;
    for (const auto& piece : pieces) {
        if (!n.empty()) n += ' ';
        n += piece;
    }
    return n;
}

bool _virtuel_mac(std::string_view n) {
    const std::string forme = forme_nfc(n);
    return std::any_of(VIRTUELS_MAC.begin(), VIRTUELS_MAC.end(),
                       [&](const std::string& mot) { return forme.find(mot) != std::string::npos; });
}

// Tests run from the most specific to the most general and the first match returns, so moving one
// changes results. The connector is found first because every later answer but the system one
// carries it.
Identification identifier(std::string_view nom, std::string_view direction) {
    // The order of the lists decides; the order of words within a list never does.
    static const std::vector<std::string_view> BLUETOOTH = {"bluetooth", "hands-free", "hands free", "airpods"};
    static const std::vector<std::string_view> SYSTEME = {"sound mapper", "primary sound",
                                                          "pilote de capture audio principal"};
    static const std::vector<std::string_view> VIRTUELS_WINDOWS = {
        "stereo mix", "mixage stéréo", "loopback", "voicemeeter", "virtual", "cable output", "cable input", "pc speaker"};
    static const std::vector<std::string_view> CASQUE = {"headphone", "headset", "casque", "écouteur"};
    static const std::vector<std::string_view> LIGNE = {"line in", "line-in", "entrée ligne", "entree ligne"};
    // "micro " and "mic " need a following character: "USB Micro" is no microphone by name.
    static const std::vector<std::string_view> MICRO = {"microphone", "micro ", "mic ", "mic("};
    static const std::vector<std::string_view> INTERFACE = {"interface", "digital audio", "scarlett", "focusrite"};

    const std::string n = _nom(nom);
    std::string connexion;
    // USB wins over Bluetooth when a name holds both words.
    if (n.find("usb") != std::string::npos) {
        connexion = "USB";
    } else if (contient_un(n, BLUETOOTH)) {
        connexion = "Bluetooth";
    }
    const bool entree = direction == "input";
    // System entries come before the virtual and direction tests: "Microsoft Sound Mapper - Input"
    // would otherwise fall through to the general input answer. They drop the connector found
    // above and give "Windows" instead.
    if (contient_un(n, SYSTEME)) {
        return {entree ? "Entrée par défaut" : "Sortie par défaut", "audio-systeme", "Windows"};
    }
    if (contient_un(n, VIRTUELS_WINDOWS) || _virtuel_mac(n)) return {"Audio virtuel", "audio-virtuel", connexion};
    // Only the exact word "output" leaves here; any other direction goes on to the input tests.
    if (direction == "output") {
        if (contient_un(n, CASQUE)) return {"Casque", "audio-casque", connexion};
        return {"Sortie audio", "speaker", connexion};
    }
    if (contient_un(n, LIGNE)) return {"Entrée ligne", "audio-ligne", connexion};
    if (contient_un(n, MICRO)) return {"Micro", "audio-micro", connexion};
    // Shared by the last two answers. "USB Micro" ends up here: its comparison form "usb micro"
    // has nothing after "micro", so it becomes "Entrée audio" with the USB icon.
    const std::string icone = connexion == "USB" ? "audio-usb" : "audio-ligne";
    if (contient_un(n, INTERFACE)) return {"Interface audio", icone, connexion};
    return {"Entrée audio", icone, connexion};
}

// Names are compared exactly, case included; an empty name, as left by an out-of-range host API,
// also ranks 4.
int rang_api(std::string_view api) {
    if (api == WASAPI) return 0;
    if (api == "Windows DirectSound") return 1;
    if (api == MME) return 2;
    if (api == "Windows WDM-KS") return 3;
    return 4;
}

namespace {

// The keys that an entry and a device record share, in their order.
template <typename Record>
Json champs_communs(const Record& r) {
    Json j = Json::object();
    j["index"] = r.index;
    j["nom"] = r.nom;
    j["canaux"] = r.canaux;
    j["defaut"] = r.defaut;
    j["api"] = r.api;
    j["hostapi"] = r.hostapi;
    j["type"] = r.type;
    j["icone"] = r.icone;
    j["connexion"] = r.connexion;
    return j;
}

}  // namespace

Json EntreeAudio::to_json() const { return champs_communs(*this); }

Json PeripheriqueAudio::to_json() const {
    Json j = champs_communs(*this);
    j["secondaire"] = secondaire;
    Json variantes_json = Json::array();
    for (const auto& v : variantes) variantes_json.push_back(v.to_json());
    j["variantes"] = std::move(variantes_json);
    return j;
}

std::vector<PeripheriqueAudio> regrouper(const std::vector<EntreePilote>& devices, const std::vector<ApiHote>& apis,
                                         std::int64_t defaut, std::optional<std::int64_t> preferer,
                                         std::string_view direction) {
    const bool entree = direction == "input";

    // Kept entries, in device-list order, with their comparison names.
    std::vector<EntreeAudio> entrees;
    std::vector<std::string> noms;
    for (std::size_t position = 0; position < devices.size(); ++position) {
        const EntreePilote& d = devices[position];
        const std::int64_t canaux = (entree ? d.max_input_channels : d.max_output_channels).value_or(0);
        // Dropped entries still count in the position, so the indexes kept remain those of the
        // library's whole list.
        if (canaux <= 0) continue;
        const auto index = static_cast<std::int64_t>(position);
        EntreeAudio e;
        e.index = index;
        e.hostapi = d.hostapi.value_or(-1);
        if (e.hostapi >= 0 && e.hostapi < static_cast<std::int64_t>(apis.size())) {
            e.api = apis[static_cast<std::size_t>(e.hostapi)].name.value_or("");
        }
        // The index makes each fallback name different, so two nameless entries are not grouped
        // with each other.
        e.nom = d.name ? *d.name : "Entrée " + std::to_string(index);
        e.canaux = canaux;
        e.defaut = index == defaut;
        Identification id = identifier(e.nom, direction);
        e.type = std::move(id.type);
        e.icone = std::move(id.icone);
        e.connexion = std::move(id.connexion);
        noms.push_back(_nom(e.nom));
        entrees.push_back(std::move(e));
    }

    // Name groups: (comparison name, channel count), in order of first appearance.
    std::vector<Groupe> par_nom;
    std::map<std::pair<std::string, std::int64_t>, std::size_t> cles;
    for (std::size_t k = 0; k < entrees.size(); ++k) {
        // The size of par_nom is the position a new group is about to take. When the key already
        // exists, try_emplace leaves the stored position alone and the entry joins that earlier
        // group.
        const auto [ou, neuf] = cles.try_emplace({noms[k], entrees[k].canaux}, par_nom.size());
        if (neuf) par_nom.emplace_back();
        par_nom[ou->second].push_back(k);
    }

    // An entry alone under a negative host API, or two entries under one API, leave the name
    // ambiguous: every entry of the group stays a choice of its own.
    std::vector<Groupe> groupes;
    for (const Groupe& g : par_nom) {
        std::map<std::int64_t, int> par_api;
        bool ambigu = false;
        for (std::size_t k : g) {
            // A negative host API short-circuits the count. Otherwise the second entry under one
            // API brings its counter to 2 and marks the whole group.
            if (entrees[k].hostapi < 0 || ++par_api[entrees[k].hostapi] > 1) ambigu = true;
        }
        if (ambigu) {
            for (std::size_t k : g) groupes.push_back({k});
        } else {
            groupes.push_back(g);
        }
    }

    // MME cuts long names: an MME entry alone whose name begins exactly one other group's
    // name (same channel count, no entry of its own host API there) joins that group.
    std::vector<bool> retire(groupes.size(), false);
    // Groups that have joined another are flagged, not erased, so the positions held in g, h and
    // candidats stay valid throughout the loop.
    const std::size_t avant = groupes.size();
    for (std::size_t g = 0; g < avant; ++g) {
        if (retire[g] || groupes[g].size() != 1) continue;
        const std::size_t k = groupes[g].front();
        const EntreeAudio& e = entrees[k];
        if (e.api != MME || longueur(e.nom) < 30) continue;
        const std::string& n = noms[k];
        // The count includes the entry itself, so 1 means no other MME entry shares the name,
        // whatever its channel count.
        std::size_t meme_nom_mme = 0;
        for (std::size_t j = 0; j < entrees.size(); ++j) {
            if (entrees[j].api == MME && noms[j] == n) ++meme_nom_mme;
        }
        if (meme_nom_mme != 1) continue;
        std::vector<std::size_t> candidats;
        for (std::size_t h = 0; h < groupes.size(); ++h) {
            if (h == g || retire[h]) continue;
            bool meme_api = false;
            bool prolonge = false;
            for (std::size_t j : groupes[h]) {
                // Checked over the whole group, entries joined earlier in this loop included: once
                // a cut name has joined, a second one under the same host API is turned away.
                if (entrees[j].hostapi == e.hostapi) meme_api = true;
                if (noms[j].starts_with(n) && entrees[j].canaux == e.canaux) prolonge = true;
            }
            if (!meme_api && prolonge) candidats.push_back(h);
        }
        // With no candidate, or with two long names sharing the same beginning, the entry stays a
        // choice of its own.
        if (candidats.size() == 1) {
            groupes[candidats.front()].push_back(k);
            retire[g] = true;
        }
    }

    const bool avec_wasapi =
        std::any_of(entrees.begin(), entrees.end(), [](const EntreeAudio& e) { return e.api == WASAPI; });
    // A saved index replaces the default only for choosing the group's index; the defaut flags set
    // above do not change.
    const std::int64_t retenu = preferer.value_or(defaut);

    std::vector<PeripheriqueAudio> resultat;
    for (std::size_t g = 0; g < groupes.size(); ++g) {
        if (retire[g]) continue;
        Groupe groupe = groupes[g];
        std::sort(groupe.begin(), groupe.end(),
                  [&](std::size_t a, std::size_t b) { return ordre(entrees[a]) < ordre(entrees[b]); });
        // After the sort the front entry has the best-ranked API, so a WASAPI name is shown in
        // preference to a cut MME one.
        const EntreeAudio& standard = entrees[groupe.front()];
        const EntreeAudio* choisie = nullptr;
        for (std::size_t k : groupe) {
            if (entrees[k].index == retenu) choisie = &entrees[k];
        }
        // Without the wanted index the lowest one is taken, not the best-ranked. With MME at 1,
        // DirectSound at 5 and WASAPI at 9, the record takes index 1, the name of 9 and variants
        // in the order 9, 5, 1; a saved index of 9 would give index 9.
        if (choisie == nullptr) {
            for (std::size_t k : groupe) {
                if (choisie == nullptr || entrees[k].index < choisie->index) choisie = &entrees[k];
            }
        }
        PeripheriqueAudio p;
        p.index = choisie->index;
        p.nom = standard.nom;
        p.canaux = choisie->canaux;
        p.api = choisie->api;
        p.hostapi = choisie->hostapi;
        // Judged from the standard name so that the type agrees with the name displayed, even when
        // the chosen entry's own name is cut.
        Identification id = identifier(standard.nom, direction);
        p.type = std::move(id.type);
        p.icone = std::move(id.icone);
        p.connexion = std::move(id.connexion);
        bool a_wasapi = false;
        for (std::size_t k : groupe) {
            p.defaut = p.defaut || entrees[k].defaut;
            a_wasapi = a_wasapi || entrees[k].api == WASAPI;
            p.variantes.push_back(entrees[k]);
        }
        // Without a WASAPI entry anywhere in this direction, no record is secondary.
        p.secondaire = avec_wasapi && !a_wasapi;
        resultat.push_back(std::move(p));
    }

    // Sorted by (not defaut, secondaire, comparison name, index): names by code points, which
    // is the byte order of UTF-8.
    using Cle = std::tuple<bool, bool, std::string, std::int64_t>;
    std::vector<std::pair<Cle, std::size_t>> cles_tri;
    for (std::size_t i = 0; i < resultat.size(); ++i) {
        const auto& p = resultat[i];
        // false sorts before true, hence the negated defaut. Each entry belongs to one group, so
        // the index settles ties between devices of the same name.
        cles_tri.push_back({Cle{!p.defaut, p.secondaire, _nom(p.nom), p.index}, i});
    }
    std::sort(cles_tri.begin(), cles_tri.end());
    std::vector<PeripheriqueAudio> tries;
    tries.reserve(resultat.size());
    // Each position occurs once in the sorted keys, so no record is moved from twice.
    for (const auto& [cle, i] : cles_tri) tries.push_back(std::move(resultat[i]));
    return tries;
}

// A negative index passes through as it is; given to regrouper as defaut it matches no entry,
// since positions start at 0.
std::optional<std::int64_t> entree_par_defaut(const LectureDefauts& lire) {
    if (!lire) return std::nullopt;
    try {
        return lire().first;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vistrel::audio
