import numpy as np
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
