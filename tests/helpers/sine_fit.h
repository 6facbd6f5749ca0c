#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tw::test {

// A joint least-squares fit of sines of known frequencies, plus an offset, to `count` samples at
// `rate` (`sample(n)` gives the n-th). Returns sin and cos coefficients per frequency, in the
// order given, then the offset.
template <size_t kTones, typename Sample>
std::array<double, 2 * kTones + 1> fitSines(size_t count, Sample sample,
                                            const std::array<double, kTones>& frequencies,
                                            double rate) {
  constexpr size_t kParams = 2 * kTones + 1;
  constexpr double kPi = 3.14159265358979323846;
  double m[kParams][kParams] = {}, v[kParams] = {};
  for (size_t n = 0; n < count; ++n) {
    double basis[kParams];
    for (size_t t = 0; t < kTones; ++t) {
      double phase = 2 * kPi * frequencies[t] * static_cast<double>(n) / rate;
      basis[2 * t] = std::sin(phase);
      basis[2 * t + 1] = std::cos(phase);
    }
    basis[kParams - 1] = 1;
    const double x = sample(n);
    for (size_t i = 0; i < kParams; ++i) {
      v[i] += basis[i] * x;
      for (size_t j = 0; j < kParams; ++j) m[i][j] += basis[i] * basis[j];
    }
  }
  // Gaussian elimination of the normal equations (they are well conditioned: distinct tones over
  // many periods), then back substitution.
  for (size_t i = 0; i < kParams; ++i) {
    for (size_t k = i + 1; k < kParams; ++k) {
      double factor = m[k][i] / m[i][i];
      for (size_t j = i; j < kParams; ++j) m[k][j] -= factor * m[i][j];
      v[k] -= factor * v[i];
    }
  }
  std::array<double, kParams> c{};
  for (size_t i = kParams; i-- > 0;) {
    c[i] = v[i];
    for (size_t j = i + 1; j < kParams; ++j) c[i] -= m[i][j] * c[j];
    c[i] /= m[i][i];
  }
  return c;
}

// THD+N of `x` (sampled at `rate`) around a sine of `frequency`: the energy of what the fit of that
// sine and an offset leaves, over the energy of the fitted sine, in dB. NaN when nothing fits.
inline double thdPlusNoiseDb(const std::vector<double>& x, double frequency, double rate) {
  constexpr double kPi = 3.14159265358979323846;
  const auto c = fitSines<1>(
      x.size(), [&](size_t n) { return x[n]; }, std::array<double, 1>{frequency}, rate);
  double residual = 0, signal = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    double phase = 2 * kPi * frequency * static_cast<double>(n) / rate;
    double sine = c[0] * std::sin(phase) + c[1] * std::cos(phase);
    double r = x[n] - sine - c[2];
    residual += r * r;
    signal += sine * sine;
  }
  return signal > 0 ? 10 * std::log10(std::max(residual, 1e-30) / signal) : NAN;
}

}  // namespace tw::test
