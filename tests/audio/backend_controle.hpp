#pragma once
// The fake sound library with a few more levers for the tests: a device list that fails, an
// initialisation held until the test opens its gate, status flags added to every output
// callback, output streams that stop by themselves, and tables read as the helper reads them.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/audio/portaudio.hpp"
#include "vistrel/commun/fil.hpp"

namespace essai {

// One device of the fake's table.
inline vistrel::audio::InfoPeripherique appareil(int index, std::string nom, int hote, int entrees, int sorties,
                                                 double taux = 44100) {
    vistrel::audio::InfoPeripherique p;
    p.index = index;
    p.nom = std::move(nom);
    p.hote = hote;
    p.max_entrees = entrees;
    p.max_sorties = sorties;
    p.taux_defaut = taux;
    return p;
}

class BackendControle final : public vistrel::audio::AudioBackend {
public:
    using InfoPeripherique = vistrel::audio::InfoPeripherique;
    using InfoHote = vistrel::audio::InfoHote;
    using ParametresFlux = vistrel::audio::ParametresFlux;
    using FluxAudio = vistrel::audio::FluxAudio;

    BackendControle() {
        porte.set();
        porte_tables.set();
    }

    vistrel::audio::BackendFactice factice;
    vistrel::Evenement porte;                  // initialiser waits for it
    std::atomic<unsigned long> drapeaux{0};    // added to every output callback's flags
    std::optional<std::string> echec_liste;    // the device list fails with this text
    std::atomic<int> attentes{0};              // calls of initialiser that found the gate closed
    vistrel::Evenement porte_tables;           // a reading of the helper's tables waits for it
    std::atomic<int> lectures{0};              // readings of the helper's tables begun
    std::atomic<bool> muette{false};           // a reading says the library does not answer

    // From now on tables() gives `t` as a helper would, read in a process of its own: never
    // through initialiser, held while porte_tables is closed, until given up; ErreurBibliothequeMuette
    // while `muette` is set.
    void fixer_tables_aide(vistrel::audio::TablesAudio t) {
        std::lock_guard l(m_);
        tables_aide_ = std::move(t);
    }

    // The output streams opened so far that stop by themselves from now on.
    void interrompre_sorties() {
        std::lock_guard l(m_);
        for (auto& f : sorties_) f->interrompu = true;
    }

    void initialiser() override {
        if (!porte.is_set()) attentes += 1;
        porte.wait();
        factice.initialiser();
    }
    std::vector<InfoPeripherique> peripheriques() override {
        {
            std::lock_guard l(m_);
            if (echec_liste) throw vistrel::audio::ErreurPortAudio(*echec_liste);
        }
        return factice.peripheriques();
    }
    std::vector<InfoHote> hotes() override { return factice.hotes(); }
    InfoPeripherique peripherique(int index) override { return factice.peripherique(index); }
    std::optional<int> entree_defaut() override { return factice.entree_defaut(); }
    std::optional<int> sortie_defaut() override { return factice.sortie_defaut(); }
    bool tenue() const override { return factice.tenue(); }
    vistrel::audio::TablesAudio tables(std::shared_ptr<vistrel::audio::Abandon> abandon, bool garder) override {
        std::optional<vistrel::audio::TablesAudio> t;
        {
            std::lock_guard l(m_);
            t = tables_aide_;
        }
        if (!t) return AudioBackend::tables(std::move(abandon), garder);
        lectures += 1;
        if (muette.load()) throw vistrel::audio::ErreurBibliothequeMuette();
        while (!porte_tables.wait_for(0.01)) {
            if (abandon && abandon->abandonne())
                throw vistrel::audio::ErreurAbandon();
        }
        return *t;
    }
    std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, vistrel::audio::RappelEntree rappel) override {
        return factice.ouvrir_entree(p, std::move(rappel));
    }
    std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, vistrel::audio::RappelSortie rappel) override {
        auto interieur = factice.ouvrir_sortie(
            p, [this, rappel = std::move(rappel)](std::int16_t* d, std::int64_t n, unsigned long f) {
                rappel(d, n, f | drapeaux.load());
            });
        auto flux = std::make_shared<Flux>(std::move(interieur));
        std::lock_guard l(m_);
        sorties_.push_back(flux);
        return std::make_unique<Poignee>(flux);
    }

private:
    struct Flux {
        explicit Flux(std::unique_ptr<FluxAudio> f) : interieur(std::move(f)) {}
        std::unique_ptr<FluxAudio> interieur;
        std::atomic<bool> interrompu{false};
    };
    class Poignee final : public FluxAudio {
    public:
        explicit Poignee(std::shared_ptr<Flux> f) : f_(std::move(f)) {}
        void demarrer() override { f_->interieur->demarrer(); }
        void arreter() override { f_->interieur->arreter(); }
        void fermer() override { f_->interieur->fermer(); }
        bool actif() const override { return !f_->interrompu && f_->interieur->actif(); }
        double taux_reel() const override { return f_->interieur->taux_reel(); }

    private:
        std::shared_ptr<Flux> f_;
    };

    std::mutex m_;
    std::vector<std::shared_ptr<Flux>> sorties_;
    std::optional<vistrel::audio::TablesAudio> tables_aide_;
};

}  // namespace essai
