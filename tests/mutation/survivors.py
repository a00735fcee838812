"""The survivors file, which explains the mutants that no test kills, and the report of a run.

An entry of tests/mutation/survivors.txt names a mutant by its file, its rule, the line as it
stands and as the mutant writes it (spaces squeezed), so that it holds while lines move:

    storage/os/files.cc: constant
      - constexpr size_t kLongestAttributeList = 65536;
      + constexpr size_t kLongestAttributeList = 65537;
      equivalent: the kernel lists at most 65,536 bytes of names, which either size holds

and says why in one line: `equivalent:` where no behaviour can tell the mutant from the code,
`untested:` where one could but no test here can reach it (it counts against the score). Where
one rule makes one change of the same line more than once in a file, the header counts which
(`storage/os/files.cc: return #2`). A survivor that the report lists comes in this form, its
line number after the file, which the file leaves out. Lines that begin with # are comments."""
import os
import re
import subprocess
from collections import Counter

HEADER = re.compile(r"^(\S+?)(?::\d+)?: (\S+)(?: #(\d+))?$")
KINDS = ("equivalent", "untested")


def read(path):
    """{(file, rule, line, mutated line): (kind, why)} of the survivors file at `path`."""
    entries = {}
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    current = {}
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        header = HEADER.match(line)
        if header:
            current = {"file": header.group(1), "rule": header.group(2),
                       "occurrence": int(header.group(3) or 1)}
        elif line.startswith("  - "):
            current["original"] = " ".join(line[4:].split())
        elif line.startswith("  + "):
            current["mutated"] = " ".join(line[4:].split())
        elif line.split(":", 1)[0].strip() in KINDS and len(current) == 5:
            kind, why = line.split(":", 1)
            entries[(current["file"], current["rule"], current["original"], current["mutated"],
                     current["occurrence"])] = (kind.strip(), why.strip())
            current = {}
        else:
            raise ValueError(f"{path}:{number}: not an entry's line: {line}")
    return entries


def key(path, mutant):
    return (path, mutant.rule, mutant.original, mutant.mutated, mutant.occurrence)


def entry(path, mutant, why):
    return (f"{path}:{mutant.line}: {mutant.rule}{nth(mutant.occurrence)}\n"
            f"  - {mutant.original}\n"
            f"  + {mutant.mutated}\n  {why}\n")


COLUMNS = ("mutants", "killed", "timed out", "did not compile", "survived", "equivalent",
           "untested", "unexplained", "failed to run")


def report(results, explained, files, seconds):
    """The text of a run's report, and its unexplained survivors."""
    counts = {}
    unexplained, met = [], set()
    for path, mutant, outcome, test, _ in sorted(results, key=lambda r: (r[0], r[1].start)):
        for group in (os.path.dirname(path) + "/", path):
            c = counts.setdefault(group, Counter())
            c["mutants"] += 1
            c[outcome] += 1
            if outcome == "survived":
                kind = explained.get(key(path, mutant), ("unexplained", ""))[0]
                c[kind] += 1
        if outcome == "survived":
            met.add(key(path, mutant))
            if key(path, mutant) not in explained:
                unexplained.append((path, mutant))
    commit = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True,
                            text=True, cwd=os.path.dirname(__file__)).stdout.strip()
    slowest = max((r[4] for r in results), default=0)
    text = [f"Mutation run at {commit}: {len(results)} mutants of {len(files)} files in "
            f"{seconds:.0f} s (a mutant {seconds_each(results):.1f} s of a worker on average, "
            f"{slowest:.0f} s at most)", ""]
    width = max([len(g) for g in counts] + [10]) + 2
    text.append("".ljust(width) + " ".join(f"{c:>11}" for c in COLUMNS) + "    score")
    # Each folder, then its files.
    for group in sorted(counts, key=lambda g: (g, "") if g.endswith("/") else
                        (os.path.dirname(g) + "/", g)):
        c = counts[group]
        scored = c["mutants"] - c["did not compile"] - c["equivalent"]
        score = (c["killed"] + c["timed out"]) / scored if scored else 1
        name = group if group.endswith("/") else "  " + os.path.basename(group)
        text.append(name.ljust(width) + " ".join(f"{c[k]:>11}" for k in COLUMNS) +
                    f"   {100 * score:5.1f}%")
    text.append("score: killed and timed out, of the mutants that compiled and are not "
                "equivalent")
    text.append("\nSurvivors that tests/mutation/survivors.txt does not explain:\n")
    text += [entry(p, m, "why: ") for p, m in unexplained] or ["none\n"]
    stale = [k for k in explained if k[0] in files and k not in met]
    if stale:
        text.append("Entries of tests/mutation/survivors.txt that no survivor of this run met:\n")
        text += [f"{k[0]}: {k[1]}{nth(k[4])}\n  - {k[2]}\n  + {k[3]}\n" for k in stale]
    return "\n".join(text), unexplained


def nth(occurrence):
    return f" #{occurrence}" if occurrence > 1 else ""


def seconds_each(results):
    return sum(r[4] for r in results) / len(results) if results else 0
