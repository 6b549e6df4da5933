"""korvane demo: from raw acquisitions to a defect classifier.

A lab's typical day with the module, on synthetic data:

1. synthesise three SAM acquisitions (64 x 64 A-scans each) of bonded
   samples with a tilted front surface, a back wall and delaminated spots,
2. write them as .h5sam files and load them back with deferred reading,
3. align every A-scan on its front echo (Z-gate), cut away the front echo
   and downsample,
4. save C-scan images ('max', 'absmax', 'power') as PNG files,
5. pool the processed scans into one .h5samd dataset (streaming conversion),
6. band-pass filter the pooled signals, compute Welch PSDs and spectral
   features, and separate defect from healthy signals with a small
   classifier.

Run it through the README's demo command, which sets everything up first:

    ./scripts/demo.sh [--out FOLDER]
"""

from __future__ import annotations

import argparse
import pathlib
import struct
import time
import zlib

import numpy as np

import _korvane as k

SAMPLERATE_MHZ = 250.0  # 4 ns per sample
SCANLEN = 512
GRID = 64
CENTER_MHZ = 25.0  # transducer centre frequency


# ----------------------------------------------------------------- synthesis

def pulse(t_ns: np.ndarray, amplitude: float, width_ns: float = 40.0) -> np.ndarray:
    """A Gaussian-windowed ultrasonic pulse centred at t = 0."""
    return amplitude * np.exp(-(t_ns / (width_ns / 2.5)) ** 2) * np.cos(2 * np.pi * CENTER_MHZ * 1e-3 * t_ns)


def synthesise_scan(seed: int) -> tuple[np.ndarray, np.ndarray]:
    """One acquisition: int8 A-scans (GRID*GRID, SCANLEN) and a defect mask."""
    rng = np.random.default_rng(seed)
    lines, cols = np.mgrid[0:GRID, 0:GRID]
    # Tilted and slightly bowed front surface: its echo arrives later across the grid.
    front_ns = 160.0 + 1.2 * cols + 0.6 * lines + 0.02 * (lines - 32) ** 2 + rng.normal(0, 1.5, (GRID, GRID))
    back_ns = front_ns + 900.0
    defects = np.zeros((GRID, GRID), bool)
    for _ in range(3):
        cy, cx, r = rng.integers(10, 54), rng.integers(10, 54), rng.integers(4, 9)
        defects |= (lines - cy) ** 2 + (cols - cx) ** 2 <= r ** 2
    depth_ns = front_ns + rng.uniform(300.0, 600.0)  # delamination depth of this sample
    t = np.arange(SCANLEN) * (1000.0 / SAMPLERATE_MHZ)
    signals = np.empty((GRID * GRID, SCANLEN))
    for k_, (i, j) in enumerate(zip(lines.ravel(), cols.ravel())):
        s = pulse(t - front_ns[i, j], 110.0)
        if defects[i, j]:
            s += pulse(t - depth_ns[i, j], 80.0) + pulse(t - back_ns[i, j], 12.0)
        else:
            s += pulse(t - back_ns[i, j], 55.0)
        signals[k_] = s
    signals += rng.normal(0.0, 4.0, signals.shape)
    return np.clip(np.rint(signals), -128, 127).astype(np.int8), defects


def write_acquisitions(folder: pathlib.Path) -> list[str]:
    paths = []
    for index in range(3):
        data, defects = synthesise_scan(seed=index)
        header = k.SAMHeader(scanspline=GRID, nlines=GRID, scanlen=SCANLEN, samplerate=SAMPLERATE_MHZ,
                             tzero=0, resolution=50.0, mode="echo", transducer_in=f"{CENTER_MHZ:g} MHz",
                             cellid=f"sample-{index}", extra={"operator": "demo", "gain_db": 32.5})
        labels = k.SAMLabels(defects.ravel().astype(np.int8), ["healthy", "delamination"])
        path = folder / f"sample-{index}.h5sam"
        k.io.write_h5sam(str(path), data, header, labels)
        paths.append(str(path))
    return paths


# ----------------------------------------------------------------- pictures

def write_png(path: pathlib.Path, image: np.ndarray, zoom: int = 4) -> None:
    """Grayscale PNG of an image scaled to 0..255 (no plotting library needed)."""
    values = image.astype(np.float64)
    low, high = values.min(), values.max()
    pixels = np.zeros_like(values) if high == low else (values - low) / (high - low) * 255.0
    pixels = np.kron(pixels.astype(np.uint8), np.ones((zoom, zoom), np.uint8))
    raw = b"".join(b"\x00" + row.tobytes() for row in pixels)

    def chunk(tag: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    height, width = pixels.shape
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    path.write_bytes(png)


# ----------------------------------------------------------------- learning

def features(dataset: k.SAMDataset, psds: np.ndarray, freqs: np.ndarray) -> np.ndarray:
    x = dataset.X
    return np.column_stack([
        k.utils.kurt(x),
        k.utils.spectral_entropy(psds),
        k.utils.spectral_flatness(psds),
        k.utils.spectral_centroid(freqs, psds),
        k.utils.spectral_energy_ratio(freqs, psds, CENTER_MHZ * 1e6),
        np.log1p(np.abs(x).max(axis=1)),
        np.log1p((x.astype(np.float64) ** 2).sum(axis=1)),
    ])


def nearest_centroid_accuracy(features_: np.ndarray, target: np.ndarray, train: np.ndarray,
                              test: np.ndarray) -> float:
    mean, std = features_[train].mean(axis=0), features_[train].std(axis=0) + 1e-12
    z = (features_ - mean) / std
    centroids = np.stack([z[train][target[train] == c].mean(axis=0) for c in (0, 1)])
    distance = ((z[test][:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    return float((distance.argmin(axis=1) == target[test]).mean())


# ----------------------------------------------------------------- pipeline

class Progress:
    def __init__(self, steps: int):
        self.steps, self.step, self.start = steps, 0, time.perf_counter()

    def __call__(self, text: str) -> None:
        self.step += 1
        print(f"[{self.step}/{self.steps}] {text}  ({time.perf_counter() - self.start:.1f} s)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="out/demo", help="folder for files and pictures (default: out/demo)")
    folder = pathlib.Path(parser.parse_args().out).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    progress = Progress(6)

    paths = write_acquisitions(folder)
    progress(f"synthesised and wrote {len(paths)} acquisitions of {GRID}x{GRID} A-scans")

    processed_paths = []
    for path in paths:
        scan = k.SAMScan.from_file(path, mmap=True)  # samples stay on disk until needed
        assert not scan.loaded
        scan._zgate_ip(0.5, 320)                   # align every A-scan on its front echo
        scan._time_range_select_ip(scan.header.tzero + 60.0, scan.header.tzero + 1280.0)  # drop the front echo
        scan._downsample(2, "decimate")            # 250 -> 125 MHz
        for mode in ("max", "absmax", "power"):
            write_png(folder / f"{pathlib.Path(path).stem}-{mode}.png", scan.image(mode))
        processed = folder / f"{pathlib.Path(path).stem}-gated.h5sam"
        scan.to_h5sam(str(processed))
        processed_paths.append(str(processed))
    progress("gated, cut and downsampled the scans; C-scan images written")

    dataset_path = folder / "pooled.h5samd"
    k.SAMDataset.convert_from_paths(processed_paths, str(dataset_path))
    dataset = k.SAMDataset.load(str(dataset_path))
    progress(f"converted into {dataset_path.name}: {dataset.num_samples} signals of {dataset.maxlen} samples")

    fs = SAMPLERATE_MHZ / 2 * 1e6
    dataset._preprocess("bp", cutoff_low=10e6, cutoff_high=45e6, fs=fs)
    progress("band-pass filtered the pooled signals (10-45 MHz)")

    spectra = [k.SAMScan.from_file(p).psd(nperseg=64, noverlap=32) for p in processed_paths]
    freqs = spectra[0][0]
    psds = np.concatenate([p for _, p in spectra])  # same row order as the pooled dataset
    table = features(dataset, psds, freqs)
    progress(f"Welch PSDs ({psds.shape[1]} bins at fs = {fs / 1e6:g} MHz) and {table.shape[1]} features per signal")

    target = dataset.to_binary("delamination").astype(np.int64)
    order = np.random.default_rng(7).permutation(dataset.num_samples)
    split = int(0.7 * len(order))
    dataset.train_indices, dataset.test_indices, dataset.shuffled = order[:split], order[split:], True
    accuracy = nearest_centroid_accuracy(table, target, dataset.train_indices, dataset.test_indices)
    progress("trained a nearest-centroid classifier on the features")

    counts = dataset.class_distribution()
    print(f"classes: {counts}")
    print(f"accuracy on {len(dataset.test_indices)} held-out signals: {accuracy:.3f}")
    print(f"pictures: {folder}/*-{{max,absmax,power}}.png")


if __name__ == "__main__":
    main()
