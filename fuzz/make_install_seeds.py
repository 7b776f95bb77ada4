#!/usr/bin/env python3
# Writes the seed archives of the install fuzz target into corpus/install/:
# small archives shaped like the tests' ones (the expected top directory,
# another top directory, absolute, backslash and ".." names, directory
# entries, duplicates, a link by its attributes, stored and deflated data,
# a declared size smaller than the data). Run from fuzz/ after changing it.
import io
import os
import struct
import zipfile

TOP = "node-v1.0.0-win-x64/"


def archive(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, kw in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 2, 1, 22, 0, 0))
            info.compress_type = kw.get("method", zipfile.ZIP_DEFLATED)
            if "attr" in kw:
                info.create_system, info.external_attr = kw["attr"]
            z.writestr(info, data)
    return buf.getvalue()


def entry(name, data=b"", **kw):
    return (name, data, kw)


def lie_about_size(blob, size):
    """Sets the uncompressed size of the first entry, in both headers, to size."""
    b = bytearray(blob)
    struct.pack_into("<I", b, 22, size)
    central = b.find(b"PK\x01\x02")
    struct.pack_into("<I", b, central + 24, size)
    return bytes(b)


seeds = {
    "layout": archive([entry(TOP), entry(TOP + "node.exe", b"MZ" + b"\0" * 64),
                       entry(TOP + "README.md", b"# readme\n" * 4),
                       entry(TOP + "node_modules/npm/bin/npm-cli.js", b"#!/usr/bin/env node\n")]),
    "other_top": archive([entry("other/a/b.txt", b"b"), entry("top/", attr=(0, 0x10)), entry("README", b"r")]),
    "absolute": archive([entry("/x", b"x"), entry("/etc/passwd", b"root")]),
    "backslashes": archive([entry("node-v1.0.0-win-x64\\node.exe", b"n"), entry("a\\b\\c.txt", b"c")]),
    "dotdot": archive([entry(TOP + "a/../../x", b"x")]),
    "dotdot_backslash": archive([entry("..\\x", b"x")]),
    "dotdot_first": archive([entry("../x", b"x")]),
    "dirs": archive([entry(TOP + "lib/"), entry(TOP + "bin", attr=(0, 0x10)), entry(TOP + "bin/tool", b"t")]),
    "empty_file": archive([entry(TOP + "empty.txt", b"", method=zipfile.ZIP_STORED)]),
    "duplicates": archive([entry(TOP + "same", b"first"), entry("other/same", b"second")]),
    "symlink": archive([entry(TOP + "link", b"/etc/passwd", method=zipfile.ZIP_STORED, attr=(3, 0xA1FF0000))]),
    "stored": archive([entry(TOP + "s.bin", bytes(range(256)), method=zipfile.ZIP_STORED)]),
    "bomb": lie_about_size(archive([entry(TOP + "big", b"\0" * 60000)]), 100),
    "long_name": archive([entry(TOP + "d" * 520, b"long")]),
}
# An archive with no entries at all: the bare end record.
seeds["no_entries"] = b"PK\x05\x06" + b"\0" * 18

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "install")
os.makedirs(out, exist_ok=True)
for name, blob in seeds.items():
    with open(os.path.join(out, name + ".zip"), "wb") as f:
        f.write(blob)
