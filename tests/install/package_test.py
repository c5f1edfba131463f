"""The Debian package as a Debian maintainer and user receive it: a Release
build of its own folder, `cpack -G DEB` run twice with identical bytes as the
result, lintian clean apart from the overridden ONNX Runtime tags, the
contents and control data checked, the copyright file covering what the page
bundled, and the package unpacked into a throw-away root whose program
answers --help and --version without a display. The manual page and --help
say the same."""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean

ARGS = None
PKG = "usr/lib/quorin-desk"
VERSION = "0.6.0"


def run(argv, timeout=600, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def check(argv, timeout=600, **kw):
    r = run(argv, timeout=timeout, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
    return r.stdout


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def man_sections(text):
    """{section title: [(tag, description)]} of a page rendered with one line per paragraph."""
    sections, title, items, tag = {}, None, None, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            title = line.strip()
            items = sections.setdefault(title, [])
            tag = None
            continue
        if title is None or not line.strip():
            continue
        depth = len(line) - len(line.lstrip())
        if depth <= 7:
            tag = line.strip()
            items.append([tag, ""])
        elif tag is not None:
            items[-1][1] = (items[-1][1] + " " + line.strip()).strip()
    return sections


def help_items(text, heading):
    """[(names, description)] of one block ("Options:", "Environment:") of --help."""
    lines = text.split(heading + "\n", 1)[1].split("\n\n", 1)[0].splitlines()
    return [tuple(re.split(r"\s{2,}", line.strip(), maxsplit=1)) for line in lines]


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = ARGS.out
        build = os.path.join(out, "build")
        os.makedirs(out, exist_ok=True)
        configure = ["cmake", "-S", ARGS.source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DQD_BUILD_TESTS=OFF", "-DQD_BUILD_BENCH=OFF"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        check(configure)
        # Shares the machine with the other tests that CTest runs at once.
        jobs = os.environ.get("QD_PACKAGE_JOBS") or str(max(2, (os.cpu_count() or 2) // 2))
        check(["ninja", "-C", build, "-j", jobs], timeout=3000)
        cls.build = build
        cls.bundled = os.path.join(build, "src", "webui", "bundled-files.json")
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)  # the package's own date must serve
        cls.debs = []
        for attempt in ("first", "second"):
            dest = os.path.join(out, attempt)
            shutil.rmtree(dest, ignore_errors=True)
            check(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", dest],
                  timeout=900, env=env)
            cls.debs.append({f: os.path.join(dest, f) for f in os.listdir(dest) if f.endswith((".deb", ".ddeb"))})
        cls.deb = cls.debs[0][f"quorin-desk_{VERSION}_amd64.deb"]
        cls.ddeb = cls.debs[0][f"quorin-desk-dbgsym_{VERSION}_amd64.ddeb"]
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        check(["dpkg-deb", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_1_packaging_again_gives_the_same_bytes(self):
        first, second = self.debs
        self.assertEqual(sorted(first), [f"quorin-desk-dbgsym_{VERSION}_amd64.ddeb", f"quorin-desk_{VERSION}_amd64.deb"])
        self.assertEqual(sorted(first), sorted(second))
        for name in first:
            self.assertEqual(sha256(first[name]), sha256(second[name]), name)
        print("sha256:", {n: sha256(p) for n, p in first.items()})
        print("sizes:", {n: os.path.getsize(p) for n, p in first.items()})

    def test_2_lintian_has_nothing_to_say_but_the_overridden_tags(self):
        r = run(["lintian", "--show-overrides", "--tag-display-limit", "0", self.deb], timeout=900)
        print(r.stdout)
        lines = [l for l in r.stdout.splitlines() if l.strip()]
        self.assertEqual([l for l in lines if l.startswith(("E:", "W:"))], [])
        overridden = sorted(re.sub(r"^O: quorin-desk: ", "", l) for l in lines if l.startswith("O:"))
        self.assertEqual(overridden, [f"embedded-library curl [{PKG}/lib/libonnxruntime.so.1]",
                                      f"embedded-library mbedtls [{PKG}/lib/libonnxruntime.so.1]"])
        # Shown overrides count as found (status 2); 1 is lintian's own failure.
        self.assertIn(r.returncode, (0, 2), r.stderr)

    def test_3_control_data_and_contents(self):
        info = check(["dpkg-deb", "-I", self.deb])
        # No maintainer scripts: nothing to run for the private library folder.
        for script in ("postinst", "postrm", "preinst", "prerm", "triggers"):
            self.assertNotIn(f" {script}", info)
        description = check(["dpkg-deb", "-f", self.deb, "Description"])
        synopsis, *extended = description.splitlines()
        self.assertEqual(synopsis, "natural-language copilot for QUORIN")
        self.assertGreater(len(extended), 5)
        files = check(["dpkg-deb", "-c", self.deb])
        for rel in [f"./{PKG}/quorin-desk", f"./{PKG}/lib/libonnxruntime.so.1", f"./{PKG}/runtime/QUORIN.qkb",
                    f"./{PKG}/bridge/quorin-bridge", "./usr/share/doc/quorin-desk/copyright",
                    "./usr/share/doc/quorin-desk/changelog.gz", "./usr/share/man/man1/quorin-desk.1.gz",
                    "./usr/share/lintian/overrides/quorin-desk", "./usr/bin/quorin-desk"]:
            self.assertIn(rel, files)
        # Stripped, and its debug information in the dbgsym archive under its build id.
        exe = self.path(f"{PKG}/quorin-desk")
        sections = check(["readelf", "-SW", exe])
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        self.assertIn(".gnu_debuglink", sections)
        build_id = re.search(r"Build ID: ([0-9a-f]+)", check(["readelf", "-n", exe])).group(1)
        debug = check(["dpkg-deb", "-c", self.ddeb])
        self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", debug)
        self.assertLess(os.path.getsize(exe), 40 * 1024 * 1024)
        # ONNX Runtime is found in the package's own folder.
        self.assertIn("[$ORIGIN/lib]", check(["readelf", "-d", exe]))

    def test_4_installed_program_answers_without_a_display(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.tmp.name, "home")}
        os.makedirs(env["HOME"], exist_ok=True)
        for program in (self.path("usr/bin/quorin-desk"), self.path(f"{PKG}/quorin-desk")):
            v = run([program, "--version"], env=env, timeout=60)
            self.assertEqual((v.returncode, v.stdout, v.stderr), (0, f"Quorin Desk {VERSION}\n", ""))
            h = run([program, "--help"], env=env, timeout=60)
            self.assertEqual((h.returncode, h.stderr), (0, ""))
            self.assertTrue(h.stdout.startswith("Usage: quorin-desk [OPTION]\n"), h.stdout)
            bad = run([program, "--nonsense"], env=env, timeout=60)
            self.assertEqual(bad.returncode, 2)
            self.assertIn("--help", bad.stderr)
        self.assertEqual(os.listdir(env["HOME"]), [])

    def test_5_manual_page_and_help_say_the_same(self):
        page = self.path("usr/share/man/man1/quorin-desk.1.gz")
        warnings = run(["man", "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80"), timeout=60)
        self.assertEqual(warnings.stderr, "")
        rendered = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="1000", MAN_KEEP_FORMATTING="0"),
                       timeout=60).stdout
        rendered = re.sub(r".\x08", "", rendered)
        sections = man_sections(rendered)
        text = run([self.path(f"{PKG}/quorin-desk"), "--help"], env={"PATH": "/usr/bin:/bin"}, timeout=60).stdout
        flat = lambda s: " ".join(s.split())  # noqa: E731
        # The help's description opens the page's description.
        intro = flat(text.split("\n\n", 1)[0].split("\n", 1)[1])
        self.assertTrue(flat(" ".join(t for t, _ in sections["DESCRIPTION"])).startswith(intro))
        self.assertEqual(sections["SYNOPSIS"][0][0], text.splitlines()[0].removeprefix("Usage: "))
        for heading, section in (("Options:", "OPTIONS"), ("Environment:", "ENVIRONMENT")):
            in_help = help_items(text, heading)
            in_page = [(flat(tag), flat(desc)) for tag, desc in sections[section]]
            self.assertEqual([n for n, _ in in_help], [t for t, _ in in_page], section)
            for (names, said), (_, written) in zip(in_help, in_page):
                self.assertTrue(written.startswith(said), f"{names}: {said!r} vs {written!r}")
        files = flat(" ".join(f"{t} {d}" for t, d in sections["FILES"]))
        for entry in ("$XDG_DATA_HOME/Quorin-Desk/", "settings.json", "app.db", "knowledge/", "logs/bridge-stderr.log",
                      "/usr/lib/quorin-desk/runtime/", "QUORIN.qkb", "books.pak"):
            self.assertIn(entry, files)

    def test_6_copyright_covers_what_the_page_bundled(self):
        with open(self.path("usr/share/doc/quorin-desk/copyright"), encoding="utf-8") as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        fields = []
        for p in paragraphs:
            record, key = {}, None
            for line in p.splitlines():
                if line.startswith(" "):
                    record[key] += "\n" + line[1:]
                else:
                    key, _, value = line.partition(":")
                    record[key] = value.strip()
            fields.append(record)
        self.assertTrue(fields[0]["Format"].startswith("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"))
        files = {r["Files"]: r for r in fields if "Files" in r}
        licences = {r["License"].split("\n")[0] for r in fields if "Files" not in r and "License" in r}
        for pattern in ("*", "runtime-src/*", "third_party/onnxruntime/*",
                        "web/node_modules/@fontsource-variable/inter/*", "web/node_modules/katex/*",
                        "web/node_modules/react/*", "web/node_modules/tailwindcss/*"):
            self.assertIn(pattern, files)
        self.assertIn("59 font files", files["web/node_modules/katex/*"]["Comment"])
        self.assertIn("curl", files["third_party/onnxruntime/*"]["Comment"])
        self.assertIn("Mbed TLS", files["third_party/onnxruntime/*"]["Comment"])
        # Every package whose files the bundle holds has its paragraph, and
        # every licence named has its text.
        with open(self.bundled, encoding="utf-8") as f:
            bundled = json.load(f)
        packages = set()
        for path in bundled:
            m = re.match(r"^(.*node_modules/(?:@[^/]+/)?[^/]+)/", path)
            if m:
                packages.add(m.group(1))
        self.assertGreater(len(packages), 50)
        for key in packages:
            self.assertIn(f"web/{key}/*", files)
        for r in files.values():
            for name in re.split(r"\s+(?:and|or)\s+", r["License"]):
                self.assertIn(name, licences, r["Files"])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--out", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.source, ARGS.out = os.path.abspath(ARGS.source), os.path.abspath(ARGS.out)
    for tool in ("lintian", "dpkg-deb", "cpack", "ninja", "readelf", "man"):
        if not shutil.which(tool):
            print(f"{tool} is needed (scripts/setup installs it)")
            return 1
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
