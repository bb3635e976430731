/*
 * Holds which camera is on air and which is next, and draws the output picture, blended while a
 * transition runs. take() exchanges the two cameras and, for a timed transition, notes the
 * outgoing one and the start time. Progress is then worked out from the clock at each request, so
 * no thread or frame count drives it. The transition stays marked as running until avancer(), an
 * advancing compose(), a cut or set_program() clears it. The shaping functions below work without
 * the mixer's state, and may return their input or a view of it instead of a copy.
 */
#include "vistrel/programme/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::studio {

bool est_kind(std::string_view kind) {
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

double borner_duree(double secondes) {
    // Tested apart because the comparisons below would let a value that is not a number come out
    // as the maximum. Infinity does give the maximum, and negatives give 0.
    if (std::isnan(secondes)) return 0.0;
    return std::max(0.0, std::min(DUREE_MAX_S, secondes));
}

double borner_duree(const Json& secondes) {
    try {
        return borner_duree(en_reel(secondes));
    } catch (const Erreur&) {
        // An unreadable duration counts as 0, which makes take() cut.
        return 0.0;
    }
}

// Smooth start and stop: 0.25 gives 0.15625, 0.5 gives 0.5. Input is clamped, so times outside the
// transition stay at 0 or 1.
double _ease(double t) {
    double c = std::max(0.0, std::min(1.0, t));
    return c * c * (3.0 - 2.0 * c);
}

namespace {

double lire(std::optional<InstantPerf> now) { return now ? now->secondes() : perf_s(); }

// Points into `frames`, so it holds only as long as that container is unchanged. No id, an unknown
// camera and an empty image all give null, which ajuste() turns into a black picture.
const cv::Mat* image_de(const Images& frames, IdCamera id) {
    if (!id) return nullptr;
    auto it = frames.find(*id);
    if (it == frames.end() || it->second.empty()) return nullptr;
    return &it->second;
}

cv::Mat ajuste(const Images& frames, IdCamera id, cv::Size size) {
    const cv::Mat* image = image_de(frames, id);
    return fit(image ? *image : cv::Mat(), size);
}

}  // namespace

// An unknown transition name falls back to a cut. kind_ is copied from transition_, so it has to
// be declared after it in the class.
Mixer::Mixer(cv::Size size, std::string_view transition, const Json& duration)
    : size_(size),
      transition_(est_kind(transition) ? transition : CUT),
      duration_(borner_duree(duration)),
      kind_(transition_) {}

// Resumes from a saved state: the transition name and duration are checked again, the other fields
// are taken as they are.
Mixer::Mixer(const EtatMixer& e)
    : size_(e.size),
      transition_(est_kind(e.transition) ? e.transition : CUT),
      duration_(borner_duree(e.duration)),
      pgm_(e.pgm),
      pvw_(e.pvw),
      from_(e.from),
      started_(e.started),
      running_(e.in_transition),
      kind_(e.kind) {}

EtatMixer Mixer::etat() const {
    std::lock_guard l(m_);
    // The values are given by position, so their order has to follow the fields of EtatMixer. A
    // single lock makes them belong to the same moment.
    return EtatMixer{pgm_, pvw_, from_, kind_, started_, duration_, running_, size_, transition_};
}

std::string Mixer::transition() const { return lu(transition_); }
double Mixer::duration() const { return lu(duration_); }
IdCamera Mixer::pgm() const { return lu(pgm_); }
IdCamera Mixer::pvw() const { return lu(pvw_); }
IdCamera Mixer::from() const { return lu(from_); }
double Mixer::started() const { return lu(started_); }
std::string Mixer::kind() const { return lu(kind_); }
bool Mixer::in_transition() const { return lu(running_); }

void Mixer::set_transition(std::string_view kind) {
    if (!est_kind(kind)) return;
    std::lock_guard l(m_);
    // Applies to later takes; the running one keeps its own copy in kind_.
    transition_ = kind;
}

void Mixer::set_duration(const Json& secondes) {
    double d = borner_duree(secondes);
    std::lock_guard l(m_);
    // Acts on a running transition at once, as progress divides by the current duration: 1 s into
    // 4 s is 0.25, and shortening to 2 s makes it 0.5.
    duration_ = d;
}

void Mixer::vider_preview() {
    std::lock_guard l(m_);
    pvw_.reset();
}

void Mixer::set_preview(IdCamera camera_id) {
    std::lock_guard l(m_);
    // The camera on air cannot also be the next one; the earlier preview stays.
    if (camera_id == pgm_) return;
    pvw_ = camera_id;
}

// Goes on air at once and drops any running transition. The preview is emptied if it held the same
// camera, so the two stay distinct.
void Mixer::set_program(IdCamera camera_id) {
    std::lock_guard l(m_);
    pgm_ = camera_id;
    running_ = false;
    from_.reset();
    if (pvw_ == camera_id) pvw_.reset();
}

bool Mixer::take(std::optional<InstantPerf> now, std::optional<std::string_view> kind) {
    std::lock_guard l(m_);
    if (!pvw_ || pvw_ == pgm_) return false;
    // A kind given for this take is used once and leaves the chosen transition alone; an unknown
    // one is ignored.
    kind_ = kind && est_kind(*kind) ? std::string(*kind) : transition_;
    IdCamera previous = pgm_;
    // A blend needs a positive duration and a camera to leave; otherwise the change is a cut.
    if ((kind_ == MIX || kind_ == DIP) && duration_ > 0 && previous) {
        from_ = previous;
        started_ = lire(now);
        running_ = true;
    } else {
        running_ = false;
        from_.reset();
    }
    // With 1 on air and 2 next, 2 goes on air, 1 becomes the preview and, in a blend, also the
    // source. A second take therefore goes back.
    pgm_ = pvw_;
    pvw_ = previous;
    return true;
}

// For callers that already hold m_; progress() is the one that locks. The result can be negative
// if `now` precedes the start, which _ease() clamps.
double Mixer::progress_verrouille(std::optional<InstantPerf> now) const {
    if (!running_) return 1.0;
    double d = duration_;
    if (!(d > 0)) return 1.0;
    double r = (lire(now) - started_) / d;
    // A ratio that is not a number counts as complete.
    return r < 1.0 ? r : 1.0;
}

double Mixer::progress(std::optional<InstantPerf> now) const {
    std::lock_guard l(m_);
    return progress_verrouille(now);
}

std::set<IdCamera> Mixer::visibles(std::optional<InstantPerf> now) const {
    std::lock_guard l(m_);
    // The camera on air is in the set even when its id is empty; the outgoing one joins it only
    // until the blend completes.
    std::set<IdCamera> v{pgm_};
    if (running_ && from_ && progress_verrouille(now) < 1.0) v.insert(from_);
    return v;
}

void Mixer::avancer(std::optional<InstantPerf> now) {
    std::lock_guard l(m_);
    if (running_ && progress_verrouille(now) >= 1.0) {
        running_ = false;
        from_.reset();
    }
}

cv::Mat Mixer::compose(const Images& frames, std::optional<InstantPerf> now, bool advance) {
    // The state is read under the lock, the images are shaped outside it: the encoder's
    // composition never holds up the control-room loop for a resize.
    IdCamera pgm, from;
    bool running;
    double t = 1.0;
    std::string kind;
    {
        std::lock_guard l(m_);
        pgm = pgm_;
        from = from_;
        running = running_;
        kind = kind_;
        if (running) t = progress_verrouille(now);
        // Without `advance` the finished transition is left in place, and this call merely draws
        // the target.
        if (running && t >= 1.0 && advance) {
            running_ = false;
            from_.reset();
        }
    }
    cv::Mat target = ajuste(frames, pgm, size_);
    if (!running || t >= 1.0) return target;
    cv::Mat source = ajuste(frames, from, size_);
    cv::Mat out;
    // A dip fades the source to black in the first half, then brings the target up: at 0.25 the
    // source is at half brightness, at 0.75 the target is.
    if (kind == DIP) {
        if (t < 0.5)
            cv::convertScaleAbs(source, out, 1.0 - _ease(t * 2.0), 0.0);
        else
            cv::convertScaleAbs(target, out, _ease((t - 0.5) * 2.0), 0.0);
    } else {
        double a = _ease(t);
        // The weights add up to 1, which keeps the brightness level. Both pictures must have the
        // same size, which ajuste() sees to.
        cv::addWeighted(source, 1.0 - a, target, a, 0.0, out);
    }
    return out;
}

namespace {

// Nearest whole number, an exact half to the even neighbour.
int entier_proche(double x) { return static_cast<int>(std::nearbyint(x)); }

// The nearest whole number of a finite value, clamped to [bas, haut] before any cast.
int entier_borne(double x, int bas, int haut) {
    double r = std::nearbyint(x);
    // Written as a negation so that a value that is not a number also gives the lower bound.
    // Converting a double outside the range of int would be undefined, hence the bounds first.
    if (!(r >= bas)) return bas;
    if (r > haut) return haut;
    return static_cast<int>(r);
}

}  // namespace

cv::Mat reduire(const cv::Mat& image, cv::Size taille) {
    if (taille.width < 1 || taille.height < 1)
        throw ErreurValeur("taille de réduction invalide : " + std::to_string(taille.width) +
                           "×" + std::to_string(taille.height));
    int w = image.cols, h = image.rows;
    if (w == taille.width && h == taille.height) return image;
    cv::Mat out;
    // Growing on either axis rules out the halving below, so a single interpolation does it.
    if (taille.width >= w || taille.height >= h) {
        cv::resize(image, out, taille, 0, 0, cv::INTER_LINEAR);
        return out;
    }
    cv::Mat courante = image;
    // Halving with a blur first keeps fine detail from flickering, which one large bilinear step
    // would skip over. From 1920×1080 to 400×225 it passes through 960×540 and 480×270, then the
    // last resize finishes.
    while (w >= 2 * taille.width && h >= 2 * taille.height) {
        cv::Mat moitie;
        cv::pyrDown(courante, moitie);
        courante = moitie;
        w = courante.cols;
        h = courante.rows;
    }
    if (w == taille.width && h == taille.height) return courante;
    cv::resize(courante, out, taille, 0, 0, cv::INTER_LINEAR);
    return out;
}

cv::Mat fit(const cv::Mat& image, cv::Size size) {
    int width = size.width, height = size.height;
    if (image.empty()) return cv::Mat::zeros(height, width, CV_8UC3);
    int w = image.cols, h = image.rows;
    if (w == width && h == height) return image;
    // The smaller ratio makes the whole image fit: 640×480 in 1280×720 is scaled by 1.5 to 960×720
    // and placed at x = 160 between black bars.
    double scale = std::min(static_cast<double>(width) / w, static_cast<double>(height) / h);
    // A very thin image could round to 0, a size reduire() refuses.
    int new_w = std::max(1, entier_proche(w * scale));
    int new_h = std::max(1, entier_proche(h * scale));
    cv::Mat resized = reduire(image, {new_w, new_h});
    if (new_w == width && new_h == height) return resized;
    cv::Mat canvas = cv::Mat::zeros(height, width, image.type());
    int x = (width - new_w) / 2, y = (height - new_h) / 2;
    resized.copyTo(canvas(cv::Rect(x, y, new_w, new_h)));
    return canvas;
}

cv::Mat crop_fraction(const cv::Mat& image, const std::vector<double>& crop) {
    if (image.empty() || crop.empty()) return image;
    if (crop.size() != 4)
        throw ErreurValeur("recadrage de " + std::to_string(crop.size()) +
                           " valeurs au lieu de 4");
    for (double v : crop)
        if (!std::isfinite(v)) throw ErreurValeur("valeur de recadrage non finie");
    int w = image.cols, h = image.rows;
    // The start stops at the last column so that at least one is left to take.
    int x1 = entier_borne(crop[0] * w, 0, w - 1);
    int y1 = entier_borne(crop[1] * h, 0, h - 1);
    // The end comes from the sum of the fractions, not from the first column plus a width.
    int x2 = std::max(entier_borne((crop[0] + crop[2]) * w, std::numeric_limits<int>::min(), w),
                      x1 + 1);
    // An end past the edge is cut to the edge, and a height of zero or less still gives one row,
    // because the end is at least y1 + 1.
    int y2 = std::max(entier_borne((crop[1] + crop[3]) * h, std::numeric_limits<int>::min(), h),
                      y1 + 1);
    // A view on the same pixels, not a copy: writing into it changes the source image.
    return image(cv::Range(y1, y2), cv::Range(x1, x2));
}

cv::Mat crop_fraction(const cv::Mat& image, const Json& crop) {
    if (crop.is_null() || (crop.is_array() && crop.empty())) return image;
    if (!crop.is_array()) throw ErreurValeur("recadrage illisible : " + texte_de(crop));
    std::vector<double> valeurs;
    for (const Json& v : crop) {
        if (!v.is_number() || v.is_boolean())
            throw ErreurValeur("valeur de recadrage non numérique : " + texte_de(v));
        valeurs.push_back(v.get<double>());
    }
    return crop_fraction(image, valeurs);
}

cv::Mat thumbnail(const cv::Mat& image, int width) {
    if (image.empty()) return {};
    // A thumbnail does not enlarge: a narrower image comes back as it is.
    if (image.cols <= width) return image;
    double scale = static_cast<double>(width) / image.cols;
    // The height follows the width's ratio, so 1920×1080 at width 320 gives 180, with a minimum of
    // one row.
    return reduire(image, {width, std::max(1, entier_proche(image.rows * scale))});
}

}  // namespace vistrel::studio
