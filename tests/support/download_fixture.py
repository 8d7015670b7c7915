"""What the end-to-end tests of the download server and of the edge share: the processes
they start (each ended even when a test fails), the served directory of signed stubs of
every kind, stubtool's offline tagging to compare with, stubserver and nginx on loopback,
and a downloaded twin run under wine64.

A script fills in `Paths` from its options (`add_build_options`, then `prepare_paths`)."""

import atexit
import collections
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

import unittest_runner
from http_client import fetch, free_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

STUB_TYPE = "application/vnd.microsoft.portable-executable"
# What a tag may hold: every byte but NUL, space and double quote.
ALLOWED_TAG_BYTES = bytes(b for b in range(1, 256) if b not in (0x20, 0x22))
DEFAULT_TAG_LIMIT = 1024


class Paths:
    """Filled in by prepare_paths() from the command line."""
    stubserver = stubtool = win64 = win32 = work = None
    module = None  # the edge's WebAssembly module, for edge_test.py


def add_build_options(parser):
    parser.add_argument("--build-host", required=True)
    parser.add_argument("--build-win64", required=True)
    parser.add_argument("--build-win32", required=True)
    parser.add_argument("--work", required=True)


def prepare_paths(options, stubserver=None, also_needed=()):
    """Paths from the options; an empty work directory; unittest_runner.NotReady when a
    build is missing.
    Whatever ends the run, what it started is ended too."""
    Paths.stubserver = os.path.abspath(stubserver or os.path.join(options.build_host, "server",
                                                                  "stubserver"))
    Paths.stubtool = os.path.abspath(os.path.join(options.build_host, "tools", "stubtool"))
    Paths.win64 = os.path.abspath(options.build_win64)
    Paths.win32 = os.path.abspath(options.build_win32)
    Paths.work = os.path.abspath(options.work)
    needed = [Paths.stubserver, Paths.stubtool, os.path.join(Paths.win64, "OstrelSetup.exe"),
              os.path.join(Paths.win32, "OstrelSetup.exe"),
              os.path.join(Paths.win64, "e2e-bin", "e2e_stub.exe"), *also_needed]
    missing = [path for path in needed if not os.path.isfile(path)]
    if missing:
        raise unittest_runner.NotReady("not built: " + ", ".join(missing))
    shutil.rmtree(Paths.work, ignore_errors=True)
    os.makedirs(Paths.work)
    atexit.register(PROCESSES.stop_all)


# --- processes ------------------------------------------------------------------------------------

class Processes:
    """Every process the tests start, so that each is ended even when a test fails."""

    def __init__(self):
        self._lock = threading.Lock()
        self._started = []

    def start(self, argv, group=False, **kwargs):
        # A session of its own: a signal to the test runner's terminal does not reach it, and
        # `group` lets its helpers (nginx's workers, Chromium's children, workerd under its
        # script) be ended with it.
        process = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.adopt(process, group)
        return process

    def adopt(self, process, group=False):
        process.stub_group = group
        with self._lock:
            self._started.append(process)

    @staticmethod
    def stop(process, timeout=10):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)
        if getattr(process, "stub_group", False):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def stop_all(self):
        with self._lock:
            started, self._started = self._started, []
        for process in reversed(started):
            self.stop(process)


PROCESSES = Processes()


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns something true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def run(argv, timeout=60, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout, **kwargs)


def listening_on(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# --- files ----------------------------------------------------------------------------------------

def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sign(source, out, description=""):
    argv = ["sh", os.path.join(REPO, "scripts", "sign"), keys_directory(), source, out]
    if description:
        argv.append(description)
    result = run(argv)
    if result.returncode != 0:
        raise AssertionError(f"signing {source} failed: {result.stdout.decode(errors='replace')}")


def sign_taggable(source, out, description):
    """Signs with `description`, lengthened until the signature can carry a tag (its length L
    has L mod 8 = 5 for one description length in eight)."""
    for extra in range(8):
        sign(source, out, description + "+" * extra)
        if pe_fields(read(out)).signature_length % 8 != 5:
            return
    raise AssertionError(f"no description made {out} taggable")


def work_directory(name):
    path = os.path.join(Paths.work, name)
    os.makedirs(path, exist_ok=True)
    return path


def keys_directory():
    return os.path.join(Paths.work, "keys")


def tag_offline(path, tag, out):
    result = run([Paths.stubtool, "tag", "set", path, tag, "-o", out])
    if result.returncode != 0:
        raise AssertionError(f"stubtool tag set {path}: {result.stdout.decode(errors='replace')}")


_offline = {}


def offline_tagged(path, tag):
    """stubtool's tagging of `path` with `tag` (bytes); the file itself when `tag` is None."""
    if tag is None:
        return read(path)
    key = (path, hashlib.sha256(read(path)).hexdigest(), tag)
    if key not in _offline:
        out = os.path.join(Paths.work, "offline",
                           hashlib.sha256(repr(key).encode()).hexdigest()[:16] + ".exe")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        tag_offline(path, tag, out)
        _offline[key] = read(out)
    return _offline[key]


def offline_digest(path, tag):
    """SHA-256 and length of stubtool's tagging of a stub too large to keep many of."""
    out = os.path.join(work_directory("offline"), "digest.exe")
    tag_offline(path, tag, out)
    try:
        return file_digest(out), os.path.getsize(out)
    finally:
        os.unlink(out)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def verify_signature(path):
    """Fails unless osslsigncode verifies the file and finds its PE checksum right."""
    result = run(["osslsigncode", "verify", "-CAfile", os.path.join(keys_directory(), "cert.pem"),
                  "-in", path])
    output = result.stdout.decode(errors="replace")
    if result.returncode != 0 or "invalid pe checksum" in output.lower():
        raise AssertionError(f"osslsigncode verify {path} failed:\n{output}")


def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return i
    return min(len(got), len(want))


def assert_same_bytes(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: {len(got)} bytes differ from the {len(want)} expected, "
                             f"first at offset {first_difference(got, want)}")


PeFields = collections.namedtuple("PeFields", "checksum table_size entry signature_length")


def pe_fields(data):
    """File offsets of the fields a tag changes: the checksum, the certificate table's size
    in the data directory, and the certificate entry (whose first field is its length)."""
    pe = struct.unpack_from("<I", data, 60)[0]
    optional = pe + 24
    plus = struct.unpack_from("<H", data, optional)[0] == 0x20B
    directory = optional + (144 if plus else 128)
    entry = struct.unpack_from("<I", data, directory)[0]
    length = struct.unpack_from(">H", data, entry + 10)[0]
    return PeFields(optional + 64, directory + 4, entry, length)


# --- tags in URLs and in the access log -----------------------------------------------------------

def tag_target(name, tag=None):
    target = "/" + name
    if tag is not None:
        target += "?tag=" + urllib.parse.quote_from_bytes(tag, safe="")
    return target


def log_tag(tag):
    return f"{len(tag)}:{hashlib.sha256(tag).hexdigest()[:12]}"


# --- stubserver -----------------------------------------------------------------------------------

SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:")


class StubServer:
    """One stubserver on 127.0.0.1 (and ::1 when asked), its access log and its messages in
    files of the work directory. Stopping it fails on a report of the sanitizers, when the
    server was built with them."""

    def __init__(self, label, root, *options, ipv6=False, log_to_stdout=False):
        self.label = label
        self.messages_path = os.path.join(Paths.work, f"{label}.messages")
        self.log_path = os.path.join(Paths.work, f"{label}.access.log")
        listen = ["--listen", "127.0.0.1:0"] + (["--listen", "[::1]:0"] if ipv6 else [])
        log = [] if log_to_stdout else ["--access-log", self.log_path]
        argv = [Paths.stubserver, "--root", root, *listen, *log, *options]
        with open(self.messages_path, "wb") as messages, open(self.log_path, "ab") as stdout:
            self.process = PROCESSES.start(argv, stdin=subprocess.DEVNULL,
                                           stdout=stdout if log_to_stdout else subprocess.DEVNULL,
                                           stderr=messages)
        expected = 2 if ipv6 else 1

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"stubserver {label} exited with {self.process.returncode}:"
                                     f"\n{self.messages()}")
            found = re.findall(r"serving .* at http://(127\.0\.0\.1|\[::1\]):(\d+)/",
                               self.messages())
            return found if len(found) == expected else None

        # Every stub is read (and with --gzip compressed) before the server listens.
        ports = dict(wait_until(listening, 60, f"stubserver {label} to listen"))
        self.port = int(ports["127.0.0.1"])
        self.port6 = int(ports["[::1]"]) if ipv6 else None
        self.url = f"http://127.0.0.1:{self.port}"

    def messages(self):
        with open(self.messages_path, "r", errors="replace") as f:
            return f.read()

    def log_lines(self):
        with open(self.log_path, "r", errors="replace") as f:
            return f.read().splitlines()

    def log_lines_for(self, name, tag, method="GET"):
        marker = f" {method} {name} {log_tag(tag) if tag is not None else '-'} "
        return [line for line in self.log_lines() if marker in line]

    def bytes_sent(self):
        """The body bytes of every answer logged so far (the second-to-last field)."""
        return sum(int(line.split()[-2]) for line in self.log_lines())

    def fetch(self, target, **kwargs):
        return fetch(self.port, target, **kwargs)

    def stop(self, timeout=35):
        """SIGTERM; the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout)
        self.check_clean()
        return code

    def check_clean(self):
        report = SANITIZER_REPORT.search(self.messages())
        if report:
            raise AssertionError(f"stubserver {self.label}: the sanitizers reported:\n"
                                 f"{self.messages()[report.start():][:4000]}")

    def open_files(self):
        """Where the server's descriptors lead."""
        directory = f"/proc/{self.process.pid}/fd"
        links = []
        for fd in os.listdir(directory):
            try:
                links.append(os.readlink(os.path.join(directory, fd)))
            except OSError:
                pass  # closed meanwhile
        return links


# --- nginx ----------------------------------------------------------------------------------------

class Nginx:
    """Debian's nginx on loopback from a configuration template in the repository, its
    placeholders filled in (@LISTEN@ always), its prefix, logs and cache under the work
    directory."""

    def __init__(self, label, template, **placeholders):
        self.prefix = os.path.join(Paths.work, label)
        for directory in ("logs", "temp"):
            os.makedirs(os.path.join(self.prefix, directory))
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        with open(os.path.join(REPO, template)) as f:
            config = f.read().replace("@LISTEN@", f"127.0.0.1:{self.port}")
        for name, value in placeholders.items():
            config = config.replace(f"@{name}@", value)
        if "@" in re.sub(r"#.*", "", config):
            raise AssertionError(f"a placeholder left in {template}")
        conf = os.path.join(self.prefix, "nginx.conf")
        write(conf, config.encode())
        # Workers run as root too, when the tests do: the cache lies in root's work tree.
        main_directives = "daemon off;" + (" user root;" if os.geteuid() == 0 else "")
        with open(os.path.join(self.prefix, "logs", "nginx.out"), "wb") as out:
            self.process = PROCESSES.start(["nginx", "-p", self.prefix, "-c", conf, "-g",
                                            main_directives], group=True,
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=out)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"nginx {label} exited: {self.output()}")
            return listening_on(self.port)

        wait_until(listening, 15, f"nginx {label} to listen")

    def output(self):
        logs = os.path.join(self.prefix, "logs")
        return (read(os.path.join(logs, "nginx.out")) +
                read(os.path.join(logs, "error.log"))).decode(errors="replace")

    def fetch(self, target, **kwargs):
        return fetch(self.port, target, **kwargs)

    def stop(self):
        PROCESSES.stop(self.process)


# --- the fixture: stubs of every kind in a served directory ---------------------------------------

class Fixture:
    """What build_fixture makes."""
    root = setup = pe32 = big = e2e = untaggable = unsigned = appended = big_unsigned = None
    main = None  # the StubServer most cases share


def build_fixture():
    work = Paths.work
    Fixture.root = root = os.path.join(work, "root")
    os.makedirs(root)
    ostrel = os.path.join(Paths.win64, "OstrelSetup.exe")
    Fixture.setup = os.path.join(root, "OstrelSetup.exe")
    sign_taggable(ostrel, Fixture.setup, "")
    # The product itself: the PE32 stub, whose certificate table the 32-bit header gives.
    Fixture.pe32 = os.path.join(root, "OstrelSetup32.exe")
    sign_taggable(os.path.join(Paths.win32, "OstrelSetup.exe"), Fixture.pe32, "")

    # A stub larger than the kernel's socket buffers can hold, so that a slow download stays
    # in flight in the server: the sample stub with random bytes appended before signing.
    Fixture.big_unsigned = os.path.join(work, "big-unsigned.exe")
    write(Fixture.big_unsigned, read(ostrel) + os.urandom(16 << 20))
    Fixture.big = os.path.join(root, "Big.exe")
    sign_taggable(Fixture.big_unsigned, Fixture.big, "big")

    Fixture.e2e = os.path.join(root, "e2e_stub.exe")
    sign_taggable(os.path.join(Paths.win64, "e2e-bin", "e2e_stub.exe"), Fixture.e2e, "")

    # Descriptions of 1 to 8 characters give eight consecutive signature lengths L; the one
    # with L mod 8 = 5 cannot carry a tag.
    Fixture.untaggable = os.path.join(root, "Untaggable.exe")
    for n in range(1, 9):
        candidate = os.path.join(work, f"signed-{n}.exe")
        sign(ostrel, candidate, "d" * n)
        if pe_fields(read(candidate)).signature_length % 8 == 5:
            os.rename(candidate, Fixture.untaggable)
            break
    else:
        raise AssertionError("no description gave a signature length L with L mod 8 = 5")

    Fixture.unsigned = os.path.join(root, "Unsigned.exe")
    shutil.copyfile(ostrel, Fixture.unsigned)
    Fixture.appended = os.path.join(root, "Appended.exe")
    write(Fixture.appended, read(Fixture.setup) + b"appended after the certificate table")

    # Names that are never served, each holding a stub that would otherwise be.
    for name in (".OstrelSetup.exe.tmp", "x.exe.part", ".hidden.exe", "readme.txt"):
        shutil.copyfile(Fixture.setup, os.path.join(root, name))
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    shutil.copyfile(Fixture.setup, os.path.join(outside, "Secret.exe"))
    os.symlink(os.path.join("..", "outside", "Secret.exe"), os.path.join(root, "outside.exe"))
    os.symlink("OstrelSetup.exe", os.path.join(root, "inside.exe"))
    os.mkdir(os.path.join(root, "d.exe"))
    os.mkfifo(os.path.join(root, "f.exe"))
    shutil.copyfile(Fixture.setup, os.path.join(root, "Setup-\u00fc.exe"))


# --- a downloaded stub under wine -----------------------------------------------------------------

def in_wine_session():
    return bool(os.environ.get("WINEPREFIX") and os.environ.get("DISPLAY"))


def unescape_record_value(text):
    return re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def standin_records(path):
    """The fields of each stand-in record in a log, in order."""
    if not os.path.exists(path):
        return []
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        text = f.read()
    records = []
    for body in re.findall(r"^\[record\]\n(.*?)^\[end\]$", text, re.MULTILINE | re.DOTALL):
        fields = {}
        for line in body.splitlines():
            key, _, value = line.partition("=")
            fields.setdefault(key, unescape_record_value(value))
        records.append(fields)
    return records


def remove_working_directory(directory):
    """The stub leaves its working directory in the prefix's temporary folder; removed so
    that runs do not pile them up."""
    match = re.fullmatch(r"C:\\(.*\\Temp\\stb[0-9a-f]+)", directory, re.IGNORECASE)
    prefix = os.environ.get("WINEPREFIX")
    if match and prefix:
        shutil.rmtree(os.path.join(prefix, "drive_c", *match.group(1).split("\\")),
                      ignore_errors=True)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check_tag_reaches_setup(test, stub_bytes, tag, label):
    """Runs the downloaded e2e stub under wine64: it exits 0, and its stand-ins (the setup
    program, then the updater) get the tag on their command lines."""
    directory = work_directory(f"{label}-wine")
    stub = os.path.join(directory, "e2e_stub_downloaded.exe")
    write(stub, stub_bytes)
    log = os.path.join(directory, "standin.log")
    environment = dict(os.environ, STANDIN_LOG=windows_path(log))
    wine64 = os.environ.get("WINE64") or shutil.which("wine64") or "/usr/lib/wine/wine64"
    # wine's server outlives its starter and keeps the descriptors it inherits: its
    # output goes to a file, never to a pipe waited on.
    with open(os.path.join(directory, "wine.out"), "wb") as out:
        process = PROCESSES.start([wine64, stub], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=out, env=environment)
    try:
        code = process.wait(120)
    finally:
        PROCESSES.stop(process)
    test.assertEqual(code, 0, "the stub's exit code")

    # The updater stand-in may still be starting when the stub has ended.
    def both_records():
        found = standin_records(log)
        return found if len(found) >= 2 else None
    records = wait_until(both_records, 60, "the records of both stand-ins")
    remove_working_directory(records[0].get("currentDirectory", ""))
    lines = [record.get("commandLine", "") for record in records]
    text = tag.decode()
    test.assertTrue(lines[0].endswith(f' -install -extra "{text}"'), lines)
    test.assertRegex(lines[1], rf' -trampoline -t "[^"]+" -extra "{re.escape(text)}"$')
