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
import pathlib
import sys
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from . import _core
from ._detect import _polarity
from ._images import MAX_MEMORY, MAX_PIXELS, MAX_SECONDS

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

def _row(path: Any) -> Dict[str, Any]:
    row: Dict[str, Any] = dict.fromkeys(COLUMNS)
    row.update(schema=SCHEMA, file=os.fspath(path), outputs=[], notes=[])
    return row


def _detect_row(path: Any, frame: Optional[int] = None, bit_depth: Optional[int] = None, polarity: str = "auto",
                raw_size: Optional[Tuple[int, int]] = None, open_sides: str = "keep",
                max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY, max_seconds: int = MAX_SECONDS,
                outputs: Sequence[Tuple[str, str]] = (), force: bool = False, error: str = "",
                inputs: Sequence[str] = (), shutter_out: bool = False) -> Dict[str, Any]:
    """The report row of one file, read and detected in the tool's contained
    worker, with outputs (kind, path) written as the tool commits them; its
    outputs and notes as lists. Never raises."""
    row = _row(path)
    if error:  # refused when the batch was planned (an output claimed twice)
        row.update(status="error", error=error)
        return row
    try:
        if os.path.isdir(row["file"]):
            row.update(status="error", error="a directory, not a file (python3 -m quorvel crop walks directories)")
            return row
        [(_, found_format, refused)] = _core.collect_inputs([row["file"]], False, raw_size)[:1] or [("", None, "")]
        if refused:
            row.update(status="error", error=refused)
            return row
        wanted = [(kind, target) for kind, target in outputs if kind == "crop" or found_format == "DICOM"]
        answer = _core.run("detect", path=row["file"], frame=frame, raw_size=raw_size, max_pixels=max_pixels,
                           max_memory=max_memory, max_seconds=max_seconds, bit_depth=bit_depth, polarity=polarity,
                           open_sides=open_sides, outputs=[(kind, None) for kind, _ in wanted])
        image = answer["image"]
        if image is not None:  # what the tool reports of a file it decoded, whatever became of it
            row.update(format=image["format"], width=image["width"], height=image["height"],
                       bit_depth=answer["bit_depth"] or image["bit_depth"], polarity=answer["polarity"],
                       polarity_source=answer["polarity_source"])
        if answer["box"] is not None:
            row.update(zip(_SIDES, answer["box"]))
            for side, line, rule in zip(_SIDES, answer["found"], answer["rules"]):
                row[f"found_{side}"], row[f"rule_{side}"] = line, rule
        row["notes"] = list(answer["notes"])
        row["diagnostics"] = answer["diagnostics"]  # what the decoders said on stderr, which the tool prints
        if not answer["ok"]:
            row.update(status="error", error=answer["error"])
            for side in _SIDES:
                row[side] = row[f"found_{side}"] = row[f"rule_{side}"] = None
            return row
        names = {"crop": "crop", "shutter_state": "shutter", "shutter_in_image": "shutter"}
        files = [(target, result["bytes"]) for (_, target), result in zip(wanted, answer["outputs"])]
        if files:
            _core.commit_outputs(files, force, [row["file"], *inputs])
        row["outputs"] = [(names[kind], target) for kind, target in wanted]
        if shutter_out and image["format"] != "DICOM":
            row["notes"].append("no shutter written: only DICOM images carry a Display Shutter")
        row["status"] = "ok"
    except Exception as failure:  # a failed file is a row, whatever failed
        for side in _SIDES:
            row[side] = row[f"found_{side}"] = row[f"rule_{side}"] = None
        row.update(status="error", error=str(failure) or type(failure).__name__, outputs=[])
    return row


def _sniffed(path: str, raw_size: Optional[Tuple[int, int]]) -> Optional[str]:
    """The format the tool sniffs in a file's first bytes; None when it
    cannot be read here (a cluster's worker may see files this process does
    not)."""
    if os.path.isdir(path):
        return None
    entries = _core.collect_inputs([path], False, raw_size)
    return entries[0][1] if entries else None


def _plan(paths: List[str], crop_out: Optional[str], shutter_out: Optional[str], shutter_in_image: bool,
          raw_size: Optional[Tuple[int, int]] = None) -> List[Dict[str, Any]]:
    """The outputs of each file, named as the tool names them (DIR/NAME for
    crops, and for DICOM inputs DIR/STEM.gsps.dcm or STEM.shutter.dcm for
    shutters, from the input's base name alone), and an error for a file
    whose output another file of the batch already claims."""
    plans: List[Dict[str, Any]] = []
    claimed: Dict[str, str] = {}
    for path in paths:
        name = os.path.basename(path)
        stem = pathlib.PurePath(name).stem if name not in (".", "..") else name
        outputs = []
        if crop_out:
            outputs.append(("crop", os.path.join(crop_out, name)))
        if shutter_out and _sniffed(path, raw_size) in ("DICOM", None):
            outputs.append(("shutter_in_image" if shutter_in_image else "shutter_state",
                            os.path.join(shutter_out, stem + (".shutter.dcm" if shutter_in_image else ".gsps.dcm"))))
        error = ""
        for _, target in outputs:
            if target in claimed and not error:
                error = (f"output {target} would also be written for {claimed[target]}; give the inputs different "
                         "names or separate runs")
            claimed.setdefault(target, path)
        plans.append({"outputs": outputs, "error": error})
    return plans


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
    """The report row of one file, as a dict with the keys of COLUMNS, read
    and detected by the tool in its contained worker; the options as
    detect_files takes them. A file that cannot be used gives status "error"
    and the tool's reason in "error"; this never raises for a file (only for
    options out of range).
    """
    options = _options(frame, bit_depth, polarity, raw_size, open_sides, max_pixels, max_memory, max_seconds)
    return _cells(_detect_row(path, **options))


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
                table = pandas.DataFrame(self, copy=True)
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


def _run_local(paths: List[Any], options: Dict[str, Any], per_file: List[Dict[str, Any]],
               max_workers: Optional[int], progress: _Progress,
               emit: Optional[Callable[[Dict[str, Any]], None]] = None) -> List[Dict[str, Any]]:
    # Each file is decoded in a worker process of its own, so threads that
    # wait for them are enough here; a process pool is used when asked for.
    workers = max_workers or min(len(paths), os.cpu_count() or 1) or 1
    if workers == 1 or len(paths) <= 1:
        rows = []
        for path, extra in zip(paths, per_file):
            rows.append(_detect_row(path, **options, **extra))
            progress.step()
            if emit is not None:
                progress.clear()
                emit(rows[-1])
        return rows
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(_detect_row, p, **options, **extra) for p, extra in zip(paths, per_file)]
        return _in_order(futures, paths, progress, emit)


def _run_pool(executor: Any, paths: List[Any], options: Dict[str, Any], per_file: List[Dict[str, Any]],
              progress: _Progress) -> List[Dict[str, Any]]:
    futures = [executor.submit(_detect_row, p, **options, **extra) for p, extra in zip(paths, per_file)]
    return _in_order(futures, paths, progress, None)


def _run_cluster(client: Any, paths: List[Any], options: Dict[str, Any], per_file: List[Dict[str, Any]],
                 progress: _Progress) -> List[Dict[str, Any]]:
    # Each task gets its own key: the same file named twice is read twice.
    futures = [client.submit(_detect_row, p, pure=False, **options, **extra) for p, extra in zip(paths, per_file)]
    return _in_order(futures, paths, progress, None)


def _outcome(path: Any, result: Any) -> Dict[str, Any]:
    """The row a task returned, or an error row when the task itself was lost
    (a pool process that died, a result that could not be sent back)."""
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
                 crop_out: Optional[Any] = None, shutter_out: Optional[Any] = None, shutter_in_image: bool = False,
                 force: bool = False, max_workers: Optional[int] = None,
                 progress: Optional[bool] = None) -> "pandas.DataFrame":
    """The exposed field of every file, as a pandas DataFrame, one row per file
    in the order given, as `quorvel crop` reports them.

    paths: DICOM, PNG, TIFF or PGM files (recognised by content), and with
        raw_size=(width, height) raw little-endian 16-bit samples (the
        tool's --raw WIDTHxHEIGHT).
    client: where the files run: None, threads of this process (max_workers
        of them, default one per core); a concurrent.futures executor (a
        ProcessPoolExecutor, say); or a dask.distributed.Client, each file a
        task read on the worker that runs it (the paths must be readable
        there, and the package installed). Every file is decoded by the
        tool's contained worker in a process of its own, so a hostile file
        fails its own row and nothing else, and a file that runs past
        max_seconds of CPU time (or ten times as long on the clock) is
        stopped.
    frame, bit_depth, polarity, open_sides: as the tool's --frame,
        --bit-depth, --polarity and --open-sides; polarity "auto" takes each
        file's own (see read_image); open_sides "keep" (the default, as the
        tool's) puts a border no blade line settled on the image's edge (rule
        "edge"), "inset" leaves it 60 pixels inside the edge.
    max_pixels, max_memory (MiB), max_seconds: the tool's limits of a file's
        decoding (--max-pixels, --max-memory, --max-seconds), with its
        defaults: 64000000 pixels, 2048 MiB, 60 s.
    crop_out, shutter_out, shutter_in_image, force: the tool's --crop-out
        (the crop, in the input's format, as DIR/NAME), --shutter-out (for
        DICOM inputs, a presentation state DIR/STEM.gsps.dcm, or with
        shutter_in_image a copy with the shutter, DIR/STEM.shutter.dcm) and
        --force (replace existing files; an input never). A file's outputs
        are written together or not at all; `outputs` and `notes` say what
        was written, as the tool's do.
    progress: a progress bar on stderr (needs tqdm, Debian: python3-tqdm);
        by default shown when stderr is a terminal.

    Columns (COLUMNS), those of the tool's csv report (schema 2): schema, file,
    status ("ok" or "error"), error (the tool's reason), format, width,
    height, bit_depth, polarity, polarity_source ("--polarity" for an
    override, as the tool says), left, top, right, bottom,
    found_left..found_bottom (True where a detected line settled the
    border), rule_left..rule_bottom ("line", "inset" or "edge"), outputs and
    notes (as the tool's csv cells: kind=path items and notes joined by
    ';'). What a failed file lacks is missing (<NA>). The frame's to_csv
    writes the tool's csv for the same files (no index, true/false).
    """
    options = _options(frame, bit_depth, polarity, raw_size, open_sides, max_pixels, max_memory, max_seconds)
    paths = [os.fspath(p) for p in paths]
    per_file = _per_file(paths, crop_out, shutter_out, shutter_in_image, force, options["raw_size"])
    bar = _Progress(len(paths), progress)
    try:
        if client is None:
            rows = _run_local(paths, options, per_file, max_workers, bar)
        elif isinstance(client, concurrent.futures.Executor):
            rows = _run_pool(client, paths, options, per_file, bar)
        else:
            rows = _run_cluster(client, paths, options, per_file, bar)
    finally:
        bar.close()
    return _frame([_cells(row) for row in rows])


def _per_file(paths: List[str], crop_out: Optional[Any], shutter_out: Optional[Any], shutter_in_image: bool,
              force: bool, raw_size: Optional[Tuple[int, int]] = None) -> List[Dict[str, Any]]:
    if shutter_in_image and shutter_out is None:
        raise ValueError("shutter_in_image needs shutter_out")
    if crop_out is None and shutter_out is None:
        return [{} for _ in paths]
    plans = _plan(paths, os.fspath(crop_out) if crop_out is not None else None,
                  os.fspath(shutter_out) if shutter_out is not None else None, shutter_in_image, raw_size)
    # No output may replace another input of the batch, as the tool's run
    # keeps every input.
    names = {os.path.basename(target) for plan in plans for _, target in plan["outputs"]}
    others = [path for path in paths if os.path.basename(path) in names]
    return [dict(plan, force=force, inputs=others, shutter_out=shutter_out is not None) for plan in plans]
