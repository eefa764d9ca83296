#!/usr/bin/env python3
"""The soak's driver: the real campus-download against the centre simulator with random faults.

Signs in through the tool's page API (the same JSON POSTs the page sends), keeps every
downloadable job of every user downloading, cancels some at random and starts them again, kills
the tool and starts it anew, and checks as it goes: every finished archive is byte-identical to
one the simulator served, every failure is a clean one (a message, no file), no temporary file
outlives its download. It samples the tool's resident memory and open descriptors throughout.
Exit status 0 when every check held, 1 otherwise.
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

TERMINAL = {"done", "failed", "cancelled"}
PART = re.compile(r"^\.campus-([0-9a-f]{32})-\d+\.part$")
RESULT = re.compile(r"^result-([0-9a-f]{32})\.zip$")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class child:
    """A process whose output lines are read by a thread and kept, and copied to a log file."""

    def __init__(self, args, log_path):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        self.log = open(log_path, "a", encoding="utf-8")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for line in self.lines[seen:]:
                    m = re.search(pattern, line)
                    if m:
                        return m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError(f"no line matching {pattern!r}: {self.lines[-5:]}")
                self.cond.wait(min(left, 0.5))

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class tool:
    """One run of campus-download, driven through its page API."""

    def __init__(self, binary, folder, log_path):
        self.child = child([binary, "-no-open", "-dir", folder], log_path)
        m = self.child.wait_line(r"^http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/)$", 15)
        self.port = int(m.group(1))
        self.path = m.group(2)
        self.pid = self.child.proc.pid
        self.started = time.monotonic()

    def post(self, body, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            origin = f"http://127.0.0.1:{self.port}"
            c.request("POST", self.path, body=json.dumps(body),
                      headers={"Origin": origin, "Content-Type": "application/json"})
            r = c.getresponse()
            data = r.read()
            if r.status != 200:
                raise RuntimeError(f"{body.get('Action')}: HTTP {r.status} {data[:200]!r}")
            return json.loads(data)
        finally:
            c.close()

    def sample(self):
        """Resident memory in KiB and open descriptors, or None once the process is gone."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            fds = len(os.listdir(f"/proc/{self.pid}/fd"))
            return rss, fds
        except (OSError, StopIteration):
            return None


class archives:
    """The SHA-256 of every archive the simulator has made; archives never change once made."""

    def __init__(self, folder):
        self.folder = folder
        self.known = {}  # name -> (size, mtime_ns, digest)

    def digests(self):
        for name in os.listdir(self.folder):
            if not name.endswith(".zip"):
                continue
            st = os.stat(os.path.join(self.folder, name))
            old = self.known.get(name)
            if old and old[0] == st.st_size and old[1] == st.st_mtime_ns:
                continue
            self.known[name] = (st.st_size, st.st_mtime_ns,
                                digest(os.path.join(self.folder, name)))
        return {d for (_, _, d) in self.known.values()}


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


class soak:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.work = tempfile.mkdtemp(prefix="campus-soak-")
        self.folder = os.path.join(self.work, "downloads")
        self.logs = a.logs
        os.makedirs(self.logs, exist_ok=True)
        self.failures = []  # broken checks: the soak fails
        self.counts = Counter()
        self.failed_messages = Counter()
        self.samples = []  # (instance, seconds since its start, rss KiB, fds)
        self.ids = []
        self.running = []  # downloads running at each poll
        self.names = {}

    def broken(self, text):
        log("BROKEN: " + text)
        self.failures.append(text)

    def start_simulator(self):
        args = [self.a.sim, "--exit-with-parent", "--big-mib", str(self.a.big_mib),
                "--rate", str(self.a.rate), "--chaos", str(self.a.chaos),
                "--temp", self.work]
        self.sim = child(args, os.path.join(self.logs, "soak-sim.log"))
        m = self.sim.wait_line(r"^centre-sim: writing archives .* to (\S+) \.\.\.$", 30)
        self.sim_folder = m.group(1)
        self.sim.wait_line(r"^centre-sim: ready$", 120)
        self.shelf = archives(self.sim_folder)

    def start_tool(self, instance):
        t = tool(self.a.binary, self.folder, os.path.join(self.logs, "soak-tool.log"))
        self.check_leftovers(t, "at start-up")
        # An archive committed just before the kill, not yet seen as done.
        digests = self.shelf.digests()
        for name in os.listdir(self.folder):
            if RESULT.match(name):
                self.settle(t, RESULT.match(name).group(1), {"State": "done", "Message": ""},
                            digests)
        r = t.post({"Action": "login", "Username": "admin", "Password": "admin-pass"})
        if r.get("error"):
            raise RuntimeError(f"sign-in failed: {r}")
        if not self.ids:
            cursor = ""
            while True:
                page = t.post({"Action": "list", "All": True, "Cursor": cursor})
                if page.get("error"):
                    raise RuntimeError(f"list failed: {page}")
                for j in page["Jobs"]:
                    self.ids.append(j["ID"])
                    self.names[j["ID"]] = j["Spec"]["Name"]
                cursor = page["Page"]["next_cursor"]
                if not cursor:
                    break
            log(f"{len(self.ids)} downloadable jobs")
        log(f"tool instance {instance}: pid {t.pid}, port {t.port}")
        return t

    def check_leftovers(self, t, when):
        """A new tool removes the temporary files of dead runs; only its own may exist."""
        deadline = time.monotonic() + 5
        while True:
            parts = [n for n in os.listdir(self.folder) if PART.match(n)]
            if not parts or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if parts:
            self.counts["leftover .part files"] += len(parts)
            self.broken(f"{when}: {len(parts)} temporary files of a dead run left: {parts[:3]}")
            for n in parts:
                os.unlink(os.path.join(self.folder, n))

    def settle(self, t, item_id, item, digests):
        """Checks one download that has just ended."""
        st = item["State"]
        self.counts[st] += 1
        result = os.path.join(self.folder, f"result-{item_id}.zip")
        if st == "done":
            if not os.path.exists(result):
                self.broken(f"{item_id}: done, but no {os.path.basename(result)}")
                return
            d = digest(result)
            if d not in digests:
                digests |= self.shelf.digests()
            if d not in digests:
                keep = os.path.join(self.logs, f"mismatch-{item_id}.zip")
                shutil.move(result, keep)
                self.broken(f"{item_id}: the saved archive matches no archive of the simulator "
                            f"(kept as {keep})")
                return
            self.counts["verified bytes"] += os.path.getsize(result)
            os.unlink(result)  # so that the next run of the tool may save it again
        else:
            if os.path.exists(result):
                self.broken(f"{item_id}: {st}, but {os.path.basename(result)} exists")
            if st == "failed":
                if not item["Message"]:
                    self.broken(f"{item_id}: failed without a message")
                self.failed_messages[item["Message"]] += 1

    def run_instance(self, t, instance, until):
        settled = {}  # id -> the state last settled, so that each end is counted once
        digests = self.shelf.digests()
        next_sample = 0.0
        while time.monotonic() < until:
            now = time.monotonic()
            if now >= next_sample:
                s = t.sample()
                if s:
                    self.samples.append((instance, now - t.started, s[0], s[1]))
                next_sample = now + self.a.sample_every
            status = t.post({"Action": "status"})
            items = status["items"]
            running = 0
            for item_id in self.ids:
                item = items.get(item_id)
                if item is None:
                    self.start(t, item_id)
                    continue
                st = item["State"]
                if st in TERMINAL:
                    if item_id not in settled:
                        settled[item_id] = now
                        self.settle(t, item_id, item, digests)
                    # Failed and cancelled downloads start again after a pause, so that a job
                    # that always fails (a damaged archive, an unknown machine) does not spin.
                    pause = self.a.again if st == "cancelled" else self.a.again_failed
                    if st in ("failed", "cancelled") and now - settled[item_id] >= pause:
                        settled.pop(item_id)
                        self.start(t, item_id)
                    continue
                running += 1
                settled.pop(item_id, None)
                if self.rng.random() < self.a.cancel_chance * self.a.poll:
                    t.post({"Action": "cancel", "ID": item_id})
                    self.counts["cancels sent"] += 1
            parts = [n for n in os.listdir(self.folder) if PART.match(n)]
            if len(parts) > running:
                # A download that has just ended may still be closing its file: look again.
                time.sleep(0.5)
                still = [n for n in os.listdir(self.folder) if PART.match(n)]
                live = sum(1 for v in t.post({"Action": "status"})["items"].values()
                           if v["State"] not in TERMINAL)
                if len(still) > live:
                    self.broken(f"{len(still)} temporary files for {live} running downloads")
            self.counts["polls"] += 1
            self.running.append(running)
            time.sleep(self.a.poll)

    def start(self, t, item_id):
        r = t.post({"Action": "start", "ID": item_id})
        if r.get("error"):
            self.broken(f"start {item_id}: {r['error']}")
        else:
            self.counts["starts"] += 1

    def finish(self, t):
        """Cancels what runs, waits for every download to end, then ends the tool from the page."""
        for item_id, item in t.post({"Action": "status"})["items"].items():
            if item["State"] not in TERMINAL:
                t.post({"Action": "cancel", "ID": item_id})
        deadline = time.monotonic() + 120
        while True:
            items = t.post({"Action": "status"})["items"]
            if all(v["State"] in TERMINAL for v in items.values()):
                break
            if time.monotonic() > deadline:
                self.broken("downloads still running 120 s after being cancelled")
                break
            time.sleep(0.5)
        digests = self.shelf.digests()
        for item_id, item in items.items():
            if item["State"] == "done" and os.path.exists(
                    os.path.join(self.folder, f"result-{item_id}.zip")):
                self.settle(t, item_id, item, digests)
        reply = t.post({"Action": "exit"})
        if reply.get("error"):
            self.broken(f"exit refused: {reply}")
        try:
            code = t.child.proc.wait(30)
            if code != 0:
                self.broken(f"the tool ended with status {code}")
        except subprocess.TimeoutExpired:
            self.broken("the tool did not end after exit")
            t.child.stop(signal.SIGKILL)
        parts = [n for n in os.listdir(self.folder) if PART.match(n)]
        if parts:
            self.broken(f"{len(parts)} temporary files left after the end: {parts[:3]}")

    def run(self):
        a = self.a
        os.makedirs(self.folder)
        self.start_simulator()
        log(f"simulator ready: archives in {self.sim_folder}; faults: --chaos {a.chaos}, "
            f"--rate {a.rate} KiB/s, big archive {a.big_mib} MiB")
        began = time.monotonic()
        end = began + a.duration
        cuts = [began + a.duration * (i + 1) / (a.restarts + 1) for i in range(a.restarts)]
        signals = a.restart_signals.split(",")
        instance = 0
        t = self.start_tool(instance)
        try:
            for cut in cuts:
                self.run_instance(t, instance, cut)
                name = signals[instance % len(signals)]
                log(f"ending the tool with SIG{name} while downloads run")
                self.counts["restarts"] += 1
                t.child.stop(getattr(signal, "SIG" + name))
                instance += 1
                t = self.start_tool(instance)
            self.run_instance(t, instance, end)
            self.finish(t)
        finally:
            t.child.stop(signal.SIGKILL)
            self.sim.stop()
        self.report(time.monotonic() - began)
        shutil.rmtree(self.work, ignore_errors=True)
        return 0 if not self.failures else 1

    def report(self, elapsed):
        c = self.counts
        print()
        print(f"soak: {elapsed / 60:.1f} min, {len(self.ids)} jobs, {c['restarts']} restarts of "
              f"the tool, {c['polls']} status polls")
        print(f"  downloads started {c['starts']}: done and byte-identical {c['done']} "
              f"({c['verified bytes'] / 2**20:.0f} MiB), failed cleanly {c['failed']}, "
              f"cancelled {c['cancelled']} (cancels sent {c['cancels sent']})")
        if self.running:
            print(f"  downloads running at once: mean {statistics.mean(self.running):.1f}, "
                  f"max {max(self.running)}")
        for msg, n in self.failed_messages.most_common():
            print(f"    failed {n:4d} x {msg}")
        faults = Counter()
        with open(os.path.join(self.logs, "soak-sim.log"), encoding="utf-8",
                  errors="replace") as f:
            for line in f:
                for k, what in (("chaos: dropped", "drops"),
                                ("chaos: stalling for 50000", "stalls past the limit"),
                                ("chaos: stalling", "short stalls"),
                                ("chaos: archive replaced", "of them with the archive replaced"),
                                ("-> 503", "503s")):
                    if k in line:
                        faults[what] += 1
                        break
        print("  faults served by the simulator: " + ", ".join(
            f"{faults[k]} {k}" for k in ("drops", "of them with the archive replaced",
                                         "short stalls", "stalls past the limit", "503s")))
        for inst in sorted({s[0] for s in self.samples}):
            rows = [s for s in self.samples if s[0] == inst]
            warm = [s for s in rows if s[1] >= 30] or rows
            rss = [s[2] / 1024 for s in warm]
            fds = [s[3] for s in warm]
            last = rows[-1][1]
            first_min = [s[2] / 1024 for s in warm if s[1] < 90 and s[1] < last - 60]
            last_min = [s[2] / 1024 for s in warm if s[1] >= last - 60]
            print(f"  tool run {inst}: {last:.0f} s, {len(rows)} samples, peak RSS "
                  f"{max(s[2] for s in rows) / 1024:.1f} MiB and {max(s[3] for s in rows)} "
                  f"descriptors; after 30 s: RSS MiB "
                  f"min {min(rss):.1f} median {statistics.median(rss):.1f} max {max(rss):.1f} "
                  f"(first minute {statistics.mean(first_min or rss):.1f}, last minute "
                  f"{statistics.mean(last_min or rss):.1f}); descriptors min {min(fds)} "
                  f"median {statistics.median(fds):.0f} max {max(fds)}")
        with open(os.path.join(self.logs, "soak-samples.csv"), "w") as f:
            f.write("run,seconds,rss_kib,fds\n")
            for s in self.samples:
                f.write(f"{s[0]},{s[1]:.1f},{s[2]},{s[3]}\n")
        print(f"  samples in {os.path.join(self.logs, 'soak-samples.csv')}")
        if self.failures:
            print(f"soak: FAILED, {len(self.failures)} broken checks:")
            for f in self.failures[:20]:
                print("  " + f)
        else:
            print("soak: every check held")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--logs", required=True)
    p.add_argument("--duration", type=float, default=600, help="seconds (default 600)")
    p.add_argument("--chaos", type=int, default=30, help="the simulator's --chaos (default 30)")
    p.add_argument("--rate", type=int, default=512, help="KiB/s per download (default 512)")
    p.add_argument("--big-mib", type=int, default=48, help="the big archive (default 48)")
    p.add_argument("--restarts", type=int, default=4,
                   help="times the tool is ended and started again, evenly spread (default 4)")
    p.add_argument("--restart-signals", default="KILL,TERM",
                   help="signals that end the tool, taken in turn (default KILL,TERM)")
    p.add_argument("--cancel-chance", type=float, default=0.02,
                   help="chance per second that a running download is cancelled (default 0.02)")
    p.add_argument("--poll", type=float, default=1.0, help="seconds between status polls")
    p.add_argument("--again", type=float, default=5.0,
                   help="seconds before a cancelled download starts again (default 5)")
    p.add_argument("--again-failed", type=float, default=20.0,
                   help="seconds before a failed download starts again (default 20)")
    p.add_argument("--sample-every", type=float, default=2.0)
    p.add_argument("--seed", type=int, default=None)
    sys.exit(soak(p.parse_args()).run())


if __name__ == "__main__":
    main()
