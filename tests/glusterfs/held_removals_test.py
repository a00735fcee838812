#!/usr/bin/env python3
"""held_removals.awk finds in a brick's statedump the removals that wait in the volume's locks
translator, and nothing that only passes through it or waits there for a lock.

Usage: held_removals_test.py. Prints one line per case that fails; exits 1 if one does.
"""
import os
import subprocess
import sys

AWK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "held_removals.awk")


def stack(number, op, frames, unique=None):
    """A call stack as a statedump shows it: its frames, innermost first, each (translator,
    complete)."""
    text = (f"[global.callpool.stack.{number}]\nstack=0x{number:x}0\npid=10771\n"
            f"unique={unique or number * 100}\nop={op}\ntype=1\ncnt={len(frames)}\n\n")
    for index, (translator, complete) in enumerate(frames, 1):
        text += (f"[global.callpool.stack.{number}.frame.{index}]\nframe=0x{index:x}\n"
                 f"translator={translator}\ncomplete={complete}\nparent=csvdb-x\n\n")
    return text


HEAD = "DUMP-START-TIME: 2027-01-05 01:55:18\n\n[global.callpool]\ncallpool.cnt=2\n\n"
WAITS = [("csvdb-locks", 0), ("csvdb-upcall", 0), ("csvdb-server", 0)]
PASSES = [("csvdb-posix", 0), ("csvdb-locks", 0), ("csvdb-server", 0)]
CASES = [
    ("a rename that waits", stack(2, "RENAME", WAITS), ["s1 0x20 200 RENAME"]),
    ("an unlink that waits", stack(3, "UNLINK", WAITS), ["s1 0x30 300 UNLINK"]),
    ("a rename on its way through the translator", stack(2, "RENAME", PASSES), []),
    ("a lock call waiting for another client's lock", stack(2, "INODELK", WAITS), []),
    ("an entry lock waiting", stack(2, "ENTRYLK", WAITS), []),
    ("a rename whose frame there is complete",
     stack(2, "RENAME", [("csvdb-locks", 1), ("csvdb-server", 0)]), []),
    ("a rename in another volume's locks translator",
     stack(2, "RENAME", [("other-locks", 0), ("other-server", 0)]), []),
    ("each stack's own name and op",
     stack(1, "OPENDIR", PASSES) + stack(2, "RENAME", WAITS, unique=363485) +
     stack(3, "LOOKUP", WAITS), ["s1 0x20 363485 RENAME"]),
    ("a waiting rename after one that passes",
     stack(1, "RENAME", PASSES) + stack(2, "UNLINK", WAITS), ["s1 0x20 200 UNLINK"]),
    ("a stack's translator is not its next's",
     stack(1, "RENAME", [("csvdb-locks", 0)]) + "[global.callpool.stack.2]\nstack=0x20\n"
     "op=RENAME\n\n[global.callpool.stack.2.frame.1]\ncomplete=0\n\n",
     ["s1 0x10 100 RENAME"]),
    ("a stack's op is not its next's",
     stack(1, "RENAME", PASSES) + "[global.callpool.stack.2]\nstack=0x20\n\n"
     "[global.callpool.stack.2.frame.1]\ntranslator=csvdb-locks\ncomplete=0\n\n", []),
    ("no call under way", "", []),
]


def main():
    failures = 0
    for name, body, expected in CASES:
        done = subprocess.run(["awk", "-v", "machine=s1", "-v", "locks=csvdb-locks", "-f", AWK],
                              input=HEAD + body + "DUMP-END-TIME: 2027-01-05 01:55:18\n",
                              capture_output=True, text=True, check=False)
        found = done.stdout.splitlines()
        if done.returncode != 0 or found != expected:
            print(f"FAIL {name}: printed {found} (status {done.returncode}), not {expected}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
