#pragma once
// A scripted motor backend and a camera runtime on a test clock whose sender turns and position
// readings the test runs itself.
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pairs/borne.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"

namespace essai_moteurs {

inline std::string nombre(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// The camera-book entry of the tests' camera, with `extra` members added or replaced.
inline vistrel::Json camera(vistrel::Json extra = vistrel::Json::object()) {
    vistrel::Json c{{"id", 7}, {"name", "Ambon"}, {"role", "ptz"}};
    c.update(extra);
    return c;
}

// Scripted verdicts (true by default), errors, and positions with or without zoom or movement.
class MoteurEssai : public vistrel::ptz::PTZBackend {
public:
    std::mutex m;
    std::vector<std::string> appels;
    std::deque<vistrel::ptz::Resultat> verdicts;  // one per motion call; empty: accepted
    std::optional<std::string> erreur;            // motion calls throw it while set
    std::optional<vistrel::ptz::Position> position;
    std::optional<std::string> erreur_position;
    std::function<void()> pendant_lecture;  // run inside get_position (the clock moves there)
    std::function<void()> pendant_envoi;    // run inside the next motion call, then forgotten
    int lectures = 0;

    void connect() override {}
    void close() override {}
    vistrel::ptz::Resultat move(double pan, double tilt) override {
        return appel("move " + nombre(pan) + " " + nombre(tilt));
    }
    vistrel::ptz::Resultat zoom(double speed) override { return appel("zoom " + nombre(speed)); }
    vistrel::ptz::Resultat move_all(double pan, double tilt, double zoom) override {
        return appel("move_all " + nombre(pan) + " " + nombre(tilt) + " " + nombre(zoom));
    }
    vistrel::ptz::Resultat stop() override { return appel("stop"); }
    std::optional<vistrel::ptz::Position> get_position() override {
        std::function<void()> pendant;
        {
            std::lock_guard l(m);
            ++lectures;
            pendant = pendant_lecture;
        }
        if (pendant) pendant();
        std::lock_guard l(m);
        if (erreur_position) throw vistrel::ErreurConnexion(*erreur_position);
        return position;
    }

    std::vector<std::string> recus() {
        std::lock_guard l(m);
        return appels;
    }
    void oublier() {
        std::lock_guard l(m);
        appels.clear();
    }
    void verdict(vistrel::ptz::Resultat r) {
        std::lock_guard l(m);
        verdicts.push_back(r);
    }
    void placer(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom = std::nullopt,
                std::optional<bool> moving = std::nullopt) {
        std::lock_guard l(m);
        position = vistrel::ptz::Position{pan, tilt, zoom, moving};
    }

private:
    vistrel::ptz::Resultat appel(std::string texte) {
        std::function<void()> pendant;
        {
            std::lock_guard l(m);
            pendant.swap(pendant_envoi);
        }
        if (pendant) pendant();
        std::lock_guard l(m);
        if (erreur) throw vistrel::ErreurExecution(*erreur);
        appels.push_back(std::move(texte));
        if (verdicts.empty()) return true;
        auto r = verdicts.front();
        verdicts.pop_front();
        return r;
    }
};

// A runtime whose sender never runs by itself: the test calls tour() for each turn, and every
// background reading is kept in `lectures` until the test runs it.
struct BancMoteur {
    std::shared_ptr<vistrel::HorlogeEssai> horloge = std::make_shared<vistrel::HorlogeEssai>();
    std::shared_ptr<MoteurEssai> moteur = std::make_shared<MoteurEssai>();
    std::shared_ptr<vistrel::studio::CameraRuntime> rt;
    std::mutex m;
    std::vector<std::pair<std::string, std::function<void()>>> lectures;
    // Called on the requesting thread each time a reading is started.
    std::function<void(const std::string&)> a_la_lecture;

    explicit BancMoteur(vistrel::Json camera = vistrel::Json{{"id", 7}, {"name", "Ambon"}, {"role", "ptz"}},
                        vistrel::Json ptz_cfg = vistrel::Json{{"backend", "essai"}}, bool avec_moteur = true,
                        std::function<void(vistrel::studio::OptionsRuntime&)> regler = {}) {
        vistrel::studio::OptionsRuntime o;
        o.horloge = horloge;
        o.envoi_manuel = true;
        o.lancer_lecture = [this](const std::string& nom, std::function<void()> corps) {
            if (a_la_lecture) a_la_lecture(nom);
            std::lock_guard l(m);
            lectures.emplace_back(nom, std::move(corps));
        };
        if (regler) regler(o);
        rt = vistrel::studio::CameraRuntime::creer(camera, vistrel::Json::object(), ptz_cfg, o);
        if (avec_moteur) rt->ptz.store(moteur);
    }
    ~BancMoteur() {
        rt->stop();
        rt->wait_stopped(essai::BORNE_S);
    }
    void avancer(double s) { horloge->avancer(s); }
    double maintenant() const { return horloge->maintenant(); }
    bool tour() { return rt->_tour_vitesses(); }
    // Names of the readings started so far.
    std::vector<std::string> noms_lectures() {
        std::lock_guard l(m);
        std::vector<std::string> r;
        for (const auto& [n, c] : lectures) r.push_back(n);
        return r;
    }
    // Runs the oldest reading not yet run.
    bool lire() {
        std::function<void()> corps;
        {
            std::lock_guard l(m);
            if (lectures.empty()) return false;
            corps = std::move(lectures.front().second);
            lectures.erase(lectures.begin());
        }
        corps();
        return true;
    }
    std::optional<vistrel::studio::Consigne> slot() {
        std::lock_guard l(rt->_vitesse_verrou);
        return rt->_vitesse_a_envoyer;
    }
    std::array<std::optional<double>, 3> derniere() {
        std::lock_guard l(rt->_vitesse_verrou);
        return rt->_derniere_envoyee;
    }
    std::size_t trace() {
        std::lock_guard l(rt->_vitesse_verrou);
        return rt->_trace.taille();
    }
};

}  // namespace essai_moteurs
