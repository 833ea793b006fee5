#!/usr/bin/env python3
"""Unity groups: the sources compiled together as one translation unit.

A unity build appends sources one after another, so every file sees what the
files before it declared at namespace scope: its helpers in unnamed
namespaces, its statics and constants, its using-declarations and
-directives, its aliases and macros. Two files of one group must therefore
share no such file-local name: not one may appear in the other file where it
could find it, or a call there could bind to the other file's helper (a
better overload) instead of failing or finding its own. A name used as a
member (a.x, p->x), or qualified by a class or by a namespace the helper is
not in (std::x, Click::Kind), cannot find it; a macro's name is replaced
wherever it stands. (A qualifier that is a namespace alias made in a header
is taken at its word: no header of ours names one of our namespaces so.)
Two files whose file-scope using-directives differ are never grouped either,
since a directive would widen the lookups of the files after it. A file
that defines a macro before its last #include is left alone, as the macro
may change the headers the group shares; so is a file that this script
cannot read with certainty.

    python3 scripts/unity-groups.py --write   packs the sources of each folder
                                              into groups, cmake/UnityGroups.cmake
    python3 scripts/unity-groups.py --check   fails, naming the clash, when a
                                              committed group no longer holds

The build runs --check before it compiles a grouped source. A source that is
in no group compiles alone, as a new file does until --write is run again.
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUPS_FILE = os.path.join(ROOT, "cmake", "UnityGroups.cmake")
SOURCE_FOLDERS = ["platform", "engine", "session", "aax", "ui", "helper", "host", "tests", "bench"]
# Sources are grouped with the others of their folder, or of the library that
# their folder is part of.
LIBRARY_FOLDERS = {"engine": "engine", "ui": "ui", "session": "session",
                   "host/app": "host_app", "host/compare": "host_app", "host/serve": "host_app"}
MAX_GROUP = 12
REDECLARABLE = "redeclarable:"

KEYWORDS = set("""
alignas alignof asm auto bool break case catch char char8_t char16_t char32_t class concept const consteval
constexpr constinit const_cast continue co_await co_return co_yield decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int long mutable
namespace new noexcept nullptr operator private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while final override
""".split())

# Macros of the test and benchmark frameworks that stand at namespace scope.
# Their expansions are named after their arguments (each test's class) or
# made unique in the file (benchmark registrations): a clash there fails
# to compile, never changes a call.
FRAMEWORK_MACROS = re.compile(
    r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P"
    r"|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P|GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST"
    r"|BENCHMARK|BENCHMARK_F|BENCHMARK_DEFINE_F|BENCHMARK_REGISTER_F|BENCHMARK_CAPTURE|BENCHMARK_TEMPLATE"
    r"|BENCHMARK_MAIN)$")
# gmock's matcher macros define a matcher named by their first argument.
MATCHER_MACROS = re.compile(r"^(MATCHER|MATCHER_P\d*)$")


# System headers that define macros with ordinary names (X11's None, Bool,
# KeyPress; glibc's major and minor): a file that includes one, itself or
# through a header of ours, would hand them to the files after it.
MACRO_HEADERS = re.compile(r"^(X11/|sys/sysmacros\.h$)")


def system_includes(path, seen=None):
    """The <...> headers PATH includes, itself or through headers of ours."""
    seen = set() if seen is None else seen
    if path in seen:
        return set()
    seen.add(path)
    found = set()
    try:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return found
    for kind, name in re.findall(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', text, re.M):
        if kind == "<":
            found.add(name)
            continue
        for base in (os.path.dirname(path), ""):
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.exists(os.path.join(ROOT, candidate)):
                found |= system_includes(candidate, seen)
                break
    return found


class Unreadable(Exception):
    pass


def strip(text):
    """The code without comments, strings and character literals (each
    literal becomes one placeholder token), and the preprocessor lines."""
    out = []
    directives = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            directive = text[i:k].replace("\\\n", " ")
            directive = re.sub(r"/\*.*?\*/", " ", directive)
            directive = re.sub(r"//.*", "", directive)
            directives.append((len(out), directive))
            out.append("\n")
            i = k + 1
            line_start = True
            continue
        line_start = False
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
        elif text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            if k < 0:
                raise Unreadable("unterminated comment")
            out.append(" ")
            i = k + 2
        elif c == '"' or (c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_"))):
            if c == "R":
                m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
                if not m:
                    raise Unreadable("raw string")
                end = text.find(")" + m.group(1) + '"', i)
                if end < 0:
                    raise Unreadable("unterminated raw string")
                i = end + len(m.group(1)) + 2
            else:
                j = i + 1
                while j < n and text[j] != '"':
                    if text[j] == "\\":
                        j += 1
                    elif text[j] == "\n":
                        raise Unreadable("unterminated string")
                    j += 1
                i = j + 1
            out.append(" STR ")
        elif c == "'":
            # A digit separator (1'000) follows a digit or letter of a number.
            if i and (text[i - 1].isalnum() or text[i - 1] == "_"):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'":
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n":
                    raise Unreadable("unterminated character literal")
                j += 1
            i = j + 1
            out.append(" CHR ")
        else:
            out.append(c)
            i += 1
    return "".join(out), directives


TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|\.\.\.|\S")


def tokens(code):
    return TOKEN.findall(code)


def closing(toks, i, open_, close):
    """Index just past the bracket that closes toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j] == open_:
            depth += 1
        elif toks[j] == close:
            depth -= 1
            if depth == 0:
                return j + 1
    raise Unreadable("unbalanced " + open_)


def skip_angles(toks, i):
    """Index past a template argument list starting at toks[i] == '<'."""
    depth = 0
    j = i
    while j < len(toks):
        t = toks[j]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return j + 1
        elif t in "({[":
            j = closing(toks, j, t, {"(": ")", "{": "}", "[": "]"}[t]) - 1
        elif t in ";":
            break
        j += 1
    raise Unreadable("template argument list")


class Source:
    def __init__(self, path):
        self.path = path
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code, directives = strip(text)
        self.toks = tokens(code)
        self.identifiers = {t for t in self.toks if re.match(r"[A-Za-z_]", t)}
        # For each name, how it is used: "" unqualified (or as ::name), "."
        # as a member, else the class or namespace that qualifies it (N::x;
        # ">" for T<U>::x).
        toks = self.toks
        self.uses = {}
        for k, t in enumerate(toks):
            if re.match(r"[A-Za-z_]", t):
                if k >= 1 and toks[k - 1] in (".", "->"):
                    how = "."
                elif k >= 2 and toks[k - 1] == "::" and (re.match(r"\w", toks[k - 2]) or toks[k - 2] == ">"):
                    how = toks[k - 2]
                else:
                    how = ""
                self.uses.setdefault(t, set()).add(how)
        # File-local entities: name -> set of declarations (scope + text);
        # the same declaration in two files is the same entity.
        self.locals = {}
        self.directives = set()
        # Classes defined in a named namespace, for the check that no two
        # files define one under the same name.
        self.classes = set()
        # Why the file must compile alone, if it must.
        self.alone = None
        last_include = max((pos for pos, d in directives if re.match(r"#\s*include\b", d)), default=-1)
        for pos, d in directives:
            m = re.match(r"#\s*define\s+(\w+)", d)
            if m:
                self.identifiers.add(m.group(1))
                self.add(m.group(1), "#define " + " ".join(d.split()[2:]), "")
                if pos < last_include:
                    self.alone = f"defines {m.group(1)} before an #include"
        self.macro_headers = sorted(h for h in system_includes(path) if MACRO_HEADERS.match(h))
        if self.macro_headers:
            self.alone = "includes " + ", ".join(self.macro_headers)
        self.parse(0, len(self.toks), [], False)

    def add(self, name, declaration, scope):
        # Only an alias, a using-declaration or a namespace alias may be
        # declared again, to the same effect, by a later file of the group.
        redeclarable = re.match(r"(using|typedef|namespace) ", declaration) is not None
        self.locals.setdefault(name, set()).add((REDECLARABLE if redeclarable else "") + scope + "|" + declaration)

    def parse(self, i, end, scope, internal):
        """Walks the declarations at namespace scope between i and end."""
        toks = self.toks
        while i < end:
            t = toks[i]
            if t == ";":
                i += 1
                continue
            if t == "namespace":
                j = i + 1
                name = []
                while j < end and toks[j] not in ("{", "=", ";"):
                    name.append(toks[j])
                    j += 1
                if j < end and toks[j] == "=":
                    k = toks.index(";", j)
                    self.add(name[-1], " ".join(toks[i:k]), "::".join(scope))
                    i = k + 1
                    continue
                if j >= end or toks[j] != "{":
                    raise Unreadable("namespace")
                close = closing(toks, j, "{", "}")
                inner = [n for n in name if n != "::" and n != "inline"] or ["(anonymous)"]
                self.parse(j + 1, close - 1, scope + inner, internal or not name)
                i = close
                continue
            if t == "extern" and i + 2 < end and toks[i + 1] == "STR" and toks[i + 2] == "{":
                close = closing(toks, i + 2, "{", "}")
                self.parse(i + 3, close - 1, scope, internal)
                i = close
                continue
            i = self.declaration(i, end, scope, internal)

    def declaration(self, i, end, scope, internal):
        """Reads one declaration or definition at namespace scope starting at
        i; returns the index past it."""
        toks = self.toks
        where = "::".join(scope)
        start = i
        if toks[i] == "template" and i + 1 < end and toks[i + 1] == "<":
            i = skip_angles(toks, i + 1)
        head = []
        j = i
        while j < end:
            t = toks[j]
            if t == "operator":
                # The operator's own symbol is part of its name: operator=,
                # operator(), operator[], operator<.
                j += 1
                symbol = ""
                while j < end and toks[j] != "(" or (toks[j] == "(" and symbol == "" and toks[j + 1] == ")"):
                    symbol += toks[j]
                    j += 1
                    if symbol == "(":
                        symbol += toks[j]
                        j += 1
                        break
                head.append("operator" + symbol)
                continue
            if t == ";" or t == "{" or (t == "=" and head and head[0] not in ("using",)):
                break
            if t == "(":
                # A function's parameters, a macro's arguments or an
                # initialiser: kept whole as one item.
                k = closing(toks, j, "(", ")")
                head.append(("(", j, k))
                j = k
                continue
            if t == "[":
                k = closing(toks, j, "[", "]")
                head.append(("[", j, k))
                j = k
                continue
            if t == "<" and head and isinstance(head[-1], str) and head[-1] not in ("operator",):
                try:
                    k = skip_angles(toks, j)
                    head.append(("<", j, k))
                    j = k
                    continue
                except Unreadable:
                    pass
            head.append(t)
            j += 1
        if j >= end:
            raise Unreadable("declaration at namespace scope runs off its scope: " + " ".join(toks[start:start + 12]))
        words = [h for h in head if isinstance(h, str)]
        text = " ".join(toks[start:j])

        # Find where it ends: after a body (and what follows a class body up
        # to its ';'), or at the ';' after an initialiser.
        def past(k):
            depth = 0
            while k < end:
                tk = toks[k]
                if tk in "({[":
                    k = closing(toks, k, tk, {"(": ")", "{": "}", "[": "]"}[tk])
                    continue
                if tk == ";":
                    return k + 1
                k += 1
            raise Unreadable("declaration without end")

        first = words[0] if words else ""
        if first == "using":
            if len(words) > 1 and words[1] == "namespace":
                self.directives.add(where + "|" + text)
                return past(j)
            if "=" in words:
                # An alias: its own name follows 'using', whatever it stands for.
                self.add(words[1], text, where)
            else:
                names = [w for w in words if re.match(r"[A-Za-z_]", w) and w not in KEYWORDS]
                if names:
                    self.add(names[-1], text, where)
            return past(j)
        if first == "static_assert":
            return past(j)
        if first and FRAMEWORK_MACROS.match(first):
            if toks[j] == "{":
                return closing(toks, j, "{", "}")
            return past(j)
        if first and MATCHER_MACROS.match(first) and head and isinstance(head[1], tuple):
            _, a, b = head[1]
            self.add(toks[a + 1], "matcher", where)
            if toks[j] == "{":
                return closing(toks, j, "{", "}")
            return past(j)

        for kind in ("class", "struct", "union", "enum"):
            if kind in words[:3] if first != "friend" else False:
                k = words.index(kind)
                rest = words[k + 1:]
                scoped = kind == "enum" and rest[:1] in (["class"], ["struct"])
                if scoped:
                    rest = rest[1:]
                rest = [w for w in rest if w not in ("final", "alignas")]
                name = rest[0] if rest and re.match(r"[A-Za-z_]", rest[0]) and rest[0] not in KEYWORDS else None
                qualified = len(rest) > 1 and rest[1] == "::"
                if toks[j] == "{":
                    body_end = closing(toks, j, "{", "}")
                    if name and not qualified:
                        self.add(name, text, where)
                        specialised = any(isinstance(h, tuple) and h[0] == "<" for h in head)
                        if "(anonymous)" not in scope and kind != "enum" and not specialised:
                            self.classes.add(where + "::" + name)
                    if kind == "enum" and not scoped:
                        for e in self.enumerators(j + 1, body_end - 1):
                            self.add(e, "enumerator of " + text, where)
                    # Variables declared after the body.
                    k = body_end
                    after = []
                    while k < end and toks[k] != ";":
                        after.append(toks[k])
                        k += 1
                    for w in after:
                        if re.match(r"[A-Za-z_]", w) and w not in KEYWORDS:
                            self.add(w, text + " variable", where)
                    return k + 1
                if name and not qualified and toks[j] == ";" and len(rest) == 1:
                    # A forward declaration: it names no new entity when the
                    # class is defined elsewhere, and clashes loudly when it is not.
                    return j + 1
                break

        # A function or a variable: its name stands before its parameters,
        # its initialiser or its end.
        name, qualified = None, False
        for idx, h in enumerate(head):
            if isinstance(h, tuple) and h[0] == "(":
                prev = head[idx - 1] if idx else None
                if isinstance(prev, tuple) and prev[0] == "<":
                    prev = head[idx - 2] if idx > 1 else None
                if isinstance(prev, str) and re.match(r"[A-Za-z_~]", prev) and prev not in KEYWORDS \
                        and not prev.startswith("operator"):
                    name = prev
                    qualified = idx >= 2 and head[idx - 2] == "::"
                    break
                if isinstance(prev, str) and prev.startswith("operator"):
                    name = prev
                    qualified = idx >= 2 and head[idx - 2] == "::"
                    break
        if name is None:
            names = [h for h in head if isinstance(h, str) and re.match(r"[A-Za-z_]", h) and h not in KEYWORDS]
            if names:
                name = names[-1]
                k = head.index(name)
                qualified = k >= 1 and head[k - 1] == "::"
        if toks[j] == "{":
            after = closing(toks, j, "{", "}")
            if after < end and toks[after] == ";":
                after += 1
            is_function = any(isinstance(h, tuple) and h[0] == "(" for h in head)
            if not is_function:
                after = past(after) if after <= end and toks[after - 1] != ";" else after
        else:
            after = past(j)
        if name is None:
            if first and first.isupper():
                raise Unreadable("a macro at namespace scope: " + text[:60])
            return after
        if qualified:
            return after
        # Internal to the file: inside an unnamed namespace, static, or a
        # const variable that is neither extern nor inline. Aliases and
        # classes defined in a source are taken as its own as well.
        is_function = any(isinstance(h, tuple) and h[0] == "(" and head.index(h) > 0 and head[head.index(h) - 1] == name
                          for h in head)
        local = (internal or "static" in words or "typedef" in words
                 or (("const" in words or "constexpr" in words) and not is_function
                     and "extern" not in words and "inline" not in words))
        if local:
            self.add(name, text, where)
        elif first and first.isupper() and not is_function:
            raise Unreadable("a macro at namespace scope: " + text[:60])
        elif is_function:
            # A function of the file's named namespace: declared in a header
            # and the same entity wherever that header is seen.
            self.exported = getattr(self, "exported", set()) | {name}
        return after

    def enumerators(self, i, end):
        names = []
        expect = True
        depth = 0
        for t in self.toks[i:end]:
            if t in "([{":
                depth += 1
            elif t in ")]}":
                depth -= 1
            elif depth == 0 and t == ",":
                expect = True
            elif expect and depth == 0 and re.match(r"[A-Za-z_]", t):
                names.append(t)
                expect = False
        return names


def read(path):
    try:
        return Source(path)
    except (Unreadable, ValueError, IndexError) as e:
        return str(e) or type(e).__name__


# A constant of a built-in arithmetic type cannot change what another file's
# code means: where that code names it without declaring it, the name was
# found elsewhere before (now an ambiguity, which fails to compile) or not at
# all, and a number is never called, so it cannot take a call from a function
# found by argument-dependent lookup either. Such a constant of one file may
# therefore meet the other file's own uses of its name (locals, parameters,
# members); declared by both, it is still a clash.
ARITHMETIC = (r"(?:(?:unsigned|signed|long|short) )*(?:double|float|int|bool|char|long|short|unsigned"
              r"|(?:std :: )?u?int(?:8|16|32|64)_t|(?:std :: )?size_t)")
INERT = re.compile(r"^(?:(?:static|inline) )*(?:constexpr|const)(?: const)? " + ARITHMETIC + r" (\w+)$")


def shared_constants():
    """The arithmetic constants our test support headers declare in
    kvr::test, as a using-declaration names them."""
    found = set()
    folder = os.path.join(ROOT, "tests", "support")
    for f in sorted(os.listdir(folder)):
        if f.endswith(".h"):
            with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as h:
                text = h.read()
            if re.search(r"^namespace kvr::test$", text, re.M):
                for name in re.findall(r"^inline constexpr " + ARITHMETIC.replace(" :: ", "::") + r" (\w+) =", text, re.M):
                    found.add("using kvr :: test :: " + name)
    return found


SHARED_CONSTANTS = shared_constants()


def inert(declarations):
    for d in declarations:
        text = d.removeprefix(REDECLARABLE).split("|", 1)[1]
        if not (INERT.match(text) or text in SHARED_CONSTANTS):
            return False
    return True


# A namespace of literal suffixes holds only literal operators, which no code
# can name but through a literal: a file that did not compile without the
# directive is the only one that another file's directive changes.
LITERALS = re.compile(r"\|using namespace std( :: (chrono_literals|literals|string_literals|string_view_literals"
                      r"|complex_literals))+$")


def finds(user, name, declarations):
    """Whether a use of name in the file user could find one of these
    file-local declarations. A member (a.x, p->x) never does, nor does a name
    qualified by a class or by a namespace the declaration is not in
    (std::x finds no kvr::(anonymous)::x), unless the qualifier is an alias
    of the user's own. A macro replaces its name wherever it stands."""
    if name not in user.identifiers:
        return False
    if any(d.removeprefix(REDECLARABLE).split("|", 1)[1].startswith("#define") for d in declarations):
        return True
    enclosing = set()
    for d in declarations:
        enclosing.update(d.removeprefix(REDECLARABLE).split("|", 1)[0].split("::"))
    aliases = {n for n, ds in user.locals.items()
               if any(d.removeprefix(REDECLARABLE).split("|", 1)[1].startswith("namespace ") for d in ds)}
    qualifiers = user.uses.get(name, {""}) - {"."}
    return any(q == "" or q in enclosing or q in aliases for q in qualifiers)


def meaningful(directives):
    return {d for d in directives if not LITERALS.search(d)}


def clash(a, b):
    """The first file-local name of one that the other names otherwise, or None."""
    if meaningful(a.directives) != meaningful(b.directives):
        return "file-scope using-directives differ"
    for x, y in ((a, b), (b, a)):
        for name, declarations in sorted(x.locals.items()):
            same = y.locals.get(name) == declarations and all(d.startswith(REDECLARABLE) for d in declarations)
            if finds(y, name, declarations) and not same and (name in y.locals or not inert(declarations)):
                return f"'{name}' of {x.path} appears in {y.path}"
    return None


def candidates():
    """Every source of ours, by folder."""
    pools = {}
    for top in SOURCE_FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(".cpp"):
                    rel = os.path.relpath(os.path.join(folder, f), ROOT)
                    folder_of = os.path.dirname(rel)
                    pool = next((name for prefix, name in LIBRARY_FOLDERS.items()
                                 if folder_of == prefix or folder_of.startswith(prefix + "/")), folder_of)
                    pools.setdefault(pool, []).append(rel)
    return pools


def pack(sources):
    """Groups of sources that share no file-local name, first fit in the
    order given, with a source left alone then tried in the groups made
    after it."""
    groups = []
    for source in sources:
        for group in groups:
            if len(group) < MAX_GROUP and all(clash(source, other) is None for other in group):
                group.append(source)
                break
        else:
            groups.append([source])
    for single in [g for g in groups if len(g) == 1]:
        for group in groups:
            if group is not single and 1 < len(group) < MAX_GROUP \
                    and all(clash(single[0], other) is None for other in group):
                group.append(single.pop())
                break
    return [g for g in groups if g]


def write():
    lines = []
    alone = []
    for folder, paths in sorted(candidates().items()):
        sources = []
        for path in paths:
            source = read(path)
            if isinstance(source, str):
                alone.append(f"{path}: {source}")
            elif source.alone:
                alone.append(f"{path}: {source.alone}")
            else:
                sources.append(source)
        # Two orders of placing: the files' own, and the sources that clash
        # with most others first, while every group is still open to them.
        # The one that leaves fewer units to compile is kept.
        clashes = {s.path: sum(clash(s, t) is not None for t in sources if t is not s) for s in sources}
        constrained = sorted(sources, key=lambda s: (-clashes[s.path], s.path))
        groups = min((pack(sources), pack(constrained)), key=len)
        number = 0
        for group in groups:
            if len(group) < 2:
                continue
            number += 1
            name = folder.replace("/", "_") + f"_{number}"
            lines.append(f"kvr_unity_group({name}\n    " + "\n    ".join(sorted(s.path for s in group)) + ")")
    with open(GROUPS_FILE, "w") as f:
        f.write("# Sources compiled together, written by scripts/unity-groups.py --write (which\n"
                "# says what makes a group safe) and checked by the build. A source in no group\n"
                "# compiles alone.\n\n")
        f.write("\n".join(lines) + "\n")
    for a in alone:
        print("alone:", a)
    print(f"{len(lines)} groups in {os.path.relpath(GROUPS_FILE, ROOT)}")


def committed_groups():
    with open(GROUPS_FILE) as f:
        text = f.read()
    return [m.group(1).split() for m in re.finditer(r"kvr_unity_group\(([^)]*)\)", text)]


def twice_defined_classes():
    """Classes of a named namespace defined in two files of ours. Besides
    breaking the one-definition rule, such a pair is where a unity build
    bites: a group's object file brings every class of its sources into the
    programs that link its library, and one class's inline members can then
    stand in for the other's."""
    where = {}
    for top in SOURCE_FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if f.endswith((".h", ".cpp")):
                    rel = os.path.relpath(os.path.join(folder, f), ROOT)
                    source = read(rel)
                    for name in ([] if isinstance(source, str) else source.classes):
                        where.setdefault(name, []).append(rel)
    return [f"class {name} is defined in {' and '.join(sorted(paths))}"
            for name, paths in sorted(where.items()) if len(paths) > 1]


def check():
    failures = twice_defined_classes()
    for name, *paths in committed_groups():
        sources = []
        for path in paths:
            if not os.path.exists(os.path.join(ROOT, path)):
                continue  # a removed file leaves the group smaller, and still safe
            source = read(path)
            if isinstance(source, str):
                failures.append(f"unity group {name}: {path} can no longer be read for its file-local names ({source})")
            elif source.alone:
                failures.append(f"unity group {name}: {path} now {source.alone}")
            else:
                sources.append(source)
        for i, a in enumerate(sources):
            for b in sources[i + 1:]:
                why = clash(a, b)
                if why:
                    failures.append(f"unity group {name} no longer holds: {why}")
    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        print("Rename one of the names, or run python3 scripts/unity-groups.py --write to regroup.",
              file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--stamp", help="touched when the check passes")
    parser.add_argument("--show", help="prints a source's file-local names")
    args = parser.parse_args()
    if args.show:
        s = read(args.show)
        if isinstance(s, str):
            print("unreadable:", s)
            return 1
        for k, v in sorted(s.locals.items()):
            print(k, "  ", sorted(v)[0][:100])
        print("directives:", s.directives)
        return 0
    if args.write:
        write()
        return 0
    if args.check:
        status = check()
        if status == 0 and args.stamp:
            with open(args.stamp, "w"):
                pass
        return status
    parser.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
