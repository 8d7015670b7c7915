#!/usr/bin/env python3
"""stubserver and the edge worker against nginx serving the same tagged stubs over loopback.

  server_bench.py --stubserver BIN --stubtool BIN --sign SCRIPT --run-edge SCRIPT
                  --stub LABEL=EXE ... --work DIR --markdown FILE --figure FILE
                  [--seconds 5] [--rounds 3] [--connections 1,16,256]
                  [--gzip-connections 16] [--hold-connections 1000] [--hold-seconds 10]
                  [--egress-downloads 50] [--egress-parallel 4]
                  [--tag TEXT] [--nginx nginx] [--wrk wrk] [--perf perf]

Each stub is signed (again with another description when its signature cannot carry a tag)
and tagged once with `stubtool tag set`. stubserver serves the signed file and tags each
download from its URL; nginx serves the tagged copy as a static file, so nginx's figures
are what serving the same bytes costs without tagging. The edge (scripts/run-edge: the
worker on workerd) tags each download from its URL over ranges of the signed file, which
an nginx serving it statically on loopback hands it, as a CDN's cache would.

Every run starts its server afresh (so the peak resident memory, VmHWM, is that run's),
checks once per case that the body is the tagged file byte for byte, then runs wrk for
--seconds. The servers of a case run in turn, A B A B ..., so that load from other work
falls on each alike; ratios are taken within each round and given as median, lowest and
highest. CPU time is utime + stime from /proc/PID/stat (nginx: its master and workers
summed; the edge: workerd, and workerd with its origin), read just before and after wrk.
MB and GB are 10^6 and 10^9 bytes.

Then: the gzip cases (stubserver --gzip, stubserver without it, nginx `gzip on`, nginx
`gzip_static on` with a file made by `gzip -9`); 1,000 slow downloads held open for
--hold-seconds, with each server's memory and threads; perf profiles of stubserver (and,
for comparison, nginx) during two runs and of workerd during one; and the bytes the origin
sends for --egress-downloads downloads with as many distinct tags, through an nginx cache
of the tagged URLs and through the edge in front of an nginx cache of the signed file.

Every server listens on 127.0.0.1 only; every process started here is stopped here.
"""
import argparse
import atexit
import concurrent.futures
import gzip as gzip_module
import json
import mmap
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

MB = 1e6
GB = 1e9
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
DESCRIPTIONS = ["", "Ostrel", "Ostrel setup", "Ostrel sample"]
# wrk's own timeout is its default of 2 s: a 64 MB answer shared by 256 connections takes
# longer, and would then count as a time-out rather than a latency.
WRK_TIMEOUT = "60s"
STUB_CONTENT_TYPE = "application/vnd.microsoft.portable-executable"
NGINX_GZIP_TYPES = f"application/octet-stream {STUB_CONTENT_TYPE}"
GOAL_THROUGHPUT = 0.9
GOAL_CPU_PER_GB = 1.2
GOAL_GZIP_OVER_PLAIN = 2.0
GOAL_NGINX_GZIP_OVER_OURS = 10.0
GOAL_RESIDENT_MB = 64
GOAL_EDGE_THROUGHPUT = 0.5  # of nginx's, for the largest stub at EDGE_GOAL_CONNECTIONS
EDGE_GOAL_CONNECTIONS = 16
GOAL_EDGE_CPU_PER_GB = 2.0
GOAL_EDGE_EGRESS = 1.02  # origin bytes for all the distinct tags, in copies of the stub
# wrk prints its summary through this: parsing its text would depend on its units.
WRK_SCRIPT = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format('WRKJSON {"duration_us": %d, "requests": %d, "bytes": %d, ' ..
    '"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d, ' ..
    '"p50_us": %d, "p99_us": %d}\n',
    summary.duration, summary.requests, summary.bytes, e.connect, e.read, e.write,
    e.status, e.timeout, latency:percentile(50), latency:percentile(99)))
end
"""

STARTED = []  # processes started here and not yet stopped


def stop_process(process, first=signal.SIGTERM, grace=40):
    if process.poll() is None:
        try:
            process.send_signal(first)
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process in STARTED:
        STARTED.remove(process)


def stop_all():
    for process in reversed(list(STARTED)):
        stop_process(process, grace=10)


def start_process(command, **kwargs):
    process = subprocess.Popen([str(part) for part in command], stdin=subprocess.DEVNULL,
                               **kwargs)
    STARTED.append(process)
    return process


def fail(message):
    sys.exit(f"server_bench: {message}")


def run_checked(command, what, timeout=600, **kwargs):
    result = subprocess.run([str(part) for part in command], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        fail(f"{what} failed ({result.returncode}): {result.stderr.strip()[-2000:]}")
    return result.stdout


# ---------------------------------------------------------------------------------------
# /proc


def proc_stat(pid):
    """(ppid, CPU seconds) of a process; None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()  # the name may hold spaces
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(int(entry))
            if stat and stat[0] == pid:
                found.append(int(entry))
    return sorted(found)


def cpu_seconds(pids):
    return sum(stat[1] for stat in map(proc_stat, pids) if stat)


def proc_status(pid):
    """VmRSS and VmHWM in KiB and the thread count."""
    values = {}
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "Threads"):
                values[name] = int(value.split()[0])
    except OSError:
        pass
    return values


def summed_status(pids):
    total = {"VmRSS": 0, "VmHWM": 0, "Threads": 0}
    for pid in pids:
        for name, value in proc_status(pid).items():
            total[name] += value
    return total


def tcp_memory_kib():
    """Kernel memory held by TCP sockets, all of the machine's (/proc/net/sockstat)."""
    for line in Path("/proc/net/sockstat").read_text().splitlines():
        if line.startswith("TCP:"):
            fields = line.split()
            return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return 0


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


# ---------------------------------------------------------------------------------------
# The servers


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, log, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            fail(f"the server exited ({process.returncode}): {Path(log).read_text()[-2000:]}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    fail(f"nothing listens on port {port} after {seconds} s")


class StubServer:
    def __init__(self, binary, root, gzip, options=()):
        self.binary = binary
        self.root = root
        self.gzip = gzip
        self.options = list(options)
        self.name = "stubserver --gzip" if gzip else "stubserver"
        self.process = None
        self.port = None
        self.start_seconds = None
        self.access_log = None

    def start(self, run_dir):
        run_dir.mkdir(parents=True, exist_ok=True)
        log = run_dir / "stderr.log"
        self.access_log = run_dir / "access.log"
        command = [self.binary, "--root", self.root, "--listen", "127.0.0.1:0",
                   "--access-log", self.access_log, *self.options]
        if self.gzip:
            pack = run_dir / "pack"
            pack.mkdir(exist_ok=True)
            command += ["--gzip", "--gzip-directory", pack]
        began = time.monotonic()
        with open(log, "w") as stderr:
            self.process = start_process(command, stdout=subprocess.DEVNULL, stderr=stderr)
        # Loading hashes the stub and, with --gzip, compresses it: allow for that.
        deadline = began + 300
        while True:
            found = re.search(r"serving .* at http://127\.0\.0\.1:(\d+)/", log.read_text())
            if found:
                self.port = int(found.group(1))
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                fail(f"stubserver did not start: {log.read_text()[-2000:]}")
            time.sleep(0.02)
        self.start_seconds = time.monotonic() - began

    def url(self, name, tag):
        return f"http://127.0.0.1:{self.port}/{name}?tag={urllib.parse.quote(tag, safe='')}"

    def pids(self):
        return [self.process.pid]

    def origin_pids(self):
        return []

    def origin_body_bytes(self):
        """The body bytes of every answer in the access log: what this server sent."""
        return sum(int(line.split()[6]) for line in self.access_log.read_text().splitlines())

    def stop(self):
        if self.process:
            stop_process(self.process)
            self.process = None


class Nginx:
    MODES = {"plain": "nginx", "gzip": "nginx gzip on", "gzip_static": "nginx gzip_static",
             "cache": "nginx cache"}

    def __init__(self, binary, root, mode, workers, upstream=None):
        """`root` is the served folder; in mode "cache", nginx instead caches what
        `upstream` (a server started and stopped with this one) answers."""
        self.binary = binary
        self.root = root
        self.mode = mode
        self.workers = workers
        self.upstream = upstream
        self.name = self.MODES[mode]
        self.process = None
        self.port = None
        self.all_pids = []
        self.start_seconds = None

    def config(self, prefix):
        extra = {
            "plain": "",
            # Level 1 is nginx's default, named here so that the report can say it.
            "gzip": f"gzip on; gzip_comp_level 1; gzip_min_length 20; "
                    f"gzip_types {NGINX_GZIP_TYPES}; gzip_vary on;",
            "gzip_static": "gzip_static on; gzip_vary on;",
            # A CDN's cache: the key is the whole URL, query included; a miss fetches the
            # whole file (nginx drops Range and the conditions on the way up) and answers
            # ranges from the copy; requests for an entry being filled wait for it.
            "cache": f"location / {{ proxy_pass http://127.0.0.1:{self.upstream.port}; "
                     "proxy_http_version 1.1; proxy_set_header Connection \"\"; "
                     "proxy_cache stubs; proxy_cache_lock on; proxy_cache_lock_timeout 60s; }"
                     if self.mode == "cache" else "",
        }[self.mode]
        temp = "\n".join(f"    {kind}_temp_path {prefix}/temp/{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        if self.mode == "cache":
            temp += (f"\n    proxy_cache_path {prefix}/cache levels=1:2 keys_zone=stubs:10m "
                     "max_size=16g inactive=1h use_temp_path=off;")
        return f"""worker_processes {self.workers};
worker_rlimit_nofile 8192;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {prefix}/access.log;
    sendfile on;
    tcp_nopush on;
    # stubserver keeps a connection for any number of requests: so does nginx here.
    keepalive_requests 1000000;
{temp}
    server {{
        listen 127.0.0.1:{self.port};
        {f"root {self.root};" if self.root else ""}
        {extra}
    }}
}}
"""

    def start(self, run_dir):
        prefix = run_dir.resolve()
        (prefix / "temp").mkdir(parents=True, exist_ok=True)
        if self.upstream:
            self.upstream.start(prefix / "upstream")
        self.port = free_port()
        conf = prefix / "nginx.conf"
        conf.write_text(self.config(prefix))
        log = prefix / "stderr.log"
        began = time.monotonic()
        with open(log, "w") as stderr:
            self.process = start_process([self.binary, "-p", f"{prefix}/", "-c", conf,
                                          "-g", "daemon off;"],
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        wait_for_port(self.port, self.process, log)
        deadline = time.monotonic() + 30
        while len(children(self.process.pid)) < self.workers:
            if time.monotonic() > deadline:
                fail("nginx's workers did not start")
            time.sleep(0.02)
        self.all_pids = [self.process.pid] + children(self.process.pid)
        self.start_seconds = time.monotonic() - began

    def url(self, name, tag):
        if self.mode == "cache":
            return f"http://127.0.0.1:{self.port}/{name}?tag={urllib.parse.quote(tag, safe='')}"
        return f"http://127.0.0.1:{self.port}/{name}"

    def pids(self):
        return self.all_pids

    def origin_pids(self):
        return []

    def stop(self):
        if self.process:
            stop_process(self.process)  # SIGTERM: nginx's fast shutdown
            self.process = None
        if self.upstream:
            self.upstream.stop()


class Edge:
    """The edge worker as scripts/run-edge runs it, in front of `origin` (a server started
    and stopped with it). Its own CPU and memory are workerd's; the origin's are apart."""

    def __init__(self, run_edge, origin):
        self.run_edge = run_edge
        self.origin = origin
        self.name = "edge"
        self.process = None
        self.workerd = None
        self.port = None
        self.start_seconds = None

    def start(self, run_dir):
        run_dir.mkdir(parents=True, exist_ok=True)
        began = time.monotonic()
        self.origin.start(run_dir / "origin")
        self.port = free_port()
        log = run_dir / "stderr.log"
        with open(log, "w") as output:
            self.process = start_process(
                [self.run_edge, "--origin", f"http://127.0.0.1:{self.origin.port}",
                 "--listen", f"127.0.0.1:{self.port}"], stdout=output, stderr=output)
        wait_for_port(self.port, self.process, log)
        # run-edge is a shell that waits for workerd, its one child.
        deadline = time.monotonic() + 30
        while self.workerd is None:
            for pid in children(self.process.pid):
                try:
                    if Path(f"/proc/{pid}/comm").read_text().strip() == "workerd":
                        self.workerd = pid
                except OSError:
                    pass
            if self.workerd is None:
                if time.monotonic() > deadline:
                    fail("run-edge started no workerd")
                time.sleep(0.02)
        self.start_seconds = time.monotonic() - began

    def url(self, name, tag):
        return f"http://127.0.0.1:{self.port}/{name}?tag={urllib.parse.quote(tag, safe='')}"

    def pids(self):
        return [self.workerd]

    def origin_pids(self):
        return self.origin.pids()

    def stop(self):
        if self.process:
            stop_process(self.process)  # run-edge stops workerd on SIGTERM
            self.process = None
        if self.workerd:
            # Should run-edge have left it running, it goes by its own id.
            try:
                if Path(f"/proc/{self.workerd}/comm").read_text().strip() == "workerd":
                    os.kill(self.workerd, signal.SIGKILL)
            except OSError:
                pass
            self.workerd = None
        self.origin.stop()


# ---------------------------------------------------------------------------------------
# Clients


def fetch(url, headers, body_path):
    """One download with curl: status, header and body sizes, and the answer's fields."""
    head_path = Path(str(body_path) + ".head")
    command = ["curl", "-sS", "--max-time", "120", "-o", body_path, "-D", head_path,
               "-w", "%{http_code} %{size_header} %{size_download}"]
    for header in headers:
        command += ["-H", header]
    status, header_bytes, body_bytes = run_checked(command + [url], f"curl {url}").split()
    fields = {}
    for line in head_path.read_text(errors="replace").splitlines()[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return {"status": int(status), "header_bytes": int(header_bytes),
            "body_bytes": int(body_bytes), "fields": fields}


def same_bytes(path, reference, compressed):
    opener = gzip_module.open if compressed else open
    with opener(path, "rb") as mine, open(reference, "rb") as theirs:
        while True:
            a = mine.read(1 << 20)
            b = theirs.read(1 << 20)
            if a != b:
                return False
            if not a:
                return True


def verify(server, url, headers, reference, run_dir):
    """The answer must be the tagged file byte for byte (after gunzip when compressed)."""
    body = run_dir / "verify.body"
    answer = fetch(url, headers, body)
    fields = answer["fields"]
    compressed = fields.get("content-encoding") == "gzip"
    if answer["status"] != 200:
        fail(f"{server.name}: {url} answered {answer['status']}")
    if not same_bytes(body, reference, compressed):
        fail(f"{server.name}: the body of {url} is not {reference}")
    body.unlink()
    answer["compressed"] = compressed
    return answer


def run_wrk(args, url, connections, headers, out):
    threads = 1 if connections == 1 else 2
    command = [args.wrk, f"-t{threads}", f"-c{connections}", f"-d{args.seconds}s",
               "--timeout", WRK_TIMEOUT, "--latency", "-s", args.wrk_script]
    for header in headers:
        command += ["-H", header]
    text = run_checked(command + [url], "wrk", timeout=args.seconds + 120)
    out.write_text(text)
    for line in text.splitlines():
        if line.startswith("WRKJSON "):
            return json.loads(line[len("WRKJSON "):])
    fail(f"wrk printed no summary: {text[-2000:]}")


# ---------------------------------------------------------------------------------------
# Setup


def prepare(args, work):
    """Per stub: the signed file for stubserver and the tagged one (and its .gz) for nginx."""
    stubs = {}
    keys = work / "keys"
    for entry in args.stub:
        label, path = entry.split("=", 1)
        name = Path(path).name
        ours = work / "roots" / label / "stubserver"
        theirs = work / "roots" / label / "nginx"
        for folder in (ours, theirs):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        made = work / "made" / label
        made.mkdir(parents=True, exist_ok=True)
        signed, tagged = made / name, made / f"tagged-{name}"
        for description in DESCRIPTIONS:
            run_checked(["sh", args.sign, keys, path, signed, description], "signing")
            result = subprocess.run([args.stubtool, "tag", "set", signed, args.tag, "-o", tagged],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if result.returncode == 0:
                break
        else:
            fail(f"no signature of {path} could carry a tag: {result.stderr.strip()}")
        run_checked(["gzip", "-9", "-k", "-f", tagged], "gzip -9")
        signed = settle(signed, ours / name)
        tagged = settle(tagged, theirs / name)
        settle(made / f"tagged-{name}.gz", theirs / f"{name}.gz")
        stubs[label] = {"label": label, "name": name, "signed": signed, "tagged": tagged,
                        "ours": ours, "theirs": theirs,
                        "signed_bytes": signed.stat().st_size,
                        "tagged_bytes": tagged.stat().st_size,
                        "gz_bytes": Path(str(tagged) + ".gz").stat().st_size}
    return stubs


def settle(source, target, chunk=8 << 20):
    """Copies the file, then drops its pages from the page cache and reads it back in order.
    sendfile's CPU per GB depends on the sizes of the page-cache folios that hold the file,
    and those depend on how and when it was written: two copies written alike here were
    held in folios of 1.7 and 3.9 pages on average. Read back by readahead, files of one
    size are held alike."""
    shutil.copyfile(source, target)
    fd = os.open(target, os.O_RDONLY)
    try:
        os.fsync(fd)  # dirty pages cannot be dropped
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, chunk):
            pass
    finally:
        os.close(fd)
    return target


def folio_pages(path):
    """Pages per page-cache folio of a file, on average (from /proc/kpageflags, which takes
    root); None when it cannot be read."""
    page = os.sysconf("SC_PAGE_SIZE")
    try:
        with open(path, "rb") as file, open("/proc/self/pagemap", "rb") as pagemap, \
                open("/proc/kpageflags", "rb") as page_flags:
            status = os.fstat(file.fileno())
            pages = (status.st_size + page - 1) // page
            with mmap.mmap(file.fileno(), status.st_size, prot=mmap.PROT_READ) as mapped:
                for index in range(pages):
                    mapped[index * page]  # maps the page
                start = None
                for line in Path("/proc/self/maps").read_text().splitlines():
                    fields = line.split()
                    if len(fields) >= 5 and fields[4] == str(status.st_ino):
                        start = int(fields[0].split("-")[0], 16)
                if start is None:
                    return None
                folios = 0
                for index in range(pages):
                    pagemap.seek((start // page + index) * 8)
                    entry = struct.unpack("Q", pagemap.read(8))[0]
                    if not entry >> 63:  # not present: cannot tell
                        return None
                    page_flags.seek((entry & ((1 << 55) - 1)) * 8)
                    if not struct.unpack("Q", page_flags.read(8))[0] & (1 << 16):
                        folios += 1  # not a compound page's tail: a folio starts here
                return pages / folios
    except (OSError, ValueError):
        return None


def folio_text(folios):
    def one(value):
        return "?" if value is None else f"{value:.1f}"
    return ", ".join(f"{size_text(label)} {one(ours)} / {one(theirs)}"
                     for label, (ours, theirs) in folios.items())


def size_text(label):
    return label.replace("_", ".").replace("mb", " MB")


# ---------------------------------------------------------------------------------------
# Measuring


def measure(args, server, stub, connections, headers, run_dir, check, sizes):
    """One timed run on a fresh server. `sizes` keeps each server's answer per stub, from
    its check: the bytes of one whole answer turn wrk's bytes into answers."""
    server.start(run_dir)
    try:
        url = server.url(stub["name"], args.tag)
        key = (server.name, stub["label"], tuple(headers))
        if check or key not in sizes:
            sizes[key] = verify(server, url, headers, stub["tagged"], run_dir)
        pids, origin = server.pids(), server.origin_pids()
        before, origin_before = cpu_seconds(pids), cpu_seconds(origin)
        result = run_wrk(args, url, connections, headers, run_dir / "wrk.txt")
        cpu = cpu_seconds(pids) - before
        with_origin = cpu + cpu_seconds(origin) - origin_before if origin else None
        memory = summed_status(pids)
    finally:
        server.stop()
    answer = sizes[key]
    seconds = result["duration_us"] / 1e6
    answers = result["bytes"] / (answer["header_bytes"] + answer["body_bytes"])
    errors = sum(result[k] for k in ("connect", "read", "write", "status", "timeout"))
    gb = result["bytes"] / GB
    return {"server": server.name, "stub": stub["label"], "connections": connections,
            "seconds": seconds, "requests": result["requests"], "bytes": result["bytes"],
            "rps": result["requests"] / seconds, "mbps": result["bytes"] / MB / seconds,
            # No latency when no answer completed within the run.
            "p50_ms": result["p50_us"] / 1000 if result["requests"] else None,
            "p99_ms": result["p99_us"] / 1000 if result["requests"] else None,
            "cpu": cpu, "cpu_per_gb": cpu / gb if gb else None,
            "cpu_per_gb_with_origin": with_origin / gb if gb and with_origin is not None
            else None,
            "cpu_per_answer": cpu / answers if answers else None,
            "hwm_kib": memory["VmHWM"], "threads": memory["Threads"], "errors": errors,
            "start_seconds": server.start_seconds}


def run_group(args, servers, stubs, connections, headers, tag, work, sizes):
    """Every case of the group, its servers in turn, --rounds times."""
    runs = []
    for stub in stubs:
        for count in connections:
            for round_number in range(args.rounds):
                for server in servers(stub):
                    slug = re.sub(r"[^a-z0-9]+", "-", server.name)
                    run_dir = work / "runs" / f"{tag}-{stub['label']}-c{count}-{slug}-r{round_number}"
                    shutil.rmtree(run_dir, ignore_errors=True)
                    run = measure(args, server, stub, count, headers, run_dir,
                                  round_number == 0, sizes)
                    run["round"] = round_number
                    runs.append(run)
                    print(f"server_bench: {tag} {stub['label']} c{count} {server.name} "
                          f"r{round_number}: {run['mbps']:.0f} MB/s, {run['rps']:.1f} req/s, "
                          f"CPU {run['cpu']:.2f} s, errors {run['errors']}", flush=True)
    return runs


def hold_connections(args, server, stub, run_dir, headers=()):
    """--hold-connections slow downloads of the stub at once: each socket with a small
    receive buffer, reading a few bytes now and then; the server's memory while they are
    held."""
    server.start(run_dir)
    sockets = []
    try:
        url = urllib.parse.urlsplit(server.url(stub["name"], args.tag))
        target = url.path + (f"?{url.query}" if url.query else "")
        request = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: server-bench\r\n" +
                   "".join(f"{header}\r\n" for header in headers) + "\r\n").encode()
        tcp_before = tcp_memory_kib()
        for _ in range(args.hold_connections):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sockets.append(connection)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # An Ethernet-sized segment, as a remote client's: loopback's 64 KB segments
            # would let the kernel queue megabytes per connection (its send buffer grows
            # with the segment size), beyond what the machine's TCP memory allows for all.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
            connection.settimeout(10)
            connection.connect(("127.0.0.1", server.port))
            connection.sendall(request)
            connection.setblocking(False)
        first = [b""] * len(sockets)
        peak_rss = 0
        deadline = time.monotonic() + args.hold_seconds
        while time.monotonic() < deadline:
            for index, connection in enumerate(sockets):
                try:
                    data = connection.recv(16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if len(first[index]) < 12:
                    first[index] += data
            peak_rss = max(peak_rss, summed_status(server.pids())["VmRSS"])
            time.sleep(1)
        pids = server.pids()
        status = summed_status(pids)
        held = {"server": server.name, "connections": len(sockets),
                "answered": sum(1 for f in first if f.startswith(b"HTTP/1.1 200")),
                "rss_kib": max(peak_rss, status["VmRSS"]), "hwm_kib": status["VmHWM"],
                "threads": status["Threads"], "processes": len(pids),
                "tcp_kib": tcp_memory_kib() - tcp_before}
    finally:
        for connection in sockets:
            connection.close()
        server.stop()
    print(f"server_bench: {held['connections']} connections to {server.name}: "
          f"VmHWM {held['hwm_kib'] / 1024:.1f} MiB, {held['threads']} threads", flush=True)
    return held


def origin_egress(args, stub, label, setup, origin, run_dir):
    """--egress-downloads downloads of the stub, each with a tag of its own, --egress-parallel
    at a time, through `setup`, in front of which is `origin` (stubserver): each body
    checked against `stubtool tag set`'s file for its tag; then the body bytes that
    stubserver's access log says it sent."""
    shutil.rmtree(run_dir, ignore_errors=True)
    setup.start(run_dir)

    def download(index):
        tag = f"{args.tag}&download={index}"
        body, reference = run_dir / f"body-{index}", run_dir / f"reference-{index}"
        try:
            answer = fetch(setup.url(stub["name"], tag), [], body)
            if answer["status"] != 200:
                fail(f"{setup.name}: download {index} answered {answer['status']}")
            run_checked([args.stubtool, "tag", "set", stub["signed"], tag, "-o", reference],
                        "stubtool tag set")
            if not same_bytes(body, reference, False):
                fail(f"{setup.name}: download {index} is not the stub tagged with {tag}")
        finally:
            for path in (body, reference, Path(str(body) + ".head")):
                path.unlink(missing_ok=True)

    began = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.egress_parallel) as pool:
            list(pool.map(download, range(args.egress_downloads)))
    finally:
        setup.stop()
    seconds = time.monotonic() - began
    sent = origin.origin_body_bytes()
    requests = len(origin.access_log.read_text().splitlines())
    result = {"setup": label, "stub": stub["label"], "downloads": args.egress_downloads,
              "origin_bytes": sent, "origin_requests": requests, "seconds": seconds,
              "copy_bytes": stub["signed_bytes"]}
    print(f"server_bench: {args.egress_downloads} tags of {stub['label']} through "
          f"{label}: the origin sent {sent:,} bytes in {requests} answers", flush=True)
    return result


def parse_perf(text):
    rows = []
    for line in text.splitlines():
        found = re.match(r"^\s*([\d.]+)%\s+(?:([\d.]+)%\s+)?(\S+)\s+\[(.)\]\s+(\S.*?)\s*$", line)
        if found:
            rows.append((float(found.group(1)), found.group(3), found.group(4), found.group(5)))
    return rows


def profile(args, server, stub, connections, run_dir):
    """perf record of the server's processes during one wrk run: where their CPU time goes."""
    server.start(run_dir)
    data = run_dir / "perf.data"
    try:
        url = server.url(stub["name"], args.tag)
        with open(run_dir / "perf.log", "w") as log:
            recorder = start_process([args.perf, "record", "-e", "cpu-clock", "-g", "-p",
                                      ",".join(map(str, server.pids())), "-o", data, "--",
                                      "sleep", args.seconds + 1], stdout=log, stderr=log)
        time.sleep(0.5)  # perf attaches
        result = run_wrk(args, url, connections, [], run_dir / "wrk.txt")
        try:
            recorder.wait(timeout=args.seconds + 60)
        finally:
            stop_process(recorder, first=signal.SIGINT)
    finally:
        server.stop()
    if recorder.returncode != 0 or not data.exists():
        return {"error": (run_dir / "perf.log").read_text()[-1000:]}

    def report(*options):
        return subprocess.run([args.perf, "report", "-i", data, "--stdio", "-g", "none",
                               *options], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=300).stdout

    flat = parse_perf(report("--no-children", "--sort", "dso,sym"))
    inclusive = parse_perf(report("--children", "--sort", "sym"))
    (run_dir / "perf-flat.txt").write_text("\n".join(map(str, flat)))
    (run_dir / "perf-inclusive.txt").write_text("\n".join(map(str, inclusive)))
    kernel = sum(p for p, _, kind, _ in flat if kind == "k")
    by_dso = {}
    for percent, dso, _, _ in flat:
        by_dso[dso] = by_dso.get(dso, 0) + percent
    # A system call by its entry point; writev's is often a tail call, seen as do_writev.
    syscalls = {}
    for percent, _, _, sym in inclusive:
        found = re.match(r"(?:__x64_sys_|__do_sys_)(\w+)$|(do_writev)$", sym)
        if found:
            name = found.group(1) or "writev"
            syscalls.setdefault(name, percent)
    syscalls = sorted(((p, name) for name, p in syscalls.items()), reverse=True)[:8]
    return {"server": server.name, "stub": stub["label"], "connections": connections,
            "mbps": result["bytes"] / MB / (result["duration_us"] / 1e6),
            "kernel": kernel, "by_dso": sorted(by_dso.items(), key=lambda kv: -kv[1])[:6],
            "top": flat[:12], "user": [row for row in flat if row[2] != "k"][:5],
            "syscalls": syscalls}


# ---------------------------------------------------------------------------------------
# The report


def spread(values, digits=2):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return (f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f} to "
            f"{max(values):.{digits}f})")


def median_of(runs, field):
    values = [r[field] for r in runs if r[field] is not None]
    return statistics.median(values) if values else None


def pick(runs, **match):
    return [r for r in runs if all(r[k] == v for k, v in match.items())]


def paired(runs, numerator, denominator, field, their_field=None, **match):
    mine = {r["round"]: r[field] for r in pick(runs, server=numerator, **match)}
    theirs = {r["round"]: r[their_field or field] for r in pick(runs, server=denominator,
                                                                 **match)}
    return [mine[n] / theirs[n] for n in sorted(mine)
            if n in theirs and mine[n] is not None and theirs[n]]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def number(value, digits=1):
    return "-" if value is None else f"{value:,.{digits}f}"


def matrix_section(runs, stubs, connections):
    header = ["case", "server", "requests/s", "MB/s", "latency p50 (ms)", "p99 (ms)",
              "CPU s per GB", "CPU s per GB with its origin", "peak RSS (MiB)", "errors"]
    rows = []
    for stub in stubs:
        for count in connections:
            case = f"{size_text(stub['label'])}, {count} conn."
            for name in ("stubserver", "nginx", "edge"):
                mine = pick(runs, server=name, stub=stub["label"], connections=count)
                if not mine:
                    continue
                rows.append([case, name, number(median_of(mine, "rps")),
                             number(median_of(mine, "mbps"), 0), number(median_of(mine, "p50_ms")),
                             number(median_of(mine, "p99_ms")),
                             number(median_of(mine, "cpu_per_gb"), 3),
                             number(median_of(mine, "cpu_per_gb_with_origin"), 3)
                             if name == "edge" else "",
                             number(max(r["hwm_kib"] for r in mine) / 1024),
                             sum(r["errors"] for r in mine)])
                case = ""
            for name in ("stubserver", "edge"):
                match = {"stub": stub["label"], "connections": count}
                if not pick(runs, server=name, **match):
                    continue
                ratio = {field: spread(paired(runs, name, "nginx", field, **match))
                         for field in ("rps", "mbps", "p50_ms", "p99_ms", "cpu_per_gb")}
                with_origin = spread(paired(runs, name, "nginx", "cpu_per_gb_with_origin",
                                            "cpu_per_gb", **match)) if name == "edge" else ""
                rows.append(["", f"**{name} / nginx**", ratio["rps"], ratio["mbps"],
                             ratio["p50_ms"], ratio["p99_ms"], ratio["cpu_per_gb"], with_origin,
                             "", ""])
    return table(header, rows)


def egress_section(egress):
    rows = []
    for entry in egress:
        copies = entry["origin_bytes"] / entry["copy_bytes"]
        rows.append([size_text(entry["stub"]), entry["setup"], f"{entry['downloads']}",
                     f"{entry['origin_requests']}", f"{entry['origin_bytes']:,}",
                     f"{entry['origin_bytes'] / entry['downloads']:,.0f}",
                     f"{copies / entry['downloads']:.3f}", f"{copies:.3f}",
                     f"{entry['seconds']:.1f}"])
    return table(["stub", "in front of stubserver", "downloads (distinct tags)",
                  "answers from stubserver", "bytes stubserver sent", "per download",
                  "per download / one copy", "all / one copy", "seconds"], rows)


def gzip_section(runs, stubs, connections, names):
    header = ["stub", "server", "requests/s", "MB/s sent", "latency p50 (ms)", "p99 (ms)",
              "CPU ms per answer", "CPU s per GB sent", "peak RSS (MiB)", "errors"]
    rows = []
    for stub in stubs:
        label = size_text(stub["label"])
        for name in names:
            mine = pick(runs, server=name, stub=stub["label"], connections=connections)
            per_answer = median_of(mine, "cpu_per_answer")
            rows.append([label, name, number(median_of(mine, "rps")),
                         number(median_of(mine, "mbps"), 0), number(median_of(mine, "p50_ms")),
                         number(median_of(mine, "p99_ms")),
                         number(None if per_answer is None else per_answer * 1000, 2),
                         number(median_of(mine, "cpu_per_gb"), 3),
                         number(max(r["hwm_kib"] for r in mine) / 1024),
                         sum(r["errors"] for r in mine)])
            label = ""
    return table(header, rows)


def gzip_ratio_rows(runs, stubs, connections):
    rows = []
    for stub in stubs:
        match = {"stub": stub["label"], "connections": connections}
        rows.append([size_text(stub["label"]),
                     spread(paired(runs, "stubserver --gzip", "stubserver", "cpu_per_answer",
                                   **match)),
                     spread(paired(runs, "nginx gzip on", "stubserver --gzip", "cpu_per_answer",
                                   **match), 1),
                     spread(paired(runs, "stubserver --gzip", "nginx gzip_static", "rps",
                                   **match)),
                     spread(paired(runs, "stubserver --gzip", "nginx gzip_static",
                                   "cpu_per_answer", **match))])
    return rows


def download_sizes(stubs, sizes, gzip_header):
    rows = []
    for stub in stubs:
        def length(server, headers):
            answer = sizes.get((server, stub["label"], tuple(headers)))
            if not answer:
                return "-"
            declared = answer["fields"].get("content-length")
            if declared:
                return f"{int(declared):,}"
            return f"{answer['body_bytes']:,} (chunked)"
        rows.append([size_text(stub["label"]), length("stubserver", []),
                     length("stubserver --gzip", gzip_header),
                     length("nginx gzip_static", gzip_header),
                     length("nginx gzip on", gzip_header)])
    return table(["stub", "without gzip", "stubserver --gzip (level 9)",
                  "nginx gzip_static (gzip -9 file)", "nginx gzip on (level 1)"], rows)


def profile_section(profiles):
    parts = []
    for entry in profiles:
        if "error" in entry:
            parts.append(f"perf failed: {entry['error']}")
            continue
        title = (f"**{entry['server']}, {size_text(entry['stub'])}, {entry['connections']} "
                 f"connections** ({entry['mbps']:.0f} MB/s under perf): {entry['kernel']:.0f}% "
                 f"of the samples in the kernel; by object: " +
                 ", ".join(f"{dso} {p:.0f}%" for dso, p in entry["by_dso"]) +
                 "; system calls, with what they call: " +
                 ", ".join(f"{name} {p:.0f}%" for p, name in entry["syscalls"]))
        rows = [[f"{p:.1f}%", "kernel" if kind == "k" else dso, f"`{sym[:70]}`"]
                for p, dso, kind, sym in entry["top"][:10]]
        user = "; ".join(f"`{sym[:60]}` ({dso}) {p:.1f}%" for p, dso, _, sym in entry["user"])
        parts.append(title + "\n\n" + table(["self", "where", "symbol"], rows) +
                     f"\n\nTop entries outside the kernel: {user or '-'}.")
    return "\n\n".join(parts)


def goals_section(runs, stubs, connections, gzip_runs, gzip_connections, held, egress):
    rows = []
    throughput = {(s["label"], c): paired(runs, "stubserver", "nginx", "mbps", stub=s["label"],
                                          connections=c)
                  for s in stubs for c in connections}
    medians = {k: statistics.median(v) for k, v in throughput.items() if v}
    worst = min(medians.items(), key=lambda kv: kv[1])
    rows.append([f"throughput at least {GOAL_THROUGHPUT}× nginx's at every size and concurrency "
                 "(MB/s, median of the paired ratios)",
                 "; ".join(f"{size_text(l)}/{c}: {v:.2f}" for (l, c), v in medians.items()) +
                 f"; lowest {worst[1]:.2f} ({size_text(worst[0][0])}, {worst[0][1]} conn.)",
                 "met" if all(v >= GOAL_THROUGHPUT for v in medians.values()) else "not met"])
    cpu = {(s["label"], c): paired(runs, "stubserver", "nginx", "cpu_per_gb", stub=s["label"],
                                   connections=c)
           for s in stubs for c in connections}
    cpu_medians = {k: statistics.median(v) for k, v in cpu.items() if v}
    highest = max(cpu_medians.items(), key=lambda kv: kv[1])
    rows.append([f"CPU per GB at most {GOAL_CPU_PER_GB}× nginx's",
                 "; ".join(f"{size_text(l)}/{c}: {v:.2f}" for (l, c), v in cpu_medians.items()) +
                 f"; highest {highest[1]:.2f} ({size_text(highest[0][0])}, {highest[0][1]} conn.)",
                 "met" if all(v <= GOAL_CPU_PER_GB for v in cpu_medians.values()) else "not met"])
    over_plain, under_nginx = {}, {}
    for stub in stubs:
        match = {"stub": stub["label"], "connections": gzip_connections}
        values = paired(gzip_runs, "stubserver --gzip", "stubserver", "cpu_per_answer", **match)
        if values:
            over_plain[stub["label"]] = statistics.median(values)
        values = paired(gzip_runs, "nginx gzip on", "stubserver --gzip", "cpu_per_answer",
                        **match)
        if values:
            under_nginx[stub["label"]] = statistics.median(values)
    rows.append([f"with gzip, CPU per answer at most {GOAL_GZIP_OVER_PLAIN:g}× the uncompressed "
                 f"answer's (stubserver --gzip / stubserver, {gzip_connections} conn.)",
                 "; ".join(f"{size_text(l)}: {v:.2f}" for l, v in over_plain.items()),
                 "met" if over_plain and all(v <= GOAL_GZIP_OVER_PLAIN
                                             for v in over_plain.values()) else "not met"])
    rows.append([f"with gzip, CPU per answer at least {GOAL_NGINX_GZIP_OVER_OURS:g}× less than "
                 "nginx's gzip on (nginx gzip on / stubserver --gzip)",
                 "; ".join(f"{size_text(l)}: {v:.1f}×" for l, v in under_nginx.items()),
                 "met" if under_nginx and all(v >= GOAL_NGINX_GZIP_OVER_OURS
                                              for v in under_nginx.values()) else "not met"])
    for ours in (h for h in held if h["server"].startswith("stubserver")):
        rows.append([f"under {GOAL_RESIDENT_MB} MB resident with {ours['connections']:,} "
                     f"connections (VmHWM): {ours['server']}",
                     f"VmHWM {ours['hwm_kib'] / 1024:.1f} MiB, VmRSS {ours['rss_kib'] / 1024:.1f} "
                     f"MiB; {ours['answered']:,} of {ours['connections']:,} answered 200",
                     "met" if ours["hwm_kib"] < GOAL_RESIDENT_MB * 1024 and
                     ours["answered"] == ours["connections"] else "not met"])
    rows += edge_goal_rows(runs, stubs, connections, egress)
    return table(["goal", "measured", ""], rows)


def edge_goal_rows(runs, stubs, connections, egress):
    rows = []
    largest = max(stubs, key=lambda s: s["tagged_bytes"])
    throughput = paired(runs, "edge", "nginx", "mbps", stub=largest["label"],
                        connections=EDGE_GOAL_CONNECTIONS)
    if throughput:
        rows.append([f"edge throughput at least {GOAL_EDGE_THROUGHPUT}× nginx's, "
                     f"{size_text(largest['label'])} stub, {EDGE_GOAL_CONNECTIONS} conn. "
                     "(MB/s, paired ratios)", spread(throughput),
                     "met" if statistics.median(throughput) >= GOAL_EDGE_THROUGHPUT
                     else "not met"])
    alone, together = {}, {}
    for stub in stubs:
        for count in connections:
            match = {"stub": stub["label"], "connections": count}
            values = paired(runs, "edge", "nginx", "cpu_per_gb", **match)
            if values:
                alone[(stub["label"], count)] = statistics.median(values)
                together[(stub["label"], count)] = statistics.median(
                    paired(runs, "edge", "nginx", "cpu_per_gb_with_origin", "cpu_per_gb",
                           **match))
    if alone:
        highest = max(alone.items(), key=lambda kv: kv[1])
        rows.append([f"edge CPU per GB at most {GOAL_EDGE_CPU_PER_GB:g}× nginx's: workerd "
                     "alone (with its origin nginx in brackets, not the goal's)",
                     "; ".join(f"{size_text(l)}/{c}: {v:.2f} ({together[(l, c)]:.2f})"
                               for (l, c), v in alone.items()) +
                     f"; highest {highest[1]:.2f} ({size_text(highest[0][0])}, "
                     f"{highest[0][1]} conn.)",
                     "met" if all(v <= GOAL_EDGE_CPU_PER_GB for v in alone.values())
                     else "not met"])
    through_edge = [e for e in egress if e["setup"].startswith("edge")]
    if through_edge:
        rows.append([f"with the edge, origin egress for distinct tags at most "
                     f"{GOAL_EDGE_EGRESS:g}× one copy of the stub",
                     "; ".join(f"{size_text(e['stub'])}, {e['downloads']} tags: "
                               f"{e['origin_bytes'] / e['copy_bytes']:.3f}"
                               for e in through_edge),
                     "met" if all(e["origin_bytes"] <= GOAL_EDGE_EGRESS * e["copy_bytes"]
                                  for e in through_edge) else "not met"])
    return rows


def machine_line(args, before, after):
    cpu = ""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    nginx = subprocess.run([args.nginx, "-v"], capture_output=True, text=True).stderr.strip()
    wrk = subprocess.run([args.wrk, "-v"], capture_output=True, text=True).stdout.splitlines()
    workerd = subprocess.run([args.workerd, "--version"], capture_output=True,
                             text=True).stdout.strip()
    return (f"Machine: {os.cpu_count()} cores ({cpu}), Linux {platform.release()}, "
            f"{nginx.replace('nginx version: ', '')}, wrk {wrk[0].split()[1] if wrk else '?'}, "
            f"{workerd or 'workerd ?'}; "
            f"load average (1, 5, 15 min) {before} before the runs, {after} after.")


def draw(path, runs, stubs, connections, gzip_runs, gzip_connections, gzip_names):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (left, right) = plt.subplots(1, 2, figsize=(13, 5),
                                         width_ratios=[3, 2])
    cases = [(s["label"], c) for s in stubs for c in connections]
    width = 0.27
    for offset, name, colour in ((-width, "stubserver", "tab:blue"),
                                 (0, "nginx", "tab:orange"),
                                 (width, "edge", "tab:green")):
        medians, low, high = [], [], []
        for label, count in cases:
            values = [r["mbps"] for r in pick(runs, server=name, stub=label, connections=count)]
            medians.append(statistics.median(values))
            low.append(medians[-1] - min(values))
            high.append(max(values) - medians[-1])
        left.bar([i + offset for i in range(len(cases))], medians, width, yerr=[low, high],
                 capsize=3, label=name, color=colour)
    left.set_xticks(range(len(cases)))
    left.set_xticklabels([f"{size_text(l)}\n{c} conn." for l, c in cases])
    left.set_ylabel("MB/s (median; bars: lowest to highest)")
    left.set_title("Tagged stub downloads over loopback")
    left.legend()
    width = 0.8 / len(gzip_names)
    for index, name in enumerate(gzip_names):
        medians = []
        for stub in stubs:
            values = [r["rps"] for r in pick(gzip_runs, server=name, stub=stub["label"],
                                             connections=gzip_connections)]
            medians.append(statistics.median(values) if values else 0)
        right.bar([i + (index - (len(gzip_names) - 1) / 2) * width for i in range(len(stubs))],
                  medians, width, label=name)
    right.set_xticks(range(len(stubs)))
    right.set_xticklabels([size_text(s["label"]) for s in stubs])
    right.set_yscale("log")
    right.set_ylabel("requests/s (median, log scale)")
    right.set_title(f"Accept-Encoding: gzip, {gzip_connections} connections")
    right.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


# ---------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stubserver", required=True)
    parser.add_argument("--stubtool", required=True)
    parser.add_argument("--sign", required=True, help="scripts/sign")
    parser.add_argument("--run-edge", required=True, help="scripts/run-edge")
    parser.add_argument("--workerd", help="for its version (default: the one run-edge runs)")
    parser.add_argument("--stub", action="append", required=True, help="LABEL=EXE")
    parser.add_argument("--work", required=True)
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--figure", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", default="1,16,256")
    parser.add_argument("--gzip-connections", type=int, default=16)
    parser.add_argument("--hold-connections", type=int, default=1000)
    parser.add_argument("--hold-seconds", type=int, default=10)
    parser.add_argument("--egress-downloads", type=int, default=50)
    parser.add_argument("--egress-parallel", type=int, default=4)
    parser.add_argument("--tag", default="brand=BENCH&lang=zh-CN")
    parser.add_argument("--nginx", default="nginx")
    parser.add_argument("--wrk", default="wrk")
    parser.add_argument("--perf", default="perf")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 60 or not 1 <= args.rounds <= 20 or \
            not 1 <= args.hold_connections <= 5000 or not 1 <= args.hold_seconds <= 60 or \
            not 1 <= args.egress_downloads <= 1000 or not 1 <= args.egress_parallel <= 16:
        fail("--seconds 1 to 60, --rounds 1 to 20, --hold-connections 1 to 5000, "
             "--hold-seconds 1 to 60, --egress-downloads 1 to 1000, --egress-parallel 1 to 16")
    connections = [int(c) for c in args.connections.split(",")]
    run_edge = Path(args.run_edge).resolve()
    if not args.workerd:
        args.workerd = run_edge.parent.parent / "edge" / "node_modules" / ".bin" / "workerd"

    # A signal ends the run through the handlers below, which stop every server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    atexit.register(stop_all)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.hold_connections + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

    began = time.monotonic()
    load_before = load_average()
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    args.wrk_script = work / "summary.lua"
    args.wrk_script.write_text(WRK_SCRIPT)
    workers = os.cpu_count() or 1

    print("server_bench: signing and tagging the stubs", flush=True)
    stubs = list(prepare(args, work).values())
    folios_before = {s["label"]: (folio_pages(s["signed"]), folio_pages(s["tagged"]))
                     for s in stubs}
    sizes = {}

    def edge(stub):
        """The edge in front of nginx serving the signed stub statically, as a CDN's cache."""
        return Edge(run_edge, Nginx(args.nginx, stub["ours"], "plain", workers))

    def plain_three(stub):
        return [StubServer(args.stubserver, stub["ours"], False),
                Nginx(args.nginx, stub["theirs"], "plain", workers), edge(stub)]

    runs = run_group(args, plain_three, stubs, connections, [], "plain", work, sizes)

    gzip_header = ["Accept-Encoding: gzip"]
    gzip_names = ["stubserver --gzip", "stubserver", "nginx gzip on", "nginx gzip_static"]

    def gzip_four(stub):
        return [StubServer(args.stubserver, stub["ours"], True),
                StubServer(args.stubserver, stub["ours"], False),
                Nginx(args.nginx, stub["theirs"], "gzip", workers),
                Nginx(args.nginx, stub["theirs"], "gzip_static", workers)]

    gzip_runs = run_group(args, gzip_four, stubs, [args.gzip_connections], gzip_header, "gzip",
                          work, sizes)
    # nginx compresses only the types it is told: its type for .exe must be among them.
    for stub in stubs:
        answer = sizes[("nginx gzip on", stub["label"], tuple(gzip_header))]
        if not answer["compressed"]:
            fail(f"nginx gzip on sent {answer['fields'].get('content-type')} uncompressed; "
                 f"gzip_types is {NGINX_GZIP_TYPES}")
    nginx_type = sizes[("nginx", stubs[0]["label"], ())]["fields"].get("content-type")

    largest = max(stubs, key=lambda s: s["tagged_bytes"])
    smallest = min(stubs, key=lambda s: s["tagged_bytes"])
    # The slow downloads stand for as many clients, though all come from 127.0.0.1.
    per_client = ["--max-connections-per-client", str(args.hold_connections)]
    held = [hold_connections(args, StubServer(args.stubserver, largest["ours"], False,
                                              per_client), largest,
                             work / "runs" / "hold-stubserver"),
            hold_connections(args, StubServer(args.stubserver, largest["ours"], True,
                                              per_client), largest,
                             work / "runs" / "hold-stubserver-gzip", gzip_header),
            hold_connections(args, Nginx(args.nginx, largest["theirs"], "plain", workers),
                             largest, work / "runs" / "hold-nginx")]

    profiles = []
    for stub, count in ((largest, 16), (smallest, 256)):
        for server in (StubServer(args.stubserver, stub["ours"], False),
                       Nginx(args.nginx, stub["theirs"], "plain", workers)):
            slug = re.sub(r"[^a-z0-9]+", "-", server.name)
            run_dir = work / "runs" / f"perf-{stub['label']}-c{count}-{slug}"
            shutil.rmtree(run_dir, ignore_errors=True)
            profiles.append(profile(args, server, stub, count, run_dir))
    run_dir = work / "runs" / f"perf-{largest['label']}-c16-edge"
    shutil.rmtree(run_dir, ignore_errors=True)
    profiles.append(profile(args, edge(largest), largest, 16, run_dir))

    # Each setup's origin is a stubserver serving the signed stub, whose access log counts
    # what it sent.
    egress = []
    for stub in stubs:
        origin = StubServer(args.stubserver, stub["ours"], False)
        egress.append(origin_egress(
            args, stub, "nginx cache of the tagged URLs",
            Nginx(args.nginx, None, "cache", workers, upstream=origin), origin,
            work / "runs" / f"egress-{stub['label']}-cache"))
        origin = StubServer(args.stubserver, stub["ours"], False)
        egress.append(origin_egress(
            args, stub, "edge in front of an nginx cache of the signed stub",
            Edge(run_edge, Nginx(args.nginx, None, "cache", workers, upstream=origin)), origin,
            work / "runs" / f"egress-{stub['label']}-edge"))

    load_after = load_average()
    elapsed = time.monotonic() - began
    folios_after = {s["label"]: (folio_pages(s["signed"]), folio_pages(s["tagged"]))
                    for s in stubs}
    (work / "results.json").write_text(json.dumps(
        {"runs": runs, "gzip_runs": gzip_runs, "held": held, "profiles": profiles,
         "egress": egress,
         "sizes": {" | ".join(map(str, k[:2])) + (" gzip" if k[2] else ""): v
                   for k, v in sizes.items()}}, indent=1, default=str))

    gzip_load = [r["start_seconds"] for r in gzip_runs
                 if r["server"] == "stubserver --gzip" and r["stub"] == largest["label"]]
    held_rows = [[h["server"], f"{h['connections']:,}", f"{h['answered']:,}",
                  f"{h['rss_kib'] / 1024:.1f}", f"{h['hwm_kib'] / 1024:.1f}",
                  f"{h['threads']}" + (f" in {h['processes']} processes" if h["processes"] > 1
                                       else ""),
                  f"{h['tcp_kib'] / 1024:.0f}"] for h in held]
    report = f"""## The download server: stubserver and the edge against nginx

{machine_line(args, load_before, load_after)} The whole server benchmark took {elapsed / 60:.1f} minutes.

Every server listens on 127.0.0.1 and answers wrk over loopback, on the same 2 cores as wrk.
stubserver (default threads: one per core) serves the signed stub and writes the tag of each
download (`?tag=` with `{args.tag}`); nginx (worker_processes {workers}, sendfile on,
tcp_nopush on, keepalive_requests raised to match stubserver's unlimited ones) serves the
copy that `stubtool tag set` made with the same tag, as a static file. The edge
(`scripts/run-edge`: the worker on workerd, one isolate) tags each download from its URL
over ranges of the signed stub, which an nginx like the one above serves it statically
(what a CDN's cache is to the edge); its CPU is given for workerd alone and for workerd
with that origin nginx, and its peak RSS is workerd's. sendfile's CPU per
GB depends on the size of the page-cache folios holding the file, which depends on how and
when the file was written; so each served file's pages were dropped and read back in order
before the runs, which holds files of one size alike. Pages per folio, stubserver's file /
nginx's: {folio_text(folios_before)} after that; {folio_text(folios_after)} after the runs.
Every server writes an access log line per request to a file (the edge has none; its origin does). Before timing, each case checked that each server's body is
that tagged file byte for byte. Each run: a fresh server (the edge: a fresh workerd and origin), then `wrk -t2 -cN -d{args.seconds}s
--latency` (-t1 for one connection), {args.rounds} rounds, the servers in turn. Figures are
medians over the rounds; ratios are stubserver / nginx and edge / nginx taken round by round, median
(lowest to highest); the edge's CPU with its origin is divided by nginx's own. MB/s counts every byte wrk read, answers cut at the end included;
requests/s and latency count completed answers only (with the 64 MB stub and many
connections only few complete within a run, so those two are coarse there). CPU is the
server's utime + stime (nginx: master and workers) over the run, per 10^9 bytes wrk read;
this virtual machine shows no steal time, so time the host took from a busy core may be
counted too, which is why some rounds stray (see lowest to highest).
Peak RSS is the highest VmHWM of the case's runs (nginx: its processes summed); servers
start fresh per run, so it is the peak of one run.

**Uncompressed downloads**

{matrix_section(runs, stubs, connections)}

**gzip: wrk sends `Accept-Encoding: gzip`, {args.gzip_connections} connections**

stubserver --gzip compresses the stub once at load (level 9; {spread(gzip_load, 1)} s from
start to listening for the {size_text(largest['label'])} stub) and composes each answer's
gzip member from stored pieces; "stubserver" is the same server without --gzip, which
answers uncompressed. nginx gzip on compresses every answer at gzip_comp_level 1 (its
default; gzip_types `{NGINX_GZIP_TYPES}`; nginx sends `{nginx_type}` for .exe);
nginx gzip_static sends a file made once by `gzip -9` from the tagged stub, which cannot tag:
the limit. CPU per answer is the server's CPU over the run divided by the answers wrk read,
counted as its bytes over the size of one whole answer (so answers cut at the end count in
part).

{gzip_section(gzip_runs, stubs, args.gzip_connections, gzip_names)}

Paired ratios, median (lowest to highest):

{table(["stub", "CPU per answer: stubserver --gzip / stubserver", "CPU per answer: nginx gzip on / stubserver --gzip", "requests/s: stubserver --gzip / nginx gzip_static", "CPU per answer: stubserver --gzip / nginx gzip_static"], gzip_ratio_rows(gzip_runs, stubs, args.gzip_connections))}

Download size (Content-Length of each answer; nginx gzip on answers chunked, so its body size):

{download_sizes(stubs, sizes, gzip_header)}

**{args.hold_connections:,} slow downloads of the {size_text(largest['label'])} stub**

Each connection has a 4 KiB SO_RCVBUF and a 1460-byte maximum segment (a remote client's;
with loopback's 64 KB segments the kernel would queue megabytes per connection), sends
its GET and then reads 16 bytes about once a second (they stand for as many clients, so
stubserver runs with `--max-connections-per-client {args.hold_connections}`); after {args.hold_seconds} s, with all of them still open, /proc/PID/status of the
server (nginx: master and workers summed); VmHWM includes what the server took while
loading, before the connections. stubserver --gzip's clients send `Accept-Encoding: gzip`.
"answered" counts connections whose first bytes were `HTTP/1.1 200`. Kernel TCP memory is the growth of /proc/net/sockstat's TCP mem
(the machine's, not charged to the server's RSS).

{table(["server", "connections", "answered", "VmRSS (MiB)", "VmHWM (MiB)", "threads", "kernel TCP memory (MiB)"], held_rows)}

**What limits the server: perf record -e cpu-clock -g during one {args.seconds} s run each**

Self time by symbol, and each system call's share with everything it calls. The samples
come from a timer interrupt, which cannot fire while the kernel has interrupts off: such
time is charged where they are turned back on (on this virtual machine, `pvm_irq_enable`).

{profile_section(profiles)}

**Origin bytes for downloads with distinct tags**

{args.egress_downloads} downloads of each stub, each with a tag of its own
(`{args.tag}&download=N`), {args.egress_parallel} at a time with curl, each body checked
against `stubtool tag set`'s file for its tag. The origin is stubserver serving the signed
stub; what it sent is the body bytes of its access log. In front of it, either an nginx
cache keyed by the whole URL (tag included), as a CDN caches tagged URLs; or the edge, whose
origin is an nginx cache of the signed stub's URL (a miss there fetches the whole file
and answers the edge's ranges from the copy; `proxy_cache_lock` makes requests for an
entry being filled wait for it). One copy is the signed stub,
{largest['signed_bytes']:,} and {smallest['signed_bytes']:,} bytes.

{egress_section(egress)}

**Goals**

{goals_section(runs, stubs, connections, gzip_runs, args.gzip_connections, held, egress)}

![MB/s by case, and requests/s with gzip](server.png)
"""
    Path(args.markdown).write_text(report, encoding="utf-8")
    draw(args.figure, runs, stubs, connections, gzip_runs, args.gzip_connections, gzip_names)
    print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
