"""A docked panel for a scan opened by the korvane reader.

It makes C-scans of the scan with a chosen reduction, over a time window in
ns and, optionally, after a Z-gate (each A-scan aligned on its first echo),
as a new image layer on the same grid; and it shows the A-scan under the
cursor in a small plot below the controls.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from magicgui.widgets import ComboBox, Container, FloatSpinBox, Label, PushButton, SpinBox

from _korvane import SAMScan
from _korvane import io as _io

from .._time import sample_times

__all__ = ["ScanInspector", "cscan_of", "grid_index"]

MODES = ("absmax", "max", "power")


def cscan_of(path: str, mode: str, start_ns: float | None, end_ns: float | None,
             gate: tuple[float, int] | None) -> np.ndarray:
    """The C-scan of the scan at ``path``: Z-gated first when ``gate`` (threshold, length) is
    given, then cut to the time window, then reduced by `mode`."""
    scan = SAMScan.from_file(path, mmap=True)
    if gate is not None:
        scan = scan.zgate(threshold=gate[0], length=gate[1])
    if start_ns is not None and end_ns is not None:
        scan = scan.time_window(start_ns, end_ns)
    return scan.image(mode)


def grid_index(layer: Any, world: Sequence[float], grid: tuple[int, int]) -> tuple[int, int] | None:
    """The (line, column) of the grid under a world position, or None outside the grid."""
    position = layer.world_to_data(world)
    line, col = (int(np.floor(v + 0.5)) for v in position[-2:])
    return (line, col) if 0 <= line < grid[0] and 0 <= col < grid[1] else None


class ScanInspector(Container):
    """C-scan controls and the A-scan under the cursor, for the korvane layers of a viewer."""

    def __init__(self, napari_viewer: Any):
        super().__init__(labels=True)
        self._viewer = napari_viewer
        self._scan_layer = ComboBox(label="scan", choices=self._scan_layers)
        self._mode = ComboBox(label="C-scan mode", choices=list(MODES), value="absmax")
        self._start = FloatSpinBox(label="window start (ns)", min=-1e9, max=1e9, value=0.0)
        self._end = FloatSpinBox(label="window end (ns)", min=-1e9, max=1e9, value=0.0)
        self._gate = ComboBox(label="Z-gate", choices=["off", "on"], value="off")
        self._threshold = FloatSpinBox(label="gate threshold", min=0.0, max=1.0, step=0.05, value=0.2)
        self._length = SpinBox(label="gate length (samples)", min=1, max=1_000_000, value=2000)
        self._run = PushButton(text="Make C-scan")
        self._status = Label(value="")
        self.extend([self._scan_layer, self._mode, self._start, self._end, self._gate, self._threshold,
                     self._length, self._run, self._status])
        self._run.changed.connect(self.make_cscan)
        self._plot = _AScanPlot()
        self.native.layout().addWidget(self._plot.native)
        napari_viewer.layers.events.inserted.connect(lambda _: self._scan_layer.reset_choices())
        napari_viewer.layers.events.removed.connect(lambda _: self._scan_layer.reset_choices())
        napari_viewer.mouse_move_callbacks.append(self._on_mouse_move)

    def _scan_layers(self, _widget: Any = None) -> list[Any]:
        return [layer for layer in self._viewer.layers
                if layer.metadata.get("korvane", {}).get("role") == "cscan"
                and layer.metadata["korvane"].get("kind") == "h5sam"]

    def _info(self) -> dict[str, Any] | None:
        layer = self._scan_layer.value
        return None if layer is None else layer.metadata["korvane"]

    def make_cscan(self, _: Any = None) -> Any:
        """Add the C-scan the controls ask for as a layer; the layer, or None when refused."""
        info = self._info()
        if info is None:
            self._status.value = "open a .h5sam file first"
            return None
        window = (self._start.value, self._end.value) if self._end.value > self._start.value else (None, None)
        gate = (self._threshold.value, self._length.value) if self._gate.value == "on" else None
        try:
            image = cscan_of(info["path"], self._mode.value, *window, gate)
        except (ValueError, RuntimeError) as error:
            self._status.value = str(error)
            return None
        described = self._mode.value + ("" if window[0] is None else f" {window[0]:g}-{window[1]:g} ns") + (
            "" if gate is None else " gated")
        self._status.value = f"C-scan {described}"
        source = self._scan_layer.value
        return self._viewer.add_image(image, name=f"{source.name} ({described})", scale=source.scale,
                                      colormap="gray", metadata={"korvane": {**info, "role": "cscan-view"}})

    def _on_mouse_move(self, _viewer: Any, event: Any) -> None:
        info, layer = self._info(), self._scan_layer.value
        if info is None:
            return
        where = grid_index(layer, event.position, info["grid"])
        if where is None:
            return
        try:
            self.show_ascan(info, *where)
        except (ValueError, RuntimeError) as error:  # a file moved or replaced since it was opened
            self._status.value = str(error)

    def show_ascan(self, info: dict[str, Any], line: int, col: int) -> np.ndarray:
        """Plot the A-scan at (line, col) of the scan; its samples."""
        row = line * info["grid"][1] + col
        samples = _io._read_h5sam_rows(info["path"], row, row + 1)[0]
        rate = info.get("samplerate") or 0.0
        times = sample_times(rate, info.get("tzero") or 0, samples.size) if rate > 0 else np.arange(samples.size)
        self._plot.show(times, samples, f"line {line}, column {col}")
        return samples


class _AScanPlot:
    """A small matplotlib plot when matplotlib is there, a line of text otherwise."""

    def __init__(self) -> None:
        try:
            from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
            from matplotlib.figure import Figure
        except ImportError:
            self._axes = None
            self.native = Label(value="A-scan: install matplotlib for the plot").native
            return
        figure = Figure(figsize=(3.5, 2.2), tight_layout=True)
        self._axes = figure.add_subplot()
        self.native = FigureCanvasQTAgg(figure)
        self.native.setMinimumHeight(180)

    def show(self, times: np.ndarray, samples: np.ndarray, title: str) -> None:
        if self._axes is None:
            self.native.setText(f"A-scan at {title}: peak {int(np.abs(samples.astype(np.int16)).max())}")
            return
        self._axes.clear()
        self._axes.plot(times, samples, lw=0.8)
        self._axes.set_title(title, fontsize=8)
        self._axes.set_xlabel("t (ns)", fontsize=8)
        self._axes.tick_params(labelsize=7)
        self.native.draw_idle()
