# SPDX-License-Identifier: MIT
"""The http-auth-passwd tool: each command, the password prompt on a
pseudo-terminal, passwords from standard input, and the exit code of each
failure.

Runs inside the sandbox (CTest starts it through http-auth-sandbox), so
/etc/httpd/digest_auth_passwd is the test's own. Environment:
HTTP_AUTH_PASSWD (the tool), DEFAULT_ROOT_PASSWORD (the build's initial
password of root), DOCS (files that may hold the documented exit codes).
"""

import concurrent.futures
import hashlib
import ctypes
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

import harness

DIGEST_PATH = harness.DIGEST_PATH  # the build's path
DIGEST_DIR = os.path.dirname(DIGEST_PATH)
DEFAULT_REALM = "http-auth.local"
TIMEOUT = 30

# Exit codes of the tool (its --help lists them).
OK, MISMATCH, USAGE, INPUT, BAD_USER, BAD_PASSWORD, EXISTS, NO_SUCH_USER, NO_FILE, FILE_ERROR = (
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9)


def tool():
    return os.environ["HTTP_AUTH_PASSWD"]


def old_digest_line(user, password, realm=DEFAULT_REALM):
    """user:realm:HA1 with HA1 = MD5(user:realm:password), RFC 2617 3.2.2.2:
    a line in the three-field form."""
    return harness.digest_line(user, realm, password, "latin-1")


def sha256_line(user, password, realm=DEFAULT_REALM):
    """user:realm:SHA256-HA1, the second line of a user in the form of
    other servers (lighttpd), RFC 7616 section 3.4.2."""
    sha = hashlib.sha256(f"{user}:{realm}:{password}".encode("latin-1")).hexdigest()
    return f"{user}:{realm}:{sha}\n"


def digest_line(user, password, realm=DEFAULT_REALM):
    """The line of an add or change: user:realm:MD5-HA1:SHA256-HA1, the
    fourth field SHA-256(user:realm:password) (RFC 7616)."""
    sha = hashlib.sha256(f"{user}:{realm}:{password}".encode("latin-1")).hexdigest()
    return old_digest_line(user, password, realm)[:-1] + f":{sha}\n"


def run(*args, stdin="", env=None):
    """Runs the tool with stdin as its standard input (a pipe)."""
    full_env = dict(os.environ)
    full_env.pop("realm", None)
    full_env.update(env or {})
    return subprocess.run([tool(), *args], input=stdin.encode("latin-1"), capture_output=True,
                          timeout=TIMEOUT, env=full_env, check=False)


def read_digest_file():
    with open(DIGEST_PATH, encoding="latin-1") as f:
        return f.read()


def write_digest_file(text):
    os.makedirs(DIGEST_DIR, exist_ok=True)
    fd = os.open(DIGEST_PATH, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="latin-1") as f:
        f.write(text)


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        harness.require_sandbox("this test writes /etc: run it through http-auth-sandbox")
        shutil.rmtree(DIGEST_DIR, ignore_errors=True)

    def assertFails(self, done, code, message):
        """The tool exited with code, told message on standard error and
        nothing on standard output."""
        err = done.stderr.decode("latin-1")
        self.assertEqual(done.returncode, code, err)
        self.assertIn(message, err)
        self.assertEqual(done.stdout, b"")

    def assertDone(self, done):
        self.assertEqual(done.returncode, OK, done.stderr.decode("latin-1"))
        return done.stdout.decode("latin-1")


class Create(ToolTestCase):
    def test_missing_file_gets_root(self):
        done = run("create")
        out = self.assertDone(done)
        root_password = os.environ["DEFAULT_ROOT_PASSWORD"]
        self.assertEqual(read_digest_file(), digest_line("root", root_password))
        self.assertEqual(os.stat(DIGEST_PATH).st_mode & 0o777, 0o600)
        self.assertIn("change root", out)

    def test_realm_from_option_and_environment(self):
        root_password = os.environ["DEFAULT_ROOT_PASSWORD"]
        self.assertDone(run("--realm", "device.example", "create"))
        self.assertEqual(read_digest_file(), digest_line("root", root_password, "device.example"))
        os.remove(DIGEST_PATH)
        self.assertDone(run("create", env={"realm": "env.example"}))
        self.assertEqual(read_digest_file(), digest_line("root", root_password, "env.example"))

    def test_empty_file_gets_root(self):
        write_digest_file("")
        self.assertDone(run("create"))
        self.assertEqual(read_digest_file(),
                         digest_line("root", os.environ["DEFAULT_ROOT_PASSWORD"]))

    def test_file_with_content_is_left_alone(self):
        for content in (digest_line("alice", "secret"), "not a digest line\n"):
            with self.subTest(content=content):
                write_digest_file(content)
                out = self.assertDone(run("create"))
                self.assertIn("nothing changed", out)
                self.assertEqual(read_digest_file(), content)


class Maintenance(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.initial = digest_line("root", "rootpw") + digest_line("alice", "secret12")
        write_digest_file(self.initial)

    def test_add_from_standard_input(self):
        # A last line without its newline counts too.
        for user, stdin in (("bob", "builder\n"), ("carol", "12345678"), ("A_9", "x")):
            with self.subTest(user=user):
                out = self.assertDone(run("add", user, stdin=stdin))
                self.assertIn(f"Added user {user}", out)
        self.assertEqual(read_digest_file(),
                         self.initial + digest_line("bob", "builder") +
                         digest_line("carol", "12345678") + digest_line("A_9", "x"))

    def test_add_with_realm(self):
        self.assertDone(run("--realm", "other.example", "add", "bob", stdin="builder\n"))
        self.assertEqual(read_digest_file(),
                         self.initial + digest_line("bob", "builder", "other.example"))

    def test_change(self):
        out = self.assertDone(run("change", "alice", stdin="newpass\n"))
        self.assertIn("Changed the password of alice", out)
        self.assertEqual(read_digest_file(),
                         digest_line("root", "rootpw") + digest_line("alice", "newpass"))
        # A user who is missing is added.
        out = self.assertDone(run("change", "dave", stdin="davepw\n"))
        self.assertIn("Added user dave", out)
        self.assertTrue(read_digest_file().endswith(digest_line("dave", "davepw")))

    def test_delete(self):
        out = self.assertDone(run("delete", "root"))
        self.assertIn("Deleted user root", out)
        self.assertEqual(read_digest_file(), digest_line("alice", "secret12"))

    def test_list_shows_names_only(self):
        write_digest_file(self.initial + old_digest_line("bob", "pw", "other.example"))
        out = self.assertDone(run("list"))
        self.assertEqual(out, "root\nalice\nbob\n")
        # The long form adds the realm and the algorithms each line serves.
        out = self.assertDone(run("list", "--long"))
        self.assertEqual(out, f"root\t{DEFAULT_REALM}\tMD5,SHA-256\n"
                              f"alice\t{DEFAULT_REALM}\tMD5,SHA-256\n"
                              "bob\tother.example\tMD5\n")
        self.assertNotRegex(out, "[0-9a-f]{32}")
        out = self.assertDone(run("list", "-l"))
        self.assertIn("bob\tother.example\tMD5\n", out)

    def test_three_field_lines_stay_until_the_password_is_set(self):
        old = old_digest_line("root", "rootpw") + old_digest_line("alice", "secret12")
        write_digest_file(old)
        self.assertEqual(self.assertDone(run("list", "-l")),
                         f"root\t{DEFAULT_REALM}\tMD5\nalice\t{DEFAULT_REALM}\tMD5\n")
        # Another user's add leaves both lines as they were.
        self.assertDone(run("add", "bob", stdin="builder\n"))
        self.assertEqual(read_digest_file(), old + digest_line("bob", "builder"))
        # A change writes both HA1 values for that user only.
        self.assertDone(run("change", "alice", stdin="newpass\n"))
        self.assertEqual(read_digest_file(),
                         old_digest_line("root", "rootpw") + digest_line("alice", "newpass") +
                         digest_line("bob", "builder"))
        self.assertEqual(self.assertDone(run("list", "-l")),
                         f"root\t{DEFAULT_REALM}\tMD5\nalice\t{DEFAULT_REALM}\tMD5,SHA-256\n"
                         f"bob\t{DEFAULT_REALM}\tMD5,SHA-256\n")

    def test_damaged_sha256_field(self):
        damaged = old_digest_line("alice", "secret12")[:-1] + ":" + "0" * 63 + "\n"
        write_digest_file(digest_line("root", "rootpw") + damaged)
        done = run("list", "-l")
        self.assertEqual(self.assertDone(done),
                         f"root\t{DEFAULT_REALM}\tMD5,SHA-256\nalice\t{DEFAULT_REALM}\tMD5\n")
        self.assertIn(f"the SHA-256 HA1 on line 2 of {DIGEST_PATH} is damaged",
                      done.stderr.decode("latin-1"))
        # alice keeps MD5; the next write drops the damaged field.
        self.assertDone(run("add", "bob", stdin="builder\n"))
        self.assertEqual(read_digest_file(),
                         digest_line("root", "rootpw") + old_digest_line("alice", "secret12") +
                         digest_line("bob", "builder"))

    def test_list_as_the_library_loads(self):
        # The first line of a name wins, and a line that does not parse
        # (here a realm of 40 characters) is skipped, with a warning.
        write_digest_file(self.initial + digest_line("alice", "again") +
                          digest_line("bob", "pw", "r" * 40) + digest_line("carol", "pw"))
        done = run("list")
        self.assertEqual(done.returncode, OK)
        self.assertEqual(done.stdout, b"root\nalice\ncarol\n")
        self.assertIn(b"line 4", done.stderr)

    def test_user_name_limits(self):
        name = "u" * 128
        self.assertDone(run("add", name, stdin="pw\n"))
        self.assertIn(digest_line(name, "pw"), read_digest_file())

    def test_failures(self):
        cases = [
            # (arguments, standard input, exit code, message)
            (["add", "bob"], "p" * 128 + "\n", BAD_PASSWORD, "Bad password."),
            (["add", "bob"], "\n", BAD_PASSWORD, "Bad password."),
            (["change", "alice"], "p" * 128 + "\n", BAD_PASSWORD, "Bad password."),
            (["add", "bob"], "", INPUT, "no password given"),
            (["add", "bob"], "bui\0lder\n", INPUT, "NUL byte"),
            (["add", "bad-name"], "pw\n", BAD_USER, "Bad user name."),
            (["add", "two words"], "pw\n", BAD_USER, "Bad user name."),
            (["change", "b\u00e4r"], "pw\n", BAD_USER, "Bad user name."),
            (["add", "u" * 129], "pw\n", BAD_USER, "Bad user name."),
            (["add", "alice"], "pw\n", EXISTS, "Duplicate data."),
            (["delete", "mallory"], "", NO_SUCH_USER, "No such user in list."),
            (["delete", "Alice"], "", NO_SUCH_USER, "No such user in list."),
            # A password is never an argument.
            (["add", "bob", "builder"], "", USAGE, "never taken from the command line"),
            (["add"], "", USAGE, "user"),
            (["rename", "alice"], "", USAGE, "subcommand"),
            ([], "", USAGE, "subcommand"),
            (["--realm", "a:b", "add", "bob"], "pw\n", USAGE, "realm"),
            (["--realm", "r" * 40, "add", "bob"], "pw\n", USAGE, "realm"),
            (["--realm", "", "add", "bob"], "pw\n", USAGE, "realm"),
            (["--realm", 'say "hi"', "add", "bob"], "pw\n", USAGE, "realm"),
        ]
        for args, stdin, code, message in cases:
            with self.subTest(args=args, stdin=stdin):
                self.assertFails(run(*args, stdin=stdin), code, message)
                self.assertEqual(read_digest_file(), self.initial)

    def test_unusable_realm_in_environment(self):
        self.assertFails(run("add", "bob", stdin="pw\n", env={"realm": "x:y"}), USAGE,
                         "environment variable realm")
        self.assertEqual(read_digest_file(), self.initial)

    def test_missing_file(self):
        os.remove(DIGEST_PATH)
        for args in (["add", "bob"], ["change", "bob"], ["delete", "bob"], ["list"]):
            with self.subTest(args=args):
                self.assertFails(run(*args, stdin="pw\n"), NO_FILE, "http-auth-passwd create")
                self.assertFalse(os.path.exists(DIGEST_PATH))

    def test_file_cannot_be_written(self):
        # /etc read-only (a bind remount: the mount, not the file system) in
        # a mount namespace of the tool's own (in a user namespace, so that
        # this works in a sandbox entered without root too): the library
        # reads the users, then cannot write the file.
        for args, stdin in ((["add", "bob"], "pw\n"), (["delete", "alice"], "")):
            with self.subTest(args=args):
                done = subprocess.run(
                    ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                     'mount -o bind,remount,ro /etc && exec "$@"', "sh", tool(), *args],
                    input=stdin.encode(), capture_output=True, timeout=TIMEOUT, check=False)
                self.assertFails(done, FILE_ERROR, "Fatal error.")
                self.assertEqual(read_digest_file(), self.initial)

    def test_owner_is_kept(self):
        try:
            os.chown(DIGEST_PATH, 1000, 1000)
        except OSError as e:
            self.skipTest(f"no other owner in this sandbox: {e}")
        self.assertDone(run("add", "bob", stdin="builder\n"))
        st = os.stat(DIGEST_PATH)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (1000, 1000, 0o600))


# Changes the user srv argv[2] times through the library (loaded from
# argv[1]), the last time to the password srvpw<argv[2] - 1>.
LIBRARY_UPDATER = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
for i in range(int(sys.argv[2])):
    res = lib.http_auth_server_update_passwd_digest(b"srv", f"srvpw{i}".encode(), 2)
    if res != 0:
        sys.exit(f"update {i} gave {res}")
"""


class SharedFile(ToolTestCase):
    """Several tools at once, and files the library wrote without users."""

    def setUp(self):
        super().setUp()
        self.initial = digest_line("root", "rootpw")
        write_digest_file(self.initial)

    def test_tools_in_parallel_lose_no_user(self):
        def add_users(prefix):
            for i in range(15):
                done = run("add", f"{prefix}{i}", stdin=f"pw{prefix}{i}\n")
                if done.returncode != OK:
                    return done.stderr.decode("latin-1")
            return None

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            errors = list(pool.map(add_users, ["a", "b", "c", "d"]))
        self.assertEqual(errors, [None] * 4)
        lines = read_digest_file().splitlines(keepends=True)
        expected = [self.initial] + [digest_line(f"{p}{i}", f"pw{p}{i}")
                                     for p in "abcd" for i in range(15)]
        self.assertEqual(sorted(lines), sorted(expected))

    def test_tool_beside_a_library_process(self):
        # A process of the library itself (a server changing its users)
        # changes one user over and over while the tool adds others.
        found = re.search(r"^\s*libhttp_auth\.so\S* => (\S+)",
                          subprocess.run(["ldd", tool()], capture_output=True, text=True,
                                         check=False).stdout, re.M)
        if not found:
            self.skipTest("the tool's library is not found")
        env = dict(os.environ)
        env.pop("realm", None)
        updater = [sys.executable, "-c", LIBRARY_UPDATER, found.group(1), "400"]
        probe = subprocess.run(updater[:-1] + ["0"], capture_output=True, env=env, check=False)
        if probe.returncode != 0:
            self.skipTest(f"the library cannot be loaded here: {probe.stderr[-300:]!r}")
        server = subprocess.Popen(updater, env=env, stderr=subprocess.PIPE)
        for i in range(20):
            self.assertDone(run("add", f"tool{i}", stdin=f"toolpw{i}\n"))
        _, err = server.communicate(timeout=TIMEOUT)
        self.assertEqual(server.returncode, 0, err)
        expected = [self.initial, digest_line("srv", "srvpw399")]
        expected += [digest_line(f"tool{i}", f"toolpw{i}") for i in range(20)]
        self.assertEqual(sorted(read_digest_file().splitlines(keepends=True)), sorted(expected))

    def test_every_user_deleted(self):
        self.assertDone(run("delete", "root"))
        self.assertNotIn(":", read_digest_file())
        done = run("list")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (OK, b"", b""))
        # Not taken for a new file: no default password comes back.
        self.assertIn("nothing changed", self.assertDone(run("create")))
        self.assertNotIn(":", read_digest_file())
        self.assertDone(run("add", "carol", stdin="carolpw\n"))
        self.assertEqual(read_digest_file(), digest_line("carol", "carolpw"))

    def test_fifo_at_the_path(self):
        os.remove(DIGEST_PATH)
        os.mkfifo(DIGEST_PATH)
        for args in (["list"], ["add", "bob"], ["create"]):
            with self.subTest(args=args):
                self.assertFails(run(*args, stdin="pw\n"), FILE_ERROR, "Fatal error.")

    def test_symlinked_file_stays_a_link(self):
        store = "/run/passwd-tool-store/digest_auth_passwd"
        shutil.rmtree(os.path.dirname(store), ignore_errors=True)
        os.makedirs(os.path.dirname(store))
        shutil.move(DIGEST_PATH, store)
        os.symlink(store, DIGEST_PATH)
        self.assertDone(run("add", "bob", stdin="builder\n"))
        self.assertTrue(os.path.islink(DIGEST_PATH))
        self.assertEqual(read_digest_file(), self.initial + digest_line("bob", "builder"))
        self.assertEqual(os.listdir(os.path.dirname(store)), ["digest_auth_passwd"])


def pty_works():
    try:
        master, slave = os.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


def enter_private_mount_namespace(libc):
    """A mount namespace of this process's own; without the capability for
    that (a sandbox entered without root), inside a user namespace that
    maps the process's own ids."""
    clone_newns, clone_newuser = 0x00020000, 0x10000000
    if libc.unshare(clone_newns) == 0:
        return None
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(clone_newuser | clone_newns) != 0:
        return os.strerror(ctypes.get_errno())
    for path, text in (("/proc/self/setgroups", "deny"), ("/proc/self/uid_map", f"{uid} {uid} 1"),
                       ("/proc/self/gid_map", f"{gid} {gid} 1")):
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
    return None


def private_devpts():
    """Gives this process a devpts instance of its own. The kernel looks for
    the pts directory of a ptmx node next to it in the same mount, so a
    ptmx bound in on its own (as the sandbox's /dev/ptmx is) allocates no
    terminals."""
    libc = ctypes.CDLL(None, use_errno=True)
    error = enter_private_mount_namespace(libc)
    if error is not None:
        return error
    ms_bind, ms_rec, ms_private, ms_nosuid, ms_noexec = 0x1000, 0x4000, 0x40000, 0x2, 0x8
    steps = [
        lambda: libc.mount(b"none", b"/", None, ms_rec | ms_private, None),
        lambda: libc.mount(b"devpts", b"/dev/pts", b"devpts", ms_nosuid | ms_noexec,
                           b"newinstance,ptmxmode=0666,mode=0620"),
        lambda: libc.mount(b"/dev/pts/ptmx", b"/dev/ptmx", None, ms_bind, None),
    ]
    for step in steps:
        if step() != 0:
            return os.strerror(ctypes.get_errno())
    return None


class Terminal(ToolTestCase):
    """The prompt on a pseudo-terminal: twice, without echo."""

    @classmethod
    def setUpClass(cls):
        if not pty_works():
            error = private_devpts()
            if error is not None or not pty_works():
                raise unittest.SkipTest(f"no pseudo-terminals here: {error}")

    def setUp(self):
        super().setUp()
        self.initial = digest_line("root", "rootpw")
        write_digest_file(self.initial)

    def converse(self, args, answers, program=None):
        """Runs the tool (or program) on a new pseudo-terminal; answers each
        prompt in turn. Returns (exit code, everything the terminal
        showed)."""
        program = program or tool()
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(program, [program, *args])
        shown = b""
        pending = list(answers)
        answered = 0
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 1024)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            shown += chunk
            # Answer each prompt once: the newline the tool writes after a
            # prompt must not count as the next prompt, or the answer would
            # arrive before the tool flushes the terminal's input for it.
            prompts = shown.count(b"password:")
            if pending and prompts > answered and shown.rstrip().endswith(b"password:"):
                os.write(fd, pending.pop(0).encode() + b"\n")
                answered += 1
        status = self.reap(pid, deadline)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), shown.decode("latin-1")

    @staticmethod
    def reap(pid, deadline):
        """The child's wait status; a child still running at the deadline
        is killed, so that a stuck conversation fails instead of hanging."""
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                return os.waitpid(pid, 0)[1]
            time.sleep(0.02)

    def test_prompts_twice_without_echo(self):
        code, shown = self.converse(["add", "carol"], ["s3cret", "s3cret"])
        self.assertEqual(code, OK, shown)
        self.assertIn("New password: ", shown)
        self.assertIn("Re-type new password: ", shown)
        self.assertNotIn("s3cret", shown)
        self.assertEqual(read_digest_file(), self.initial + digest_line("carol", "s3cret"))

    def test_entries_differ(self):
        code, shown = self.converse(["change", "root"], ["first1", "second2"])
        self.assertEqual(code, INPUT, shown)
        self.assertIn("differ", shown)
        self.assertNotIn("first1", shown)
        self.assertEqual(read_digest_file(), self.initial)

    def test_bad_password_from_terminal(self):
        code, shown = self.converse(["add", "carol"], ["p" * 128, "p" * 128])
        self.assertEqual(code, BAD_PASSWORD, shown)
        self.assertIn("Bad password.", shown)
        self.assertEqual(read_digest_file(), self.initial)

    def test_verify_asks_once_without_echo(self):
        code, shown = self.converse(["verify", "root"], ["rootpw"])
        self.assertEqual(code, OK, shown)
        self.assertEqual(shown.count("password:"), 1, shown)
        self.assertNotIn("rootpw", shown)
        code, shown = self.converse(["verify", "root"], ["wrong"])
        self.assertEqual(code, MISMATCH, shown)

    # A file that Apache's htdigest wrote (it reads passwords from its
    # terminal only): names beyond the tool's rule for new names.
    def test_change_of_a_user_written_by_htdigest(self):
        htdigest = shutil.which("htdigest")
        if htdigest is None:
            self.skipTest("htdigest is not installed (Debian: apache2-utils)")
        shutil.rmtree(DIGEST_DIR, ignore_errors=True)
        os.makedirs(DIGEST_DIR)
        # htdigest reads the password from its terminal only.
        code, shown = self.converse(["-c", DIGEST_PATH, "device.example", "bob-smith"],
                                    ["oldpw", "oldpw"], program=htdigest)
        self.assertEqual(code, OK, shown)
        self.assertEqual(read_digest_file(), old_digest_line("bob-smith", "oldpw", "device.example"))
        self.assertDone(run("verify", "bob-smith", stdin="oldpw\n"))
        out = self.assertDone(run("--realm", "device.example", "change", "bob-smith",
                                  stdin="newpw\n"))
        self.assertIn("Changed the password of bob-smith", out)
        self.assertEqual(read_digest_file(), digest_line("bob-smith", "newpw", "device.example"))
        self.assertDone(run("verify", "bob-smith", stdin="newpw\n"))
        # A new user still follows the rule, with a message that says so.
        self.assertFails(run("change", "new-name", stdin="pw\n"), BAD_USER,
                         "A change takes other names only for users the file holds.")
        self.assertFails(run("add", "new-name", stdin="pw\n"), BAD_USER, "Bad user name.")
        self.assertDone(run("delete", "bob-smith"))
        self.assertEqual(self.assertDone(run("list")), "")


class Staging(ToolTestCase):
    """-f FILE and --realm before or after the command: a file in a staging
    tree, never the device's own."""

    def setUp(self):
        super().setUp()
        self.root = "/run/passwd-tool-rootfs"
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(f"{self.root}/etc")
        self.path = f"{self.root}/etc/httpd/digest_auth_passwd"
        write_digest_file(digest_line("device", "devicepw"))
        self.device_file = read_digest_file()

    def staged(self):
        with open(self.path, encoding="latin-1") as f:
            return f.read()

    def test_options_before_and_after_the_command(self):
        root_password = os.environ["DEFAULT_ROOT_PASSWORD"]
        # create makes the file's own directory, as it makes /etc/httpd.
        self.assertDone(run("create", "-f", self.path, "--realm", "device.example"))
        self.assertEqual(self.staged(), digest_line("root", root_password, "device.example"))
        runs = [
            # The command of the documentation, options first.
            (["-f", self.path, "--realm", "device.example", "add", "admin"], "adminpw\n"),
            (["add", "op1", "--file", self.path, "--realm", "device.example"], "op1pw\n"),
            (["--realm", "device.example", "change", "op1", "-f", self.path], "op1new\n"),
            (["add", "--realm=device.example", "op2", f"--file={self.path}"], "op2pw\n"),
        ]
        for args, stdin in runs:
            with self.subTest(args=args):
                out = self.assertDone(run(*args, stdin=stdin))
                self.assertIn("(realm device.example)", out)
        self.assertEqual(self.staged(),
                         digest_line("root", root_password, "device.example") +
                         digest_line("admin", "adminpw", "device.example") +
                         digest_line("op1", "op1new", "device.example") +
                         digest_line("op2", "op2pw", "device.example"))
        self.assertDone(run("delete", "root", "-f", self.path))
        self.assertEqual(self.assertDone(run("list", "-l", "-f", self.path)),
                         "admin\tdevice.example\tMD5,SHA-256\n"
                         "op1\tdevice.example\tMD5,SHA-256\n"
                         "op2\tdevice.example\tMD5,SHA-256\n")
        self.assertEqual(self.assertDone(run("-f", self.path, "verify", "op1", stdin="op1new\n")),
                         "The password of op1 is right.\n")
        # The device's own file was never touched.
        self.assertEqual(read_digest_file(), self.device_file)

    def test_failures_name_the_chosen_file(self):
        cases = [
            # (arguments, exit code, message)
            (["-f", self.path, "add", "bob"], NO_FILE,
             f"{self.path} does not exist. Create it with 'http-auth-passwd -f {self.path} create'"),
            (["list", "-f", self.path], NO_FILE, f"{self.path} does not exist"),
            (["-f", f"{self.root}/missing/dir/file", "create"], FILE_ERROR,
             f"could not create the directory {self.root}/missing/dir: No such file or directory"),
            (["-f", "", "list"], USAGE, "-f needs a file name"),
            (["-f", "x" * 5000, "list"], USAGE, "too long"),
            (["-f"], USAGE, "-f"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args, stdin="pw\n"), code, message)
        os.makedirs(self.path)
        done = run("-f", self.path, "add", "bob", stdin="pw\n")
        self.assertFails(done, FILE_ERROR, f"{self.path}: it is not a regular file")
        # The library's own message comes to standard error too.
        self.assertIn(f"{self.path} is not a regular file.", done.stderr.decode())
        self.assertEqual(read_digest_file(), self.device_file)

    def test_command_line_errors_name_the_problem(self):
        cases = [
            (["add", "bob", "--bogus"], "unknown option --bogus"),
            (["--bogus", "list"], "unknown option --bogus"),
            (["list", "extra"], "unexpected argument 'extra' after list: it takes no argument"),
            (["verify", "device", "devicepw"], "passwords are never taken from the command line"),
            (["add", "bob", "--realm"], "--realm"),
            (["frobnicate"], "unknown subcommand 'frobnicate'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run(*args, stdin="pw\n")
                self.assertFails(done, USAGE, message)
                if "devicepw" not in args:
                    self.assertNotIn("never taken", done.stderr.decode())
        self.assertEqual(read_digest_file(), self.device_file)


class Verify(ToolTestCase):
    def setUp(self):
        super().setUp()
        # carol has both HA1 values in one line, dave the MD5 one only, erin
        # a second line with a SHA-256 HA1 of another password (a file that
        # two tools wrote at odds): no password serves both algorithms.
        write_digest_file(digest_line("carol", "carolpw") + old_digest_line("dave", "davepw") +
                          old_digest_line("erin", "erinpw") + sha256_line("erin", "other") +
                          old_digest_line("frank", "frankpw", "other.example"))
        self.initial = read_digest_file()

    def test_exit_codes(self):
        cases = [
            # (user, standard input, exit code, message on standard error)
            ("carol", "carolpw\n", OK, None),
            ("carol", "carolpw", OK, None),            # a last line without newline
            ("dave", "davepw\n", OK, None),
            ("frank", "frankpw\n", OK, None),          # the realm of frank's line
            ("carol", "wrong\n", MISMATCH, "the password of carol does not match"),
            ("carol", "Carolpw\n", MISMATCH, "does not match"),
            ("carol", "carolpw \n", MISMATCH, "does not match"),
            ("carol", "\n", MISMATCH, "does not match"),
            ("carol", "p" * 200 + "\n", MISMATCH, "does not match"),
            ("erin", "erinpw\n", MISMATCH, "does not match"),
            ("erin", "other\n", MISMATCH, "does not match"),
            ("Carol", "carolpw\n", MISMATCH, f"Carol is not in {DIGEST_PATH}"),
            ("mallory", "carolpw\n", MISMATCH, "No such user in list."),
            ("bad:name", "x\n", MISMATCH, "No such user in list."),
            ("u" * 200, "x\n", MISMATCH, "No such user in list."),
            ("carol", "", INPUT, "no password given"),
            ("carol", "car\0olpw\n", INPUT, "NUL byte"),
        ]
        for user, stdin, code, message in cases:
            with self.subTest(user=user, stdin=stdin):
                done = run("verify", user, stdin=stdin)
                if code == OK:
                    self.assertEqual(self.assertDone(done), f"The password of {user} is right.\n")
                else:
                    self.assertFails(done, code, message)
        self.assertEqual(read_digest_file(), self.initial)
        os.remove(DIGEST_PATH)
        self.assertFails(run("verify", "carol", stdin="carolpw\n"), NO_FILE,
                         "http-auth-passwd create")

class VerifyTiming(ToolTestCase):
    """verify takes as long for a name that is not in the file as for a
    wrong password of the file's last user. It compares wall times, so it
    runs as a CTest test of its own that nothing runs beside
    (PASSWD_TOOL_TESTS=timing, RUN_SERIAL); under a sanitizer, whose start-up
    cost swamps the difference, it is skipped."""

    PAIRS = 25
    BATCHES = 3

    def setUp(self):
        super().setUp()
        if os.environ.get("HTTP_AUTH_SANITIZED", "OFF").upper() in ("1", "ON", "TRUE", "YES"):
            self.skipTest("sanitizer build: process times are the sanitizer's, not the tool's")

    def run_timed(self, user):
        start = time.perf_counter()
        done = run("verify", user, stdin="wrong\n")
        elapsed = time.perf_counter() - start
        self.assertEqual(done.returncode, MISMATCH)
        return elapsed

    @staticmethod
    def close_enough(unknown, wrong):
        a, b = min(unknown), min(wrong)
        return abs(a - b) < 0.25 * max(a, b) + 0.005

    def test_unknown_user_takes_the_time_of_a_wrong_password(self):
        # Many users, so that a lookup that stopped early would show; the
        # fastest of many runs of each, alternating and in both orders, so
        # that the runs least disturbed by other work are compared. A
        # batch that does not agree is followed by another (more runs only
        # bring each nearer its own cost): a difference that the tool
        # makes, a pause after a mismatch, say, stays in every batch.
        write_digest_file("".join(old_digest_line(f"user{i}", "pw") for i in range(3000)) +
                          digest_line("last", "lastpw"))
        unknown, wrong = [], []
        for _ in range(self.BATCHES):
            for i in range(self.PAIRS):
                if i % 2 == 0:
                    unknown.append(self.run_timed("nobody"))
                    wrong.append(self.run_timed("last"))
                else:
                    wrong.append(self.run_timed("last"))
                    unknown.append(self.run_timed("nobody"))
            if self.close_enough(unknown, wrong):
                break
        print(f"fastest of {len(unknown)}: unknown {min(unknown) * 1000:.2f} ms, "
              f"wrong password {min(wrong) * 1000:.2f} ms")
        self.assertTrue(self.close_enough(unknown, wrong),
                        f"unknown {min(unknown):.4f} s, wrong {min(wrong):.4f} s")


class OtherWriters(ToolTestCase):
    """Files written by hand and by other servers' tools."""

    def test_comments_and_second_line_sha256(self):
        text = ("# Digest users\n\n" + old_digest_line("alice", "alicepw") +
                sha256_line("alice", "alicepw") + "# end of the image's users\n")
        write_digest_file(text)
        done = run("list", "-l")
        self.assertEqual((self.assertDone(done), done.stderr),
                         (f"alice\t{DEFAULT_REALM}\tMD5,SHA-256\n", b""))
        self.assertDone(run("verify", "alice", stdin="alicepw\n"))
        self.assertDone(run("add", "bob", stdin="bobpw\n"))
        self.assertEqual(read_digest_file(), text + digest_line("bob", "bobpw"))
        self.assertDone(run("change", "alice", stdin="alicenew\n"))
        self.assertEqual(read_digest_file(),
                         "# Digest users\n\n" + old_digest_line("alice", "alicenew") +
                         sha256_line("alice", "alicenew") + "# end of the image's users\n" +
                         digest_line("bob", "bobpw"))

    def test_list_warns_about_lines_the_library_skips(self):
        write_digest_file(old_digest_line("alice", "pw") + sha256_line("ghost", "pw") +
                          old_digest_line("", "pw") + digest_line("carol", "pw") +
                          sha256_line("carol", "again"))
        done = run("list", "-l")
        self.assertEqual(self.assertDone(done),
                         f"alice\t{DEFAULT_REALM}\tMD5\ncarol\t{DEFAULT_REALM}\tMD5,SHA-256\n")
        err = done.stderr.decode()
        self.assertIn(f"line 3 of {DIGEST_PATH} is damaged", err)
        for line in (2, 5):
            self.assertIn(f"line {line} of {DIGEST_PATH} holds a SHA-256 HA1 without an MD5 line",
                          err)


class Help(unittest.TestCase):
    def test_help_lists_every_exit_code(self):
        done = run("--help")
        self.assertEqual(done.returncode, OK)
        text = done.stdout.decode()
        listed = [int(code) for code in re.findall(r"^  (\d+) ", text, re.M)]
        self.assertEqual(listed, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
        for command in ("create", "list", "add", "change", "delete", "verify", "--realm",
                        "--file"):
            self.assertIn(command, text)

    def test_version(self):
        done = run("--version")
        self.assertEqual(done.returncode, OK)
        self.assertRegex(done.stdout.decode(), r"^\d+\.\d+\.\d+\s*$")

    @staticmethod
    def documented_sections(title_words):
        """(path, text) of the first section of the integrator documentation
        whose heading holds all of title_words."""
        heading = "".join(f"(?=[^\\n]*{re.escape(w)})" for w in title_words)
        pattern = re.compile(rf"^#+ {heading}[^\n]*$(.*?)(?=^#|\Z)", re.M | re.S | re.I)
        for path in os.environ.get("DOCS", "").split(os.pathsep):
            if path and os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    found = pattern.search(f.read())
                if found:
                    return path, found.group(1)
        raise unittest.SkipTest(f"no documentation section on {' '.join(title_words)}")

    def test_documented_exit_codes_match_help(self):
        path, section = self.documented_sections(["http-auth-passwd", "exit codes"])
        documented = [int(c) for c in re.findall(r"^\| *(\d+) *\|", section, re.M)]
        self.assertEqual(documented, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], path)


class DocumentedCommands(ToolTestCase):
    def test_documented_session_runs(self):
        # The shell example of the documentation, as it stands, with the
        # installed name on PATH; each prompt takes one line of input.
        path, section = Help.documented_sections(["Digest users", "http-auth-passwd"])
        block = re.search(r"^```sh\n(.*?)^```", section, re.M | re.S)
        self.assertIsNotNone(block, path)
        env = dict(os.environ, PATH=os.path.dirname(tool()) + os.pathsep + os.environ["PATH"],
                   pw="alice2")
        env.pop("realm", None)
        done = subprocess.run(["sh", "-eu", "-c", block.group(1)],
                              input=b"rootpw\nalice1\nbob1\n", capture_output=True,
                              timeout=TIMEOUT, env=env, check=False)
        self.assertEqual(done.returncode, OK, done.stderr.decode())
        self.assertEqual(read_digest_file(), digest_line("root", "rootpw") +
                         digest_line("bob", "bob1", "device.example"))
        self.assertIn(b"root\nalice\n", done.stdout)


def selected_tests():
    """The tests that PASSWD_TOOL_TESTS names: "timing" the timing test,
    "untimed" all others, unset or "all" every test."""
    which = os.environ.get("PASSWD_TOOL_TESTS", "all")
    pending = [unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])]
    chosen = unittest.TestSuite()
    while pending:
        item = pending.pop(0)
        if isinstance(item, unittest.TestSuite):
            pending[:0] = list(item)
        elif which == "all" or (isinstance(item, VerifyTiming) == (which == "timing")):
            chosen.addTest(item)
    return chosen


if __name__ == "__main__":
    if len(sys.argv) > 1:
        unittest.main(verbosity=2)
    result = unittest.TextTestRunner(verbosity=2).run(selected_tests())
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
