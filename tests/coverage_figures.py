#!/usr/bin/env python3
"""The line and branch figures of each folder of csvdb's code, from gcovr's JSON reports.

Usage: coverage_figures.py ALL OUT [--untaken]

ALL is gcovr's report of every branch, OUT its report with the branches of exceptions thrown
and of lines with no code left out (--exclude-throw-branches --exclude-unreachable-branches).
Prints, for each folder, the lines run and the branches taken in both; with --untaken, also
each line of OUT with a branch that no test takes, by file, with its code.
"""
import json
import os
import sys
from dataclasses import dataclass

FOLDERS = ("shell/", "storage/os/", "storage/names/", "storage/locks/", "storage/table_file/",
           "storage/statements/")


@dataclass
class Figure:
    done: int = 0
    total: int = 0

    def add(self, done, total):
        self.done += done
        self.total += total

    def __str__(self):
        share = f"{100 * self.done / self.total:5.1f}%" if self.total else "    -"
        return f"{self.done:>5}/{self.total:<5} {share}"


def code_lines(report_file):
    """The lines of a file that hold code gcovr counts."""
    return [line for line in report_file["lines"]
            if not line["gcovr/noncode"] and not line.get("gcovr/excluded")]


def folder_of(path):
    """The folder of FOLDERS that `path` is in, or its own folder for any other."""
    return next((folder for folder in FOLDERS if path.startswith(folder)),
                os.path.dirname(path) + "/")


def branches(line):
    return line["branches"]


def figures(report):
    """{folder: (lines, branches)} over the files of `report`."""
    result = {}
    for report_file in report["files"]:
        lines, taken = result.setdefault(folder_of(report_file["file"]), (Figure(), Figure()))
        for line in code_lines(report_file):
            lines.add(line["count"] > 0, 1)
            taken.add(sum(b["count"] > 0 for b in branches(line)), len(branches(line)))
    return result


def table(everything, out):
    """The figures of each folder and of all, as lines of text."""
    rows = ["folder                 lines               branches            branches (throw "
            "and unreachable out)"]
    total = [Figure(), Figure(), Figure()]
    for folder in list(FOLDERS) + sorted(set(everything) - set(FOLDERS)):
        if folder not in everything:
            continue
        lines, every_branch = everything[folder]
        _, branch = out.get(folder, (Figure(), Figure()))
        for sum_figure, figure in zip(total, (lines, every_branch, branch)):
            sum_figure.add(figure.done, figure.total)
        rows.append(f"{folder:<22} {lines}   {every_branch}   {branch}")
    rows.append(f"{'all':<22} {total[0]}   {total[1]}   {total[2]}")
    return rows


def untaken(out, root):
    """Each line with a branch that no test takes, under its file: its number, how many of its
    branches are untaken, and its code."""
    rows = []
    for report_file in sorted(out["files"], key=lambda f: f["file"]):
        lines = [line for line in code_lines(report_file)
                 if any(b["count"] == 0 for b in branches(line))]
        if not lines:
            continue
        with open(os.path.join(root, report_file["file"])) as f:
            source = f.read().splitlines()
        rows.append(report_file["file"])
        for line in lines:
            number = line["line_number"]
            left = sum(b["count"] == 0 for b in branches(line))
            rows.append(f"  {number:>4} {left}/{len(branches(line))} "
                        f"{'  (line not run)' if line['count'] == 0 else ''}"
                        f"{source[number - 1].strip()}")
    return rows


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--untaken"):
        sys.exit(__doc__)
    with open(argv[1]) as f:
        everything = json.load(f)
    with open(argv[2]) as f:
        out = json.load(f)
    rows = table(figures(everything), figures(out))
    if len(argv) == 4:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        rows += ["", "Branches no test takes (throw and unreachable out): line, untaken/all, code"]
        rows += untaken(out, root)
    print("\n".join(rows))


if __name__ == "__main__":
    main(sys.argv)
