// Texts from the sound side (a driver, the sound helper) reach what the operator reads without
// their terminal controls.
#include <gtest/gtest.h>

#include "audio/son_essai.hpp"
#include "vistrel/audio/source.hpp"

using namespace vistrel;
using namespace vistrel::audio;
using essai::appareil;

TEST(TextesSon, ErreurSansCaracteresDeControle) {
    auto b = std::make_shared<BackendFactice>();
    b->fixer_peripheriques({appareil(0, "Micro", 1)}, {}, 0, std::nullopt);
    b->fixer_refus([](const BackendFactice::Ouverture&) -> std::optional<std::string> {
        return "\x1b[2K\rpériphérique occupé\x1b[0m\a";
    });
    Peripherique p(0, 0.0, 1.0, b, PlateformeSon{false, [](std::string_view) { return std::optional<std::string>(); }});
    p.demarrer();
    ASSERT_TRUE(p.erreur());
    EXPECT_EQ(p.erreur()->find_first_of("\x1b\r\a"), std::string::npos) << *p.erreur();
    EXPECT_NE(p.erreur()->find("périphérique occupé"), std::string::npos) << *p.erreur();
    EXPECT_EQ(p.decrire()["erreur"].get<std::string>().find('\x1b'), std::string::npos);
}
