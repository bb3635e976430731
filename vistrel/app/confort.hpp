#pragma once
// The telemetry's fail-soft guard and its engine-on-disk check: a failing convenience gives its
// default and is reported once per episode, and the page learns when the engine's files on disk
// are newer than the running engine or when its own files changed.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/sortie.hpp"

namespace vistrel::server {
class Hub;
}

namespace vistrel::app {

// Computes each enrichment; an ordinary error gives the default, one error line with its trace
// and one page line per episode and name. A stop request passes untouched. One thread only.
class Confort {
public:
    explicit Confort(std::shared_ptr<server::Hub> hub);
    // The episodes kept in `casse`, a set owned by the caller that outlives the guard.
    Confort(std::shared_ptr<server::Hub> hub, std::set<std::string>& casse);
    Confort(const Confort&) = delete;
    Confort& operator=(const Confort&) = delete;

    template <typename T, typename Calcul>
    T operator()(const std::string& quoi, Calcul&& calcul, T defaut) {
        try {
            T valeur = calcul();
            casse_->erase(quoi);
            return valeur;
        } catch (const DemandeSortie&) {
            throw;
        } catch (const std::exception&) {
            signaler(quoi, std::current_exception());
            return defaut;
        }
    }

    // The names whose last computation failed.
    const std::set<std::string>& casse() const { return *casse_; }

private:
    void signaler(const std::string& quoi, std::exception_ptr erreur);

    std::shared_ptr<server::Hub> hub_;
    std::set<std::string> propre_;
    std::set<std::string>* casse_;
};

// Whether the engine on disk is newer than the running one, checked at most every 15 s on the
// monotonic clock; each check also refreshes the interface date. One thread only.
class Peremption {
public:
    static constexpr double PERIODE_S = 15.0;
    using DateInterface = std::function<double()>;

    // `racine`: the folder of the engine's code; `demarre_a`: when the engine started, on the
    // wall clock; `date_interface`: the newest date of the interface's files.
    Peremption(std::filesystem::path racine, double demarre_a, DateInterface date_interface,
               const Horloge& horloge = horloge_systeme());

    bool operator()();
    // 0.0 until the first successful check.
    double ui_date() const { return ui_date_; }
    // How many checks touched the disk.
    int verifications() const { return verifications_; }

private:
    double plus_recent() const;

    const std::filesystem::path racine_;
    const double demarre_a_;
    const DateInterface date_interface_;
    const Horloge& horloge_;
    bool perime_ = false;
    double vu_a_ = -1'000'000'000.0;
    double ui_date_ = 0.0;
    int verifications_ = 0;
};

// The files that stand for the engine's code: its library and its program.
extern const std::vector<std::string> FICHIERS_MOTEUR;

}  // namespace vistrel::app
