#pragma once
// Discrete Fourier transforms of real signals of any length. OpenCV's transform is quadratic in
// a large prime factor of the length (the sound path's 42,999 and 15,601 samples), so such
// lengths go through a chirp convolution (Bluestein) over power-of-two transforms.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace vistrel::audio {

// Unnormalised forward transform of `x`: x.size() / 2 + 1 bins. An empty `x` gives no bin.
std::vector<std::complex<double>> tfd_reelle(std::span<const double> x);
std::vector<std::complex<double>> tfd_reelle(std::span<const float> x);

// Inverse of tfd_reelle for an output of `n` samples, with the 1/n normalisation: bins beyond
// n / 2 are ignored, missing ones count as zero, and the imaginary parts of bin 0 and (n even)
// of bin n / 2 are ignored. n == 0 gives no sample.
std::vector<double> tfd_reelle_inverse(std::span<const std::complex<double>> bins, std::size_t n);

// Unnormalised forward transform of complex samples, any length.
std::vector<std::complex<double>> tfd(std::span<const std::complex<double>> x);

}  // namespace vistrel::audio
