#pragma once
// A person followed by a PTZ camera, shared by the end-to-end test and its benchmark: a wide
// generated room with a green person in it, the view that the simulated VISCA camera sees at its
// integrated pan and tilt served as a camera's video source, a tiny pose model made here that finds
// the person, and the real VISCA backend counting the datagrams it sends.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "pairs/visca_camera.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/visca.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::vision {
struct OutilsVision;
}
namespace vistrel::studio {
class CameraRuntime;
}

namespace essai {

// Writes a TorchScript module that answers in the pose model's per-anchor layout (1, 56, 64): one
// person whose box is the extent of the green pixels, its 17 keypoints down its middle.
void ecrire_modele_tache(const std::string& chemin);
// The tiny model's operations are too small to share out: on one thread of the process, a loaded
// machine does not multiply their time.
void calcul_sur_un_fil();

// The room and the person in it. The view is LARGEUR_VUE × HAUTEUR_VUE pixels of the room; a raw
// pan or tilt unit of the camera moves it by PIXELS_PAR_UNITE room pixels (pan right moves it
// right, tilt up moves it up), and pan 0, tilt 0 sees the middle of the room.
class Salle {
public:
    static constexpr int LARGEUR_VUE = 320, HAUTEUR_VUE = 180;
    static constexpr double PIXELS_PAR_UNITE = 0.1;
    static constexpr int LARGEUR_PERSONNE = 80, HAUTEUR_PERSONNE = 120;

    struct Vue {
        cv::Mat image;
        double x0 = 0.0, y0 = 0.0;  // the view's top-left corner in the room
        double personne = 0.0;      // the person's centre, room pixels
        double rendue_a = 0.0;      // when it was drawn, std::chrono::steady_clock seconds
    };

    explicit Salle(const CameraVisca& camera);

    int largeur() const { return fond_.cols; }
    // The person's centre, room pixels (the room's middle at first).
    void placer(double x);
    double position() const { return x_.load(); }
    // The view at the camera's pan and tilt of this instant.
    Vue rendre() const;
    // The person's centre in a view, in the framing controller's error units: (x ÷ width − 0.5) ×
    // 2.
    static double ecart(const Vue& v);
    // Room pixels per second for a pan speed step of the camera.
    static double pixels_par_pas() { return CameraVisca::UNITES_PAN * PIXELS_PAR_UNITE; }

private:
    const CameraVisca& camera_;
    cv::Mat fond_;  // a textured wall, so that a turn of the camera shows in the
                    // picture
    std::atomic<double> x_;
};

// Images handed to a camera's decode thread one at a time: `pousser` queues one, the source's read
// waits for it; `liberer` ends every wait (a read then gives none at once).
class FluxSalle {
public:
    void pousser(vistrel::video::FramePtr f);
    vistrel::video::FramePtr attendre();
    void liberer();
    // Images taken by the source so far.
    std::int64_t lues() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<vistrel::video::FramePtr> images_;
    bool libere_ = false;
    std::int64_t lues_ = 0;
};

class SourceSalle final : public vistrel::video::VideoSource {
public:
    explicit SourceSalle(std::shared_ptr<FluxSalle> flux) : flux_(std::move(flux)) {}
    void open() override {}
    vistrel::video::FramePtr read() override { return flux_->attendre(); }
    void close() override {}
    std::pair<int, int> size() const override { return {Salle::LARGEUR_VUE, Salle::HAUTEUR_VUE}; }

private:
    std::shared_ptr<FluxSalle> flux_;
};

// The real VISCA backend, counting the datagrams it has handed to the network and keeping each
// with the moment it left and, once `marquer` is given, the number of the image analysed last at
// that moment.
class ViscaCompte final : public vistrel::ptz::ViscaIPBackend {
public:
    struct Envoi {
        double quand = 0.0;       // std::chrono::steady_clock seconds
        Octets octets;            // the whole datagram
        std::int64_t image = -1;  // the image analysed last when it left; -1 unknown
    };
    using ViscaIPBackend::ViscaIPBackend;
    std::size_t emis() const { return emis_.load(); }
    std::vector<Envoi> envois() const;
    // Called on the sender's thread at each datagram: the number of the image analysed last (an
    // order is computed from the analysis of an image, so it cannot answer a later one).
    void marquer(std::function<std::int64_t()> image);

protected:
    int emettre(int fd, const sockaddr_in& cible, const std::uint8_t* donnees, std::size_t n) override;

private:
    std::atomic<std::size_t> emis_{0};
    mutable std::mutex m_;
    std::vector<Envoi> envois_;
    std::function<std::int64_t()> marquer_;
};

// The camera's tuning and the room's framing rules of the scene: proportional gain only, no aim
// smoothing (a jump shows in the first analysed image), no automatic zoom, a narrow dead zone
// across and a tall one (the person only walks across).
vistrel::Json reglages_scene();
vistrel::Json cadrage_scene();

// The vision tools of each analysed camera: bytetrack, the selector and the framing controller.
std::shared_ptr<vistrel::vision::OutilsVision> outils_scene();

// The pace (room pixels per second) that the gains of the camera's framing controller hold inside
// its dead zone: half the camera's speed on the order the controller gives at the zone's edge,
// through the camera's speed ceiling and the backend's speed steps (`pas_max` the fastest). None
// before the camera's first analysis, or when that speed is below two steps.
std::optional<double> allure_tenue(vistrel::studio::CameraRuntime& rt, int pas_max);

// A jump of the person out of the dead zone: when the image that shows it was drawn, the pan
// direction of the drive that answers it (1 left, 2 right) and, when known, that image's number.
struct Saut {
    double rendu_a = 0.0;
    int sens = 0;
    std::int64_t image = -1;
};
// The pan direction of a pan-tilt drive datagram's payload, none for any other datagram.
std::optional<int> sens_drive(const Octets& charge);
// Per jump, the delay from its image to the arrival of the first drive turning its way that was
// sent after that image was drawn (and before the next jump); none when no such drive arrived. A
// drive already on its way when the image was drawn answers an earlier image, not the jump; so does
// one that left while only earlier images were analysed, when the jump and the drive know their
// image numbers (a camera already turning the jump's way keeps sending such drives).
std::vector<std::optional<double>> latences(const std::vector<Saut>& sauts, const std::vector<ViscaCompte::Envoi>& envois,
                                            const std::vector<CameraVisca::Recu>& recus, const CameraVisca& camera);

// Per jump, the delay from its image to the arrival of the first drive computed from that image or
// a later one (whichever way it turns: to a camera turning the other way it is a slowing), sent
// before the next jump; none when no such drive arrived or a number is unknown.
std::vector<std::optional<double>> latences_premier_ordre(const std::vector<Saut>& sauts,
                                                          const std::vector<ViscaCompte::Envoi>& envois,
                                                          const std::vector<CameraVisca::Recu>& recus,
                                                          const CameraVisca& camera);
// True when the last drive that reached the camera before the jump's image was drawn turned it the
// other way: the camera was still turning towards the person's previous place.
bool retournement(const Saut& saut, const std::vector<CameraVisca::Recu>& recus, const CameraVisca& camera);

// Median and largest of some values (0 for none).
std::pair<double, double> mediane_et_pire(std::vector<double> v);

}  // namespace essai
