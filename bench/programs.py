#!/usr/bin/env python3
"""Whole-program benchmarks: LogHarvest and CardLoader against the reader simulator.

Every request a program sends first waits at least 200 ms for the reader's input to go quiet,
so a run has a floor: (P + 5) x 200 ms for a download of P page requests (one more request
each for the clock and the clear), (B + 3) x 200 ms for an upload of B blocks. Each figure is
measured against that floor, or against another run of the same round, and every round runs
all of them. For each program process the script takes the wall time from start to exit, and
user + system CPU time and peak memory (max RSS) from wait4.

Also runs the records benchmark (bench/records_bench) and prints one table of every figure:
median and spread (min to max) over the rounds, against its target.

Usage: bench/programs.py --build BUILD_DIR [--runs N] [--figures 1,3,...] [--keep]
"""

import argparse
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

DRAIN_S = 0.2
SLOTS_PER_PAGE = 33
CARDS_PER_BLOCK = 12
LOG_RECORDS = 3300          # 100 full pages
SITE_READERS = 20
SITE_RECORDS = 66           # 2 full pages each
UPLOAD_CARDS = 1200         # 100 full blocks and the closing empty one
STORED_ROWS = 1_000_000
SILENT_TRIES = 3


def download_floor(records, setclk, clrafter):
    """The protocol's floor for one reader's download, in seconds."""
    pages = records // SLOTS_PER_PAGE + 1
    return (pages + 5 + setclk + clrafter) * DRAIN_S


def download_requests(records, setclk, clrafter):
    return records // SLOTS_PER_PAGE + 1 + 5 + setclk + clrafter


def upload_blocks(cards):
    return cards // CARDS_PER_BLOCK + 1


def upload_floor(cards):
    return (upload_blocks(cards) + 3) * DRAIN_S


# --- processes -------------------------------------------------------------------------------

@dataclass
class ProgramRun:
    wall: float
    cpu: float
    max_rss_kib: int
    status: int
    stderr: str


def run_program(executable, timeout_s):
    """Runs a program headless in its own folder; wall time, CPU and peak memory from wait4."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    err_path = executable.parent / "stderr.txt"
    with open(err_path, "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen([str(executable)], cwd=executable.parent, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = start + timeout_s
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.002)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return ProgramRun(wall=wall, cpu=usage.ru_utime + usage.ru_stime,
                      max_rss_kib=usage.ru_maxrss, status=proc.returncode,
                      stderr=err_path.read_text(errors="replace"))


class Simulator:
    """The reader simulator, started fresh for every measured run."""

    def __init__(self, build, work, args, readers):
        self.state_path = work / "sim-state.json"
        self.out_path = work / "sim.out"
        self.state_path.unlink(missing_ok=True)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(
                [str(build / "bin" / "readersim"), "--readers", str(readers),
                 "--state-out", str(self.state_path), *args],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.ports = self._wait_for_ports(readers)

    def _wait_for_ports(self, readers):
        for _ in range(200):
            lines = self.out_path.read_text(errors="replace").splitlines()
            ports = [int(line.rsplit(":", 1)[1]) for line in lines if line.startswith("listening ")]
            if len(ports) >= readers:
                return ports
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the reader simulator did not start:\n" + self.out_path.read_text())

    def stop(self):
        """Stops the simulator and returns the state it wrote."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.state_path.exists():
            return json.loads(self.state_path.read_text(encoding="utf-8"))
        return None


def sent_requests(state, port):
    """The requests one simulated reader received, heartbeats left out."""
    for reader in state["readers"]:
        if reader["port"] == port:
            return [r for r in reader["requests"] if r["command"] != "heartbeat"]
    return []


# --- sites -----------------------------------------------------------------------------------

SCHEMA = """
CREATE TABLE readers (ipaddr TEXT, ipport TEXT, setclk INTEGER, download INTEGER,
                      clrafter INTEGER, ahead INTEGER, "offset" REAL);
CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT, MODE INTEGER);
CREATE TABLE access (ipaddr TEXT, CARDNO INTEGER, NAME TEXT);
"""


def make_records_template(path):
    """A site database whose `records` holds STORED_ROWS earlier rows and the look-up index
    that a site which has been harvested before already has."""
    if path.exists():
        return
    partial = path.with_suffix(".partial")
    partial.unlink(missing_ok=True)
    db = sqlite3.connect(partial)
    db.executescript(SCHEMA)
    start = time.mktime((2020, 1, 1, 6, 0, 0, 0, 0, -1))

    def rows():
        card = 7
        for i in range(STORED_ROWS):
            card = (card * 1664525 + 1013904223) % 2**32
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(start + 30 * i))
            yield stamp, 1 + (card >> 8) % 0xFFFFFF, f"10.0.0.{20 + i % 20}", i % 3

    with db:
        db.executemany("INSERT INTO records VALUES (?, ?, ?, ?)", rows())
    db.execute("CREATE INDEX records_rectime_cardno ON records (RECTIME, CARDNO)")
    db.execute("PRAGMA journal_mode=WAL")
    db.close()
    partial.rename(path)


def make_site(work, build, program, template=None):
    """A fresh site folder: a copy of the program beside its own logs.mdb."""
    site = work / program
    shutil.rmtree(site, ignore_errors=True)
    site.mkdir(parents=True)
    shutil.copy2(build / "bin" / program, site / program)
    db_path = site / "logs.mdb"
    if template:
        shutil.copyfile(template, db_path)
        # Flushed here, so that the run's first checkpoint does not wait for the whole copy.
        with open(db_path, "rb") as copy:
            os.fsync(copy.fileno())
    else:
        sqlite3.connect(db_path).executescript(SCHEMA).connection.close()
    return site / program, db_path


def add_readers(db_path, ports, setclk, clrafter):
    db = sqlite3.connect(db_path)
    with db:
        db.executemany("INSERT INTO readers VALUES ('127.0.0.1', ?, ?, 1, ?, 0, 0)",
                       [(str(p), setclk, clrafter) for p in ports])
    db.close()


def count_rows(db_path, sql, args=()):
    db = sqlite3.connect(db_path)
    try:
        return db.execute(sql, args).fetchone()[0]
    finally:
        db.close()


# --- the figures -----------------------------------------------------------------------------

class Failure(Exception):
    pass


def check_run(what, run, expected_status=0):
    if run.status != expected_status:
        raise Failure(f"{what}: exit status {run.status}, expected {expected_status}\n{run.stderr}")


def harvest(build, work, readers, records, *, template=None, silent=False,
            setclk=1, clrafter=1):
    """One LogHarvest run on a fresh simulator and site; returns the run and its floor."""
    sim_args = ["--records", str(records)]
    if silent:
        sim_args += ["--fault", "silent"]
    sim = Simulator(build, work, sim_args, readers)
    state = None
    try:
        program, db_path = make_site(work, build, "logharvest", template)
        add_readers(db_path, sim.ports, setclk, clrafter)
        before = count_rows(db_path, "SELECT count(*) FROM records")
        run = run_program(program, timeout_s=600)
    finally:
        state = sim.stop()
    if silent:
        return run, None
    check_run("LogHarvest", run)
    stored = count_rows(db_path, "SELECT count(*) FROM records") - before
    if stored != readers * records:
        raise Failure(f"LogHarvest stored {stored} records, expected {readers * records}\n"
                      f"{run.stderr}")
    expected = download_requests(records, setclk, clrafter)
    for port in sim.ports:
        sent = len(sent_requests(state, port))
        if sent != expected:
            raise Failure(f"reader on port {port} got {sent} requests, expected {expected}")
    return run, readers * download_floor(records, setclk, clrafter)


def upload(build, work, cards):
    sim = Simulator(build, work, ["--records", "0"], 1)
    try:
        program, db_path = make_site(work, build, "cardloader")
        add_readers(db_path, sim.ports, 0, 0)
        db = sqlite3.connect(db_path)
        with db:
            db.executemany("INSERT INTO access VALUES ('127.0.0.1', ?, ?)",
                           [(100000 + i, f"Card holder {i:04d}") for i in range(cards)])
        db.close()
        run = run_program(program, timeout_s=600)
    finally:
        state = sim.stop()
    check_run("CardLoader", run)
    blocks = [r for r in sent_requests(state, sim.ports[0]) if r["command"] == "write-card-block"]
    memory = state["readers"][0]["cardMemory"]
    loaded = sum(1 for b in memory for e in b["entries"] if not e.get("empty"))
    if len(blocks) != upload_blocks(cards) or loaded != cards:
        raise Failure(f"CardLoader sent {len(blocks)} blocks holding {loaded} cards, expected "
                      f"{upload_blocks(cards)} blocks holding {cards}\n{run.stderr}")
    return run, upload_floor(cards)


@dataclass
class Figure:
    key: str
    label: str
    target: float
    higher_is_worse: bool = True
    values: list = field(default_factory=list)
    detail: list = field(default_factory=list)   # context per round, e.g. "21.9 s / 21.6 s"


def records_bench(build, runs):
    """Runs the records benchmark; returns (ratios, per-record µs of each side) per repetition."""
    out = subprocess.run(
        [str(build / "bin" / "records_bench"), "--benchmark_filter=FullLog",
         f"--benchmark_repetitions={runs}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    results = json.loads(out)["benchmarks"]
    side = {"BM_FullLog_SiteDatabase": {}, "BM_FullLog_SqliteApi": {}}
    for b in results:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            if b.get("error_occurred"):
                raise Failure(f"{b['name']}: {b.get('error_message')}")
            continue
        name = b["run_name"].split("/")[0]
        if name in side:
            side[name][b.get("repetition_index", 0)] = b["us_per_record"]
    ours, plain = side["BM_FullLog_SiteDatabase"], side["BM_FullLog_SqliteApi"]
    return [(ours[i] / plain[i], ours[i], plain[i]) for i in sorted(ours) if i in plain]


def measure(build, work, runs, chosen):
    figures = {f.key: f for f in [
        Figure("1", "1 harvest, 1 reader, 3300 records: wall / floor", 1.03),
        Figure("2", "2 the same into 1,000,000 rows: wall / floor", 1.05),
        Figure("2m", "2 peak memory: max RSS / max RSS of run 1", 1.10),
        Figure("3", "3 site, 20 readers x 66 records: wall / floor", 1.03),
        Figure("4", "4 upload, 1200 cards (101 blocks): wall / floor", 1.03),
        Figure("5h", "5 CPU / wall, harvest (run 1)", 0.05),
        Figure("5u", "5 CPU / wall, upload (run 4)", 0.05),
        Figure("5s", "5 CPU / wall, silent reader (3 tries of 3 s)", 0.02),
        Figure("6", "6 records, 67,584 into 1,000,000 rows: ours / C API", 1.5),
    ]}
    template = work / "records-1m.mdb"
    if "2" in chosen:
        make_records_template(template)

    for round_no in range(1, runs + 1):
        print(f"round {round_no}/{runs}", file=sys.stderr, flush=True)
        run1 = None
        if "1" in chosen or "2" in chosen or "5" in chosen:
            run1, floor = harvest(build, work, 1, LOG_RECORDS)
            figures["1"].values.append(run1.wall / floor)
            figures["1"].detail.append(f"{run1.wall:.2f}/{floor:.1f} s")
            figures["5h"].values.append(run1.cpu / run1.wall)
            figures["5h"].detail.append(f"{run1.cpu * 1000:.0f} ms CPU")
        if "2" in chosen:
            run2, floor = harvest(build, work, 1, LOG_RECORDS, template=template)
            figures["2"].values.append(run2.wall / floor)
            figures["2"].detail.append(f"{run2.wall:.2f}/{floor:.1f} s")
            figures["2m"].values.append(run2.max_rss_kib / run1.max_rss_kib)
            figures["2m"].detail.append(f"{run2.max_rss_kib / 1024:.1f}/"
                                        f"{run1.max_rss_kib / 1024:.1f} MiB")
        if "3" in chosen:
            run3, floor = harvest(build, work, SITE_READERS, SITE_RECORDS)
            figures["3"].values.append(run3.wall / floor)
            figures["3"].detail.append(f"{run3.wall:.2f}/{floor:.1f} s")
        if "4" in chosen or "5" in chosen:
            run4, floor = upload(build, work, UPLOAD_CARDS)
            figures["4"].values.append(run4.wall / floor)
            figures["4"].detail.append(f"{run4.wall:.2f}/{floor:.1f} s")
            figures["5u"].values.append(run4.cpu / run4.wall)
            figures["5u"].detail.append(f"{run4.cpu * 1000:.0f} ms CPU")
        if "5" in chosen:
            run5, _ = harvest(build, work, 1, 0, silent=True)
            if "no reply to lock" not in run5.stderr:
                raise Failure("the silent reader's run did not end at the lock:\n" + run5.stderr)
            figures["5s"].values.append(run5.cpu / run5.wall)
            figures["5s"].detail.append(f"{run5.cpu * 1000:.0f} ms CPU in {run5.wall:.2f} s")

    if "6" in chosen:
        print("records benchmark", file=sys.stderr, flush=True)
        for ratio, ours, plain in records_bench(build, runs):
            figures["6"].values.append(ratio)
            figures["6"].detail.append(f"{ours:.1f}/{plain:.1f} us")
    return [f for f in figures.values() if f.values]


def print_table(figures, runs):
    load = os.getloadavg()
    print(f"\n{runs} round(s); load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} "
          f"on {os.cpu_count()} cores")
    head = f"{'figure':<54} {'median':>7} {'spread':>15} {'target':>8}  {'':4}  median run"
    print(head)
    print("-" * len(head))
    missed = 0
    for f in figures:
        median = statistics.median(f.values)
        spread = f"{min(f.values):.3f}-{max(f.values):.3f}"
        ok = median <= f.target
        missed += not ok
        # The context of the run whose ratio is the median (the lower middle for even counts).
        middle = sorted(range(len(f.values)), key=lambda i: f.values[i])[(len(f.values) - 1) // 2]
        print(f"{f.label:<54} {median:7.3f} {spread:>15} {'<= ' + str(f.target):>8}  "
              f"{'ok' if ok else 'MISS':4}  {f.detail[middle]}")
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--figures", default="1,2,3,4,5,6",
                        help="comma-separated figure numbers to measure (default: all)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    chosen = set(args.figures.split(","))
    build = args.build.resolve()
    work = build / "bench-work"
    work.mkdir(parents=True, exist_ok=True)
    try:
        figures = measure(build, work, args.runs, chosen)
    except Failure as error:
        print(f"bench: {error}", file=sys.stderr)
        return 2
    finally:
        if not args.keep:
            for leftover in ("logharvest", "cardloader"):
                shutil.rmtree(work / leftover, ignore_errors=True)
    missed = print_table(figures, args.runs)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
