#pragma once
// FFmpeg's lines routed into the engine's log as the engine routes them, for a test's life;
// FFmpeg's own log is given back at the end.
extern "C" {
#include <libavutil/log.h>
}

#include "vistrel_main/journalisation.hpp"

namespace essai {

struct JournauxFfmpeg {
    const int niveau = av_log_get_level();
    JournauxFfmpeg() { vistrel_main::brancher_journaux_bibliotheques(false); }
    ~JournauxFfmpeg() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(niveau);
    }
    JournauxFfmpeg(const JournauxFfmpeg&) = delete;
    JournauxFfmpeg& operator=(const JournauxFfmpeg&) = delete;
};

}  // namespace essai
