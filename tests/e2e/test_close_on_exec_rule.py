"""Every descriptor the agent creates is close-on-exec from its creation.

A descriptor that gets the flag only by a later fcntl, or never, is inherited by any program
another thread starts in the meantime: an action's command would hold the agent's log file,
its connection to the server or another action's pipe. This scans the sources for the calls
that create descriptors and requires the close-on-exec form of each."""
import re
from pathlib import Path

from conftest import REPO

SOURCES = REPO / "src"
# macOS has no pipe2 and no SOCK_CLOEXEC; every start there closes all descriptors it does not
# name (POSIX_SPAWN_CLOEXEC_DEFAULT).
EXEMPT = ("platform/macos/",)

# call -> the flag its arguments must name (None: the call must not be used at all)
CALLS = {
    "open": "O_CLOEXEC",
    "openat": "O_CLOEXEC",
    "pipe2": "O_CLOEXEC",
    "mkostemp": "O_CLOEXEC",
    "shm_open": "O_CLOEXEC",
    "socket": "SOCK_CLOEXEC",
    "socketpair": "SOCK_CLOEXEC",
    "accept4": "SOCK_CLOEXEC",
    "dup3": "O_CLOEXEC",
    "eventfd": "EFD_CLOEXEC",
    "memfd_create": "MFD_CLOEXEC",
    "epoll_create1": "EPOLL_CLOEXEC",
    "inotify_init1": "IN_CLOEXEC",
    "timerfd_create": "TFD_CLOEXEC",
    "signalfd": "SFD_CLOEXEC",
    "pipe": None,
    "mkstemp": None,
    "mkstemps": None,
    "tmpfile": None,
    "accept": None,
    "dup": None,
    "dup2": None,
    "popen": None,
    "creat": None,
    "epoll_create": None,
    "inotify_init": None,
}
# std::fstream opens without close-on-exec: platform::InputFile / OutputFile instead.
STREAMS = re.compile(r"\bstd::(i|o)?fstream\b|\bF_DUPFD\b(?!_CLOEXEC)")
# A global call (name( or ::name(), not a member (x.name(, p->name(, Type::name().
CALL = re.compile(r"(?:(?<![\w:])::|(?<![\w:.>]))(" + "|".join(CALLS) + r")\s*\(")
# What stands before a declaration of a function of that name: a type.
DECLARED = re.compile(r"(?:[>&*]|\b(?!return\b|throw\b)[A-Za-z_]\w*)\s+$")
FOPEN = re.compile(r"\b(fopen|fdopen|freopen)\s*\(")


def code_of(text):
    """The text with comments and string contents blanked, line breaks kept."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    text = re.sub(r'"(\\.|[^"\\\n])*"', lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', text)
    text = re.sub(r"//[^\n]*", blank, text)
    return re.sub(r"/\*.*?\*/", blank, text, flags=re.S)


def arguments(code, start):
    """The argument text of the call whose opening parenthesis is at `start`."""
    depth = 0
    for i in range(start, len(code)):
        depth += {"(": 1, ")": -1}.get(code[i], 0)
        if depth == 0:
            return code[start + 1:i]
    return code[start + 1:]


def violations(root=SOURCES):
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".h") or any(e in path.as_posix() for e in EXEMPT):
            continue
        raw = path.read_text()
        code = code_of(raw)
        where = lambda pos: f"{path.relative_to(root)}:{code.count(chr(10), 0, pos) + 1}"
        for m in STREAMS.finditer(code):
            found.append(f"{where(m.start())}: {m.group(0)}")
        for m in CALL.finditer(code):
            name, flag = m.group(1), CALLS[m.group(1)]
            if DECLARED.search(code[max(0, m.start() - 80):m.start()]):
                continue  # a function of the same name declared here
            args = arguments(code, m.end() - 1)
            if flag is None or flag not in args:
                found.append(f"{where(m.start())}: {name}(...) without {flag or 'a close-on-exec form'}")
        for m in FOPEN.finditer(raw):
            mode = re.search(r'"([rwa+bx]*e[rwa+bxe]*)"\s*\)', raw[m.end():m.end() + 400])
            if not mode:
                found.append(f"{where(m.start())}: {m.group(1)} without the 'e' mode")
    return found


def test_every_descriptor_is_created_close_on_exec():
    assert violations() == []


def test_the_scan_finds_each_form_it_forbids(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "bad.cpp").write_text(
        'int a = ::pipe(fds);\n'
        'int b = open(path, O_RDONLY);\n'
        'int c = socket(AF_INET,\n    SOCK_STREAM, 0);\n'
        'std::ifstream in(path);\n'
        'FILE* f = fopen(path, "r");\n'
        'int d = fcntl(fd, F_DUPFD, 3);\n'
        'int e = mkstemp(name);\n'
        'return ::open(path, O_RDONLY);\n')
    (src / "good.cpp").write_text(
        '// pipe(fds) in a comment, "open(" in a string\n'
        'int a = ::pipe2(fds, O_CLOEXEC);\n'
        'int b = ::open(path, O_RDONLY | O_CLOEXEC);\n'
        'int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);\n'
        'FILE* f = fopen(path, "re");\n'
        'int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);\n'
        'x.open(y);\n'
        'auto f = File::open(path, mode);\n'
        'static StatusOr<File> open(const Path& path);\n'
        'Status open() override;\n')
    lines = sorted(v.split(":")[1] for v in violations(src))
    assert [v.split(":")[0] for v in violations(src)] == ["bad.cpp"] * 8
    assert lines == ["1", "2", "3", "5", "6", "7", "8", "9"]
