"""Header cases."""

import struct

import _korvane as k
from harness import case


def _python_header_hash(h):
    mask = (1 << 64) - 1

    def fnv(b):
        v = 0xCBF29CE484222325
        for byte in b:
            v = ((v ^ byte) * 0x100000001B3) & mask
        return v

    def combine(seed, x):
        return seed ^ ((x + 0x9E3779B9 + (seed << 6) + (seed >> 2)) & mask)

    seed = 0
    for v in (h.scanspline, h.nlines, h.scanlen):
        seed = combine(seed, fnv(struct.pack("<q", v)))
    seed = combine(seed, fnv(struct.pack("<d", h.samplerate)))
    seed = combine(seed, fnv(struct.pack("<q", h.tzero)))
    seed = combine(seed, fnv(struct.pack("<d", h.resolution)))
    seed = combine(seed, fnv(bytes([h.interpolated])))
    seed = combine(seed, fnv(bytes([h.quality])))
    for s in (h.mode, h.transducer_in, h.transducer_through, h.cellid):
        seed = combine(seed, fnv(s.encode()))
    return combine(seed, fnv(struct.pack("<q", h.downsample_factor)))


@case("header hash x2000", "pure Python FNV-1a")
def _header_hash():
    def setup():
        return [k.SAMHeader(64, 64, 1024, 250.0, i, 25.0, mode="echo", cellid=f"cell-{i}") for i in range(2000)]
    return setup, lambda hs: [h.__hash__() for h in hs], lambda hs: [_python_header_hash(h) for h in hs]
