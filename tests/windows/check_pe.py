#!/usr/bin/env python3
"""Checks what a Windows host sees of Quorvel.dll without loading it.

    check_pe.py DLL x86_64|i686

Reads the PE file itself (standard library only): the machine, the export table
(AutoCropDect alone, by its plain name, at ordinal 1, in a module named
Quorvel.dll), the imported DLLs (the system's own only, since the C and C++
runtime support is linked in) and the version resource (file and product version
the version given). Prints one line per failed check and exits non-zero if there was any.
"""
import struct
import sys

MACHINES = {"x86_64": 0x8664, "i686": 0x14C}
# Everything else, such as the compiler's C++ runtime, would have to ship beside
# the DLL; the kernel and the C runtime are part of every Windows.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
VERSION = None  # set from the command line: the project version the DLL was built with
VERSION_STRINGS = {
    "InternalName": "Quorvel",
    "OriginalFilename": "Quorvel.dll",
    "ProductName": "Quorvel",
}
RT_VERSION = 16
VFT_DLL = 2


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %#x lies in no section" % rva)

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")


def exports(pe):
    """(module name, ordinal base, [(ordinal, name, rva)], number of functions)."""
    rva, size = pe.directories[0]
    if rva == 0:
        return None
    name, base, functions, names, address_table, name_table, ordinal_table = (
        pe.u32(rva + 12), pe.u32(rva + 16), pe.u32(rva + 20), pe.u32(rva + 24),
        pe.u32(rva + 28), pe.u32(rva + 32), pe.u32(rva + 36))
    named = []
    for i in range(names):
        index = pe.u16(ordinal_table + 2 * i)
        target = pe.u32(address_table + 4 * index)
        forwarded = rva <= target < rva + size
        named.append((base + index, pe.cstring(pe.u32(name_table + 4 * i)), None if forwarded else target))
    return pe.cstring(name), base, named, functions


def imports(pe):
    rva = pe.directories[1][0]
    found = []
    while rva and pe.u32(rva + 12):
        found.append(pe.cstring(pe.u32(rva + 12)))
        rva += 20
    return found


def resource(pe, kind):
    """The data of the first resource of the given type: its first name, first language."""
    root = pe.directories[2][0]
    if root == 0:
        return None

    def entries(directory):
        named, numbered = pe.u16(directory + 12), pe.u16(directory + 14)
        for i in range(named + numbered):
            yield pe.u32(directory + 16 + 8 * i), pe.u32(directory + 20 + 8 * i)

    node = None
    for ident, target in entries(root):
        if ident == kind:
            node = target
    for _ in range(2):  # name level, then language level
        if node is None or not node & 0x80000000:
            return None
        node = next(iter(entries(root + (node & 0x7FFFFFFF))), (None, None))[1]
    if node is None or node & 0x80000000:
        return None
    data_rva, size = pe.u32(root + node), pe.u32(root + node + 4)
    start = pe.offset(data_rva)
    return pe.data[start:start + size]


def version_blocks(blob, at, end):
    """Yields (key, value bytes, value length in its units, type, children) of a version block list."""
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", blob, at)
        if length == 0:
            break
        key_end = at + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[at + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        value_bytes = value_length * (2 if kind == 1 else 1)
        children = (value + value_bytes + 3) & ~3
        yield key, blob[value:value + value_bytes], kind, (children, at + length)
        at = (at + length + 3) & ~3


def check(path, arch):
    problems = []
    with open(path, "rb") as f:
        pe = Pe(f.read())

    if pe.machine != MACHINES[arch]:
        problems.append("machine %#x, expected %#x for %s" % (pe.machine, MACHINES[arch], arch))
    if not pe.characteristics & 0x2000:
        problems.append("not marked as a DLL")

    table = exports(pe)
    if table is None:
        problems.append("no export table")
    else:
        module, base, named, functions = table
        if module != "Quorvel.dll":
            problems.append("export table names the module %r, expected 'Quorvel.dll'" % module)
        if functions != 1 or [(o, n) for o, n, _ in named] != [(1, "AutoCropDect")]:
            problems.append("%d exported functions, named (ordinal, name) %s; expected AutoCropDect"
                            " alone at ordinal 1" % (functions, [(o, n) for o, n, _ in named]))
        if any(target is None for _, _, target in named):
            problems.append("an export is forwarded to another DLL")

    foreign = [name for name in imports(pe) if name.lower() not in SYSTEM_DLLS]
    if foreign:
        problems.append("imports DLLs that are not the system's own: %s" % foreign)

    blob = resource(pe, RT_VERSION)
    if blob is None:
        problems.append("no version resource")
        return problems
    root = next(version_blocks(blob, 0, len(blob)), None)
    if root is None or root[0] != "VS_VERSION_INFO" or len(root[1]) < 52:
        problems.append("the version resource has no VS_VERSION_INFO with fixed file information")
        return problems
    fixed = struct.unpack_from("<13I", root[1])
    if fixed[0] != 0xFEEF04BD:
        problems.append("bad VS_FIXEDFILEINFO signature %#x" % fixed[0])

    def split(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    for label, ms, ls in (("FILEVERSION", fixed[2], fixed[3]), ("PRODUCTVERSION", fixed[4], fixed[5])):
        if split(ms, ls) != VERSION:
            problems.append("%s is %s, expected %s" % (label, split(ms, ls), VERSION))
    if fixed[9] != VFT_DLL:
        problems.append("file type %d, expected VFT_DLL" % fixed[9])

    strings = {}
    for key, _, _, (start, end) in version_blocks(blob, *root[3]):
        if key != "StringFileInfo":
            continue
        for _, _, _, (table_start, table_end) in version_blocks(blob, start, end):
            for name, value, kind, _ in version_blocks(blob, table_start, table_end):
                strings[name] = value.decode("utf-16-le" if kind == 1 else "latin-1").rstrip("\0")
    for name, expected in VERSION_STRINGS.items():
        if strings.get(name) != expected:
            problems.append("version string %s is %r, expected %r" % (name, strings.get(name), expected))
    return problems


def main():
    global VERSION
    if len(sys.argv) != 4 or sys.argv[2] not in MACHINES:
        sys.exit("usage: check_pe.py DLL x86_64|i686 VERSION")
    VERSION = tuple(int(part) for part in sys.argv[3].split("."))
    VERSION_STRINGS["FileVersion"] = sys.argv[3]
    VERSION_STRINGS["ProductVersion"] = sys.argv[3]
    try:
        problems = check(sys.argv[1], sys.argv[2])
    except (OSError, ValueError, struct.error) as error:
        problems = ["cannot read %s: %s" % (sys.argv[1], error)]
    for problem in problems:
        print("%s: %s" % (sys.argv[1], problem))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
