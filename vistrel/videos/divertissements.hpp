#pragma once
// The clip diversions: a library clip put on the programme under VIDEO_ID through the mixer's
// own transition, silent (the live sound is left alone), then the programme handed back to a
// live camera one fade before the clip ends. It holds the application's one video catalogue and
// is the web routes' video service.
//
// Threads: everything runs on the control-room thread but three things. decrire() copies the
// description the last tick published whole; the catalogue's thread calls the installed
// invalidation; each preload's decoder checks its file first thing in its own thread, with the
// catalogue and the row only. Locks: the preload slot's lock guards the preloaded decoder and the
// retired decoders only, is never held while waiting or reading the disk, and may be held while
// a decoder's own lock is taken (never the other way round); it never nests with the catalogue's.
//
// Two clocks meet here and are never subtracted from each other: the mixer's (InstantPerf: the
// takes, the clip's start, its elapsed time) and the director's (InstantMono: the date of the
// request, the end told to the director).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/videos/catalogue.hpp"

namespace vistrel::server {
class Hub;
}
namespace vistrel::studio {
class Studio;
}
namespace vistrel::app {
class Passerelle;
}

namespace vistrel::videos {

class LecteurClip;

using studio::CandidatVideo;
using studio::VIDEO_ID;

// Makes a clip's decoder: file, cut start, cut end, the check its thread runs first, output size.
using FabriqueLecteur = std::function<std::shared_ptr<LecteurClip>(
    const std::filesystem::path& chemin, double debut, double fin, std::function<void()> verifier, cv::Size taille)>;

struct OptionsDivertissement {
    // None: the data folder's catalogue, on its own thread, keeping thumbnails with the Auto
    // pilot's writer.
    std::shared_ptr<CatalogueDossier> catalogue;
    // None: LecteurClip on the file.
    FabriqueLecteur lecteur;
    // Read for the director's clock when a call is not given it; none: the system's.
    const Horloge* horloge = nullptr;
};

// The Auto pilot's view of a catalogue: its loading, its published folder and the request
// "projet_dossier", whose completion handle calls `fini` back.
std::unique_ptr<studio::BibliothequeVideos> bibliotheque_de(std::shared_ptr<CatalogueVideos> catalogue);

// The clip's length as played: its end mark (when set and not 0), else the file's length, minus
// its start mark; none when the row gives neither an end mark nor a length.
std::optional<double> duree_jouee(const Json& ligne);

class VideosDivertissement final : public studio::VideosDivertissement, public ServiceVideos {
public:
    static constexpr double CHARGEMENT_MAX_S = 12.0;

    // Builds (or takes) the catalogue and installs its invalidation at once. `studio` is not
    // owned: it outlives the component.
    VideosDivertissement(studio::Studio& studio, std::shared_ptr<server::Hub> hub, OptionsDivertissement options = {});
    // Detaches the invalidation and tells the decoders to stop, waiting for none.
    ~VideosDivertissement() override;
    VideosDivertissement(const VideosDivertissement&) = delete;
    VideosDivertissement& operator=(const VideosDivertissement&) = delete;

    // ---- the control room's clip contract (control-room thread)
    void tick(InstantPerf now, studio::Images& frames, std::optional<double> horloge = std::nullopt) override;
    void echouer(InstantPerf now, studio::Images& frames, std::exception_ptr exc,
                 std::optional<double> horloge = std::nullopt) override;
    std::string nom_programme() const override;
    std::optional<ClipAntenne> clip_antenne() const override;
    std::vector<CandidatVideo> candidats() const override;
    void preparer(const std::string& ident) override;
    bool occupe() const override { return phase != "repos"; }
    void lancer(const std::string& ident, double now, const std::string& requete, bool auto_ = false) override;
    Json decrire() const override;
    void fermer() override;

    // ---- the web routes' service
    CatalogueVideos& catalogue() override { return *catalogue_; }
    studio::BibliothequeVideos* bibliotheque() override { return bibliotheque_.get(); }
    bool dossier_videos_choisi() override;

    // ---- return to live, stop, failure
    // How long before the clip's end the return starts: the default fade (none for a cut),
    // at most half the clip, never negative.
    double marge_fondu(double duree) const;
    // The operator's stop: a loading clip ends at once, a clip on air goes back to live.
    void arreter(InstantPerf now, std::optional<double> horloge = std::nullopt);
    // The camera is open, online and, when the pass's pictures are given, has one in them.
    bool _camera_disponible(std::optional<std::int64_t> cid, const studio::Images* frames = nullptr) const;
    void _rendre_antenne(InstantPerf now, const studio::Images* frames = nullptr);
    void _finir(InstantMono horloge);
    // Stored and logged only when it differs from the last one.
    void _erreur(const std::string& message);

    // The catalogue's callback (its thread): drops the preload of that clip (none: any), waiting
    // up to 3 s for its decoder; a decoder that will not stop is kept among the retired.
    void invalider(const std::optional<std::string>& ident);

    // ---- state, written on the control-room thread only
    std::string phase = "repos";
    std::string requete;
    std::string error;
    std::optional<Json> _row;
    std::shared_ptr<LecteurClip> _reader;
    std::shared_ptr<const cv::Mat> image;
    std::optional<InstantPerf> debut;
    InstantMono demande_a{0.0};

    // Read by the tests: the preloaded clip's id, and how many retired decoders are kept.
    std::optional<std::string> precharge_id() const;
    std::shared_ptr<LecteurClip> precharge_lecteur() const;
    std::size_t retires() const;

    struct Prechargement;

protected:
    Json _executer(const Json& commande, InstantPerf now, std::optional<double> horloge) override;

private:
    InstantMono lire_horloge(std::optional<double> horloge) const;
    std::optional<std::int64_t> premiere_disponible(const studio::Images* frames) const;
    void publier(InstantPerf now);

    studio::Studio& studio_;
    const std::shared_ptr<server::Hub> hub_;
    const std::shared_ptr<CatalogueDossier> catalogue_;
    const std::unique_ptr<studio::BibliothequeVideos> bibliotheque_;
    const FabriqueLecteur lecteur_;
    const Horloge& horloge_;
    // Shared with the catalogue's callback, which may still run once the component is gone.
    const std::shared_ptr<Prechargement> etat_;
    PointeurPartage<const Json> _snapshot{std::make_shared<const Json>(Json::object())};
    mutable std::int64_t _catalogue_revision = -1;
    mutable std::vector<CandidatVideo> _candidats;
};

}  // namespace vistrel::videos
