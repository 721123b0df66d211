"""python -m quorvel crop: the tool's crop command for those who have only the
Python package, with its options, report formats, messages and exit codes.

The reports are written by the tool's own report writer (quorvel._core), so
the same files give the same report bytes as `quorvel crop`.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, Dict, Optional, Sequence, Tuple

from . import _core
from ._batch import MAX_MEMORY, MAX_PIXELS, MAX_SECONDS, _options, _per_file, _Progress, _run_local

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

_EXAMPLE = """\
Each INPUT is a file or a directory (its image files; with -r also those of its
subdirectories). Formats are recognised by content: DICOM, PNG, TIFF, PGM, and
raw little-endian 16-bit samples with --raw. The rectangle is in the input's
pixels: the crop keeps columns left..right-1 and rows top..bottom-1. Each border
is followed by its rule: "line" (a detected blade line), "edge" (no line: the
border is on the image edge, the default --open-sides keep) or "inset" (no line,
and --open-sides inset kept the default 60 pixels inside the edge). The reports
are those of `quorvel crop`.

Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error.

Example:
  $ python3 -m quorvel crop --format csv scans/ > fields.csv
"""


def _size(text: str) -> Tuple[int, int]:
    width, x, height = text.lower().partition("x")
    if not x or not (width.isdigit() and height.isdigit()) or len(width) > 9 or len(height) > 9 \
            or int(width) < 1 or int(height) < 1:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT, for example 2048x2500")
    return int(width), int(height)


def _ranged(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in {low} to {high}")
        return value
    return parse


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m quorvel",
        description="quorvel finds the exposed field of digital radiographs: the rectangle bounded by the "
                    "collimator blade shadows.")
    parser.add_argument("--version", action="version", version=f"quorvel {_core.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    crop = commands.add_parser("crop", help="Detect the crop rectangle of each input file", epilog=_EXAMPLE,
                               formatter_class=argparse.RawDescriptionHelpFormatter)
    crop.add_argument("inputs", nargs="+", metavar="INPUT", help="Image files or directories")
    crop.add_argument("-r", "--recursive", action="store_true", help="Walk directories recursively")
    crop.add_argument("--raw", type=_size, metavar="WxH",
                      help="Read files without a known signature as raw little-endian 16-bit samples")
    crop.add_argument("--bit-depth", type=_ranged(1, 16), metavar="N",
                      help="Significant bits per sample, instead of the file's")
    crop.add_argument("--polarity", choices=("auto", "exposure", "display"), default="auto", metavar="MODE",
                      help="How samples relate to exposure (default auto)")
    crop.add_argument("--frame", type=_ranged(0, 2**31 - 1), metavar="N",
                      help="Frame of a multi-frame file, from 0")
    crop.add_argument("--open-sides", choices=("inset", "keep"), default="keep", metavar="RULE",
                      help="Where a border no blade line settled goes: the image edge (keep, the default) or "
                           "the library's inset, 60 pixels in (inset)")
    crop.add_argument("--max-pixels", type=_ranged(1, 2**32), default=MAX_PIXELS, metavar="N",
                      help=f"Refuse images of more pixels (default {MAX_PIXELS})")
    crop.add_argument("--max-memory", type=_ranged(16, 2**24), default=MAX_MEMORY, metavar="MIB",
                      help=f"Memory a file's decoding may use, in MiB (default {MAX_MEMORY})")
    crop.add_argument("--max-seconds", type=_ranged(1, 86400), default=MAX_SECONDS, metavar="N",
                      help=f"CPU seconds a file's decoding may take (default {MAX_SECONDS})")
    crop.add_argument("--format", choices=("text", "json", "csv"), default="text", metavar="FORMAT",
                      help="Report format (default text)")
    crop.add_argument("--crop-out", metavar="DIR", help="Write each cropped image, in the input's format, to DIR")
    crop.add_argument("--shutter-out", metavar="DIR",
                      help="Write a presentation state with the rectangle as a Display Shutter (DICOM)")
    crop.add_argument("--shutter-in-image", action="store_true",
                      help="With --shutter-out: a copy of the image carrying the shutter instead")
    crop.add_argument("--force", action="store_true", help="Replace existing output files (never an input)")
    crop.add_argument("-j", "--jobs", type=_ranged(1, 1024), default=os.cpu_count() or 1, metavar="N",
                      help="Files processed in parallel (default: the number of cores)")
    return parser


# ---- The command ----------------------------------------------------------------

def _write(stream: Any, data: bytes) -> None:
    stream.buffer.write(data) if hasattr(stream, "buffer") else stream.write(data.decode("utf-8", "replace"))
    stream.flush()


def _crop(args: argparse.Namespace) -> int:
    start = time.monotonic()
    inputs = [(path, error) for path, _, error in _core.collect_inputs(args.inputs, args.recursive, args.raw)]
    if not inputs:
        _write(sys.stderr, b"quorvel: no image files found in the inputs\n")
        return EXIT_FAILED
    for directory in (args.crop_out, args.shutter_out):
        if directory:
            try:
                os.makedirs(directory, exist_ok=True)
            except OSError as error:
                _write(sys.stderr, f"quorvel: cannot create the directory {directory}: {error.strerror}\n".encode())
                return EXIT_FAILED
    options = _options(args.frame, args.bit_depth, args.polarity, args.raw, args.open_sides, args.max_pixels,
                       args.max_memory, args.max_seconds)
    good = [path for path, error in inputs if not error]
    per_file = _per_file(good, args.crop_out, args.shutter_out, args.shutter_in_image, args.force, args.raw)
    if args.format == "csv":
        _write(sys.stdout, _core.csv_header())
    failed = 0

    def emit(row: Dict[str, Any]) -> None:
        nonlocal failed
        _write(sys.stdout, _core.report(row, args.format))
        if row.get("diagnostics"):
            _write(sys.stderr, os.fsencode(row["diagnostics"]))
        for note in row["notes"]:
            _write(sys.stderr, b"quorvel: " + _core.error_line(row["file"], note) + b"\n")
        if row["status"] != "ok":
            failed += 1
            _write(sys.stderr, b"quorvel: " + _core.error_line(row["file"], row["error"] or "") + b"\n")

    # Entries that could not even be taken are reported in their place among
    # the others, as the rows come in.
    pending = iter(inputs)

    def next_good(row: Optional[Dict[str, Any]]) -> None:
        for path, error in pending:
            if not error:
                break
            emit({"schema": 2, "file": path, "status": "error", "error": error, "outputs": [], "notes": []})
        if row is not None:
            emit(row)

    progress = _Progress(len([1 for _, error in inputs if not error]), None)
    try:
        _run_local(good, options, per_file, args.jobs, progress, next_good)
        next_good(None)
    finally:
        progress.close()
    count = len(inputs)
    seconds = time.monotonic() - start
    _write(sys.stderr, f"quorvel: {count} file{'' if count == 1 else 's'}: {count - failed} done, {failed} failed, "
                       f"{seconds:.1f} s\n".encode())
    return EXIT_OK if failed == 0 else EXIT_FAILED


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line `python3 -m quorvel crop [options] INPUT...`, the
    tool's crop command with its reports, messages and exit codes; argv
    defaults to sys.argv[1:]. Returns the exit status: 0 when every file
    succeeded, 1 when any failed, 2 for a usage error."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.shutter_in_image and not args.shutter_out:
        parser.error("--shutter-in-image needs --shutter-out")
    try:
        return _crop(args)
    except BrokenPipeError:
        return EXIT_FAILED
