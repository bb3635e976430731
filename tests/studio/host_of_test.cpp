// The host of a camera address, as the role rules and the probe compare it.
#include <gtest/gtest.h>

#include "vistrel/studio/studio.hpp"

namespace vistrel::studio {
namespace {

TEST(HostOf, Table) {
    struct Cas {
        Json url;
        std::string hote;
    } cas[] = {
        {"rtsp://admin:secret@192.168.1.20:554/stream1", "192.168.1.20"},
        {"192.168.1.20", "192.168.1.20"},
        {"cam.local:554/live", "cam.local"},
        {"", ""},
        {"rtsp://cam.local/live", "cam.local"},
        {"rtsp://[fe80::1]:554/x", "fe80::1"},
        {"rtsp://user:pw@[::1]/x", "::1"},
        {"rtsp://[fe80::1", "fe80::1"},
        {"fe80::1", "fe80::1"},
        {"rtsp://cam.local:554/path@odd", "cam.local"},
        {"rtsp://cam.local?user=a@b", "cam.local"},
        {"rtsp://cam.local#a@b", "cam.local"},
        {"rtsp://a@b@cam.local:554/x", "cam.local"},
        {"rtsp://", ""},
        {"rtsp://user@/x", ""},
        {nullptr, "None"},
        {42, "42"},
    };
    for (const auto& c : cas) EXPECT_EQ(_host_of(c.url), c.hote) << c.url.dump();
}

}  // namespace
}  // namespace vistrel::studio
