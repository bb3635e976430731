#pragma once
// What the web routes read of a clap test (its state, its recorded pictures and its sound), and
// what its start does. The stand-in (TestClapEtat) keeps only the state a start reads and writes;
// the test that records and measures replaces it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

class SourceAudio;

class TestClap {
public:
    static constexpr double DUREE_MIN_S = 5.0;
    static constexpr double DUREE_MAX_S = 30.0;
    // The delayed picture of the recorded camera, as JPEG bytes, or none.
    using LireImage = std::function<std::shared_ptr<const std::vector<unsigned char>>()>;

    virtual ~TestClap() = default;
    // "etat" ("vide", "enregistrement", "pret" or "erreur"), "essai", "erreur", "camera_id",
    // "duree_s", "fps"; "progression" while recording; "images" and "son" while recording or ready.
    virtual Json decrire() const = 0;
    // JPEG bytes of recorded picture i while recording or ready; none otherwise.
    virtual std::optional<std::string> image(std::int64_t i) const = 0;
    // The recorded sound as a WAV file once ready; none otherwise. May take a while.
    virtual std::optional<std::string> wav() const = 0;
    // Starts a recording of `duree_s` (kept within DUREE_MIN_S..DUREE_MAX_S); false, and nothing
    // changed, while one runs.
    virtual bool demarrer(std::int64_t /*camera_id*/, double /*duree_s*/, LireImage /*lire_image*/,
                          std::shared_ptr<SourceAudio> /*source*/, int /*taux*/) {
        return false;
    }
    // A refused start, under the test's lock and only while it does not record: one more
    // attempt, "erreur" with the reason.
    virtual void refuser(const std::string& /*raison*/) {}
    // The length the last start kept.
    virtual double duree_s() const { return 0.0; }
};

class TestClapEtat : public TestClap {
public:
    Json decrire() const override;
    std::optional<std::string> image(std::int64_t) const override { return std::nullopt; }
    std::optional<std::string> wav() const override { return std::nullopt; }
    bool demarrer(std::int64_t camera_id, double duree_s, LireImage lire_image, std::shared_ptr<SourceAudio> source,
                  int taux) override;
    void refuser(const std::string& raison) override;
    double duree_s() const override;

private:
    mutable std::mutex verrou_;
    std::string etat_ = "vide";
    std::int64_t essai_ = 0;
    std::string erreur_;
    double duree_s_ = 0.0;
    std::optional<std::int64_t> camera_id_;
    int taux_ = 44100;
};

}  // namespace vistrel::audio
