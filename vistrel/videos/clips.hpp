#pragma once
// The only place a clip of the operator's library is opened and decoded: the container opened
// through the demuxer of its extension with local file access only, the pictures of a cut read
// on their own presentation times, upright and fitted in a box, the probe that keeps partial
// copies out of the catalogue, the cut editor's strip, and the clip decoder that reads a cut
// ahead of time in its own thread for the control room and the programme output.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/fil.hpp"
#include "vistrel/video/ffmpeg.hpp"

namespace vistrel::videos {

// Longest clip the library decodes (two hours).
inline constexpr double DUREE_CLIP_MAX_S = 7200.0;

// The container of `chemin`, its demuxer forced from the extension (mov, matroska, avi), with
// "protocol_whitelist" = "file" and "threads" = "1": a playlist named .mp4 opens nothing beyond
// itself. ErreurValeur "Format vidéo non pris en charge" before touching the file; FFmpeg's own
// failures pass through (video::ErreurAV).
video::EntreeAV ouvrir(const std::filesystem::path& chemin);

struct Infos {
    int flux = -1;       // the first video stream
    double base = 0.0;   // its start time, seconds
    double duree = 0.0;  // seconds, 0 < duree ≤ DUREE_CLIP_MAX_S
    double cadence = 0.0;  // its average rate, images per second; 0 when it gives none
};
// ErreurValeur "Ce fichier ne contient pas de vidéo", "Durée vidéo inconnue ou supérieure à deux heures".
Infos infos(const video::EntreeAV& entree);

// One picture of a cut: its time from the cut's start, 8-bit BGR, contiguous.
struct Item {
    double t = 0.0;
    cv::Mat image;
};

// A decoded picture as the reading rules see it.
struct ImageDecodee {
    std::optional<double> pts_s;  // presentation time, seconds on the stream's clock
    bool corrompue = false;
    double rotation = 0.0;  // clockwise degrees that make it upright (0: none given)
    int largeur = 0;
    int hauteur = 0;
    // The picture as BGR at that size.
    std::function<cv::Mat(int largeur, int hauteur)> convertir;
};

// Where a reading takes its pictures: FFmpeg's decoder, or a test's own.
class SourceImages {
public:
    virtual ~SourceImages() = default;
    // Goes back to the key frame at or before `t_s` (stream seconds); false when that time has
    // no timestamp in the stream.
    virtual bool chercher(double t_s) = 0;
    // The next picture in presentation order; none at the end.
    virtual std::optional<ImageDecodee> suivante() = 0;
    // The stream's "rotate" metadata, when it has one.
    virtual std::optional<std::string> rotation_flux() const { return std::nullopt; }
};

// The pictures from `debut` (a microsecond's tolerance) up to `fin` excluded, in strictly
// increasing time, upright, fitted in `taille` (never enlarged). Lazy: nothing is sought or
// decoded before the first suivant(). A start past the duration, or whose timestamp does not
// fit the stream, gives nothing. ErreurValeur "Image vidéo corrompue ou sans horodatage" for a
// damaged or untimed picture, those decoded to reach the start included.
class Images {
public:
    // Readings that share `source` go on from one another's position (one decoder per container).
    Images(std::shared_ptr<SourceImages> source, double base, double duree, double debut, double fin,
           cv::Size taille = {1280, 720});
    std::optional<Item> suivant();

private:
    std::shared_ptr<SourceImages> source_;
    double base_, duree_, debut_, fin_;
    cv::Size taille_;
    bool commence_ = false;
    bool fini_ = false;
    double precedent_ = -1.0;
};

// FFmpeg's decoder of stream `i.flux` of `entree` (one thread, damaged pictures output and flagged),
// which must outlive it.
std::shared_ptr<SourceImages> source_av(video::EntreeAV& entree, const Infos& i);
// A reading on a new decoder of `entree`, which must outlive it. A new reading of the same
// container abandons the previous one.
Images images(video::EntreeAV& entree, const Infos& i, double debut, double fin, cv::Size taille = {1280, 720});

// The quarter turns (0 to 3, clockwise) of a rotation in degrees, rounded to the nearest.
int quarts_de_tour(double rotation);
// The BGR size of a w × h picture fitted in `boite` without enlarging, each side at least 1.
cv::Size taille_ajustee(int w, int h, cv::Size boite);

// (duration, first picture of the cut fitted in 640 × 360): the cut start lies in the clip, a
// picture is readable there, and the end is readable up to the announced duration.
// ErreurValeur "Début de découpe hors de la vidéo", "Aucune image lisible au début",
// "Fin de vidéo illisible — copie peut-être incomplète"; the readings' own failures pass through.
std::pair<double, cv::Mat> sonder(const std::filesystem::path& chemin, double debut = 0.0);
// The same over an opened clip's pictures (both readings share `source`).
std::pair<double, cv::Mat> sonder(const std::shared_ptr<SourceImages>& source, const Infos& i, double debut);

// The cut editor's strip: `n` cells of `hauteur` × round(hauteur × 16 / 9), cell i the first
// picture from the middle of the i-th slice, covering the cell about its centre; a slice that
// gives no picture or fails with an invalid-value error stays black. Blocks for the decoding.
cv::Mat bande(const std::filesystem::path& chemin, int n = 10, int hauteur = 72);
cv::Mat bande(const std::shared_ptr<SourceImages>& source, const Infos& i, int n, int hauteur);

// Decodes one cut ahead of time in its own thread "clip-decode" into a bounded reserve of
// pictures at the output size. Nothing here waits for the decoder nor touches the disk but that
// thread, which holds its state: a reader dropped early never leaves it dangling.
class LecteurClip {
public:
    using Image = std::shared_ptr<const cv::Mat>;
    using Verifier = std::function<void()>;
    // Items of a cut until none; the stream's average rate (0: none).
    struct Lecture {
        std::function<std::optional<Item>()> suivant;
        double cadence = 0.0;
    };
    // Opens the cut (by default ouvrir, infos, images on the file); runs in "clip-decode".
    using Ouvreur = std::function<Lecture(const std::filesystem::path&, double debut, double fin, cv::Size)>;

    LecteurClip(std::filesystem::path chemin, double debut, double fin, Verifier verifier = nullptr,
                cv::Size taille = {1280, 720}, Ouvreur ouvreur = nullptr);
    // Cancels without waiting.
    ~LecteurClip();
    LecteurClip(const LecteurClip&) = delete;
    LecteurClip& operator=(const LecteurClip&) = delete;

    // max(2, min(12, 48 MiB ÷ one picture's bytes)).
    static int capacite(cv::Size taille);

    bool pret() const;
    Image frame(double ecoule);
    Image frame_a(double ecoule) const;
    bool en_retard(double ecoule) const;
    // Asks the thread to end; with `attendre`, waits for it 3 s at most and then fails with
    // ErreurExecution "Le fichier est encore occupé par le décodeur ; réessayez".
    void fermer(bool attendre = false);

    std::string error() const;
    bool cancel() const;
    double intervalle() const;
    bool vivant() const;
    bool eof() const;

    const std::filesystem::path& path() const { return chemin_; }
    double debut() const { return debut_; }
    double fin() const { return fin_; }
    cv::Size size() const { return taille_; }
    int max_frames() const { return max_frames_; }

    struct Etat;

private:
    std::filesystem::path chemin_;
    double debut_;
    double fin_;
    cv::Size taille_;
    int max_frames_;
    std::shared_ptr<Etat> e_;
};

}  // namespace vistrel::videos
