"""korvane demo: from raw acquisitions to a defect classifier.

A lab's typical day with the module, on synthetic data:

1. synthesise three SAM acquisitions (64 x 64 A-scans each) of bonded
   samples with a tilted front surface, a back wall and delaminated spots,
2. write them as .h5sam files and load them back with deferred reading,
3. align every A-scan on its front echo (Z-gate), cut away the front echo
   and downsample,
4. draw C-scans ('absmax', 'power') with axes in mm and colour bars,
5. pool the processed scans into one .h5samd dataset (streaming conversion),
6. band-pass filter the pooled signals, compute their Welch PSDs and
   spectral features, and draw the mean spectrum of each class,
7. train a scikit-learn pipeline (scaling, logistic regression) to tell
   defect from healthy signals, scored on each acquisition held out in turn.

Run it through the README's demo command, which sets everything up first:

    ./scripts/demo.sh [--out FOLDER]
"""

from __future__ import annotations

import argparse
import pathlib
import time

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import numpy as np
from matplotlib.figure import Figure
from sklearn.linear_model import LogisticRegression  # type: ignore[import-untyped]
from sklearn.metrics import confusion_matrix  # type: ignore[import-untyped]
from sklearn.model_selection import LeaveOneGroupOut, cross_val_predict, cross_val_score  # type: ignore[import-untyped]
from sklearn.pipeline import make_pipeline  # type: ignore[import-untyped]
from sklearn.preprocessing import StandardScaler  # type: ignore[import-untyped]

import korvane as kv
from korvane import plot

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


def write_acquisitions(folder: pathlib.Path) -> list[pathlib.Path]:
    paths = []
    for index in range(3):
        data, defects = synthesise_scan(seed=index)
        header = kv.SAMHeader(scanspline=GRID, nlines=GRID, scanlen=SCANLEN, samplerate=SAMPLERATE_MHZ,
                             tzero=0, resolution=50.0, mode="echo", transducer_in=f"{CENTER_MHZ:g} MHz",
                             cellid=f"sample-{index}", extra={"operator": "demo", "gain_db": 32.5})
        labels = kv.SAMLabels(defects.ravel().astype(np.int8), ["healthy", "delamination"])
        path = folder / f"sample-{index}.h5sam"
        kv.io.write_h5sam(path, data, header, labels)
        paths.append(path)
    return paths


# ----------------------------------------------------------------- pictures

def save_cscans(scan: kv.SAMScan, path: pathlib.Path) -> None:
    """The 'absmax' and 'power' C-scans side by side, axes in mm."""
    figure = Figure(figsize=(10, 4.2), layout="constrained")
    left, right = figure.subplots(1, 2)
    plot.cscan(scan, "absmax", ax=left, cmap="magma")
    plot.cscan(scan, "power", ax=right, cmap="magma")
    figure.suptitle(f"{scan.header.cellid}: gated and downsampled")
    figure.savefig(path, dpi=100)


def save_class_spectra(freqs: np.ndarray, psds: np.ndarray, target: np.ndarray, names: list[str],
                       path: pathlib.Path) -> None:
    figure = Figure(figsize=(6.4, 4.2), layout="constrained")
    ax = figure.add_subplot()
    for value, name in enumerate(names):
        rows = psds[target == value]
        ax.semilogy(freqs / 1e6, rows.mean(axis=0), label=f"{name} ({len(rows)} signals)")
    ax.set_xlabel("frequency (MHz)")
    ax.set_ylabel("mean PSD (counts²/Hz)")
    ax.set_title("Welch PSD of the band-passed signals, mean per class")
    ax.legend()
    figure.savefig(path, dpi=100)


# ----------------------------------------------------------------- learning

def features(x: np.ndarray, psds: np.ndarray, freqs: np.ndarray) -> np.ndarray:
    return np.column_stack([
        kv.utils.kurt(x),
        kv.utils.spectral_entropy(psds),
        kv.utils.spectral_flatness(psds),
        kv.utils.spectral_centroid(freqs, psds),
        kv.utils.spectral_energy_ratio(freqs, psds, CENTER_MHZ * 1e6),
        np.log1p(np.abs(x).max(axis=1)),
        np.log1p((x.astype(np.float64) ** 2).sum(axis=1)),
    ])


# ----------------------------------------------------------------- pipeline

class Progress:
    """Numbered step lines "[k/n]"; ``finish`` checks that the pipeline announced as many steps as it took."""

    def __init__(self, steps: int):
        self.steps, self.step, self.start = steps, 0, time.perf_counter()

    def __call__(self, text: str) -> None:
        self.step += 1
        if self.step > self.steps:
            raise AssertionError(f"step {self.step} of a pipeline announced with {self.steps} steps")
        print(f"[{self.step}/{self.steps}] {text}  ({time.perf_counter() - self.start:.1f} s)", flush=True)

    def finish(self) -> None:
        if self.step != self.steps:
            raise AssertionError(f"the pipeline took {self.step} of the {self.steps} steps it announced")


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
        scan = kv.SAMScan.from_file(path, mmap=True)  # samples stay on disk until needed
        assert not scan.loaded
        scan.zgate(threshold=0.5, length=320, inplace=True)  # align every A-scan on its front echo
        tzero = scan.header.tzero
        scan.time_window(tzero + 60.0, tzero + 1280.0, inplace=True)  # drop the front echo (ns)
        scan.downsample(2, "decimate", inplace=True)  # 250 -> 125 MHz
        save_cscans(scan, folder / f"{path.stem}-cscan.png")
        processed = folder / f"{path.stem}-gated.h5sam"
        scan.to_h5sam(processed)
        processed_paths.append(processed)
    progress(f"gated, cut and downsampled the scans; C-scans in {folder.name}/*-cscan.png")

    dataset_path = folder / "pooled.h5samd"
    blocks: list[int] = []  # rows written after each block, reported on this thread
    dataset = kv.SAMDataset.convert_from_paths(processed_paths, dataset_path,
                                               progress=lambda done, total: blocks.append(done))
    progress(f"converted into {dataset_path.name}: {dataset.num_samples} signals of {dataset.maxlen} samples"
             f" in {len(blocks)} blocks")

    fs = SAMPLERATE_MHZ / 2 * 1e6
    dataset.preprocess("bp", cutoff_low=10e6, cutoff_high=45e6, fs=fs)
    progress("band-pass filtered the pooled signals (10-45 MHz)")

    freqs, psds = kv.welch(dataset.X, fs=fs, nperseg=64, noverlap=32)
    table = features(dataset.X, psds, freqs)
    target = dataset.to_binary("delamination").astype(np.int64)
    save_class_spectra(freqs, psds, target, ["healthy", "delamination"], folder / "class-spectra.png")
    progress(f"Welch PSDs ({psds.shape[1]} bins at fs = {fs / 1e6:g} MHz), {table.shape[1]} features per signal, "
             "class spectra in class-spectra.png")

    model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))
    acquisition = dataset.handler_ids  # hold out one whole acquisition at a time
    folds = LeaveOneGroupOut()
    scores = cross_val_score(model, table, target, groups=acquisition, cv=folds, scoring="balanced_accuracy")
    predicted = cross_val_predict(model, table, target, groups=acquisition, cv=folds)
    progress("trained a scaled logistic regression, one acquisition held out per fold")
    progress.finish()

    print(f"classes: {dataset.class_distribution()}")
    for cube, score in enumerate(scores):
        print(f"balanced accuracy on held-out acquisition {cube}: {score:.3f}")
    print("confusion matrix over all held-out signals (rows: true healthy, delamination):")
    print(confusion_matrix(target, predicted))
    print(f"pictures: {folder}/*-cscan.png, {folder}/class-spectra.png")


if __name__ == "__main__":
    main()
