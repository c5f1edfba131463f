#!/usr/bin/env python3
"""Writes the Debian package's copyright file (machine-readable format 1.0).

The hand-written paragraphs (the program, its content, ONNX Runtime) come from
a template; the page's packages are added from what the page's build really
bundled: the list of files the Vite build took from web/node_modules
(QD_PAGE_MODULES_OUT), plus the packages that the page's own style sheets pull
in with @import (Tailwind inlines those, so they are no modules of the
bundle). Each package's version and licence come from web/package-lock.json,
its copyright lines from the licence file it ships. Every licence named gets
its one License paragraph, from packaging/licenses/<name>.

A licence this tool does not know stops the build: a new package must not
slip into the program without its licence being written down.
"""
import argparse
import json
import os
import re
import sys

# npm's SPDX identifiers -> the Debian short names of the copyright format.
SPDX_TO_DEBIAN = {
    "MIT": "Expat",
    "ISC": "ISC",
    "0BSD": "0BSD",
    "Apache-2.0": "Apache-2.0",
    "BSD-2-Clause": "BSD-2-clause",
    "BSD-3-Clause": "BSD-3-clause",
    "OFL-1.1": "OFL-1.1",
    "CC0-1.0": "CC0-1.0",
    "MPL-2.0": "MPL-2.0",
}
FONT_EXTENSIONS = (".woff2", ".woff", ".ttf", ".otf")
LICENSE_FILE = re.compile(r"(?i)^(licen[cs]e|copying|ofl)(\.(md|txt|markdown))?$")
IMPORT = re.compile(r"""@import\s+(?:url\()?["']([^"']+)["']""")


def fail(message):
    print(f"make_copyright: {message}", file=sys.stderr)
    sys.exit(1)


def package_key(path):
    """"node_modules/a/node_modules/@s/b/x.js" -> "node_modules/a/node_modules/@s/b"."""
    parts = path.split("/")
    marks = [i for i, p in enumerate(parts) if p == "node_modules"]
    if not marks or marks[-1] + 1 >= len(parts):
        return None
    i = marks[-1]
    width = 2 if parts[i + 1].startswith("@") else 1
    return "/".join(parts[: i + 1 + width])


def bare_package(specifier):
    """The package a bare @import specifier names ("@s/b/x.css" -> "@s/b"), or None."""
    if specifier.startswith((".", "/")) or ":" in specifier:
        return None
    parts = specifier.split("/")
    return "/".join(parts[:2]) if specifier.startswith("@") else parts[0]


def debian_license(spdx, where):
    expression = (spdx or "").strip()
    if not expression:
        fail(f"{where} records no licence")
    inner = expression[1:-1] if expression.startswith("(") and expression.endswith(")") else expression
    for joiner in (" OR ", " AND "):
        if joiner in inner:
            names = [debian_license(p, where) for p in inner.split(joiner)]
            return f" {joiner.strip().lower()} ".join(names)
    if inner not in SPDX_TO_DEBIAN:
        fail(f"{where}: licence {inner!r} is not known to tools/make_copyright.py")
    return SPDX_TO_DEBIAN[inner]


def copyright_lines(package_dir, manifest):
    lines = []
    for name in sorted(os.listdir(package_dir)):
        if not LICENSE_FILE.match(name):
            continue
        with open(os.path.join(package_dir, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                # One line may hold several notices ("... Inter-Italic.ttf: Copyright ...").
                for part in re.split(r"\s(?=Copyright\b)", line.strip()):
                    # "Copyright ...", "(c) 2019 ...", "© ..."; not the licences' own
                    # "copyright license" or an item "(c) You must ...".
                    m = re.match(r"^(?:Copyright\b\s*(?:\([cC]\)|©)?|\([cC]\)\s*(?=\d)|©)\s*(.+)$", part)
                    if not m:
                        continue
                    text = re.sub(r"\s+\S+\.(ttf|otf):$", "", m.group(1)).strip().rstrip(".")
                    # The licence's own words ("notice and this permission ...") are no holders.
                    if text and not re.match(r"(?i)(notice|holders?\b|and permission|owner|statement|licen[cs]e\b)", text):
                        if text not in lines:
                            lines.append(text)
    if not lines:
        author = manifest.get("author")
        if isinstance(author, dict):
            author = author.get("name")
        lines.append(author if author else f"the authors of {manifest.get('name', os.path.basename(package_dir))}")
    return lines


def bundled_packages(bundled, web, lock):
    """{lock key: {"files": [...], "imported": bool}} for every package in the page."""
    packages = {}
    for path in bundled:
        key = package_key(path)
        if key is not None:
            packages.setdefault(key, {"files": [], "imported": False})["files"].append(path)
    for path in bundled:
        if not path.endswith(".css") or not os.path.isfile(os.path.join(web, path)):
            continue
        with open(os.path.join(web, path), encoding="utf-8", errors="replace") as f:
            for specifier in IMPORT.findall(f.read()):
                name = bare_package(specifier)
                if name is None:
                    continue
                key = f"node_modules/{name}"
                if key not in lock:
                    fail(f"{path} imports {specifier!r}, which web/package-lock.json does not hold")
                packages.setdefault(key, {"files": [], "imported": False})["imported"] = True
    return packages


def what_was_bundled(entry):
    files = entry["files"]
    fonts = sum(1 for f in files if f.endswith(FONT_EXTENSIONS))
    sheets = sum(1 for f in files if f.endswith(".css"))
    modules = len(files) - fonts - sheets
    parts = []
    if modules:
        parts.append(f"{modules} module{'s' if modules != 1 else ''}")
    if sheets:
        parts.append(f"{sheets} style sheet{'s' if sheets != 1 else ''}")
    if fonts:
        parts.append(f"{fonts} font file{'s' if fonts != 1 else ''}")
    if entry["imported"]:
        parts.append("style sheets inlined through @import")
    return ", ".join(parts)


def license_names(expression):
    return [n for n in re.split(r"\s+(?:and|or)\s+", expression) if n]


def indent(text):
    out = []
    for line in text.strip("\n").split("\n"):
        out.append(" " + line.rstrip() if line.strip() else " .")
    return "\n".join(out)


def render(template, packages, lock, web, licenses_dir):
    paragraphs = [template.rstrip("\n")]
    used = []
    for expression in re.findall(r"^License:\s*(.+)$", template, re.MULTILINE):
        used.extend(license_names(expression.strip()))
    for key in sorted(packages):
        entry = packages[key]
        locked = lock.get(key)
        if locked is None:
            fail(f"{key} is in the bundle but not in web/package-lock.json")
        package_dir = os.path.join(web, key)
        with open(os.path.join(package_dir, "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        name = manifest.get("name") or key.split("node_modules/")[-1]
        license_expression = debian_license(locked.get("license") or manifest.get("license"), key)
        used.extend(license_names(license_expression))
        holders = copyright_lines(package_dir, manifest)
        paragraphs.append("\n".join([
            f"Files: web/{key}/*",
            "Copyright: " + "\n ".join(holders),
            f"License: {license_expression}",
            f"Comment: npm package {name} {locked.get('version', '')}: {what_was_bundled(entry)}",
        ]))
    for name in sorted(set(used), key=str.lower):
        path = os.path.join(licenses_dir, name)
        if not os.path.isfile(path):
            fail(f"no text for licence {name!r} in {licenses_dir}")
        with open(path, encoding="utf-8") as f:
            paragraphs.append(f"License: {name}\n" + indent(f.read()))
    return "\n\n".join(paragraphs) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--template", required=True, help="the hand-written paragraphs")
    ap.add_argument("--bundled", required=True, help="the page build's list of bundled files (JSON)")
    ap.add_argument("--web", required=True, help="the page's folder (web/)")
    ap.add_argument("--licenses", required=True, help="folder of licence texts, one file per short name")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    with open(args.bundled, encoding="utf-8") as f:
        bundled = json.load(f)
    with open(os.path.join(args.web, "package-lock.json"), encoding="utf-8") as f:
        lock = json.load(f)["packages"]
    packages = bundled_packages(bundled, args.web, lock)
    if not packages:
        fail(f"{args.bundled} names no package of web/node_modules")
    text = render(template, packages, lock, args.web, args.licenses)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
