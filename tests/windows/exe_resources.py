#!/usr/bin/env python3
"""Prints the icon sizes and the version strings that a Windows .exe carries.

Reads the PE file's resource section: the icon group (RT_GROUP_ICON) with the size of each
icon, and the VERSIONINFO's StringFileInfo values. Exits 1, saying what is missing, when the
file has no icon group or no version resource.

usage: exe_resources.py FILE.exe
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("not a PE file")
    count, opt_size = struct.unpack_from("<2xH12xH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", data, dirs + 2 * 8)[0]
    table = opt + opt_size
    out = []
    for i in range(count):
        _, vsize, rva, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        out.append((rva, max(vsize, rsize), raw))
    return rsrc_rva, out


def resources(data):
    """{type: {name: bytes}} of the first language of each resource."""
    rsrc_rva, secs = sections(data)
    if not rsrc_rva:
        return {}

    def offset(rva):
        for start, size, raw in secs:
            if start <= rva < start + size:
                return raw + rva - start
        raise SystemExit("resource address outside every section")

    base = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<12xHH", data, base + at)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield ident, target

    found = {}
    for rtype, t in entries(0):
        for name, n in entries(t & 0x7FFFFFFF):
            lang_dir = n & 0x7FFFFFFF
            _, leaf = next(entries(lang_dir))
            rva, size = struct.unpack_from("<II", data, base + leaf)
            found.setdefault(rtype, {})[name] = data[offset(rva):offset(rva) + size]
    return found


def version_strings(blob):
    """The key/value pairs of a VS_VERSIONINFO's string tables."""
    values = {}

    def walk(at, end, depth):
        while at + 6 <= end:
            length, value_len, kind = struct.unpack_from("<HHH", blob, at)
            if length == 0:
                return
            key_end = at + 6
            while blob[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = blob[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if depth == 3 and kind == 1:
                raw = blob[value_at:value_at + 2 * value_len]
                values[key] = raw.decode("utf-16-le").rstrip("\0")
            else:
                child = value_at + (value_len if kind == 0 else 2 * value_len)
                walk((child + 3) & ~3, at + length, depth + 1)
            at = (at + length + 3) & ~3

    walk(0, len(blob), 0)
    return values


def main():
    data = open(sys.argv[1], "rb").read()
    found = resources(data)
    missing = []
    groups = found.get(RT_GROUP_ICON, {})
    if not groups or not found.get(RT_ICON):
        missing.append("icon")
    for group in groups.values():
        count = struct.unpack_from("<4xH", group)[0]
        sizes = []
        for i in range(count):
            w, h = struct.unpack_from("<BB", group, 6 + 14 * i)
            sizes.append(f"{w or 256}x{h or 256}")
        print("icon:", " ".join(sizes))
    versions = found.get(RT_VERSION, {})
    if not versions:
        missing.append("version resource")
    for blob in versions.values():
        for key, value in version_strings(blob).items():
            print(f"{key}: {value}")
    if missing:
        print("missing:", ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
