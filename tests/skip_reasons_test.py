#!/usr/bin/env python3
"""skip_reasons.py names each skipped test of a CTest JUnit file with the reason it gave, and no
test that ran or that did not run for another cause.

Usage: skip_reasons_test.py
Prints one line per failure.
"""
import contextlib
import io
import os
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import skip_reasons

GTEST_OUTPUT = """Running main() from ./googletest/src/gtest_main.cc
[ RUN      ] Access.Acl
/src/tests/storage/file_access_test.cc:174: Skipped
the temporary folder keeps no ACLs: Operation not supported

[  SKIPPED ] Access.Acl (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Access.Acl
"""


def case(name, status, skipped=None, output=None):
    inner = f'<skipped message="{skipped}"/>' if skipped is not None else ""
    if output is not None:
        inner += f"<system-out>{output}</system-out>"
    return f'<testcase name="{name}" status="{status}">{inner}</testcase>'


# (what the test is, its <testcase>, the reason printed for it or None where it is not listed).
CASES = [
    ("skipped by its exit status: its output's last line",
     case("case.a", "notrun", "SKIP_RETURN_CODE=77",
          "mount: must be superuser\nskipped: needs root, to mount a folder read-only\n\n"),
     "skipped: needs root, to mount a folder read-only"),
    ("a GoogleTest case skipped: the message it gave GTEST_SKIP, not its last line",
     case("Access.Acl", "notrun", "SKIP_REGULAR_EXPRESSION_MATCHED", GTEST_OUTPUT),
     "the temporary folder keeps no ACLs: Operation not supported"),
    ("skipped with no output", case("case.b", "notrun", "SKIP_RETURN_CODE=77"),
     "(it says not why)"),
    ("passed", case("case.c", "run", output="skipped: a word a passing test may print\n"), None),
    ("failed", case("case.d", "fail", output="skipped: x\n"), None),
    ("not run as its fixture failed, a failure",
     case("storage.e", "notrun", "Fixture dependency failed", "skipped: x\n"), None),
]


def printed(junit_text):
    """What skip_reasons.py prints, and its exit status, for a JUnit file holding `junit_text`
    (None: no file)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "results.xml")
        if junit_text is not None:
            with open(path, "w", encoding="utf-8") as junit:
                junit.write(junit_text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = skip_reasons.main(["skip_reasons.py", path])
        return out.getvalue(), status


def main():
    failures = []
    for what, testcase, reason in CASES:
        out, status = printed(f'<?xml version="1.0"?><testsuite>{testcase}</testsuite>')
        name = ElementTree.fromstring(testcase).get("name")
        want = f"\nWhy they were skipped:\n\t{name}: {reason}\n" if reason else ""
        if (out, status) != (want, 0):
            failures.append(f"{what}: printed {out!r}, status {status}; wanted {want!r}, 0")
    together = "".join(testcase for _, testcase, _ in CASES)
    out, _ = printed(f"<testsuite>{together}</testsuite>")
    listed = [line.split(":")[0].strip() for line in out.splitlines()[2:]]
    if listed != ["case.a", "Access.Acl", "case.b"]:
        failures.append(f"all cases in one file: listed {listed}, in the file's order")
    if printed(None) != ("", 0):
        failures.append(f"no JUnit file: printed {printed(None)}; wanted nothing, status 0")
    out, status = printed("<testsuite><testcase")
    if status != 0 or "cannot read why tests were skipped" not in out:
        failures.append(f"a JUnit file cut short: printed {out!r}, status {status}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
