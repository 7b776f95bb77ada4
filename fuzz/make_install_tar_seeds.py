#!/usr/bin/env python3
# Writes the seeds of the install_tar fuzz target into corpus/install_tar/:
# small tar streams shaped like the tests' ones (the expected top directory,
# links inside and out, a link then a file through it, hard links, devices,
# FIFOs, pax and GNU long names, setuid modes), written uncompressed (the
# target wraps them in gzip), and two real gzip files. Run from fuzz/ after
# changing it.
import gzip
import io
import os
import tarfile

TOP = "node-v1.0.0-linux-x64/"


def tar(members, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for info, data in members:
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def file(name, data=b"", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    return (info, data)


def kind(name, type_, linkname="", mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = type_
    info.linkname = linkname
    info.mode = mode
    return (info, None)


LAYOUT = [
    kind(TOP, tarfile.DIRTYPE),
    kind(TOP + "bin/", tarfile.DIRTYPE),
    file(TOP + "bin/node", b"\x7fELF", 0o755),
    kind(TOP + "lib/node_modules/npm/bin/", tarfile.DIRTYPE),
    file(TOP + "lib/node_modules/npm/bin/npm-cli.js", b"#!/usr/bin/env node\n", 0o755),
    kind(TOP + "bin/npm", tarfile.SYMTYPE, "../lib/node_modules/npm/bin/npm-cli.js"),
    file(TOP + "README.md", b"read me" * 40),
]

SEEDS = {
    "layout.tar": tar(LAYOUT),
    "layout_gnu.tar": tar(LAYOUT, tarfile.GNU_FORMAT),
    "layout_ustar.tar": tar(LAYOUT, tarfile.USTAR_FORMAT),
    "escape_link.tar": tar([kind(TOP + "up", tarfile.SYMTYPE, "../../x"), file(TOP + "up/f", b"f")]),
    "absolute_link.tar": tar([kind(TOP + "abs", tarfile.SYMTYPE, "/etc/passwd")]),
    "link_chain.tar": tar([
        kind(TOP + "d/e/", tarfile.DIRTYPE),
        kind(TOP + "d/e/l1", tarfile.SYMTYPE, "../.."),
        kind(TOP + "x", tarfile.SYMTYPE, "d/e/l1/../y"),
    ]),
    "through_link.tar": tar([
        kind(TOP + "sub/", tarfile.DIRTYPE),
        kind(TOP + "ld", tarfile.SYMTYPE, "sub"),
        file(TOP + "ld/f", b"f"),
    ]),
    "same_name.tar": tar([
        file(TOP + "same", b"file"),
        kind(TOP + "same", tarfile.SYMTYPE, "other"),
        file(TOP + "same", b"again"),
    ]),
    "hardlink.tar": tar([file(TOP + "a", b"a"), kind(TOP + "b", tarfile.LNKTYPE, TOP + "a")]),
    "devices.tar": tar([kind(TOP + "c", tarfile.CHRTYPE), kind(TOP + "b", tarfile.BLKTYPE), kind(TOP + "p", tarfile.FIFOTYPE)]),
    "setuid.tar": tar([file(TOP + "s", b"s", 0o4755), file(TOP + "g", b"g", 0o2775), kind(TOP + "t/", tarfile.DIRTYPE, mode=0o1777)]),
    "long_names.tar": tar([file(TOP + "abcdefg/" * 70 + "end", b"long")]),
    "long_names_gnu.tar": tar([file(TOP + "abcdefg/" * 70 + "end", b"long")], tarfile.GNU_FORMAT),
    "dotdot.tar": tar([file(TOP + "a/../../x", b"x"), file("/abs", b"a")]),
    "empty.tar": tar([]),
    "layout.tar.gz": gzip.compress(tar(LAYOUT), mtime=0),
    "two_members.tar.gz": (lambda t: gzip.compress(t[:700], mtime=0) + gzip.compress(t[700:], mtime=0))(tar(LAYOUT)),
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "install_tar")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
