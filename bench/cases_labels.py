"""Label set cases on 1e6 labels."""

import numpy as np

import _korvane as k
from harness import case

N = 1_000_000
NAMES = ["healthy", "crack", "void", "delamination", "inclusion"]


def _values():
    return np.random.default_rng(0).integers(-1, len(NAMES), N).astype(np.int8)


def _labels():
    return k.SAMLabels(_values(), NAMES)


def _numpy_one_hot(values):
    k_classes = int(np.unique(values[values >= 0]).size)
    out = np.zeros((values.size, max(k_classes, 1)), dtype=np.float32)
    rows = np.flatnonzero((values >= 0) & (values < k_classes))
    out[rows, values[rows]] = 1.0
    return out


def _numpy_distribution(values):
    uniq, counts = np.unique(values, return_counts=True)
    names = {-1: "unlabeled", 0: "healthy"}
    result = {names.get(int(v), NAMES[v] if 0 < v < len(NAMES) else f"label{v}"): int(c)
              for v, c in zip(uniq, counts)}
    return dict(sorted(result.items(), key=lambda kv: kv[0].encode()))


@case("labels to_one_hot 1e6", "NumPy zeros + fancy index")
def _one_hot():
    return lambda: (_labels(), _values()), lambda d: d[0].to_one_hot(), lambda d: _numpy_one_hot(d[1])


@case("labels class_distribution 1e6", "np.unique(return_counts)")
def _distribution():
    return lambda: (_labels(), _values()), lambda d: d[0].class_distribution(), lambda d: _numpy_distribution(d[1])


@case("labels to_binary 1e6", "NumPy where")
def _binary():
    return (lambda: (_labels(), _values()), lambda d: d[0].to_binary("void"),
            lambda d: np.where(d[1] == 2, 1, np.where(d[1] == -1, -1, 0)).astype(np.int8))


@case("labels merge_labels 2x1e6", "NumPy lookup tables + concatenate")
def _merge():
    def setup():
        a = _labels()
        b = k.SAMLabels(np.minimum(_values(), 3), ["healthy", "Void", "other", "crack"])
        return a, b

    def numpy_merge(d):
        a, b = d
        table_a = np.arange(-128, 128, dtype=np.int8)
        table_b = table_a.copy()
        table_b[1 + 128], table_b[2 + 128], table_b[3 + 128] = 2, 5, 1
        return np.concatenate([table_a[a.labels.astype(np.int16) + 128], table_b[b.labels.astype(np.int16) + 128]])

    return setup, lambda d: k.merge_labels(list(d)), numpy_merge
