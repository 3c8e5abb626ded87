#!/usr/bin/python3
"""Checks of scripts/wine/: the route, setup, the image cache, a guest that
belongs to its run, dies, hangs or is stopped, and containers; each class
says what it holds. The setup and image rows run setup.sh and image.sh with
stand-ins for the programs that would change this machine (apt-get, dpkg,
sudo, mmdebstrap and the prefix step); the logic they exercise is the real one.
"""
import errno
import fcntl
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "wine"))
import container  # noqa: E402
import guest  # noqa: E402
import route  # noqa: E402

RELEASES = ("bookworm", "trixie")  # Debian 12 with Wine 8, Debian 13 with Wine 10
QEMU_I386 = ("enabled\ninterpreter /usr/libexec/qemu-binfmt/i386-binfmt-P\nflags: PF\noffset 0\n"
             "magic 7f454c4601010100000000000000000002000300\n"
             "mask fffffffffffefefcfffffffffffffffffeffffff\n")
QEMU_AARCH64 = ("enabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: PF\noffset 0\n"
                "magic 7f454c460201010000000000000000000200b700\n"
                "mask ffffffffffffff00fffffffffffffffffeffffff\n")


def processes(marker, program=b""):
    """Processes, but this one, whose command line names `marker` (a session
    folder) and whose program's name holds `program`: QEMU, or the keeper."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            cmdline = (proc / "cmdline").read_bytes()
            state = (proc / "stat").read_text().rsplit(") ", 1)[1][0]
        except (OSError, IndexError):
            continue
        if (proc.name.isdigit() and int(proc.name) != os.getpid() and state != "Z"
                and program in cmdline.split(b"\0")[0] and str(marker).encode() in cmdline):
            found.append(int(proc.name))
    return found


def proc_start(pid):
    return Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1].split()[19]


def guest_files(session):
    """What a guest leaves in its session folder while it lives."""
    return [p.name for p in (session / n for n in ("overlay.qcow2", "agent.sock", "state", "io")) if p.exists()]


def waited(predicate, seconds=30):
    """Whether `predicate` came true within `seconds`: what a stopping guest
    removes goes a moment after QEMU, and more slowly on a busy machine."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def booted_line(stream):
    """The line in which `up` or `run` says the guest booted, past the one
    that says its kernel panicked and gets another try."""
    line = stream.readline()
    return stream.readline() if line.endswith("; booting it once more\n") else line


def copy_for_another_user(folder):
    """scripts/wine/ copied into `folder`, opened to every user: the rows that
    run a script as another uid must not depend on the checkout being open to
    it (a clone in a mktemp folder is not)."""
    folder.chmod(0o755)
    shutil.copytree(ROOT / "scripts/wine", folder / "guest")
    return folder / "guest"


def route_cli(env=None, fsize=None, uid=None):
    """route.py as a program, under a file size limit (0: no room at all), as
    `uid` where given (root's rows only)."""
    def limits():
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        if uid is not None:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    with tempfile.TemporaryDirectory() as folder:
        scripts = copy_for_another_user(Path(folder)) if uid is not None else ROOT / "scripts/wine"
        return subprocess.run(["/usr/bin/python3", str(scripts / "route.py")], capture_output=True,
                              text=True, env=env, preexec_fn=limits, timeout=60)


def built_image(test, release):
    """The folder of the image image.sh built for `release`, or the test skipped."""
    image = subprocess.run([str(ROOT / "scripts/wine/image.sh"), "--cached", release], capture_output=True,
                           text=True).stdout.strip()
    if not image:
        test.skipTest(f"the {release} image is not built here (scripts/wine/image.sh {release})")
    return Path(image)


def stand_ins(folder, state, programs):
    """Writes each program of `programs` (name: shell body) to `folder`, with
    S naming the `state` folder."""
    folder.mkdir(exist_ok=True)
    for name, body in programs.items():
        (folder / name).write_text(f"#!/bin/sh\nS={state}\n{body}\n")
        (folder / name).chmod(0o755)


class Route(unittest.TestCase):
    def binfmt(self, status="enabled", **entries):
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder)
        (folder / "status").write_text(status + "\n")
        (folder / "register").write_text("")
        for name, text in entries.items():
            (folder / name).write_text(text)
        return str(folder)

    def test_rows(self):
        made, refused = (True, ""), (False, "no container can be made here (unshare: a stand-in)")
        rows = [
            # kernel runs i386, binfmt_misc entries and their status, qemu, container -> route
            ("kernel runs i386", True, {}, "enabled", True, made, "container"),
            ("kernel runs i386, no container here", True, {}, "enabled", True, refused, "guest"),
            ("no IA32 emulation", False, {}, "enabled", True, made, "guest"),
            ("the probe could not run", None, {}, "enabled", True, made, "guest"),
            ("qemu-user takes i386", True, {"qemu-i386": QEMU_I386}, "enabled", True, made, "guest"),
            ("qemu-user for i386, switched off", True,
             {"qemu-i386": QEMU_I386.replace("enabled", "disabled", 1)}, "enabled", True, made, "container"),
            ("binfmt_misc off as a whole", True, {"qemu-i386": QEMU_I386}, "disabled", True, made, "container"),
            ("qemu-user for arm64 only", True, {"qemu-aarch64": QEMU_AARCH64}, "enabled", True, made, "container"),
            ("no IA32 and no QEMU", False, {}, "enabled", False, made, "none"),
            ("qemu-user takes i386, no QEMU", True, {"qemu-i386": QEMU_I386}, "enabled", False, made, "none"),
            ("kernel runs i386 and a container, no QEMU to build the image", True, {}, "enabled", False, made,
             "none"),
        ]
        os.environ.pop("TOVU_WINE_ROUTE", None)
        for name, runs, entries, status, qemu, containers, expected in rows:
            with self.subTest(name):
                folder = self.binfmt(status, **entries)
                kwargs = dict(runs=lambda: (runs, "execve gave EACCES (Permission denied)"),
                              handler=lambda: route.i386_handler(folder), qemu=lambda: "/usr/bin/qemu-system-x86_64" if qemu else None,
                              containers=lambda: containers)
                way, why = route.route(**kwargs)
                self.assertEqual(way, expected, why)
                if "qemu-i386" in entries and expected != "container":
                    self.assertIn("i386-binfmt-P", why)
                if runs is None:
                    self.assertIn("could not run the i386 probe", why)
                    self.assertNotIn("ENOEXEC", why)
                if runs is False:  # what was seen, not a guess at why
                    self.assertIn("refused to run an i386 program (execve gave ENOEXEC)", why)
                if runs and containers is refused:  # which of the two failed, and how
                    self.assertIn("ran an i386 program, but no container can be made here (unshare: a stand-in)",
                                  why)
                # a test configured for the way this host takes runs; one configured for
                # a container, or for no way at all, says where that no longer holds (the
                # guest holds wherever QEMU is)
                self.assertIsNone(route.still_holds(expected, **kwargs))
                for other in {"container", "none"} - {expected}:
                    if other == "container" and runs and containers is made:
                        continue  # it holds; only QEMU, which builds the image, is missing
                    self.assertIsNotNone(route.still_holds(other, **kwargs), f"configured {other}")

    def test_a_forced_route_only_where_it_can_work(self):
        made, refused = (True, ""), (False, "no container can be made here (a stand-in)")
        rows = [
            # TOVU_WINE_ROUTE, kernel runs i386, container -> route, or the refusal's words
            ("guest", False, refused, "guest"),
            ("container", True, made, "container"),
            ("container", False, made, "TOVU_WINE_ROUTE=container cannot work here: this Linux kernel refused"),
            ("container", True, refused,
             "TOVU_WINE_ROUTE=container cannot work here: no container can be made here (a stand-in)"),
            ("native", True, made, "TOVU_WINE_ROUTE=native is no route: container or guest"),
        ]
        for forced, runs, containers, expected in rows:
            with self.subTest(f"{forced}, kernel runs i386: {runs}, container: {containers}"):
                os.environ["TOVU_WINE_ROUTE"] = forced
                self.addCleanup(os.environ.pop, "TOVU_WINE_ROUTE", None)
                kwargs = dict(runs=lambda: (runs, ""), handler=lambda: None,
                              qemu=lambda: "/usr/bin/qemu-system-x86_64", containers=lambda: containers)
                if expected in ("guest", "container"):
                    self.assertEqual(route.route(**kwargs)[0], expected)
                else:
                    with self.assertRaisesRegex(route.Undecided, re.escape(expected)):
                        route.route(**kwargs)

    def test_probe(self):
        """ENOEXEC means the kernel refuses the program; any other failure says
        nothing of the kernel, and says why instead."""
        script = b"#!/bin/sh\nexit 32\n"  # what any kernel runs
        rows = [
            # program, limit on file sizes, a kernel before 6.3 (no MFD_EXEC) -> verdict
            ("a program the kernel runs", script, None, False, (True, "")),
            ("one it refuses: ENOEXEC", b"\x7fELF not a program", None, False, (False, "")),
            ("one it cannot start", b"#!/no/such/shell\n", None, False,
             (None, "execve gave ENOENT (No such file or directory)")),
            ("no room for it at all", script, 0, False, (None, "cannot write it (File too large)")),
            ("room for a part of it", script, 8, False, (None, "cannot write it (written only in part)")),
            ("a kernel that knows no MFD_EXEC", script, None, True, (True, "")),
        ]
        create = os.memfd_create

        def before_6_3(name, flags):
            if flags & route.MFD_EXEC:
                raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
            return create(name, flags)
        for name, program, fsize, old_kernel, expected in rows:
            with self.subTest(name), mock.patch("os.memfd_create", before_6_3 if old_kernel else create):
                old = resource.getrlimit(resource.RLIMIT_FSIZE)
                if fsize is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, old[1]))
                try:
                    self.assertEqual(route.runs_i386(program), expected)
                finally:
                    resource.setrlimit(resource.RLIMIT_FSIZE, old)

    def test_one_line_never_a_traceback(self):
        """route.py as setup.sh and CMake run it: a line and a status, whatever
        the host lacks."""
        unforced = {k: v for k, v in os.environ.items() if k != "TOVU_WINE_ROUTE"}
        bare = {k: v for k, v in unforced.items() if k not in ("HOME", "XDG_CACHE_HOME")}
        nobody = 54321 if os.geteuid() == 0 else None  # a uid that the password file does not know
        rows = [
            # environment, file size limit -> status, first words
            ("no HOME, and no password entry", bare, None, 0, r"^(container|guest|none): "),
            ("no room to write the probe", unforced, 0, 0, r"^(guest|none): could not run the i386 probe: cannot write"),
        ]
        for name, env, fsize, status, said in rows:
            with self.subTest(name):
                result = route_cli(env=env, fsize=fsize, uid=nobody if env is bare else None)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
                self.assertRegex(result.stdout, said)
                if env is bare and nobody and fsize is None and route.runs_32_bit_natively()[0]:  # a user is told why
                    self.assertRegex(result.stdout, "^guest: .* ran an i386 program, but a container needs root")

    def test_configure_stops_where_the_route_cannot_be_told(self):
        """The windows preset, configured where route.py fails: CMake stops
        with route.py's line, instead of a route that comes out empty."""
        if not shutil.which("i686-w64-mingw32-g++"):
            self.skipTest("needs the mingw-w64 build (scripts/setup.sh build)")
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        configured = subprocess.run(["cmake", "--preset", "windows", "-B", build], cwd=ROOT, capture_output=True,
                                    text=True, timeout=300, env=dict(os.environ, TOVU_WINE_ROUTE="native"))
        self.assertNotEqual(configured.returncode, 0, configured.stdout)
        self.assertIn("route.py: TOVU_WINE_ROUTE=native is no route: container or guest", configured.stderr)


class Setup(unittest.TestCase):
    """setup.sh installs what running the images needs, adds no foreign
    architecture and installs no Wine here, waits for apt's lock, and says
    once, without removing it, how to remove the i386 architecture that an
    earlier setup added for Wine on this host."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        state, bin_dir = self.tmp / "state", self.tmp / "bin"
        state.mkdir()
        # dpkg, dpkg-query and apt-get over a few files: the foreign architectures,
        # the installed packages, and a log of apt-get's calls. $LOCKED: its first
        # so many calls find apt's lock held; $NOPASS: the user's sudo wants a
        # password that nobody types.
        stand_ins(bin_dir, state, {
            "dpkg": """case "$1" in
  --print-foreign-architectures) cat $S/arch ;;
  *) echo "dpkg $*" >>$S/apt.log ;;
esac""",
            "dpkg-query": "grep -qx \"$3\" $S/installed && echo 'install ok installed'",
            "apt-get": """echo "$*" >>$S/apt.log
if [ "$(grep -c . $S/apt.log)" -le "${LOCKED:-0}" ]; then
  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)'; exit 100
fi
case "$*" in *install*) echo "$*" | sed 's/.*--no-install-recommends //' | tr ' ' '\n' >>$S/installed ;; esac""",
            "sudo": """[ -z "$NOPASS" ] && exec "$@"
echo 'sudo: a terminal is required to read the password' >&2; exit 1""",
            "id": '[ "$1" = -u ] && [ -n "$NOPASS" ] && echo 1000 && exit 0; exec /usr/bin/id "$@"',
            "sleep": "exit 0",  # apt's lock is waited for at once
        })
        self.state = state
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", HOME=str(self.tmp / "home"),
                        TMPDIR=str(self.tmp))
        self.env.pop("XDG_CACHE_HOME", None)

    def setup(self, arch="", installed="", **env):
        (self.state / "arch").write_text(arch)
        (self.state / "installed").write_text(installed)
        (self.state / "apt.log").write_text("")
        result = subprocess.run(["bash", str(ROOT / "scripts" / "setup.sh"), "images"], capture_output=True,
                                text=True, env=dict(self.env, **env), timeout=60)
        return result, (self.state / "apt.log").read_text(), (self.state / "installed").read_text().split()

    def test_rows(self):
        said = "this machine has the i386 architecture, which an earlier setup added for Wine"
        rows = [
            # name, foreign architectures, installed, environment -> status, images' tools installed, i386 said
            ("a bare machine", "", "", {}, 0, True, False),
            ("apt's lock held a while: waited for", "", "", {"LOCKED": "3"}, 0, True, False),
            ("apt's lock held throughout", "", "", {"LOCKED": "1000"}, 1, False, False),
            ("sudo wants a password nobody types", "", "", {"NOPASS": "1"}, 1, False, False),
            ("i386 and Wine from an earlier setup", "i386\n", "wine32:i386\n", {}, 0, True, True),
            ("i386 for something else", "i386\n", "libc6:i386\n", {}, 0, True, False),
        ]
        for name, arch, installed, env, status, tools, i386 in rows:
            with self.subTest(name):
                shutil.rmtree(self.tmp / "home", ignore_errors=True)
                result, log, now = self.setup(arch, installed, **env)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual({"qemu-system-x86", "mmdebstrap"} <= set(now), tools, log)
                self.assertNotIn("wine", log)
                self.assertNotIn("dpkg ", log, "setup changed the machine's architectures")
                self.assertEqual(said in result.stdout, i386, result.stdout)
                if i386:  # once
                    self.assertNotIn(said, self.setup(arch, installed, **env)[0].stdout)


@unittest.skipUnless(os.geteuid() == 0, "image.sh builds as root")
class ImageCache(unittest.TestCase):
    """image.sh's cache: reused, built again when its inputs change, and never a
    half-built image."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        # whatever a failing row left mounted goes first, so that removing never enters it
        self.addCleanup(lambda: [subprocess.run(["umount", "-l", mount]) for mount in self.mounts()[::-1]])
        self.scripts = self.tmp / "scripts" / "wine"
        shutil.copytree(ROOT / "scripts" / "wine", self.scripts)
        (self.tmp / "tests" / "e2e").mkdir(parents=True)
        shutil.copy(ROOT / "tests" / "e2e" / "e2e.py", self.tmp / "tests" / "e2e")
        self.calls = self.tmp / "calls"
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        # mmdebstrap: a root file system with a kernel, an initrd and the init;
        # its call records the suite and the sources it was given. $FAKE_HANG
        # makes it stop half-way, with its chroot's proc mounted.
        (bin_dir / "mmdebstrap").write_text(f"""#!/bin/sh
while [ "${{2%/rootfs}}" = "$2" ]; do shift; done
root=$2
suite=$1
shift 2
echo "mmdebstrap $suite $*" >>{self.calls}
mkdir -p "$root/boot" "$root/sbin" "$root/var/lib/dpkg" "$root/proc"
echo kernel >"$root/boot/vmlinuz-6.1.0-1-amd64"
[ -n "$FAKE_HANG" ] && mount -t proc proc "$root/proc" && exec sleep 6007
echo initrd >"$root/boot/initrd.img-6.1.0-1-amd64"
: >"$root/var/lib/dpkg/status"
cp {self.scripts}/guest-init "$root/sbin/tovu-init"
""")
        (bin_dir / "mmdebstrap").chmod(0o755)
        (self.scripts / "guest.py").write_text(f"#!/bin/sh\necho prefixes >>{self.calls}\nexit ${{FAKE_PREFIXES:-0}}\n")
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TOVU_IMAGE_CACHE=str(self.tmp / "cache"))

    def build(self, *args, **env):
        start = time.monotonic()
        result = subprocess.run([str(self.scripts / "image.sh"), *args], env=dict(self.env, **env),
                                capture_output=True, text=True, timeout=120)
        return result, time.monotonic() - start

    def hung_build(self, **popen):
        """image.sh, once its stand-in mmdebstrap hangs half-way."""
        build = subprocess.Popen([str(self.scripts / "image.sh")], env=dict(self.env, FAKE_HANG="1"),
                                 stdout=subprocess.PIPE, **popen)
        self.assertTrue(waited(lambda: list((self.tmp / "cache").glob("*.partial/rootfs/boot/vmlinuz-*")), 60),
                        "the stand-in mmdebstrap did not start")
        return build

    def count(self):
        return self.calls.read_text().count("mmdebstrap") if self.calls.exists() else 0

    def images(self, release=None):
        return sorted(p.name for p in (self.tmp / "cache").iterdir() if p.is_dir() and (
            release is None or (p / "release").exists() and (p / "release").read_text().strip() == release))

    def mounts(self):
        return [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()
                if str(self.tmp / "cache") in line]

    def test_reused_then_built_again_when_its_inputs_change(self):
        """One recipe, one image a Debian release: each from the host's own
        mirror with that release's suites, reused, and built anew when an
        input changes, the two used last of each release kept."""
        mirror = subprocess.run(["apt-get", "indextargets", "--format", "$(RELEASE) $(REPO_URI)",
                                 "Created-By: Packages"], capture_output=True, text=True).stdout
        host = subprocess.run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"], capture_output=True,
                              text=True).stdout.strip()
        uri = next((line.split()[1] for line in mirror.splitlines() if line.split()[:1] == [host]), None)
        if uri is None:
            self.skipTest("this host's apt sources name no mirror for its own release")
        built = {}
        for release in RELEASES:
            with self.subTest(release):
                first, _ = self.build(*([release] if release != "bookworm" else []))
                self.assertEqual(first.returncode, 0, first.stderr)
                image = Path(first.stdout.strip())
                for name in ("vmlinuz", "initrd.img", "disk.img", "packages.txt", "ready"):
                    self.assertTrue((image / name).exists(), name)
                self.assertEqual((image / "release").read_text(), release + "\n")
                call = [c for c in self.calls.read_text().splitlines() if c.startswith("mmdebstrap")][-1]
                self.assertTrue(call.startswith(f"mmdebstrap {release} "), call)
                self.assertIn(f"deb {uri} {release} main", call)
                self.assertIn(f"deb {uri} {release}-updates main", call)
                self.assertNotIn("security", call)
                self.assertNotIn(image, built.values(), "two releases in one image")
                built[release] = image

                before = self.count()
                again, seconds = self.build(release)
                self.assertEqual((again.returncode, again.stdout), (0, first.stdout))
                self.assertIn("reusing", again.stderr)
                self.assertEqual(self.count(), before, "a cached image was built again")
                self.assertLess(seconds, 5)
                self.assertEqual(self.build("--cached", release)[0].stdout, first.stdout)

        def append(path, text):
            with path.open("a") as f:
                f.write(text)
        # each change asked of one release or both; the third build of each prunes its first
        for name, change, releases in [
                ("packages", lambda: append(self.scripts / "packages", "strace\n"), RELEASES[:1]),
                ("guest-init", lambda: append(self.scripts / "guest-init", "# changed\n"), RELEASES[1:]),
                ("prefix recipe", lambda: (self.tmp / "tests/e2e/e2e.py").write_text(
                    (ROOT / "tests/e2e/e2e.py").read_text().replace('"Managed", "/d", "N"', '"Managed", "/d", "Y"')),
                 RELEASES)]:
            change()
            for release in releases:
                with self.subTest(f"{release}, a changed {name}"):
                    before = self.count()
                    changed, _ = self.build(release)
                    self.assertEqual(changed.returncode, 0, changed.stderr)
                    self.assertNotEqual(Path(changed.stdout.strip()), built[release])
                    self.assertEqual(self.count(), before + 1, f"a changed {name} did not build a new image")
        for release in RELEASES:
            self.assertEqual(len(self.images(release)), 2, f"old {release} images are kept: {self.images()}")
        unknown, _ = self.build("sid")
        self.assertEqual(unknown.returncode, 2)
        self.assertEqual(unknown.stderr, "image: no recipe for Debian 'sid': bookworm (Wine 8) or "
                                         "trixie (Wine 10)\n")

    def test_half_built_image_is_not_taken(self):
        # Killed in mmdebstrap, with no chance to clean up.
        build = self.hung_build(stderr=subprocess.DEVNULL, start_new_session=True)
        os.killpg(build.pid, signal.SIGKILL)
        build.wait()
        self.assertEqual([p for p in self.images() if not p.endswith(".partial")], [])
        self.assertTrue(waited(lambda: not self.mounts()), f"a killed build left {self.mounts()}")
        # A prefix step that fails keeps nothing either.
        failed, _ = self.build(FAKE_PREFIXES="1")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("nothing is kept", failed.stderr)
        self.assertEqual(self.images(), [])
        done, _ = self.build()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("reusing", done.stderr)
        self.assertTrue((Path(done.stdout.strip()) / "ready").exists())

    def test_what_builds_cut_short_left_is_removed_unless_one_runs(self):
        """Left by an older build's killed mmdebstrap: a partial image of another
        key with its chroot's proc still mounted. One whose build still runs
        (it holds the key's lock) stays, and so does all that is not named as
        an image is, in a cache folder that TOVU_IMAGE_CACHE may have put
        among the user's own."""
        cache = self.tmp / "cache"
        left, running = cache / "0123456789abcdef.partial", cache / "fedcba9876543210.partial"
        others = [cache / "notes.partial", cache / "photos", cache / "0123456789abcdeg.partial"]
        for partial in (left, running, *others):
            (partial / "rootfs" / "proc").mkdir(parents=True)
            (partial / "rootfs" / "big").write_bytes(b"x" * 4096)
        (cache / "photos" / "ready").write_text("")
        if subprocess.run(["mount", "-t", "proc", "proc", str(left / "rootfs" / "proc")]).returncode:
            self.skipTest("cannot mount proc here")
        self.addCleanup(subprocess.run, ["umount", "-l", str(left / "rootfs" / "proc")], stderr=subprocess.DEVNULL)
        with open(cache / "fedcba9876543210.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            done, _ = self.build()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(left.exists())
        self.assertTrue((cache / "0123456789abcdef.lock").exists(), "a lock file unlinked: a build may hold it")
        self.assertTrue((running / "rootfs" / "big").exists())
        for other in others:
            self.assertTrue((other / "rootfs" / "big").exists(), f"{other.name} is not an image's")
        self.assertEqual(self.mounts(), [])
        self.assertTrue(Path("/proc/self").exists(), "the host's /proc")

    def test_a_sudo_that_wants_a_password_is_said_in_one_line(self):
        """A user's build with no terminal to ask on, as test.sh runs it in the
        background: one line that says what to run, at once."""
        bin_dir = self.tmp / "bin"
        stand_ins(bin_dir, self.tmp, {
            "id": '[ "$1" = -u ] && echo 1000 && exit 0; exec /usr/bin/id "$@"',
            "sudo": "echo 'sudo: a password is required' >&2; exit 1",
        })
        result, seconds = self.build()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"^image: building it needs sudo, which wants a password here: "
                                        r"run `sudo -v` in a terminal, then this again\n$")
        self.assertLess(seconds, 10)
        self.assertEqual(self.count(), 0)

    def test_a_killed_build_holds_nothing_of_its_callers(self):
        """image.sh killed alone, its mmdebstrap gone too: nothing of it holds
        the caller's pipe or the key's lock, so later builds do not wait for
        ever."""
        build = self.hung_build(stderr=subprocess.PIPE)
        time.sleep(1)  # the ticker is up
        build.kill()
        build.wait()
        for pid in processes("6007", b"sleep"):  # the stand-in mmdebstrap, hung
            os.kill(pid, signal.SIGKILL)
        closed = subprocess.run(["timeout", "10", "cat"], stdin=build.stderr, capture_output=True)
        build.stdout.close()
        build.stderr.close()
        self.assertNotEqual(closed.returncode, 124, "something of the killed build holds its caller's pipe")
        lock = next((self.tmp / "cache").glob("*.lock"))
        self.assertTrue(waited(lambda: not subprocess.run(["flock", "-n", str(lock), "true"]).returncode, 10),
                        f"something of the killed build holds {lock.name}")

    def test_too_little_disk_is_said_before_anything_starts(self):
        small = self.tmp / "small"
        small.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(small)]).returncode:
            self.skipTest("cannot mount a small tmpfs here")
        self.addCleanup(subprocess.run, ["umount", str(small)])
        result, seconds = self.build(TOVU_IMAGE_CACHE=str(small))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.strip(), r"^image: needs \d+ GiB free in .*, has 0 GiB$")
        self.assertEqual(self.count(), 0)
        if shutil.which("qemu-system-x86_64"):  # and a run's overlay, before the image is even looked for
            up = subprocess.run([sys.executable, str(ROOT / "scripts/wine/guest.py"), "up", "--session",
                                 str(small / "session")], capture_output=True, text=True, timeout=30)
            self.assertEqual(up.returncode, 1)
            self.assertRegex(up.stderr.strip(), r"^guest: needs \d+ GiB free in .*, has 0 GiB$")


class Sessions(unittest.TestCase):
    """A guest belongs to the run that brought it up, and what a session
    folder says is trusted only as far as the processes it names are still
    the ones that started then. The guest here is a stand-in: a keeper that
    holds the session's lock and a QEMU, both sleeping."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        self.session = self.tmp / "session"
        self.session.mkdir()

    def guest(self, *args, scripts=ROOT / "scripts/wine", **kwargs):
        return subprocess.run(["/usr/bin/python3", str(scripts / "guest.py"), args[0], "--session",
                               str(self.session), *args[1:]], capture_output=True, text=True, timeout=60, **kwargs)

    def sleeper(self, *command):
        proc = subprocess.Popen(list(command) or ["sleep", "600"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def stand_in_guest(self):
        """(owner, keeper, qemu), each a process that runs until killed."""
        owner, qemu = self.sleeper(), self.sleeper()
        keeper = self.sleeper("/usr/bin/python3", "-c", "import fcntl, sys, time\n"
                              f"lock = open('{self.session}/lock', 'w'); fcntl.flock(lock, fcntl.LOCK_EX)\n"
                              "print(flush=True); time.sleep(600)")
        self.assertTrue(waited(lambda: subprocess.run(["flock", "-n", str(self.session / "lock"), "true"])
                               .returncode != 0, 10), "the stand-in keeper did not take the lock")
        (self.session / "state").write_text(json.dumps({p: [proc.pid, proc_start(proc.pid)] for p, proc in
                                                        (("owner", owner), ("keeper", keeper), ("qemu", qemu))}))
        (self.session / "agent.sock").write_text("")
        return owner, keeper, qemu

    def test_a_pid_that_now_belongs_to_another_process_is_left_alone(self):
        stranger = self.sleeper()
        (self.session / "state").write_text(json.dumps({"keeper": [stranger.pid, "1"], "qemu": [stranger.pid, "1"],
                                                        "owner": [stranger.pid, "1"]}))  # started at other times
        down = self.guest("down")
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertIsNone(stranger.poll(), "down killed a process that is not the guest's")
        self.assertFalse((self.session / "state").exists())

    def test_another_run_beside_a_live_guest_stops_nothing(self):
        rows = [
            # what another run does -> its status, its line
            (["down"], 1, r"^guest: the guest of .* belongs to another run \(pid \d+: sleep 600\); left running "
                          r"\(`guest\.py down --force --session .*` stops it anyway\)\n$"),
            (["exec", "--", "true"], 1, r"^guest: the guest of .* belongs to another run \(pid \d+: sleep 600\)\n$"),
            (["run", "--", "true"], -signal.SIGTERM, r"^guest: another run \(pid \d+: sleep 600\) is using the guest "
                                                      r"of .*; waiting for it to end\n$"),
            (["up"], -signal.SIGTERM, r"^guest: another run \(pid \d+: sleep 600\) is using the guest of .*; "
                                      r"waiting for it to end\n$"),
        ]
        owner, keeper, qemu = self.stand_in_guest()
        for args, status, said in rows:
            with self.subTest(" ".join(args)):
                other = subprocess.Popen(["/usr/bin/python3", str(ROOT / "scripts/wine/guest.py"), args[0], "--session",
                                          str(self.session), *args[1:]], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
                self.addCleanup(other.kill)
                first = ""
                if status == -signal.SIGTERM:  # it waits its turn, and says so; stopped while it does
                    first = other.stdout.readline()
                    other.terminate()
                    status = 128 + signal.SIGTERM
                out = first + other.communicate(timeout=30)[0]
                self.assertEqual(other.returncode, status, out)
                self.assertRegex(out, said)
                for name, proc in (("its keeper", keeper), ("its QEMU", qemu)):
                    self.assertIsNone(proc.poll(), f"another run's {args[0]} stopped {name}")
                self.assertEqual(guest_files(self.session), ["agent.sock", "state"])
        with self.subTest("down by its owner"):
            down = self.guest("down", "--owner", str(owner.pid))
            self.assertEqual((down.returncode, down.stdout), (0, "guest: down\n"), down.stderr)
            self.assertEqual((keeper.wait(timeout=10), qemu.wait(timeout=10)), (-signal.SIGTERM, -signal.SIGKILL))

    def test_a_stop_leaves_the_next_runs_guest_alone(self):
        """A waiting `up` takes the folder the moment the keeper lets go, and
        writes its own state: the `down` that stopped the first keeper kills
        the QEMU it read before, not the one named now."""
        owner, qemu, next_qemu = self.sleeper(), self.sleeper(), self.sleeper()
        next_state = json.dumps({p: [proc.pid, proc_start(proc.pid)] for p, proc in
                                 (("owner", self.sleeper()), ("keeper", self.sleeper()), ("qemu", next_qemu))})
        keeper = self.sleeper("/usr/bin/python3", "-c", "import signal, sys, time\n"
                              "def next_run(*_):\n"
                              f"    open('{self.session}/state', 'w').write('{next_state}')\n"
                              "    sys.exit(0)\n"
                              "signal.signal(signal.SIGTERM, next_run)\ntime.sleep(600)")
        (self.session / "state").write_text(json.dumps({p: [proc.pid, proc_start(proc.pid)] for p, proc in
                                                        (("owner", owner), ("keeper", keeper), ("qemu", qemu))}))
        time.sleep(0.5)  # the stand-in keeper's handler is set
        down = self.guest("down", "--owner", str(owner.pid))
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual((keeper.wait(timeout=10), qemu.wait(timeout=10)), (0, -signal.SIGKILL))
        self.assertIsNone(next_qemu.poll(), "the next run's QEMU was killed")

    def test_down_by_another_where_it_may(self):
        for how in ("--force", "its owner a zombie"):
            with self.subTest(how):
                owner, keeper, qemu = self.stand_in_guest()
                if how != "--force":
                    owner.kill()
                    self.assertTrue(waited(lambda: guest.proc_stat(owner.pid)[0] == "Z", 10))
                down = self.guest("down", *([how] if how == "--force" else []))
                self.assertEqual(down.returncode, 0, down.stderr)
                self.assertEqual((keeper.wait(timeout=10), qemu.wait(timeout=10)), (-signal.SIGTERM, -signal.SIGKILL))
                self.assertEqual(guest_files(self.session), [])

    @unittest.skipUnless(os.geteuid() == 0, "a keeper that cannot be stopped: root's, stopped by another user")
    def test_a_stop_that_leaves_something_alive_fails(self):
        owner, keeper, qemu = self.stand_in_guest()
        scripts = copy_for_another_user(self.tmp)
        for path in (self.tmp, self.session):
            path.chmod(0o777)
        down = self.guest("down", "--force", scripts=scripts,
                          preexec_fn=lambda: (os.setgroups([]), os.setgid(54321), os.setuid(54321)))
        self.assertEqual(down.returncode, 1, down.stdout)
        self.assertRegex(down.stderr, r"^guest: the guest of .* did not stop: its keeper \(pid \d+: .*\) and QEMU "
                                      r"\(pid \d+: sleep 600\) still run; what names them stays in .*/state\n$")
        self.assertEqual(guest_files(self.session), ["agent.sock", "state"])

    def test_one_line_where_there_is_no_guest_or_no_image(self):
        exec_ = self.guest("exec", "--", "true")
        self.assertEqual(exec_.returncode, 1)
        self.assertRegex(exec_.stderr, r"^guest: no guest is up for .*\n$")
        if shutil.which("qemu-system-x86_64"):  # `up` finds no image, and builds none
            up = self.guest("up", env=dict(os.environ, TOVU_IMAGE_CACHE=str(self.tmp / "cache")))
            self.assertEqual(up.returncode, 1)
            self.assertRegex(up.stderr, r"^guest: no bookworm image is built for this checkout; build it "
                                        r"with scripts/wine/image\.sh bookworm .*\n$")
            self.assertFalse((self.tmp / "cache").exists())
            self.assertEqual(guest_files(self.session), [])


@unittest.skipUnless(shutil.which("qemu-system-x86_64"), "needs qemu-system-x86_64")
class BadDays(unittest.TestCase):
    """A guest that does not boot in time, that dies, hangs or is stopped, or
    whose keeper is killed; a guest that tries to steer the host, and a
    command interrupted: a failure with the console's tail, the host as it
    was, and no QEMU, keeper or overlay left."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        self.session = self.tmp / "session"
        self.env = dict(os.environ, TMPDIR=str(self.tmp))
        self.owner = None

    def guest(self, *args, image=None, **kwargs):
        image_args = ["--image", str(image)] if image else []
        owner = ["--owner", str(self.owner.pid)] if self.owner and args[0] in ("exec", "down") else []
        return subprocess.Popen([sys.executable, str(ROOT / "scripts/wine/guest.py"), args[0], "--session",
                                 str(self.session), *image_args, *owner, *args[1:]], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=self.env, **kwargs)

    def up(self, image, *shares):
        """`up` from a shell that stays, as CTest does; returns that shell, the
        owner of the guest, whose pid later commands give."""
        shares = shares or ("--share", str(self.tmp))
        owner = subprocess.Popen(["sh", "-c", f"{sys.executable} {ROOT}/scripts/wine/guest.py up --session "
                                  f"{self.session} --image {image} {' '.join(shares)}; exec sleep 600"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=self.env)
        self.addCleanup(owner.stdout.close)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        self.assertIn("booted", booted_line(owner.stdout))
        # the owner as later runs name it: the shell once it became `sleep 600`
        self.assertTrue(waited(lambda: Path(f"/proc/{owner.pid}/cmdline").read_bytes().startswith(b"sleep")),
                        "the owner's shell did not go on to sleep")
        self.owner = owner
        return owner

    def exec(self, *command, timeout=120):
        run = self.guest("exec", "--cwd", "/", "--", *command)
        out, _ = run.communicate(timeout=timeout)
        return run.returncode, out

    def down(self):
        down = self.guest("down")
        self.assertEqual((down.communicate(timeout=60)[0], down.returncode), ("guest: down\n", 0))
        self.assertNothingLeft()

    def assertNothingLeft(self):
        left = {
            "a QEMU process": lambda: processes(self.session, b"qemu-system"),
            "the keeper": lambda: processes(self.session, b"python"),
            "what a guest keeps in its session": lambda: guest_files(self.session),
        }
        for what, found in left.items():
            self.assertTrue(waited(lambda: not found()), f"{what} was left: {found()}")

    def real_image(self, release="bookworm"):
        return str(built_image(self, release))

    def test_a_kernel_that_does_not_boot(self):
        """Not a kernel fails at once; a kernel that panics is booted once
        more (the emulation's own rare panics pass that way), then fails."""
        rows = [
            # kernel -> how it ends, times booted, seconds at most
            ("not a kernel", lambda: b"not a kernel" * 100, "the guest ended while it booted", 1, 30),
            ("a kernel that panics: no root file system", lambda: (Path(self.real_image()) / "vmlinuz").read_bytes(),
             "the guest's kernel panicked while it booted", 2, 90),
        ]
        for name, kernel, said, boots, seconds in rows:
            with self.subTest(name):
                image = self.tmp / "image"
                image.mkdir(exist_ok=True)
                (image / "vmlinuz").write_bytes(kernel())
                (image / "initrd.img").write_bytes(b"")  # no driver for its disk, so no root
                subprocess.run(["truncate", "-s", "64M", str(image / "disk.img")], check=True)
                start = time.monotonic()
                up = self.guest("up", "--share", str(self.tmp), image=image)
                out, _ = up.communicate(timeout=seconds + 30)
                self.assertEqual(up.returncode, 1, out)
                said_lines = [line for line in out.splitlines() if line.startswith("guest: ")]
                self.assertEqual([line.endswith("; booting it once more") for line in said_lines],
                                 [True] * (boots - 1) + [False], out)
                self.assertEqual(said_lines[-1], f"guest: {said}", out)
                self.assertIn("the guest's console, last lines", out)
                self.assertLess(time.monotonic() - start, seconds)
                self.assertNothingLeft()

    def test_a_boot_past_its_limit(self):
        start = time.monotonic()
        up = self.guest("up", "--share", str(self.tmp), "--boot-seconds", "2", image=self.real_image())
        out, _ = up.communicate(timeout=90)
        self.assertEqual(up.returncode, 1, out)
        self.assertIn("the guest did not answer within 2 s of its start", out)
        self.assertIn("the guest's console, last lines", out)
        self.assertLess(time.monotonic() - start, 45)
        self.assertNothingLeft()

    def test_a_guest_that_dies_under_a_command(self):
        image = self.real_image()
        run = self.guest("run", "--share", str(self.tmp), "--cwd", str(self.tmp), "--timeout", "120", "--", "sh", "-c",
                         "echo before; echo c >/proc/sysrq-trigger; sleep 60", image=image)
        out, _ = run.communicate(timeout=240)
        self.assertEqual(run.returncode, 1, out)
        self.assertIn("before", out)
        self.assertIn("the guest ended while the command ran", out)
        self.assertIn("Kernel panic", out, "no console tail")
        self.assertNothingLeft()

    def test_a_command_past_its_limit_stops_the_guest(self):
        self.up(self.real_image("trixie"))  # the other rows boot Debian 12's guest; this one, 13's with its Wine
        self.assertRegex(self.exec("wine", "--version")[1], r"^wine-10\.")
        start = time.monotonic()
        exec_ = self.guest("exec", "--cwd", str(self.tmp), "--timeout", "3", "--", "sleep", "60")
        out, _ = exec_.communicate(timeout=90)
        self.assertEqual(exec_.returncode, 124, out)
        self.assertLess(time.monotonic() - start, 60)
        self.assertNothingLeft()
        again = self.guest("exec", "--", "true")
        again.communicate(timeout=30)
        self.assertEqual(again.returncode, 1, "a command ran in a stopped guest")

    def test_a_killed_keeper_is_cleared_by_the_next_up(self):
        image = self.real_image()
        first = self.up(image)
        keeper = json.loads((self.session / "state").read_text())["keeper"][0]
        os.kill(keeper, signal.SIGKILL)  # the OOM killer, or CTest at a timeout
        self.assertTrue(waited(lambda: not processes(self.session, b"qemu-system")), "QEMU outlived its keeper")
        first.kill()
        self.up(image)
        self.down()

    def test_stopped_by_a_signal_or_with_its_owner(self):
        image = self.real_image()
        for how in ("TERM", "HUP", "INT", "owner", "INT while it boots"):
            with self.subTest(how):
                if how == "owner":  # `up` from a shell that then goes away, as CTest does when interrupted
                    proc = self.up(image)
                elif how == "INT while it boots":
                    proc = self.guest("up", "--share", str(self.tmp), image=image)
                    self.addCleanup(proc.kill)
                    self.assertTrue(waited(lambda: processes(self.session, b"qemu-system")), "QEMU did not start")
                    how = "INT"
                else:
                    # as a background job starts it: INT and HUP ignored, yet sent on purpose here
                    proc = self.guest("run", "--share", str(self.tmp), "--", "sleep", "600", image=image,
                                      preexec_fn=lambda: [signal.signal(s, signal.SIG_IGN) for s in
                                                          (signal.SIGINT, signal.SIGHUP)])
                    self.addCleanup(proc.kill)  # a run that ignored its signal must not hold the next row's lock
                    self.assertIn("booted", booted_line(proc.stdout))
                self.assertTrue(processes(self.session, b"qemu-system"))
                proc.kill() if how == "owner" else proc.send_signal(getattr(signal, f"SIG{how}"))
                proc.wait(timeout=60)
                proc.stdout.close()
                if how != "owner":
                    self.assertEqual(proc.returncode, 128 + getattr(signal, f"SIG{how}"))
                self.assertNothingLeft()


    def test_what_the_guest_writes_does_not_steer_the_host(self):
        """Root in the guest writes what it likes where it can: the io folder
        and the folders given to it to write. It names a folder of the host's
        where the agent's socket once was, plants links where the host keeps
        its logs and counters, makes its own output a link to a host file, and
        makes a device. The host shows, follows and deletes none of it."""
        victim = self.tmp / "victim"
        victim.mkdir()
        secret = victim / "secret"
        secret.write_text("the host's own\n")
        logs = self.tmp / "logs"
        self.up(self.real_image(), "--share", str(self.tmp), "--write", str(logs))
        status, out = self.exec("sh", "-c", f"""set -e
io=$(dirname "$OUT")
echo {victim}/agent.sock >"$io/agent"
for name in console.log keeper.log supervisor.log exec.seq exec-2.log state lock overlay.qcow2; do
  ln -sf {secret} "$io/$name"
done
ln -s {secret} {logs}/link
mknod {logs}/disk b 254 0 || true
echo ordinary >{logs}/ordinary
ln -sf {secret} "$OUT"
""")
        self.assertEqual(status, 0, out)
        self.assertNotIn("the host's own", out, "the host showed a file through a link the guest made")
        self.assertEqual(self.exec("echo", "next"), (0, "next\n"))
        self.assertFalse((logs / "link").is_symlink(), "a link of the guest's is one on the host")
        self.assertFalse((logs / "disk").is_block_device(), "a device of the guest's is one on the host")
        self.assertEqual((logs / "ordinary").read_text(), "ordinary\n")
        self.down()
        self.assertEqual(secret.read_text(), "the host's own\n")
        self.assertEqual(sorted(p.name for p in victim.iterdir()), ["secret"])

    def test_an_interrupted_command_is_ended_in_the_guest(self):
        """As CTest, or Ctrl-C, ends an exec: its command and what it started
        are gone from the guest, which goes on for the next command."""
        self.up(self.real_image())
        gone = ["sh", "-c", "! grep -qs 'sleep.600[7]' /proc/[0-9]*/cmdline"]  # the pattern never matches itself
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                run = self.guest("exec", "--cwd", "/", "--", "sh", "-c", "sleep 6007 & echo started; wait")
                self.addCleanup(run.kill)
                self.assertEqual(run.stdout.readline(), "started\n")
                run.send_signal(sig)
                self.assertEqual(run.wait(timeout=60), 128 + sig, run.stdout.read())
                run.stdout.close()
                self.assertEqual(self.exec(*gone), (0, ""), "the command lives on in the guest")


def image_print(disk):
    """What shows a write to an image: its size, its time and a checksum of
    its first and last MiB (ext4's superblock and its tail)."""
    st = disk.stat()
    with open(disk, "rb") as f:
        head = f.read(1 << 20)
        f.seek(max(0, st.st_size - (1 << 20)))
        tail = f.read()
    return st.st_size, st.st_mtime_ns, hashlib.sha256(head + tail).hexdigest()


def loop_devices(disk):
    return subprocess.run(["losetup", "-n", "-O", "NAME", "-j", str(disk)], capture_output=True,
                          text=True).stdout.split()


class Containers(unittest.TestCase):
    """A container over each release's image: its Wine, the host's folders at
    their own paths, two runs side by side, and whatever ends a run, a kill
    of the runner included, leaves no process, mount, loop device or upper
    layer, and the image as it was."""

    def setUp(self):
        works, why = container.probe()
        if not works:
            self.skipTest(why)
        self.tmp = Path(tempfile.mkdtemp())  # 0700, as a clone in a mktemp folder is
        self.addCleanup(shutil.rmtree, self.tmp)
        self.env = dict(os.environ, TMPDIR=str(self.tmp))  # where its runs put their stage folders

    def disk(self, release="bookworm"):
        return built_image(self, release) / "disk.img"

    def run_in(self, *command, release="bookworm", args=()):
        return subprocess.Popen([sys.executable, str(ROOT / "scripts/wine/container.py"), "run", "--release",
                                 release, *args, "--", *command], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=self.env)

    def assertNothingLeft(self, disk, marker):
        # what a failing row leaves goes with it: unshare, and by --kill-child the rest
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in processes(self.tmp) + processes(marker)])
        left = {
            "a process of the run": lambda: processes(marker) + processes(self.tmp),
            "a loop device of the image": lambda: loop_devices(disk),
            "a mount of the run": lambda: [m for m in Path("/proc/self/mounts").read_text().splitlines()
                                           if str(self.tmp) in m],
            "a stage folder": lambda: list(self.tmp.glob(container.STAGE_PREFIX + "*")),
        }
        for what, found in left.items():
            self.assertTrue(waited(lambda: not found(), 10), f"{what} was left: {found()}")

    def test_each_release_runs_its_wine_and_leaves_its_image_as_it_was(self):
        for release, debian, wine in zip(RELEASES, ("12.", "13."), ("wine-8.", "wine-10.")):
            with self.subTest(release):
                disk = self.disk(release)
                before = image_print(disk)
                # Wine's 64-bit loader, not `wine`, which takes the 32-bit one: a kernel that refuses
                # i386 programs still makes containers, and runs this row
                run = self.run_in("sh", "-c", "cat /etc/debian_version; /usr/lib/wine/wine64 --version; "
                                  "rm -rf /var/lib/tovu-e2e /usr/share && echo written >/etc/written", release=release)
                out, _ = run.communicate(timeout=120)
                self.assertEqual(run.returncode, 0, out)
                self.assertTrue(out.startswith(debian), out)
                self.assertIn(f"\n{wine}", out)
                self.assertEqual(image_print(disk), before, "the run wrote to the image")
                self.assertNothingLeft(disk, "rm -rf /var/lib/tovu-e2e")

    def test_the_hosts_folders_at_their_own_paths(self):
        """Under a 0700 folder in /tmp, as CI's clone is: a share is read and
        never written, a log folder's files belong to the user who ran it,
        and /tmp itself is the container's own."""
        self.disk()  # the image, or a skip as in the other rows
        share, logs = self.tmp / "clone", self.tmp / "clone" / "build" / "logs"
        share.mkdir()
        (share / "source.txt").write_text("from the host\n")
        (Path(tempfile.gettempdir()) / f"hosts-own-{os.getpid()}").write_text("")
        self.addCleanup((Path(tempfile.gettempdir()) / f"hosts-own-{os.getpid()}").unlink)
        run = self.run_in("sh", "-c", f"cat source.txt; ! touch new.txt 2>/dev/null && echo read-only; "
                          f"ls /tmp/hosts-own-{os.getpid()} 2>/dev/null || echo private; "
                          f"echo log >{logs}/written.txt",
                          args=["--share", str(share), "--write", str(logs), "--cwd", str(share)])
        out, _ = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out), (0, "from the host\nread-only\nprivate\n"))
        self.assertEqual((logs / "written.txt").read_text(), "log\n")
        self.assertEqual((logs / "written.txt").stat().st_uid, os.geteuid())
        self.assertFalse((share / "new.txt").exists())
        # a share that is not there is said in one line, and not made
        missing = self.run_in("true", args=["--share", str(share / "missing")])
        self.assertEqual(missing.communicate(timeout=60), (f"container: no such folder to share: {share}/missing\n",
                                                           None))
        self.assertEqual(missing.returncode, 1)
        self.assertFalse((share / "missing").exists())

    def test_two_runs_side_by_side(self):
        """Each has its own upper layer, /tmp and processes."""
        disk = self.disk()
        script = ("echo $1 >/etc/mine && echo $1 >/tmp/mine && sleep 2 && "
                  "[ $(cat /etc/mine /tmp/mine | sort -u) = $1 ] && [ $(ls /proc | grep -c '^[0-9]') -lt 6 ]")
        runs = [self.run_in("sh", "-c", script, "sh", name) for name in ("one", "two")]
        for run in runs:
            out, _ = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 0, out)
        self.assertNothingLeft(disk, "/etc/mine")

    def test_whatever_ends_a_run_leaves_nothing(self):
        disk = self.disk()
        marker = f"sleep 600.{os.getpid()}"
        rows = [
            # how it ends, runner's arguments, the signal sent to the runner -> its status
            ("its end", [], "exit 7", None, 7),
            ("its time limit", ["--timeout", "3"], marker, None, 124),
            ("INT", [], marker, signal.SIGINT, 128 + signal.SIGINT),
            ("TERM", [], marker, signal.SIGTERM, 128 + signal.SIGTERM),
            ("HUP", [], marker, signal.SIGHUP, 128 + signal.SIGHUP),
            ("a kill", [], marker, signal.SIGKILL, -signal.SIGKILL),
        ]
        for how, args, command, sig, status in rows:
            with self.subTest(how):
                run = self.run_in("sh", "-c", f"echo up; {command}", args=args)
                self.addCleanup(run.kill)
                self.assertEqual(run.stdout.readline(), "up\n")
                if sig:
                    self.assertTrue(waited(lambda: processes(marker)), "the command did not start")
                    run.send_signal(sig)
                # not read: a container that outlives its runner would hold the pipe open
                self.assertEqual(run.wait(timeout=60), status, how)
                run.stdout.close()
                if how == "a kill":  # its empty stage folder stays, for the next run to remove
                    self.assertEqual(self.run_in("true").communicate(timeout=60), ("", None))
                self.assertNothingLeft(disk, marker)


if __name__ == "__main__":
    unittest.main()
