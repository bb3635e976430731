#pragma once
// Multi-object tracking: trackers, their building blocks and ReID backends.

#include "suivi/boosttrack.hpp"
#include "suivi/botsort.hpp"
#include "suivi/bytetrack.hpp"
#include "suivi/cmc.hpp"
#include "suivi/deepocsort.hpp"
#include "suivi/hybridsort.hpp"
#include "suivi/iou.hpp"
#include "suivi/kalman.hpp"
#include "suivi/lapjv.hpp"
#include "suivi/ocsort.hpp"
#include "suivi/reid.hpp"
#include "suivi/sfsort.hpp"
#include "suivi/strongsort.hpp"
#include "suivi/tracker.hpp"
#include "suivi/types.hpp"
// TorchReid: suivi/torch_reid.hpp, library suivi_torch.
