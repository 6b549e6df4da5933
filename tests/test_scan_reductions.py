import numpy as np
import scipy.signal
import pytest

import _korvane as k


def scan_of(rows, cols=1, tzero=0, samplerate=100.0):
    data = np.asarray(rows, np.int8)
    header = k.SAMHeader(cols, data.shape[0] // cols, data.shape[1], samplerate, tzero, 1.0)
    return k.SAMScan.from_data(data, header)


@pytest.mark.parametrize("n_signals", [6, 30])
def test_max_image_on_grid(n_signals):
    data = np.zeros((n_signals, 5), np.int8)
    data[np.arange(n_signals), np.arange(n_signals) % 5] = np.arange(n_signals)
    scan = scan_of(data, cols=3)
    image = scan.image("max")
    assert image.dtype == np.int8 and image.shape == (n_signals // 3, 3)
    np.testing.assert_array_equal(image, np.arange(n_signals).reshape(-1, 3))


def test_image_modes_on_extremes():
    scan = scan_of([[-128, 5], [-7, 3]], cols=2)
    assert scan.image("max").tolist() == [[5, 3]]
    assert scan.image("absmax").tolist() == [[127, 7]]
    power = scan.image("power")
    assert power.dtype == np.float32 and power.tolist() == [[16409.0, 58.0]]


@pytest.mark.parametrize("n_signals", [4, 64])
def test_images_match_numpy(n_signals):
    rng = np.random.default_rng(n_signals)
    data = rng.integers(-128, 128, size=(n_signals, 300), dtype=np.int8)
    scan = scan_of(data, cols=4)
    wide = data.astype(np.int64)
    np.testing.assert_array_equal(scan.image("max").ravel(), data.max(axis=1))
    np.testing.assert_array_equal(scan.image("absmax").ravel(), np.minimum(np.abs(wide).max(axis=1), 127))
    np.testing.assert_allclose(scan.image("power").ravel(), (wide ** 2).sum(axis=1).astype(np.float32))


@pytest.mark.parametrize("mode", ["Max", "energy", ""])
def test_unsupported_image_mode(mode):
    with pytest.raises(ValueError) as info:
        scan_of([[1, 2]]).image(mode)
    assert str(info.value) == "Unsupported image type: " + mode


def test_image_refuses_header_that_disagrees_with_data():
    scan = scan_of(np.zeros((6, 4)), cols=3)
    scan.header = k.SAMHeader(4, 4, 4, 100.0, 0, 1.0)
    with pytest.raises(ValueError, match="Data mismatch with header."):
        scan.image("max")


def test_normalized_data():
    scan = scan_of([[-128, 64, 127, 0]] * 12)
    norm = scan.normalized_data()
    assert norm.dtype == np.float32 and norm.shape == (12, 4)
    assert norm[11].tolist() == [-1.0, 0.5, 0.9921875, 0.0]
    norm[0, 0] = 5.0
    assert scan.data[0, 0] == -128


# Every int8 value, in rows whose length is no multiple of the vector width,
# over more samples than one worker's piece (the last piece partial).
@pytest.mark.parametrize("rows, cols", [(1, 7), (3, 37), (61, 2053)])
def test_normalized_data_is_every_sample_over_128(rows, cols):
    data = np.resize(np.arange(-128, 128, dtype=np.int16), rows * cols).astype(np.int8).reshape(rows, cols)
    np.testing.assert_array_equal(scan_of(data).normalized_data(), data.astype(np.float32) / np.float32(128))


def spectral_scan(n_signals, scanlen=700, tzero=0, samplerate=50.0):
    rng = np.random.default_rng(n_signals)
    t = np.arange(scanlen)
    data = (60 * np.sin(2 * np.pi * t[None, :] * rng.uniform(0.02, 0.2, (n_signals, 1)))
            + rng.normal(0, 10, (n_signals, scanlen))).clip(-128, 127).astype(np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(n_signals, 1, scanlen, samplerate, tzero, 1.0)), data


# 3 signals run below the parallel threshold; 300 cross the 256-row block boundary.
@pytest.mark.parametrize("n_signals", [3, 300])
@pytest.mark.parametrize("nperseg,noverlap", [(256, 128), (100, 37)])
def test_psd_and_spectrogram_match_scipy(n_signals, nperseg, noverlap):
    scan, data = spectral_scan(n_signals)
    fs = 50.0e6
    x = data.astype(np.float32)
    freqs, p = scan.psd(nperseg, noverlap)
    ref_f, ref_p = scipy.signal.welch(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False)
    assert freqs.dtype == np.float32 and p.dtype == np.float32 and p.shape == ref_p.shape
    np.testing.assert_allclose(freqs, ref_f, rtol=1e-6)
    np.testing.assert_allclose(p, ref_p, rtol=2e-4, atol=1e-6 * ref_p.max())
    f2, t2, s = scan.power_spectrogram(nperseg, noverlap)
    rf, rt, rs = scipy.signal.spectrogram(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap,
                                          detrend=False, mode="psd")
    np.testing.assert_allclose(t2, rt, rtol=1e-6)
    np.testing.assert_allclose(s, rs, rtol=2e-4, atol=1e-6 * rs.max())


# 3 signals in one block on the calling thread, 12 in one block per worker,
# 601 in many blocks, the last one partial.
@pytest.mark.parametrize("n_signals, tzero", [(3, 0), (12, 2000), (601, 0)])
def test_stft_matches_scipy_with_time_origin(n_signals, tzero):
    scan, data = spectral_scan(n_signals, tzero=tzero)
    freqs, times, z = scan._compute_stft(128, 64)
    rf, rt, rz = scipy.signal.stft(data.astype(np.float32), 50.0e6, window="hann", nperseg=128, noverlap=64,
                                   boundary=None, padded=False, detrend=False)
    assert z.dtype == np.complex64 and z.shape == rz.shape
    np.testing.assert_allclose(z, rz, rtol=1e-3, atol=1e-5 * np.abs(rz).max())
    _, spec_times, _ = scan.power_spectrogram(128, 64)
    np.testing.assert_allclose(times, spec_times + np.float32(tzero * 1e-9), rtol=1e-6)
    np.testing.assert_allclose(freqs, rf, rtol=1e-6)


@pytest.mark.parametrize("call,message", [
    (lambda s: s.psd(800, 10), "welch_psd: nperseg cannot be greater than the length of the signals."),
    (lambda s: s._compute_stft(64, 64), "stft: invalid nperseg/noverlap"),
])
def test_spectra_errors(call, message):
    scan, _ = spectral_scan(2)
    with pytest.raises(ValueError) as info:
        call(scan)
    assert str(info.value) == message
