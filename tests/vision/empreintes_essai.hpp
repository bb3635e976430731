#pragma once
// Synthetic unit prints for the identity tests.
#include <cstddef>

#include "vistrel/vision/gallery.hpp"

namespace essai {

// Unit print of length n along axis i.
inline vistrel::vision::Empreinte axe(std::size_t i, std::size_t n = 4) {
    vistrel::vision::Empreinte e(n, 0.f);
    e[i] = 1.f;
    return e;
}

}  // namespace essai
