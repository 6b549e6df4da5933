#include "dsp/stft_psd.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel.hpp"
#include "dsp/fft.hpp"

namespace korvane {
namespace {

// Rows go through in blocks of at most 256, fewer when the frames and
// spectra of a block would outgrow this many bytes: a worker's scratch then
// stays in its core's own cache instead of streaming through the shared one.
constexpr std::size_t max_block_rows = 256;
constexpr std::size_t scratch_budget_bytes = 256 * 1024;
constexpr double two_pi = 6.283185307179586;

struct segmentation {
  std::size_t nperseg;
  std::size_t step;
  std::size_t n_seg;
  std::size_t n_freq;
};

segmentation segment_rows(const std::string& name, std::size_t n, std::size_t nperseg, std::size_t noverlap) {
  if (noverlap >= nperseg) throw std::invalid_argument(name + ": invalid nperseg/noverlap");
  if (n < nperseg) throw std::invalid_argument(name + ": nperseg cannot be greater than the length of the signals.");
  const std::size_t step = nperseg - noverlap;
  return {nperseg, step, (n - nperseg) / step + 1, nperseg / 2 + 1};
}

// Periodic Hann window. Its one-sample form would be [0] and turn every
// estimate into 0/0, so a one-sample segment is taken unwindowed, as the
// reference estimators do.
std::vector<float> hann_window(std::size_t n) {
  if (n == 1) return {1.0f};
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / static_cast<double>(n)));
  return w;
}

float sum_of(const std::vector<float>& w) {
  float sum = 0.0f;
  for (float v : w) sum += v;
  return sum;
}

float sum_of_squares(const std::vector<float>& w) {
  float sum = 0.0f;
  for (float v : w) sum += v * v;
  return sum;
}

std::vector<float> frequency_axis(const segmentation& s, double fs) {
  std::vector<float> freqs(s.n_freq);
  for (std::size_t k = 0; k < s.n_freq; ++k)
    freqs[k] = static_cast<float>(static_cast<double>(k) * fs / static_cast<double>(s.nperseg));
  return freqs;
}

std::vector<float> time_axis(const segmentation& s, double fs) {
  std::vector<float> times(s.n_seg);
  const double centre = static_cast<double>(s.nperseg) / 2.0;
  for (std::size_t j = 0; j < s.n_seg; ++j)
    times[j] = static_cast<float>((centre + static_cast<double>(j) * static_cast<double>(s.step)) / fs);
  return times;
}

// The scale of a one-sided power density, 1 / (sum(w^2) * fs).
float density_scale(const std::vector<float>& window, double fs) {
  return static_cast<float>(1.0 / (static_cast<double>(sum_of_squares(window)) * fs));
}

// What a power density estimate fixes before any row is read: the
// segmentation, the window and the density scale.
struct density_plan {
  segmentation s;
  std::vector<float> window;
  float scale;
};

density_plan plan_density(const std::string& name, std::size_t n, std::size_t nperseg, std::size_t noverlap,
                          double fs) {
  const segmentation s = segment_rows(name, n, nperseg, noverlap);
  std::vector<float> window = hann_window(nperseg);
  const float scale = density_scale(window, fs);
  return {s, std::move(window), scale};
}

// One-sided spectra fold the negative frequencies onto the positive ones;
// DC and, for an even segment length, the Nyquist bin have no mirror image.
bool is_folded(std::size_t k, const segmentation& s) {
  return k > 0 && !(s.nperseg % 2 == 0 && k == s.n_freq - 1);
}

std::size_t block_rows(const segmentation& s) {
  const std::size_t bytes_per_row = s.n_seg * (s.nperseg * sizeof(float) + s.n_freq * sizeof(complex64));
  return std::clamp<std::size_t>(scratch_budget_bytes / bytes_per_row, 1, max_block_rows);
}

float squared_magnitude(complex64 v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Samples are widened to float32 as they are windowed, so int8 scans need no
// float copy of the whole matrix.
template <class Sample>
void frame_row(const Sample* row, const segmentation& s, const float* window, float* frames) noexcept {
  for (std::size_t j = 0; j < s.n_seg; ++j) {
    const Sample* segment = row + j * s.step;
    float* frame = frames + j * s.nperseg;
    for (std::size_t i = 0; i < s.nperseg; ++i) frame[i] = window[i] * static_cast<float>(segment[i]);
  }
}

// Scratch of one worker: the frames and spectra of one block of rows.
struct block_scratch {
  array3d<float> frames;
  array3d<complex64> spectra;
};

// Windows, transforms and combines one block of `count` rows starting at
// `first`; combine(row, spectra) receives the n_seg x n_freq segment spectra
// of one row. The whole block is one library call.
template <class Sample, class Combine>
void process_block(matrix_view<Sample> x, const segmentation& s, const std::vector<float>& window, std::size_t first,
                   std::size_t count, block_scratch& scratch, bool parallel_rows_in_block, Combine& combine) {
  const std::size_t frames_per_row = s.n_seg * s.nperseg;
  const std::size_t bins_per_row = s.n_seg * s.n_freq;
  const std::size_t min_rows = parallel_rows_in_block ? min_rows::spectral : count + 1;
  parallel_rows(count, min_rows, [&](std::size_t b) noexcept {
    frame_row(x.row(first + b), s, window.data(), scratch.frames.data() + b * frames_per_row);
  });
  rfft_last_axis(scratch.frames.data(), scratch.spectra.data(), count, s.n_seg, s.nperseg);
  parallel_rows(count, min_rows,
                [&](std::size_t b) noexcept { combine(first + b, scratch.spectra.data() + b * bins_per_row); });
}

// Rows go through in blocks (see block_rows). A single block spreads its
// framing and combining over the threads; with several blocks every thread
// takes whole blocks (framing, one transform call, combining), which keeps
// both cores busy during the transforms instead of leaving one idle.
template <class Sample, class Combine>
void for_each_row_spectrum(matrix_view<Sample> x, const segmentation& s, const std::vector<float>& window,
                           Combine&& combine) {
  if (x.rows == 0) return;
  const std::size_t block = std::min(x.rows, block_rows(s));
  const std::size_t blocks = (x.rows + block - 1) / block;
  const auto make_scratch = [&] {
    return block_scratch{array3d<float>::uninitialized(block, s.n_seg, s.nperseg),
                         array3d<complex64>::uninitialized(block, s.n_seg, s.n_freq)};
  };
  if (blocks == 1) {
    block_scratch scratch = make_scratch();
    process_block(x, s, window, 0, x.rows, scratch, true, combine);
    return;
  }
  // The transform may allocate: a failure is rethrown on the calling thread.
  parallel_rows_may_throw(blocks, min_rows::chunks, make_scratch, [&](block_scratch& scratch, std::size_t b) {
    const std::size_t first = b * block;
    process_block(x, s, window, first, std::min(block, x.rows - first), scratch, false, combine);
  });
}

// The transform writes each block's spectra straight into the result, scaled
// and transposed to frequency by frame, so the result is written once. Every
// worker frames and transforms whole blocks; small matrices are cut into one
// block per worker.
template <class Sample>
stft_result stft_of(matrix_view<Sample> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  const segmentation s = segment_rows("stft", x.cols, nperseg, noverlap);
  const std::vector<float> window = hann_window(nperseg);
  const float scale = 1.0f / sum_of(window);
  stft_result result{frequency_axis(s, fs), time_axis(s, fs),
                     array3d<complex64>::uninitialized(x.rows, s.n_freq, s.n_seg)};
  if (x.rows == 0) return result;
  const auto workers = static_cast<std::size_t>(row_loop_threads(x.rows, min_rows::spectral));
  const std::size_t block = std::clamp<std::size_t>((x.rows + workers - 1) / workers, 1, block_rows(s));
  const std::size_t blocks = (x.rows + block - 1) / block;
  const std::size_t frames_per_row = s.n_seg * s.nperseg;
  parallel_rows_may_throw(
      blocks, min_rows::chunks, [&] { return array3d<float>::uninitialized(block, s.n_seg, s.nperseg); },
      [&](array3d<float>& frames, std::size_t b) {
        const std::size_t first = b * block, count = std::min(block, x.rows - first);
        for (std::size_t r = 0; r < count; ++r)
          frame_row(x.row(first + r), s, window.data(), frames.data() + r * frames_per_row);
        rfft_last_axis_transposed(frames.data(), &result.z(first, 0, 0), count, s.n_seg, s.nperseg, scale);
      });
  return result;
}

template <class Sample>
welch_result welch_psd_of(matrix_view<Sample> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  const auto [s, window, scale] = plan_density("welch_psd", x.cols, nperseg, noverlap, fs);
  const auto segments = static_cast<float>(s.n_seg);
  welch_result result{frequency_axis(s, fs), array2d<float>(x.rows, s.n_freq)};
  for_each_row_spectrum(x, s, window, [&](std::size_t r, const complex64* spectra) noexcept {
    float* p = result.p.row(r);
    for (std::size_t j = 0; j < s.n_seg; ++j)
      for (std::size_t k = 0; k < s.n_freq; ++k) p[k] += squared_magnitude(spectra[j * s.n_freq + k]);
    for (std::size_t k = 0; k < s.n_freq; ++k) p[k] = (is_folded(k, s) ? 2.0f : 1.0f) * scale * p[k] / segments;
  });
  return result;
}

template <class Sample>
spectrogram_result spectrogram_psd_of(matrix_view<Sample> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  const auto [s, window, scale] = plan_density("spectrogram_psd", x.cols, nperseg, noverlap, fs);
  spectrogram_result result{frequency_axis(s, fs), time_axis(s, fs),
                            array3d<float>::uninitialized(x.rows, s.n_freq, s.n_seg)};
  for_each_row_spectrum(x, s, window, [&](std::size_t r, const complex64* spectra) noexcept {
    float* out = &result.s(r, 0, 0);
    for (std::size_t j = 0; j < s.n_seg; ++j)
      for (std::size_t k = 0; k < s.n_freq; ++k) {
        const float density = scale * squared_magnitude(spectra[j * s.n_freq + k]);
        out[k * s.n_seg + j] = is_folded(k, s) ? 2.0f * density : density;
      }
  });
  return result;
}

// |X[k]| by one serial transform, for lengths the parallel one does not take.
void magnitudes_serially(std::span<const float> signal, uninitialized_vector<double>& magnitude) {
  const std::size_t n = signal.size();
  std::vector<double> packed(signal.begin(), signal.end());
  rfft_packed_inplace(packed.data(), n);
  // The bins of float32 samples lie far inside the double range, where the
  // plain root of the squares cannot overflow or underflow; hypot's guarding
  // would triple the cost of this loop for the same result.
  magnitude[0] = std::abs(packed[0]);
  for (std::size_t k = 1; 2 * k < n; ++k) {
    const double re = packed[2 * k - 1];
    const double im = packed[2 * k];
    magnitude[k] = std::sqrt(re * re + im * im);
  }
  if (n % 2 == 0 && n > 1) magnitude[n / 2] = std::abs(packed[n - 1]);
}

}  // namespace

stft_result stft(matrix_view<float> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  return stft_of(x, nperseg, noverlap, fs);
}
stft_result stft(matrix_view<std::int8_t> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  return stft_of(x, nperseg, noverlap, fs);
}
welch_result welch_psd(matrix_view<float> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  return welch_psd_of(x, nperseg, noverlap, fs);
}
welch_result welch_psd(matrix_view<std::int8_t> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  return welch_psd_of(x, nperseg, noverlap, fs);
}
spectrogram_result spectrogram_psd(matrix_view<float> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  return spectrogram_psd_of(x, nperseg, noverlap, fs);
}
spectrogram_result spectrogram_psd(matrix_view<std::int8_t> x, std::size_t nperseg, std::size_t noverlap, double fs) {
  return spectrogram_psd_of(x, nperseg, noverlap, fs);
}

magnitude_spectrum fft_spec(std::span<const float> signal, double d) {
  magnitude_spectrum result;
  const std::size_t n = signal.size();
  if (n == 0) return result;
  const std::size_t bins = n / 2 + 1;
  result.magnitude.resize(bins);
  if (!rfft_magnitudes_parallel(signal.data(), n, result.magnitude.data())) magnitudes_serially(signal, result.magnitude);
  const double spacing = 1.0 / (d * static_cast<double>(n));
  result.freqs.resize(bins);
  double* freqs = result.freqs.data();
  constexpr std::size_t chunk = 16384;
  parallel_rows((bins + chunk - 1) / chunk, min_rows::chunks, [&](std::size_t c) noexcept {
    const std::size_t last = std::min(bins, (c + 1) * chunk);
    for (std::size_t k = c * chunk; k < last; ++k) freqs[k] = spacing * static_cast<double>(k);
  });
  return result;
}

}  // namespace korvane
