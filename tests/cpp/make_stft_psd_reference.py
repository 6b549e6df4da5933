"""Prints the SciPy reference values pasted into test_stft_psd.cpp.

Run once with the project's virtualenv when the cases change:
    .venv/bin/python tests/cpp/make_stft_psd_reference.py
The test rebuilds the same float32 inputs from the formula in `signal`.
"""

import math

import numpy as np
import scipy.signal as ss


def signal(rows, n):
    x = [[math.sin(0.07 * (r + 1) * i + 0.3 * r) + 0.25 * math.cos(0.9 * i) + 0.01 * r for i in range(n)]
         for r in range(rows)]
    return np.array(x, dtype=np.float32)


def number(v):
    text = f"{float(v):.9g}"
    return (text if any(c in text for c in ".e") else text + ".0") + "f"


def literal(values, per_line=6):
    flat = [number(v) for v in np.asarray(values).ravel()]
    lines = [", ".join(flat[i:i + per_line]) for i in range(0, len(flat), per_line)]
    return "{\n    " + ",\n    ".join(lines) + "}"


def complex_literal(values, per_line=3):
    flat = [f"{{{number(v.real)}, {number(v.imag)}}}" for v in np.asarray(values).ravel()]
    lines = [", ".join(flat[i:i + per_line]) for i in range(0, len(flat), per_line)]
    return "{\n    " + ",\n    ".join(lines) + "}"


def case(name, rows, n, nperseg, noverlap, fs, keep_rows):
    x = signal(rows, n)
    common = dict(fs=fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False)
    _, p = ss.welch(x, **common)
    _, _, z = ss.stft(x, boundary=None, padded=False, **common)
    _, _, s = ss.spectrogram(x, mode="psd", **common)
    assert p.dtype == np.float32 and z.dtype == np.complex64 and s.dtype == np.float32
    print(f"// {name}: {rows} rows x {n} samples, nperseg {nperseg}, noverlap {noverlap}, fs {fs}; rows {keep_rows}")
    print(f"const std::vector<float> {name}_welch = {literal(p[keep_rows])};")
    print(f"const std::vector<complex64> {name}_stft = {complex_literal(z[keep_rows])};")
    print(f"const std::vector<float> {name}_spectrogram = {literal(s[keep_rows])};")
    print()


case("even", 3, 20, 8, 4, 1000.0, [0, 1, 2])
case("odd", 2, 24, 7, 5, 2.5e6, [0, 1])
case("blocks", 259, 48, 16, 8, 1.0, [0, 255, 256, 258])
