"""korvane in napari: open scans and pools, label them, make C-scans.

Installed with ``pip install 'korvane[napari]'``, which registers the
plugin with napari (the ``napari.manifest`` entry point names the manifest
``napari.yaml`` of this package). napari then

- opens ``.h5sam`` scans and ``.h5samd`` pools (File > Open, drag and drop,
  ``napari part.h5sam`` or ``viewer.open("part.h5sam")``): the A-scans as a
  volume read lazily with a slider over time, the C-scan, and the labels
  with their class names;
- saves a labels layer painted on a scan's grid back into the scan
  (File > Save Selected Layers, a ``.h5sam`` name);
- docks the "C-scan and A-scan" panel (Plugins menu): C-scans with a mode,
  a time window in ns and a Z-gate, and the A-scan under the cursor.

>>> import napari                                      # doctest: +SKIP
>>> viewer = napari.Viewer()                           # doctest: +SKIP
>>> viewer.open("part.h5sam", plugin="korvane")        # doctest: +SKIP
"""

from ._reader import get_reader, read_korvane
from ._writer import write_labels

__all__ = ["get_reader", "read_korvane", "write_labels"]
