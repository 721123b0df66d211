"""detect_files(): one report row per file, on a local process pool or on a
Dask cluster, with the columns of the tool's csv report.

Each file is read where it is processed (on the worker), and a file that
fails becomes a row with status "error" and its reason, never an exception
that loses the batch. The rows are formatted by the tool's own report writer
(compiled into quorvel._core), so the csv cells are the tool's.
"""
from __future__ import annotations

import concurrent.futures
import os
import sys
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Optional, Tuple

from . import _core
from ._detect import detect, _polarity
from ._images import read_image

if TYPE_CHECKING:  # pandas is needed only when a table is made
    import pandas

#: The report's schema: the tool's (docs/report-schema.md), whose number
#: changes whenever a field is added, removed or changes its meaning.
SCHEMA = 2

#: The report's columns, in order: the tool's csv report, its json report with
#: the nested `found` and `rule` flattened.
COLUMNS = tuple(_core.csv_header().decode().rstrip("\n").split(","))

_SIDES = ("left", "top", "right", "bottom")
_INT_COLUMNS = ("schema", "width", "height", "bit_depth", "left", "top", "right", "bottom")
_BOOL_COLUMNS = tuple(f"found_{side}" for side in _SIDES)
_STRING_COLUMNS = tuple(c for c in COLUMNS if c not in _INT_COLUMNS + _BOOL_COLUMNS)
_OPEN_SIDES = ("inset", "keep")

#: The tool's defaults for the limits of a file's decoding.
MAX_PIXELS = 64_000_000
MAX_MEMORY = 2048  # MiB
MAX_SECONDS = 60


def _row(path: Any) -> Dict[str, Any]:
    row: Dict[str, Any] = dict.fromkeys(COLUMNS)
    row.update(schema=SCHEMA, file=os.fspath(path), outputs=[], notes=[])
    return row


def _settle(row: Dict[str, Any], found: Tuple[bool, ...], open_sides: str) -> None:
    """The tool's --open-sides: a border no line settled stays at the inset
    ("inset") or goes onto the image's edge ("keep")."""
    edges = {"left": 0, "top": 0, "right": row["width"], "bottom": row["height"]}
    for side, line in zip(_SIDES, found):
        row[f"found_{side}"] = line
        if line:
            row[f"rule_{side}"] = "line"
        elif open_sides == "keep":
            row[side], row[f"rule_{side}"] = edges[side], "edge"
        else:
            row[f"rule_{side}"] = "inset"


def _detect_row(path: Any, frame: Optional[int] = None, bit_depth: Optional[int] = None, polarity: str = "auto",
                raw_size: Optional[Tuple[int, int]] = None, open_sides: str = "keep",
                max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY,
                max_seconds: int = MAX_SECONDS) -> Dict[str, Any]:
    """The report row of one file with outputs and notes as lists; never raises."""
    row = _row(path)
    try:
        image = read_image(path, frame, raw_size)
        row.update(format=image.format, width=image.width, height=image.height,
                   bit_depth=bit_depth if bit_depth is not None else image.bit_depth)
        if polarity == "auto":
            row.update(polarity=image.polarity, polarity_source=image.polarity_source)
        else:
            row.update(polarity=polarity, polarity_source="--polarity")  # the tool's words for an override
        crop = detect(image.samples, bit_depth=row["bit_depth"], polarity=row["polarity"])
    except Exception as error:  # a failed file is a row, whatever failed
        row.update(status="error", error=str(error) or type(error).__name__)
        return row
    row.update(status="ok", left=crop.left, top=crop.top, right=crop.right, bottom=crop.bottom)
    _settle(row, crop.found, open_sides)
    return row


def _cells(row: Dict[str, Any]) -> Dict[str, Any]:
    """The row with outputs and notes as the tool's csv cells hold them."""
    cells = _core.csv_cells(row)
    out = dict(row)
    for column in ("outputs", "notes"):
        out[column] = cells[COLUMNS.index(column)]
    return out


def detect_file(path: Any, frame: Optional[int] = None, bit_depth: Optional[int] = None,
                polarity: str = "auto", raw_size: Optional[Tuple[int, int]] = None, *,
                open_sides: str = "keep", max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY,
                max_seconds: int = MAX_SECONDS) -> Dict[str, Any]:
    """The report row of one file, as a dict with the keys of COLUMNS.

    The file is read with read_image (frame, raw_size as there) and searched with
    detect; the other options as detect_files takes them. A file that cannot
    be used gives status "error" and the reason in "error"; this never raises.
    """
    return _cells(_detect_row(path, frame, bit_depth, polarity, raw_size, open_sides, max_pixels, max_memory,
                              max_seconds))


_report_class = None


def _report_frame() -> Any:
    """pandas.DataFrame whose to_csv writes the tool's csv: no index, and
    true/false for the found_ columns, as the tool writes them."""
    global _report_class
    if _report_class is None:
        import pandas

        class ReportFrame(pandas.DataFrame):
            """The report of detect_files: a pandas DataFrame whose to_csv
            writes what `quorvel crop --format csv` writes for the same files."""

            @property
            def _constructor(self) -> Any:
                return ReportFrame

            def to_csv(self, path_or_buf: Any = None, *args: Any, index: bool = False, **kwargs: Any) -> Any:
                table = pandas.DataFrame(self)
                for column in table.columns:
                    if str(table[column].dtype) == "boolean":
                        table[column] = table[column].map({True: "true", False: "false"}, na_action="ignore")
                kwargs.setdefault("lineterminator", "\n")
                return table.to_csv(path_or_buf, *args, index=index, **kwargs)

        ReportFrame.__module__ = "quorvel"
        _report_class = ReportFrame
    return _report_class


def _frame(rows: List[Dict[str, Any]]) -> "pandas.DataFrame":
    import pandas
    table = pandas.DataFrame.from_records(rows, columns=list(COLUMNS))
    for column in _INT_COLUMNS:
        table[column] = table[column].astype("Int64")
    for column in _BOOL_COLUMNS:
        table[column] = table[column].astype("boolean")
    for column in _STRING_COLUMNS:
        table[column] = table[column].astype("string")
    return _report_frame()(table)


class _Progress:
    """A progress bar on stderr (tqdm, Debian's python3-tqdm) while a batch
    runs: shown when asked for, or by default when stderr is a terminal and
    tqdm is installed; nothing otherwise."""

    def __init__(self, total: int, wanted: Optional[bool]) -> None:
        self.bar = None
        if wanted is None:
            wanted = hasattr(sys.stderr, "isatty") and sys.stderr.isatty()
        if not wanted or total == 0:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self.bar = tqdm(total=total, unit="file", file=sys.stderr, leave=False, dynamic_ncols=True)

    def step(self) -> None:
        if self.bar is not None:
            self.bar.update(1)

    def clear(self) -> None:
        if self.bar is not None:
            self.bar.clear()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _in_order(futures: List[Any], paths: List[Any], progress: _Progress,
              emit: Optional[Callable[[Dict[str, Any]], None]]) -> List[Dict[str, Any]]:
    """The rows in the order of the files, each emitted as soon as it is next."""
    rows: List[Dict[str, Any]] = []
    for path, future in zip(paths, futures):
        row = _outcome(path, future.result)
        rows.append(row)
        progress.step()
        if emit is not None:
            progress.clear()
            emit(row)
    return rows


def _run_local(paths: List[Any], options: Dict[str, Any], max_workers: Optional[int], progress: _Progress,
               emit: Optional[Callable[[Dict[str, Any]], None]] = None) -> List[Dict[str, Any]]:
    if max_workers == 1 or len(paths) <= 1:
        rows = []
        for path in paths:
            rows.append(_detect_row(path, **options))
            progress.step()
            if emit is not None:
                progress.clear()
                emit(rows[-1])
        return rows
    workers = max_workers or min(len(paths), os.cpu_count() or 1)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(_detect_row, p, **options) for p in paths]
        return _in_order(futures, paths, progress, emit)


def _run_cluster(client: Any, paths: List[Any], options: Dict[str, Any], progress: _Progress) -> List[Dict[str, Any]]:
    # Each task gets its own key: the same file named twice is read twice.
    futures = client.map(_detect_row, paths, pure=False, **options)
    return _in_order(futures, paths, progress, None)


def _outcome(path: Any, result: Any) -> Dict[str, Any]:
    """The row a task returned, or an error row when the task itself was lost
    (a worker that died, a result that could not be sent back)."""
    try:
        return result()
    except Exception as error:
        row = _row(path)
        row.update(status="error", error=f"the task failed: {type(error).__name__}: {error}")
        return row


def _options(frame: Optional[int], bit_depth: Optional[int], polarity: str, raw_size: Optional[Tuple[int, int]],
             open_sides: str, max_pixels: int, max_memory: int, max_seconds: int) -> Dict[str, Any]:
    """The options of a batch, checked as the tool checks its command line."""
    _polarity(polarity, ("auto", "exposure", "display"))
    if open_sides not in _OPEN_SIDES:
        raise ValueError(f"open_sides must be one of 'inset', 'keep', not {open_sides!r}")

    def whole(name: str, value: Any, low: int, high: int, optional: bool = False) -> None:
        if optional and value is None:
            return
        if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
            raise ValueError(f"{name} must be an int from {low} to {high}, not {value!r}")

    whole("bit_depth", bit_depth, 1, 16, optional=True)
    whole("frame", frame, 0, 2**31 - 1, optional=True)
    whole("max_pixels", max_pixels, 1, 2**32)
    whole("max_memory", max_memory, 16, 2**24)
    whole("max_seconds", max_seconds, 1, 86400)
    if raw_size is not None:
        if len(raw_size) != 2:
            raise ValueError(f"raw_size must be (width, height), not {raw_size!r}")
        for value in raw_size:
            whole("raw_size", value, 1, 999_999_999)
        raw_size = (int(raw_size[0]), int(raw_size[1]))
    return {"frame": frame, "bit_depth": bit_depth, "polarity": polarity, "raw_size": raw_size,
            "open_sides": open_sides, "max_pixels": max_pixels, "max_memory": max_memory,
            "max_seconds": max_seconds}


def detect_files(paths: Iterable[Any], client: Any = None, *, frame: Optional[int] = None,
                 bit_depth: Optional[int] = None, polarity: str = "auto",
                 raw_size: Optional[Tuple[int, int]] = None, open_sides: str = "keep",
                 max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY, max_seconds: int = MAX_SECONDS,
                 max_workers: Optional[int] = None, progress: Optional[bool] = None) -> "pandas.DataFrame":
    """The exposed field of every file, as a pandas DataFrame, one row per file
    in the order given.

    paths: DICOM, PNG or PGM files (recognised by content), and with
        raw_size=(width, height) raw little-endian 16-bit samples (the
        tool's --raw WIDTHxHEIGHT).
    client: a dask.distributed.Client to run the files as tasks on its
        cluster, each file read on the worker that processes it (the paths
        must be readable there); None runs them on a local process pool of
        max_workers processes (default: one per core; 1 runs them here).
    frame, bit_depth, polarity, open_sides: as the tool's --frame,
        --bit-depth, --polarity and --open-sides; polarity "auto" takes each
        file's own (see read_image); open_sides "keep" (the default, as the
        tool's) puts a border no blade line settled on the image's edge (rule
        "edge"), "inset" leaves it 60 pixels inside the edge.
    max_pixels, max_memory (MiB), max_seconds: the tool's limits of a file's
        decoding (--max-pixels, --max-memory, --max-seconds), with its
        defaults: 64000000 pixels, 2048 MiB, 60 s.
    progress: a progress bar on stderr (needs tqdm, Debian: python3-tqdm);
        by default shown when stderr is a terminal.

    Columns (COLUMNS), those of the tool's csv report (schema 2): schema, file,
    status ("ok" or "error"), error, format, width, height, bit_depth,
    polarity, polarity_source ("--polarity" for an override, as the tool
    says), left, top, right, bottom, found_left..found_bottom (True where a
    detected line settled the border), rule_left..rule_bottom ("line",
    "inset" or "edge"), outputs and notes (as the tool's csv cells: items
    joined by ';'). What a failed file lacks is missing (<NA>). The frame's
    to_csv writes the tool's csv for the same files (no index, true/false).
    """
    options = _options(frame, bit_depth, polarity, raw_size, open_sides, max_pixels, max_memory, max_seconds)
    paths = list(paths)
    bar = _Progress(len(paths), progress)
    try:
        if client is None:
            rows = _run_local(paths, options, max_workers, bar)
        else:
            rows = _run_cluster(client, paths, options, bar)
    finally:
        bar.close()
    return _frame([_cells(row) for row in rows])
