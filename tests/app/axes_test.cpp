// Axis signs established by a camera's position reader: stored once in the book, told once on
// the page, with both axes as they now stand.
#include "app/sources_essai.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class Axes : public Sources {
protected:
    // A book camera whose stored signs seed its detector.
    std::shared_ptr<studio::CameraRuntime> ouvrir(AppSources& app, const std::string& nom, const Json& axes, int index) {
        const auto id =
            app.cameras->add(nom, Json{{"source", "file"}, {"url", clip()}, {"index", index}})["id"].get<std::int64_t>();
        {
            std::lock_guard l(app.cameras->_lock);
            for (auto& e : app.cameras->_cameras)
                if (e["id"] == id) e["axes"] = axes;
        }
        EXPECT_TRUE(app.studio->open_camera(id));
        return app.studio->runtime(id);
    }
    static int lignes_axes(server::Hub& hub) {
        int n = 0;
        for (const auto& m : messages(hub))
            if (m.find("sens des axes établi") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(Axes, LigneSelonLesSignes) {
    auto app = construire();
    struct Cas {
        Json axes;
        const char* fin;
    };
    const Cas cas[] = {
        {Json{{"sens_pan", -1}, {"sens_tilt", -1}},
         "pan et tilt INVERSÉ(S) par rapport à la convention ONVIF, l'ancrage en tient compte"},
        {Json{{"sens_pan", -1}, {"sens_tilt", 1}}, "pan INVERSÉ(S) par rapport à la convention ONVIF, l'ancrage en tient compte"},
        {Json{{"sens_tilt", -1}}, "tilt INVERSÉ(S) par rapport à la convention ONVIF, l'ancrage en tient compte"},
        {Json{{"sens_pan", 1}, {"sens_tilt", 1}}, "convention ONVIF respectée"},
        {Json::object(), "convention ONVIF respectée"},
    };
    int i = 0;
    for (const auto& c : cas) {
        auto rt = ouvrir(*app, "Cam " + std::to_string(i), c.axes, i);
        ++i;
        rt->axes_a_ranger.store(true);
        app->_ranger_axes();
        EXPECT_FALSE(rt->axes_a_ranger.load());
        EXPECT_EQ(messages(*app->hub).back(),
                  rt->name.texte() + " : sens des axes établi d'après le retour de position — " + c.fin);
        const Json stocke = app->cameras->get(rt->id).value()["axes"];
        EXPECT_EQ(stocke.contains("mesure_le"), !c.axes.empty()) << stocke.dump();
        EXPECT_EQ((*rt->camera.load())["axes"], stocke) << "la copie de la caméra prend le bloc écrit";
    }
}

TEST_F(Axes, RangeUneSeuleFois) {
    auto app = construire();
    auto rt = ouvrir(*app, "Chaire", Json{{"sens_pan", -1}}, 0);
    auto autre = ouvrir(*app, "Nef", Json{{"sens_pan", 1}}, 1);
    app->_ranger_axes();
    EXPECT_EQ(lignes_axes(*app->hub), 0) << "rien de nouveau";
    rt->axes_a_ranger.store(true);
    app->_ranger_axes();
    app->_ranger_axes();
    EXPECT_EQ(lignes_axes(*app->hub), 1);
    EXPECT_FALSE(autre->camera.load()->contains("mesure_le"));
    EXPECT_FALSE(app->cameras->get(autre->id).value()["axes"].contains("mesure_le"));
}

TEST_F(Axes, SourceALaMainSansCarnet) {
    auto app = construire();
    app->open_source(fichier(clip()));
    auto rt = app->studio->runtime(studio::ADHOC_ID);
    const Json carnet = app->cameras->list();
    rt->axes_a_ranger.store(true);
    app->_ranger_axes();
    EXPECT_EQ(messages(*app->hub).back(),
              "Fichier mire.mp4 : sens des axes établi d'après le retour de position — convention ONVIF respectée");
    EXPECT_EQ(app->cameras->list(), carnet);
    EXPECT_TRUE(rt->camera.load()->contains("axes"));
}

}  // namespace
}  // namespace essai_app
