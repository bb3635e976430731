/*
 * Answers a command's questions from plain fields and leaves a trace of what it asked for. Some
 * calls add a line of text to appels, while others, such as arreter() or designer_piste(), change
 * a field the test can check. The application and the bridge keep separate appels lists, and
 * commands reach the bridge through pont, so a test that needs it must set that pointer. What the
 * page was told is read back from the hub's log with page(), and oublier() moves the point from
 * which that reading starts.
 */
#pragma once
// The application as the commands see it, over a real hub: cameras, selection, programme, book
// and bridge are whatever the test puts in, and every control-room call is recorded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/app/parties.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/hub/hub.hpp"

namespace essai_commandes {

using vistrel::Json;
using vistrel::server::commandes::Runtime;

struct AppEssai : vistrel::server::commandes::Application {
    std::shared_ptr<vistrel::server::Hub> hub_ = std::make_shared<vistrel::server::Hub>();
    std::vector<std::pair<std::int64_t, Runtime>> cameras_ouvertes;
    Runtime selection;
    Runtime programme;
    // Neither pont nor carnet is owned: the test keeps both objects alive while commands run, and
    // a null one is handed out as null.
    vistrel::app::Passerelle* pont = nullptr;
    vistrel::store::CameraStore* carnet = nullptr;
    bool arrete = false;
    std::string dossier;
    std::vector<std::string> appels;
    std::optional<std::int64_t> piste, piste_camera;
    std::string nom_piste;

    std::shared_ptr<vistrel::server::Hub> hub() const override { return hub_; }
    std::vector<std::pair<std::int64_t, Runtime>> runtimes() const override { return cameras_ouvertes; }
    // With no selection the programme camera stands in, so a test that sets programme alone gets
    // the same runtime from both getters; with neither set the result is empty.
    Runtime selected_runtime() const override { return selection ? selection : programme; }
    Runtime program_runtime() const override { return programme; }
    vistrel::app::Passerelle* autopilot() override { return pont; }
    vistrel::store::CameraStore* cameras() override { return carnet; }
    void arreter() override { arrete = true; }
    std::optional<std::string> panne_;
    std::optional<std::string> panne() const override { return panne_; }
    void set_capture_dir(const std::string& d) override { dossier = d; }
    std::string capture_dir() const override { return dossier; }
    void cadrage_point(const Json& taille, const Json& hauteur, bool retirer) override {
        // Values are dumped as JSON, so 0.5 and null with retirer set give "cadrage_point 0.5 null
        // retirer".
        appels.push_back("cadrage_point " + taille.dump() + " " + hauteur.dump() + (retirer ? " retirer" : ""));
    }
    void set_cadrage(const Json& champs) override { appels.push_back("set_cadrage " + champs.dump()); }
    void reload_camera(std::int64_t id) override { appels.push_back("reload_camera " + std::to_string(id)); }
    void _role_fixe(std::int64_t id) override { appels.push_back("_role_fixe " + std::to_string(id)); }
    // An empty optional clears its field. The name is not touched: nom_piste is the test's to set.
    void designer_piste(std::optional<std::int64_t> t, std::optional<std::int64_t> c) override {
        piste = t;
        piste_camera = c;
    }
    std::string piste_designee_nom() override { return nom_piste; }
    std::optional<std::int64_t> piste_designee() const override { return piste; }
    std::optional<std::int64_t> piste_designee_camera() const override { return piste_camera; }
    void start_calibration() override { appels.push_back("start_calibration"); }

    // Keeps the messages numbered above vu, in the order the hub gives them; an empty level
    // accepts all levels.
    std::vector<std::string> page(const std::string& level = "") const {
        std::vector<std::string> r;
        for (auto& e : hub_->recent_log(200))
            if (e.seq > vu && (level.empty() || e.level == level)) r.push_back(e.msg);
        return r;
    }
    // The page lines so far are no longer returned by page().
    void oublier() {
        // If the last line is number 5, vu becomes 5 and page() starts again at 6. On an empty log
        // the body does not run and vu keeps its value.
        for (auto& e : hub_->recent_log(1)) vu = e.seq;
    }
    std::int64_t vu = 0;
};

// An Auto pilot bridge that records what the commands ask of it.
struct PontEssai : vistrel::app::Passerelle {
    bool arme = false;
    bool en_pause = false;
    std::vector<std::string> appels;
    bool projet_connu = true;
    Json boites = Json::object();
    int zones = 0;

    bool actif() const override { return arme; }
    bool suspendu() const override { return en_pause; }
    void suspendre(const std::string& raison) override {
        en_pause = true;
        appels.push_back("suspendre " + raison);
    }
    // en_pause is left alone, so after suspendre() the bridge still reports itself suspended until
    // the test resets the field.
    void reprendre_manuel(const std::shared_ptr<vistrel::studio::CameraRuntime>&) override {
        appels.push_back("reprendre_manuel");
    }
    // The call is recorded before the answer is given, so it shows in appels even when
    // projet_connu is false.
    bool capturer_veille(std::int64_t id) override {
        appels.push_back("capturer_veille " + std::to_string(id));
        return projet_connu;
    }
    bool rejoindre_veille(std::int64_t id) override {
        appels.push_back("rejoindre_veille " + std::to_string(id));
        return true;
    }
    Json boites_a_l_ecran(std::int64_t id) override {
        appels.push_back("boites_a_l_ecran " + std::to_string(id));
        return boites;
    }
    std::vector<std::string> cameras_reordonner(const std::vector<std::string>& cles) override {
        appels.push_back("cameras_reordonner " + Json(cles).dump());
        return cles;
    }
    int reancrer(std::int64_t id, const Json& b) override {
        appels.push_back("reancrer " + std::to_string(id) + " " + b.dump());
        return zones;
    }
};

}  // namespace essai_commandes
