#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "suivi/boosttrack.hpp"
#include "suivi/botsort.hpp"
#include "suivi/bytetrack.hpp"
#include "suivi/deepocsort.hpp"
#include "suivi/hybridsort.hpp"
#include "suivi/ocsort.hpp"
#include "suivi/reid.hpp"
#include "suivi/sfsort.hpp"
#include "suivi/strongsort.hpp"
#include "suivi/tracker.hpp"

namespace suivi {

namespace {

const std::vector<std::string> NAMES = {"boosttrack", "botsort",   "bytetrack", "deepocsort", "hybridsort",
                                        "occluboost", "ocsort",    "sfsort",    "strongsort"};

// Reads typed options and refuses the ones left unread.
class OptionReader {
public:
    OptionReader(std::string tracker, const Options& options) : tracker_(std::move(tracker)), options_(options) {}

    void read(const std::string& key, float& out) {
        if (const OptionValue* v = take(key)) {
            if (const auto* d = std::get_if<double>(v)) {
                out = static_cast<float>(*d);
            } else if (const auto* i = std::get_if<int>(v)) {
                out = static_cast<float>(*i);
            } else {
                wrong_type(key, "un nombre");
            }
        }
    }
    void read(const std::string& key, int& out) {
        if (const OptionValue* v = take(key)) {
            if (const auto* i = std::get_if<int>(v)) {
                out = *i;
            } else {
                wrong_type(key, "un entier");
            }
        }
    }
    void read(const std::string& key, bool& out) {
        if (const OptionValue* v = take(key)) {
            if (const auto* b = std::get_if<bool>(v)) {
                out = *b;
            } else {
                wrong_type(key, "un booléen");
            }
        }
    }
    void read(const std::string& key, std::string& out) {
        if (const OptionValue* v = take(key)) {
            if (const auto* s = std::get_if<std::string>(v)) {
                out = *s;
            } else {
                wrong_type(key, "un texte");
            }
        }
    }
    void read(const std::string& key, std::shared_ptr<ReidBackend>& out) {
        if (const OptionValue* v = take(key)) {
            if (const auto* p = std::get_if<std::shared_ptr<ReidBackend>>(v)) {
                out = *p;
            } else {
                wrong_type(key, "un modèle ReID");
            }
        }
    }

    // Names read so far, whether given or not.
    const std::set<std::string>& known() const { return known_; }

    void refuse_unknown() const {
        for (const auto& [key, value] : options_) {
            if (!known_.count(key)) {
                throw std::invalid_argument("Option inconnue pour " + tracker_ + " : « " + key + " »");
            }
        }
    }

private:
    const OptionValue* take(const std::string& key) {
        known_.insert(key);
        const auto it = options_.find(key);
        return it == options_.end() ? nullptr : &it->second;
    }
    [[noreturn]] void wrong_type(const std::string& key, const char* expected) const {
        throw std::invalid_argument("Option « " + key + " » de " + tracker_ + " : " + expected + " est attendu");
    }

    std::string tracker_;
    const Options& options_;
    std::set<std::string> known_;
};

ByteTrackOptions read_bytetrack(OptionReader& r) {
    ByteTrackOptions o;
    r.read("track_thresh", o.track_thresh);
    r.read("match_thresh", o.match_thresh);
    r.read("track_buffer", o.track_buffer);
    r.read("frame_rate", o.frame_rate);
    r.read("fuse_score", o.fuse_score);
    return o;
}

BotSortOptions read_botsort(OptionReader& r) {
    BotSortOptions o;
    r.read("track_high_thresh", o.track_high_thresh);
    r.read("track_low_thresh", o.track_low_thresh);
    r.read("new_track_thresh", o.new_track_thresh);
    r.read("match_thresh", o.match_thresh);
    r.read("track_buffer", o.track_buffer);
    r.read("frame_rate", o.frame_rate);
    r.read("proximity_thresh", o.proximity_thresh);
    r.read("appearance_thresh", o.appearance_thresh);
    r.read("cmc_method", o.cmc_method);
    r.read("with_reid", o.with_reid);
    r.read("fuse_score", o.fuse_score);
    r.read("reid_model", o.reid_model);
    return o;
}

OcSortOptions read_ocsort(OptionReader& r) {
    OcSortOptions o;
    r.read("det_thresh", o.det_thresh);
    r.read("max_age", o.max_age);
    r.read("min_hits", o.min_hits);
    r.read("iou_threshold", o.iou_threshold);
    r.read("delta_t", o.delta_t);
    r.read("asso_func", o.asso_func);
    r.read("inertia", o.inertia);
    r.read("use_byte", o.use_byte);
    return o;
}

DeepOcSortOptions read_deepocsort(OptionReader& r) {
    DeepOcSortOptions o;
    r.read("det_thresh", o.det_thresh);
    r.read("max_age", o.max_age);
    r.read("min_hits", o.min_hits);
    r.read("iou_threshold", o.iou_threshold);
    r.read("delta_t", o.delta_t);
    r.read("asso_func", o.asso_func);
    r.read("inertia", o.inertia);
    r.read("w_association_emb", o.w_association_emb);
    r.read("alpha_fixed_emb", o.alpha_fixed_emb);
    r.read("aw_param", o.aw_param);
    r.read("embedding_off", o.embedding_off);
    r.read("cmc_off", o.cmc_off);
    r.read("aw_off", o.aw_off);
    r.read("reid_model", o.reid_model);
    return o;
}

HybridSortOptions read_hybridsort(OptionReader& r) {
    HybridSortOptions o;
    r.read("det_thresh", o.det_thresh);
    r.read("low_thresh", o.low_thresh);
    r.read("max_age", o.max_age);
    r.read("min_hits", o.min_hits);
    r.read("iou_threshold", o.iou_threshold);
    r.read("delta_t", o.delta_t);
    r.read("asso_func", o.asso_func);
    r.read("inertia", o.inertia);
    r.read("use_byte", o.use_byte);
    r.read("TCM_first_step_weight", o.TCM_first_step_weight);
    r.read("TCM_byte_step_weight", o.TCM_byte_step_weight);
    r.read("w_association_emb", o.w_association_emb);
    r.read("alpha", o.alpha);
    r.read("reid_model", o.reid_model);
    return o;
}

void read_boost_common(OptionReader& r, BoostCommonOptions& o) {
    r.read("det_thresh", o.det_thresh);
    r.read("max_age", o.max_age);
    r.read("min_hits", o.min_hits);
    r.read("iou_threshold", o.iou_threshold);
    r.read("lambda_iou", o.lambda_iou);
    r.read("lambda_mhd", o.lambda_mhd);
    r.read("lambda_shape", o.lambda_shape);
    r.read("use_dlo_boost", o.use_dlo_boost);
    r.read("use_duo_boost", o.use_duo_boost);
    r.read("dlo_boost_coef", o.dlo_boost_coef);
    r.read("use_sb", o.use_sb);
    r.read("min_box_area", o.min_box_area);
    r.read("aspect_ratio_thresh", o.aspect_ratio_thresh);
    r.read("use_ecc", o.use_ecc);
    r.read("reid_model", o.reid_model);
}

BoostTrackOptions read_boosttrack(OptionReader& r) {
    BoostTrackOptions o;
    read_boost_common(r, o);
    r.read("cmc_method", o.cmc_method);
    r.read("with_reid", o.with_reid);
    return o;
}

OccluBoostOptions read_occluboost(OptionReader& r) {
    OccluBoostOptions o;
    read_boost_common(r, o);
    r.read("new_track_thresh", o.new_track_thresh);
    r.read("confirm_hits", o.confirm_hits);
    r.read("instant_confirm_thresh", o.instant_confirm_thresh);
    r.read("tentative_max_age", o.tentative_max_age);
    r.read("duplicate_iou_thresh", o.duplicate_iou_thresh);
    r.read("ams_enabled", o.ams_enabled);
    r.read("ams_alpha0", o.ams_alpha0);
    r.read("ams_threshold", o.ams_threshold);
    r.read("ams_buffer_size", o.ams_buffer_size);
    r.read("ams_shrink_ratio", o.ams_shrink_ratio);
    r.read("recovery_appearance_thresh", o.recovery_appearance_thresh);
    r.read("recovery_iou_thresh", o.recovery_iou_thresh);
    r.read("recovery_max_age", o.recovery_max_age);
    r.read("feat_alpha", o.feat_alpha);
    r.read("lambda_emb_multiplier", o.lambda_emb_multiplier);
    return o;
}

StrongSortOptions read_strongsort(OptionReader& r) {
    StrongSortOptions o;
    r.read("max_dist", o.max_dist);
    r.read("max_iou_dist", o.max_iou_dist);
    r.read("max_age", o.max_age);
    r.read("n_init", o.n_init);
    r.read("mc_lambda", o.mc_lambda);
    r.read("ema_alpha", o.ema_alpha);
    r.read("use_ecc", o.use_ecc);
    r.read("reid_model", o.reid_model);
    return o;
}

SFSORTOptions read_sfsort(OptionReader& r) {
    SFSORTOptions o;
    r.read("high_th", o.high_th);
    r.read("match_th_first", o.match_th_first);
    r.read("new_track_th", o.new_track_th);
    r.read("low_th", o.low_th);
    r.read("match_th_second", o.match_th_second);
    r.read("marginal_timeout", o.marginal_timeout);
    r.read("central_timeout", o.central_timeout);
    r.read("horizontal_margin", o.horizontal_margin);
    r.read("vertical_margin", o.vertical_margin);
    r.read("frame_width", o.frame_width);
    r.read("frame_height", o.frame_height);
    return o;
}

// Reads a tracker's options, then builds it when `build` is set.
using Builder = std::unique_ptr<Tracker> (*)(OptionReader&, bool build);

template <class Options, class T, Options (*Read)(OptionReader&)>
std::unique_ptr<Tracker> builder(OptionReader& reader, bool build) {
    Options o = Read(reader);
    if (!build) return nullptr;
    reader.refuse_unknown();
    return std::make_unique<T>(std::move(o));
}

const std::map<std::string, Builder>& builders() {
    static const std::map<std::string, Builder> table = {
        {"boosttrack", builder<BoostTrackOptions, BoostTrack, read_boosttrack>},
        {"botsort", builder<BotSortOptions, BotSort, read_botsort>},
        {"bytetrack", builder<ByteTrackOptions, ByteTrack, read_bytetrack>},
        {"deepocsort", builder<DeepOcSortOptions, DeepOcSort, read_deepocsort>},
        {"hybridsort", builder<HybridSortOptions, HybridSort, read_hybridsort>},
        {"occluboost", builder<OccluBoostOptions, OccluBoost, read_occluboost>},
        {"ocsort", builder<OcSortOptions, OcSort, read_ocsort>},
        {"sfsort", builder<SFSORTOptions, SFSORT, read_sfsort>},
        {"strongsort", builder<StrongSortOptions, StrongSort, read_strongsort>},
    };
    return table;
}

Builder check_name(const std::string& name) {
    if (std::find(NAMES.begin(), NAMES.end(), name) == NAMES.end()) {
        std::string list;
        for (const auto& n : NAMES) list += (list.empty() ? "" : ", ") + n;
        throw std::invalid_argument("Traqueur inconnu : « " + name + " ». Disponibles : " + list);
    }
    const auto it = builders().find(name);
    if (it == builders().end()) {
        std::string list;
        for (const auto& [n, b] : builders()) list += (list.empty() ? "" : ", ") + n;
        throw std::invalid_argument("Traqueur pas encore disponible : « " + name + " » (disponibles : " + list + ")");
    }
    return it->second;
}

}  // namespace

const std::vector<std::string>& tracker_names() { return NAMES; }

bool tracker_available(const std::string& name) { return builders().count(name) > 0; }

std::unique_ptr<Tracker> make_tracker(const std::string& name, const Options& options) {
    const Builder build = check_name(name);
    OptionReader reader(name, options);
    return build(reader, true);
}

std::vector<std::string> tracker_option_names(const std::string& name) {
    const Builder build = check_name(name);
    const Options none;
    OptionReader reader(name, none);
    build(reader, false);
    return {reader.known().begin(), reader.known().end()};
}

}  // namespace suivi
