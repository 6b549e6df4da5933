"""``python -m korvane``: the same as the ``korvane`` command."""

from korvane.cli import main

raise SystemExit(main())
