#!/usr/bin/python3
"""Writes the engine archives the runtime's tests install, and the catalogue that knows them.

    make_engine_archives.py --engine LLAMA_SERVER --library LIBFAKEENGINE --out DIR
                            [--image-server SD_SERVER] [--big-mib N]

DIR/mirror/b12110/<name> holds the archives as the test mirror serves them; DIR/catalogue.tsv lists each
in both tables: the mirror row with the digest of the file served, the release row with a digest of its
own (the install must compare the mirror's). The tampered archive's rows carry the digest of the good
archive, so the file served no longer matches them.

With --image-server, DIR/mirror/master-945-a1ded76/ also holds the image engine's zips (the fake
sd-server with its exec bit and the library; for CUDA the server alone and the runtime zip with the
library) under the release names, listed as mirror rows of the catalogue, and sd-noserver-x64.zip, which
holds no server and which no row lists: a test that needs it pins its digest under a release name itself.

With --big-mib, only one archive of about N MiB is written (the engine beside N MiB of random bytes,
which no compression shrinks), with a catalogue of its own: the engine benchmark's. With --image-server
as well, the image engine's cpu zip of the same size joins it (the server and N MiB of random bytes).
"""

import argparse
import hashlib
import io
import os
import stat
import tarfile
import zipfile

TAG = "b12110"
PREFIX = f"llama-{TAG}-bin-ubuntu-"
LIB = "libfakeengine.so"


class Tar:
    def __init__(self, fileobj=None):
        self.buffer = fileobj or io.BytesIO()
        self.tar = tarfile.open(fileobj=self.buffer, mode="w:gz", format=tarfile.GNU_FORMAT, compresslevel=1)

    def folder(self, name):
        info = tarfile.TarInfo(name)
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        self.tar.addfile(info)

    def file(self, name, data, mode=0o644, uid=0):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mode = mode
        info.uid = uid
        self.tar.addfile(info, io.BytesIO(data))

    def link(self, name, target):
        info = tarfile.TarInfo(name)
        info.type = tarfile.SYMTYPE
        info.linkname = target
        self.tar.addfile(info)

    def hardlink(self, name, target):
        info = tarfile.TarInfo(name)
        info.type = tarfile.LNKTYPE
        info.linkname = target
        self.tar.addfile(info)

    def device(self, name):
        info = tarfile.TarInfo(name)
        info.type = tarfile.CHRTYPE
        info.devmajor, info.devminor = 1, 3
        info.mode = 0o666
        self.tar.addfile(info)

    def bytes(self):
        self.tar.close()
        return self.buffer.getvalue()


SD_TAG = "master-945-a1ded76"


def zipped(entries):
    """A zip of (name, data, mode) entries, each with its Unix mode, as the engine's releases are made."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buffer.getvalue()


def engine_tree(tar, engine, library, mode=None, with_library=True, with_engine=True):
    """The shape of a real release: everything under build/bin, the library behind a versioned link."""
    tar.folder("build")
    tar.folder("build/bin")
    if with_engine:
        tar.file("build/bin/llama-server", engine, 0o755)
    if with_library:
        tar.file(f"build/bin/{LIB}.1", library, 0o644)
        tar.link(f"build/bin/{LIB}", f"{LIB}.1")
    if mode:
        tar.file("build/bin/fake-version", (mode + "\n").encode())
    tar.file("build/LICENSE", b"test engine\n")


def good(engine, library, mode=None):
    tar = Tar()
    engine_tree(tar, engine, library, mode)
    return tar.bytes()


def archives(engine, library):
    out = {}
    out[PREFIX + "x64.tar.gz"] = good(engine, library)
    for mode in ("silent", "upper", "hang", "loader"):
        out[PREFIX + mode + "-x64.tar.gz"] = good(engine, library, mode)

    # The CUDA pair: the engine alone, and the runtime archive with the library at its top.
    tar = Tar()
    engine_tree(tar, engine, library, with_library=False)
    out[PREFIX + "cuda-12.8-x64.tar.gz"] = tar.bytes()
    tar = Tar()
    tar.file(LIB, library)
    out[f"cudart-llama-{TAG}-bin-ubuntu-cuda-12.8-x64.tar.gz"] = tar.bytes()

    tar = Tar()
    engine_tree(tar, engine, library, with_engine=False)
    out[PREFIX + "noengine-x64.tar.gz"] = tar.bytes()
    tar = Tar()
    engine_tree(tar, engine, library, with_library=False)
    out[PREFIX + "nolib-x64.tar.gz"] = tar.bytes()
    tar = Tar()
    engine_tree(tar, b"this is no program\n", library)
    out[PREFIX + "text-x64.tar.gz"] = tar.bytes()

    # A set-user-id engine owned by somebody else: unpacked as our own plain program.
    tar = Tar()
    tar.file("llama-server", engine, 0o4755, uid=4321)
    out[PREFIX + "setuid-x64.tar.gz"] = tar.bytes()

    # The same engine as a zip, which the system's tar can't read.
    out[PREFIX + "zip-x64.zip"] = zipped([("build/bin/llama-server", engine, 0o755),
                                          (f"build/bin/{LIB}", library, 0o644)])

    # Hostile ones: each first unpacks a harmless file, then tries to reach outside the build folder.
    def hostile(name, build):
        tar = Tar()
        tar.file("first.txt", b"unpacked before the bad entry\n")
        build(tar)
        out[PREFIX + name + "-x64.tar.gz"] = tar.bytes()

    hostile("dotdot", lambda t: t.file("../escaped.txt", b"outside\n"))
    hostile("abs", lambda t: t.file("/tmp/velmoran-engine-test-escaped.txt", b"outside\n"))
    hostile("linkout", lambda t: (t.link("out", "../.."), t.file("out/escaped.txt", b"outside\n")))
    hostile("linkabs", lambda t: (t.link("out", "/tmp"), t.file("out/escaped.txt", b"outside\n")))
    hostile("linkdeep", lambda t: (t.folder("a"), t.link("a/up", ".."), t.link("far", "a/up/.."),
                                   t.file("far/escaped.txt", b"outside\n")))
    hostile("through", lambda t: (t.folder("sub"), t.link("inner", "sub"), t.file("inner/escaped.txt", b"x\n")))
    hostile("hardlink", lambda t: t.hardlink("stolen", "../escaped.txt"))
    hostile("device", lambda t: t.device("build/null"))
    return out


def image_archives(server, library):
    lib = (LIB, library, 0o644)
    return {
        "sd-master-a1ded76-bin-linux-cpu-x64.zip": zipped([("sd-server", server, 0o755), lib]),
        "sd-master-a1ded76-bin-linux-vulkan-x64.zip": zipped(
            [("build/bin/sd-server", server, 0o755), (f"build/bin/{LIB}", library, 0o644)]),
        "sd-master-a1ded76-bin-linux-cuda12-x64.zip": zipped([("sd-server", server, 0o755)]),
        "cudart-sd-bin-linux-cu12-x64.zip": zipped([lib]),
        "sd-noserver-x64.zip": zipped([lib, ("README.txt", b"no server here\n", 0o644)]),
    }


def digest(data):
    return hashlib.sha256(data).hexdigest()


class RandomBytes:
    """A file of `size` random bytes, made as it is read."""

    def __init__(self, size):
        self.left = size

    def read(self, n=-1):
        n = self.left if n < 0 else min(n, self.left)
        self.left -= n
        return os.urandom(n)


def write_big(engine, library, out, mib, server=None):
    name = PREFIX + "big-x64.tar.gz"
    folder = os.path.join(out, "mirror", TAG)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        tar = Tar(f)
        engine_tree(tar, engine, library)
        info = tarfile.TarInfo("build/bin/weights.bin")
        info.size = mib << 20
        tar.tar.addfile(info, RandomBytes(info.size))
        tar.tar.close()
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    rows = [f"release {TAG} {name} {digest(('release ' + name).encode())}",
            f"mirror {TAG} {name} {sha.hexdigest()}"]
    if server is not None:
        rows.append(write_big_image(server, library, out, mib))
    with open(os.path.join(out, "catalogue.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")


def write_big_image(server, library, out, mib):
    """The image engine's cpu zip with N MiB of random bytes stored beside the server; its mirror row."""
    name = "sd-master-a1ded76-bin-linux-cpu-x64.zip"
    folder = os.path.join(out, "mirror", SD_TAG)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data, mode in (("sd-server", server, 0o755), (LIB, library, 0o644)):
            info = zipfile.ZipInfo(entry, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        info = zipfile.ZipInfo("weights.bin", date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = (stat.S_IFREG | 0o644) << 16
        info.compress_type = zipfile.ZIP_STORED
        left = mib << 20
        with z.open(info, "w", force_zip64=True) as f:
            while left:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return f"mirror {SD_TAG} {name} {sha.hexdigest()}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--image-server")
    parser.add_argument("--big-mib", type=int)
    args = parser.parse_args()
    with open(args.engine, "rb") as f:
        engine = f.read()
    with open(args.library, "rb") as f:
        library = f.read()
    server = None
    if args.image_server:
        with open(args.image_server, "rb") as f:
            server = f.read()
    if args.big_mib:
        write_big(engine, library, args.out, args.big_mib, server)
        return

    made = archives(engine, library)
    pinned = {name: digest(data) for name, data in made.items()}
    # Served with one byte changed, listed with the good archive's digest.
    tampered = bytearray(made[PREFIX + "x64.tar.gz"])
    tampered[len(tampered) // 2] ^= 0xFF
    made[PREFIX + "tampered-x64.tar.gz"] = bytes(tampered)
    pinned[PREFIX + "tampered-x64.tar.gz"] = digest(made[PREFIX + "x64.tar.gz"])

    folder = os.path.join(args.out, "mirror", TAG)
    os.makedirs(folder, exist_ok=True)
    for name, data in made.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    lines = ["# The test catalogue, written with the archives it lists."]
    for name in sorted(made):
        lines.append(f"release {TAG} {name} {digest(('release ' + name).encode())}")
        lines.append(f"mirror {TAG} {name} {pinned[name]}")
    if server is not None:
        folder = os.path.join(args.out, "mirror", SD_TAG)
        os.makedirs(folder, exist_ok=True)
        for name, data in image_archives(server, library).items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            if name != "sd-noserver-x64.zip":
                lines.append(f"mirror {SD_TAG} {name} {digest(data)}")
    with open(os.path.join(args.out, "catalogue.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
