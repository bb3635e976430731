// The vision package header: its names, and no model library behind them.
#include <gtest/gtest.h>

#include <type_traits>

#include "vistrel/control/control.hpp"
#include "vistrel/vision/vision.hpp"

namespace {

namespace v = vistrel::vision;

TEST(PaquetVision, GivesItsNamesWithoutAModelLibrary) {
#if defined(TORCH_API) || defined(OPENCV_DNN_HPP)
    // LibTorch's headers define TORCH_API and OpenCV's dnn header defines OPENCV_DNN_HPP, so
    // either macro here means that one of the includes above pulled such a header in.
    FAIL() << "l’en-tête du paquet tire une bibliothèque de modèles";
#endif
    static_assert(std::is_polymorphic_v<v::PersonDetector>);
    static_assert(std::is_class_v<v::MultiObjectTracker>);
    static_assert(std::is_class_v<v::FaceDetector>);
    static_assert(std::is_class_v<v::Repere>);
    static_assert(std::is_class_v<v::RepereTete>);
    static_assert(std::is_abstract_v<v::ReIDExtractor>);
    static_assert(std::is_class_v<v::IdentityGallery>);
    static_assert(std::has_virtual_destructor_v<v::IdentityManager>);
    // Taking an address makes the linker need the definition, so a function that is declared but
    // never built breaks the link before the test runs.
    EXPECT_NE(&v::build_reid, nullptr);
    EXPECT_NE(&v::depuis_la_pose, nullptr);

    // The pure ones run without any model.
    vistrel::control::TargetSelector selecteur;
    // Zero rows of eight columns is a frame with no detection: nothing to select.
    EXPECT_FALSE(selecteur.select(cv::Mat(0, 8, CV_32F), 1.0));
    const v::Tete tete = v::depuis_le_visage({100, 100, 140, 150});
    EXPECT_EQ(tete.source(), "visage");
}

}  // namespace
