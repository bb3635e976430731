#pragma once
// The clip diversions, as far as the control room needs them: the reserved camera id of an
// inserted clip, the two cameras a diversion remembers (cleared by the camera set when they
// close), its step in each control-room pass, and the page's requests with their results.
// This base knows no library: its step does nothing and no clip is ever on air; the clip
// service of vistrel/videos plays them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/requetes.hpp"
#include "vistrel/programme/mixer.hpp"

namespace vistrel::studio {

// The reserved camera id of an inserted library clip.
inline constexpr int VIDEO_ID = -2000000;

// One library clip the director may play as a diversion: enabled and available, in catalogue
// order.
struct CandidatVideo {
    std::string id;  // "video:" and the catalogue id
    std::string name;
    double duree_s = 0.0;  // end mark (or full length) minus start mark
    std::string camera_key = "@video";

    bool operator==(const CandidatVideo&) const = default;
};

// The library the clips come from, as the Auto pilot's projects reach it: a project remembers
// the library's folder and hands its own back when it opens.
class BibliothequeVideos {
public:
    virtual ~BibliothequeVideos() = default;
    // False until the library has read its state file: its folder is not the operator's yet.
    virtual bool charge() const = 0;
    // The folder of the last published state ("" for none); never waits for the library.
    virtual std::string dossier() const = 0;
    // Queues the switch to a project's folder on the library's own thread and returns at once;
    // a request that cannot be queued raises. `fini` runs once, with the request's failure or
    // none: on the library's thread, or at once when the request is already over.
    virtual void demander_dossier_projet(const std::string& dossier,
                                         std::function<void(std::exception_ptr erreur)> fini) = 0;
};

class VideosDivertissement {
public:
    virtual ~VideosDivertissement() = default;

    // One step per pass with the mixer clock `now` and the pass's pictures; while a clip picture
    // is current it is put into `frames` under VIDEO_ID. `horloge`: the Auto pilot's monotonic
    // seconds (absent: read by the call).
    virtual void tick(InstantPerf /*now*/, Images& /*frames*/, std::optional<double> /*horloge*/ = std::nullopt) {}
    // The step failed with `exc`: reported, and the programme given back to a live camera.
    virtual void echouer(InstantPerf /*now*/, Images& /*frames*/, std::exception_ptr /*exc*/,
                         std::optional<double> /*horloge*/ = std::nullopt) {}
    // The clip's name while it is on programme, else empty.
    virtual std::string nom_programme() const { return {}; }
    // The clip on air, for the output that draws at its own clock: its picture due at a time
    // elapsed since its start (empty when it has none), and that start on the mixer clock.
    // Only while a clip plays or fades back to live; none by default.
    struct ClipAntenne {
        std::function<cv::Mat(double ecoule)> frame_a;
        double debut = 0.0;
    };
    virtual std::optional<ClipAntenne> clip_antenne() const { return std::nullopt; }

    // ---- the page's clip requests, on the control-room loop
    static constexpr std::size_t RESULTATS_MAX = 32;
    static constexpr std::size_t REQUETE_MAX = 120;
    // Request id → {"ok", "message" on refusal}, the latest 32: a stale page repeating
    // requests with fresh ids cannot grow it, whoever stores.
    MemoireRequetes<Json> commandes{RESULTATS_MAX};
    // "video_play" or "video_stop" once per request id: a known id gives its stored result
    // back; an empty one is refused (ErreurValeur "Identifiant de commande manquant") before
    // anything is stored. A refusal is written to the page log at level "error".
    Json commander(const Json& commande, InstantPerf now, std::optional<double> horloge = std::nullopt);
    // The clips the director may play now; none without a library.
    virtual std::vector<CandidatVideo> candidats() const { return {}; }
    // Preloads the start of that clip.
    virtual void preparer(const std::string& /*ident*/) {}
    // Busy with a clip: loading, on air or going back to the live camera.
    virtual bool occupe() const { return false; }
    // Starts a clip on the programme: `ident` its catalogue id, `now` the date of the request on
    // the director's clock, `requete` its request id, `auto_` true when the Auto pilot decided
    // it. A refusal raises ErreurValeur with the operator's sentence; without a library every
    // clip is refused as unavailable.
    virtual void lancer(const std::string& ident, double now, const std::string& requete, bool auto_ = false);
    // The state the page shows under "video"; an empty mapping without a library. Any thread.
    virtual Json decrire() const { return Json::object(); }
    // At shutdown: tells what runs on its own threads to stop, waiting for none.
    virtual void fermer() {}
    // The library the clips come from; none without one.
    virtual BibliothequeVideos* bibliotheque() { return nullptr; }
    // The page log (none: not written).
    std::function<void(const std::string& level, const std::string& texte)> journal;

    // The camera to go back to at the end of a clip.
    std::optional<std::int64_t> retour;
    // The camera that was on preview before the clip.
    std::optional<std::int64_t> ancien_pvw;

protected:
    // One request the repeat rule let through: {"ok"} or {"ok": false, "message"}. Without a
    // library nothing can play and nothing plays to be stopped.
    virtual Json _executer(const Json& commande, InstantPerf now, std::optional<double> horloge);
};

}  // namespace vistrel::studio
