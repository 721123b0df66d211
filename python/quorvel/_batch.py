"""detect_files(): one report row per file, on a local process pool or on a
Dask cluster, with the columns of the tool's csv report.

Each file is read where it is processed (on the worker), and a file that
fails becomes a row with status "error" and its reason, never an exception
that loses the batch.
"""
from __future__ import annotations

import concurrent.futures
import os
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple

from ._detect import detect, _polarity
from ._images import read_image

if TYPE_CHECKING:  # pandas is needed only when a table is made
    import pandas

#: The report's schema: the tool's (docs/report-schema.md), whose number
#: changes whenever a field is added, removed or changes its meaning.
SCHEMA = 2

#: The report's columns, in order: the tool's csv report, its json report with
#: the nested `found` and `rule` flattened.
COLUMNS = ("schema", "file", "status", "error", "format", "width", "height", "bit_depth", "polarity",
           "polarity_source", "left", "top", "right", "bottom", "found_left", "found_top", "found_right",
           "found_bottom", "rule_left", "rule_top", "rule_right", "rule_bottom", "outputs", "notes")

_SIDES = ("left", "top", "right", "bottom")
_INT_COLUMNS = ("schema", "width", "height", "bit_depth", "left", "top", "right", "bottom")
_BOOL_COLUMNS = tuple(f"found_{side}" for side in _SIDES)
_STRING_COLUMNS = tuple(c for c in COLUMNS if c not in _INT_COLUMNS + _BOOL_COLUMNS)


def _row(path: Any) -> Dict[str, Any]:
    # Nothing is written for a file here, so outputs and notes stay empty.
    row: Dict[str, Any] = dict.fromkeys(COLUMNS)
    row.update(schema=SCHEMA, file=os.fspath(path), outputs="", notes="")
    return row


def detect_file(path: Any, frame: Optional[int] = None, bit_depth: Optional[int] = None,
                polarity: str = "auto", raw_size: Optional[Tuple[int, int]] = None) -> Dict[str, Any]:
    """The report row of one file, as a dict with the keys of COLUMNS.

    The file is read with read_image (frame, raw_size as there) and searched with
    detect; bit_depth and polarity ("auto": the file's own) as detect_files
    takes them. A file that cannot be used gives status "error" and the
    reason in "error"; this never raises.
    """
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
    for side, found in zip(_SIDES, crop.found):
        row[f"found_{side}"] = found
        row[f"rule_{side}"] = "line" if found else "inset"
    return row


def _frame(rows: List[Dict[str, Any]]) -> "pandas.DataFrame":
    import pandas
    table = pandas.DataFrame.from_records(rows, columns=list(COLUMNS))
    for column in _INT_COLUMNS:
        table[column] = table[column].astype("Int64")
    for column in _BOOL_COLUMNS:
        table[column] = table[column].astype("boolean")
    for column in _STRING_COLUMNS:
        table[column] = table[column].astype("string")
    return table


def _run_local(paths: List[Any], options: Dict[str, Any], max_workers: Optional[int]) -> List[Dict[str, Any]]:
    if max_workers == 1 or len(paths) <= 1:
        return [detect_file(p, **options) for p in paths]
    workers = max_workers or min(len(paths), os.cpu_count() or 1)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(detect_file, p, **options) for p in paths]
        return [_outcome(p, f.result) for p, f in zip(paths, futures)]


def _run_cluster(client: Any, paths: List[Any], options: Dict[str, Any]) -> List[Dict[str, Any]]:
    # Each task gets its own key: the same file named twice is read twice.
    futures = client.map(detect_file, paths, pure=False, **options)
    return [_outcome(p, f.result) for p, f in zip(paths, futures)]


def _outcome(path: Any, result: Any) -> Dict[str, Any]:
    """The row a task returned, or an error row when the task itself was lost
    (a worker that died, a result that could not be sent back)."""
    try:
        return result()
    except Exception as error:
        row = _row(path)
        row.update(status="error", error=f"the task failed: {type(error).__name__}: {error}")
        return row


def detect_files(paths: Iterable[Any], client: Any = None, *, frame: Optional[int] = None,
                 bit_depth: Optional[int] = None, polarity: str = "auto",
                 raw_size: Optional[Tuple[int, int]] = None,
                 max_workers: Optional[int] = None) -> "pandas.DataFrame":
    """The exposed field of every file, as a pandas DataFrame, one row per file
    in the order given.

    paths: DICOM, PNG or PGM files (recognised by content), and with
        raw_size=(width, height) raw little-endian 16-bit samples (the
        tool's --raw WIDTHxHEIGHT).
    client: a dask.distributed.Client to run the files as tasks on its
        cluster, each file read on the worker that processes it (the paths
        must be readable there); None runs them on a local process pool of
        max_workers processes (default: one per core; 1 runs them here).
    frame, bit_depth, polarity: as the tool's --frame, --bit-depth and
        --polarity; polarity "auto" takes each file's own (see read_image).

    Columns (COLUMNS), those of the tool's csv report (schema 2): schema, file,
    status ("ok" or "error"), error, format, width, height, bit_depth,
    polarity, polarity_source ("--polarity" for an override, as the tool
    says), left, top, right, bottom, found_left..found_bottom (True where a
    detected line settled the border), rule_left..rule_bottom ("line" or
    "inset", the default 60 pixels inside the edge), outputs and notes (empty:
    nothing is written). What a failed file lacks is missing (<NA>).
    """
    _polarity(polarity, ("auto", "exposure", "display"))
    if bit_depth is not None and (not isinstance(bit_depth, int) or not 1 <= bit_depth <= 16):
        raise ValueError(f"bit_depth must be from 1 to 16, not {bit_depth!r}")
    paths = list(paths)
    options = {"frame": frame, "bit_depth": bit_depth, "polarity": polarity, "raw_size": raw_size}
    rows = _run_local(paths, options, max_workers) if client is None else _run_cluster(client, paths, options)
    return _frame(rows)
