"""The mutants of a C++ source file: each is one fault of a kind a developer makes, planted by
one rule of RULES at one place of the code, never in a comment, a string or character literal,
a preprocessor line (an include) or a static_assert.

usage: python3 tests/mutation/mutate.py FILE...   (prints each mutant: file:line, rule, change)

A mutant replaces one span of the file's text. The rules read the file as tokens, so that
`a<b` and `a < b` give the same mutants, and a `<` that opens a template's arguments is no
comparison."""
import re
import sys
from dataclasses import dataclass

# --- The file as tokens -------------------------------------------------------------------------

# Longest first, so that `<<=` is one token and not `<` and `<=`.
PUNCTUATORS = sorted(
    "<=> <<= >>= ->* ... -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: .* "
    "{ } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #".split(), key=len, reverse=True)

TOKEN = re.compile(
    r"""(?P<space>\s+)
      | (?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^(\s]*)\(.*?\)(?P=delimiter)")
      | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
      | (?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')
      | (?P<number>\.?\d(?:[eEpP][+-]|[\w.'])*)
      | (?P<ident>[A-Za-z_]\w*)
      | (?P<punct>""" + "|".join(re.escape(p) for p in PUNCTUATORS) + r""")
      | (?P<other>.)""", re.VERBOSE | re.DOTALL)


@dataclass
class Token:
    kind: str  # ident, number, string, char, punct or other
    text: str
    start: int
    end: int
    match: int = -1  # the index of the bracket that closes this one, or that it closes
    template: bool = False  # a `<` or `>` around a template's arguments


def code_tokens(text, comments=None):
    """The tokens of `text` that code is made of: no space or comment, no preprocessor line (a
    `#` first on its line, and its continuation lines), nothing of a static_assert. The spans of
    the comments go in the list `comments`, if given."""
    tokens = []
    position = 0
    while position < len(text):
        m = TOKEN.match(text, position)
        kind = "string" if m.lastgroup in ("raw", "delimiter") else m.lastgroup
        if kind == "punct" and m.group() == "#" and first_on_line(text, m.start()):
            position = preprocessor_line_end(text, m.start())
            continue
        if kind not in ("space", "comment"):
            tokens.append(Token(kind, m.group(), m.start(), m.end()))
        if kind == "comment" and comments is not None:
            comments.append((m.start(), m.end()))
        position = m.end()
    tokens = matched(tokens)
    kept = []
    i = 0
    while i < len(tokens):
        if tokens[i].text == "static_assert" and i + 1 < len(tokens) and tokens[i + 1].match > i:
            i = tokens[i + 1].match + 1
            i += i < len(tokens) and tokens[i].text == ";"
            continue
        kept.append(tokens[i])
        i += 1
    return with_templates(matched(kept))


def first_on_line(text, position):
    return text[text.rfind("\n", 0, position) + 1:position].strip() == ""


def preprocessor_line_end(text, position):
    while True:
        end = text.find("\n", position)
        if end < 0:
            return len(text)
        if text[end - 1] != "\\":
            return end
        position = end + 1


def matched(tokens):
    """`tokens`, each bracket knowing the one that closes it or that it closes."""
    pairs = {")": "(", "]": "[", "}": "{"}
    stack = []
    for i, token in enumerate(tokens):
        token.match = -1
        if token.text in ("(", "[", "{"):
            stack.append(i)
        elif token.text in pairs and stack and tokens[stack[-1]].text == pairs[token.text]:
            opening = stack.pop()
            tokens[opening].match, token.match = i, opening
    return tokens


# What may stand between a template's angle brackets besides names and numbers; anything else
# (`&&`, `;`, `?`, `=`, `+`) makes a `<` a comparison.
BETWEEN_ANGLES = {"::", ",", "*", "&", "(", ")", "{", "}", "[", "]", "<", ">", ">>", "."}


def with_templates(tokens):
    """`tokens`, with each `<` that follows a name and closes with a `>` over what template
    arguments can hold marked as a template's, and its `>`."""
    for i, token in enumerate(tokens):
        if token.text != "<" or i == 0 or tokens[i - 1].kind != "ident":
            continue
        if tokens[i - 1].text == "operator":
            continue
        depth = 0
        for t in tokens[i + 1:]:
            if t.text == "<":
                depth += 1
            elif t.text in (">", ">>"):
                closes = 1 if t.text == ">" else 2
                if depth < closes:
                    token.template = t.template = True
                    break
                depth -= closes
            elif t.kind == "punct" and t.text not in BETWEEN_ANGLES:
                break
    open_angles = 0
    for token in tokens:
        if token.text == "<" and token.template:
            open_angles += 1
        elif token.text in (">", ">>") and open_angles > 0:
            token.template = True
            open_angles = max(0, open_angles - len(token.text))
    return tokens


# --- What the rules ask of the tokens -------------------------------------------------------------

# Words after which an operator is unary: `return -1`, `case -1:`.
BEFORE_EXPRESSION = {"return", "case", "throw", "else", "do", "co_return", "co_yield", "sizeof",
                     "new", "delete", "operator", "const", "auto"}


def ends_operand(tokens, i):
    """Whether tokens[i] ends an operand, so that an operator after it is a binary one."""
    if i < 0:
        return False
    t = tokens[i]
    if t.kind in ("number", "string", "char"):
        return True
    if t.kind == "ident":
        return t.text not in BEFORE_EXPRESSION
    if t.text == "]":
        return True
    # Not the `)` of a condition, whose body follows, nor of a cast, `(void)*p`.
    if t.text == ")":
        return not opens_body(tokens, i) and not void_cast_at(tokens, t.match)
    # A braced value, `size_t{32} * 1024`; not the end of a block.
    return t.text == "}" and t.match > 0 and tokens[t.match - 1].kind == "ident"


def condition_of(tokens, i):
    """The tokens (open, close) of the condition's parentheses of the `if`, `while`, `for` or
    `switch` at i, or None; `if constexpr` has none to mutate."""
    if tokens[i].text not in ("if", "while", "for", "switch") or i + 1 >= len(tokens):
        return None
    j = i + 1
    if tokens[j].text == "constexpr":
        return None
    if tokens[j].text != "(" or tokens[j].match < 0:
        return None
    return j, tokens[j].match


def opens_body(tokens, i):
    """Whether tokens[i] is the last token before a body of a control statement: the `)` of an
    if, for, while or switch, or an else or do."""
    t = tokens[i]
    if t.text in ("else", "do"):
        return True
    if t.text != ")" or t.match <= 0:
        return False
    return tokens[t.match - 1].text in ("if", "for", "while", "switch")


def statement_starts(tokens, i):
    """Whether tokens[i] begins a statement."""
    if i == 0:
        return True
    before = tokens[i - 1]
    if before.text in (";", "{", "}"):
        return True
    if before.text == ":" and i >= 3 and tokens[i - 3].text == "case":
        return True
    return opens_body(tokens, i - 1)


def call_end(tokens, i):
    """The index of the `)` that ends the call expression beginning at tokens[i] (a name, a
    chain of members, `::` and template arguments, then its arguments), or -1."""
    if tokens[i].kind != "ident":
        return -1
    j = i + 1
    last_call = -1
    while j < len(tokens):
        t = tokens[j]
        if t.text in ("::", ".", "->") and j + 1 < len(tokens) and tokens[j + 1].kind == "ident":
            j += 2
        elif t.text == "<" and t.template:
            j = next((k for k in range(j + 1, len(tokens)) if tokens[k].template
                      and tokens[k].text in (">", ">>")), len(tokens)) + 1
        elif t.text == "(" and t.match > j:
            last_call = t.match
            j = t.match + 1
        else:
            break
    return last_call if last_call == j - 1 else -1


def called_name(tokens, i, end):
    """The name of the function that the call expression tokens[i..end] calls last."""
    opening = tokens[end].match
    k = opening - 1
    while k > i and tokens[k].text in (">", ">>") and tokens[k].template:
        k -= 1
        while k > i and not (tokens[k].text == "<" and tokens[k].template):
            k -= 1
        k -= 1
    return tokens[k].text


def void_cast_at(tokens, i):
    return (i + 2 < len(tokens) and tokens[i].text == "(" and tokens[i + 1].text == "void"
            and tokens[i + 2].text == ")")


def qualified_name_end(tokens, i):
    """The index after the name at i with its qualifiers (`os::Status::kMissing`), or i."""
    if i >= len(tokens) or tokens[i].kind != "ident":
        return i
    j = i + 1
    while j + 1 < len(tokens) and tokens[j].text == "::" and tokens[j + 1].kind == "ident":
        j += 2
    return j


# --- The rules ----------------------------------------------------------------------------------
#
# Each rule is a function of the tokens, the index of one and the file's text; it yields the
# mutants it plants there, each a (start, end, replacement) of the text.


def swap(pairs, when=lambda tokens, i: True):
    """A rule that writes tokens[i] as pairs says, where `when` holds."""

    def rule(tokens, i, text):
        t = tokens[i]
        if t.kind in ("punct", "ident") and t.text in pairs and not t.template and when(tokens, i):
            yield t.start, t.end, pairs[t.text]

    return rule


def binary(tokens, i):
    return ends_operand(tokens, i - 1)


def binary_product(tokens, i):
    """A `*` or `/` between operands; a name before a `*` is taken for a type (`auto* p`)
    unless a number follows."""
    before = tokens[i - 1] if i > 0 else None
    if before is None or not ends_operand(tokens, i - 1):
        return False
    return before.kind != "ident" or (i + 1 < len(tokens) and tokens[i + 1].kind == "number")


def not_a_declaration(tokens, i):
    """A `&&` of a condition, not of a reference `T&& name`."""
    following = tokens[i + 1] if i + 1 < len(tokens) else None
    after = tokens[i + 2] if i + 2 < len(tokens) else None
    return not (tokens[i - 1].kind == "ident" and following is not None and following.kind == "ident"
                and after is not None and after.text in (")", ",", "=", "{") and
                tokens[i - 1].text[:1].isupper())


def negated_condition(tokens, i, text):
    """`if (x)` -> `if (!(x))`, and so for while."""
    if tokens[i].text not in ("if", "while"):
        return
    condition = condition_of(tokens, i)
    if condition is None:
        return
    opening, closing = condition
    inner = text[tokens[opening].end:tokens[closing].start]
    yield tokens[opening].end, tokens[closing].start, "!(" + inner + ")"


def not_dropped(tokens, i, text):
    """`!x` -> `x`, where the `!` is not all of an if's or while's condition, which the
    negation covers."""
    t = tokens[i]
    if t.text != "!":
        return
    before = tokens[i - 1] if i > 0 else None
    if before is not None and before.text == "(" and before.match > 0 and i >= 2:
        if tokens[i - 2].text in ("if", "while"):
            operand_end = qualified_name_end(tokens, i + 1)
            while operand_end < len(tokens) and tokens[operand_end].text in ("(", ".", "->"):
                if tokens[operand_end].text == "(":
                    operand_end = tokens[operand_end].match + 1
                else:
                    operand_end += 2
            if operand_end == before.match:
                return
    yield t.start, t.end, ""


INTEGER = re.compile(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uUlLzZ]*)$")


def off_by_one(tokens, i, text):
    """An integer constant one more, and one less but for 0, written in its own base."""
    t = tokens[i]
    m = INTEGER.match(t.text) if t.kind == "number" else None
    if m is None:
        return
    digits, suffix = m.group(1).replace("'", ""), m.group(2)
    if digits[:2] in ("0x", "0X"):
        value, written = int(digits, 16), lambda v: digits[:2] + format(v, "x")
    elif digits[:2] in ("0b", "0B"):
        value, written = int(digits, 2), lambda v: digits[:2] + format(v, "b")
    elif len(digits) > 1 and digits[0] == "0":
        value, written = int(digits, 8), lambda v: "0" + format(v, "o")
    else:
        value, written = int(digits), str
    yield t.start, t.end, written(value + 1) + suffix
    if value > 0:
        yield t.start, t.end, (written(value - 1) if value > 1 or written is str else "0") + suffix


def result_ignored(tokens, i, text):
    """`s = f(x);` -> `(void)f(x);`, and `Status s = f(x);` -> `Status s; (void)f(x);`."""
    if not statement_starts(tokens, i):
        return
    name_end = qualified_name_end(tokens, i)
    declares = name_end > i and tokens[name_end - 1].text == "Status"
    target = name_end if declares else i
    if target + 2 >= len(tokens) or tokens[target].kind != "ident":
        return
    if qualified_name_end(tokens, target) != target + 1 or tokens[target + 1].text != "=":
        return
    value = target + 2
    end = call_end(tokens, value)
    if end < 0 or end + 1 >= len(tokens) or tokens[end + 1].text != ";":
        return
    if declares:
        yield tokens[target].end, tokens[value].start, "; (void)"
    else:
        yield tokens[target].start, tokens[value].start, "(void)"


def guarded_step_dropped(tokens, i, text):
    """`if (s.ok()) s = f(x);` -> nothing: the step that runs only after a success."""
    if tokens[i].text != "if" or not statement_starts(tokens, i):
        return
    condition = condition_of(tokens, i)
    if condition is None:
        return
    opening, closing = condition
    words = [t.text for t in tokens[opening + 1:closing]]
    if len(words) != 5 or words[1:] != [".", "ok", "(", ")"]:
        return
    end = closing + 1
    if end >= len(tokens) or tokens[end].text == "{":
        return
    while end < len(tokens) and tokens[end].text != ";":
        end = tokens[end].match + 1 if tokens[end].match > end else end + 1
    if end < len(tokens):
        yield tokens[i].start, tokens[end].end, ""


def early_return_removed(tokens, i, text):
    """`if (x) return y;` -> `if (x) {}`: a return that a condition or a loop guards."""
    if tokens[i].text != "return" or not in_control(tokens, i):
        return
    end = i
    while end < len(tokens) and tokens[end].text != ";":
        end = tokens[end].match + 1 if tokens[end].match > end else end + 1
    if end < len(tokens):
        yield tokens[i].start, tokens[end].end, "{}"


def in_control(tokens, i):
    """Whether tokens[i] is in the body of an if, else, loop or switch, nearer than any body of
    a function or lambda."""
    if opens_body(tokens, i - 1):
        return True
    depth = 0
    for k in range(i - 1, -1, -1):
        t = tokens[k]
        if t.text == "}" and t.match >= 0:
            depth += 1
        elif t.text == "{":
            if depth > 0:
                depth -= 1
                continue
            return k > 0 and opens_body(tokens, k - 1)
    return False


CLEANUP = re.compile(r"(Reset|Close|close|Unlock|Release|LetGo|unlink\w*|Remove\w*)$")


def cleanup_removed(tokens, i, text):
    """A call that cleans up or removes dropped: `x.Reset();`, `(void)RemoveFileAt(...);` ->
    `{}`; `s = f.Close();` -> `s = {};`; `return RemoveFileAt(...);` -> `return {};`."""
    start = i
    if void_cast_at(tokens, i) and statement_starts(tokens, i):
        i += 3
    if i >= len(tokens):
        return
    end = call_end(tokens, i)
    if end < 0 or end + 1 >= len(tokens) or tokens[end + 1].text != ";":
        return
    if not CLEANUP.match(called_name(tokens, i, end)):
        return
    before = tokens[start - 1].text if start > 0 else ";"
    if statement_starts(tokens, start) and (start < i or before != "return"):
        yield tokens[start].start, tokens[end + 1].end, "{}"
    elif start == i and before in ("=", "return"):
        yield tokens[i].start, tokens[end].end, "{}"


ERRNO_NAMES = set("""E2BIG EACCES EADDRINUSE EAGAIN EBADF EBADFD EBUSY ECANCELED ECHILD EDEADLK
EDOM EDQUOT EEXIST EFAULT EFBIG EINTR EINVAL EIO EISDIR ELOOP EMFILE EMLINK ENAMETOOLONG ENFILE
ENODATA ENODEV ENOENT ENOEXEC ENOLCK ENOMEM ENOSPC ENOSYS ENOTDIR ENOTEMPTY ENOTSUP ENOTTY
ENXIO EOPNOTSUPP EOVERFLOW EPERM EPIPE ERANGE EROFS ESPIPE ESTALE ETIMEDOUT ETXTBSY
EWOULDBLOCK EXDEV""".split())

# An error number that no rule of error.cc names, so that a case label written as it is no
# second label of one number: the first of these that the file does not hold.
OTHER_ERRNOS = ("EIO", "EXDEV", "EMLINK", "ETXTBSY")


def errno_swapped(tokens, i, text):
    """One error number for another: `case EPERM:` -> `case EIO:`, `errno == ENOENT` ->
    `errno == EIO`."""
    t = tokens[i]
    if t.kind != "ident" or t.text not in ERRNO_NAMES:
        return
    other = next(e for e in OTHER_ERRNOS if not re.search(r"\b%s\b" % e, text))
    yield t.start, t.end, other


ZERO_FLAGS = {"O_RDONLY"}


def flag_dropped(tokens, i, text):
    """`A | B | C` -> `A | C` and so on: each named flag of a chain of `|` left out once."""
    if tokens[i].kind != "ident" or (i > 0 and tokens[i - 1].text in ("::", ".", "->")):
        return
    end = qualified_name_end(tokens, i)
    before = tokens[i - 1].text if i > 0 else None
    after = tokens[end].text if end < len(tokens) else None
    if after in ("(", "::", ".", "->", "[") or not (before == "|" or after == "|"):
        return
    # O_RDONLY is 0: a chain without it is the same chain.
    if tokens[end - 1].text in ZERO_FLAGS:
        return
    if before == "|" and ends_operand(tokens, i - 2):
        yield tokens[i - 2].end, tokens[end - 1].end, ""
    elif after == "|" and end + 1 < len(tokens):
        yield tokens[i].start, tokens[end + 1].start, ""


# The one table of rules: a name, the fault it plants, and where.
RULES = (
    ("negate", "a condition negated: if (x) -> if (!(x))", negated_condition),
    ("not", "a ! dropped: !x -> x", not_dropped),
    ("compare", "a comparison swapped: < <= > >= == !=",
     swap({"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}, binary)),
    ("arithmetic", "+ for -, * for /, and their assignments",
     swap({"+": "-", "-": "+", "+=": "-=", "-=": "+="}, binary)),
    ("product", "* for / and / for *", swap({"*": "/", "/": "*"}, binary_product)),
    ("step", "++ for -- and -- for ++", swap({"++": "--", "--": "++"})),
    ("logic", "&& for || and || for &&", swap({"&&": "||", "||": "&&"}, not_a_declaration)),
    ("bool", "true for false and false for true", swap({"true": "false", "false": "true"})),
    ("min-max", "std::min for std::max and back",
     swap({"min": "max", "max": "min"}, lambda tokens, i: tokens[i - 1].text == "::")),
    ("constant", "an integer constant off by one", off_by_one),
    ("result", "a call's result ignored: s = f() -> (void)f()", result_ignored),
    ("guarded", "a step after a success dropped: if (s.ok()) s = f();", guarded_step_dropped),
    ("return", "a guarded return removed: if (x) return y; -> if (x) {}", early_return_removed),
    ("cleanup", "a cleanup call removed: Reset, Close, Unlock, Remove..., unlink", cleanup_removed),
    ("errno", "one error number for another", errno_swapped),
    ("flag", "a flag of a | chain left out", flag_dropped),
)


@dataclass
class Mutant:
    line: int  # of the span's start, counted from 1
    rule: str
    start: int
    end: int
    replacement: str
    original: str  # the lines from the span's to where its brackets close, without comments and
    # with spaces squeezed
    mutated: str  # those lines mutated, alike
    occurrence: int = 1  # how many mutants up to this one have its rule and lines

    def applied(self, text):
        return text[:self.start] + self.replacement + text[self.end:]


def squeezed(text, first, last, comments):
    """text[first:last] without its comments, with each run of spaces made one."""
    kept = []
    for start, end in comments:
        if first < end and start < last:
            kept.append(text[first:max(first, start)])
            first = max(first, end)
    kept.append(text[first:last])
    return " ".join("".join(kept).split())


def shown_lines(text, tokens, start, end):
    """The span of the lines that show a mutant of text[start:end]: from its line's start to
    the end of the line where the brackets open since then are closed again."""
    first = text.rfind("\n", 0, start) + 1
    depth = 0
    last = end
    for t in tokens:
        if t.start < first:
            continue
        if t.start >= end and depth <= 0:
            break
        depth += (t.text in ("(", "[")) - (t.text in (")", "]"))
        last = max(last, t.end)
    line_end = text.find("\n", last)
    return first, len(text) if line_end < 0 else line_end


def mutants(text):
    """Every mutant that RULES plant in the C++ source `text`, in the order of the text."""
    comments = []
    tokens = code_tokens(text, comments)
    found = {}
    for i in range(len(tokens)):
        for name, _, rule in RULES:
            for start, end, replacement in rule(tokens, i, text):
                if (start, end, replacement) in found or text[start:end] == replacement:
                    continue
                first, last = shown_lines(text, tokens, start, end)
                mutated = text[:start] + replacement + text[end:]
                moved = len(replacement) - (end - start)
                found[(start, end, replacement)] = Mutant(
                    text.count("\n", 0, start) + 1, name, start, end, replacement,
                    squeezed(text, first, last, comments),
                    squeezed(mutated, first, last + moved,
                             [(a + moved, b + moved) if a >= end else (a, b) for a, b in comments]))
    ordered = sorted(found.values(), key=lambda m: (m.start, m.end))
    seen = {}
    for m in ordered:
        same = (m.rule, m.original, m.mutated)
        seen[same] = m.occurrence = seen.get(same, 0) + 1
    return ordered


def main(paths):
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for m in mutants(f.read()):
                print(f"{path}:{m.line}: {m.rule}: {m.original}  ->  {m.mutated}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
