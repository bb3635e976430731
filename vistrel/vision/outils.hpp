#pragma once
// One camera's analysis tools: what carries state from one image to the next. The heavy models
// (detector, faces, gallery) are shared and reach the analysis otherwise.
#include <memory>

namespace vistrel::control {
class FramingController;
}

namespace vistrel::vision {

class MultiObjectTracker;
class TargetSelector;
class IdentityManager;

struct OutilsVision {
    std::shared_ptr<MultiObjectTracker> tracker;
    std::shared_ptr<TargetSelector> selector;
    std::shared_ptr<control::FramingController> controller;
    // None while identity recognition is off or not loaded yet.
    std::shared_ptr<IdentityManager> identity;
};

}  // namespace vistrel::vision
