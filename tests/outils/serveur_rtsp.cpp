// A small RTSP server on 127.0.0.1 for the camera tests: serves a live generated test pattern
// on rtsp://127.0.0.1:PORT/essai. Writes "PRET" on standard error once it listens; stops on
// SIGTERM or SIGINT.
//   serveur_rtsp PORT [CODEC] [LARGEUR HAUTEUR CADENCE] [balle|barre] [SON]
// CODEC: h264 and h265 are tuned for latency (no B-frames, sliced pictures for h264);
// h264b and h265b are the encoders' ordinary settings with B-frames, a keyframe every second.
// "barre" is a white bar on black moving 4 pixels to the left per image, so that a picture
// tells its number; "balle" (the default) is a moving ball.
// SON: "aucun" (the default, picture only); "pcma", a 1 kHz sine at half scale in PCMA 8 kHz mono;
// "opus", the same sine in Opus 48 kHz stereo; "deux", that Opus track then a second, PCMA track
// of a 300 Hz sine.
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

gboolean quitter(gpointer boucle) {
    g_main_loop_quit(static_cast<GMainLoop*>(boucle));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [h264|h265|h264b|h265b] [LARGEUR HAUTEUR CADENCE] [balle|barre]\n",
                     argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    const std::string codec = argc > 2 ? argv[2] : "h264";
    const int largeur = argc > 5 ? std::atoi(argv[3]) : 320;
    const int hauteur = argc > 5 ? std::atoi(argv[4]) : 240;
    const int cadence = argc > 5 ? std::atoi(argv[5]) : 25;
    const std::string motif = argc > 6 ? argv[6] : "balle";
    const std::string son = argc > 7 ? argv[7] : "aucun";

    const std::string dessin = motif == "barre"
                                   ? "pattern=bar foreground-color=0xffffffff background-color=0xff000000 "
                                     "horizontal-speed=4"
                                   : "pattern=ball";
    const std::string source = "videotestsrc is-live=true " + dessin + " ! video/x-raw,format=I420,width=" +
                               std::to_string(largeur) + ",height=" + std::to_string(hauteur) +
                               ",framerate=" + std::to_string(cadence) + "/1 ! ";
    // Tuned for latency, a keyframe every 10 images: a client that joins decodes within 0.4 s
    // at 25 images/s. The ordinary settings, one a second: a client mostly joins mid-group.
    const std::string gop = "10";
    const std::string gop_ordinaire = std::to_string(cadence);
    std::string encodage;
    if (codec == "h265") {
        encodage = "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=" + gop +
                   " ! rtph265pay name=pay0 pt=96 config-interval=1";
    } else if (codec == "h265b") {
        encodage = "x265enc speed-preset=ultrafast option-string=bframes=3 key-int-max=" + gop_ordinaire +
                   " ! rtph265pay name=pay0 pt=96 config-interval=1";
    } else if (codec == "h264b") {
        // A short look-ahead, or the first picture comes after the client's opening bound.
        encodage = "x264enc bframes=3 rc-lookahead=10 key-int-max=" + gop_ordinaire + " ! rtph264pay name=pay0 pt=96 config-interval=1";
    } else {
        encodage = "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=" + gop +
                   " ! rtph264pay name=pay0 pt=96 config-interval=1";
    }
    auto sinus = [](int frequence, int taux, int canaux) {
        return " audiotestsrc is-live=true wave=sine volume=0.5 samplesperbuffer=" + std::to_string(taux / 50) +
               " freq=" + std::to_string(frequence) + " ! audio/x-raw,format=S16LE,layout=interleaved,rate=" +
               std::to_string(taux) + ",channels=" + std::to_string(canaux) + " ! ";
    };
    const std::string pcma = sinus(1000, 8000, 1) + "alawenc ! rtppcmapay name=pay1 pt=8";
    const std::string opus = sinus(1000, 48000, 2) + "opusenc ! rtpopuspay name=pay1 pt=97";
    std::string pistes_son;
    if (son == "pcma") pistes_son = pcma;
    else if (son == "opus") pistes_son = opus;
    else if (son == "deux") pistes_son = opus + sinus(300, 8000, 1) + "alawenc ! rtppcmapay name=pay2 pt=8";
    const std::string lancement = "( " + source + encodage + pistes_son + " )";

    GMainLoop* boucle = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* serveur = gst_rtsp_server_new();
    gst_rtsp_server_set_address(serveur, "127.0.0.1");
    gst_rtsp_server_set_service(serveur, port.c_str());
    GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(serveur);
    GstRTSPMediaFactory* fabrique = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(fabrique, lancement.c_str());
    gst_rtsp_media_factory_set_shared(fabrique, TRUE);
    gst_rtsp_mount_points_add_factory(points, "/essai", fabrique);
    g_object_unref(points);

    if (gst_rtsp_server_attach(serveur, nullptr) == 0) {
        std::fprintf(stderr, "ECHEC port %s\n", port.c_str());
        return 1;
    }
    g_unix_signal_add(SIGTERM, quitter, boucle);
    g_unix_signal_add(SIGINT, quitter, boucle);
    std::fprintf(stderr, "PRET %s\n", port.c_str());
    std::fflush(stderr);
    g_main_loop_run(boucle);
    g_object_unref(serveur);
    g_main_loop_unref(boucle);
    return 0;
}
