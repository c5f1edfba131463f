#!/usr/bin/env python3
"""Builds a manuals pack (books.pak) from a books folder.

The folder holds index.json, one folder per book with its book.json, the
chapters' Markdown files and their images. Every file of the folder goes into
a zip archive under its relative name ('/' between parts), in sorted order and
with a fixed time stamp, so that the same folder gives the same archive. When
the folder has a draw_images.py, its images() function adds pictures drawn at
build time (name -> PNG bytes). Python files and dot files are not packed.

With --seal-with, the archive is sealed into the program's blob format by the
given seal_blob tool; without it the plain archive is written.

  pack_books.py --src DIR --out books.pak [--seal-with PATH]
"""
import argparse
import os
import runpy
import subprocess
import sys
import tempfile
import zipfile

STAMP = (2024, 1, 1, 0, 0, 0)


def collect(src):
    files = {}
    for root, dirs, names in os.walk(src):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
        for name in names:
            if name.startswith(".") or name.endswith(".py"):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, "rb") as f:
                files[rel] = f.read()
    drawer = os.path.join(src, "draw_images.py")
    if os.path.exists(drawer):
        sys.dont_write_bytecode = True
        for rel, data in runpy.run_path(drawer)["images"]().items():
            files[rel] = data
    return files


def build_zip(files, out):
    folders = set()
    for rel in files:
        parts = rel.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]) + "/")
    with zipfile.ZipFile(out, "w") as z:
        for name in sorted(folders | set(files)):
            info = zipfile.ZipInfo(name, STAMP)
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16
                z.writestr(info, b"")
            else:
                info.external_attr = 0o644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, files[name])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--src", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seal-with")
    a = p.parse_args()
    files = collect(a.src)
    if "index.json" not in files:
        sys.exit(f"pack_books: {a.src} has no index.json")
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    if not a.seal_with:
        build_zip(files, a.out)
        return
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "books.zip")
        build_zip(files, plain)
        subprocess.run([a.seal_with, plain, a.out], check=True)


if __name__ == "__main__":
    main()
