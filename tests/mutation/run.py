"""Plants the mutants of mutate.py in the product code, one at a time, and runs the tests on each:
a mutant that a test fails on is killed; one that every test passes survived.

usage: tests/mutation/run.sh [-j WORKERS] [--all | FILE...] [--mapped-only] [--no-map]
                             [--report PATH] [--timeout-factor F] [--test-jobs N]

FILE is a file of shell/ or storage/, or a folder of them; --all is every one. Each worker has a
copy of the source tree and a release build of its own under build/mutation/, which a mutant
rebuilds incrementally. A mutant first meets the tests that reach its line, as a coverage build
says (reach.py, made once and kept until the sources change; --no-map runs the whole fast
suite instead), fastest first, until one fails; one that they all pass then meets the rest of
the fast suite (but with --mapped-only). The fast suite leaves out the file-system matrix, the
shared-file-system beds, the checks of the build's scripts and the model check of the lock
protocol (Promela, which no mutant of the C++ changes). A test that takes more than F times its
time on the unmutated build, plus 10 seconds, has timed out (F is 3).

The report (build/mutation/report.txt) gives killed, timed out, did not compile and survived
per file and folder, and every survivor that tests/mutation/survivors.txt does not explain:
file:line, rule, the line and the line mutated. The exit status is 1 when one is left. SIGUSR1
stops a run once the mutants under way are judged, and it reports those judged."""
import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reach  # noqa: E402
import mutate  # noqa: E402
import suite  # noqa: E402
import survivors  # noqa: E402

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PRODUCT = ("shell", "storage")


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def product_files(names):
    """The C++ files of the product that `names` (files or folders) give, below ROOT."""
    found = []
    for name in names:
        path = os.path.relpath(os.path.realpath(name), ROOT)
        if not path.startswith(tuple(p + "/" for p in PRODUCT)) and path not in PRODUCT:
            sys.exit(f"{name}: not a file of the product (shell/, storage/)")
        if os.path.isdir(os.path.join(ROOT, path)):
            for folder, _, files in sorted(os.walk(os.path.join(ROOT, path))):
                found += sorted(os.path.relpath(os.path.join(folder, f), ROOT) for f in files
                                if f.endswith((".cc", ".h")))
        elif os.path.isfile(os.path.join(ROOT, path)):
            found.append(path)
        else:
            sys.exit(f"{name}: no such file")
    return list(dict.fromkeys(found))


def tracked_files():
    return subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                          cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()


class Worker:
    """A copy of the source tree and a release build of it, where one mutant at a time is
    planted, built and tested."""

    def __init__(self, folder, index):
        self.folder = folder
        self.source = os.path.join(folder, "src")
        self.build = os.path.join(folder, "build")
        self.tmp = os.path.join(folder, "tmp")
        self.index = index
        self.tests = []
        self.prefix = []

    def prepare(self, files):
        """Brings the copy to the source tree's state, builds it and lists its tests."""
        wanted = set(files)
        for name in files:
            copy_if_changed(os.path.join(ROOT, name), os.path.join(self.source, name))
        for folder, _, names in os.walk(self.source):
            for n in names:
                path = os.path.relpath(os.path.join(folder, n), self.source)
                if path not in wanted:
                    os.remove(os.path.join(folder, n))
        # The public schema scripts that one case file reads, beside the project.
        shared = os.path.join(os.path.dirname(ROOT), "shared")
        link = os.path.join(self.folder, "shared")
        if os.path.isdir(shared) and not os.path.lexists(link):
            os.symlink(shared, link)
        os.makedirs(self.tmp, exist_ok=True)
        self.prefix = suite.isolation(self.tmp)
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            subprocess.run(["cmake", "-S", self.source, "-B", self.build, "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DCSVDB_WERROR=ON",
                            "-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST"],
                           check=True, stdout=subprocess.DEVNULL)
        if not self.built(900):
            sys.exit(f"the unmutated tree does not build in {self.build}")
        self.tests = suite.fast_suite(self.build)

    def built(self, timeout, jobs=2):
        try:
            return subprocess.run(["ninja", "-C", self.build, f"-j{jobs}"], timeout=timeout,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
                                  ).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def environment(self):
        # Inside the namespace /tmp is the worker's own folder; without one, TMPDIR names it.
        return {} if self.prefix else {"TMPDIR": self.tmp}

    def clear_tmp(self):
        """Removes what tests left in the worker's temporary folder, but for a mount."""
        with open("/proc/mounts") as f:
            if any(line.split()[1].startswith(self.tmp + "/") for line in f):
                log(f"left mounted under {self.tmp}: remove it by hand")
                return
        # rm, not shutil.rmtree: a drop mutated may leave a chain of folders thousands deep.
        entries = [os.path.join(self.tmp, entry) for entry in os.listdir(self.tmp)]
        if entries:
            subprocess.run(["rm", "-rf", "--one-file-system", "--"] + entries, check=False)


def copy_if_changed(source, target):
    with open(source, "rb") as f:
        content = f.read()
    if os.path.exists(target):
        with open(target, "rb") as f:
            if f.read() == content:
                return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(content)
    shutil.copymode(source, target)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Run:
    def __init__(self, options, mutants_by_file, workers, durations, coverage_map):
        self.options = options
        self.mutants = mutants_by_file
        self.workers = workers
        self.durations = durations
        self.map = coverage_map
        self.results = []
        self.lock = threading.Lock()
        self.done = 0
        self.total = sum(len(m) for m in mutants_by_file.values())
        self.stopped = threading.Event()

    def timeout_of(self, test):
        return self.durations.get(test.name, 10) * self.options.timeout_factor + 10

    def judge(self, worker, path, mutant):
        """The outcome of `mutant` of `path`, planted in `worker`'s copy: (outcome, test)."""
        if not worker.built(600):
            return "did not compile", None
        by_name = {t.name: t for t in worker.tests}
        mapped = None if self.map is None else self.map.tests_for(path, mutant.line)
        first = worker.tests if mapped is None else [by_name[n] for n in mapped if n in by_name]
        first.sort(key=lambda t: self.durations.get(t.name, 10))
        outcome, test = suite.first_failure(first, self.options.test_jobs, self.timeout_of,
                                            worker.environment(), worker.prefix)
        if outcome == "passed" and mapped is not None and not self.options.mapped_only:
            rest = sorted((t for t in worker.tests if t.name not in mapped),
                          key=lambda t: self.durations.get(t.name, 10))
            outcome, test = suite.first_failure(rest, self.options.test_jobs, self.timeout_of,
                                                worker.environment(), worker.prefix)
            if test is not None:
                test += " (beyond the map)"
        worker.clear_tmp()
        return ("survived" if outcome == "passed" else
                "killed" if outcome == "failed" else outcome), test

    def chunks(self):
        """The mutants in runs of one file each, small enough that every worker has work."""
        size = max(1, min(25, self.total // (4 * len(self.workers)) or 1))
        for path, mutants in self.mutants.items():
            for at in range(0, len(mutants), size):
                yield path, mutants[at:at + size]

    def work(self, worker, queue):
        while True:
            with self.lock:
                if not queue or self.stopped.is_set():
                    return
                path, mutants = queue.pop(0)
            target = os.path.join(worker.source, path)
            with open(target, encoding="utf-8") as f:
                original = f.read()
            try:
                for mutant in mutants:
                    if self.stopped.is_set():
                        break
                    began = time.monotonic()
                    write(target, mutant.applied(original))
                    try:
                        outcome, test = self.judge(worker, path, mutant)
                    except Exception:  # noqa: BLE001 (the run goes on; the report counts it)
                        log(traceback.format_exc())
                        outcome, test = "failed to run", None
                    self.record(path, mutant, outcome, test, time.monotonic() - began)
            finally:
                write(target, original)

    def record(self, path, mutant, outcome, test, seconds):
        with self.lock:
            self.results.append((path, mutant, outcome, test, seconds))
            self.done += 1
            if outcome == "survived" or self.done % 50 == 0 or self.done == self.total:
                log(f"[{self.done}/{self.total}] {path}:{mutant.line}: {mutant.rule}: {outcome}")
            # A survivor in full, so that a long run's can be looked into while it goes on.
            if outcome == "survived":
                log(f"  - {mutant.original}\n  + {mutant.mutated}")

    def go(self):
        queue = list(self.chunks())

        def stop(*_):
            log("stopping: the mutants under way are judged, then the report")
            self.stopped.set()

        signal.signal(signal.SIGUSR1, stop)
        threads = [threading.Thread(target=self.work, args=(w, queue)) for w in self.workers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return self.results


def baseline(worker, jobs):
    """The seconds each test of the fast suite takes on the unmutated build; a test that does
    not pass there stops the run."""
    durations, failing = {}, []

    def one(test):
        return test, suite.run(test, 900, worker.environment(), prefix=worker.prefix)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for test, (outcome, seconds) in pool.map(one, worker.tests):
            durations[test.name] = seconds
            if outcome not in ("passed", "skipped"):
                failing.append(f"{test.name}: {outcome}")
    worker.clear_tmp()
    if failing:
        sys.exit("the unmutated build fails tests:\n  " + "\n  ".join(failing))
    return durations


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].split(": ", 1)[1],
                                     description="\n\n".join(__doc__.split("\n\n")[2:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("-j", "--workers", type=int, default=max(1, min(8, os.cpu_count() // 2)))
    parser.add_argument("--test-jobs", type=int, default=2)
    parser.add_argument("--mapped-only", action="store_true")
    parser.add_argument("--no-map", action="store_true")
    parser.add_argument("--timeout-factor", type=float, default=3)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "mutation"))
    parser.add_argument("--report", default=None)
    options = parser.parse_args(argv)
    if options.all == bool(options.files):
        parser.error("name the files to mutate, or --all")
    files = product_files(list(PRODUCT) if options.all else options.files)
    began = time.monotonic()
    mutants_by_file = {}
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            found = mutate.mutants(f.read())
        if found:
            mutants_by_file[path] = found
    log(f"{sum(len(m) for m in mutants_by_file.values())} mutants in {len(files)} files")

    tree = tracked_files()
    workers = [Worker(os.path.join(options.work, f"worker-{k}"), k)
               for k in range(options.workers)]
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(lambda w: w.prepare(tree), workers))
    # The machine is shared: the baseline and the coverage map run no more tests at once than
    # there are workers.
    durations = baseline(workers[0], options.workers)
    coverage_map = None if options.no_map else reach.load_or_make(
        ROOT, os.path.join(options.work, "coverage"), options.workers, log)
    log(f"ready after {time.monotonic() - began:.0f} s")
    results = Run(options, mutants_by_file, workers, durations, coverage_map).go()
    explained = survivors.read(os.path.join(os.path.dirname(__file__), "survivors.txt"))
    text, unexplained = survivors.report(results, explained, files, time.monotonic() - began)
    report = options.report or os.path.join(options.work, "report.txt")
    write(report, text)
    write(os.path.splitext(report)[0] + ".json", json.dumps(
        [{"file": p, "line": m.line, "rule": m.rule, "original": m.original,
          "mutated": m.mutated, "occurrence": m.occurrence, "outcome": o, "test": t,
          "seconds": round(s, 1)}
         for p, m, o, t, s in results], indent=1))
    print(text.split("\nSurvivors")[0])
    print(f"report: {report}")
    return 1 if unexplained or any(r[2] == "failed to run" for r in results) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
