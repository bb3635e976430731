// The MP4 recording as a user finds it on disk: after a clean stop, and after the engine was
// killed while it wrote.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "output/paquets_essai.hpp"
#include "pairs/dossier_temporaire.hpp"
#include "pairs/enfant.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/output/rtmp.hpp"

using namespace vistrel;
using namespace vistrel::output;
namespace fs = std::filesystem;

namespace {

const fs::path OUTILS = VISTREL_TEST_TOOLS_DIR;

// The container's duration as ffprobe reads it; -1 when it cannot read the file.
double duree(const std::string& chemin) {
    const auto r = executer_commande(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", chemin}, 60.0);
    if (r.code != 0 || r.sortie.empty()) return -1.0;
    char* fin = nullptr;
    const double d = std::strtod(r.sortie.c_str(), &fin);
    // When strtod finds no number, as in "N/A", it leaves `fin` at the start of the text; that
    // case gives -1, so it can't pass for a duration of 0.
    return fin == r.sortie.c_str() ? -1.0 : d;
}

// Whether the file holds an MP4 box of that type at its top level.
bool boite(const std::string& chemin, const std::string& type) {
    std::ifstream f(chemin, std::ios::binary);
    // Walks from header to header without reading the contents. A missing file, the end of the
    // file or a jump past it all end in a failed 8-byte read, hence false.
    for (;;) {
        unsigned char t[8];
        if (!f.read(reinterpret_cast<char*>(t), 8)) return false;
        // Sizes are big-endian and count the header: 00 00 00 20 is 32, so 24 bytes remain to
        // skip. The top byte is widened first because shifting 0x80 or more by 24 would overflow
        // an int.
        std::uint64_t taille = (std::uint64_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
        if (std::string(reinterpret_cast<char*>(t) + 4, 4) == type) return true;
        // A size of 1 means the real one follows the type as 64 bits, which makes the header 16
        // bytes long.
        if (taille == 1) {
            unsigned char g[8];
            if (!f.read(reinterpret_cast<char*>(g), 8)) return false;
            taille = 0;
            for (unsigned char c : g) taille = (taille << 8) | c;
            f.seekg(static_cast<std::streamoff>(taille) - 16, std::ios::cur);
        } else {
            // Size 0 means the box runs to the end of the file, so no other follows. Going on
            // would seek back 8 bytes and read the same header forever.
            if (taille < 8) return false;
            f.seekg(static_cast<std::streamoff>(taille) - 8, std::ios::cur);
        }
    }
}

TEST(Enregistrement, UnArretPropreLaisseUnMp4QueFfprobeLitAvecSaDuree) {
    essai::DossierTemporaire dossier;
    const std::string fichier = build_url("file", "-", dossier / "films");
    ReglagesStreamer r;
    r.destinations = {{"file", fichier}};
    r.width = 320;
    r.height = 180;
    r.preset = "ultrafast";
    r.encoder = "cpu";
    RtmpStreamer s(r);
    // The only picture submitted: the 90 frames awaited below all come from it.
    s.submit(std::make_shared<const cv::Mat>(180, 320, CV_8UC3, cv::Scalar(10, 120, 200)));
    s.start();
    ASSERT_TRUE(essai::attendre([&] { return s.frames_sent() >= 90; }, 30.0));
    s.stop();
    ASSERT_TRUE(s.attendre_arret(10.0));
    const double d = duree(fichier);
    // 90 frames at 30 fps last 3 s; both bounds leave half a second of slack.
    EXPECT_GE(d, 2.5) << fichier;
    EXPECT_LE(d, static_cast<double>(s.frames_sent()) / 30.0 + 0.5);
    EXPECT_TRUE(boite(fichier, "moov"));
    EXPECT_TRUE(boite(fichier, "moof")) << "written in fragments";
    const auto lignes = essai::sonder_paquets({}, fichier);
    std::int64_t images = 0;
    for (const auto& l : lignes) images += l.type == "video";
    EXPECT_GE(images, s.frames_sent() - 2);
}

TEST(Enregistrement, UnMoteurTueApresDixSecondesLaisseAuMoinsHuitSecondesLisibles) {
    essai::DossierTemporaire dossier;
    essai::Enfant enfant({(OUTILS / "enregistreur_enfant").string(), dossier / "films"}, {});
    ASSERT_TRUE(enfant.attendre_texte("PRET ", 30.0)) << enfant.erreurs();
    // Skips the five characters of "PRET "; the path runs from there to the end of the line.
    const auto debut = enfant.erreurs().find("PRET ") + 5;
    const std::string fichier = enfant.erreurs().substr(debut, enfant.erreurs().find('\n', debut) - debut);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // SIGKILL can't be caught, so the child gets no chance to close its file.
    enfant.signal(SIGKILL);
    EXPECT_EQ(enfant.attendre(10.0), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(fichier));
    EXPECT_GE(duree(fichier), 8.0) << fichier << " (" << fs::file_size(fichier) << " octets)";
}

}  // namespace
