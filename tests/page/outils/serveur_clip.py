#!/usr/bin/python3
# A clip file served over RTSP on 127.0.0.1, paced as live: rtsp://127.0.0.1:PORT/clip carries
# the clip's H.264 as it is and its sound in Opus, one shared pipeline for every client (the
# engine's picture and its sound connection see the same timeline). Writes "PRET" on standard
# error once it listens; stops on SIGTERM or SIGINT.
#   serveur_clip.py PORT CLIP.mp4
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print("usage: serveur_clip.py PORT CLIP.mp4", file=sys.stderr)
        return 2
    Gst.init(None)
    port, clip = sys.argv[1], sys.argv[2]
    lancement = (
        "( filesrc location=\"" + clip.replace("\"", "") + "\" ! qtdemux name=d "
        "d.video_0 ! queue ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=1 "
        "d.audio_0 ! queue ! decodebin ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
        "opusenc ! rtpopuspay name=pay1 pt=97 )"
    )
    serveur = GstRtspServer.RTSPServer()
    serveur.set_address("127.0.0.1")
    serveur.set_service(port)
    fabrique = GstRtspServer.RTSPMediaFactory()
    fabrique.set_launch(lancement)
    fabrique.set_shared(True)
    serveur.get_mount_points().add_factory("/clip", fabrique)
    if serveur.attach(None) == 0:
        print("ECHEC port " + port, file=sys.stderr, flush=True)
        return 1
    boucle = GLib.MainLoop()
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, boucle.quit)
    print("PRET " + port, file=sys.stderr, flush=True)
    boucle.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
