#!/usr/bin/env python3
"""Builds a knowledge-base package (QUORIN.qkb) from a folder of Markdown files.

Each document is cut into chunks at its headings: the first "# " heading is
the document's name, "## " headings are chapters and deeper headings are
sections. The package is a zip archive holding manifest.json and chunks.db;
with --seal-with it is sealed into the program's blob format by the given
seal_blob tool.

Vectors: with --model-dir and --embedder (the qd_embed_texts program), each
chunk gets the vector of "passage: " + its text; otherwise none.

For tests, --rows takes the chunk rows as JSON instead of a folder, and
--manifest-raw, --omit and --chunks-db-file build deliberately broken
packages.

  make_kb.py --docs DIR --out QUORIN.qkb [--version V] [--model NAME]
             [--dimension N] [--model-dir DIR --embedder PATH] [--seal-with PATH]
"""
import argparse
import json
import os
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zipfile

HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def chunks_from_markdown(path, rel):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    stem = os.path.splitext(os.path.basename(rel))[0]
    document = None
    chapter = None
    section = None
    body = []
    out = []
    in_code = False

    def flush():
        text = "\n".join(body).strip()
        if text:
            out.append({"text": text, "document_name": document or stem, "chapter": chapter,
                        "section": section, "source": rel})
        body.clear()

    for line in lines:
        if line.startswith("```"):
            in_code = not in_code
        m = None if in_code else HEADING.match(line)
        if not m:
            body.append(line)
            continue
        flush()
        level, title = len(m.group(1)), m.group(2)
        if level == 1:
            document, chapter, section = title, None, None
        elif level == 2:
            chapter, section = title, None
        else:
            section = title
    flush()
    return out


def rows_from_docs(folder):
    rows = []
    for root, _dirs, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith(".md"):
                path = os.path.join(root, name)
                rows.extend(chunks_from_markdown(path, os.path.relpath(path, folder).replace(os.sep, "/")))
    rows.sort(key=lambda r: r["source"])
    return rows


def embed(texts, model_dir, embedder):
    proc = subprocess.run([embedder, model_dir], input=json.dumps(texts).encode("utf-8"),
                          stdout=subprocess.PIPE, check=True)
    return json.loads(proc.stdout)


def vector_blob(entry):
    """A vectors row value: a list of floats, {"hex": ...} bytes, {"text": ...} or null."""
    if entry is None:
        return None
    if isinstance(entry, list):
        return struct.pack("<%df" % len(entry), *entry)
    if "hex" in entry:
        return bytes.fromhex(entry["hex"])
    if "text" in entry:
        return entry["text"]
    raise ValueError("bad vector entry")


def write_chunks_db(path, rows):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE chunks (id INTEGER PRIMARY KEY, text, document_name, chapter, section, source)")
    db.execute("CREATE TABLE vectors (chunk_id INTEGER, embedding)")
    for i, r in enumerate(rows, start=1):
        db.execute("INSERT INTO chunks VALUES (?,?,?,?,?,?)",
                   (i, r.get("text"), r.get("document_name"), r.get("chapter"), r.get("section"), r.get("source")))
        vectors = r.get("vectors", [r["embedding"]] if "embedding" in r else [])
        for v in vectors:
            db.execute("INSERT INTO vectors VALUES (?,?)", (i, vector_blob(v)))
    db.commit()
    db.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs")
    ap.add_argument("--rows", help="JSON file with the chunk rows")
    ap.add_argument("--out", required=True)
    ap.add_argument("--version", default="1")
    ap.add_argument("--model", default="multilingual-e5-small")
    ap.add_argument("--dimension", type=int, default=384)
    ap.add_argument("--model-dir")
    ap.add_argument("--embedder")
    ap.add_argument("--prefix", default="passage: ")
    ap.add_argument("--seal-with")
    ap.add_argument("--manifest-raw")
    ap.add_argument("--chunks-db-file")
    ap.add_argument("--omit", action="append", default=[])
    args = ap.parse_args()

    if args.rows:
        with open(args.rows, encoding="utf-8") as f:
            rows = json.load(f)
    elif args.docs:
        rows = rows_from_docs(args.docs)
    else:
        rows = []
    if args.model_dir:
        if not args.embedder:
            ap.error("--model-dir needs --embedder")
        vectors = embed([args.prefix + r["text"] for r in rows], args.model_dir, args.embedder)
        for r, v in zip(rows, vectors):
            r["embedding"] = v
        if vectors:
            args.dimension = len(vectors[0])

    manifest = args.manifest_raw
    if manifest is None:
        manifest = json.dumps({"format": "brantle-qkb", "version": args.version,
                               "embedding_model": args.model, "embedding_dimension": args.dimension},
                              ensure_ascii=False, indent=2)
    out_dir = os.path.dirname(os.path.abspath(args.out))
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        db_path = args.chunks_db_file
        if db_path is None:
            db_path = os.path.join(tmp, "chunks.db")
            write_chunks_db(db_path, rows)
        zip_path = os.path.join(tmp, "package.zip")
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
            if "manifest.json" not in args.omit:
                z.writestr("manifest.json", manifest)
            if "chunks.db" not in args.omit:
                z.write(db_path, "chunks.db")
        final = zip_path
        if args.seal_with:
            final = os.path.join(tmp, "sealed")
            subprocess.run([args.seal_with, zip_path, final], check=True)
        tmp_out = args.out + ".part"
        with open(final, "rb") as src, open(tmp_out, "wb") as dst:
            dst.write(src.read())
        os.replace(tmp_out, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
