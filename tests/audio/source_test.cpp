/*
 * Exercises an audio source from block input to gained output, mostly through Silence, which needs
 * no hardware. A written block goes to the attached listeners untouched and into the source's
 * buffer; reads then play out a silent priming before they take frames from that buffer, with the
 * gain applied on the way out. Settings, level descriptions and listener slots are checked on that
 * same path, one test swapping a listener while a writer thread runs. The remaining tests cover
 * the tick timer, driven by a fake clock, and the factory that turns a JSON configuration into a
 * source, falling back to defaults on unusable values.
 */
#include "vistrel/audio/source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "audio/son_essai.hpp"
#include "vistrel/audio.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::audio;

namespace {

using namespace essai;

// The view only borrows the samples of `e`, so listeners see the caller's own memory; the address
// checks below depend on that.
void ecrire(SourceAudio& s, const Echantillons& e, int canaux = CANAUX) {
    s.ecrire(VueBloc{std::span<const std::int16_t>(e), canaux});
}

// A listener that keeps what it saw.
struct Carnet : Auditeur {
    // Kept only to compare identity with the caller's buffers; the samples themselves are copied
    // into `blocs`, since the view may not outlive the call.
    std::vector<const std::int16_t*> adresses;
    std::vector<Echantillons> blocs;
    // Optional log shared by several listeners and not owned; null means the call order is not
    // recorded.
    std::vector<std::string>* ordre = nullptr;
    std::string nom;
    void alimenter(const VueBloc& bloc) override {
        adresses.push_back(bloc.echantillons.data());
        blocs.emplace_back(bloc.echantillons.begin(), bloc.echantillons.end());
        if (ordre) ordre->push_back(nom);
    }
};

}  // namespace

TEST(SourceAudio, SilenceJamaisDemarree) {
    Silence s;
    EXPECT_EQ(s.nom(), "silence");
    s.demarrer();
    EXPECT_FALSE(s.actif());
    EXPECT_FALSE(s.erreur());
    const Json d = s.decrire();
    std::vector<std::string> cles;
    for (auto it = d.begin(); it != d.end(); ++it) cles.push_back(it.key());
    // Keys are compared in iteration order, so moving a key in the description fails here just as
    // adding or removing one does.
    EXPECT_EQ(cles, (std::vector<std::string>{"source", "actif", "db", "db_canaux", "db_entree", "db_canaux_entree",
                                              "db_crete", "retard_ms", "tampon_ms", "jetes", "manques", "coupures",
                                              "corriges", "bloc_ms", "erreur"}));
    EXPECT_EQ(d["source"], "silence");
    EXPECT_EQ(d["actif"], false);
    EXPECT_EQ(d["db"], -100.0);
    EXPECT_EQ(d["db_canaux"], Json::parse("[-100.0, -100.0]"));
    EXPECT_EQ(d["retard_ms"], 60);  // the whole priming, before the first read
    EXPECT_TRUE(d["erreur"].is_null());
    // 1470 + 1176 = 2646 frames, exactly the 60 ms priming at 44100 Hz, which is why the delay
    // reported after these two reads is 0.
    EXPECT_EQ(s.lire(1470), constant(1470, 0));
    EXPECT_EQ(s.lire(1176), constant(1176, 0));
    EXPECT_EQ(s.decrire()["retard_ms"], 0);
    EXPECT_TRUE(s.lire(0).empty());
    s.arreter();
}

TEST(SourceAudio, NomsDuModule) {
    EXPECT_EQ(std::vector<std::string_view>(SOURCES.begin(), SOURCES.end()),
              (std::vector<std::string_view>{"silence", "peripherique", "camera"}));
    ASSERT_EQ(MICRO_REFUSE.size(), 2u);
    EXPECT_EQ(MICRO_REFUSE.at("refusee"),
              "macOS refuse le micro à Tessarine Studio : Réglages Système › Confidentialité et sécurité › Micro");
    EXPECT_EQ(MICRO_REFUSE.at("restreinte"),
              "macOS bloque le micro (profil de gestion ou contrôle parental) : Réglages Système › Confidentialité et "
              "sécurité › Micro");
}

TEST(SourceAudio, Gain) {
    struct Cas {
        double gain;
        std::int16_t entree, sortie;
    };
    // Products are cut toward zero, not rounded: 1.5 × 3 = 4.5 gives 4 and 0.5 × -3 = -1.5 gives
    // -1. Out of range they saturate: 100 × 400 = 40000 gives 32767, and -40000 gives -32768.
    const std::vector<Cas> cas = {{1.0, 1234, 1234}, {1.0, -32768, -32768}, {0.0, 1234, 0},     {100.0, 400, 32767},
                                  {100.0, -400, -32768}, {1.5, 3, 4},      {1.5, -3, -4},      {0.5, -3, -1}};
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.gain) + " " + std::to_string(c.entree));
        Silence s(0.0, c.gain);
        // Enough for the read after the priming, with 8530 frames left over. That is above the
        // buffer's target, so the read may be slightly resampled; a constant signal keeps its
        // value through that.
        ecrire(s, constant(10000, c.entree));
        s.lire(2646);  // the priming
        const auto bloc = s.lire(1470);
        ASSERT_EQ(bloc.size(), 2940u);
        // Samples are interleaved, so 2 × 500 is the first channel of frame 500 and the next index
        // its second channel.
        EXPECT_EQ(bloc[2 * 500], c.sortie);  // past the fade-in
        EXPECT_EQ(bloc[2 * 500 + 1], c.sortie);
    }
}

TEST(SourceAudio, Regler) {
    Silence s(0.0, 2.0);
    // A negative gain is brought up to 0 rather than refused, unlike NaN or infinity below.
    s.regler(-3.0);
    EXPECT_EQ(s.gain(), 0.0);
    s.regler(1.5);
    // An omitted argument leaves its setting alone; the next call does the same for the gain with
    // an explicit nullopt.
    s.regler();
    EXPECT_EQ(s.gain(), 1.5);
    s.regler(std::nullopt, 0.5);
    EXPECT_EQ(s.gain(), 1.5);
    // 0.5 s × 44100 = 22050 frames. The change also leaves a pending request for the reader to
    // move to the new delay.
    EXPECT_EQ(s.tampon.cible(), 22050);
    EXPECT_TRUE(s.tampon._recaler());
    // Nothing changes when a value cannot be used.
    EXPECT_THROW(s.regler(NAN_, 1.0), ErreurValeur);
    EXPECT_THROW(s.regler(INF), ErreurValeur);
    // The gain is valid here and only the delay is not. The gain still reads 1.5 afterwards, so
    // both values must be checked before either one is stored.
    EXPECT_THROW(s.regler(0.5, INF), ErreurDepassement);
    EXPECT_EQ(s.gain(), 1.5);
    EXPECT_EQ(s.tampon.cible(), 22050);
    EXPECT_THROW(Silence(0.0, NAN_), ErreurValeur);
    EXPECT_EQ(Silence(0.0, -2.0).gain(), 0.0);
}

TEST(SourceAudio, EcoutesRecoiventLeBlocMemeAvantLeGain) {
    Silence s(0.0, 3.0);
    std::vector<std::string> ordre;
    auto ecoute = std::make_shared<Carnet>();
    auto analyse = std::make_shared<Carnet>();
    auto clap = std::make_shared<Carnet>();
    ecoute->ordre = analyse->ordre = clap->ordre = &ordre;
    ecoute->nom = "ecoute";
    analyse->nom = "analyse";
    clap->nom = "clap";
    s.ecoute.store(ecoute);
    s.analyse.store(analyse);
    s.clap.store(clap);
    // Named buffers that outlive both writes, so their addresses can be compared with those the
    // listeners recorded.
    const Echantillons mono{100, 200, 300};
    const Echantillons stereo{1, 2, 3, 4};
    ecrire(s, mono, 1);
    ecrire(s, stereo, 2);
    EXPECT_EQ(ordre, (std::vector<std::string>{"ecoute", "analyse", "clap", "ecoute", "analyse", "clap"}));
    EXPECT_EQ(ecoute->adresses, (std::vector<const std::int16_t*>{mono.data(), stereo.data()}));
    // The raw samples are expected although the source has a gain of 3: listeners are served
    // before the gain.
    EXPECT_EQ(ecoute->blocs, (std::vector<Echantillons>{mono, stereo}));
    // The fill counts frames, not samples: 3 mono frames plus 2 stereo frames make 5.
    EXPECT_EQ(s.tampon.remplissage(), 5);

    // Detaching only removes that very listener.
    auto autre = std::make_shared<Carnet>();
    s.ecoute.store(autre);
    // `ecoute` has already been replaced, so detaching it must fail and leave its successor in
    // place; otherwise a late detach would silence the newer listener.
    EXPECT_FALSE(detacher(s.ecoute, ecoute));
    EXPECT_EQ(s.ecoute.load(), autre);
    EXPECT_TRUE(detacher(s.ecoute, autre));
    EXPECT_EQ(s.ecoute.load(), nullptr);
    ecrire(s, stereo, 2);
    EXPECT_TRUE(autre->blocs.empty());
}

// A listener that detaches itself and drops its last reference while the writer calls it: the
// writer's own reference keeps it alive to the end of its call.
TEST(SourceAudio, EcouteDetacheePendantSonAppel) {
    struct Fugitif : Auditeur {
        SourceAudio* source = nullptr;
        std::shared_ptr<Auditeur>* proprietaire = nullptr;
        // Both flags live in the test, outside the object, so they can still be read once the
        // listener is destroyed.
        bool* vivant = nullptr;
        bool* vu_vivant_apres = nullptr;
        ~Fugitif() override { *vivant = false; }
        void alimenter(const VueBloc&) override {
            // Detaching comes before the reset because it needs the pointer to recognise the
            // listener in the slot.
            detacher(source->ecoute, *proprietaire);
            proprietaire->reset();
            *vu_vivant_apres = *vivant;
        }
    };
    Silence s;
    bool vivant = true;
    bool vu_vivant_apres = false;
    std::shared_ptr<Auditeur> ref;
    auto f = std::make_shared<Fugitif>();
    f->source = &s;
    f->proprietaire = &ref;
    f->vivant = &vivant;
    f->vu_vivant_apres = &vu_vivant_apres;
    // Moved, not copied: a second reference left in `f` would keep the listener alive to the end
    // of the test and the last check on `vivant` would fail.
    ref = std::move(f);
    s.ecoute.store(ref);
    ecrire(s, constant(10, 1));
    EXPECT_TRUE(vu_vivant_apres);  // alive through its own call
    EXPECT_FALSE(vivant);          // gone once the writer let go
    EXPECT_EQ(s.ecoute.load(), nullptr);
}

TEST(SourceAudio, EcoutesEtEcrivainEnParallele) {
    Silence s;
    std::atomic<bool> fin{false};
    std::thread ecrivain([&] {
        const auto b = constant(256, 5);
        while (!fin) ecrire(s, b);
    });
    // Each turn may release a listener while the writer is calling it. The listener's vectors are
    // touched by the writer alone until destruction, so Carnet needs no lock.
    for (int i = 0; i < 2000; ++i) {
        auto c = std::make_shared<Carnet>();
        s.analyse.store(c);
        detacher(s.analyse, c);
    }
    // Must be set before the join, since the writer loops until it sees it.
    fin = true;
    ecrivain.join();
    EXPECT_EQ(s.analyse.load(), nullptr);
}

TEST(SourceAudio, DescriptionDesNiveaux) {
    Silence s(0.0, 2.0);
    // 8192 / 32768 = 0.25, or -12.04 dB, shown as -12.0; the gain of 2 makes it 0.5, shown as
    // -6.0. The 1024 frames last 23.2 ms, shown as 23.
    ecrire(s, constant(1024, 8192));  // 0.25 full scale
    // Closes the meter's tick; the levels and the largest block described below come from closed
    // ticks.
    s.publier_cretes();
    const Json d = s.decrire();
    EXPECT_EQ(d["db_entree"], -12.0);
    EXPECT_EQ(d["db"], -6.0);
    EXPECT_EQ(d["db_canaux_entree"], Json::parse("[-12.0, -12.0]"));
    EXPECT_EQ(d["db_canaux"], Json::parse("[-6.0, -6.0]"));
    EXPECT_EQ(d["db_crete"], -6.0);
    EXPECT_EQ(d["bloc_ms"], 23);
    EXPECT_EQ(d["tampon_ms"], 23);
    // No new block is written, yet the output level moves: it is worked out from the input level
    // and the current gain. 0.25 × 8 = 2 is held to 1, or 0 dB.
    s.regler(8.0);  // past full scale: the output shows 0 dBFS
    EXPECT_EQ(s.decrire()["db"], 0.0);
    EXPECT_EQ(s._sortie(0.5), 1.0);
    EXPECT_EQ(s._sortie(0.1), 0.8);
}

TEST(ChronoTours, HorlogeInjectee) {
    double t = 100.0;
    // The clock reads `t` by reference, so changing `t` is what makes time pass.
    ChronoTours c([&] { return t; });
    // The first call has no earlier tick to measure from. Later calls measure from the previous
    // one, with the result held between 0 and 2 s: a 10 s gap gives 2, a clock going back gives 0.
    EXPECT_EQ(c.ecoule_s(), std::nullopt);
    t += 0.5;
    EXPECT_EQ(c.ecoule_s(), 0.5);
    t += 10.0;
    EXPECT_EQ(c.ecoule_s(), 2.0);
    t -= 3.0;
    EXPECT_EQ(c.ecoule_s(), 0.0);
}

TEST(ChronoTours, EnEchantillons) {
    struct Cas {
        std::optional<double> ecoule;
        double taux;
        std::optional<std::int64_t> attendu;
    };
    // Halves round to the even count: 1.25 × 2 = 2.5 gives 2 and 1.75 × 2 = 3.5 gives 4. A
    // measured time of 0 still counts as 1 frame, while no measure stays no measure.
    const std::vector<Cas> cas = {{std::nullopt, 44100, std::nullopt}, {0.0, 44100, 1}, {1.25, 2, 2},
                                  {1.75, 2, 4},  {0.5, 44100, 22050}, {1.0 / 12, 44100, 3675}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ecoule.value_or(-1));
        EXPECT_EQ(ChronoTours::en_echantillons(c.ecoule, c.taux), c.attendu);
    }
}

TEST(Construire, Table) {
    struct Cas {
        Json cfg;
        std::string nom;
        std::int64_t cible;
        double gain;
    };
    // Source names ignore case but not spaces, and unknown ones fall back to silence. Numeric
    // strings are accepted: "120" ms × 44.1 = 5292 frames. A negative delay is raised to the 60 ms
    // minimum, 2646 frames, and a negative gain to 0.
    const std::vector<Cas> cas = {
        {nullptr, "silence", 2646, 1.0},
        {Json::object(), "silence", 2646, 1.0},
        {Json::array({1, 2}), "silence", 2646, 1.0},
        {{{"source", "Camera"}}, "camera", 2646, 1.0},
        {{{"source", " camera"}}, "silence", 2646, 1.0},
        {{{"source", "micro"}}, "silence", 2646, 1.0},
        {{{"source", 3}}, "silence", 2646, 1.0},
        {{{"source", "PERIPHERIQUE"}}, "peripherique", 2646, 1.0},
        {{{"retard_ms", 250}}, "silence", 11025, 1.0},
        {{{"retard_ms", "120"}}, "silence", 5292, 1.0},
        {{{"retard_ms", -40}}, "silence", 2646, 1.0},
        {{{"gain", 0.5}, {"source", "silence"}}, "silence", 2646, 0.5},
        {{{"gain", "2"}}, "silence", 2646, 2.0},
        // Values that cannot be used take their key's default.
        {{{"retard_ms", "abc"}}, "silence", 2646, 1.0},
        {{{"retard_ms", "inf"}}, "silence", 2646, 1.0},
        {{{"retard_ms", 1e300}}, "silence", 2646, 1.0},
        {{{"retard_ms", "nan"}}, "silence", 2646, 1.0},
        {{{"gain", "x"}}, "silence", 2646, 1.0},
        {{{"gain", "inf"}}, "silence", 2646, 1.0},
        {{{"gain", Json::array()}}, "silence", 2646, 1.0},
        {{{"source", "camera"}, {"gain", -1}}, "camera", 2646, 0.0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cfg.dump());
        const auto s = construire(c.cfg);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->nom(), c.nom);
        EXPECT_EQ(s->tampon.cible(), c.cible);
        EXPECT_EQ(s->gain(), c.gain);
        // Building a source does not start it, whichever kind was chosen.
        EXPECT_FALSE(s->actif());
    }
}

TEST(Construire, PeripheriqueEtCamera) {
    struct Cas {
        Json peripherique;
        std::optional<std::int64_t> index;
    };
    // A real number is cut to its whole part (2.9 gives 2), but a string must hold a whole number,
    // so "2.5" gives no index, like an empty or null value.
    const std::vector<Cas> cas = {{nullptr, std::nullopt}, {"", std::nullopt}, {"3", 3},
                                  {2.9, 2},                {"abc", std::nullopt}, {"2.5", std::nullopt}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.peripherique.dump());
        Json cfg = {{"source", "peripherique"}, {"peripherique", c.peripherique}};
        const auto s = construire(cfg);
        auto* p = dynamic_cast<Peripherique*>(s.get());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->index(), c.index);
    }
    const auto sans_index = construire({{"source", "peripherique"}});
    auto* p = dynamic_cast<Peripherique*>(sans_index.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->index(), std::nullopt);

    const auto sans = construire({{"source", "camera"}});
    ASSERT_TRUE(dynamic_cast<Camera*>(sans.get()));
    EXPECT_EQ(dynamic_cast<Camera*>(sans.get())->url(), "");
    const auto avec = construire({{"source", "camera"}, {"url", "rtsp://u:p@127.0.0.1:1/x"}, {"retard_ms", 100}});
    auto* c = dynamic_cast<Camera*>(avec.get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->url(), "rtsp://u:p@127.0.0.1:1/x");
    // The readable form drops the user and password, while `url()` keeps the address exactly as
    // configured.
    EXPECT_EQ(c->_url_lisible(), "rtsp://127.0.0.1:1/x");
    EXPECT_EQ(c->tampon.cible(), 4410);
}
