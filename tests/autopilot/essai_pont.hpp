#pragma once
// The Auto pilot bridge over a real control room: two fixed cameras ("Nef", "Choeur") and a
// motorised one ("Tribune") on a test clock, their images and analyses written on the runtimes
// as the analysis would; motor orders stay in each camera's speed slot, where the test reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "autopilot/projet_essai.hpp"
#include "pairs/scene_suivi.hpp"
#include "studio/essai_passe.hpp"
#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/studio.hpp"

namespace essai_pont {

using namespace vistrel;
using namespace vistrel::autopilot;
namespace m = vistrel::autopilot::maquette;
using essai_runtime::BackendEssai;

// The test camera, able to go to a position: its absolute moves are recorded with its orders.
class BackendPont : public BackendEssai {
public:
    bool sait_aller_a_position() const override { return true; }
    ptz::Resultat absolute_move(double pan, double tilt, std::optional<double> zoom, double,
                                std::optional<std::pair<double, double>>) override {
        std::lock_guard v(m);
        ordres.push_back("absolute " + std::to_string(pan) + " " + std::to_string(tilt) + " " +
                         std::to_string(zoom.value_or(-1.0)));
        return true;
    }
};

inline _EtatCam etat_cam(std::string etat, std::string vise, std::optional<std::int64_t> zone = std::nullopt) {
    _EtatCam e;
    e.etat = std::move(etat);
    e.vise = std::move(vise);
    e.zone_id = zone;
    return e;
}

class Pont : public essai_passe::Passe {
protected:
    void SetUp() override {
        Passe::SetUp();
        auto o = options();
        o.horloge_analyse = horloge;
        o.runtime.envoi_manuel = true;
        // Position reads run inline and are counted.
        o.runtime.lancer_lecture = [this](const std::string& nom, std::function<void()> corps) {
            {
                std::lock_guard l(m_lectures);
                lectures.push_back(nom);
            }
            corps();
        };
        studio = std::make_unique<studio::Studio>(cfg_regie, hub, carnet, essai::outils_scene, o);
        nef = camera("Nef");
        choeur = camera("Choeur");
        tribune = camera("Tribune", "ptz");
        rt(tribune)->ptz.store(backend);
        for (auto id : {nef, choeur, tribune}) image(id);
        projet = std::make_shared<Projet>(
            "", Projet::Plans{m::plan(cle(nef), "fixe", 1, {m::zone(1, 1), m::zone(5, 5)}),
                              m::plan(cle(choeur), "fixe", 2, {m::zone(2, 2)}),
                              m::plan(cle(tribune), "ptz", 3, {m::zone(3, 3), m::zone(4, 4)})});
        construire(false);
    }
    void TearDown() override {
        p.reset();
        Passe::TearDown();
    }
    void construire(bool en_fond) {
        OptionsPasserelle o;
        o.projet = projet;
        o.horloge = horloge;
        o.moteurs_en_fond = en_fond;
        o.detecteur_pret = [this] { return pret; };
        o.detecteur_indisponible = [this] { return indisponible; };
        p = std::make_unique<Passerelle>(hub, studio.get(), o);
    }
    static std::string cle(std::int64_t id) { return "cam:" + std::to_string(id); }
    double now() const { return horloge->maintenant(); }
    void observer() { p->observer(now(), studio.get()); }
    // One control-room pass of the Auto pilot: what the cameras see, then the decisions.
    std::vector<Decision> passe() {
        observer();
        return p->pas_decisions(now(), studio.get());
    }
    // One analysis of the camera now: its picture fresh, its tracks as the rows given.
    void analyse(std::int64_t id, std::initializer_list<std::initializer_list<double>> lignes) {
        auto f = image(id);
        rt(id)->_image_analysee.store(f);
        rt(id)->size.store({64, 36});
        rt(id)->note_inference(20.0);
        rt(id)->last_tracks.store(std::make_shared<const cv::Mat>(::essai::lignes(lignes)));
    }
    // Whether the camera was told to stop since the last look: a zero speed posted in its slot
    // (then taken away) or an ordered stop sent through its motor queue.
    bool arrete(std::int64_t id) {
        auto r = rt(id);
        bool poste = false;
        {
            std::lock_guard l(r->_vitesse_verrou);
            poste = r->_vitesse_a_envoyer && r->_vitesse_a_envoyer->pan == 0.0;
            r->_vitesse_a_envoyer.reset();
            r->_vitesse_en_attente.store(false);
        }
        if (id == tribune) {
            const auto ordres = backend->recus();
            for (std::size_t i = ordres_vus; i < ordres.size(); ++i) poste = poste || ordres[i] == "stop";
            ordres_vus = ordres.size();
        }
        return poste;
    }
    std::vector<std::string> nouvelles_lignes() {
        std::vector<std::string> tout = page();
        std::vector<std::string> r(tout.begin() + static_cast<std::ptrdiff_t>(std::min(lu, tout.size())), tout.end());
        lu = tout.size();
        return r;
    }
    std::vector<std::string> lectures_faites() {
        std::lock_guard l(m_lectures);
        auto r = lectures;
        lectures.clear();
        return r;
    }
    // Why zone `zone` did or did not count track `tid` at the last observation.
    Json avis(std::int64_t zone, std::int64_t tid) {
        const auto& e = p->table->_evaluations_();
        const auto it = e.find(zone);
        if (it == e.end() || !it->second.contient(tid)) return nullptr;
        return it->second.at(tid).value("raison", Json());
    }

    // The control room's configuration, set by a fixture before SetUp.
    Json cfg_regie = Json::object();
    std::int64_t nef = 0, choeur = 0, tribune = 0;
    std::shared_ptr<BackendPont> backend = std::make_shared<BackendPont>();
    std::size_t ordres_vus = 0;
    std::shared_ptr<Projet> projet;
    std::unique_ptr<Passerelle> p;
    bool pret = true;
    // The loading's reason once it gave up; none while the models may still come.
    std::optional<std::string> indisponible;
    std::size_t lu = 0;
    std::mutex m_lectures;
    std::vector<std::string> lectures;
};

}  // namespace essai_pont
