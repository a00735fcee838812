"""The calls csvdb makes through its operating system layer, as the members of the layer's table
in storage/os/calls.h name them, and the names strace gives them."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "storage", "os", "calls.h")

# The calls that strace names otherwise: the kernel's entry has a name of its own (newfstatat,
# rt_sigaction, tgkill for raise), or libc makes the call through an older or another entry on
# some machines and versions (open for openat, stat for fstatat, fdatasync for fsync,
# ...), which a test must trace, and fail, as the call itself. The name strace gives the call
# here comes first.
STRACE_NAMES = {
    "openat": ("openat", "open"),
    "fstatat": ("newfstatat", "stat", "lstat"),
    "faccessat": ("faccessat2", "faccessat", "access"),
    "readlinkat": ("readlinkat", "readlink"),
    "mkdirat": ("mkdirat", "mkdir"),
    "fsync": ("fsync", "fdatasync"),
    "renameat": ("renameat", "rename"),
    "linkat": ("linkat", "link"),
    "unlinkat": ("unlinkat", "unlink", "rmdir"),
    "sigaction": ("rt_sigaction",),
    "sigprocmask": ("rt_sigprocmask",),
    "raise": ("tgkill",),
    "nanosleep": ("clock_nanosleep", "nanosleep"),
}


def layer_calls():
    """The layer's calls, named as its table's members are, in their order."""
    with open(HEADER) as f:
        text = f.read()
    table = text[text.index("struct SystemCalls {"):]
    return re.findall(r"\(\*(\w+)\)\(", table[:table.index("};")])


def strace_names(call):
    """The names strace may give the layer's `call`, the one it gives it here first."""
    return STRACE_NAMES.get(call, (call,))


def traced(calls):
    """The strace names of `calls`, as one -e trace= list; "?" lets strace pass over a name the
    machine lacks (open, stat, rename and the like are missing on some architectures)."""
    names = {name for call in calls for name in strace_names(call)}
    return ",".join("?" + name for name in sorted(names))
