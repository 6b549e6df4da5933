"""korvane demo: acquisition headers of a few synthetic SAM scans.

Run through the README's demo command, which sets everything up first.
"""

import _korvane as k


def synthetic_headers():
    """Headers of three small synthetic acquisitions at different depths."""
    return [
        k.SAMHeader(scanspline=64, nlines=64, scanlen=512, samplerate=250.0, tzero=1000 + 200 * i,
                    resolution=25.0, mode="echo", transducer_in="T50", cellid=f"demo-{i}",
                    extra={"operator": "synthetic", "gates": [120, 380]})
        for i in range(3)
    ]


def main():
    for header in synthetic_headers():
        print(f"{header.cellid}: hash {header.__hash__():#018x}")
        print(f"  {header.json_str()}")
        t = header.time()
        print(f"  time axis {t[0]:.1f} ns .. {t[-1]:.1f} ns over {len(t)} samples")


if __name__ == "__main__":
    main()
