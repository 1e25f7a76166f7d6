#!/usr/bin/env python3
"""Delta updates measured on real binaries: bytes moved, wall time, peak memory, publisher time.

Run through bench/delta/run.sh, which builds the updater and kv3-publish and passes their paths.
Every corpus is a pair of real trees (builds of our own programs from two commits, Debian package
versions); each is published twice under a private nginx on 127.0.0.1: with patches
(release --previous) and without (--patch-versions 0, what every release was until now). The real
updater then brings a fresh copy of the old installation to the new version, by patches, by whole
files, and with the patched release's patches answering 404; rsync's delta transfer and bsdiff are
measured on the same trees.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

CLIENT_TYPE = "Kelvaro3"
OLD_VERSION, NEW_VERSION = 1, 2
START_WAIT = 2.0  # the unattended start's delay, by design; not the updater's work
MIB = 1024.0 * 1024.0
# The updater's stages, by the log line that begins each; a stage ends where the next begins.
STAGES = [
    ("ini", ["Download / check product ini"]),
    ("plan", ["Compiling download and replace list"]),
    ("download", ["Downloading files", "No downloads needed"]),
    ("install", ["Starting file updates"]),
    ("delete", ["Starting deleting files"]),
    ("clean-up", ["Remove temporary files..."]),
    (None, ["Update successfully finished"]),
]
UPDATER_OWN = {"update", "update.ini", "mirrors.ini", "kv3client_runscript.sh"}

# Debian packages with two versions served at once (a point release and its security update).
# Each is extracted with dpkg-deb -x; the versions are the ones bookworm served when this was
# written, and another pair can be given with --deb NAME=OLD,NEW.
DEB_CORPORA = {
    "libssl3": ("3.0.20-1~deb12u2", "3.0.22-1~deb12u2"),
    "openssh-client": ("1:9.2p1-2+deb12u9", "1:9.2p1-2+deb12u10"),
    "git": ("1:2.39.5-0+deb12u2", "1:2.39.5-0+deb12u3"),
    "libpython3.11-stdlib": ("3.11.2-6+deb12u8", "3.11.2-6+deb12u9"),
}

# The client tree taken from two build folders of our own: the programs and the test executables
# of these folders that both builds have.
OWN_PROGRAMS = ["src/app/update", "tools/publish/kv3-publish", "tools/service/kv3-update-service"]
OWN_TEST_FOLDERS = ["tests/config", "tests/crypt", "tests/index"]


def say(text):
    print(text, flush=True)


def fail(text):
    print(f"bench_delta: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, args))} failed ({result.returncode}):\n{result.stdout}")
    return result.stdout


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def tree_files(root):
    """Relative path -> size of every regular file below root."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files[os.path.relpath(path, root)] = os.path.getsize(path)
    return files


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def mib(value):
    return f"{value / MIB:.2f}"


def verdict(met):
    return "met" if met else "MISSED"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


class Corpus:
    def __init__(self, name, old_label, new_label, old_tree, new_tree):
        self.name = name
        self.old_label = old_label
        self.new_label = new_label
        self.old_tree = Path(old_tree)
        self.new_tree = Path(new_tree)
        self.old_files = tree_files(old_tree)
        self.new_files = tree_files(new_tree)
        self.changed = sorted(
            path
            for path in self.new_files
            if path in self.old_files
            and (self.old_files[path] != self.new_files[path]
                 or md5_of(self.old_tree / path) != md5_of(self.new_tree / path)))
        self.added = sorted(set(self.new_files) - set(self.old_files))
        self.removed = sorted(set(self.old_files) - set(self.new_files))


def copy_tree(source, target):
    if target.exists():
        shutil.rmtree(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    run(["cp", "-a", str(source), str(target)])


def own_builds_corpus(work, old_build, new_build, stripped=False):
    for build in (old_build, new_build):
        if not (build / "src/app/update").is_file():
            fail(f"{build} holds no built updater (src/app/update): the own-builds corpus needs two "
                 "build folders of neighbouring commits (KV3_DELTA_OLD_BUILD, KV3_DELTA_NEW_BUILD), "
                 "or leave it out with --corpora")
    paths = [p for p in OWN_PROGRAMS if (old_build / p).is_file() and (new_build / p).is_file()]
    for folder in OWN_TEST_FOLDERS:
        if not (old_build / folder).is_dir():
            continue
        for entry in sorted((old_build / folder).iterdir()):
            rel = f"{folder}/{entry.name}"
            if (entry.name.startswith("tst_") and entry.is_file() and os.access(entry, os.X_OK)
                    and (new_build / rel).is_file()):
                paths.append(rel)
    name = "own-builds-stripped" if stripped else "own-builds"
    trees = {}
    for label, build in (("v1", old_build), ("v2", new_build)):
        tree = work / "trees" / name / label
        if tree.exists():
            shutil.rmtree(tree)
        for rel in paths:
            # The programs keep their installed names; the layout below the build folder stays.
            (tree / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(build / rel, tree / rel)
            if stripped:
                # As a client would ship them: the debug information, whose every address moves
                # with any change, stays with the maker.
                run(["strip", "--strip-debug", str(tree / rel)])
        trees[label] = tree
    return Corpus(name, f"{old_build.name} ({len(paths)} executables{', stripped' if stripped else ''})",
                  new_build.name, trees["v1"], trees["v2"])


def deb_corpus(work, cache, package, old_version, new_version):
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    trees = {}
    for label, version in (("v1", old_version), ("v2", new_version)):
        quoted = version.replace(":", "%3a")
        found = sorted(debs.glob(f"{package}_{quoted}_*.deb"))
        if not found:
            say(f"  apt-get download {package}={version}")
            result = subprocess.run(["apt-get", "download", f"{package}={version}"], cwd=debs,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            found = sorted(debs.glob(f"{package}_{quoted}_*.deb"))
            if result.returncode != 0 or not found:
                fail(f"apt-get download {package}={version} failed; `apt-cache madison {package}` lists "
                     f"the versions served (choose others with --deb {package}=OLD,NEW):\n{result.stdout}")
        tree = work / "trees" / package / label
        if tree.exists():
            shutil.rmtree(tree)
        tree.mkdir(parents=True)
        run(["dpkg-deb", "-x", str(found[0]), str(tree)])
        # Links are left out: a release publishes a link to a file as a copy and refuses a broken
        # one (absolute targets are broken outside /), and no tool here should move them.
        run(["find", str(tree), "-type", "l", "-delete"])
        trees[label] = tree
    return Corpus(package, old_version, new_version, trees["v1"], trees["v2"])


class Nginx:
    """One nginx on 127.0.0.1 with two servers over the same mirror root: the plain one, and one
    whose VERSION/patches/ answers 404 (a mirror that was never given the patches)."""

    def __init__(self, work, root):
        self.prefix = work / "nginx"
        self.root = root
        self.process = None
        self.plain_port = self.no_patch_port = 0
        self.log = self.prefix / "logs" / "access.log"

    def start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        for folder in ("logs", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.prefix / folder).mkdir(parents=True, exist_ok=True)
        for _ in range(10):
            self.plain_port, self.no_patch_port = free_port(), free_port()
            if self.plain_port == self.no_patch_port:
                continue
            p = self.prefix
            (p / "nginx.conf").write_text(f"""daemon off;
master_process off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format bytes '$server_port $status $body_bytes_sent $request_uri';
    access_log {self.log} bytes;
    client_body_temp_path {p}/body;
    proxy_temp_path {p}/proxy;
    fastcgi_temp_path {p}/fastcgi;
    uwsgi_temp_path {p}/uwsgi;
    scgi_temp_path {p}/scgi;
    server {{
        listen 127.0.0.1:{self.plain_port};
        root "{self.root}";
    }}
    server {{
        listen 127.0.0.1:{self.no_patch_port};
        root "{self.root}";
        location ~ ^/[^/]+/[0-9]+/patches/ {{ return 404; }}
    }}
}}
""")
            self.process = subprocess.Popen(
                [nginx, "-p", f"{p}/", "-c", str(p / "nginx.conf"), "-e", str(p / "logs/error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(50):
                if self.process.poll() is not None:
                    break
                try:
                    with socket.create_connection(("127.0.0.1", self.no_patch_port), timeout=0.2):
                        with socket.create_connection(("127.0.0.1", self.plain_port), timeout=0.2):
                            return
                except OSError:
                    time.sleep(0.1)
            self.stop()
        fail(f"nginx did not come up: {(self.prefix / 'logs/error.log').read_text(errors='replace')}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def log_offset(self):
        return self.log.stat().st_size if self.log.exists() else 0

    def served_since(self, offset, port):
        """Body bytes and requests nginx served on `port` since `offset` of its access log."""
        total, requests, statuses = 0, 0, {}
        with open(self.log, "rb") as log:
            log.seek(offset)
            for line in log.read().decode(errors="replace").splitlines():
                fields = line.split(" ", 3)
                if len(fields) < 4 or fields[0] != str(port):
                    continue
                total += int(fields[2])
                requests += 1
                statuses[fields[1]] = statuses.get(fields[1], 0) + 1
        return total, requests, statuses


class RsyncDaemon:
    """An rsync daemon on 127.0.0.1 with one read-only module per corpus (its new tree)."""

    def __init__(self, work):
        self.dir = work / "rsyncd"
        self.process = None
        self.port = 0

    def start(self, modules):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        # A daemon started by root would serve as "nobody"; the ids of this process read the trees.
        lines = [f"address = 127.0.0.1", f"port = {self.port}", "use chroot = no",
                 f"uid = {os.getuid()}", f"gid = {os.getgid()}", f"pid file = {self.dir}/rsyncd.pid",
                 f"log file = {self.dir}/rsyncd.log"]
        for name, path in modules.items():
            lines += [f"[{name}]", f"    path = {path}", "    read only = yes"]
        (self.dir / "rsyncd.conf").write_text("\n".join(lines) + "\n")
        (self.dir / "rsyncd.pid").unlink(missing_ok=True)
        self.process = subprocess.Popen(["rsync", "--daemon", "--no-detach",
                                         f"--config={self.dir}/rsyncd.conf"])
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        fail(f"rsync --daemon did not come up; see {self.dir}/rsyncd.log")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process = None


def parse_time_v(path):
    text = Path(path).read_text(errors="replace")
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return int(match.group(1)) if match else 0


def timed_run(args, cwd=None, env=None):
    """Runs args under /usr/bin/time -v: (seconds, peak RSS KiB, output)."""
    stats = Path(os.environ.get("TMPDIR", "/tmp")) / f"bench-delta-time-{os.getpid()}.txt"
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-v", "-o", str(stats)] + list(map(str, args)), cwd=cwd,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        fail(f"{' '.join(map(str, args))} failed ({result.returncode}):\n{result.stdout[-4000:]}")
    peak = parse_time_v(stats)
    stats.unlink(missing_ok=True)
    return seconds, peak, result.stdout


def sample_rss(time_pid, peaks, done):
    """The largest anonymous and file-backed resident sets of the process /usr/bin/time runs, seen
    every 5 ms: the maximum resident set counts the pages of mapped files too, which the updater
    maps (the base, the patch and the file it writes), and the page cache holds them either way."""
    child = None
    while not done.is_set():
        if child is None:
            try:
                children = Path(f"/proc/{time_pid}/task/{time_pid}/children").read_text().split()
                child = children[0] if children else None
            except OSError:
                pass
        if child is not None:
            try:
                for line in Path(f"/proc/{child}/status").read_text().splitlines():
                    key, _, value = line.partition(":")
                    if key in peaks:
                        peaks[key] = max(peaks[key], int(value.split()[0]))
            except (OSError, ValueError, IndexError):
                pass
        time.sleep(0.005)


class Bench:
    def __init__(self, options):
        self.o = options
        self.work = Path(options.work).resolve()
        self.cache = Path(options.cache).resolve()
        self.mirror = self.work / "mirror"
        self.corpora = []
        self.results = {}

    # ---- corpora and releases -------------------------------------------------------------------

    def make_corpora(self):
        wanted = self.o.corpora.split(",")
        for name in wanted:
            say(f"== corpus {name}")
            if name in ("own-builds", "own-builds-stripped"):
                corpus = own_builds_corpus(self.work, Path(self.o.old_build), Path(self.o.new_build),
                                           name == "own-builds-stripped")
            elif name in self.o.debs:
                corpus = deb_corpus(self.work, self.cache, name, *self.o.debs[name])
            else:
                fail(f"no corpus {name}: own-builds, own-builds-stripped, {', '.join(self.o.debs)}")
            self.corpora.append(corpus)

    def publish(self, publisher, corpus, root, previous_args, version, tree):
        args = [publisher, "release", "--key", self.o.key, "--type", CLIENT_TYPE, "--version",
                str(version), "--out", str(root), "--pack", "*"] + previous_args + [str(tree)]
        started = time.monotonic()
        output = run(args)
        return time.monotonic() - started, output

    def publish_corpus(self, corpus):
        result = self.results.setdefault(corpus.name, {})
        delta_root = self.mirror / f"{corpus.name}-delta"
        whole_root = self.mirror / f"{corpus.name}-whole"
        for root in (delta_root, whole_root):
            if root.exists():
                shutil.rmtree(root)
            root.mkdir(parents=True)
        self.publish(self.o.publisher, corpus, delta_root, [], OLD_VERSION, corpus.old_tree)
        run(["cp", "-al", str(delta_root / str(OLD_VERSION)), str(whole_root / str(OLD_VERSION))])
        previous = ["--previous", str(delta_root / str(OLD_VERSION))]
        seconds, output = self.publish(self.o.publisher, corpus, delta_root, previous, NEW_VERSION,
                                       corpus.new_tree)
        result["publish_patches_s"] = seconds
        result["publish_summary"] = next((l for l in output.splitlines() if l.startswith("patches:")), "")
        seconds, _ = self.publish(self.o.publisher, corpus, whole_root,
                                  previous + ["--patch-versions", "0"], NEW_VERSION, corpus.new_tree)
        result["publish_whole_s"] = seconds
        patches = delta_root / str(NEW_VERSION) / "patches"
        result["patch_files"] = len(list(patches.glob("*.zst"))) if patches.exists() else 0
        result["patch_bytes"] = sum(p.stat().st_size for p in patches.glob("*.zst")) if patches.exists() else 0
        # Today's packed transfer, from the release itself: the stored files of everything new or
        # changed, with the product ini and its signature.
        ini = (whole_root / str(NEW_VERSION) / f"{CLIENT_TYPE}.ini").read_text()
        stored = {}
        for line in ini.split("[files]", 1)[1].split("[delete]", 1)[0].splitlines():
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            fields = value.strip().strip('"').split("::")
            installed = fields[4] if len(fields) == 5 else key.strip()
            stored[installed] = int(fields[1])
        result["packed_changed_bytes"] = sum(stored.get(p, 0) for p in corpus.changed + corpus.added)
        say(f"  published: patches {seconds_text(result['publish_patches_s'])} s, without "
            f"{seconds_text(result['publish_whole_s'])} s; {result['publish_summary']}")
        if self.o.publisher_before:
            scratch = self.work / "publish-before"
            if scratch.exists():
                shutil.rmtree(scratch)
            scratch.mkdir()
            seconds, output = self.publish(self.o.publisher_before, corpus, scratch, previous, NEW_VERSION,
                                           corpus.new_tree)
            result["before_publish_s"] = seconds
            result["before_summary"] = next((l for l in output.splitlines() if l.startswith("patches:")), "")
            before = scratch / str(NEW_VERSION) / "patches"
            result["before_patch_bytes"] = sum(p.stat().st_size for p in before.glob("*.zst")) if before.exists() else 0
            shutil.rmtree(scratch)
            say(f"  earlier publisher: {seconds_text(seconds)} s; {result['before_summary']}")

    # ---- the real updater -------------------------------------------------------------------------

    def pristine(self, corpus, url):
        pristine = self.work / "run" / corpus.name / "pristine"
        copy_tree(corpus.old_tree, pristine)
        shutil.copy2(self.o.updater, pristine / "update")
        (pristine / "mirrors.ini").write_text(f"[mirrors]\nsize=1\n1\\mirror=bench\n[bench]\nurl={url}\n")
        # The updater starts the client's script at the end; a stand-in keeps that quiet.
        script = pristine / "kv3client_runscript.sh"
        script.write_text("#!/bin/sh\nexit 0\n")
        script.chmod(0o755)
        return pristine

    def check_tree(self, corpus, install, tool):
        got = {p: s for p, s in tree_files(install).items()
               if p not in UPDATER_OWN and not os.path.basename(p).startswith("_old_")}
        if set(got) != set(corpus.new_files):
            extra = sorted(set(got) - set(corpus.new_files))[:5]
            missing = sorted(set(corpus.new_files) - set(got))[:5]
            fail(f"{tool} left a tree that is not the new version of {corpus.name}: extra {extra}, missing {missing}")
        for path in corpus.changed + corpus.added:
            if md5_of(install / path) != md5_of(corpus.new_tree / path):
                fail(f"{tool} left {path} of {corpus.name} with other bytes than the new version")

    @staticmethod
    def warm(root):
        for folder, _, names in os.walk(root):
            for name in names:
                try:
                    with open(os.path.join(folder, name), "rb") as file:
                        while file.read(1 << 20):
                            pass
                except OSError:
                    pass

    def run_updater(self, corpus, pristine, variant, nginx, port):
        run_dir = self.work / "run" / corpus.name
        install = run_dir / "install"
        copy_tree(pristine, install)
        temp, runtime = run_dir / "tmp", run_dir / "xdg"
        for folder in (temp, runtime):
            if folder.exists():
                shutil.rmtree(folder)
            folder.mkdir(mode=0o700)
        os.sync()
        self.warm(install)
        self.warm(self.mirror / f"{corpus.name}-{'whole' if variant == 'whole' else 'delta'}" / str(NEW_VERSION))
        env = dict(os.environ, TMPDIR=str(temp), XDG_RUNTIME_DIR=str(runtime), QT_QPA_PLATFORM="offscreen")
        stats = run_dir / "time.txt"
        offset = nginx.log_offset()
        started = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-v", "-o", str(stats), "./update", "--nouser", CLIENT_TYPE,
                                    str(NEW_VERSION)], cwd=install, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, bufsize=1)
        peaks = {"RssAnon": 0, "RssFile": 0, "RssShmem": 0}
        done = threading.Event()
        sampler = threading.Thread(target=sample_rss, args=(process.pid, peaks, done))
        sampler.start()
        lines = []
        for line in process.stdout:
            lines.append((time.monotonic() - started, line.rstrip("\n")))
        process.wait()
        done.set()
        sampler.join()
        log = "\n".join(text for _, text in lines)

        def at(*texts):
            return next((t for t, line in lines if any(line.endswith(": " + x) for x in texts)), None)

        success = at("Update successfully finished")
        if process.returncode != 0 or success is None:
            fail(f"update ({variant}) on {corpus.name} failed ({process.returncode}):\n{log[-6000:]}")
        served, requests, statuses = nginx.served_since(offset, port)
        self.check_tree(corpus, install, f"update ({variant})")
        sample = {
            "seconds": success - START_WAIT,
            "peak_kib": parse_time_v(stats),
            "bytes": served,
            "requests": requests,
            "statuses": statuses,
            "as_patch": sum(1 for _, line in lines if " came as a patch (" in line),
            "patch_not_used": sum(1 for _, line in lines if "Patch for " in line and " not used" in line),
            "stages": {},
            "anon_kib": peaks["RssAnon"],
            "file_kib": peaks["RssFile"] + peaks["RssShmem"],
        }
        for (name, begins), (_, ends) in zip(STAGES, STAGES[1:]):
            begin, end = at(*begins), at(*ends)
            if begin is not None and end is not None and end >= begin:
                sample["stages"][name] = end - begin
        return sample

    def measure_updates(self, nginx):
        variants = ("patches", "whole", "404")
        for corpus in self.corpora:
            result = self.results[corpus.name]
            samples = {variant: [] for variant in variants}
            pristines = {
                "patches": self.pristine(corpus, f"http://127.0.0.1:{nginx.plain_port}/{corpus.name}-delta"),
            }
            # The same installation, pointed at the release without patches or at the server that
            # answers 404 for them: only mirrors.ini differs.
            for variant, url in (("whole", f"http://127.0.0.1:{nginx.plain_port}/{corpus.name}-whole"),
                                 ("404", f"http://127.0.0.1:{nginx.no_patch_port}/{corpus.name}-delta")):
                pristine = self.work / "run" / corpus.name / f"pristine-{variant}"
                copy_tree(pristines["patches"], pristine)
                (pristine / "mirrors.ini").write_text(f"[mirrors]\nsize=1\n1\\mirror=bench\n[bench]\nurl={url}\n")
                pristines[variant] = pristine
            ports = {"patches": nginx.plain_port, "whole": nginx.plain_port, "404": nginx.no_patch_port}
            for round_index in range(self.o.rounds):
                # Each variant goes first, second and last in turn.
                order = variants[round_index % 3:] + variants[:round_index % 3]
                for variant in order:
                    samples[variant].append(
                        self.run_updater(corpus, pristines[variant], variant, nginx, ports[variant]))
                say(f"  {corpus.name} round {round_index + 1}/{self.o.rounds}: " + ", ".join(
                    f"{v} {samples[v][-1]['seconds']:.3f} s {samples[v][-1]['bytes']} B" for v in variants))
            result["updates"] = samples
            shutil.rmtree(self.work / "run" / corpus.name)

    # ---- rsync and bsdiff -------------------------------------------------------------------------

    def measure_rsync(self, daemon):
        for corpus in self.corpora:
            target = self.work / "run" / f"rsync-{corpus.name}"
            copy_tree(corpus.old_tree, target)
            # --checksum leaves every unchanged file out of the delta pass at the cost of one MD5 in
            # the file list: the fewest bytes rsync can move here.
            output = run(["rsync", "-a", "-z", "--no-whole-file", "--checksum", "--delete", "--stats",
                          f"rsync://127.0.0.1:{daemon.port}/{corpus.name}/", f"{target}/"])
            received = int(re.search(r"Total bytes received: ([\d,]+)", output).group(1).replace(",", ""))
            sent = int(re.search(r"Total bytes sent: ([\d,]+)", output).group(1).replace(",", ""))
            self.check_tree(corpus, target, "rsync")
            self.results[corpus.name]["rsync_received"] = received
            self.results[corpus.name]["rsync_sent"] = sent
            shutil.rmtree(target)
            say(f"  rsync {corpus.name}: received {received} B, sent {sent} B")

    def measure_bsdiff(self):
        cache_file = self.cache / "bsdiff.json"
        known = json.loads(cache_file.read_text()) if cache_file.exists() else {}
        scratch = self.work / "bsdiff"
        scratch.mkdir(parents=True, exist_ok=True)
        for corpus in self.corpora:
            total = seconds = 0.0
            peak = 0
            for path in corpus.changed:
                old, new = corpus.old_tree / path, corpus.new_tree / path
                key = f"{md5_of(old)}-{md5_of(new)}"
                if key not in known:
                    patch = scratch / "patch"
                    took, rss, _ = timed_run(["bsdiff", old, new, patch])
                    known[key] = {"bytes": patch.stat().st_size, "seconds": took, "peak_kib": rss}
                    cache_file.write_text(json.dumps(known, indent=1))
                total += known[key]["bytes"]
                seconds += known[key]["seconds"]
                peak = max(peak, known[key]["peak_kib"])
            self.results[corpus.name]["bsdiff"] = {"bytes": total, "seconds": seconds, "peak_kib": peak}
            say(f"  bsdiff {corpus.name}: {len(corpus.changed)} files, {int(total)} B, {seconds:.1f} s")
        shutil.rmtree(scratch)

    # ---- publisher time on a file that does not patch well --------------------------------------

    def measure_random_file(self):
        base = self.work / "random"
        if base.exists():
            shutil.rmtree(base)
        size = self.o.random_mib * 1024 * 1024
        for label, seed in (("v1", 1), ("v2", 2)):
            (base / label).mkdir(parents=True)
            generator = random.Random(seed)
            with open(base / label / "kv3client.dat", "wb") as file:
                for _ in range(size // (1 << 20)):
                    file.write(generator.randbytes(1 << 20))
        rows = []
        for name, publisher in (("earlier", self.o.publisher_before), ("this", self.o.publisher)):
            if not publisher:
                continue
            root = base / f"mirror-{name}"
            root.mkdir()
            self.publish(publisher, None, root, [], OLD_VERSION, base / "v1")
            took, output = self.publish(publisher, None, root, ["--previous", str(root / str(OLD_VERSION))],
                                        NEW_VERSION, base / "v2")
            summary = next((l for l in output.splitlines() if l.startswith("patches:")), "")
            rows.append((name, publisher, took, summary))
            say(f"  {self.o.random_mib} MiB of random bytes, {name} publisher: {took:.1f} s; {summary}")
        shutil.rmtree(base)
        return rows

    # ---- report -----------------------------------------------------------------------------------

    def report(self, random_rows):
        say("\n## Corpora\n")
        rows = []
        for c in self.corpora:
            rows.append([c.name, f"{c.old_label} -> {c.new_label}", f"{len(c.old_files)} / {len(c.new_files)}",
                         f"{mib(sum(c.old_files.values()))} / {mib(sum(c.new_files.values()))}",
                         f"{len(c.changed)} ({mib(sum(c.new_files[p] for p in c.changed))} MiB)",
                         f"{len(c.added)} / {len(c.removed)}",
                         mib(max((c.old_files[p] for p in c.changed), default=0))])
        say(table(["corpus", "version 1 -> version 2", "files", "MiB", "changed files", "added / removed",
                   "largest changed base MiB"], rows))

        say("\n## Bytes moved per update (version 1 -> 2)\n")
        say("Bytes the real updater was sent by nginx (bodies: product ini, signature, index, files, patches); "
            "rsync's `Total bytes received`; bsdiff the sum of its patches of the changed files.\n")
        rows = []
        sums = {k: 0 for k in ("whole", "patches", "404", "rsync", "bsdiff", "packed_changed")}
        for c in self.corpora:
            r = self.results[c.name]
            whole = r["updates"]["whole"][0]["bytes"]
            patched = r["updates"]["patches"][0]["bytes"]
            fallback = r["updates"]["404"][0]["bytes"]
            rsync_bytes = r.get("rsync_received", 0)
            bsdiff_bytes = int(r.get("bsdiff", {}).get("bytes", 0))
            for key, value in (("whole", whole), ("patches", patched), ("404", fallback), ("rsync", rsync_bytes),
                               ("bsdiff", bsdiff_bytes), ("packed_changed", r["packed_changed_bytes"])):
                sums[key] += value
            rows.append([c.name, whole, patched, rsync_bytes, bsdiff_bytes or "-", r["patch_bytes"],
                         f"{ratio(patched, whole):.3f}", f"{ratio(patched, rsync_bytes):.3f}",
                         r["updates"]["patches"][0]["as_patch"], fallback])
        rows.append(["**sum**", sums["whole"], sums["patches"], sums["rsync"], sums["bsdiff"] or "-", "",
                     f"**{ratio(sums['patches'], sums['whole']):.3f}**",
                     f"**{ratio(sums['patches'], sums['rsync']):.3f}**", "", sums["404"]])
        say(table(["corpus", "packed, no patches", "with patches", "rsync delta", "bsdiff patches",
                   "zstd patches on the mirror", "patches / packed", "patches / rsync",
                   "files as patches", "patches 404 (fallback)"], rows))
        say(f"\nTargets, summed: with patches / packed {ratio(sums['patches'], sums['whole']):.3f} <= 0.15 "
            f"{verdict(ratio(sums['patches'], sums['whole']) <= 0.15)}; with patches / rsync "
            f"{ratio(sums['patches'], sums['rsync']):.3f} <= 0.333 "
            f"{verdict(ratio(sums['patches'], sums['rsync']) <= 1 / 3)}")
        say(f"(Stored sizes of the changed and added files in the release without patches: "
            f"{sums['packed_changed']} bytes.)")

        if any("bsdiff" in self.results[c.name] for c in self.corpora):
            say("\n## bsdiff next to zstd patch-from\n")
            rows = []
            for c in self.corpora:
                r = self.results[c.name]
                b = r.get("bsdiff")
                if not b:
                    continue
                making = r["publish_patches_s"] - r["publish_whole_s"]
                rows.append([c.name, len(c.changed), int(b["bytes"]), f"{b['seconds']:.1f}",
                             mib(b["peak_kib"] * 1024), r["patch_bytes"], r["patch_files"], f"{making:.1f}"])
            say(table(["corpus", "changed files", "bsdiff bytes (all changed files)", "bsdiff s",
                       "bsdiff peak MiB", "zstd patch bytes (kept ones)", "zstd patches",
                       "zstd making s (publish with - without)"], rows))

        say("\n## Wall time of the real updater, version 1 -> 2 on loopback nginx\n")
        say(f"Seconds from the start to \"Update successfully finished\", less the unattended start's "
            f"{START_WAIT:.0f} s wait; median (min - max) of {self.o.rounds} rounds, variants in turn.\n")
        rows = []
        for c in self.corpora:
            u = self.results[c.name]["updates"]
            med = {v: median([s["seconds"] for s in u[v]]) for v in u}
            spread = {v: f"{med[v]:.3f} ({min(s['seconds'] for s in u[v]):.3f} - {max(s['seconds'] for s in u[v]):.3f})"
                      for v in u}
            rows.append([c.name, spread["patches"], spread["whole"], spread["404"],
                         f"{ratio(med['patches'], med['whole']):.2f}", verdict(med["patches"] <= med["whole"]),
                         f"{ratio(med['404'], med['whole']):.2f}"])
        say(table(["corpus", "by patches s", "by whole files (no patches published) s",
                   "patches answering 404 s", "patches / whole", "target <= 1", "404 / whole"], rows))

        say("\nStages, medians in seconds (by the updater's log lines): ini, plan, download, install, delete, clean-up\n")
        rows = []
        for c in self.corpora:
            u = self.results[c.name]["updates"]
            for variant in ("patches", "whole", "404"):
                cells = []
                for name, _ in STAGES[:-1]:
                    values = [s["stages"][name] for s in u[variant] if name in s["stages"]]
                    cells.append(f"{median(values):.3f}" if values else "-")
                rows.append([c.name, variant] + cells)
        say(table(["corpus", "variant"] + [name for name, _ in STAGES[:-1]], rows))

        say("\n## Peak memory of the updater (maximum resident set, /usr/bin/time -v)\n")
        rows = []
        for c in self.corpora:
            u = self.results[c.name]["updates"]
            base = max((c.old_files[p] for p in c.changed), default=0)
            peak = max(s["peak_kib"] for s in u["patches"]) * 1024
            limit = 64 * MIB + base
            anon = max(s["anon_kib"] for s in u["patches"]) * 1024
            mapped = max(s["file_kib"] for s in u["patches"]) * 1024
            rows.append([c.name, mib(base), mib(peak), mib(anon), mib(mapped),
                         mib(max(s["peak_kib"] for s in u["whole"]) * 1024),
                         mib(max(s["anon_kib"] for s in u["whole"]) * 1024), f"{mib(limit)}",
                         verdict(peak <= limit), verdict(anon <= 64 * MIB)])
        say(table(["corpus", "largest changed base MiB", "by patches: max RSS MiB", "anonymous MiB",
                   "file-backed MiB", "by whole files: max RSS MiB", "anonymous MiB",
                   "limit (64 MiB + base) MiB", "max RSS within", "anonymous within 64 MiB"], rows))
        say("\n(Anonymous and file-backed: the largest RssAnon and RssFile + RssShmem of the updater, sampled "
            "every 5 ms; the maximum resident set counts the mapped base, patch and output file pages.)")

        say("\n## Publisher: release --previous (patches made) time\n")
        rows = []
        for c in self.corpora:
            r = self.results[c.name]
            rows.append([c.name, f"{r['publish_whole_s']:.1f}",
                         f"{r['before_publish_s']:.1f}" if "before_publish_s" in r else "-",
                         f"{r['publish_patches_s']:.1f}",
                         r.get("before_patch_bytes", "-"), r["patch_bytes"]])
        if random_rows:
            took = {name: seconds for name, _, seconds, _ in random_rows}
            made = {name: re.sub(r"^patches: (\d+) made, (\d+) bytes.*", r"\2 (\1 patches)", summary)
                    for name, _, _, summary in random_rows}
            rows.append([f"{self.o.random_mib} MiB of random bytes, replaced by other random bytes", "-",
                         f"{took['earlier']:.1f}" if "earlier" in took else "-", f"{took['this']:.1f}",
                         made.get("earlier", "-"), made["this"]])
        say(table(["case", "without patches s", "earlier publisher s", "this publisher s",
                   "earlier patch bytes", "patch bytes"], rows))


def seconds_text(value):
    return f"{value:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True)
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--publisher-before", help="an earlier kv3-publish, timed beside this one")
    parser.add_argument("--key", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--old-build", required=True)
    parser.add_argument("--new-build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--corpora", default="own-builds,own-builds-stripped," + ",".join(DEB_CORPORA))
    parser.add_argument("--deb", action="append", default=[], metavar="NAME=OLD,NEW")
    parser.add_argument("--no-bsdiff", action="store_true")
    parser.add_argument("--random-mib", type=int, default=48,
                        help="size of the random file the publisher is timed on; 0 leaves it out")
    options = parser.parse_args()
    options.debs = dict(DEB_CORPORA)
    for item in options.deb:
        name, _, versions = item.partition("=")
        old, _, new = versions.partition(",")
        if not (name and old and new):
            fail(f"--deb {item}: NAME=OLD,NEW")
        options.debs[name] = (old, new)
    if options.rounds < 1:
        fail("--rounds must be 1 or more")

    bench = Bench(options)
    bench.work.mkdir(parents=True, exist_ok=True)
    bench.mirror.mkdir(parents=True, exist_ok=True)
    os.environ["TMPDIR"] = str(bench.work)
    bench.make_corpora()
    for corpus in bench.corpora:
        say(f"== publishing {corpus.name}")
        bench.publish_corpus(corpus)
    nginx = Nginx(bench.work, bench.mirror)
    daemon = RsyncDaemon(bench.work)
    # Ended by their own handlers also on ^C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        nginx.start()
        daemon.start({c.name: c.new_tree for c in bench.corpora})
        say("== rsync's delta transfer")
        bench.measure_rsync(daemon)
        say("== the real updater")
        bench.measure_updates(nginx)
    finally:
        daemon.stop()
        nginx.stop()
    if not options.no_bsdiff:
        say("== bsdiff")
        bench.measure_bsdiff()
    random_rows = []
    if options.random_mib > 0:
        say("== the publisher on a file that does not patch well")
        random_rows = bench.measure_random_file()
    bench.report(random_rows)


if __name__ == "__main__":
    main()
