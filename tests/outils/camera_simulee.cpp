// The simulated ONVIF camera as a process of its own, for the page tests: motors that integrate
// ContinuousMove, AbsoluteMove and Stop into a position (GetStatus reads it), four image settings
// with their bounds (GetImagingSettings, GetOptions, SetImagingSettings), and an RTSP picture of
// a generated room seen from that position, so that the picture turns with the pan, tilts and zooms.
//   camera_simulee [--port N] [--rtsp-port N] [--taille 320x180] [--cadence 25]
//                  [--fov 60] [--zoom-ratio 10] [--personne AZIMUT_DEG] [--va-et-vient AMPLITUDE_DEG,PERIODE_S]
//                  [--espace] [--relais PORT]
// Ports default to free ones of 127.0.0.1. Login: admin / secret. When ready it writes one line
// of JSON on stdout:
//   {"pret":true,"hote":"127.0.0.1","port":P,"device_service":"http://…/onvif/device_service",
//    "rtsp":"rtsp://127.0.0.1:R/essai","username":"admin","password":"secret",
//    "ptz":{…the engine's ptz section for this camera…},"position":{…}}
// A book camera whose url is the "rtsp" address, role "ptz", gets its motors from the engine's
// ptz section: put the "ptz" member there as it is.
// Then one line {"position":{"pan":…,"tilt":…,"zoom":…,"pan_deg":…,"tilt_deg":…},"bouge":true|false}
// each time the position changed (checked ten times a second), and one with "bouge":false when it
// stops. Pan and tilt are the ONVIF values in [-1, 1], zoom in [0, 1]; degrees as the engine's
// default travels read them (340° of pan, 120° of tilt). Lines read on stdin: "position" (one
// position line now), "personne AZIMUT_DEG" (a green person stands there, the colour the tests'
// detection model sees), "personne aucune", "marche AZIMUT_DEG VITESSE_DEG_S" (the person walks
// there from where it stands at that speed), "imagerie aucune" and "imagerie" (its image settings
// service taken away and given back), "tenir OPERATION" and "lacher OPERATION" (requests of that
// ONVIF operation, GetStatus say, left unanswered until let go). It stops when stdin closes, or
// on SIGTERM or SIGINT.
// --espace: the camera lives at 10.77.0.64 in a network namespace of its own, joined by a veth
// pair to a second one where the engine runs at 10.77.0.1; there it answers WS-Discovery probes,
// ONVIF on port 2000 (the engine's default; requests without a login are served too, as a
// discovery makes them) and RTSP on 554. The ready line adds "espace", the
// path of the engine side's namespace: start the engine with `nsenter --net=PATH -- TessarineEngine …`.
// --relais PORT (with --espace): 127.0.0.1:PORT of the test's own network is relayed to
// 127.0.0.1:PORT of the engine's side, so the browser reaches an engine listening there. Exit
// code 3 with {"refus":"…"} when the system refuses the namespaces.
#include <fcntl.h>
#include <glib-unix.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pairs/camera_onvif.hpp"
#include "pairs/camera_ws.hpp"
#include "pairs/espace_reseau.hpp"
#include "pairs/ports.hpp"
#include "vistrel/commun/json.hpp"

namespace {

using vistrel::Json;
constexpr double RAD = std::numbers::pi / 180.0;
// The engine's default travels: 340° of pan and 120° of tilt over [-1, 1].
constexpr double DEG_PAN = 170.0, DEG_TILT = 60.0;
constexpr const char* IP_CAMERA = "10.77.0.64";

struct Options {
    int port = 0;
    int port_rtsp = 0;
    int largeur = 320, hauteur = 180, cadence = 25;
    double fov = 60.0, zoom_ratio = 10.0;
    std::optional<double> personne;
    double amplitude = 0.0, periode = 0.0;
    bool espace = false;
    int relais = 0;
};

double secondes() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex sortie_m;
void ecrire_ligne(const Json& j) {
    std::lock_guard l(sortie_m);
    std::cout << j.dump() << std::endl;
}

// ---- the room ---------------------------------------------------------------------------------------

// An equirectangular panorama of a grey room (8 pixels per degree): smooth blotches, a dark mark
// every 10° of azimuth, the horizon, and a few red and blue panels. Nothing in it is green.
class Salle {
public:
    static constexpr double PX_DEG = 8.0;

    Salle() {
        const int l = static_cast<int>(360 * PX_DEG), h = static_cast<int>(180 * PX_DEG);
        cv::Mat grain(h / 24 + 1, l / 24 + 1, CV_8UC1);
        cv::RNG alea(33);
        alea.fill(grain, cv::RNG::UNIFORM, 50, 190);
        cv::Mat gris;
        cv::resize(grain, gris, cv::Size(l, h), 0, 0, cv::INTER_CUBIC);
        cv::cvtColor(gris, fond_, cv::COLOR_GRAY2BGR);
        for (int az = -180; az < 180; az += 10) {
            const int x = colonne(az);
            cv::line(fond_, {x, 0}, {x, h - 1}, cv::Scalar(20, 20, 20), az % 90 == 0 ? 5 : 2);
        }
        cv::line(fond_, {0, ligne(0)}, {l - 1, ligne(0)}, cv::Scalar(230, 230, 230), 2);
        for (int az = -170; az < 180; az += 40) {
            const cv::Scalar couleur = (az / 40) % 2 ? cv::Scalar(200, 60, 40) : cv::Scalar(40, 40, 210);
            cv::rectangle(fond_, cv::Rect(colonne(az + 12), ligne(14), static_cast<int>(8 * PX_DEG),
                                          static_cast<int>(6 * PX_DEG)),
                          couleur, cv::FILLED);
        }
    }

    void placer(std::optional<double> azimut) {
        std::lock_guard l(m_);
        personne_ = azimut;
        marche_.reset();
    }
    // The person walks from where it stands to `azimut` at `vitesse` degrees a second, as a
    // tracker sees a person move: from picture to picture, never in one jump.
    void marcher(double azimut, double vitesse) {
        std::lock_guard l(m_);
        if (!personne_) return;
        personne_ = position_marche();
        marche_ = Marche{*personne_, azimut, std::abs(vitesse), secondes()};
    }
    void va_et_vient(double amplitude, double periode) {
        std::lock_guard l(m_);
        amplitude_ = amplitude;
        periode_ = periode;
    }
    std::optional<double> personne(double t) const {
        std::lock_guard l(m_);
        if (!personne_) return std::nullopt;
        const double ici = position_marche();
        if (periode_ <= 0) return ici;
        return ici + amplitude_ * std::sin(2 * std::numbers::pi * t / periode_);
    }

    // The view of a pinhole camera on a pan-tilt head: pan turns right, tilt up, `hfov` across.
    void rendre(cv::Mat& vue, double pan_deg, double tilt_deg, double hfov, double t) const {
        const auto p = personne(t);
        const double f = vue.cols / 2.0 / std::tan(hfov / 2.0 * RAD);
        const double cp = std::cos(pan_deg * RAD), sp = std::sin(pan_deg * RAD);
        const double ct = std::cos(tilt_deg * RAD), st = std::sin(tilt_deg * RAD);
        for (int v = 0; v < vue.rows; ++v) {
            auto* ligne_vue = vue.ptr<cv::Vec3b>(v);
            const double y = -(v + 0.5 - vue.rows / 2.0);
            for (int u = 0; u < vue.cols; ++u) {
                const double x = u + 0.5 - vue.cols / 2.0;
                const double y1 = y * ct + f * st, z1 = -y * st + f * ct;
                const double x2 = x * cp + z1 * sp, z2 = -x * sp + z1 * cp;
                const double az = std::atan2(x2, z2) / RAD;
                const double el = std::atan2(y1, std::hypot(x2, z2)) / RAD;
                // The person: 6° wide, from 16° below the horizon to 6° above it.
                if (p && std::abs(az - *p) < 3.0 && el > -16.0 && el < 6.0) {
                    ligne_vue[u] = cv::Vec3b(0, 255, 0);
                    continue;
                }
                ligne_vue[u] = fond_.at<cv::Vec3b>(std::clamp(ligne(el), 0, fond_.rows - 1),
                                                   std::clamp(colonne(az), 0, fond_.cols - 1));
            }
        }
    }

private:
    static int colonne(double az) { return static_cast<int>(std::lround((az + 180.0) * PX_DEG)) % (360 * 8); }
    static int ligne(double el) { return static_cast<int>(std::lround((90.0 - el) * PX_DEG)); }

    struct Marche {
        double depart, arrivee, vitesse, debut;
    };
    // Where the person stands now, under m_.
    double position_marche() const {
        if (!marche_) return personne_.value_or(0.0);
        const double course = marche_->arrivee - marche_->depart;
        const double fait = marche_->vitesse * (secondes() - marche_->debut);
        if (fait >= std::abs(course)) return marche_->arrivee;
        return marche_->depart + std::copysign(fait, course);
    }

    cv::Mat fond_;
    mutable std::mutex m_;
    std::optional<double> personne_;
    std::optional<Marche> marche_;
    double amplitude_ = 0.0, periode_ = 0.0;
};

// ---- the picture --------------------------------------------------------------------------------------

struct Image {
    essai::CameraOnvif* camera = nullptr;
    Salle* salle = nullptr;
    Options o;
    double debut = 0.0;
    // Every media made, each held until its streaming threads are stopped at the end.
    std::mutex m;
    std::vector<GstRTSPMedia*> medias;

    double hfov(double zoom) const {
        if (o.zoom_ratio <= 1.0) return o.fov;
        return 2.0 * std::atan(std::tan(o.fov / 2.0 * RAD) / std::pow(o.zoom_ratio, zoom)) / RAD;
    }
};

struct Flux {
    Image* image = nullptr;
    GstClockTime quand = 0;
};

// A stream's state is made on the server's thread, used on streaming threads, freed on the main
// thread; the buffers one streaming thread fills may be memory GStreamer recycled from another's.
// GStreamer's own hand-overs are unseen by ThreadSanitizer, this lock is seen.
std::mutex flux_verrou;

void besoin(GstElement* source, guint, Flux* flux) {
    GstBuffer* tampon = nullptr;
    {
        std::lock_guard l(flux_verrou);
        const Image& im = *flux->image;
        const auto pos = im.camera->position();
        cv::Mat vue(im.o.hauteur, im.o.largeur, CV_8UC3);
        im.salle->rendre(vue, pos[0] * DEG_PAN, pos[1] * DEG_TILT, im.hfov(pos[2]), secondes() - im.debut);
        const gsize taille = vue.total() * vue.elemSize();
        tampon = gst_buffer_new_allocate(nullptr, taille, nullptr);
        gst_buffer_fill(tampon, 0, vue.data, taille);
        GST_BUFFER_PTS(tampon) = flux->quand;
        GST_BUFFER_DURATION(tampon) = gst_util_uint64_scale_int(1, GST_SECOND, im.o.cadence);
        flux->quand += GST_BUFFER_DURATION(tampon);
    }
    GstFlowReturn r;
    g_signal_emit_by_name(source, "push-buffer", tampon, &r);
    gst_buffer_unref(tampon);
}

void configurer(GstRTSPMediaFactory*, GstRTSPMedia* media, Image* image) {
    GstElement* tout = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(tout), "salle");
    gst_util_set_object_arg(G_OBJECT(source), "format", "time");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                                        image->o.largeur, "height", G_TYPE_INT, image->o.hauteur, "framerate",
                                        GST_TYPE_FRACTION, image->o.cadence, 1, nullptr);
    g_object_set(G_OBJECT(source), "caps", caps, nullptr);
    gst_caps_unref(caps);
    Flux* flux = nullptr;
    {
        std::lock_guard l(flux_verrou);
        flux = new Flux{image, 0};
    }
    g_object_set_data_full(G_OBJECT(media), "flux", flux, [](gpointer p) {
        std::lock_guard l(flux_verrou);
        delete static_cast<Flux*>(p);
    });
    g_signal_connect(source, "need-data", G_CALLBACK(besoin), flux);
    gst_object_unref(source);
    gst_object_unref(tout);
    std::lock_guard l(image->m);
    image->medias.push_back(GST_RTSP_MEDIA(g_object_ref(media)));
}

// The RTSP server on its own main loop, made on the calling thread (so inside the namespace it
// runs in). RTP goes inside the RTSP connection only: no UDP socket is ever opened.
class ServeurImage {
public:
    ServeurImage(Image& image, const std::string& hote, int port) : image_(image) {
        contexte_ = g_main_context_new();
        boucle_ = g_main_loop_new(contexte_, FALSE);
        serveur_ = gst_rtsp_server_new();
        gst_rtsp_server_set_address(serveur_, hote.c_str());
        gst_rtsp_server_set_service(serveur_, std::to_string(port).c_str());
        GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(serveur_);
        GstRTSPMediaFactory* fabrique = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(
            fabrique, "( appsrc name=salle ! videoconvert ! video/x-raw,format=I420 ! "
                      "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=10 ! "
                      "rtph264pay name=pay0 pt=96 config-interval=1 )");
        gst_rtsp_media_factory_set_shared(fabrique, TRUE);
        gst_rtsp_media_factory_set_protocols(fabrique, GST_RTSP_LOWER_TRANS_TCP);
        g_signal_connect(fabrique, "media-configure", G_CALLBACK(configurer), &image);
        gst_rtsp_mount_points_add_factory(points, "/essai", fabrique);
        g_object_unref(points);
        if (gst_rtsp_server_attach(serveur_, contexte_) == 0)
            throw std::runtime_error("serveur RTSP impossible sur " + hote + ":" + std::to_string(port));
        port_ = gst_rtsp_server_get_bound_port(serveur_);
        fil_ = std::thread([this] {
            g_main_context_push_thread_default(contexte_);
            g_main_loop_run(boucle_);
            g_main_context_pop_thread_default(contexte_);
        });
    }
    ~ServeurImage() {
        // Quit from inside the loop: a quit called before its thread entered the loop would be
        // lost, and the join below would wait for ever (a stop right after the start).
        GSource* fin = g_idle_source_new();
        g_source_set_callback(
            fin,
            [](gpointer boucle) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(boucle));
                return G_SOURCE_REMOVE;
            },
            boucle_, nullptr);
        g_source_attach(fin, contexte_);
        g_source_unref(fin);
        if (fil_.joinable()) fil_.join();
        // No media is made any more: each one's pipeline goes down, its streaming threads (those
        // that draw the picture) joined, before what they draw goes.
        std::vector<GstRTSPMedia*> medias;
        {
            std::lock_guard l(image_.m);
            medias.swap(image_.medias);
        }
        for (GstRTSPMedia* media : medias) {
            gst_rtsp_media_unprepare(media);
            g_object_unref(media);
        }
        g_object_unref(serveur_);
        g_main_loop_unref(boucle_);
        g_main_context_unref(contexte_);
    }
    int port() const { return port_; }

private:
    Image& image_;
    GMainContext* contexte_ = nullptr;
    GMainLoop* boucle_ = nullptr;
    GstRTSPServer* serveur_ = nullptr;
    int port_ = 0;
    std::thread fil_;
};

// ---- the image settings --------------------------------------------------------------------------------

// The smallest imaging service a camera offers: four scalars in [0, 100], read with their bounds
// and written back; a value outside its bounds is refused as a camera refuses it (a Sender fault,
// ter:InvalidArgVal/ter:SettingsInvalid), the settings left as they were. "imagerie aucune" on
// stdin takes the service away (the camera then answers ActionNotSupported), "imagerie" gives it back.
class Imagerie {
public:
    explicit Imagerie(essai::CameraOnvif& camera) {
        camera.ajouter_operation("GetImagingSettings", [this](const essai::RequeteOnvif&) { return lire(); });
        camera.ajouter_operation("GetOptions", [this](const essai::RequeteOnvif&) { return options(); });
        camera.ajouter_operation("SetImagingSettings", [this](const essai::RequeteOnvif& r) { return ecrire(r.corps); });
    }
    void offrir(bool oui) { offert_.store(oui); }

private:
    static constexpr double MIN = 0.0, MAX = 100.0;
    static constexpr const char* NOMS[4] = {"Brightness", "Contrast", "ColorSaturation", "Sharpness"};

    static essai::ReponseOnvif absent() {
        return {500, essai::corps_faute("Optional Action Not Implemented", "SOAP-ENV:Receiver", "ter:ActionNotSupported")};
    }
    essai::ReponseOnvif lire() {
        if (!offert_.load()) return absent();
        std::lock_guard l(m_);
        std::string corps;
        for (int i = 0; i < 4; ++i) corps += std::string("<tt:") + NOMS[i] + ">" + nombre(valeurs_[i]) + "</tt:" + NOMS[i] + ">";
        return {200, "<timg:GetImagingSettingsResponse><timg:ImagingSettings>" + corps +
                         "<tt:Focus><tt:AutoFocusMode>AUTO</tt:AutoFocusMode></tt:Focus>"
                         "</timg:ImagingSettings></timg:GetImagingSettingsResponse>"};
    }
    essai::ReponseOnvif options() const {
        if (!offert_.load()) return absent();
        std::string corps;
        for (const char* n : NOMS)
            corps += std::string("<tt:") + n + "><tt:Min>" + nombre(MIN) + "</tt:Min><tt:Max>" + nombre(MAX) + "</tt:Max></tt:" + n + ">";
        return {200, "<timg:GetOptionsResponse><timg:ImagingOptions>" + corps +
                         "<tt:Focus><tt:AutoFocusModes>AUTO</tt:AutoFocusModes><tt:AutoFocusModes>MANUAL</tt:AutoFocusModes>"
                         "</tt:Focus></timg:ImagingOptions></timg:GetOptionsResponse>"};
    }
    essai::ReponseOnvif ecrire(const std::string& corps) {
        if (!offert_.load()) return absent();
        double nouvelles[4];
        {
            std::lock_guard l(m_);
            std::copy(std::begin(valeurs_), std::end(valeurs_), std::begin(nouvelles));
        }
        for (int i = 0; i < 4; ++i) {
            const auto debut = corps.find(std::string(NOMS[i]) + ">");
            if (debut == std::string::npos) continue;
            const auto chiffres = debut + std::strlen(NOMS[i]) + 1;
            double v = 0.0;
            try {
                v = std::stod(corps.substr(chiffres, corps.find('<', chiffres) - chiffres));
            } catch (const std::exception&) {
                v = std::nan("");
            }
            if (!(v >= MIN && v <= MAX))
                return {400, essai::corps_faute("Settings value out of range", "SOAP-ENV:Sender", "ter:InvalidArgVal")};
            nouvelles[i] = v;
        }
        std::lock_guard l(m_);
        std::copy(std::begin(nouvelles), std::end(nouvelles), std::begin(valeurs_));
        return {200, "<timg:SetImagingSettingsResponse/>"};
    }
    static std::string nombre(double v) {
        char t[32];
        std::snprintf(t, sizeof t, "%g", v);
        return t;
    }

    std::atomic<bool> offert_{true};
    std::mutex m_;
    double valeurs_[4] = {50, 50, 50, 50};
};

// ---- the relay into the engine's namespace ------------------------------------------------------------

class Relais {
public:
    Relais(essai::EspaceReseau& moteur, int port) : moteur_(moteur), port_(port) {
        int p = port;
        ecoute_ = essai::ecouter_local(p);
        if (ecoute_ < 0) throw std::runtime_error("relais impossible sur 127.0.0.1:" + std::to_string(port));
        fil_ = std::thread([this] { accepter(); });
    }
    ~Relais() {
        fin_.store(true);
        if (fil_.joinable()) fil_.join();
        ::close(ecoute_);
        std::lock_guard l(m_);
        for (auto& t : paires_)
            if (t.joinable()) t.join();
    }

private:
    void accepter() {
        while (!fin_.load()) {
            pollfd p{ecoute_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The socket is made inside the engine's namespace; its connection stays there.
            int moteur = -1;
            moteur_.executer([&] {
                moteur = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<std::uint16_t>(port_));
                if (moteur >= 0 && ::connect(moteur, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(moteur);
                    moteur = -1;
                }
            });
            if (moteur < 0) {
                ::close(client);
                continue;
            }
            std::lock_guard l(m_);
            paires_.emplace_back([this, client, moteur] { pomper(client, moteur); });
        }
    }
    void pomper(int a, int b) {
        char tampon[65536];
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!fin_.load()) {
            if (::poll(p, 2, 100) < 0) break;
            bool fini = false;
            for (int i = 0; i < 2 && !fini; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(p[i].fd, tampon, sizeof tampon, 0);
                if (n <= 0) {
                    fini = true;
                    break;
                }
                for (ssize_t fait = 0; fait < n;) {
                    const ssize_t e = ::send(p[1 - i].fd, tampon + fait, static_cast<std::size_t>(n - fait), MSG_NOSIGNAL);
                    if (e <= 0) {
                        fini = true;
                        break;
                    }
                    fait += e;
                }
            }
            if (fini) break;
        }
        ::close(a);
        ::close(b);
    }

    essai::EspaceReseau& moteur_;
    const int port_;
    int ecoute_ = -1;
    std::atomic<bool> fin_{false};
    std::thread fil_;
    std::mutex m_;
    std::vector<std::thread> paires_;
};

// ---- the process ------------------------------------------------------------------------------------

Json position(const std::vector<double>& p) {
    return Json{{"pan", p[0]}, {"tilt", p[1]}, {"zoom", p[2]}, {"pan_deg", p[0] * DEG_PAN}, {"tilt_deg", p[1] * DEG_TILT}};
}

struct Etat {
    essai::CameraOnvif* camera = nullptr;
    Salle* salle = nullptr;
    Imagerie* imagerie = nullptr;
    GMainLoop* boucle = nullptr;
    std::vector<double> derniere;
    bool bouge = false;
    std::string entree;
};

gboolean surveiller(gpointer donnees) {
    auto& e = *static_cast<Etat*>(donnees);
    const auto p = e.camera->position();
    bool change = false;
    for (int i = 0; i < 3; ++i) change = change || std::abs(p[i] - e.derniere[i]) > 1e-6;
    if (change || e.bouge) {
        e.bouge = change;
        ecrire_ligne(Json{{"position", position(p)}, {"bouge", change}});
    }
    e.derniere = p;
    return G_SOURCE_CONTINUE;
}

gboolean lire_entree(gint fd, GIOCondition, gpointer donnees) {
    auto& e = *static_cast<Etat*>(donnees);
    char tampon[1024];
    const ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n <= 0) {
        g_main_loop_quit(e.boucle);
        return G_SOURCE_REMOVE;
    }
    e.entree.append(tampon, static_cast<std::size_t>(n));
    for (std::size_t fin; (fin = e.entree.find('\n')) != std::string::npos;) {
        const std::string ligne = e.entree.substr(0, fin);
        e.entree.erase(0, fin + 1);
        if (ligne == "position") {
            ecrire_ligne(Json{{"position", position(e.camera->position())}, {"bouge", e.bouge}});
        } else if (ligne == "imagerie" || ligne == "imagerie aucune") {
            e.imagerie->offrir(ligne == "imagerie");
        } else if (ligne.rfind("tenir ", 0) == 0 || ligne.rfind("lacher ", 0) == 0) {
            const bool tenir = ligne[0] == 't';
            e.camera->tenir(ligne.substr(tenir ? 6 : 7), tenir);
        } else if (ligne == "personne aucune") {
            e.salle->placer(std::nullopt);
        } else if (ligne.rfind("marche ", 0) == 0) {
            try {
                std::size_t fin_azimut = 0;
                const std::string reste = ligne.substr(7);
                const double azimut = std::stod(reste, &fin_azimut);
                e.salle->marcher(azimut, std::stod(reste.substr(fin_azimut)));
            } catch (const std::exception&) {
                std::cerr << "marche illisible : " << ligne << "\n";
            }
        } else if (ligne.rfind("personne ", 0) == 0) {
            try {
                e.salle->placer(std::stod(ligne.substr(9)));
            } catch (const std::exception&) {
                std::cerr << "azimut illisible : " << ligne << "\n";
            }
        } else if (!ligne.empty()) {
            std::cerr << "ligne inconnue : " << ligne << "\n";
        }
    }
    return G_SOURCE_CONTINUE;
}

gboolean quitter(gpointer boucle) {
    g_main_loop_quit(static_cast<GMainLoop*>(boucle));
    return G_SOURCE_REMOVE;
}

Options lire_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto suivant = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " : valeur manquante");
            return argv[++i];
        };
        if (a == "--port") o.port = std::stoi(suivant());
        else if (a == "--rtsp-port") o.port_rtsp = std::stoi(suivant());
        else if (a == "--cadence") o.cadence = std::stoi(suivant());
        else if (a == "--fov") o.fov = std::stod(suivant());
        else if (a == "--zoom-ratio") o.zoom_ratio = std::stod(suivant());
        else if (a == "--personne") o.personne = std::stod(suivant());
        else if (a == "--espace") o.espace = true;
        else if (a == "--relais") o.relais = std::stoi(suivant());
        else if (a == "--taille") {
            const std::string t = suivant();
            const auto x = t.find('x');
            if (x == std::string::npos) throw std::runtime_error("--taille LARGEURxHAUTEUR");
            o.largeur = std::stoi(t.substr(0, x));
            o.hauteur = std::stoi(t.substr(x + 1));
        } else if (a == "--va-et-vient") {
            const std::string t = suivant();
            const auto v = t.find(',');
            if (v == std::string::npos) throw std::runtime_error("--va-et-vient AMPLITUDE,PERIODE");
            o.amplitude = std::stod(t.substr(0, v));
            o.periode = std::stod(t.substr(v + 1));
        } else {
            throw std::runtime_error("option inconnue : " + a);
        }
    }
    if (o.relais && !o.espace) throw std::runtime_error("--relais va avec --espace");
    if (o.largeur < 16 || o.hauteur < 16 || o.largeur % 2 || o.hauteur % 2 || o.cadence < 1)
        throw std::runtime_error("taille ou cadence invalide");
    return o;
}

int servir(const Options& o) {
    Salle salle;
    salle.placer(o.personne);
    salle.va_et_vient(o.amplitude, o.periode);
    std::unique_ptr<essai::ReseauEssai> reseau;
    if (o.espace) {
        reseau = std::make_unique<essai::ReseauEssai>(std::vector<std::string>{IP_CAMERA});
        if (reseau->refus()) {
            ecrire_ligne(Json{{"refus", *reseau->refus()}});
            return 3;
        }
    }
    const std::string hote = o.espace ? IP_CAMERA : "127.0.0.1";
    std::unique_ptr<essai::CameraOnvif> camera;
    std::unique_ptr<essai::CameraWs> ws;
    std::unique_ptr<Imagerie> imagerie;
    std::unique_ptr<ServeurImage> serveur;
    Image image;
    image.salle = &salle;
    image.o = o;
    image.debut = secondes();
    // Everything that listens is made on the namespace's thread when there is one.
    auto construire = [&] {
        camera = std::make_unique<essai::CameraOnvif>("admin", "secret", hote, o.port ? o.port : o.espace ? 2000 : 0);
        image.camera = camera.get();
        imagerie = std::make_unique<Imagerie>(*camera);
        int rtsp = o.port_rtsp ? o.port_rtsp : o.espace ? 554 : 0;
        serveur = std::make_unique<ServeurImage>(image, hote, rtsp);
        rtsp = serveur->port();
        camera->flux("Profile_1", "rtsp://" + hote + ":" + std::to_string(rtsp) + "/essai");
        if (o.espace) {
            // A discovery resolves the picture's address without a login.
            camera->anonyme(true);
            const std::string xaddr = camera->adresse();
            ws = std::make_unique<essai::CameraWs>(hote, [xaddr](int n, const std::string& id) -> std::optional<std::string> {
                if (n > 0) return std::nullopt;
                return essai::CameraWs::probe_matches(
                    0, id, xaddr, "onvif://www.onvif.org/type/ptz onvif://www.onvif.org/name/Camera_simulee");
            });
        }
    };
    if (reseau) reseau->appareils.executer(construire);
    else construire();
    std::unique_ptr<Relais> relais;
    if (o.relais) relais = std::make_unique<Relais>(reseau->moteur, o.relais);

    const std::string rtsp = "rtsp://" + hote + ":" + std::to_string(serveur->port()) + "/essai";
    Json pret{{"pret", true},
              {"hote", hote},
              {"port", camera->port()},
              {"device_service", camera->adresse()},
              {"rtsp", rtsp},
              {"username", "admin"},
              {"password", "secret"},
              {"ptz",
               {{"backend", "onvif"},
                {"host", hote},
                {"port", camera->port()},
                {"username", "admin"},
                {"password", "secret"},
                {"fov_wide_deg", o.fov},
                {"zoom_ratio", o.zoom_ratio}}},
              {"position", position(camera->position())}};
    if (reseau) {
        pret["espace"] = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(reseau->moteur.tid()) + "/ns/net";
        pret["ip_moteur"] = essai::IP_MOTEUR;
        if (o.relais) pret["relais"] = o.relais;
    }

    GMainLoop* boucle = g_main_loop_new(nullptr, FALSE);
    Etat etat{camera.get(), &salle, imagerie.get(), boucle, camera->position(), false, {}};
    g_unix_signal_add(SIGTERM, quitter, boucle);
    g_unix_signal_add(SIGINT, quitter, boucle);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), lire_entree, &etat);
    g_timeout_add(100, surveiller, &etat);
    ecrire_ligne(pret);
    g_main_loop_run(boucle);
    // Every thread of ours is joined: the picture's streaming threads before the camera and the
    // room they draw, the camera's before the image settings it serves, the namespaces' last.
    relais.reset();
    serveur.reset();
    ws.reset();
    camera.reset();
    imagerie.reset();
    reseau.reset();
    g_main_loop_unref(boucle);
    std::fflush(stdout);
    std::cout.flush();
    // The libraries' own idle threads (GLib's, GStreamer's pools) end with the process, with no
    // exit handler run beside them.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    try {
        return servir(lire_options(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "camera_simulee : " << e.what() << "\n";
        return 2;
    }
}
