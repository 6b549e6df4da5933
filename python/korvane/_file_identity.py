"""What a lazy array remembers of the file it was opened from.

A lazy xarray variable or Dask array reads its file again, by path, every
time a block is computed, maybe much later and in another process or on
another host. Each read checks that the path still names the file that was
opened, and that the block has the shape the array declared, so that a file
replaced (korvane's save renames a new file over the old one) or rewritten
in place (h5py) is refused instead of read as if it were the old one.

The identity is the file's inode number, size and modification time in ns,
taken before the opening read. It travels by value with the array (a tuple
of ints pickles anywhere), and it holds on a shared file system: the inode
number and the times come from the server, so every host sees the same ones.
The device number is left out because it is the local mount's and differs
between hosts.
"""

from __future__ import annotations

import errno
import os
from collections.abc import Callable
from typing import NamedTuple, TypeVar

from _korvane import FileAccessError, FileFormatError, FileMissingError, FileSystemError, KorvaneError

T = TypeVar("T")


class FileIdentity(NamedTuple):
    """The inode number, size in bytes and modification time in ns of a file."""

    inode: int
    size: int
    mtime_ns: int


def _project_error(path: str, error: OSError) -> OSError:
    """The project's class for a failed look at a file, with errno, strerror and filename."""
    if isinstance(error, (FileNotFoundError, NotADirectoryError)):
        kind: type[OSError] = FileMissingError
    elif isinstance(error, PermissionError):
        kind = FileAccessError
    else:
        kind = FileSystemError
    # The texts the native readers give for the same failures.
    reason = "no such file" if error.errno == errno.ENOENT else error.strerror or os.strerror(error.errno or errno.EIO)
    raised = kind(f"{path}: {reason}")
    raised.errno, raised.strerror, raised.filename = error.errno, error.strerror, path
    return raised


def identity_of(path: str) -> FileIdentity:
    """The identity of the file at `path` now; the project's file errors when there is none."""
    try:
        status = os.stat(path)
    except OSError as error:
        raise _project_error(path, error) from None
    return FileIdentity(status.st_ino, status.st_size, status.st_mtime_ns)


def identify_and_read(path: str, read: Callable[[str], T]) -> tuple[FileIdentity, T]:
    """The identity of the file at `path`, taken first, and read(path), which therefore cannot
    describe a file that replaced it later. The reader's own refusal of a path (a name it does
    not take, no file) comes first, as without the identity."""
    try:
        identity = identity_of(path)
    except KorvaneError as error:
        failure = error
    else:
        return identity, read(path)
    read(path)
    raise failure


def require_same_file(path: str, opened: FileIdentity) -> None:
    """Refuse the file at `path` unless it is still the one whose identity was taken at open."""
    try:
        now = identity_of(path)
    except FileMissingError as error:
        error.add_note("it was removed since it was opened")
        raise
    if now != opened:
        raise FileFormatError(f"{path} changed since it was opened (it was replaced or rewritten); open it again")


def read_unchanged(path: str, opened: FileIdentity, read: Callable[[], T]) -> T:
    """read() of the file opened as `opened`, refused when the path names another file
    before the read or after it (a file replaced while it was being read)."""
    require_same_file(path, opened)
    result = read()
    require_same_file(path, opened)
    return result


def require_block_shape(path: str, block_shape: tuple[int, ...], declared: tuple[int, ...]) -> None:
    """Refuse a block whose shape is not the one the lazy array declared for it."""
    if tuple(block_shape) != tuple(declared):
        raise FileFormatError(f"{path} changed since it was opened: a read gave a block of shape "
                              f"{tuple(block_shape)} where the array holds {tuple(declared)}; open it again")
