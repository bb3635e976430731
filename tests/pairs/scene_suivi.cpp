/*
 * Supplies a closed loop in which a camera follows a person, and the measures taken from it. Views
 * are cropped from a generated wall at the simulated camera's pan and tilt, a scripted model finds
 * the green rectangle, and the backend logs each datagram before sending it. A locked queue
 * carries images to the video source. Afterwards, free functions pair the logged sends with what
 * the camera received to get a delay per jump; this needs arrival times on the same steady clock
 * as the drawing and sending times.
 */
#include "pairs/scene_suivi.hpp"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "vistrel/control/framing.hpp"
#include "vistrel/control/selector.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/tracker.hpp"

namespace essai {

namespace {

// Only anchor 0 is filled, and without a green pixel the whole output stays zero. The + 1.0 makes
// the far edges exclusive: green columns 120 to 199 give x1 = 120 and x2 = 200, so centre 160 and
// width 80. Keypoint k lies at 0.05 + 0.05 k of the height, from 0.05 down to 0.85.
const char* MODELE_TACHE = R"(
def forward(self, x):
    g = x[0, 1]
    r = x[0, 0]
    m = (g > 0.7) & (r < 0.3)
    out = torch.zeros([1, 56, 64])
    lignes = torch.nonzero(torch.any(m, 1))
    colonnes = torch.nonzero(torch.any(m, 0))
    if lignes.size(0) > 0:
        y1 = lignes.min().float()
        y2 = lignes.max().float() + 1.0
        x1 = colonnes.min().float()
        x2 = colonnes.max().float() + 1.0
        h = y2 - y1
        out[0, 0, 0] = (x1 + x2) / 2.0
        out[0, 1, 0] = (y1 + y2) / 2.0
        out[0, 2, 0] = x2 - x1
        out[0, 3, 0] = h
        out[0, 4, 0] = 0.9
        for k in range(17):
            out[0, 5 + 3 * k, 0] = (x1 + x2) / 2.0
            out[0, 6 + 3 * k, 0] = y1 + h * (0.05 + 0.05 * k)
            out[0, 7 + 3 * k, 0] = 0.9
    return out
)";

double horloge_reelle() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void calcul_sur_un_fil() { at::set_num_threads(1); }

void ecrire_modele_tache(const std::string& chemin) {
    torch::jit::Module m("Tache");
    m.define(MODELE_TACHE);
    m.save(chemin);
}

// ---- the room -----------------------------------------------------------------------------------

Salle::Salle(const CameraVisca& camera) : camera_(camera) {
    // The wall goes beyond the level view by the full pan reach on both sides, with 2 spare
    // pixels, so the crop fits at either end.
    const int largeur = LARGEUR_VUE + 2 * static_cast<int>(std::ceil(CameraVisca::PAN_MAX * PIXELS_PAR_UNITE)) + 2;
    const int hauteur = HAUTEUR_VUE + 2 * static_cast<int>(std::ceil(CameraVisca::TILT_MAX * PIXELS_PAR_UNITE)) + 2;
    // Smooth blotches of grey, the same in every run: no pixel is green, every turn shows.
    cv::Mat grain(hauteur / 12 + 1, largeur / 12 + 1, CV_8UC1);
    cv::RNG alea(33);
    alea.fill(grain, cv::RNG::UNIFORM, 40, 180);
    cv::Mat gris;
    cv::resize(grain, gris, cv::Size(largeur, hauteur), 0, 0, cv::INTER_CUBIC);
    // Three equal channels cannot pass the model's test, which wants green above 0.7 and red below
    // 0.3.
    cv::cvtColor(gris, fond_, cv::COLOR_GRAY2BGR);
    x_.store(largeur / 2.0);
}

void Salle::placer(double x) { x_.store(x); }

Salle::Vue Salle::rendre() const {
    const auto e = camera_.etat();
    Vue v;
    // Pan 200 moves the corner 20 pixels right. The tilt is subtracted below because image rows
    // grow downwards.
    v.x0 = (fond_.cols - LARGEUR_VUE) / 2.0 + e.pan * PIXELS_PAR_UNITE;
    v.y0 = (fond_.rows - HAUTEUR_VUE) / 2.0 - e.tilt * PIXELS_PAR_UNITE;
    // Loaded once, so the rectangle drawn and the position reported agree even if placer runs
    // meanwhile.
    v.personne = x_.load();
    const int ox = std::clamp(static_cast<int>(std::lround(v.x0)), 0, fond_.cols - LARGEUR_VUE);
    const int oy = std::clamp(static_cast<int>(std::lround(v.y0)), 0, fond_.rows - HAUTEUR_VUE);
    // Cloned because the person is painted on it; a plain crop shares the wall's pixels and would
    // leave green on them.
    v.image = fond_(cv::Rect(ox, oy, LARGEUR_VUE, HAUTEUR_VUE)).clone();
    // The person stands on the room's floor: 30 pixels below the top of the level view.
    const double haut = (fond_.rows - HAUTEUR_VUE) / 2.0 + 30.0 - oy;
    const double gauche = v.personne - LARGEUR_PERSONNE / 2.0 - ox;
    cv::rectangle(v.image,
                  cv::Rect(static_cast<int>(std::lround(gauche)), static_cast<int>(std::lround(haut)), LARGEUR_PERSONNE,
                           HAUTEUR_PERSONNE),
                  cv::Scalar(0, 255, 0), cv::FILLED);
    // The whole-pixel corner really cropped replaces the exact one, so ecart matches what the
    // picture shows.
    v.x0 = ox;
    v.y0 = oy;
    // Taken after the drawing, whose cost therefore stays out of the latencies.
    v.rendue_a = horloge_reelle();
    return v;
}

// A person 240 pixels from the left of a 320-pixel view gives (0.75 - 0.5) × 2 = 0.5; the view's
// edges are -1 and 1.
double Salle::ecart(const Vue& v) { return ((v.personne - v.x0) / LARGEUR_VUE - 0.5) * 2.0; }

// ---- the stream ---------------------------------------------------------------------------------

void FluxSalle::pousser(vistrel::video::FramePtr f) {
    {
        std::lock_guard l(m_);
        images_.push_back(std::move(f));
    }
    cv_.notify_all();
}

vistrel::video::FramePtr FluxSalle::attendre() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return libere_ || !images_.empty(); });
    // Tested before the queue: after liberer, images still waiting are not handed out, and the
    // flag is never cleared.
    if (libere_) return nullptr;
    auto f = std::move(images_.front());
    images_.pop_front();
    ++lues_;
    return f;
}

void FluxSalle::liberer() {
    {
        std::lock_guard l(m_);
        libere_ = true;
    }
    cv_.notify_all();
}

std::int64_t FluxSalle::lues() const {
    std::lock_guard l(m_);
    return lues_;
}

// Logged before the send, so that an arrival is not earlier than its recorded departure, which
// arrivee requires. The marquer_ callback runs with m_ held: it must not call envois or marquer,
// which take the same lock. The count includes sends that fail.
int ViscaCompte::emettre(int fd, const sockaddr_in& cible, const std::uint8_t* donnees, std::size_t n) {
    {
        std::lock_guard l(m_);
        envois_.push_back({horloge_reelle(), Octets(donnees, donnees + n), marquer_ ? marquer_() : -1});
    }
    emis_.fetch_add(1);
    return ViscaIPBackend::emettre(fd, cible, donnees, n);
}

void ViscaCompte::marquer(std::function<std::int64_t()> image) {
    std::lock_guard l(m_);
    marquer_ = std::move(image);
}

std::vector<ViscaCompte::Envoi> ViscaCompte::envois() const {
    std::lock_guard l(m_);
    return envois_;
}

// ---- the scene's settings -----------------------------------------------------------------------

vistrel::Json reglages_scene() {
    return vistrel::Json{{"kp", 4.0},         {"ki", 0.0},        {"kd", 0.0},
                         {"reactivite", 1.0}, {"lissage_s", 0.0}, {"zoom_adaptatif", false}};
}

vistrel::Json cadrage_scene() {
    return vistrel::Json{{"morte_largeur", 0.05}, {"morte_forme", 4.0}, {"zoom_auto", false}};
}

std::shared_ptr<vistrel::vision::OutilsVision> outils_scene() {
    auto t = std::make_shared<vistrel::vision::OutilsVision>();
    t->tracker = std::make_shared<vistrel::vision::MultiObjectTracker>("bytetrack", "", "cpu", false, "ecc", 30, false);
    t->selector = std::make_shared<vistrel::control::TargetSelector>(0.7);
    t->controller =
        std::make_shared<vistrel::control::FramingController>(vistrel::Json::object(), vistrel::Json::object());
    return t;
}

std::optional<double> allure_tenue(vistrel::studio::CameraRuntime& rt, int pas_max) {
    const auto c = rt.controller.load();
    if (!c) return std::nullopt;
    const auto r = c->reglages();
    // The error spans 2 across the view, hence twice the fraction of its width: 0.05 becomes 0.1.
    const double zone = 2.0 * r.deadzone_x;  // in error units
    // The controller's output at the edge where the dead zone is entered again, proportional term
    // only. With kp 4, reactivite 1 and a zone of 0.1, it is 0.4 times the remaining fraction,
    // then capped by max_speed.
    const double bord = std::min(r.max_speed, c->pid_pan().kp * r.reactivite * zone *
                                                  (1.0 - vistrel::control::FramingController::ZONE_MORTE_RETOUR));
    const int pas = vistrel::ptz::ViscaIPBackend::_scale(rt.compensate_suivi(bord, 0.0).first, pas_max);
    if (pas < 2) return std::nullopt;
    // Half of the order's speed: 6 steps give the pixels per second of 3. Below 2 steps, the half
    // would be less than one step.
    return pas * Salle::pixels_par_pas() / 2.0;
}

// ---- latency ------------------------------------------------------------------------------------

std::optional<int> sens_drive(const Octets& c) {
    // Bytes 1 to 3 identify a pan-tilt drive and byte 6 is its pan direction. That byte can also
    // be 3, for no pan movement, so callers must not expect just 1 or 2.
    if (c.size() == 9 && c[1] == 0x01 && c[2] == 0x06 && c[3] == 0x01) return c[6];
    return std::nullopt;
}

namespace {

// The arrival of a datagram that left: its own bytes (the header's sequence number tells them apart).
std::optional<double> arrivee(const ViscaCompte::Envoi& e, const std::vector<CameraVisca::Recu>& recus) {
    // A lost datagram never matches, nor does one that arrived before this send.
    const auto d = std::find_if(recus.begin(), recus.end(), [&](const CameraVisca::Recu& r) {
        return !r.perdu && r.arrivee >= e.quand && r.octets == e.octets;
    });
    if (d == recus.end()) return std::nullopt;
    return d->arrivee;
}

}  // namespace

std::vector<std::optional<double>> latences(const std::vector<Saut>& sauts, const std::vector<ViscaCompte::Envoi>& envois,
                                            const std::vector<CameraVisca::Recu>& recus, const CameraVisca& camera) {
    std::vector<std::optional<double>> r;
    for (std::size_t i = 0; i < sauts.size(); ++i) {
        // The next jump's image closes the window; the last jump's window stays open.
        const double fin = i + 1 < sauts.size() ? sauts[i + 1].rendu_a : INFINITY;
        std::optional<double> l;
        for (const auto& e : envois) {
            if (e.quand < sauts[i].rendu_a || e.quand >= fin) continue;
            // An empty optional differs from any direction, so this also skips datagrams that are
            // not drives.
            if (sens_drive(camera.charge(e.octets)) != sauts[i].sens) continue;
            if (sauts[i].image >= 0 && e.image >= 0 && e.image < sauts[i].image) continue;
            // When this drive was lost, the search goes on to the next. For an image drawn at
            // 10.00, a drive lost at 10.03 and another arriving at 10.09 give a delay of 0.09 s.
            if (const auto a = arrivee(e, recus)) {
                l = *a - sauts[i].rendu_a;
                break;
            }
        }
        // Pushed even when empty, so that result i belongs to jump i.
        r.push_back(l);
    }
    return r;
}

std::vector<std::optional<double>> latences_premier_ordre(const std::vector<Saut>& sauts,
                                                          const std::vector<ViscaCompte::Envoi>& envois,
                                                          const std::vector<CameraVisca::Recu>& recus,
                                                          const CameraVisca& camera) {
    std::vector<std::optional<double>> r;
    for (std::size_t i = 0; i < sauts.size(); ++i) {
        const double fin = i + 1 < sauts.size() ? sauts[i + 1].rendu_a : INFINITY;
        std::optional<double> l;
        if (sauts[i].image >= 0) {
            for (const auto& e : envois) {
                if (e.quand < sauts[i].rendu_a || e.quand >= fin) continue;
                // Direction is not compared here, only the presence of a drive. An unknown image,
                // -1, is below any known number and is skipped.
                if (!sens_drive(camera.charge(e.octets)) || e.image < sauts[i].image) continue;
                if (const auto a = arrivee(e, recus)) {
                    l = *a - sauts[i].rendu_a;
                    break;
                }
            }
        }
        r.push_back(l);
    }
    return r;
}

bool retournement(const Saut& saut, const std::vector<CameraVisca::Recu>& recus, const CameraVisca& camera) {
    std::optional<int> sens;
    for (const auto& d : recus) {
        // Stopping here relies on recus being in order of arrival; the last drive seen before the
        // image wins.
        if (d.arrivee >= saut.rendu_a) break;
        if (d.perdu) continue;
        if (const auto s = sens_drive(camera.charge(d.octets))) sens = s;
    }
    // False when no drive had arrived, or when the last one did not turn the camera left or right.
    return sens && (*sens == 1 || *sens == 2) && *sens != saut.sens;
}

// Takes a copy, which it sorts: 30, 10, 20, 40 give a median of (20 + 30) / 2 = 25 and a largest
// of 40.
std::pair<double, double> mediane_et_pire(std::vector<double> v) {
    if (v.empty()) return {0.0, 0.0};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double mediane = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    return {mediane, v.back()};
}

}  // namespace essai
