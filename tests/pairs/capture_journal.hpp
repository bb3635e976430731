#pragma once
// The engine's log captured for a test's life: added to the destinations on construction,
// removed on destruction. Records may come from any thread.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/journalisation.hpp"

namespace essai {

struct OptionsCapture {
    // Loggers whose records are kept; empty: every logger.
    std::vector<std::string> noms{};
    // Lowers the root level to DEBUG while the capture lives (restored on destruction).
    bool racine_debug = false;
    vistrel::journal::Niveau seuil = vistrel::journal::Niveau::DEBUG;
};

class CaptureJournal {
public:
    using Enregistrement = vistrel::journal::Enregistrement;
    using Niveau = vistrel::journal::Niveau;

    explicit CaptureJournal(OptionsCapture o = {}) : racine_debug_(o.racine_debug) {
        dest_->noms = std::move(o.noms);
        dest_->seuil(o.seuil);
        if (racine_debug_) {
            racine_avant_ = vistrel::journal::niveau_racine();
            vistrel::journal::niveau_racine(Niveau::DEBUG);
        }
        vistrel::journal::ajouter_destination(dest_);
    }
    ~CaptureJournal() {
        vistrel::journal::retirer_destination(dest_);
        if (racine_debug_) vistrel::journal::niveau_racine(racine_avant_);
    }
    CaptureJournal(const CaptureJournal&) = delete;
    CaptureJournal& operator=(const CaptureJournal&) = delete;

    std::vector<Enregistrement> lignes() const {
        std::lock_guard l(dest_->m);
        return dest_->lignes;
    }
    std::vector<std::string> messages() const {
        return choisir([](const Enregistrement&) { return true; });
    }
    // Messages of that logger.
    std::vector<std::string> messages(std::string_view nom) const {
        return choisir([nom](const Enregistrement& e) { return e.nom == nom; });
    }
    std::vector<std::string> messages(Niveau niveau) const {
        return choisir([niveau](const Enregistrement& e) { return e.niveau == niveau; });
    }
    std::vector<std::string> messages(std::string_view nom, Niveau niveau) const {
        return choisir([nom, niveau](const Enregistrement& e) { return e.nom == nom && e.niveau == niveau; });
    }
    // Records whose message is exactly `message`.
    int compter(std::string_view message) const {
        return static_cast<int>(choisir([message](const Enregistrement& e) { return e.message == message; }).size());
    }
    // Records whose message holds `texte`.
    int compter_contenant(std::string_view texte) const {
        return static_cast<int>(
            choisir([texte](const Enregistrement& e) { return e.message.find(texte) != std::string::npos; }).size());
    }
    int compter_contenant(std::string_view texte, Niveau niveau) const {
        return static_cast<int>(choisir([texte, niveau](const Enregistrement& e) {
                                    return e.niveau == niveau && e.message.find(texte) != std::string::npos;
                                }).size());
    }
    // Whether any record holds `texte` in its logger name, message or trace.
    bool contient(std::string_view texte) const {
        std::lock_guard l(dest_->m);
        return std::any_of(dest_->lignes.begin(), dest_->lignes.end(), [texte](const Enregistrement& e) {
            return e.nom.find(texte) != std::string::npos || e.message.find(texte) != std::string::npos ||
                   e.trace.find(texte) != std::string::npos;
        });
    }
    std::size_t taille() const {
        std::lock_guard l(dest_->m);
        return dest_->lignes.size();
    }
    bool vide() const { return taille() == 0; }
    void vider() {
        std::lock_guard l(dest_->m);
        dest_->lignes.clear();
    }

private:
    // Shared with the logging facility, which may still hold it for a record in flight after
    // its removal.
    struct Dest final : vistrel::journal::Destination {
        std::vector<std::string> noms;  // set before the destination is added, read-only after
        mutable std::mutex m;
        std::vector<Enregistrement> lignes;
        void emettre(const Enregistrement& e) override {
            if (!noms.empty() && std::find(noms.begin(), noms.end(), e.nom) == noms.end()) return;
            std::lock_guard l(m);
            lignes.push_back(e);
        }
    };

    template <typename F>
    std::vector<std::string> choisir(F garder) const {
        std::lock_guard l(dest_->m);
        std::vector<std::string> r;
        for (const auto& e : dest_->lignes)
            if (garder(e)) r.push_back(e.message);
        return r;
    }

    std::shared_ptr<Dest> dest_ = std::make_shared<Dest>();
    bool racine_debug_;
    Niveau racine_avant_ = Niveau::INFO;
};

}  // namespace essai
