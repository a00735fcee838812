"""Which tests of the fast suite reach each line of the product code (shell/ and storage/),
worked out once in a coverage build of its own and kept until a file of the product, the tests
or the build changes.

Each test runs with a GCOV_PREFIX of its own, so that the tests run in parallel and each leaves
its own counts; gcov reads them test by test. Processes that end by _exit or by a signal they
raise write their counts too (dump_counts.cc); those killed from outside write none, which is
why a mutant that the mapped tests leave alive meets the rest of the suite too (run.py)."""
import concurrent.futures
import glob
import hashlib
import json
import os
import shutil
import subprocess

import suite

HERE = os.path.dirname(os.path.abspath(__file__))
PRODUCT = ("shell/", "storage/")


class Map:
    """The tests that reach each line, from a map file."""

    def __init__(self, data):
        self.reached = {f: {int(n): set(names) for n, names in lines.items()}
                        for f, lines in data["reached"].items()}
        self.instrumented = {f: set(lines) for f, lines in data["instrumented"].items()}

    def tests_for(self, path, line):
        """The names of the tests that reach `line` of `path`, or None where the build has no
        code on that line or the three above it (a constant, a declaration): any test may then."""
        lines = self.instrumented.get(path, set())
        for candidate in range(line, max(0, line - 4), -1):
            if candidate in lines:
                return self.reached.get(path, {}).get(candidate, set())
        return None


def source_key(root):
    """A digest of every file of the product, the tests and the build."""
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                            "shell", "storage", "tests", "cmake", "CMakeLists.txt"],
                           cwd=root, check=True, capture_output=True, text=True).stdout.split()
    digest = hashlib.sha256()
    # The mutation runs' own files change no test's reach.
    for name in sorted(f for f in files if not f.startswith("tests/mutation/")):
        path = os.path.join(root, name)
        if os.path.isfile(path):
            digest.update(name.encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def load_or_make(root, work, jobs, log):
    """The map of the source tree at `root`, made in `work` unless kept there for this tree."""
    key = source_key(root)
    kept = os.path.join(work, "map.json")
    if os.path.exists(kept):
        with open(kept) as f:
            data = json.load(f)
        if data.get("key") == key:
            return Map(data)
    log("coverage: building and running every test of the fast suite once")
    data = make(root, work, jobs)
    data["key"] = key
    with open(kept + ".new", "w") as f:
        json.dump(data, f)
    os.replace(kept + ".new", kept)
    return Map(data)


def make(root, work, jobs):
    build = os.path.join(work, "build")
    os.makedirs(build, exist_ok=True)
    dump = os.path.join(work, "dump_counts.o")
    subprocess.run(["c++", "-c", "-O1", os.path.join(HERE, "dump_counts.cc"), "-o", dump],
                   check=True)
    linking = f"--coverage -Wl,--wrap=_exit -Wl,--wrap=raise {dump}"
    subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                    "-DCMAKE_CXX_FLAGS=--coverage", f"-DCMAKE_EXE_LINKER_FLAGS={linking}",
                    "-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build, f"-j{jobs}"], check=True, stdout=subprocess.DEVNULL)
    tests = suite.fast_suite(build)
    runs = os.path.join(work, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    # Counts made before the tests (by the build's discovery of the unit tests) are no test's.
    for stale in glob.glob(os.path.join(build, "**", "*.gcda"), recursive=True):
        os.remove(stale)

    def one(index_test):
        index, test = index_test
        prefix = os.path.join(runs, str(index))
        suite.run(test, 900, {"GCOV_PREFIX": prefix, "GCOV_PREFIX_STRIP": "0"})
        return test.name, lines_run(root, build, prefix)

    reached, instrumented = {}, {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for name, (run_lines, known) in pool.map(one, enumerate(tests)):
            for path, lines in run_lines.items():
                for line in lines:
                    reached.setdefault(path, {}).setdefault(str(line), []).append(name)
            for path, lines in known.items():
                instrumented.setdefault(path, set()).update(lines)
    shutil.rmtree(runs, ignore_errors=True)
    return {"reached": reached,
            "instrumented": {path: sorted(lines) for path, lines in instrumented.items()}}


def lines_run(root, build, prefix):
    """The lines of the product that the counts under `prefix` say ran, and those with code,
    each by path below `root`."""
    run_lines, known = {}, {}
    folders = {}
    for data in glob.glob(prefix + "/**/*.gcda", recursive=True):
        folders.setdefault(os.path.dirname(data), []).append(data)
    for folder, data_files in folders.items():
        for data in data_files:
            notes = data[len(prefix):-len(".gcda")] + ".gcno"
            link = data[:-len(".gcda")] + ".gcno"
            if os.path.exists(notes) and not os.path.exists(link):
                os.symlink(notes, link)
        report = subprocess.run(["gcov", "--json-format", "--stdout", "-o", folder] + data_files,
                                cwd=folder, capture_output=True, text=True).stdout
        for line in report.splitlines():
            if not line.startswith("{"):
                continue
            for source in json.loads(line)["files"]:
                path = os.path.relpath(os.path.realpath(source["file"]), root)
                if not path.startswith(PRODUCT):
                    continue
                for counted in source["lines"]:
                    known.setdefault(path, set()).add(counted["line_number"])
                    if counted["count"] > 0:
                        run_lines.setdefault(path, set()).add(counted["line_number"])
    return run_lines, known
