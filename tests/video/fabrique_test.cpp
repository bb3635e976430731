#include <gtest/gtest.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/video/local.hpp"
#include "vistrel/video/rtsp.hpp"
#include "vistrel/video/video.hpp"

using namespace vistrel;
using namespace vistrel::video;

TEST(Fabrique, GenresEtReglages) {
    auto rtsp = build_video_source(Json{{"source", "RTSP"},
                                        {"url", "rtsp://u:p@127.0.0.1:1/x"},
                                        {"drop_late_frames", 0},
                                        {"low_latency", false},
                                        {"reconnect_delay", 9},
                                        {"max_reconnects", 3}});
    auto* r = dynamic_cast<RtspSource*>(rtsp.get());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->drop_late_frames());
    EXPECT_FALSE(r->low_latency());
    EXPECT_EQ(r->reconnect_delay(), 2.0) << "never read from the settings";
    EXPECT_EQ(r->max_reconnects(), 0);
    EXPECT_EQ(r->nom(), "rtsp://127.0.0.1:1/x") << "display name without credentials";
    EXPECT_EQ(r->url(), "rtsp://u:p@127.0.0.1:1/x");
    EXPECT_TRUE(r->datee_par_source());
    EXPECT_EQ(r->decodage(), std::nullopt);
    EXPECT_EQ(r->size(), std::make_pair(0, 0));

    auto defaut = build_video_source(Json{{"url", "rtsp://127.0.0.1:1/x"}});
    auto* d = dynamic_cast<RtspSource*>(defaut.get());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->drop_late_frames());
    EXPECT_TRUE(d->low_latency());

    auto fichier = build_video_source(Json{{"source", "file"}, {"url", "/tmp/x.mp4"}, {"loop", ""}});
    auto* f = dynamic_cast<FileSource*>(fichier.get());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path(), "/tmp/x.mp4");
    EXPECT_FALSE(f->loop());
    EXPECT_TRUE(f->realtime());
    EXPECT_FALSE(f->datee_par_source());

    auto usb = build_video_source(Json{{"source", "usb"}, {"index", 2}, {"fps", 29.97}, {"width", "640"}});
    auto* u = dynamic_cast<UsbSource*>(usb.get());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->index(), 2);
    EXPECT_EQ(u->width(), 640);
    EXPECT_EQ(u->height(), 720);
    EXPECT_EQ(u->fps(), 29) << "truncated toward zero";
    EXPECT_EQ(u->backend(), "auto");

    auto ndi = build_video_source(Json{{"source", "ndi"}, {"url", "STUDIO (Cam)"}});
    auto* n = dynamic_cast<NdiSource*>(ndi.get());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->source_name(), "STUDIO (Cam)");
    try {
        n->open();
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "Source NDI pas encore implémentée — utiliser 'rtsp' pour l'instant.");
        EXPECT_STREQ(e.nom_type(), "NotImplementedError");
    }
    EXPECT_EQ(n->size(), std::make_pair(0, 0));
    EXPECT_NO_THROW(n->close());
    EXPECT_EQ(n->decodage(), std::optional<std::string>("processeur"));
}

TEST(Fabrique, Refus) {
    struct Cas {
        Json cfg;
        std::string message;
    };
    const Cas valeurs[] = {
        {Json{{"source", "hdmi"}}, "Source vidéo inconnue : 'hdmi' (rtsp | file | usb | ndi)"},
        {Json{{"source", " rtsp"}, {"url", "x"}}, "Source vidéo inconnue : ' rtsp' (rtsp | file | usb | ndi)"},
        {Json{{"source", nullptr}, {"url", "x"}}, "Source vidéo inconnue : 'none' (rtsp | file | usb | ndi)"},
    };
    for (const auto& c : valeurs) {
        try {
            build_video_source(c.cfg);
            ADD_FAILURE() << c.message;
        } catch (const ErreurValeur& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    for (const char* genre : {"rtsp", "file", "ndi"}) {
        try {
            build_video_source(Json{{"source", genre}});
            ADD_FAILURE() << genre;
        } catch (const ErreurCle& e) {
            EXPECT_STREQ(e.what(), "'url'") << genre;
        }
    }
    EXPECT_THROW(build_video_source(Json::object()), ErreurCle) << "empty settings: rtsp without url";
    EXPECT_THROW(build_video_source(Json{{"source", "usb"}, {"width", "large"}}), ErreurValeur);
}
