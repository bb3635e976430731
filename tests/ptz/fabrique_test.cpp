/*
 * Checks how a JSON configuration becomes a PTZ backend: which concrete class each backend name
 * selects, which defaults fill in absent keys, how values of another JSON type are converted, and
 * which errors refuse a bad configuration. The factory returns a base pointer, so the tests
 * recover the concrete class with dynamic_cast before reading its settings.
 */
#include "vistrel/ptz/fabrique.hpp"

#include <gtest/gtest.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/tessarine.hpp"
#include "vistrel/ptz/visca.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

TEST(BuildPtz, GenresEtDefauts) {
    struct Cas {
        Json cfg;
        const char* genre;  // "visca", "tessarine", "onvif", "null"
    };
    // Names match whatever their case, some backends answer to several names, and an absent or
    // null backend gives the null one.
    const Cas cas[] = {
        {Json::object(), "null"},
        {{{"backend", "VISCA"}, {"host", "127.0.0.1"}}, "visca"},
        {{{"backend", "Visca"}, {"host", "127.0.0.1"}}, "visca"},
        {{{"backend", "onvif_soap"}, {"host", "127.0.0.1"}}, "onvif"},
        {{{"backend", "ONVIF"}, {"host", "127.0.0.1"}}, "onvif"},
        {{{"backend", "sim"}}, "null"},
        {{{"backend", "none"}}, "null"},
        {{{"backend", nullptr}}, "null"},
        {{{"backend", "tessarine"}, {"host", "127.0.0.1"}}, "tessarine"},
    };
    for (auto& c : cas) {
        auto b = build_ptz(c.cfg);
        const std::string g = c.genre;
        // dynamic_cast yields null for another class, so a case passes only when the object built
        // is of the class its label names.
        const bool bon = (g == "visca" && dynamic_cast<ViscaIPBackend*>(b.get())) ||
                         (g == "tessarine" && dynamic_cast<TessarineBackend*>(b.get())) ||
                         (g == "onvif" && dynamic_cast<OnvifSoapBackend*>(b.get())) ||
                         (g == "null" && dynamic_cast<NullBackend*>(b.get()));
        EXPECT_TRUE(bon) << c.cfg.dump();
    }
}

TEST(BuildPtz, ValeursLuesEtConverties) {
    // Only the host is given, so every value checked below is a default.
    auto v = build_ptz({{"backend", "visca"}, {"host", "127.0.0.1"}});
    auto* visca = dynamic_cast<ViscaIPBackend*>(v.get());
    ASSERT_NE(visca, nullptr);
    EXPECT_EQ(visca->port(), 52381);
    EXPECT_EQ(visca->addr_byte(), 0x81);
    EXPECT_TRUE(visca->sony_header());
    EXPECT_EQ(visca->max_pan(), 24);
    EXPECT_EQ(visca->max_tilt(), 20);
    EXPECT_EQ(visca->max_zoom(), 7);
    EXPECT_DOUBLE_EQ(visca->latency_ms(), 60.0);
    EXPECT_DOUBLE_EQ(visca->timeout(), 0.5);

    // Conversion works both ways: the text " 8555 " loses its spaces and becomes a number, while
    // the number 1234 becomes the text "1234".
    auto t = build_ptz({{"backend", "tessarine"}, {"host", "127.0.0.1"}, {"port", " 8555 "}, {"token", 1234}});
    auto* tel = dynamic_cast<TessarineBackend*>(t.get());
    ASSERT_NE(tel, nullptr);
    EXPECT_EQ(tel->port(), 8555);
    EXPECT_EQ(tel->token(), "1234");
    EXPECT_DOUBLE_EQ(tel->latency_ms(), 80.0);

    // A fractional port is truncated, not rounded: 8080.9 gives 8080.
    auto o = build_ptz({{"backend", "onvif"}, {"host", "127.0.0.1"}, {"invert_tilt", "non"}, {"port", 8080.9}});
    auto* onvif = dynamic_cast<OnvifSoapBackend*>(o.get());
    ASSERT_NE(onvif, nullptr);
    EXPECT_EQ(onvif->port(), 8080);
    EXPECT_EQ(onvif->username(), "");
    EXPECT_TRUE(onvif->invert_tilt()) << "tout texte non vide est vrai";
    EXPECT_DOUBLE_EQ(onvif->latency_ms(), 120.0);
    EXPECT_DOUBLE_EQ(onvif->timeout(), 4.0);
    // Building the backend also registers it under its device URL, so a later lookup returns this
    // same object instead of a second one.
    EXPECT_EQ(backend_pour(onvif->device_url(), ""), o) << "construit, il est le transport de sa caméra";

    // The null backend accepts settings it has no use for: host and port raise no error, and a
    // latency of 500 still reads as 0. The number 1 counts as true for verbose.
    auto n = build_ptz({{"backend", "null"}, {"host", "x"}, {"port", 9}, {"latency_ms", 500}, {"verbose", 1}});
    auto* nul = dynamic_cast<NullBackend*>(n.get());
    ASSERT_NE(nul, nullptr);
    EXPECT_DOUBLE_EQ(nul->latency_ms(), 0.0);
    EXPECT_TRUE(nul->verbose());
}

TEST(BuildPtz, Refus) {
    for (const char* g : {"visca", "tessarine", "onvif"}) {
        try {
            build_ptz({{"backend", g}});
            ADD_FAILURE() << g;
        } catch (const ErreurCle& e) {
            // The message is just the missing key in quotes.
            EXPECT_STREQ(e.what(), "'host'");
        }
    }
    // Text that is not wholly a number is refused, not read up to the first bad character.
    EXPECT_THROW(build_ptz({{"backend", "tessarine"}, {"host", "h"}, {"port", "85.5x"}}), ErreurValeur);
    EXPECT_THROW(build_ptz({{"backend", "visca"}, {"host", "h"}, {"latency_ms", "lent"}}), ErreurValeur);
    struct Cas {
        Json genre;
        const char* message;
    };
    // Unlike the port, the backend name is not trimmed, so " visca" is unknown. The name is
    // lowered before the lookup, and the message quotes that lowered form, as the third case
    // shows.
    for (auto& c : {Cas{"", "Backend PTZ inconnu : '' (visca | onvif | tessarine | null)"},
                    Cas{" visca", "Backend PTZ inconnu : ' visca' (visca | onvif | tessarine | null)"},
                    Cas{"Pelco", "Backend PTZ inconnu : 'pelco' (visca | onvif | tessarine | null)"}}) {
        try {
            build_ptz({{"backend", c.genre}});
            ADD_FAILURE();
        } catch (const ErreurValeur& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
