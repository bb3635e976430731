#include "vistrel/ptz/sens_axes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vistrel::ptz {
namespace {

using Trace = std::vector<EntreeTrace>;
using Noms = std::vector<std::string>;

// A motorised head that integrates the held speed orders: each axis has its own sign (how the
// reported position moves under a positive order) and stops at the ends of its travel.
class TeteSimulee {
public:
    TeteSimulee(int signe_pan, int signe_tilt, double unites_par_s = 0.2)
        : signes_{signe_pan, signe_tilt}, echelle_(unites_par_s) {}

    void ordre(double t, double pan, double tilt) {
        avancer(t);
        ordres_ = {pan, tilt};
        trace_.push_back({t, pan, tilt});
    }
    PoseBrute lire(double t) {
        avancer(t);
        return pose_;
    }
    const Trace& trace() const { return trace_; }

private:
    void avancer(double t) {
        for (std::size_t i = 0; i < 2; ++i) {
            const double p = pose_[i] + signes_[i] * echelle_ * ordres_[i] * (t - t_);
            pose_[i] = std::max(-1.0, std::min(1.0, p));
        }
        t_ = t;
    }

    std::array<int, 2> signes_;
    double echelle_;
    std::array<double, 2> ordres_{0, 0};
    PoseBrute pose_{0, 0};
    double t_ = 0;
    Trace trace_;
};

// Reads the head every `pas` seconds up to `fin` and feeds each pair of readings, as the
// camera runtime does; answers every non-empty answer with its date.
std::vector<std::pair<double, Noms>> lire_jusqua(DetecteurDeSens& d, TeteSimulee& tete,
                                                 double& t, PoseBrute& pose, double fin,
                                                 double pas = 0.5) {
    std::vector<std::pair<double, Noms>> reponses;
    while (t + pas <= fin + 1e-9) {
        const double t1 = t + pas;
        const PoseBrute pose1 = tete.lire(t1);
        auto r = d.observer(t, pose, t1, pose1, tete.trace());
        if (!r.empty()) reponses.emplace_back(t1, std::move(r));
        t = t1;
        pose = pose1;
    }
    return reponses;
}

TEST(SensAxes, TeteAPanInverse) {
    DetecteurDeSens d;
    TeteSimulee tete(-1, +1);
    double t = 0;
    PoseBrute pose = tete.lire(0);
    tete.ordre(0.0, 0.5, 0.3);
    // Three readings under one held order: three agreeing votes on each axis, decided together.
    auto r = lire_jusqua(d, tete, t, pose, 1.5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 1.5);
    EXPECT_EQ(r[0].second, (Noms{"pan", "tilt"}));
    EXPECT_EQ(d.sens("pan"), -1);
    EXPECT_EQ(d.sens("tilt"), 1);
    EXPECT_TRUE(d.etabli("tilt"));

    // Orders changing sign between two readings, a stop and a held order against the end stop
    // cast no vote and change nothing.
    tete.ordre(1.7, -0.5, -0.3);
    tete.ordre(1.9, 0.5, 0.3);
    EXPECT_TRUE(lire_jusqua(d, tete, t, pose, 2.0).empty());
    EXPECT_EQ(d.etat()["pan"]["votes"], 3);
    tete.ordre(2.0, 0.0, 0.0);
    EXPECT_TRUE(lire_jusqua(d, tete, t, pose, 3.0).empty());
    EXPECT_EQ(d.etat()["pan"]["votes"], 3);
    tete.ordre(3.0, 1.0, 0.0);
    lire_jusqua(d, tete, t, pose, 12.0);
    EXPECT_EQ(pose[0], -1.0);
    tete.ordre(12.0, 1.0, 0.0);
    EXPECT_TRUE(lire_jusqua(d, tete, t, pose, 14.0).empty());
    EXPECT_EQ(d.to_dict(), (Json{{"sens_pan", -1}, {"sens_tilt", 1}}));
}

TEST(SensAxes, SigneRetenuRenverseParLaMajorite) {
    // The camera book says pan +1 but the head is inverted: one wrong vote from a reading one
    // exchange late does not keep the stored sign.
    DetecteurDeSens d(Json{{"sens_pan", 1}});
    TeteSimulee tete(-1, +1);
    double t = 0;
    PoseBrute pose = tete.lire(0);
    tete.ordre(0.0, -0.4, 0.0);
    EXPECT_TRUE(lire_jusqua(d, tete, t, pose, 0.5).empty());
    // Late reading: the head still seems to move as under the previous order, a wrong vote.
    tete.ordre(0.5, 0.4, 0.0);
    const PoseBrute tard{pose[0] + 0.05, pose[1]};
    EXPECT_TRUE(d.observer(t, pose, 1.0, tard, tete.trace()).empty());
    t = 1.0;
    pose = tete.lire(1.0);
    EXPECT_EQ(d.sens("pan"), 1);
    EXPECT_EQ(d.etat()["pan"]["votes"], 2);
    const auto r = lire_jusqua(d, tete, t, pose, 3.0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 1.5);
    EXPECT_EQ(r[0].second, Noms{"pan"});
    EXPECT_EQ(d.sens("pan"), -1);
    EXPECT_FALSE(d.etabli("tilt"));
}

TEST(SensAxes, ConstruitSansRetenu) {
    const DetecteurDeSens d;
    EXPECT_EQ(d.sens("pan"), 1);
    EXPECT_EQ(d.sens("tilt"), 1);
    EXPECT_FALSE(d.etabli("pan"));
    EXPECT_EQ(d.to_dict(), Json::object());
    EXPECT_EQ(ecrire_json(d.etat()),
              R"({"pan": {"sens": 1, "etabli": false, "votes": 0}, )"
              R"("tilt": {"sens": 1, "etabli": false, "votes": 0}})");
    EXPECT_EQ(d.sens("zoom"), 1);
    EXPECT_FALSE(d.etabli("zoom"));
}

TEST(SensAxes, FormeStockee) {
    const DetecteurDeSens d(
        Json{{"sens_pan", -1.0}, {"sens_tilt", 2}, {"mesure_le", "2026-01-02 10:00"}});
    EXPECT_EQ(d.sens("pan"), -1);
    EXPECT_TRUE(d.etabli("pan"));
    EXPECT_FALSE(d.etabli("tilt"));
    EXPECT_EQ(d.sens("tilt"), 1);
    EXPECT_EQ(ecrire_json(d.to_dict()), R"({"sens_pan": -1})");
    EXPECT_TRUE(d.to_dict()["sens_pan"].is_number_integer());

    for (const Json& retenu : {Json{{"pan", -1}}, Json::array({-1, -1}), Json("sens_pan"),
                               Json{{"sens_pan", true}}, Json{{"sens_pan", "-1"}},
                               Json{{"sens_pan", -0.5}}, Json{{"sens_pan", nullptr}}}) {
        const DetecteurDeSens rien(retenu);
        EXPECT_FALSE(rien.etabli("pan")) << retenu.dump();
        EXPECT_EQ(rien.to_dict(), Json::object());
    }
    const DetecteurDeSens tilt(Json{{"sens_tilt", -1}});
    EXPECT_EQ(tilt.to_dict(), (Json{{"sens_tilt", -1}}));
}

TEST(SensAxes, Impulsion) {
    struct Cas {
        const char* quoi;
        Trace trace;
        int axe;
        double t0, t1;
        std::optional<double> attendu;
    };
    const Cas cas[] = {
        {"ordre d'avant t0", {{0.0, 0.5, 0.0}}, 1, 1.0, 2.0, 0.5},
        {"ordre nul", {{0.0, 0.5, 0.0}}, 2, 1.0, 2.0, 0.0},
        {"arrêt en cours", {{0.0, 0.5, 0.0}, {1.5, 0.0, 0.0}}, 1, 1.0, 2.0, 0.25},
        {"changement de signe", {{0.0, 0.5, 0.0}, {1.5, -0.2, 0.0}}, 1, 1.0, 2.0, std::nullopt},
        {"ordre daté t0", {{0.0, -0.5, 0.0}, {1.0, 0.4, 0.0}}, 1, 1.0, 2.0, 0.4},
        {"ordre daté t1", {{0.0, 0.5, 0.0}, {2.0, -0.9, 0.0}}, 1, 1.0, 2.0, 0.5},
        {"intervalle vide", {{0.0, 0.5, 0.0}}, 1, 2.0, 2.0, std::nullopt},
        {"intervalle renversé", {{0.0, 0.5, 0.0}}, 1, 2.0, 1.0, std::nullopt},
        {"trace vide", {}, 1, 1.0, 2.0, 0.0},
        {"ordres après t1", {{3.0, 0.5, 0.0}}, 1, 1.0, 2.0, 0.0},
        {"paliers", {{1.25, 0.0, -0.2}, {1.5, 0.0, -0.4}, {1.75, 0.0, 0.0}}, 2, 1.0, 2.0, -0.15},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.quoi);
        const auto imp = detail::impulsion(c.trace, c.axe, c.t0, c.t1);
        ASSERT_EQ(imp.has_value(), c.attendu.has_value());
        if (imp) {
            EXPECT_NEAR(*imp, *c.attendu, 1e-15);
        }
    }
    EXPECT_EQ(detail::ajouter(1.0, 1, 0.0, 5.0), (detail::Cumul{1.0, 1, true}));
    EXPECT_EQ(detail::ajouter(1.0, 1, 0.5, 0.0), (detail::Cumul{1.0, 1, true}));
    EXPECT_EQ(detail::ajouter(1.0, 1, -0.5, 1.0), (detail::Cumul{1.0, 1, false}));
    EXPECT_EQ(detail::ajouter(0.0, 0, -0.5, 2.0), (detail::Cumul{-1.0, -1, true}));
}

// One reading over [k, k + 1] under a held order of 1.0 on both axes that moves only `axe`.
Noms voter(DetecteurDeSens& d, std::size_t axe, int vote, double& k) {
    const Trace trace{{0.0, 1.0, 1.0}};
    PoseBrute apres{0, 0};
    apres[axe] = 0.01 * vote;
    const Noms r = d.observer(k, {0, 0}, k + 1, apres, trace);
    k += 1;
    return r;
}

TEST(SensAxes, Seuils) {
    struct Cas {
        double ordre, dpos;
        int votes;
    };
    // Values exactly at the thresholds vote.
    for (const Cas& c : {Cas{0.5, -0.01, 1}, Cas{0.5, 0.003, 0}, Cas{0.02, 0.5, 0},
                         Cas{0.03, 0.5, 1}, Cas{0.5, 0.004, 1}, Cas{-0.03, -0.004, 1}}) {
        DetecteurDeSens d;
        d.observer(0.0, {0.3, 0.0}, 1.0, {0.3 + c.dpos, 0.0}, Trace{{0.0, c.ordre, 0.0}});
        EXPECT_EQ(d.etat()["pan"]["votes"], c.votes) << c.ordre << " " << c.dpos;
        EXPECT_EQ(d.etat()["tilt"]["votes"], 0);
    }
    // A positive order while the position falls votes -1: three of them decide -1.
    DetecteurDeSens d;
    for (int i = 0; i < 3; ++i) d.observer(i, {0.3, 0}, i + 1, {0.29, 0}, Trace{{0.0, 0.5, 0.0}});
    EXPECT_EQ(d.sens("pan"), -1);
}

TEST(SensAxes, MajoriteEtEgalite) {
    DetecteurDeSens d;
    double k = 0;
    EXPECT_TRUE(voter(d, 0, +1, k).empty());
    EXPECT_TRUE(voter(d, 0, +1, k).empty());
    EXPECT_FALSE(d.etabli("pan"));
    EXPECT_EQ(voter(d, 0, -1, k), Noms{"pan"});
    EXPECT_TRUE(d.etabli("pan"));
    EXPECT_EQ(d.sens("pan"), 1);
    EXPECT_TRUE(voter(d, 0, -1, k).empty());  // tie
    EXPECT_EQ(d.sens("pan"), 1);
    EXPECT_EQ(voter(d, 0, -1, k), Noms{"pan"});
    EXPECT_EQ(d.sens("pan"), -1);
    EXPECT_TRUE(voter(d, 0, -1, k).empty());  // same sign again: not answered

    DetecteurDeSens retenu(Json{{"sens_tilt", -1}});
    EXPECT_TRUE(voter(retenu, 1, +1, k).empty());
    EXPECT_TRUE(voter(retenu, 1, +1, k).empty());
    EXPECT_EQ(retenu.sens("tilt"), -1);
    EXPECT_EQ(voter(retenu, 1, +1, k), Noms{"tilt"});
    EXPECT_EQ(retenu.sens("tilt"), 1);
}

TEST(SensAxes, FenetreGlissante) {
    DetecteurDeSens d;
    double k = 0;
    for (int i = 0; i < 9; ++i) voter(d, 0, +1, k);
    EXPECT_EQ(d.etat()["pan"]["votes"], 9);
    voter(d, 0, -1, k);
    EXPECT_EQ(d.etat()["pan"]["votes"], 9);
    // Five -1 in the window of nine overturn eight +1 older than them.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(voter(d, 0, -1, k).empty());
    EXPECT_EQ(voter(d, 0, -1, k), Noms{"pan"});
    EXPECT_EQ(ecrire_json(d.etat()["pan"]), R"({"sens": -1, "etabli": true, "votes": 9})");
}

TEST(SensAxes, DeuxAxesSurLaMemeLecture) {
    DetecteurDeSens d;
    const Trace trace{{0.0, 0.5, -0.5}};
    Noms r;
    for (int i = 0; i < 3; ++i) r = d.observer(i, {0, 0}, i + 1, {0.1, 0.1}, trace);
    EXPECT_EQ(r, (Noms{"pan", "tilt"}));
    EXPECT_EQ(d.sens("pan"), 1);
    EXPECT_EQ(d.sens("tilt"), -1);
}

// Readings arrive on several threads while the motor path and the telemetry read: every
// reader sees whole values and no vote is lost or torn.
TEST(SensAxes, LecturesSurPlusieursFils) {
    DetecteurDeSens d;
    std::atomic<bool> fin{false};
    std::atomic<int> incoherences{0};
    std::thread lecteur([&] {
        while (!fin) {
            const int s = d.sens("pan");
            const Json e = d.etat();
            if ((s != 1 && s != -1) || e["pan"]["votes"].get<int>() > VOTES_MAX) ++incoherences;
        }
    });
    std::vector<std::thread> fils;
    for (int f = 0; f < 4; ++f) {
        fils.emplace_back([&d, f] {
            TeteSimulee tete(-1, 1);
            tete.ordre(0.0, 0.3 + 0.1 * f, 0.0);
            PoseBrute pose = tete.lire(0);
            for (int i = 0; i < 200; ++i) {
                const PoseBrute suivante = tete.lire(0.1 * (i + 1));
                d.observer(0.1 * i, pose, 0.1 * (i + 1), suivante, tete.trace());
                pose = suivante;
            }
        });
    }
    for (auto& f : fils) f.join();
    fin = true;
    lecteur.join();
    EXPECT_EQ(incoherences, 0);
    EXPECT_EQ(d.sens("pan"), -1);
    EXPECT_EQ(d.etat()["pan"]["votes"], 9);
    EXPECT_EQ(d.etat()["tilt"]["votes"], 0);
}

}  // namespace
}  // namespace vistrel::ptz
