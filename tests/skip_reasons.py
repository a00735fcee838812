#!/usr/bin/env python3
"""Prints why each test of a CTest run was skipped, from the JUnit file the run wrote.

CTest keeps a skipped test's output in its log only; run after the tests (CTestCustom.cmake's
post-test command), this puts each one's reason on the console below CTest's list of the tests
that did not run: the last line of the test's output, where every skipping test of this project
says what the machine lacks, or for a GoogleTest case the message given to GTEST_SKIP.

Usage: skip_reasons.py JUNIT_FILE   (prints nothing where the run wrote no such file)
"""

import os
import sys
import xml.etree.ElementTree as ElementTree


def gtest_skip_message(lines):
    """The message a skipped GoogleTest case gave GTEST_SKIP, the line after "FILE:LINE:
    Skipped", or None where `lines` are not a skipped GoogleTest case's output."""
    if not any(line.startswith("[  SKIPPED ]") for line in lines):
        return None
    for at, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped"):
            return lines[at + 1].strip()
    return None


def skip_reason(case):
    """Why the JUnit <testcase> `case` was skipped, or None where it was not: a test that did not
    run for another cause (a fixture that failed, a missing program) is a failure, which CTest
    shows with its output."""
    skipped = case.find("skipped")
    if skipped is None or not skipped.get("message", "").startswith("SKIP_"):
        return None
    lines = [line for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
    said = gtest_skip_message(lines)
    if said is not None:
        return said
    return lines[-1].strip() if lines else ""


def main(argv):
    if len(argv) != 2:
        print(f"Usage: {argv[0]} JUNIT_FILE", file=sys.stderr)
        return 2
    if not os.path.exists(argv[1]):
        return 0
    try:
        cases = ElementTree.parse(argv[1]).getroot().iter("testcase")
    except ElementTree.ParseError as error:
        # The tests' outcome stands; a JUnit file that cannot be read costs only the reasons.
        print(f"{argv[1]}: cannot read why tests were skipped: {error}")
        return 0
    reasons = [(case.get("name"), skip_reason(case)) for case in cases]
    reasons = [(name, reason) for name, reason in reasons if reason is not None]
    if reasons:
        print("\nWhy they were skipped:")
        for name, reason in reasons:
            print(f"\t{name}: {reason or '(it says not why)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
