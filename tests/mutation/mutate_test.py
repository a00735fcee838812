"""The mutator's own tests: for each snippet of C++, every mutant the rules plant in it, as the
rule's name and the snippet mutated, and no other; and nothing in comments, strings, character
literals, preprocessor lines and static_asserts.

usage: python3 tests/mutation/mutate_test.py"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutate  # noqa: E402
import survivors  # noqa: E402

# (snippet, {(rule, the snippet mutated)}): every mutant of the snippet.
CASES = [
    # A condition negated; the comparison, its constant; the early return removed.
    ("void f() { if (fd < 0) return; g(); }", {
        ("negate", "void f() { if (!(fd < 0)) return; g(); }"),
        ("compare", "void f() { if (fd <= 0) return; g(); }"),
        ("constant", "void f() { if (fd < 1) return; g(); }"),
        ("return", "void f() { if (fd < 0) {} g(); }"),
    }),
    ("while (more) step();", {("negate", "while (!(more)) step();")}),
    # if constexpr is decided when compiling: nothing to negate.
    ("if constexpr (kWide) g();", set()),
    # Each comparison for its neighbour, ==, != for each other.
    ("bool b = x > y; bool c = x >= y; bool d = x == y; bool e = x != y; bool f = x <= y;", {
        ("compare", "bool b = x >= y; bool c = x >= y; bool d = x == y; bool e = x != y; "
                    "bool f = x <= y;"),
        ("compare", "bool b = x > y; bool c = x > y; bool d = x == y; bool e = x != y; "
                    "bool f = x <= y;"),
        ("compare", "bool b = x > y; bool c = x >= y; bool d = x != y; bool e = x != y; "
                    "bool f = x <= y;"),
        ("compare", "bool b = x > y; bool c = x >= y; bool d = x == y; bool e = x == y; "
                    "bool f = x <= y;"),
        ("compare", "bool b = x > y; bool c = x >= y; bool d = x == y; bool e = x != y; "
                    "bool f = x < y;"),
    }),
    # The angle brackets of templates and casts are no comparisons.
    ("std::vector<std::string> v = std::vector<std::string>{}; auto n = static_cast<size_t>(m);",
     set()),
    ("std::array<char, size_t{32} * 1024> buffer;", {
        ("constant", "std::array<char, size_t{33} * 1024> buffer;"),
        ("constant", "std::array<char, size_t{31} * 1024> buffer;"),
        ("product", "std::array<char, size_t{32} / 1024> buffer;"),
        ("constant", "std::array<char, size_t{32} * 1025> buffer;"),
        ("constant", "std::array<char, size_t{32} * 1023> buffer;"),
    }),
    ("bool b = a < c && d > e;", {
        ("compare", "bool b = a <= c && d > e;"),
        ("logic", "bool b = a < c || d > e;"),
        ("compare", "bool b = a < c && d >= e;"),
    }),
    # Binary + and - swapped, a unary one left; += for -=; ++ for --.
    ("x = a + b - c; y = -z; at += n; ++i;", {
        ("arithmetic", "x = a - b - c; y = -z; at += n; ++i;"),
        ("arithmetic", "x = a + b + c; y = -z; at += n; ++i;"),
        ("arithmetic", "x = a + b - c; y = -z; at -= n; ++i;"),
        ("step", "x = a + b - c; y = -z; at += n; --i;"),
    }),
    # A * after a name is a pointer's unless a number follows; after a condition, a dereference.
    ("const auto* p = q; if (id) *id = 1; n = size * 2; m = (a) / b;", {
        ("negate", "const auto* p = q; if (!(id)) *id = 1; n = size * 2; m = (a) / b;"),
        ("constant", "const auto* p = q; if (id) *id = 2; n = size * 2; m = (a) / b;"),
        ("constant", "const auto* p = q; if (id) *id = 0; n = size * 2; m = (a) / b;"),
        ("product", "const auto* p = q; if (id) *id = 1; n = size / 2; m = (a) / b;"),
        ("constant", "const auto* p = q; if (id) *id = 1; n = size * 3; m = (a) / b;"),
        ("constant", "const auto* p = q; if (id) *id = 1; n = size * 1; m = (a) / b;"),
        ("product", "const auto* p = q; if (id) *id = 1; n = size * 2; m = (a) * b;"),
    }),
    # || for &&; not the && of a reference parameter.
    ("Descriptor(Descriptor&& other); bool b = x || y;", {
        ("logic", "Descriptor(Descriptor&& other); bool b = x && y;"),
    }),
    # Constants in their base, with their suffix; 0 only grows.
    ("f(0, 10, 0x1f, 0777, 1u);", {
        ("constant", "f(1, 10, 0x1f, 0777, 1u);"),
        ("constant", "f(0, 11, 0x1f, 0777, 1u);"),
        ("constant", "f(0, 9, 0x1f, 0777, 1u);"),
        ("constant", "f(0, 10, 0x20, 0777, 1u);"),
        ("constant", "f(0, 10, 0x1e, 0777, 1u);"),
        ("constant", "f(0, 10, 0x1f, 01000, 1u);"),
        ("constant", "f(0, 10, 0x1f, 0776, 1u);"),
        ("constant", "f(0, 10, 0x1f, 0777, 2u);"),
        ("constant", "f(0, 10, 0x1f, 0777, 0u);"),
    }),
    ("bool done = false; x = 1.5;", {("bool", "bool done = true; x = 1.5;")}),
    ("n = std::min(a, b);", {("min-max", "n = std::max(a, b);"),
                             ("result", "(void)std::min(a, b);")}),
    # A call's result ignored, assigned or declared a Status; a step after a success dropped.
    ("s = Open(path, &file); os::Status t = file.Close(); int n = count();", {
        ("result", "(void)Open(path, &file); os::Status t = file.Close(); int n = count();"),
        ("result", "s = Open(path, &file); os::Status t; (void)file.Close(); int n = count();"),
        ("cleanup", "s = Open(path, &file); os::Status t = {}; int n = count();"),
    }),
    ("if (s.ok()) s = os::Sync(folder.get());", {
        ("negate", "if (!(s.ok())) s = os::Sync(folder.get());"),
        ("result", "if (s.ok()) (void)os::Sync(folder.get());"),
        ("guarded", ""),
    }),
    # Only a return that a condition or loop guards is early; not a function's last, nor a
    # lambda's.
    ("int f() { for (;;) { if (a) { g(); return 2; } } return 3; } auto l = [] { return 4; };", {
        ("negate", "int f() { for (;;) { if (!(a)) { g(); return 2; } } return 3; } "
                   "auto l = [] { return 4; };"),
        ("return", "int f() { for (;;) { if (a) { g(); {} } } return 3; } "
                   "auto l = [] { return 4; };"),
        ("constant", "int f() { for (;;) { if (a) { g(); return 3; } } return 3; } "
                     "auto l = [] { return 4; };"),
        ("constant", "int f() { for (;;) { if (a) { g(); return 1; } } return 3; } "
                     "auto l = [] { return 4; };"),
        ("constant", "int f() { for (;;) { if (a) { g(); return 2; } } return 4; } "
                     "auto l = [] { return 4; };"),
        ("constant", "int f() { for (;;) { if (a) { g(); return 2; } } return 2; } "
                     "auto l = [] { return 4; };"),
        ("constant", "int f() { for (;;) { if (a) { g(); return 2; } } return 3; } "
                     "auto l = [] { return 5; };"),
        ("constant", "int f() { for (;;) { if (a) { g(); return 2; } } return 3; } "
                     "auto l = [] { return 3; };"),
    }),
    # A cleanup dropped: a statement, cast to void or not; a returned one.
    ("void f() { above.Reset(); (void)os::RemoveFileAt(folder, scratch); }", {
        ("cleanup", "void f() { {} (void)os::RemoveFileAt(folder, scratch); }"),
        ("cleanup", "void f() { above.Reset(); {} }"),
    }),
    ("Status g() { return os::RemoveFileAt(folder, name); }", {
        ("cleanup", "Status g() { return {}; }"),
    }),
    # One error number for another that the file does not name, so that no case is repeated.
    ("switch (code) { case ENOENT: t = 1; break; case EIO: t = 2; }", {
        ("errno", "switch (code) { case EXDEV: t = 1; break; case EIO: t = 2; }"),
        ("errno", "switch (code) { case ENOENT: t = 1; break; case EXDEV: t = 2; }"),
        ("constant", "switch (code) { case ENOENT: t = 2; break; case EIO: t = 2; }"),
        ("constant", "switch (code) { case ENOENT: t = 0; break; case EIO: t = 2; }"),
        ("constant", "switch (code) { case ENOENT: t = 1; break; case EIO: t = 3; }"),
        ("constant", "switch (code) { case ENOENT: t = 1; break; case EIO: t = 1; }"),
    }),
    # Each flag of a chain left out, but O_RDONLY, which is 0.
    ("Open(O_RDONLY | O_NOFOLLOW | Status::kMissing);", {
        ("flag", "Open(O_RDONLY | Status::kMissing);"),
        ("flag", "Open(O_RDONLY | O_NOFOLLOW);"),
    }),
    # A ! dropped, but where it is all the condition, which the negation covers.
    ("if (!s.ok()) return s; bool b = !done;", {
        ("negate", "if (!(!s.ok())) return s; bool b = !done;"),
        ("return", "if (!s.ok()) {} bool b = !done;"),
        ("not", "if (!s.ok()) return s; bool b = done;"),
    }),
    ("if (!a && b) g();", {
        ("negate", "if (!(!a && b)) g();"),
        ("not", "if (a && b) g();"),
        ("logic", "if (!a || b) g();"),
    }),
    # Nothing in comments, strings, characters, preprocessor lines and static_asserts.
    ('// if (a < b) return 1;\n/* x + 1 */ s = "a < b + 1"; c = \'<\'; r = R"(x == 1)";', set()),
    ("#include <vector>\n#define TWICE(x) ((x) + (x))\n  # if A > 1\n#endif", set()),
    ("static_assert(kWords <= kMost && 1 + 1 == 2);\nstatic_assert(sizeof(int) == 4, \"x\");",
     set()),
]


class MutantsTest(unittest.TestCase):
    def test_each_snippet_gives_its_mutants_and_no_other(self):
        for snippet, expected in CASES:
            with self.subTest(snippet=snippet):
                got = {(m.rule, m.applied(snippet)) for m in mutate.mutants(snippet)}
                self.assertEqual(got, {(r, s) for r, s in expected})

    def test_a_mutant_tells_its_line_and_the_line_before_and_after(self):
        text = "int a;\n// x < 1\nint f() {\n  if (x <  // y?\n      y) return 1;\n  return 0;\n}\n"
        found = {m.rule: m for m in mutate.mutants(text)}
        compare = found["compare"]
        self.assertEqual(compare.line, 4)
        self.assertEqual(compare.original, "if (x < y) return 1;")
        self.assertEqual(compare.mutated, "if (x <= y) return 1;")
        self.assertEqual(found["return"].line, 5)

    def test_a_change_made_again_in_the_file_is_counted(self):
        text = "void f() {\n  if (n < 0) return;\n  g();\n  if (n < 0) return;\n}\n"
        returns = [m for m in mutate.mutants(text) if m.rule == "return"]
        self.assertEqual([(m.line, m.occurrence) for m in returns], [(2, 1), (4, 2)])

    def test_every_rule_has_a_case(self):
        covered = {rule for _, expected in CASES for rule, _ in expected}
        self.assertEqual(covered, {name for name, _, _ in mutate.RULES})


class SurvivorsFileTest(unittest.TestCase):
    def test_an_entry_is_read_by_its_file_rule_and_lines(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"survivors-{os.getpid()}.txt")
        with open(path, "w") as f:
            f.write("# a comment\n\nstorage/os/files.cc:28: constant\n"
                    "  - constexpr size_t kList =   65536;\n"
                    "  + constexpr size_t kList = 65537;\n"
                    "  equivalent: the kernel lists no more\n")
        try:
            self.assertEqual(survivors.read(path), {
                ("storage/os/files.cc", "constant", "constexpr size_t kList = 65536;",
                 "constexpr size_t kList = 65537;", 1): ("equivalent", "the kernel lists no more")})
        finally:
            os.remove(path)

    def test_the_committed_file_reads(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for (path, _, _, _, _), (kind, why) in survivors.read(
                os.path.join(here, "survivors.txt")).items():
            self.assertTrue(os.path.exists(os.path.join(here, "..", "..", path)), path)
            self.assertIn(kind, survivors.KINDS)
            self.assertTrue(why, path)


if __name__ == "__main__":
    unittest.main()
