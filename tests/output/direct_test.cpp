// The whole live output against a real ingest: nginx's RTMP module as a child on 127.0.0.1, a
// custom platform and an MP4 recording fed ten seconds of a 1080p pattern that flashes with a
// click in its sound every second, then read back by ffprobe and decoded here.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "output/paquets_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/serveur_rtmp.hpp"
#include "vistrel/output.hpp"
#include "vistrel_main/journalisation.hpp"

using namespace vistrel;
using namespace vistrel::output;
namespace fs = std::filesystem;

namespace {

constexpr const char* CLEF = "clef-secrete-4e7a91";
constexpr int TAUX = 44100;
constexpr double TRAME_AAC_S = 1024.0 / TAUX;

// Silence with a 5 ms burst at the first sample of every 30th slice (one per second at 30 fps).
struct SonClics : SourceSon {
    std::int64_t position = 0;  // encode thread only
    std::vector<std::int16_t> lire(std::int64_t n) override {
        std::vector<std::int16_t> v(static_cast<std::size_t>(n) * 2, 0);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t s = (position + i) % TAUX;
            if (s < 220) {
                const auto x = static_cast<std::int16_t>(((s / 5) % 2) ? -24000 : 24000);
                v[2 * i] = v[2 * i + 1] = x;
            }
        }
        position += n;
        return v;
    }
};

struct Lecture {
    std::vector<double> flashes;  // seconds, by the video's own timestamps
    std::vector<double> clics;    // seconds, by the sound's own timestamps
};

// Decodes `chemin` whole: the times of the bright pictures and of the sound bursts.
Lecture decoder(const std::string& chemin) {
    Lecture l;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, chemin.c_str(), nullptr, nullptr) < 0) return l;
    avformat_find_stream_info(fmt, nullptr);
    std::vector<AVCodecContext*> dec(fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodec* c = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
        if (!c) continue;
        dec[i] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(dec[i], fmt->streams[i]->codecpar);
        dec[i]->pkt_timebase = fmt->streams[i]->time_base;
        avcodec_open2(dec[i], c, nullptr);
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    double dernier_clic = -10.0;
    auto recevoir = [&](unsigned i) {
        while (avcodec_receive_frame(dec[i], f) == 0) {
            const double tb = av_q2d(fmt->streams[i]->time_base);
            const double t = static_cast<double>(f->best_effort_timestamp) * tb;
            if (dec[i]->codec_type == AVMEDIA_TYPE_VIDEO) {
                double somme = 0;
                int n = 0;
                for (int y = 0; y < f->height; y += 16)
                    for (int x = 0; x < f->width; x += 16, ++n) somme += f->data[0][y * f->linesize[0] + x];
                if (n && somme / n > 200) l.flashes.push_back(t);
            } else if (dec[i]->codec_type == AVMEDIA_TYPE_AUDIO && f->format == AV_SAMPLE_FMT_FLTP) {
                const auto* g = reinterpret_cast<const float*>(f->data[0]);
                for (int k = 0; k < f->nb_samples; ++k) {
                    const double tk = t + static_cast<double>(k) / TAUX;
                    if (std::fabs(g[k]) > 0.25f && tk - dernier_clic > 0.5) {
                        l.clics.push_back(tk);
                        dernier_clic = tk;
                    }
                }
            }
            av_frame_unref(f);
        }
    };
    while (av_read_frame(fmt, p) >= 0) {
        const auto i = static_cast<unsigned>(p->stream_index);
        if (i < dec.size() && dec[i]) {
            avcodec_send_packet(dec[i], p);
            recevoir(i);
        }
        av_packet_unref(p);
    }
    for (unsigned i = 0; i < dec.size(); ++i) {
        if (!dec[i]) continue;
        avcodec_send_packet(dec[i], nullptr);
        recevoir(i);
        avcodec_free_context(&dec[i]);
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return l;
}

// Video every 33 or 34 ms, a key frame every 60 pictures; sound packets. A machine too loaded
// for the rate gives slices up by rule: each gap must be whole slices, `sautees` in all (at most
// that many in a window of the stream).
struct Bilan {
    std::size_t video = 0, son = 0;
    std::int64_t manquantes = 0;
    std::vector<double> absentes;  // the times of the slices given up
};

Bilan verifier_paquets(const std::vector<essai::LignePaquet>& lignes, const std::string& quoi, std::int64_t sautees,
                       bool entier) {
    Bilan b;
    double precedent = -1.0;
    std::vector<std::size_t> cles;
    for (const auto& l : lignes) {
        if (l.type == "audio") {
            ++b.son;
            continue;
        }
        if (l.type != "video") continue;
        if (precedent >= 0) {
            const double ms = (l.t - precedent) * 1000.0;
            const double tranches = ms / (1000.0 / 30.0);
            const auto k = std::llround(tranches);
            EXPECT_TRUE(k >= 1 && std::fabs(ms - k * 1000.0 / 30.0) <= 1.0) << quoi << ": " << ms << " ms after picture " << b.video;
            if (k > 1) b.manquantes += k - 1;
            for (long long j = 1; j < k; ++j) b.absentes.push_back(precedent + static_cast<double>(j) / 30.0);
        }
        precedent = l.t;
        if (l.key) cles.push_back(b.video);
        ++b.video;
    }
    if (entier) {
        EXPECT_EQ(b.manquantes, sautees) << quoi << ": every gap is a slice given up";
    } else {
        EXPECT_LE(b.manquantes, sautees) << quoi;
    }
    EXPECT_GE(cles.size(), entier ? 2u : 1u) << quoi;
    for (std::size_t i = 1; i < cles.size(); ++i) EXPECT_EQ(cles[i] - cles[i - 1], 60u) << quoi;
    return b;
}

// `absentes`: the slices given up, whose flash is missing from the picture while its click stays.
void verifier_synchro(const Lecture& l, const std::string& quoi, const std::vector<double>& absentes) {
    int apparies = 0, perdus = 0;
    for (double c : l.clics) {
        for (double a : absentes)
            if (c >= 0.5 && std::fabs(a - c) <= TRAME_AAC_S) {
                ++perdus;
                break;
            }
    }
    for (double flash : l.flashes) {
        if (flash < 0.5) continue;  // the very first picture and the encoder's priming share a moment
        double ecart = 1e9;
        for (double c : l.clics) ecart = std::min(ecart, std::fabs(c - flash));
        EXPECT_LE(ecart, TRAME_AAC_S) << quoi << ": flash at " << flash << " s";
        ++apparies;
    }
    EXPECT_GE(apparies + perdus, 6) << quoi << ": " << perdus << " flashes given up";
}

TEST(DirectBoutEnBout, UnNginxReelEtUnEnregistrementRecoiventLeProgrammeEtSonSon) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    essai::CaptureJournal journal;
    const int niveau = av_log_get_level();
    vistrel_main::brancher_journaux_bibliotheques(false);

    const Json cfg = {{"enabled", true},
                      // Small and fast to encode: on a loaded machine the output must still keep its
                      // rate, and a starved encoder gives up slices by rule.
                      {"hauteur", 360},
                      {"bitrate", "1500k"},
                      {"preset", "ultrafast"},
                      {"destinations", Json::array({Json{{"target", "custom"}, {"url", nginx.base()}, {"stream_key", CLEF}},
                                                    Json{{"target", "file"}, {"url", dossier / "films"}}})}};
    auto son = std::make_shared<SonClics>();
    auto streamer = build_streamer(cfg, {1920, 1080}, son);
    ASSERT_NE(streamer, nullptr);
    ASSERT_EQ(streamer->width(), 640);
    auto fond = std::make_shared<const cv::Mat>(1080, 1920, CV_8UC3, cv::Scalar(60, 40, 20));
    auto eclair = std::make_shared<const cv::Mat>(1080, 1920, CV_8UC3, cv::Scalar(255, 255, 255));
    auto premier = std::make_shared<std::optional<double>>();
    streamer->video_provider([=](double echeance) -> std::shared_ptr<const cv::Mat> {
        if (!*premier) *premier = echeance;
        const auto k = std::llround((echeance - **premier) * 30.0);
        return k % 30 == 0 ? eclair : fond;
    });
    streamer->start();
    ASSERT_TRUE(essai::attendre([&] { return streamer->alive(); }));

    // A player reads the live stream back while it runs.
    std::vector<essai::LignePaquet> direct;
    std::atomic<bool> lu{false};
    std::thread lecteur([&] {
        direct = essai::sonder_paquets({"-rw_timeout", "8000000", "-read_intervals", "%+4"}, nginx.base() + "/" + CLEF);
        lu = true;
    });
    // Ten seconds of the stream's slices, sent or, on a machine too loaded for the rate, given up,
    // and the player's 4 s read while the stream runs, however late it started.
    const bool dix_secondes = essai::attendre(
        [&] { return lu.load() && streamer->frames_sent() + streamer->tranches_sautees() >= 300; });
    lecteur.join();
    ASSERT_TRUE(dix_secondes) << streamer->frames_sent() << " images";
    streamer->stop();
    EXPECT_TRUE(streamer->attendre_arret(essai::BORNE_S));
    const std::int64_t images = streamer->frames_sent();
    EXPECT_EQ(streamer->dropped(), 0);
    // On a machine that keeps up nothing is given up, and the video has no gap at all.
    const std::int64_t sautees = streamer->tranches_sautees();
    if (sautees > 0) std::cerr << "Machine too loaded for the rate: " << sautees << " slices given up by rule\n";
    EXPECT_EQ(streamer->trous(), 0);
    EXPECT_EQ(streamer->encoder_used(), std::optional<std::string>("libx264"));

    fs::path mp4;
    for (const auto& e : fs::directory_iterator(dossier / "films")) mp4 = e.path();
    ASSERT_FALSE(mp4.empty());
    const std::string flv = nginx.enregistrement(CLEF);
    nginx.arreter();  // the recording is complete once the server has gone
    ASSERT_TRUE(fs::exists(flv));

    for (const auto& [quoi, chemin] : std::vector<std::pair<std::string, std::string>>{{"mp4", mp4.string()}, {"flv", flv}}) {
        const auto lignes = essai::sonder_paquets({}, chemin);
        const Bilan b = verifier_paquets(lignes, quoi, sautees, true);
        EXPECT_GE(static_cast<std::int64_t>(b.video), images - 5) << quoi;
        // Every AAC packet holds 1024 sample frames, the first one the encoder's priming. The
        // sound follows the slice numbers: slices given up still have theirs.
        const double attendus = static_cast<double>(static_cast<std::int64_t>(b.video) + sautees) / 30.0 * TAUX;
        const double portes = static_cast<double>(b.son) * 1024.0 - 1024.0;
        EXPECT_LE(std::fabs(portes - attendus), 1024.0) << quoi << ": " << b.son << " AAC packets";
        verifier_synchro(decoder(chemin), quoi, b.absentes);
    }
    const Bilan d = verifier_paquets(direct, "direct", sautees, false);
    // The player reads 4 s of the stream's time: at least a second of slices, shown or, on a
    // machine too loaded for the rate, given up by rule.
    EXPECT_GE(static_cast<std::int64_t>(d.video) + d.manquantes, 30) << d.video << " images";
    EXPECT_GT(d.son, 0u);

    for (const auto& dest : streamer->describe()) EXPECT_EQ(dest.dump().find(CLEF), std::string::npos);
    EXPECT_FALSE(journal.contient(CLEF)) << "the key is in no log line";
    EXPECT_TRUE(journal.contient("Diffusion démarrée — 640x360 @ 30 fps, 2 destination(s)"));
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(niveau);
}

}  // namespace
