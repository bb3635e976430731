#pragma once
// The vision mixer: programme and preview buses, takes by cut, mix or dip, and the programme
// picture composed on request from the cameras' latest images. Beside it, the image shaping
// every picture goes through: fitting into the fixed output size, the one resize policy,
// digital crops and thumbnails.
//
// The control-room loop changes the mixer; the programme encoder composes from its own thread.
// Every operation takes one short lock, so each reader sees a whole state.
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::studio {

inline constexpr std::string_view CUT = "cut";
inline constexpr std::string_view MIX = "mix";
inline constexpr std::string_view DIP = "dip";
inline constexpr std::array<std::string_view, 3> KINDS = {CUT, MIX, DIP};
inline constexpr double DUREE_MAX_S = 10.0;

bool est_kind(std::string_view kind);

// Seconds within [0, DUREE_MAX_S]; an unreadable value or NaN gives 0 (a plain cut).
double borner_duree(const Json& secondes);
double borner_duree(double secondes);
// Smoothstep of t clamped to [0, 1]: zero slope at both ends.
double _ease(double t);

// A camera id, or none.
using IdCamera = std::optional<int>;
// Each camera's latest image; a missing or empty entry means no image.
using Images = std::map<int, cv::Mat>;

// The mixer's whole state as plain values: a copy that later takes do not reach.
struct EtatMixer {
    IdCamera pgm;
    IdCamera pvw;
    IdCamera from;
    std::string kind;
    double started = 0.0;
    double duration = 0.0;
    bool in_transition = false;
    cv::Size size;
    std::string transition = std::string(CUT);
};

class Mixer {
public:
    explicit Mixer(cv::Size size = {1280, 720}, std::string_view transition = CUT,
                   const Json& duration = 0.5);
    // A mixer in that state, which composes with the same code as the operator's.
    explicit Mixer(const EtatMixer& etat);
    // Every field read under one lock.
    EtatMixer etat() const;

    cv::Size size() const { return size_; }
    std::string transition() const;
    double duration() const;
    IdCamera pgm() const;
    IdCamera pvw() const;
    IdCamera from() const;
    double started() const;
    std::string kind() const;
    bool in_transition() const;

    // The default kind; a kind outside KINDS leaves it unchanged.
    void set_transition(std::string_view kind);
    // Always through borner_duree.
    void set_duration(const Json& secondes);
    // The camera set clears the preview whose camera closes.
    void vider_preview();

    void set_preview(IdCamera camera_id);
    // Forced programme: no transition, a running fade is cut off.
    void set_program(IdCamera camera_id);
    // Sends the preview to air; false when there was nothing to send.
    bool take(std::optional<InstantPerf> now = std::nullopt,
              std::optional<std::string_view> kind = std::nullopt);
    double progress(std::optional<InstantPerf> now = std::nullopt) const;
    // The cameras whose image reaches the output (none included when the programme is empty).
    std::set<IdCamera> visibles(std::optional<InstantPerf> now = std::nullopt) const;
    // Ends a finished transition without making a picture.
    void avancer(std::optional<InstantPerf> now = std::nullopt);
    // The programme picture, of `size`; with `advance` false nothing moves.
    cv::Mat compose(const Images& frames, std::optional<InstantPerf> now = std::nullopt,
                    bool advance = true);

private:
    // One field read whole, under the lock.
    template <typename T>
    T lu(const T& champ) const {
        std::lock_guard l(m_);
        return champ;
    }
    double progress_verrouille(std::optional<InstantPerf> now) const;

    const cv::Size size_;
    mutable std::mutex m_;
    std::string transition_;
    double duration_;
    IdCamera pgm_;
    IdCamera pvw_;
    IdCamera from_;
    double started_ = 0.0;
    bool running_ = false;
    std::string kind_;
};

// `image` letterboxed on black into `size`; the image itself when it already has that size.
// No image gives a black picture.
cv::Mat fit(const cv::Mat& image, cv::Size size);
// Pyramid halving while both axes are at least twice the target, then one linear resize;
// the image itself when it already has the wanted size.
cv::Mat reduire(const cv::Mat& image, cv::Size taille);
// The crop (x, y, width, height in fractions of the image) as a view sharing its pixels;
// an empty crop or no image gives the argument itself. A crop of other than four values, or a
// value that is not finite, throws ErreurValeur.
cv::Mat crop_fraction(const cv::Mat& image, const std::vector<double>& crop);
// The same from a stored value: null or an empty list means no crop; anything but a list of
// four numbers throws ErreurValeur.
cv::Mat crop_fraction(const cv::Mat& image, const Json& crop);
// At most `width` wide, never enlarged; no image gives an empty picture.
cv::Mat thumbnail(const cv::Mat& image, int width = 320);

}  // namespace vistrel::studio
