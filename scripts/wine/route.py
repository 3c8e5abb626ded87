#!/usr/bin/python3
"""Which way Windows programs run on this host: in a container over Debian's
image where this kernel runs 32-bit code and a container can be made here, in
a QEMU guest booted from it elsewhere, nowhere without QEMU (README.md: the
route). TOVU_WINE_ROUTE=container or guest forces one where it can work.

  route.py           "container: why", "guest: why" or "none: why" on one
                     line; where the forced route cannot work here,
                     "route.py: why" and exit 1
  route.py expect WAY [-- COMMAND ...]
      For a test configured for WAY: runs COMMAND where WAY still holds here,
      else says in one line that the build must be configured again. For
      WAY "none" there is no command: it says why the test is skipped (77),
      or fails under CI=true.
"""
import errno
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import container

RECONFIGURE = "reconfigure (cmake --preset windows)"
MFD_EXEC = 0x0010  # linux/memfd.h, since 6.3; Python 3.11 does not name it


def i386_probe():
    """The smallest i386 Linux program: exit(32)."""
    base, code = 0x08048000, bytes.fromhex("b801000000" "bb20000000" "cd80")
    size = 52 + 32 + len(code)
    header = (b"\x7fELF\x01\x01\x01" + bytes(9)
              + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + 84, 52, 0, 0, 52, 32, 1, 0, 0, 0))
    segment = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
    return header + segment + code


class Undecided(Exception):
    """The route cannot be told, or the one forced cannot work here."""


def memory_file():
    """A memfd that may be run: kernels from 6.3 on may make one
    non-executable by default (vm.memfd_noexec) unless MFD_EXEC asks; older
    ones know no such flag."""
    try:
        return os.memfd_create("tovu-i386-probe", os.MFD_CLOEXEC | MFD_EXEC)
    except OSError as error:
        if error.errno != errno.EINVAL:
            raise
        return os.memfd_create("tovu-i386-probe", os.MFD_CLOEXEC)


def runs_i386(probe=None):
    """(True, "") where execve() runs an i386 program, (False, "") where the
    kernel refuses it (ENOEXEC), and (None, why) where the probe could not be
    run at all, which says nothing of the kernel. It runs from memory, so no
    folder mounted noexec, nor a full disk, stands in its way."""
    program = probe or i386_probe()
    try:
        fd = memory_file()
    except OSError as error:
        return None, f"no memory file for it ({error.strerror})"
    try:
        if os.write(fd, program) != len(program):
            raise OSError(errno.EFBIG, "written only in part")
    except OSError as error:
        os.close(fd)
        return None, f"cannot write it ({error.strerror})"
    try:  # execve() refuses a file that is open for writing: it runs through one that only reads
        readonly = os.open(f"/proc/self/fd/{fd}", os.O_RDONLY)
    except OSError as error:
        return None, f"cannot open it again to run it ({error.strerror})"
    finally:
        os.close(fd)
    try:
        return subprocess.run([f"/proc/self/fd/{readonly}"], pass_fds=(readonly,), timeout=30).returncode == 32, ""
    except OSError as error:
        if error.errno == errno.ENOEXEC:
            return False, ""
        return None, f"execve gave {errno.errorcode.get(error.errno, error.errno)} ({error.strerror})"
    finally:
        os.close(readonly)


def i386_handler(binfmt="/proc/sys/fs/binfmt_misc"):
    """The binfmt_misc interpreter that takes i386 programs, if one is enabled:
    qemu-user, say. It takes them before the kernel's own loader does."""
    root = Path(binfmt)
    status = root / "status"
    if not status.exists() or status.read_text().strip() != "enabled":
        return None
    elf = i386_probe()
    for entry in sorted(root.iterdir()):
        if entry.name in ("status", "register"):
            continue
        try:
            lines = entry.read_text().splitlines()
        except OSError:
            continue
        fields = dict(line.split(" ", 1) for line in lines[1:] if " " in line)
        if lines[:1] != ["enabled"] or "magic" not in fields:
            continue
        magic = bytes.fromhex(fields["magic"])
        mask = bytes.fromhex(fields.get("mask", "ff" * len(magic)))
        offset = int(fields.get("offset", "0"))
        sample = elf[offset:offset + len(magic)]
        if len(sample) == len(magic) and all(s & m == g & m for s, g, m in zip(sample, magic, mask)):
            return fields.get("interpreter", entry.name)
    return None


def runs_32_bit_natively(runs=runs_i386, handler=i386_handler):
    """Whether this kernel itself runs 32-bit programs, and why not."""
    interpreter = handler()
    if interpreter:
        return False, f"32-bit programs would run under {interpreter} (binfmt_misc), not on this kernel"
    verdict, refused = runs()
    if verdict is None:
        return False, f"could not run the i386 probe: {refused}"
    if not verdict:
        return False, "this Linux kernel refused to run an i386 program (execve gave ENOEXEC)"
    return True, "this Linux kernel ran an i386 program"


def route(runs=runs_i386, handler=i386_handler, qemu=lambda: shutil.which("qemu-system-x86_64"),
          containers=container.probe):
    forced = os.environ.get("TOVU_WINE_ROUTE", "")
    if forced not in ("", "container", "guest"):
        raise Undecided(f"TOVU_WINE_ROUTE={forced} is no route: container or guest")
    if forced == "guest":
        return forced, "chosen by TOVU_WINE_ROUTE"
    native, why = runs_32_bit_natively(runs, handler)
    made, refused = containers() if native else (False, "")
    if forced == "container" and not made:
        raise Undecided(f"TOVU_WINE_ROUTE=container cannot work here: {refused or why}")
    if not qemu():  # it builds the images, which both ways run
        return "none", why + ", and qemu-system-x86_64 is not installed (scripts/setup.sh images)"
    if forced == "container":
        return forced, "chosen by TOVU_WINE_ROUTE; " + why
    if made:
        return "container", why + " and a container can be made here, so Wine runs in a container"
    if native:
        why += f", but {refused}"
    return "guest", why + ", so Wine runs in a QEMU guest"


def still_holds(way, runs=runs_i386, handler=i386_handler, qemu=lambda: shutil.which("qemu-system-x86_64"),
                containers=container.probe):
    """Why `way`, chosen when the build was configured, no longer works here,
    or None where it still does."""
    if way == "container":
        native, why = runs_32_bit_natively(runs, handler)
        return why if not native else containers()[1] or None
    if way == "guest":
        return None if qemu() else "qemu-system-x86_64 is no longer installed"
    now, why = route(runs, handler, qemu, containers)
    return None if now == "none" else f"Windows programs can run now ({now}: {why})"


def main(argv):
    try:
        return decide(argv)
    except Undecided as why:
        print(f"route.py: {why}", flush=True)
        return 1
    except Exception as error:  # one line, never a traceback, and never taken for a route
        print(f"route.py: cannot tell the route: {type(error).__name__}: {error}", flush=True)
        return 1


def decide(argv):
    if not argv:
        print("{}: {}".format(*route()))
        return 0
    if argv[0] == "expect" and len(argv) >= 2:
        way, command = argv[1], argv[argv.index("--") + 1:] if "--" in argv else []
        changed = still_holds(way)
        if changed:
            print(f"failed: the end-to-end tests were configured for the {way} way, but {changed}; {RECONFIGURE}")
            return 1
        if way == "none":
            why = route()[1]
            if os.environ.get("CI") == "true":
                print(f"failed: {why}; CI must run every end-to-end test")
                return 1
            print(f"skipped: {why}")
            return 77
        os.execvp(command[0], command)
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
