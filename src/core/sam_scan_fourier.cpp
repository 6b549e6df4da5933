// Per-scan spectra: every A-scan, unscaled as float32, through the
// row-wise estimators at the scan's sampling rate. The estimators widen the
// int8 samples segment by segment, so no float copy of the scan is made.
#include "core/sam_scan.hpp"
#include "dsp/stft_psd.hpp"

namespace korvane {
namespace {

double sampling_rate_hz(const sam_header& h) { return h.samplerate * 1000000.0; }

// Time of the first sample in ns (0 for a scan without samples).
double first_sample_time(const sam_header& h) {
  if (h.scanlen <= 0) return 0.0;
  return h.time_axis(0, 1).front();
}

}  // namespace

stft_result sam_scan::compute_stft(std::size_t nperseg, std::size_t noverlap) {
  ensure_loaded();
  stft_result result = stft(data.view(), nperseg, noverlap, sampling_rate_hz(header));
  const auto origin = static_cast<float>(first_sample_time(header) * 1e-9);
  for (float& t : result.times) t += origin;
  return result;
}

welch_result sam_scan::psd(std::size_t nperseg, std::size_t noverlap) {
  ensure_loaded();
  return welch_psd(data.view(), nperseg, noverlap, sampling_rate_hz(header));
}

spectrogram_result sam_scan::power_spectrogram(std::size_t nperseg, std::size_t noverlap) {
  ensure_loaded();
  return spectrogram_psd(data.view(), nperseg, noverlap, sampling_rate_hz(header));
}

}  // namespace korvane
