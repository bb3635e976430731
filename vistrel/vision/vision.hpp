#pragma once
// Vision : détection, tracking, ré-identification.
// Face and skeleton detection (head) stands apart from where the head is (tete), which is pure
// logic: the aim point can be measured without a GPU, an image or a camera.
//
// Including this header loads no model and no model library: no header below includes LibTorch
// or OpenCV dnn (their users keep them in their .cpp files), and a model loads when its object
// is constructed.
//
//   PersonDetector      detector   person and pose detector
//   MultiObjectTracker  tracker    multi-object tracker
//   FaceDetector        head       face detector
//   Repere              repere     analysed-to-displayed pixel transform
//   RepereTete          tete       head location authority
//   Tete                tete       head record
//   depuis_le_visage    tete       head from a face box and its landmarks
//   depuis_la_pose      tete       head from pose keypoints
//   ReIDExtractor       reid       re-identification extractor contract
//   IdentityGallery     reid       identity gallery (defined in gallery)
//   IdentityManager     reid       per-camera identity manager
//   build_reid          reid       builds the gallery's re-identification extractor
#include "vistrel/vision/detector.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/repere.hpp"
#include "vistrel/vision/tete.hpp"
#include "vistrel/vision/tracker.hpp"
