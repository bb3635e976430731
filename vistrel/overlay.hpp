#pragma once
// What the machine understands of one camera image, drawn over a copy of the picture the
// operator sees: dead zone and aim point, tracks with their ids, aim dots and head boxes, the
// names of recognised people, the target, the groups' bands and waits, the skeleton. Figures
// (rates, speeds) are left to the interface: painted into the pixels they could not be hidden
// without hiding the boxes, and would end up in recordings.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/vision/detector.hpp"
#include "vistrel/vision/repere.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::overlay {

// Palette, BGR.
inline const cv::Scalar _JAUNE(0, 230, 255);
inline const cv::Scalar _CHOISI(255, 255, 255);
inline const cv::Scalar _BLEU_CIEL(250, 206, 135);
inline const cv::Scalar _GRIS(150, 150, 150);
inline const cv::Scalar _VIOLET(230, 90, 200);
inline const cv::Scalar _GREEN(0, 220, 0);
inline const cv::Scalar _ORANGE(0, 165, 255);
// Identity dot by gallery mode; any other mode gets _BLEU_CIEL.
inline const std::map<std::string, cv::Scalar, std::less<>> _MODE_COULEUR = {
    {"visage", cv::Scalar(255, 158, 74)},
    {"deux", cv::Scalar(255, 158, 74)},
    {"corps", cv::Scalar(34, 153, 210)},
};
inline const cv::Scalar CONTOUR_NOM(0, 0, 0);
inline const cv::Scalar LETTRES_NOM(255, 255, 255);
inline const cv::Scalar SEGMENT_SQUELETTE(230, 200, 120);
inline const cv::Scalar FOND_ATTENTE(60, 60, 60);

// Head box strokes: any other track, followed track, designated track.
inline constexpr int TRAIT_TETE = 1;
inline constexpr int TRAIT_TETE_SUIVIE = 3;
inline constexpr int TRAIT_TETE_CHOISIE = 4;

inline constexpr double _TETE_SOUS_LE_HAUT = vision::TETE_SOUS_LE_HAUT;
inline constexpr const auto& POSE_CONNECTIONS = vision::LIAISONS;

// The optional inputs of draw(), by name.
struct Options {
    double fps = 0.0;  // accepted, never drawn
    bool show_deadzone = true;
    // Group bands, tracks, heads, names, target label and skeleton.
    bool show_tracks = true;
    // Track id → head, analysed pixels.
    std::map<int, vision::Tete> head_boxes{};
    // Rows (x, y, visibility) in analysed pixels; empty: none.
    cv::Mat skeleton{};
    // Track id → identity entry {"nom": ..., "mode": "corps" | "visage" | "deux"}.
    std::map<int, Json> identities{};
    // Analysed pixels → pixels of `image`; none: the identity.
    std::optional<vision::Repere> repere{};
    // The track the operator designated on this camera.
    std::optional<std::int64_t> designee{};
    // Group records (the stable-group result of each zone).
    std::vector<Json> groupes{};
    // (width, height) of the analysed image; none: the size of `image`.
    std::optional<std::pair<double, double>> source_size{};
    // Track id → the Auto pilot's state entry {"etat": ...}; present (even empty), it decides
    // who is followed and the target label is not drawn.
    std::optional<std::map<int, Json>> etats{};
};

// A new image: a copy of `image` (8-bit BGR) with the overlay drawn in it; `image` is never
// written. `tracks`: one row per person in analysed pixels, box in columns 0 to 3, track id in
// column 4 (empty: none). `framing_cfg`: target_x, target_y, deadzone_x, deadzone_y, fractions
// of the analysed image (0.5, 0.33, 0.08, 0.08 when missing). An element with a coordinate that
// is not a finite number is left out; the rest is drawn.
cv::Mat draw(const cv::Mat& image, const cv::Mat& tracks, const std::optional<control::Target>& target,
             const control::ControlOutput& control, const Json& framing_cfg, const Options& options = {});

// Group marks into `canvas`: translucent strips of every group's tolerance (painted on one copy,
// blended once at 25 %), then opaque frames labelled "Groupe n", then the waiting bars of the
// people being admitted. A record that does not read is skipped. True when it blended, false
// when no record called for anything (the canvas is then neither copied nor touched).
bool _dessiner_groupes(cv::Mat& canvas, const std::vector<Json>& groupes, const cv::Mat& tracks,
                       const vision::Repere& repere, std::pair<double, double> source_size);

// One pose into `canvas`: the links whose two ends are given and seen above 0.2, then every
// key point, green above 0.5, orange otherwise. `landmarks`: rows (x, y, visibility) in canvas
// pixels; an array of fewer than three columns draws nothing.
void _draw_skeleton(cv::Mat& canvas, const cv::Mat& landmarks);

// The name labels, in a TrueType font: the line font of the other labels has no accented
// letters. Without the font, names fall back to the line font, with one warning.
class PoliceNoms {
public:
    explicit PoliceNoms(const std::filesystem::path& chemin);
    ~PoliceNoms();
    PoliceNoms(const PoliceNoms&) = delete;
    PoliceNoms& operator=(const PoliceNoms&) = delete;

    bool chargee() const { return static_cast<bool>(police_); }
    // `texte` (UTF-8) with its baseline at `origine`, as tall as the line font at `echelle`:
    // black outline, white letters.
    void ecrire(cv::Mat& canvas, const std::string& texte, cv::Point origine, double echelle) const;

private:
    struct Police;
    std::unique_ptr<Police> police_;
    // One face serves every caller; drawing changes its glyph slot.
    mutable std::mutex verrou_;
};

inline const std::filesystem::path POLICE_NOMS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Loaded on first use, once for the process.
const PoliceNoms& police_noms();

}  // namespace vistrel::overlay
