#pragma once
// Scripted video sources and motor backends for the camera-runtime tests. A script is shared
// between the test and every source built from it; reads and openings follow it and block
// where the test wants the decode thread held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/base.hpp"

namespace essai_runtime {

using namespace std::chrono_literals;

// Waits (real time, bounded) until the condition holds: synchronisation with a thread, not a
// time rule.
inline bool attendre_que(const std::function<bool()>& condition, double delai_s = 5.0) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > fin) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What a read does.
struct Lecture {
    enum Genre { IMAGE, RIEN, ERREUR } genre = IMAGE;
    std::string message;  // ERREUR: the error's text
    static Lecture image() { return {}; }
    static Lecture rien() { return {RIEN, {}}; }
    static Lecture erreur(std::string m) { return {ERREUR, std::move(m)}; }
};

struct Script {
    std::shared_ptr<vistrel::HorlogeEssai> horloge = std::make_shared<vistrel::HorlogeEssai>();
    mutable std::mutex m;
    std::condition_variable cv;
    // Openings: the first `echecs` fail with `message_echec` (errno `errno_echec`).
    int echecs = 0;
    std::string message_echec = "caméra muette";
    int errno_echec = 0;
    // Outcome of each opening in turn (true: it opens); once used up, `echecs` decides.
    std::deque<bool> plan;
    bool bloquer_ouverture = false;  // open() waits until released
    bool dans_ouverture = false;
    std::pair<int, int> taille{4, 4};
    std::deque<Lecture> lectures;
    bool liberee = false;          // an empty script's read returns none at once
    bool fermeture_leve = false;   // close() throws
    std::atomic<bool> se_reconnecte{false};
    std::atomic<bool> se_reconnecte_leve{false};
    // Observations.
    int constructions = 0;
    int ouvertures = 0;
    int fermetures = 0;
    int lectures_faites = 0;
    bool bloquee = false;  // a read waits on an empty script
    std::vector<double> dates_construction;  // on the test clock
    std::int64_t index = 0;

    void pousser(Lecture l) {
        {
            std::lock_guard v(m);
            lectures.push_back(std::move(l));
        }
        cv.notify_all();
    }
    void liberer() {
        {
            std::lock_guard v(m);
            liberee = true;
            bloquer_ouverture = false;
        }
        cv.notify_all();
    }
    void ouvrir_maintenant() {
        {
            std::lock_guard v(m);
            bloquer_ouverture = false;
        }
        cv.notify_all();
    }
    template <typename F>
    auto lire(F f) const {
        std::lock_guard v(m);
        return f();
    }
};

class SourceScriptee : public vistrel::video::VideoSource {
public:
    explicit SourceScriptee(std::shared_ptr<Script> s) : s_(std::move(s)) {}

    void open() override {
        std::unique_lock v(s_->m);
        s_->dans_ouverture = true;
        s_->cv.notify_all();
        s_->cv.wait(v, [&] { return !s_->bloquer_ouverture; });
        s_->dans_ouverture = false;
        ++s_->ouvertures;
        bool echec = false;
        if (!s_->plan.empty()) {
            echec = !s_->plan.front();
            s_->plan.pop_front();
        } else if (s_->echecs > 0) {
            --s_->echecs;
            echec = true;
        }
        if (echec) throw vistrel::ErreurOS(s_->message_echec, s_->errno_echec);
        ouverte_ = true;
    }
    vistrel::video::FramePtr read() override {
        std::unique_lock v(s_->m);
        s_->bloquee = s_->lectures.empty() && !s_->liberee;
        s_->cv.wait(v, [&] { return !s_->lectures.empty() || s_->liberee; });
        s_->bloquee = false;
        ++s_->lectures_faites;
        if (s_->lectures.empty()) return nullptr;
        Lecture l = s_->lectures.front();
        s_->lectures.pop_front();
        if (l.genre == Lecture::RIEN) return nullptr;
        if (l.genre == Lecture::ERREUR) throw vistrel::ErreurExecution(l.message);
        auto f = std::make_shared<vistrel::video::Frame>();
        f->image = cv::Mat(s_->taille.second > 0 ? s_->taille.second : 6, s_->taille.first > 0 ? s_->taille.first : 8,
                           CV_8UC3, cv::Scalar(1, 2, 3));
        f->timestamp = s_->horloge->video().secondes();
        f->index = ++s_->index;
        return f;
    }
    void close() override {
        std::lock_guard v(s_->m);
        ++s_->fermetures;
        if (s_->fermeture_leve) throw vistrel::ErreurExecution("fermeture impossible");
    }
    std::pair<int, int> size() const override { return ouverte_ ? s_->taille : std::pair<int, int>{0, 0}; }
    bool se_reconnecte() const override {
        if (s_->se_reconnecte_leve.load()) throw vistrel::ErreurExecution("état illisible");
        return s_->se_reconnecte.load();
    }

private:
    std::shared_ptr<Script> s_;
    bool ouverte_ = false;
};

// Options of a runtime that reads `script` on its test clock.
inline vistrel::studio::OptionsRuntime options(const std::shared_ptr<Script>& script) {
    vistrel::studio::OptionsRuntime o;
    o.horloge = script->horloge;
    o.tic_s = 0.002;
    o.fabrique_source = [script](const vistrel::Json&) -> std::unique_ptr<vistrel::video::VideoSource> {
        {
            std::lock_guard v(script->m);
            ++script->constructions;
            script->dates_construction.push_back(script->horloge->maintenant());
        }
        return std::make_unique<SourceScriptee>(script);
    };
    return o;
}

// A backend that counts what it is asked; connect may block, fail or succeed.
class BackendEssai : public vistrel::ptz::PTZBackend {
public:
    std::mutex m;
    std::condition_variable cv;
    bool bloquer_connexion = false;
    bool dans_connexion = false;
    std::string echec_connexion;  // not empty: connect throws it
    bool fermeture_leve = false;
    std::atomic<int> fermetures{0};
    std::vector<std::string> ordres;
    std::optional<std::string> erreur_envoi;  // move/zoom throw it

    void connect() override {
        std::unique_lock v(m);
        dans_connexion = true;
        cv.notify_all();
        cv.wait(v, [&] { return !bloquer_connexion; });
        if (!echec_connexion.empty()) throw vistrel::ErreurConnexion(echec_connexion);
    }
    void close() override {
        fermetures.fetch_add(1);
        if (fermeture_leve) throw vistrel::ErreurExecution("moteur bloqué");
    }
    vistrel::ptz::Resultat move(double pan, double tilt) override {
        return noter("move " + std::to_string(pan) + " " + std::to_string(tilt));
    }
    vistrel::ptz::Resultat zoom(double speed) override { return noter("zoom " + std::to_string(speed)); }
    vistrel::ptz::Resultat stop() override { return noter("stop"); }
    // A connect() has begun (and may be blocked).
    bool en_connexion() {
        std::lock_guard v(m);
        return dans_connexion;
    }
    void laisser_connecter() {
        {
            std::lock_guard v(m);
            bloquer_connexion = false;
        }
        cv.notify_all();
    }
    // The backend's own counters and last error.
    void echouer(const std::string& texte) { compter_echec(texte); }
    std::vector<std::string> recus() {
        std::lock_guard v(m);
        return ordres;
    }

private:
    vistrel::ptz::Resultat noter(std::string o) {
        std::lock_guard v(m);
        if (erreur_envoi) throw vistrel::ErreurExecution(*erreur_envoi);
        ordres.push_back(std::move(o));
        return true;
    }
};

}  // namespace essai_runtime
