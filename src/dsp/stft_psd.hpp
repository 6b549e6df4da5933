#pragma once
// Short-time spectra of every row of a float32 signal matrix, and the
// magnitude spectrum of one signal.
//
// The three row-wise estimators cut each row into segments of `nperseg`
// samples that start `nperseg - noverlap` samples apart (no padding, no
// detrending, trailing samples that do not fill a segment are unused),
// multiply them by a periodic Hann window and transform them; they differ
// only in how the segment spectra are scaled and combined.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/array2d.hpp"
#include "base/array3d.hpp"
#include "base/buffer.hpp"

namespace korvane {

// freqs: n_freq = nperseg / 2 + 1 bins, freqs[k] = k * fs / nperseg (Hz).
// times: n_seg segment centres, times[j] = (nperseg / 2 + j * step) / fs (s).
struct stft_result {
  std::vector<float> freqs;
  std::vector<float> times;
  array3d<complex64> z;  // rows x n_freq x n_seg, scaled by 1 / sum(window)
};

struct welch_result {
  std::vector<float> freqs;
  array2d<float> p;  // rows x n_freq, one-sided density averaged over segments
};

struct spectrogram_result {
  std::vector<float> freqs;
  std::vector<float> times;
  array3d<float> s;  // rows x n_freq x n_seg, one-sided density per segment
};

struct magnitude_spectrum {
  uninitialized_vector<double> magnitude;  // n / 2 + 1 unscaled |X[k]|
  uninitialized_vector<double> freqs;      // k / (d * n)
};

// Each throws std::invalid_argument "<name>: invalid nperseg/noverlap" when
// noverlap >= nperseg and "<name>: nperseg cannot be greater than the length
// of the signals." when the rows are shorter than nperseg, before allocating.
// The int8 forms take the samples unscaled, as float32 values.
stft_result stft(matrix_view<float> x, std::size_t nperseg, std::size_t noverlap, double fs);
stft_result stft(matrix_view<std::int8_t> x, std::size_t nperseg, std::size_t noverlap, double fs);
welch_result welch_psd(matrix_view<float> x, std::size_t nperseg, std::size_t noverlap, double fs);
welch_result welch_psd(matrix_view<std::int8_t> x, std::size_t nperseg, std::size_t noverlap, double fs);
spectrogram_result spectrogram_psd(matrix_view<float> x, std::size_t nperseg, std::size_t noverlap, double fs);
spectrogram_result spectrogram_psd(matrix_view<std::int8_t> x, std::size_t nperseg, std::size_t noverlap, double fs);

// An empty signal gives two empty vectors.
magnitude_spectrum fft_spec(std::span<const float> signal, double d);

}  // namespace korvane
