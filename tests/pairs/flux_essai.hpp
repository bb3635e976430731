#pragma once
// What the tests of the control-room loop and the preview encoders share: a bounded wait for
// another thread, a clip made by FFmpeg's own encoder, and FFmpeg's probe of a fragmented MP4.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pairs/borne.hpp"
#include "vistrel/commun/processus.hpp"

namespace essai {

// Waits (real time, bounded) until the condition holds: synchronisation with a thread, never a
// time rule.
template <typename F>
bool attendre(F&& condition, double delai_s = BORNE_S) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (std::chrono::steady_clock::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A test pattern clip of `secondes` at 30 images per second, in MPEG-4 Part 2 (no H.264 of its
// own: its camera needs an encoder for the interface). The ffmpeg tool's error text when it fails.
inline std::string clip_mpeg4(const std::string& chemin, int largeur, int hauteur, int secondes = 2) {
    const auto r = vistrel::executer_commande(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=" + std::to_string(largeur) + "x" + std::to_string(hauteur) + ":rate=30", "-t",
         std::to_string(secondes), "-c:v", "mpeg4", "-q:v", "5", chemin},
        60.0);
    return r.code == 0 ? std::string() : r.erreurs;
}

// "codec,width,height,frames\n" of the first video stream of `mp4`, as FFmpeg's probe reads it
// after writing it to `chemin`.
inline std::string sonder_mp4(const std::string& chemin, const std::string& mp4) {
    std::ofstream(chemin, std::ios::binary) << mp4;
    const auto r = vistrel::executer_commande({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                               "-of", "csv=p=0", chemin},
                                              30.0);
    return r.sortie.empty() ? r.erreurs : r.sortie;
}

}  // namespace essai
