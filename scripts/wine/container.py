#!/usr/bin/python3
"""Runs a command in a throwaway container over the Debian image that image.sh
built (bookworm with Wine 8, trixie with Wine 10), where this kernel runs
32-bit programs itself: Wine then runs at the host's speed, with Debian's own
userland and prefixes, and nothing of Wine on the host.

  container.py run --release R [--share PATH ...] [--write PATH ...]
                   [--display] [--timeout S] [--cwd PATH] -- COMMAND ...
      Runs COMMAND as root in release R's image, shows its output as it
      grows, and exits with its status: 124 where it took longer than S
      seconds. Each PATH of the host appears at the same path inside, a
      --share read-only, a --write writable (what the command writes there
      belongs to the user who ran this). --display hands in the local X
      display that DISPLAY names (its socket and XAUTHORITY); without it, or
      where DISPLAY names none, the command has no display of its own.
  container.py probe
      Exits 0 where a container can be made here; else says why, in one line,
      and exits 1.

The image is read-only input, and whatever ends a run leaves nothing of it
(README.md: containers).
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from guest import Failure, arguments, die_with_parent, environment, find_image, on_signals, parsed

STAGE_PREFIX = "tovu-container-"
# Only what Wine, X and a shell need of /dev.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
NEEDS_ROOT = "a container needs root here (the image's disk is mounted through a loop device)"
NAMESPACES = ["--mount", "--pid", "--net", "--ipc", "--uts", "--fork", "--kill-child"]

# Runs as the container's first process, in its namespaces: mounts the root
# and what the command needs, then hands over to tini, which reaps what Wine
# leaves. $1 the stage folder, $2 the image's disk, $3 the working folder; the
# binds follow as "ro PATH" or "rw PATH", then "--" and the command.
SETUP = r"""
set -eu
stage=$1 disk=$2 cwd=$3; shift 3
mount -t tmpfs -o mode=0700 tovu "$stage"
mkdir "$stage/image" "$stage/upper" "$stage/work" "$stage/root"
mount -o loop,ro,noload "$disk" "$stage/image"
# Relative to the stage: a TMPDIR with a comma in it stays out of the options.
(cd "$stage" && mount -t overlay overlay -o lowerdir=image,upperdir=upper,workdir=work root)
root=$stage/root
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
for name in DEVICES; do
  touch "$root/dev/$name"
  mount --bind "/dev/$name" "$root/dev/$name"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
for dir in tmp run; do mount -t tmpfs -o mode=1777 "$dir" "$root/$dir"; done
# The host's folders after the private /tmp, so that one under /tmp shows;
# each at its path as the image resolves it (its /var/run is a link to /run).
while [ "$1" != -- ]; do
  at=$root$(chroot "$root" realpath -m -- "$2")
  if [ -d "$2" ]; then
    mkdir -p "$at"
  else
    mkdir -p "${at%/*}"
    [ -e "$at" ] || touch "$at"
  fi
  mount --bind "$2" "$at"
  [ "$1" = rw ] || mount -o remount,bind,ro "$at"
  shift 2
done
shift
exec chroot "$root" /usr/bin/tini -s -- /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@"
""".replace("DEVICES", " ".join(DEVICES))


def say(text):
    print(f"container: {text}", file=sys.stderr, flush=True)


def clear_stale(folder):
    """Removes the empty folders that killed runs left: each is named after
    its run's pid, and never touched while that run lives, since inside its
    namespace a live run's mounts hang there."""
    for stale in Path(folder).glob(STAGE_PREFIX + "*"):
        pid = re.match(re.escape(STAGE_PREFIX) + r"(\d+)-", stale.name)
        if pid and not Path(f"/proc/{pid.group(1)}").exists():
            try:
                stale.rmdir()
            except OSError:
                pass


def display_binds():
    """The X display that DISPLAY names on this host, as binds and variables,
    or why it cannot be handed in: a display reached over TCP, say, which the
    container's own network cannot reach."""
    display = os.environ.get("DISPLAY", "")
    local = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display)
    if not local:
        return None, f"DISPLAY={display} is reached over the network, which the container has none of"
    socket = f"/tmp/.X11-unix/X{local.group(1)}"
    if not Path(socket).exists():
        return None, f"no socket {socket} for DISPLAY={display}"
    binds, env = [("rw", socket)], {"DISPLAY": display}
    authority = Path(os.environ.get("XAUTHORITY") or (os.environ.get("HOME", "/root") + "/.Xauthority"))
    if authority.is_file():
        binds.append(("ro", str(authority.resolve())))
        env["XAUTHORITY"] = str(authority.resolve())
    return (binds, env), ""


def run(release, shares, writes, command, timeout, cwd, display):
    if os.geteuid() != 0:
        raise Failure(NEEDS_ROOT + "; TOVU_WINE_ROUTE=guest runs it in a QEMU guest instead")
    image = find_image(release)
    missing = [p for p in shares if not Path(p).exists()]
    if missing:
        raise Failure(f"no such folder to share: {missing[0]}")
    for folder in writes:  # a log folder may be new
        Path(folder).mkdir(parents=True, exist_ok=True)
    folders = [("ro", str(Path(p).resolve())) for p in shares] + [("rw", str(Path(p).resolve())) for p in writes]
    folders.sort(key=lambda bind: len(bind[1]))  # outer folders first
    extra = {}
    if display:
        handed, why = display_binds()
        if handed:
            folders += handed[0]
            extra = handed[1]
        elif os.environ.get("DISPLAY"):
            say(f"no display is handed in: {why}")
    cwd = str(Path(cwd).resolve())
    if not any(cwd == p or cwd.startswith(p.rstrip("/") + "/") for _, p in folders):
        cwd = "/"
    base = tempfile.gettempdir()
    clear_stale(base)
    stage = Path(tempfile.mkdtemp(prefix=f"{STAGE_PREFIX}{os.getpid()}-", dir=base))
    proc = None
    try:
        # A kill of this script ends unshare, and unshare's --kill-child the container.
        proc = subprocess.Popen(["unshare", *NAMESPACES, "--", "/bin/sh", "-c", SETUP, "setup", str(stage),
                                 str(image / "disk.img"), cwd, *[part for bind in folders for part in bind], "--",
                                 *command], env=environment(**extra), preexec_fn=die_with_parent)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            say(f"the command took longer than {timeout} s; stopped")
            return 124
        return status if status >= 0 else 128 - status
    finally:
        if proc and proc.poll() is None:
            proc.kill()  # and with unshare, by --kill-child, all the container holds
            proc.wait()
        stage.rmdir()


def probe():
    """(True, "") where a container over an image can be made here, else
    (False, why): it needs root, the namespaces, tmpfs, overlayfs and a loop
    device. A kernel may run 32-bit programs and still refuse these, inside
    another container, say."""
    if os.geteuid() != 0:
        return False, NEEDS_ROOT
    clear_stale(tempfile.gettempdir())
    stage = Path(tempfile.mkdtemp(prefix=f"{STAGE_PREFIX}{os.getpid()}-"))
    try:
        result = subprocess.run(
            ["unshare", *NAMESPACES, "--", "/bin/sh", "-c", r"""
             mount -t tmpfs probe "$1" && mkdir "$1/l" "$1/u" "$1/w" "$1/r" &&
             mount -t overlay overlay -o "lowerdir=$1/l,upperdir=$1/u,workdir=$1/w" "$1/r" &&
             mount -t proc proc "$1/r" && losetup -f >/dev/null""", "probe", str(stage)],
            capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return False, f"no container can be made here ({error})"
    finally:
        stage.rmdir()
    if result.returncode:
        said = (result.stderr.strip().splitlines() or [f"exit {result.returncode}"])[-1]
        return False, f"no container can be made here ({said})"
    return True, ""


def main():
    parser = arguments(__doc__, ["run", "probe"])
    parser.add_argument("--display", action="store_true", help="hand in the local display DISPLAY names")
    args, command = parsed(parser)
    if args.action == "probe":
        works, why = probe()
        if not works:
            print(why)
        return 0 if works else 1
    if not command:
        parser.error("run needs a command after --")
    # A signal ends this script the way a kill does: the finally above ends the
    # container, and the status says which signal it was.
    on_signals(lambda number, _: sys.exit(128 + number))
    try:
        return run(args.release, args.share, args.write, command, args.timeout, args.cwd, args.display)
    except Failure as failure:
        say(str(failure))
        return 1


if __name__ == "__main__":
    sys.exit(main())
