#include "vistrel/audio/casque.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/backend_controle.hpp"
#include "audio/charge_essai.hpp"
#include "vistrel/audio/aide_protocole.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/capture_journal.hpp"

namespace vistrel::audio {
namespace {

// A settings record, its name empty unless given.
struct Reglages : ReglagesCasque {
    Reglages(bool a, std::int64_t v, std::optional<std::int64_t> p, std::string n = {}) {
        active = a;
        volume = v;
        peripherique = p;
        nom = std::move(n);
    }
};

TEST(ReglagesCasque, Table) {
    struct Cas {
        Json valeur;
        Reglages attendu;
    };
    const std::nullopt_t aucun = std::nullopt;
    const std::vector<Cas> cas = {
        {nullptr, {false, 50, aucun}},
        {Json::array({1, 2}), {false, 50, aucun}},
        {42, {false, 50, aucun}},
        {"casque", {false, 50, aucun}},
        {Json::object(), {false, 50, aucun}},
        {{{"active", true}}, {true, 50, aucun}},
        {{{"active", 1}}, {false, 50, aucun}},
        {{{"active", "true"}}, {false, 50, aucun}},
        {{{"active", "oui"}}, {false, 50, aucun}},
        {{{"volume", "75"}}, {false, 75, aucun}},
        {{{"volume", 75.9}}, {false, 75, aucun}},
        {{{"volume", 150}}, {false, 100, aucun}},
        {{{"volume", -10}}, {false, 0, aucun}},
        {{{"volume", "fort"}}, {false, 50, aucun}},
        {{{"volume", "75.5"}}, {false, 50, aucun}},
        {{{"volume", nullptr}}, {false, 50, aucun}},
        {{{"volume", std::numeric_limits<double>::infinity()}}, {false, 50, aucun}},
        {{{"peripherique", 3}}, {false, 50, 3}},
        {{{"peripherique", "3"}}, {false, 50, 3}},
        {{{"peripherique", 0}}, {false, 50, 0}},
        {{{"peripherique", -1}}, {false, 50, aucun}},
        {{{"peripherique", -7}}, {false, 50, aucun}},
        {{{"peripherique", 20000}}, {false, 50, 10000}},
        {{{"peripherique", 2.9}}, {false, 50, 2}},
        {{{"peripherique", "sortie"}}, {false, 50, aucun}},
        {{{"peripherique", nullptr}}, {false, 50, aucun}},
        {{{"active", true}, {"volume", 30}, {"peripherique", 4}, {"autre", 1}}, {true, 30, 4}},
        // The output's name beside its index; none without an index, and only a text.
        {{{"peripherique", 3}, {"nom_peripherique", "casque_a"}}, {false, 50, 3, "casque_a"}},
        {{{"peripherique", nullptr}, {"nom_peripherique", "casque_a"}}, {false, 50, aucun}},
        {{{"peripherique", 3}, {"nom_peripherique", 7}}, {false, 50, 3}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.valeur.dump());
        EXPECT_EQ(reglages_casque(c.valeur), static_cast<const ReglagesCasque&>(c.attendu));
    }
    EXPECT_EQ(reglages_casque(), static_cast<const ReglagesCasque&>(Reglages(false, 50, aucun)));
}

TEST(ReglagesCasque, FormeEnregistree) {
    const Json entree = {{"autre", 1}, {"peripherique", 4}, {"volume", 30}, {"active", true}};
    const Json copie = entree;
    EXPECT_EQ(reglages_casque(entree).to_json().dump(), R"({"active":true,"volume":30,"peripherique":4})");
    EXPECT_EQ(entree, copie);  // the argument is left as it was
    EXPECT_EQ(reglages_casque().to_json().dump(), R"({"active":false,"volume":50,"peripherique":null})");
    EXPECT_EQ(reglages_casque(Json{{"peripherique", 4}, {"nom_peripherique", "casque_a"}}).to_json().dump(),
              R"({"active":false,"volume":50,"peripherique":4,"nom_peripherique":"casque_a"})");
}

// ---- listening copy ---------------------------------------------------------------------------

// The live source as the tests use it: written by hand, its gain set by hand.
std::shared_ptr<SourceAudio> nouvelle_source(double gain = 1.0) { return std::make_shared<SourceAudio>(0.0, gain); }

void ecrire_constant(SourceAudio& source, std::int16_t gauche, std::int16_t droite, std::int64_t trames) {
    std::vector<std::int16_t> bloc;
    for (std::int64_t i = 0; i < trames; ++i) {
        bloc.push_back(gauche);
        bloc.push_back(droite);
    }
    source.ecrire(VueBloc{bloc, 2});
}

TEST(EcouteAudio, GainPuisVolume) {
    struct Cas {
        std::int16_t echantillon;
        double gain;
        std::int64_t volume;
        std::int16_t attendu;
    };
    const std::vector<Cas> cas = {
        {20000, 2.0, 50, 16384},   // clipped to 32767, then 16383.5 to the even neighbour
        {1, 1.0, 50, 0},           // 0.5 to the even neighbour
        {3, 1.0, 50, 2},           // 1.5
        {5, 1.0, 50, 2},           // 2.5
        {-3, 1.0, 50, -2},
        {-32768, 1.0, 100, -32768},
        {32767, 1.0, 100, 32767},
        {1234, 1.0, 100, 1234},
        {1234, 1.0, 0, 0},
        {400, 100.0, 100, 32767},
        {-400, 100.0, 100, -32768},
        {20000, 2.0, 100, 32767},
        {100, 0.0, 100, 0},
        {300, 1.5, 10, 45},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.echantillon) + " x" + std::to_string(c.gain) + " @" + std::to_string(c.volume));
        std::vector<std::int16_t> bloc = {c.echantillon, c.echantillon};
        EcouteAudio::_appliquer(bloc, c.gain, c.volume);
        EXPECT_EQ(bloc, (std::vector<std::int16_t>{c.attendu, c.attendu}));
    }
}

TEST(EcouteAudio, CopiePriveeAvecLeGainDeLaSource) {
    auto source = nouvelle_source(2.0);
    auto copie = std::make_shared<EcouteAudio>(source, 50, 120);
    EXPECT_EQ(copie->lire(300), std::vector<std::int16_t>(600, 0));  // silence before any block
    EXPECT_TRUE(copie->lire(0).empty());
    source->ecoute.store(copie);
    ecrire_constant(*source, 20000, 20000, TAUX / 10);
    // 120 ms of priming silence first (12 reads of 10 ms), then the block.
    std::vector<std::int16_t> lu;
    for (int i = 0; i < 16; ++i) lu = copie->lire(441);
    ASSERT_EQ(lu.size(), 882u);
    EXPECT_EQ(lu, std::vector<std::int16_t>(882, 16384));
    EXPECT_EQ(copie->tampon().jetes(), 0);
    EXPECT_EQ(copie->erreur(), "");
}

TEST(EcouteAudio, ReglerNeToucheLeTamponQuePourUnNouveauRetard) {
    auto copie = std::make_shared<EcouteAudio>(nouvelle_source(), 50, 120);
    const std::int64_t cible = copie->tampon().cible();
    copie->regler(30, 120);
    EXPECT_EQ(copie->volume(), 30);
    EXPECT_EQ(copie->tampon().cible(), cible);
    EXPECT_FALSE(copie->tampon()._recaler());
    copie->regler(30, 500);
    EXPECT_EQ(copie->retard_ms(), 500);
    EXPECT_EQ(copie->tampon().cible(), TAUX / 2);
    // The reader makes the jump once the priming silence has played.
    while (copie->tampon()._amorce() > 0) copie->lire(copie->tampon()._amorce());
    copie->lire(10);
    ASSERT_FALSE(copie->tampon()._recaler());
    copie->regler(40, 500);
    EXPECT_EQ(copie->volume(), 40);
    EXPECT_FALSE(copie->tampon()._recaler());
    copie->fixer_erreur("Buffer illisible");
    EXPECT_EQ(copie->erreur(), "Buffer illisible");
}

// ---- headphone return -----------------------------------------------------------------------

// The copy's delay on one clock: input blocks of 441 frames every 10 ms, output reads of 383
// frames at the device's pace, each input frame numbered (a ramp, so that the resampler's
// interpolation keeps the number). The delay of a read is how long before the device asked for it
// the first frame it plays was captured. On a loaded machine the
// engine's two threads (the input's reader, the headphones' reader) take their events late, each
// at its own pace; a read taken later than the helper's lead of two blocks is one the device
// played silence for, and says so.
class HorlogeEcoute {
public:
    static constexpr std::int64_t BLOC = 441, LU = 383, PERIODE = 20000, AVANCE = 2 * LU;
    explicit HorlogeEcoute(std::optional<unsigned> charge = std::nullopt) : copie_(nullptr, 100, 120) {
        if (charge) {
            entree_.emplace(*charge);
            sortie_.emplace(*charge + 1);
        }
    }

    void ecrire_bloc(std::int64_t j) {
        std::vector<std::int16_t> b(static_cast<std::size_t>(BLOC * 2));
        for (std::int64_t k = 0; k < BLOC; ++k)
            b[k * 2] = b[k * 2 + 1] = static_cast<std::int16_t>((j * BLOC + k) % PERIODE + 1);
        copie_.alimenter(VueBloc{b, 2});
    }
    // Read `k`, its delay (none while it plays silence).
    std::optional<std::int64_t> lire(std::int64_t k, unsigned long statut = 0) {
        const auto b = copie_.lire(LU, statut);
        if (std::all_of(b.begin(), b.end(), [](std::int16_t v) { return v == 0; })) ++muettes_;
        if (b[0] <= 0) return std::nullopt;
        return (((k + 1) * LU - (b[0] - 1)) % PERIODE + PERIODE) % PERIODE;
    }
    // `s` seconds of both clocks in the order the engine takes their events; the delays of the
    // reads due in the last half.
    std::vector<std::int64_t> jouer(double s) {
        std::vector<std::int64_t> d;
        const std::int64_t fin = t_ + static_cast<std::int64_t>(s * TAUX);
        const std::int64_t depuis = fin - static_cast<std::int64_t>(s * TAUX / 2);
        for (;;) {
            const std::int64_t du_bloc = (blocs_ + 1) * BLOC, due = (lues_ + 1) * LU;
            if (std::min(du_bloc, due) > fin) break;
            const std::int64_t bloc_a = std::max(entree_pris_, entree_ ? entree_->pris_a(du_bloc) : du_bloc);
            const std::int64_t lue_a = std::max(sortie_pris_, sortie_ ? sortie_->pris_a(due) : due);
            if (du_bloc <= fin && (bloc_a <= lue_a || due > fin)) {
                entree_pris_ = bloc_a;
                ecrire_bloc(blocs_++);
            } else {
                sortie_pris_ = lue_a;
                const auto r = lire(lues_++, lue_a - due > AVANCE ? 0x4 : 0);
                if (due > depuis && r) d.push_back(*r);
            }
        }
        t_ = fin;
        return d;
    }
    // The engine stalled `s` seconds: the helpers went on, the input's blocks of that time (the
    // last `perdus` of them lost) and the output's late asks come in a burst, in the order asked,
    // those older than the engine answers said so.
    void caler(double s, bool entree_d_abord, std::int64_t perdus = 0) {
        const std::int64_t fin = t_ + static_cast<std::int64_t>(s * TAUX);
        std::int64_t blocs = 0, lectures = 0;
        while ((blocs_ + blocs + 1) * BLOC <= fin) ++blocs;
        while ((lues_ + lectures + 1) * LU <= fin) ++lectures;
        auto entrees = [&] {
            for (std::int64_t i = 0; i < blocs; ++i) {
                // Dropped by the socket: never written, still made by the input.
                if (i < blocs - perdus) ecrire_bloc(blocs_ + i);
            }
            blocs_ += blocs;
        };
        if (entree_d_abord) entrees();
        for (std::int64_t i = 0; i < lectures; ++i) {
            const bool perimee = fin - (lues_ + 1) * LU > static_cast<std::int64_t>(aide::DEMANDE_PERIMEE_S * TAUX);
            lire(lues_++, SOUS_ALIMENTATION_SORTIE | (perimee ? SORTIE_PERIMEE : 0));
        }
        if (!entree_d_abord) entrees();
        entree_pris_ = sortie_pris_ = t_ = fin;
    }
    // The headphones' helper held `s` seconds: the input goes on, the device asks nothing, and once
    // resumed it asks `rafale` blocks at once to fill what it played meanwhile, its ring short for
    // them.
    void tenir_aide(double s, std::int64_t rafale) {
        const std::int64_t fin = t_ + static_cast<std::int64_t>(s * TAUX);
        while ((blocs_ + 1) * BLOC <= fin) ecrire_bloc(blocs_++);
        lues_ = std::max(lues_, fin / LU - rafale);
        for (std::int64_t i = 0; i < rafale; ++i) lire(lues_++, SOUS_ALIMENTATION_SORTIE);
        entree_pris_ = sortie_pris_ = t_ = fin;
    }
    double retard_ms() const { return copie_.retard_ms(); }
    // The reads that gave nothing but silence.
    std::int64_t muettes() const { return muettes_; }

private:
    EcouteAudio copie_;
    std::optional<essai::Charge> entree_, sortie_;  // none: on time
    std::int64_t blocs_ = 0;                 // input blocks made (numbered from 0)
    std::int64_t lues_ = 0;                  // reads asked
    std::int64_t entree_pris_ = 0, sortie_pris_ = 0;  // when each thread took its last event
    std::int64_t t_ = 0;                              // frames of time
    std::int64_t muettes_ = 0;
};

std::int64_t mediane(std::vector<std::int64_t> v) {
    if (v.empty()) return -1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// However long the engine stalled and in whatever order the input's blocks and the output's late
// asks then come, a second later the headphones are as far behind the input as before, within one
// block of either side.
TEST(EcouteAudio, AfterTheEngineStalledTheDelayIsWhatItWas) {
    struct Cas {
        double s;
        bool entree_d_abord;
        std::int64_t perdus;
    };
    for (const Cas c : {Cas{0.05, true, 0}, Cas{0.1, false, 0}, Cas{0.15, true, 0}, Cas{0.15, false, 0},
                        Cas{0.2, false, 0}, Cas{0.25, true, 0}, Cas{0.3, true, 0}, Cas{0.3, false, 0}, Cas{1.0, false, 0},
                        Cas{1.0, true, 0}, Cas{1.5, false, 40}, Cas{0.5, true, 20}}) {
        SCOPED_TRACE(::testing::Message() << c.s << " s, " << (c.entree_d_abord ? "input first" : "output first") << ", "
                                          << c.perdus << " input blocks lost");
        HorlogeEcoute h;
        h.jouer(20.0);
        const std::int64_t avant = mediane(h.jouer(4.0));
        ASSERT_GT(avant, 0);
        h.caler(c.s, c.entree_d_abord, c.perdus);
        h.jouer(1.0);
        const std::vector<std::int64_t> apres = h.jouer(2.0);
        ASSERT_FALSE(apres.empty());
        for (const std::int64_t d : apres) EXPECT_LE(std::abs(d - avant), HorlogeEcoute::BLOC) << d << " vs " << avant;
    }
}

// The headphones' helper held 0.1 to 0.3 s (its process stopped), calm and loaded: the copy was not
// read meanwhile, and a second after the device asked again the headphones are as far behind the
// input as before, within one block; what came meanwhile beyond that went, never primed silence.
TEST(EcouteAudio, AfterTheHelperWasHeldTheDelayIsWhatItWas) {
    struct Cas {
        double s;
        std::int64_t rafale;
        std::optional<unsigned> charge;
    };
    for (const Cas c : {Cas{0.1, 4, {}}, Cas{0.15, 2, {}}, Cas{0.2, 6, {}}, Cas{0.25, 4, {}}, Cas{0.3, 8, {}},
                        Cas{0.15, 4, 41u}, Cas{0.25, 3, 42u}, Cas{0.3, 5, 43u}}) {
        SCOPED_TRACE(::testing::Message() << c.s << " s, " << c.rafale << " asks at once, "
                                          << (c.charge ? "loaded" : "calm"));
        HorlogeEcoute h(c.charge);
        h.jouer(20.0);
        const std::int64_t avant = mediane(h.jouer(4.0));
        ASSERT_GT(avant, 0);
        const std::int64_t muettes = h.muettes();
        h.tenir_aide(c.s, c.rafale);
        h.jouer(1.0);
        const std::vector<std::int64_t> apres = h.jouer(2.0);
        ASSERT_FALSE(apres.empty());
        for (const std::int64_t d : apres) EXPECT_LE(std::abs(d - avant), HorlogeEcoute::BLOC) << d << " vs " << avant;
        EXPECT_EQ(h.muettes(), muettes);
    }
}

// The same on a loaded machine: both of the engine's threads late now and then by 5 to 30 ms, the
// reads late past the helper's lead said so, then the engine stalled. What the copy comes back to
// is the delay it kept, not one reading of a busy moment, and never less than the delay setting.
TEST(EcouteAudio, OnALoadedMachineAfterAStallTheDelayIsWhatItWasNeverUnderTheSetting) {
    struct Cas {
        double s;
        bool entree_d_abord;
        std::int64_t perdus;
        unsigned graine;
    };
    const std::vector<Cas> cas = {{0.3, true, 0, 1},  {0.3, false, 0, 2}, {1.0, true, 0, 3},   {1.0, false, 0, 4},
                                  {2.0, true, 0, 5},  {2.0, false, 0, 6}, {0.5, true, 20, 7},  {1.5, false, 40, 8},
                                  {0.3, true, 0, 9},  {1.0, false, 0, 10}, {2.0, true, 0, 11}, {0.3, false, 0, 12}};
    for (const Cas c : cas) {
        SCOPED_TRACE(::testing::Message() << c.s << " s, " << (c.entree_d_abord ? "input first" : "output first") << ", "
                                          << c.perdus << " input blocks lost, seed " << c.graine);
        HorlogeEcoute h(c.graine);
        h.jouer(20.0);
        const std::vector<std::int64_t> lues = h.jouer(20.0);
        const std::int64_t avant = mediane(lues);
        const auto reglage = static_cast<std::int64_t>(h.retard_ms() * TAUX / 1000);
        ASSERT_GE(avant, reglage);
        // The busy reads alone move nothing.
        for (const std::int64_t d : lues) ASSERT_LE(std::abs(d - avant), HorlogeEcoute::BLOC) << d << " vs " << avant;
        h.caler(c.s, c.entree_d_abord, c.perdus);
        h.jouer(1.0);
        const std::vector<std::int64_t> apres = h.jouer(4.0);
        ASSERT_FALSE(apres.empty());
        std::int64_t pire = avant;
        for (const std::int64_t d : apres) {
            if (std::abs(d - avant) > std::abs(pire - avant)) pire = d;
            EXPECT_GE(d, reglage);
        }
        EXPECT_LE(std::abs(pire - avant), HorlogeEcoute::BLOC) << pire << " vs " << avant;
    }
}

using essai::appareil;
using essai::BackendControle;

TablesAudio tables_machine() {
    return {{appareil(0, "Micro", 0, 1, 0), appareil(1, "Casque USB", 0, 0, 2), appareil(2, "Haut-parleur mono", 0, 0, 1),
             appareil(3, "Sortie 8 canaux", 0, 0, 8), appareil(4, "Entrée seule", 0, 2, 0)},
            {InfoHote{0, "ALSA", 0, 1, {0, 1, 2, 3, 4}}},
            0,
            1};
}

std::shared_ptr<BackendControle> machine() {
    auto b = std::make_shared<BackendControle>();
    const TablesAudio t = tables_machine();
    b->factice.fixer_peripheriques(t.peripheriques, t.hotes, t.entree_defaut, t.sortie_defaut);
    b->factice.fixer_sortie(256, 0.002);
    return b;
}

// The same machine whose tables are read by the helper, as the engine's sound library reads them.
std::shared_ptr<BackendControle> machine_aidee() {
    auto b = machine();
    b->fixer_tables_aide(tables_machine());
    return b;
}

std::vector<int> sorties_ouvertes(const BackendFactice& f) {
    std::vector<int> indexes;
    for (const auto& o : f.ouvertures()) {
        if (!o.entree) indexes.push_back(o.parametres.peripherique.value_or(-1));
    }
    return indexes;
}

ReglagesCasque casque(bool active, std::optional<std::int64_t> peripherique, std::int64_t volume = 50) {
    return Reglages(active, volume, peripherique);
}

// Applies one request and waits until the thread has.
void appliquer(RetourCasque& r, std::shared_ptr<SourceAudio> source, const ReglagesCasque& cfg, double retard_ms = 120) {
    const std::int64_t avant = r._applications();
    r.configurer(std::move(source), cfg, retard_ms);
    ASSERT_TRUE(essai::attendre([&] { return r._applications() > avant; }));
}

TEST(RetourCasque, AvantToutReglage) {
    auto b = machine();
    RetourCasque r(b);
    EXPECT_EQ(r.decrire().dump(), R"({"actif":false,"erreur":"","sorties":[],"sous_alimentations":0})");
    EXPECT_TRUE(b->factice.ouvertures().empty());
    r.arreter();
    EXPECT_TRUE(r.attendre(10.0));
}

TEST(RetourCasque, EcouteCoupeeOuSansSource) {
    auto b = machine();
    RetourCasque r(b);
    appliquer(r, nouvelle_source(), casque(false, std::nullopt));
    Json d = r.decrire();
    EXPECT_FALSE(d["actif"]);
    EXPECT_EQ(d["erreur"], "");
    ASSERT_EQ(d["sorties"].size(), 3u);  // listed even while monitoring is off
    EXPECT_EQ(d["sorties"][0]["index"], 1);
    EXPECT_EQ(d["sorties"][0]["defaut"], true);
    appliquer(r, nullptr, casque(true, std::nullopt));
    d = r.decrire();
    EXPECT_FALSE(d["actif"]);
    EXPECT_EQ(d["erreur"], "Choisissez une source audio pour l'écoute.");
    EXPECT_EQ(d["sorties"].size(), 3u);
    EXPECT_TRUE(sorties_ouvertes(b->factice).empty());
}

TEST(RetourCasque, BibliothequeAbsente) {
    auto b = machine();
    b->factice.fixer_echec_initialisation("PortAudio absent");
    essai::CaptureJournal journal({.noms = {"vistrel.audio.casque"}});
    RetourCasque r(b);
    appliquer(r, nouvelle_source(), casque(true, 1));
    EXPECT_EQ(r.decrire()["erreur"], "Sortie audio indisponible : PortAudio absent");
    appliquer(r, nouvelle_source(), casque(false, 1));
    EXPECT_EQ(r.decrire()["erreur"], "");
    EXPECT_TRUE(journal.messages().empty());
}

TEST(RetourCasque, EchecsDuPeripherique) {
    struct Cas {
        std::optional<std::int64_t> peripherique;
        std::string erreur;
    };
    const std::vector<Cas> cas = {
        {9, "périphérique audio introuvable : 9"},  // the library's own text
        {4, "Ce périphérique n'a pas de sortie audio"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.erreur);
        auto b = machine();
        essai::CaptureJournal journal({.noms = {"vistrel.audio.casque"}});
        auto source = nouvelle_source();
        RetourCasque r(b);
        appliquer(r, source, casque(true, c.peripherique));
        const Json d = r.decrire();
        EXPECT_FALSE(d["actif"]);
        EXPECT_EQ(d["erreur"], c.erreur);
        EXPECT_EQ(journal.messages("vistrel.audio.casque", journal::Niveau::WARNING),
                  (std::vector<std::string>{"Retour casque : " + c.erreur}));
        EXPECT_EQ(b->factice.flux_ouverts(), 0);
        EXPECT_EQ(source->ecoute.load(), nullptr);
    }
}

TEST(RetourCasque, CanauxDeLaSortie) {
    struct Cas {
        std::optional<std::int64_t> peripherique;
        int canaux;
    };
    for (const auto& c : std::vector<Cas>{{3, 2}, {2, 1}, {std::nullopt, 2}}) {
        auto b = machine();
        RetourCasque r(b);
        appliquer(r, nouvelle_source(), casque(true, c.peripherique));
        const auto ouvertures = b->factice.ouvertures();
        ASSERT_EQ(ouvertures.size(), 1u);
        EXPECT_EQ(ouvertures[0].parametres.canaux, c.canaux);
        EXPECT_EQ(ouvertures[0].parametres.taux, TAUX);
        EXPECT_EQ(ouvertures[0].parametres.trames_par_bloc, 0u);
        EXPECT_EQ(ouvertures[0].parametres.peripherique, c.peripherique);
        EXPECT_TRUE(r.decrire()["actif"]);
    }
}

TEST(RetourCasque, MonoTronqueVersZero) {
    struct Cas {
        std::int16_t gauche, droite, mono;
    };
    const std::vector<Cas> cas = {
        {1000, -3, 498}, {-3, 0, -1}, {3, 0, 1}, {32767, 32767, 32767}, {-32768, -32768, -32768}, {-32768, 32767, 0},
    };
    for (const auto& c : cas) {
        const std::vector<std::int16_t> stereo = {c.gauche, c.droite};
        std::vector<std::int16_t> mono(1);
        RetourCasque::_vers_mono(stereo, mono);
        EXPECT_EQ(mono[0], c.mono) << c.gauche << " " << c.droite;
    }

    // Through a one-channel device: the live sound arrives downmixed.
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(true, 2, 100));
    ecrire_constant(*source, 1000, -3, TAUX);
    ASSERT_TRUE(essai::attendre([&] {
        const auto s = b->factice.sortie_ecrite();
        return std::count(s.begin(), s.end(), 498) > 1000;
    }));
    for (std::int16_t e : b->factice.sortie_ecrite()) ASSERT_TRUE(e >= 0 && e <= 498) << e;
}

TEST(RetourCasque, ReglageAChaudSansRouvrir) {
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(true, 1));
    const auto copie = std::dynamic_pointer_cast<EcouteAudio>(source->ecoute.load());
    ASSERT_NE(copie, nullptr);
    const int initialisations = b->factice.initialisations();
    appliquer(r, source, casque(true, 1, 30), 200);
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1}));
    EXPECT_EQ(source->ecoute.load(), copie);
    EXPECT_EQ(copie->volume(), 30);
    EXPECT_EQ(copie->retard_ms(), 200);
    EXPECT_EQ(b->factice.initialisations(), initialisations);  // not even the outputs listed again
    appliquer(r, source, casque(true, 1, 30), 200);  // the same again: still rule A
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1}));
    EXPECT_TRUE(r.decrire()["actif"]);
}

TEST(RetourCasque, NouvelleSourceOuNouvelleSortieRouvrent) {
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(true, 1));
    const auto premiere = source->ecoute.load();

    auto autre = nouvelle_source();  // an equivalent source is another source
    appliquer(r, autre, casque(true, 1));
    EXPECT_EQ(source->ecoute.load(), nullptr);
    ASSERT_NE(autre->ecoute.load(), nullptr);
    EXPECT_NE(autre->ecoute.load(), premiere);
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1}));
    EXPECT_EQ(b->factice.flux_ouverts(), 1);

    appliquer(r, autre, casque(true, 3));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(b->factice.flux_ouverts(), 1);
    // The same index under another name is that other output, wherever it stands; its own name
    // again changes nothing.
    appliquer(r, autre, Reglages(true, 50, 3, "Casque USB"));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1, 3, 1}));
    EXPECT_EQ(b->factice.ouvertures().back().parametres.nom, "Casque USB");
    EXPECT_EQ(b->factice.flux_ouverts(), 1);
    appliquer(r, autre, Reglages(true, 40, 1, "Casque USB"));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1, 3, 1}));

    // A listener that took the point since is left in place when the output closes.
    auto etranger = std::make_shared<EcouteAudio>(autre);
    autre->ecoute.store(etranger);
    appliquer(r, autre, casque(false, 3));
    EXPECT_EQ(autre->ecoute.load(), etranger);
    EXPECT_EQ(b->factice.flux_ouverts(), 0);
    const Json d = r.decrire();
    EXPECT_FALSE(d["actif"]);
    EXPECT_EQ(d["erreur"], "");
}

TEST(RetourCasque, DemandesRegroupeesAppliqueesUneFois) {
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    b->porte.clear();
    r.configurer(source, casque(true, 1), 120);
    ASSERT_TRUE(essai::attendre([&] { return b->attentes.load() > 0; }));  // the thread is busy with it
    r.configurer(source, casque(true, 2), 120);
    r.configurer(source, casque(true, 3), 120);
    b->porte.set();
    ASSERT_TRUE(essai::attendre([&] { return r._applications() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r._applications(), 2);
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 3}));
}

// The helpers' library not answering (a driver held in its listing of the devices): a turn-on says
// so and opens nothing, the stop does not wait, and the next turn-on once it answers plays.
TEST(RetourCasque, BibliothequeQuiNeRepondPas) {
    auto b = machine_aidee();
    b->muette = true;
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(true, 1));
    EXPECT_EQ(r.decrire()["erreur"], "Sortie audio indisponible : " + std::string(BIBLIOTHEQUE_MUETTE));
    EXPECT_FALSE(r.decrire()["actif"]);
    EXPECT_TRUE(b->factice.ouvertures().empty());
    b->muette = false;
    appliquer(r, source, casque(true, 1));
    EXPECT_TRUE(r.decrire()["actif"]);
    EXPECT_EQ(r.decrire()["erreur"], "");
    r.arreter();
    EXPECT_TRUE(r.attendre(10.0));
    EXPECT_EQ(b->factice.flux_ouverts(), 0);
}

// The outputs offered come from the helpers' tables: read once each time the return is off, and
// afresh at each turn-on, where the output opens by its name.
TEST(RetourCasque, LesSortiesSontCellesDesTablesDesAides) {
    auto b = machine_aidee();
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(false, std::nullopt));
    Json d = r.decrire();
    ASSERT_EQ(d["sorties"].size(), 3u);
    EXPECT_EQ(d["sorties"][0]["index"], 1);
    EXPECT_EQ(d["sorties"][0]["defaut"], true);
    // Picks while off (a source, a volume, an output, a delay) read no list again.
    appliquer(r, nouvelle_source(), casque(false, std::nullopt));
    appliquer(r, source, casque(false, 2, 30), 200);
    EXPECT_EQ(r.decrire()["sorties"].size(), 3u);
    EXPECT_EQ(b->lectures.load(), 1);
    EXPECT_TRUE(b->factice.ouvertures().empty());

    appliquer(r, source, casque(true, 1));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1}));
    EXPECT_EQ(b->factice.ouvertures()[0].parametres.nom, "Casque USB");
    d = r.decrire();
    EXPECT_TRUE(d["actif"]);
    EXPECT_EQ(d["sorties"].size(), 3u);
    EXPECT_EQ(b->lectures.load(), 2);

    // Off again: the output closes and the helpers' list is read again, once.
    appliquer(r, source, casque(false, 1));
    appliquer(r, source, casque(false, 3));
    EXPECT_EQ(b->factice.flux_ouverts(), 0);
    EXPECT_EQ(b->lectures.load(), 3);
    d = r.decrire();
    EXPECT_FALSE(d["actif"]);
    EXPECT_EQ(d["erreur"], "");
    EXPECT_EQ(d["sorties"].size(), 3u);
}

// The helpers number the outputs afresh at each reading. The output picked is the one of its name
// in each: opened there, never another at its index, and the saved choice is told where it stands
// and what it is called; a saved name is the pick's from the start.
TEST(RetourCasque, LaSortieChoisieEstCelleDeSonNomDansChaqueNumerotation) {
    auto b = machine_aidee();
    std::mutex m;
    using Suivis = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;
    Suivis suivis;
    auto dits = [&] {
        std::lock_guard l(m);
        return suivis;
    };
    RetourCasque r(b);
    r.suivre_par([&](std::int64_t avant, std::int64_t index, const std::string& nom) {
        std::lock_guard l(m);
        suivis.emplace_back(avant, index, nom);
    });
    auto source = nouvelle_source();
    appliquer(r, source, casque(false, std::nullopt));
    auto index_de = [&](const std::string& nom) {
        const Json d = r.decrire();
        for (const Json& p : d["sorties"])
            if (p["nom"] == nom) return p["index"].get<std::int64_t>();
        return std::int64_t{-1};
    };
    ASSERT_EQ(index_de("Casque USB"), 1);
    // Picked by its index: named from the list offered, and its name told.
    appliquer(r, source, casque(false, 1));
    EXPECT_EQ(dits(), (Suivis{{1, 1, "Casque USB"}}));
    // The helpers now read the USB headset and the mono speaker the other way round.
    TablesAudio t = tables_machine();
    t.peripheriques[1] = appareil(1, "Haut-parleur mono", 0, 0, 1);
    t.peripheriques[2] = appareil(2, "Casque USB", 0, 0, 2);
    t.sortie_defaut = 2;
    b->fixer_tables_aide(t);
    appliquer(r, source, casque(true, 1));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{2}));
    EXPECT_TRUE(r.decrire()["actif"]);
    EXPECT_EQ(index_de("Casque USB"), 2);
    EXPECT_EQ(dits(), (Suivis{{1, 1, "Casque USB"}, {1, 2, "Casque USB"}}));
    // The choice followed: a change of volume keeps the output open.
    appliquer(r, source, casque(true, 2, 30));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{2}));

    // Gone from the machine: said, and no other output opens in its place.
    appliquer(r, source, casque(false, 2));
    b->fixer_tables_aide({{t.peripheriques[0], appareil(1, "Haut-parleur mono", 0, 0, 1), t.peripheriques[3]}, t.hotes, 0, 1});
    appliquer(r, source, casque(true, 2));
    EXPECT_EQ(r.decrire()["erreur"], "Sortie audio indisponible : sortie « Casque USB » absente");
    EXPECT_FALSE(r.decrire()["actif"]);
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{2}));
    EXPECT_EQ(dits().size(), 2u);

    // A saved pick with its name (a restart): the output of that name, wherever it stands now.
    RetourCasque nouveau(b);
    b->fixer_tables_aide(t);
    ReglagesCasque sauve = casque(true, 1);
    sauve.nom = "Casque USB";
    appliquer(nouveau, source, sauve);
    EXPECT_TRUE(nouveau.decrire()["actif"]);
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{2, 2}));
}

// A reading of the helpers' tables that does not answer (up to the helper's bound) holds neither
// the status, nor a turn-on or off, nor the stop; a request that still wants it waits for it.
TEST(RetourCasque, LaListeQuiTardeCedeALaMiseEnMarcheEtALArret) {
    auto b = machine_aidee();
    auto source = nouvelle_source();
    RetourCasque r(b);
    b->porte_tables.clear();
    r.configurer(source, casque(false, std::nullopt), 120);
    ASSERT_TRUE(essai::attendre([&] { return b->lectures.load() == 1; }));
    r.configurer(source, casque(false, 3, 30), 120);
    EXPECT_EQ(r.decrire().dump(), R"({"actif":false,"erreur":"","sorties":[],"sous_alimentations":0})");
    b->porte_tables.set();
    ASSERT_TRUE(essai::attendre([&] { return r._applications() == 2; }));
    EXPECT_EQ(r.decrire()["sorties"].size(), 3u);
    EXPECT_EQ(b->lectures.load(), 1);

    // Off, its reading held: a turn-on gives it up for its own, which plays once it is read.
    appliquer(r, source, casque(true, 1));
    EXPECT_EQ(b->lectures.load(), 2);
    b->porte_tables.clear();
    r.configurer(source, casque(false, 1), 120);
    ASSERT_TRUE(essai::attendre([&] { return b->lectures.load() == 3; }));
    r.configurer(source, casque(true, 1), 120);
    ASSERT_TRUE(essai::attendre([&] { return b->lectures.load() == 4; }));
    EXPECT_FALSE(r.decrire()["actif"]);
    b->porte_tables.set();
    EXPECT_TRUE(essai::attendre([&] { return r.decrire()["actif"] == true; }));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1}));

    // On, its reading held: a turn-off gives it up, and so does the stop.
    appliquer(r, source, casque(false, 1));
    b->porte_tables.clear();
    const int lues = b->lectures.load();
    r.configurer(source, casque(true, 1), 120);
    ASSERT_TRUE(essai::attendre([&] { return b->lectures.load() == lues + 1; }));
    r.configurer(source, casque(false, 1), 120);
    ASSERT_TRUE(essai::attendre([&] { return b->lectures.load() == lues + 2; }));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1}));
    r.arreter();
    EXPECT_TRUE(r.attendre(10.0));
    EXPECT_EQ(b->factice.flux_ouverts(), 0);
    b->porte_tables.set();
}

TEST(RetourCasque, SortieQuiSArreteSeule) {
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(true, 1));
    b->interrompre_sorties();
    Json d = r.decrire();
    EXPECT_FALSE(d["actif"]);
    EXPECT_EQ(d["erreur"], "La sortie casque s'est interrompue. Relancez l'écoute.");
    EXPECT_FALSE(r.decrire()["actif"]);  // decrire changes nothing itself
    appliquer(r, source, casque(true, 1));  // the same settings reopen the output
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1, 1}));
    d = r.decrire();
    EXPECT_TRUE(d["actif"]);
    EXPECT_EQ(d["erreur"], "");
}

TEST(RetourCasque, SousAlimentationsGardeesAuFilDesReouvertures) {
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    b->drapeaux = SOUS_ALIMENTATION_SORTIE;
    appliquer(r, source, casque(true, 1));
    ASSERT_TRUE(essai::attendre([&] { return r.decrire()["sous_alimentations"].get<std::int64_t>() >= 3; }));
    b->drapeaux = 0;
    appliquer(r, source, casque(true, 3));
    const std::int64_t apres = r.decrire()["sous_alimentations"];
    EXPECT_GE(apres, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.decrire()["sous_alimentations"], apres);  // clear flags count nothing
}

TEST(RetourCasque, ArreterFermeLaSortie) {
    auto b = machine();
    auto source = nouvelle_source();
    RetourCasque r(b);
    appliquer(r, source, casque(true, 1));
    ASSERT_NE(source->ecoute.load(), nullptr);
    r.arreter();
    ASSERT_TRUE(r.attendre(10.0));
    EXPECT_EQ(source->ecoute.load(), nullptr);
    EXPECT_EQ(b->factice.flux_ouverts(), 0);
    EXPECT_FALSE(r.decrire()["actif"]);
    r.configurer(source, casque(true, 3), 120);  // no effect any more
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sorties_ouvertes(b->factice), (std::vector<int>{1}));
}

TEST(RetourCasque, LObjetPeutPartirAvantSonFil) {
    auto b = machine();
    auto source = nouvelle_source();
    {
        RetourCasque r(b);
        appliquer(r, source, casque(true, 1));
    }
    // The thread closes the output on its own, after the object is gone.
    EXPECT_TRUE(essai::attendre([&] { return b->factice.flux_ouverts() == 0; }));
    EXPECT_EQ(source->ecoute.load(), nullptr);
}

}  // namespace
}  // namespace vistrel::audio
