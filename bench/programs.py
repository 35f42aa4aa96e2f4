#!/usr/bin/env python3
"""Whole-program benchmarks: LogHarvest and CardLoader against the reader simulator.

Every request a program sends first waits at least 200 ms for the reader's input to go quiet,
so a run has a floor: (P + 5) x 200 ms for a download of P page requests (one more request
each for the clock and the clear), (B + 3) x 200 ms for an upload of B blocks. Each figure is
measured against that floor, or against another run of the same round, and every round runs
all of them. For each program process the script takes the wall time from start to exit, and
user + system CPU time from wait4, and its peak memory (VmHWM) from /proc while it runs.

Figures 7 to 10 serve many readers at once (--jobs): a run of N readers at --jobs N has the
floor of one reader, against N times it one after another. Figure 10 also reads the simulator's
own CPU time from /proc while it serves 1000 readers, to show that it is not what the programs
wait for, and tells that harvest's wall time, CPU and peak memory.

Figures 11 to 13 keep the site on a PostgreSQL server (CARDLINK_BENCH_PG, or the throwaway
server that scripts/bench starts with scripts/with-postgres): one reader's harvest against its
floor, the records benchmark against plain libpq, and three runs that share one site's readers
against one run that serves them all.

Figures 14 to 16 watch 1000 simulated readers with readerwatch: its memory and CPU idle and with
a card read a second from each (14), the time from a card's sending (in the simulator's state)
to its line being read from the watch's stdout (14l), how soon a reader that restarts is heard
again (15), and how long all 1000 take to have their clocks set and their cards printed when
they report a power-up at once (16, set off by SIGUSR2 to the simulator).

Figures 21 feed a site file's records to a webhook receiver and a mosquitto broker with
sitefeed: the delay from commit to receipt at 100 records a second, the items a second of a
backlog of 1,000,000, the peak memory meanwhile, and the CPU of a feed with 10 idle
destinations (bench/feed.py).

Also runs the records benchmark (bench/records_bench) and prints one table of every figure:
median and spread (min to max) over the rounds, against its target.

Usage: bench/programs.py --build BUILD_DIR [--runs N] [--figures 1,3,...] [--keep]
"""

import argparse
import datetime
import json
import math
import os
import resource
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from console import ConsoleFailure, measure_console
from feed import FeedFailure, measure_feed
from watches import WatchFailure, measure_watch_stall, measure_watches

DRAIN_S = 0.2
SLOTS_PER_PAGE = 33
CARDS_PER_BLOCK = 12
LOG_RECORDS = 3300          # 100 full pages
SITE_READERS = 20
SITE_RECORDS = 66           # 2 full pages each
UPLOAD_CARDS = 1200         # 100 full blocks and the closing empty one
STORED_ROWS = 1_000_000
SILENT_TRIES = 3
# The simulated readers listen on a loopback address of their own. On 127.0.0.1 a port the
# simulator is given may have belonged a moment ago to another suite's simulator, whose
# program, still trying to reconnect, then talks to a reader of this run: the reader drops
# the run's connection for the newcomer and counts the stranger's requests as the run's.
SIM_HOST = "127.0.77.1"
JOBS_READERS = 200
JOBS_RECORDS = 330          # 10 full pages each
JOBS_UPLOAD_READERS = 100
JOBS_UPLOAD_CARDS = 120     # 10 full blocks each
SIM_READERS = 1000
SIM_RECORDS = 33            # 1 full page each
WATCH_READERS = 1000
WATCH_WINDOW_S = 20         # how long CPU is sampled once every link is up
WATCH_CARD = 123456
# A reader's clock is set by three requests (lock, clock, unlock), each after its wait for quiet
# input: the least that the power-up of figure 16 can take, for one reader or for all at once.
CLOCK_SETTING_FLOOR_S = 3 * DRAIN_S
# How long figure 16 waits for every clock and card. A watch that sets the clocks one after
# another takes about 1000 x 0.6 s: it is then told as not done, with the pace it had.
BURST_TIMEOUT_S = 20
# Two of the watched readers restart over and over, down for less than the first pause and
# for longer than the first two pauses together.
WATCH_RESTARTS = ((0, 6, 400), (1, 9, 2500))    # (reader, seconds up, milliseconds down)
# Above this share of one core the simulator counts as a possible bottleneck: it answers each
# request on one thread, and a run of many readers at once sends it requests in bursts.
SIM_CPU_TARGET = 0.5
# Figure 19: more readers at once than one simulator process serves within half a core.
WIDE_READERS = 5000
WIDE_PER_SIMULATOR = 1000
SHARED_READERS = 300
SHARED_RECORDS = 33         # 1 full page each
SHARED_RUNS = 3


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


def rounds(readers, jobs):
    """How many readers each job serves at most, one after another."""
    return -(-readers // jobs)


def files_needed(readers):
    """Open files a process holds at most while it serves `readers` readers at once: a
    listening socket and a connection per reader in the simulator; a connection and the
    thread's wake-up descriptors per job in the program."""
    return 3 * readers + 64


def check_open_file_limit(readers, what):
    """Raises the soft limit on open files to the hard one, which the programs and the
    simulator inherit, and stops with a clear message when even the hard limit is too low."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    needed = files_needed(readers)
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise Failure(f"{what} needs about {needed} open files per process, but the hard "
                      f"limit on open files is {hard}: raise it (ulimit -Hn; nofile in "
                      f"/etc/security/limits.conf, or LimitNOFILE= for a service) or leave "
                      f"the figure out with --figures")


# --- processes -------------------------------------------------------------------------------

@dataclass
class ProgramRun:
    wall: float
    cpu: float
    max_rss_kib: int
    status: int
    stderr: str
    sim_cpu: float = 0.0    # the simulator's CPU time over the same span
    sim_busiest: float = 0.0    # its largest share of one core in any 0.1 s of the span


def peak_memory_kib(pid):
    """The peak resident memory of a running process so far (VmHWM), in KiB; None once it has
    ended. wait4's max RSS will not do: Linux carries the high-water mark of the memory a
    process had before it exec'd into the figure, and that is this script's, which grows with
    every simulator state it reads."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def run_program(executable, timeout_s, args=(), every_100ms=None):
    """Runs a program headless in its own folder; wall time and CPU from wait4, peak memory
    from /proc. Calls every_100ms(), when given, about every 0.1 s while it runs."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    err_path = executable.parent / "stderr.txt"
    with open(err_path, "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen([str(executable), *args], cwd=executable.parent, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = start + timeout_s
        peak_kib = 0
        polls = 0
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            # Every 20 ms: the high-water mark only grows, and the end of a run frees memory.
            if polls % 10 == 0:
                peak_kib = max(peak_kib, peak_memory_kib(proc.pid) or 0)
            if every_100ms and polls % 50 == 0:
                every_100ms()
            polls += 1
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.002)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return ProgramRun(wall=wall, cpu=usage.ru_utime + usage.ru_stime,
                      max_rss_kib=peak_kib or usage.ru_maxrss, status=proc.returncode,
                      stderr=err_path.read_text(errors="replace"))


class Simulator:
    """The reader simulator, started fresh for every measured run."""

    def __init__(self, build, work, args, readers, host=SIM_HOST, name="sim"):
        self.host = host
        self.state_path = work / f"{name}-state.json"
        self.out_path = work / f"{name}.out"
        self.state_path.unlink(missing_ok=True)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(
                [str(build / "bin" / "readersim"), "--readers", str(readers), "--bind", host,
                 "--state-out", str(self.state_path), *args],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.ports = self._wait_for_ports(readers)

    def _wait_for_ports(self, readers):
        # A thousand readers take a while to make their logs and listen.
        for _ in range(200 + readers // 5):
            lines = self.out_path.read_text(errors="replace").splitlines()
            ports = [int(line.rsplit(":", 1)[1]) for line in lines if line.startswith("listening ")]
            if len(ports) >= readers:
                return ports
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the reader simulator did not start:\n" + self.out_path.read_text())

    def cpu_seconds(self):
        """User + system CPU time the simulator has used so far, from /proc/PID/stat."""
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        # After the command's closing parenthesis: state is field 3, utime 14, stime 15.
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def snapshot(self, timeout_s=10):
        """The state of the running simulator (SIGUSR1 has it write its state file)."""
        said = self.out_path.read_text(errors="replace").count("state saved")
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.time() + timeout_s
        while time.time() < deadline:
            if self.out_path.read_text(errors="replace").count("state saved") > said:
                return json.loads(self.state_path.read_text(encoding="utf-8"))
            time.sleep(0.02)
        raise Failure("the reader simulator did not save its state")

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


def reader_state(state, port):
    """The state of the simulated reader on `port`."""
    for reader in state["readers"]:
        if reader["port"] == port:
            return reader
    raise Failure(f"the simulator's state has no reader on port {port}")


def sent_requests(state, port):
    """The requests one simulated reader received, heartbeats left out."""
    reader = reader_state(state, port)
    return [r for r in reader["requests"] if r["command"] != "heartbeat"]


# --- sites -----------------------------------------------------------------------------------

SCHEMA = """
CREATE TABLE readers (ipaddr TEXT, ipport TEXT, setclk INTEGER, download INTEGER,
                      clrafter INTEGER, ahead INTEGER, "offset" REAL);
CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT, MODE INTEGER);
CREATE TABLE access (ipaddr TEXT, CARDNO INTEGER, NAME TEXT);
"""

# The tables of the run history, as `sitedb init` and `sitedb upgrade` make them.
HISTORY_SCHEMA = """
CREATE TABLE "runs" ("run_id" INTEGER PRIMARY KEY, "program" TEXT, "host" TEXT, "pid" INTEGER,
                     "started" TEXT, "ended" TEXT, "status" INTEGER, "readers" INTEGER,
                     "done" INTEGER, "stopped" INTEGER, "skipped" INTEGER);
CREATE TABLE "reader_visits" ("run_id" INTEGER, "ipaddr" TEXT, "ipport" TEXT, "started" TEXT,
                              "ended" TEXT, "outcome" TEXT, "message" TEXT, "reported" INTEGER,
                              "read" INTEGER, "stored" INTEGER, "duplicates" INTEGER,
                              "invalid" INTEGER, "cleared" INTEGER, "cards" INTEGER,
                              "blocks" INTEGER);
CREATE INDEX reader_visits_reader ON "reader_visits" ("ipaddr", "ipport", "started");
CREATE INDEX reader_visits_run ON "reader_visits" ("run_id");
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


def make_site(work, build, program, template=None, history=False):
    """A fresh site folder: a copy of the program beside its own logs.mdb; with `history`, a
    site that keeps the history of its runs."""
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
    if history:
        sqlite3.connect(db_path).executescript(HISTORY_SCHEMA).connection.close()
    return site / program, db_path


def add_readers(db_path, ports, setclk, clrafter):
    db = sqlite3.connect(db_path)
    with db:
        db.executemany("INSERT INTO readers VALUES (?, ?, ?, 1, ?, 0, 0)",
                       [(SIM_HOST, str(p), setclk, clrafter) for p in ports])
    db.close()


def count_rows(db_path, sql, args=()):
    db = sqlite3.connect(db_path)
    try:
        return db.execute(sql, args).fetchone()[0]
    finally:
        db.close()


# --- sites on a PostgreSQL server ------------------------------------------------------------

def server_url(database=None):
    """The server of figures 11 to 13, or the URL of one of its databases."""
    url = os.environ.get("CARDLINK_BENCH_PG") or os.environ.get("CARDLINK_TEST_PG")
    if not url:
        raise Failure("figures 11 to 13 need a PostgreSQL server: run scripts/bench, or set "
                      "CARDLINK_BENCH_PG to an administrator's URL")
    if database is None:
        return url
    head, _, tail = url.rpartition("/")
    query = tail.partition("?")[2]
    return f"{head}/{database}" + (f"?{query}" if query else "")


def psql(url, sql):
    """Runs SQL on a server database; returns the first column of the first row, if any."""
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url,
                          "-c", sql], check=True, capture_output=True, text=True).stdout
    return out.strip().splitlines()[0] if out.strip() else None


def make_server_site(work, build, program, name="bench_site"):
    """A fresh server database made by `sitedb init`, and a folder with a copy of the
    program; returns the program and the site's URL."""
    psql(server_url(), f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    psql(server_url(), f"CREATE DATABASE {name}")
    url = server_url(name)
    subprocess.run([str(build / "bin" / "sitedb"), "--db", url, "init"], check=True,
                   capture_output=True)
    site = work / program
    shutil.rmtree(site, ignore_errors=True)
    site.mkdir(parents=True)
    shutil.copy2(build / "bin" / program, site / program)
    return site / program, url


def add_server_readers(url, hosts_ports, setclk, clrafter):
    values = ", ".join(f"('{host}', '{port}', {setclk}, 1, {clrafter}, 0, 0)"
                       for host, port in hosts_ports)
    psql(url, 'INSERT INTO readers (ipaddr, ipport, setclk, download, clrafter, ahead, "offset") '
              f"VALUES {values}")


def server_harvest(build, work, records, setclk=1, clrafter=1):
    """Figure 11: one reader's harvest into a server site."""
    sim = Simulator(build, work, ["--records", str(records)], 1)
    try:
        program, url = make_server_site(work, build, "logharvest")
        add_server_readers(url, [(SIM_HOST, p) for p in sim.ports], setclk, clrafter)
        run = run_program(program, timeout_s=600, args=["--db", url])
    finally:
        sim.stop()
    check_run("LogHarvest on a server site", run)
    stored = int(psql(url, "SELECT count(*) FROM records"))
    if stored != records:
        raise Failure(f"LogHarvest stored {stored} records on the server, expected {records}")
    return run, download_floor(records, setclk, clrafter)


def run_programs_at_once(programs_args, timeout_s=600):
    """Starts several program runs together; returns (wall of them all, CPU summed, runs'
    exit statuses and stderr texts)."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    start = time.monotonic()
    procs = []
    for i, (program, args) in enumerate(programs_args):
        err = open(program.parent / f"stderr-{i}.txt", "wb")
        procs.append((subprocess.Popen([str(program), *args], cwd=program.parent, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err), err))
    cpu = 0.0
    outcomes = []
    for proc, err in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        err.close()
        cpu += usage.ru_utime + usage.ru_stime
        outcomes.append((os.waitstatus_to_exitcode(status),
                         Path(err.name).read_text(errors="replace")))
    return time.monotonic() - start, cpu, outcomes


def shared_harvest(build, work, runs):
    """Figure 13: `runs` LogHarvest runs started together on one server site of
    SHARED_READERS readers, each with --jobs SHARED_READERS / runs; with runs=1, one run that
    serves them all with --jobs SHARED_READERS. Checks that every reader was served once."""
    jobs = SHARED_READERS // runs
    sim = Simulator(build, work, ["--records", str(SHARED_RECORDS)], SHARED_READERS)
    try:
        program, url = make_server_site(work, build, "logharvest")
        add_server_readers(url, [(SIM_HOST, p) for p in sim.ports], 0, 0)
        wall, cpu, outcomes = run_programs_at_once(
            [(program, ["--db", url, "--jobs", str(jobs)]) for _ in range(runs)])
    finally:
        state = sim.stop()
    for status, stderr in outcomes:
        if status != 0:
            raise Failure(f"a shared run ended with status {status}\n{stderr}")
    done = sum(stderr.count("\ndone: ") + stderr.startswith("done: ") for _, stderr in outcomes)
    stored = int(psql(url, "SELECT count(*) FROM records"))
    locks = sum(1 for port in sim.ports for r in sent_requests(state, port)
                if r["command"] == "lock")
    if done != SHARED_READERS or locks != SHARED_READERS or \
            stored != SHARED_READERS * SHARED_RECORDS:
        raise Failure(f"{runs} shared runs: {done} readers done, {locks} locks, {stored} records "
                      f"stored; expected {SHARED_READERS}, {SHARED_READERS} and "
                      f"{SHARED_READERS * SHARED_RECORDS}")
    return wall, cpu


# --- the figures -----------------------------------------------------------------------------

class Failure(Exception):
    pass


def check_run(what, run, expected_status=0):
    if run.status != expected_status:
        raise Failure(f"{what}: exit status {run.status}, expected {expected_status}\n{run.stderr}")


def harvest(build, work, readers, records, *, template=None, silent=False,
            setclk=1, clrafter=1, jobs=None, history=False):
    """One LogHarvest run on a fresh simulator and site; returns the run and its floor.
    With `jobs`, the run serves that many readers at once; with `history`, on a site that
    keeps the history of its runs."""
    sim_args = ["--records", str(records)]
    if silent:
        sim_args += ["--fault", "silent"]
    sim = Simulator(build, work, sim_args, readers)
    state = None
    try:
        program, db_path = make_site(work, build, "logharvest", template, history)
        add_readers(db_path, sim.ports, setclk, clrafter)
        before = count_rows(db_path, "SELECT count(*) FROM records")
        samples = [(time.monotonic(), sim.cpu_seconds())]
        run = run_program(program, timeout_s=600, args=jobs_args(jobs),
                          every_100ms=lambda: samples.append((time.monotonic(),
                                                              sim.cpu_seconds())))
        samples.append((time.monotonic(), sim.cpu_seconds()))
        run.sim_cpu = samples[-1][1] - samples[0][1]
        run.sim_busiest = max((c1 - c0) / (t1 - t0)
                              for (t0, c0), (t1, c1) in zip(samples, samples[1:]) if t1 > t0)
    finally:
        state = sim.stop()
    if silent:
        return run, None
    check_run("LogHarvest", run)
    stored = count_rows(db_path, "SELECT count(*) FROM records") - before
    if stored != readers * records:
        raise Failure(f"LogHarvest stored {stored} records, expected {readers * records}\n"
                      f"{run.stderr}")
    if history:
        visits = count_rows(db_path, "SELECT count(*) FROM reader_visits WHERE outcome = 'done'")
        ended = count_rows(db_path, "SELECT count(*) FROM runs WHERE status = 0")
        if visits != readers or ended != 1:
            raise Failure(f"the history holds {ended} ended runs and {visits} visits done, "
                          f"expected 1 and {readers}\n{run.stderr}")
    expected = download_requests(records, setclk, clrafter)
    for port in sim.ports:
        sent = len(sent_requests(state, port))
        if sent != expected:
            raise Failure(f"reader on port {port} got {sent} requests, expected {expected}")
    return run, rounds(readers, jobs or 1) * download_floor(records, setclk, clrafter)


def wide_harvest(build, work, readers, records, per_process):
    """Figure 19: a harvest of `readers` readers at once, --jobs `readers`, from simulators of
    `per_process` readers each, every one on a loopback address of its own; returns the run,
    its floor and the busiest simulator's CPU / wall."""
    sims = []
    try:
        for index in range(-(-readers // per_process)):
            count = min(per_process, readers - index * per_process)
            # A seed of its own for each simulator: the same seed would give every one the
            # same logs, whose records would be stored once.
            sims.append(Simulator(build, work, ["--records", str(records),
                                                "--seed", str(index + 1)], count,
                                  host=f"127.78.{index + 1}.1", name=f"sim{index}"))
        program, db_path = make_site(work, build, "logharvest")
        db = sqlite3.connect(db_path)
        with db:
            db.executemany("INSERT INTO readers VALUES (?, ?, 0, 1, 0, 0, 0)",
                           [(sim.host, str(p)) for sim in sims for p in sim.ports])
        db.close()
        before = [sim.cpu_seconds() for sim in sims]
        run = run_program(program, timeout_s=600, args=jobs_args(readers))
        busiest = max(sim.cpu_seconds() - c for sim, c in zip(sims, before)) / run.wall
    finally:
        for sim in sims:
            sim.stop()
    check_run("LogHarvest", run)
    stored = count_rows(db_path, "SELECT count(*) FROM records")
    if stored != readers * records:
        raise Failure(f"LogHarvest stored {stored} records, expected {readers * records}\n"
                      f"{run.stderr[-2000:]}")
    return run, download_floor(records, 0, 0), busiest


def jobs_args(jobs):
    return ["--jobs", str(jobs)] if jobs else []


def upload(build, work, cards, readers=1, jobs=None):
    """One CardLoader run of `cards` cards to each of `readers` readers; returns the run and
    its floor."""
    sim = Simulator(build, work, ["--records", "0"], readers)
    try:
        program, db_path = make_site(work, build, "cardloader")
        add_readers(db_path, sim.ports, 0, 0)
        db = sqlite3.connect(db_path)
        with db:
            # Every reader listens on SIM_HOST, so each of them gets every card.
            db.executemany("INSERT INTO access VALUES (?, ?, ?)",
                           [(SIM_HOST, 100000 + i, f"Card holder {i:04d}")
                            for i in range(cards)])
        db.close()
        run = run_program(program, timeout_s=600, args=jobs_args(jobs))
    finally:
        state = sim.stop()
    check_run("CardLoader", run)
    for port in sim.ports:
        blocks = [r for r in sent_requests(state, port) if r["command"] == "write-card-block"]
        memory = reader_state(state, port)["cardMemory"]
        loaded = sum(1 for b in memory for e in b["entries"] if not e.get("empty"))
        if len(blocks) != upload_blocks(cards) or loaded != cards:
            raise Failure(f"CardLoader sent {len(blocks)} blocks holding {loaded} cards to the "
                          f"reader on port {port}, expected {upload_blocks(cards)} blocks "
                          f"holding {cards}\n{run.stderr}")
    return run, rounds(readers, jobs or 1) * upload_floor(cards)


@dataclass
class Figure:
    key: str
    label: str
    target: float | None   # None: measured and told, with no target of its own
    higher_is_worse: bool = True
    values: list = field(default_factory=list)
    detail: list = field(default_factory=list)   # context per round, e.g. "21.9 s / 21.6 s"


def records_bench(build, runs, ours_name, plain_name, others=()):
    """Runs the records benchmark: for each repetition, (ratio, ours, plain) in per-record µs,
    then the same for each of `others` against the plain side."""
    names = [ours_name, plain_name, *others]
    pattern = "^(" + "|".join(names) + ")(/|$)"
    out = subprocess.run(
        [str(build / "bin" / "records_bench"), f"--benchmark_filter={pattern}",
         f"--benchmark_repetitions={runs}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    results = json.loads(out)["benchmarks"]
    side = {name: {} for name in names}
    for b in results:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            if b.get("error_occurred"):
                raise Failure(f"{b['name']}: {b.get('error_message')}")
            continue
        name = b["run_name"].split("/")[0]
        if name in side:
            side[name][b.get("repetition_index", 0)] = b["us_per_record"]
    plain = side[plain_name]
    return [[(side[name][i] / plain[i], side[name][i], plain[i])
             for name in (ours_name, *others)]
            for i in sorted(side[ours_name])
            if i in plain and all(i in side[name] for name in others)]


# --- the watch --------------------------------------------------------------------------------

def proc_cpu_seconds(pid):
    """User + system CPU time of a running process so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure(f"no VmRSS for process {pid}")


class Watch:
    """readerwatch in a site folder of its own, its lines read as they come, each with the
    monotonic and the wall-clock time it arrived: (monotonic, event, wall)."""

    def __init__(self, build, work, ports, args=()):
        program, db_path = make_site(work, build, "readerwatch")
        add_readers(db_path, ports, 0, 0)
        env = dict(os.environ)
        self.lines = []
        self.proc = subprocess.Popen([str(program), *args], cwd=program.parent, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), json.loads(raw), time.time()))

    def count(self, kind):
        return sum(1 for _, e, _ in list(self.lines) if e["event"] == kind)

    def readers_told(self, kind, since_wall):
        """How many readers have had a line of `kind` since the wall-clock time `since_wall`."""
        return len({e["reader"] for _, e, wall in list(self.lines)
                    if e["event"] == kind and wall >= since_wall})

    def wait_for(self, kind, count, timeout_s):
        deadline = time.monotonic() + timeout_s
        while self.count(kind) < count:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise Failure(f"readerwatch printed {self.count(kind)} {kind} events of {count}")
            time.sleep(0.05)

    def cpu_over(self, seconds):
        """CPU / wall of the watch over the next `seconds`."""
        t0, c0 = time.monotonic(), proc_cpu_seconds(self.proc.pid)
        time.sleep(seconds)
        t1, c1 = time.monotonic(), proc_cpu_seconds(self.proc.pid)
        return (c1 - c0) / (t1 - t0), c1 - c0, t1 - t0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=30)
        self.reader.join(timeout=10)
        if status != 0:
            raise Failure(f"readerwatch ended with status {status}")

    def kill(self):
        """Ends a watch that may be too busy to stop in time, e.g. setting clocks one after
        another."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=10)


def pause_then_due(down_s):
    """The pause running when a reader that went down at 0 is back at `down_s`: tries come at
    1, 3, 7, 15 ... s."""
    pause, tried = 1.0, 0.0
    while tried + pause < down_s:
        tried += pause
        pause = min(pause * 2, 60.0)
    return pause


def measure_watch(build, work, figures, chosen):
    """Figures 14 to 16: a thousand readers watched by one process, idle, all reporting a
    power-up at once, and with a card read a second each; how soon a restarted reader is heard
    again."""
    if "14" in chosen or "16" in chosen:
        measure_watch_idle_and_burst(build, work, figures, chosen)
    if "14" in chosen or "15" in chosen:
        measure_watch_busy(build, work, figures)


def measure_watch_idle_and_burst(build, work, figures, chosen):
    """Figure 14's memory and idle CPU, then figure 16 on the same links: every reader sends
    a power-up report and a card read when the simulator gets SIGUSR2, and nothing before."""
    base_kib = watch_rss_with_one_reader(build, work) if "14" in chosen else None
    sim = Simulator(build, work, ["--message", "status:R@usr2",
                                  "--message", f"card11:{WATCH_CARD}@usr2"], WATCH_READERS)
    watch = None
    busy = True     # the watch may have more to do than it can stop from in time
    try:
        watch = Watch(build, work, sim.ports)
        watch.wait_for("connected", WATCH_READERS, 120)
        time.sleep(2)
        if "14" in chosen:
            idle, cpu, wall = watch.cpu_over(WATCH_WINDOW_S)
            rss_kib = proc_rss_kib(watch.proc.pid)
        burst = power_up_burst(sim, watch) if "16" in chosen else None
        # Not done: still setting clocks, one reader after another.
        busy = burst is not None and not burst["done"]
    finally:
        state = sim.stop()
        if watch is not None:
            if busy:
                watch.kill()
            else:
                watch.stop()
    if "14" in chosen:
        per_reader = (rss_kib - base_kib) / (WATCH_READERS - 1)
        figures["14m"].values.append(per_reader)
        figures["14m"].detail.append(f"{rss_kib / 1024:.1f} MiB with {WATCH_READERS}, "
                                     f"{base_kib / 1024:.1f} MiB with 1")
        figures["14i"].values.append(idle)
        figures["14i"].detail.append(f"{cpu * 1000:.0f} ms CPU in {wall:.1f} s")
    if "16" in chosen:
        value, detail = burst_figure(burst, state, sim.ports, watch)
        figures["16"].values.append(value)
        figures["16"].detail.append(detail)


def clocks_set_since(state, ports, trigger):
    """How many readers have had a clock setting (set-clock, then unlock) since `trigger`."""
    done = 0
    for port in ports:
        clock_at = None
        for request in reader_state(state, port)["requests"]:
            if sim_time(request["time"]) < trigger - 0.002:
                continue
            if request["command"] == "set-clock":
                clock_at = True
            elif request["command"] == "unlock" and clock_at:
                done += 1
                break
    return done


def power_up_burst(sim, watch):
    """Figure 16's trigger: SIGUSR2 to the simulator, then waits until every reader has had
    its power-up line and its card line (told as they come) and its clock set (the simulator's
    state, asked for now and then), or BURST_TIMEOUT_S has passed. Returns the trigger's
    wall-clock time and whether all came."""
    trigger = time.time()
    sim.proc.send_signal(signal.SIGUSR2)
    done = False
    while time.time() < trigger + BURST_TIMEOUT_S:
        if (watch.readers_told("powerup", trigger) >= WATCH_READERS
                and watch.readers_told("card", trigger) >= WATCH_READERS
                and clocks_set_since(sim.snapshot(), sim.ports, trigger) >= WATCH_READERS):
            done = True
            break
        if watch.proc.poll() is not None:
            raise Failure(f"readerwatch ended with status {watch.proc.returncode} during the "
                          f"power-up burst")
        # Not too often: the simulator writes a thousand readers' state each time.
        time.sleep(0.2)
    return {"trigger": trigger, "done": done, "waited": time.time() - trigger}


def sim_time(text):
    """A time of the simulator's state (local, to the millisecond) as a wall-clock time."""
    return datetime.datetime.fromisoformat(text).timestamp()


def burst_figure(burst, state, ports, watch):
    """Figure 16 from the simulator's state and the watch's lines: the end of the last clock
    setting after the trigger (the unlock that follows the set-clock request) and the last card
    line, from the trigger, against one reader's clock-setting floor."""
    trigger = burst["trigger"]
    clock_ends = []
    sent = []
    for port in ports:
        reader = reader_state(state, port)
        sent += [sim_time(m["time"]) for m in reader["messages"]]
        clock_at = None
        for request in reader["requests"]:
            at = sim_time(request["time"])
            if at < trigger - 0.002:
                continue
            if request["command"] == "set-clock":
                clock_at = at
            elif request["command"] == "unlock" and clock_at is not None:
                clock_ends.append(at)
                break
    cards = {}
    for _, event, wall in watch.lines:
        if event["event"] == "card" and wall >= trigger:
            cards.setdefault(event["reader"], wall)
    sent_span = f"sent {min(sent) - trigger:.3f} to {max(sent) - trigger:.3f} s" if sent \
        else "none sent"
    if len(sent) != 2 * WATCH_READERS:
        raise Failure(f"the simulator sent {len(sent)} messages on SIGUSR2, expected "
                      f"{2 * WATCH_READERS}")
    if len(clock_ends) == WATCH_READERS and len(cards) == WATCH_READERS:
        end = max(max(clock_ends), max(cards.values())) - trigger
        return end / CLOCK_SETTING_FLOOR_S, (
            f"{end:.2f}/{CLOCK_SETTING_FLOOR_S:.1f} s: last clock {max(clock_ends) - trigger:.2f} "
            f"s, last card {max(cards.values()) - trigger:.2f} s; {sent_span}")
    waited = burst["waited"]
    pace = (f", all at that pace ~{waited * WATCH_READERS / len(clock_ends):.0f} s"
            if clock_ends else "")
    return math.inf, (f"not done in {waited:.0f} s: {len(clock_ends)}/{WATCH_READERS} clocks "
                      f"set{pace}, {len(cards)}/{WATCH_READERS} cards printed; {sent_span}")


def measure_watch_busy(build, work, figures):
    """Figures 14b, 14l and 15: every reader sends a card read a second, two of them restart
    over and over. The simulator's state tells when each card went out; the watch's line for it
    is timed as it is read from the watch's stdout."""
    restarts = [arg for r, up, down in WATCH_RESTARTS
                for arg in ("--fault", f"{r}:restart-every={up},{down}")]
    sim = Simulator(build, work, ["--message", f"card11:{WATCH_CARD}@1", *restarts],
                    WATCH_READERS)
    watch = None
    measured = False
    try:
        watch = Watch(build, work, sim.ports)
        watch.wait_for("connected", WATCH_READERS, 120)
        time.sleep(2)
        cards_before = watch.count("card")
        busy, cpu, wall = watch.cpu_over(WATCH_WINDOW_S)
        cards = watch.count("card") - cards_before
        measured = True
    finally:
        # The simulator first, so that the watch prints every card sent before it stopped.
        state = sim.stop()
        if watch is not None:
            if measured:
                time.sleep(1)
                watch.stop()
            else:
                watch.kill()
    if cards < 0.9 * WATCH_READERS * wall:
        raise Failure(f"readerwatch heard {cards} card reads in {wall:.1f} s from "
                      f"{WATCH_READERS} readers sending one a second")
    figures["14b"].values.append(busy)
    figures["14b"].detail.append(f"{cpu:.2f} s CPU in {wall:.1f} s, {cards / wall:.0f} cards/s")

    p99, detail = card_latency(state, sim.ports, watch)
    figures["14l"].values.append(p99)
    figures["14l"].detail.append(detail)

    worst = None
    for reader, _, down_ms in WATCH_RESTARTS:
        key = f"{SIM_HOST}:{sim.ports[reader]}"
        lost_at = None
        for at, event, _ in watch.lines:
            if event["reader"] != key:
                continue
            if event["event"] == "lost" and event["reason"] != "watch stopped":
                lost_at = at
            elif event["event"] == "connected" and lost_at is not None:
                down_s = down_ms / 1000
                back_at = lost_at + down_s
                ratio = (at - back_at) / (pause_then_due(down_s) + 1)
                if worst is None or ratio > worst[0]:
                    worst = (ratio, at - lost_at, down_s, pause_then_due(down_s))
                lost_at = None
    if worst is None:
        raise Failure("no restarted reader was heard again")
    figures["15"].values.append(worst[0])
    figures["15"].detail.append(f"connected {worst[1]:.2f} s after the restart, down "
                                f"{worst[2]:.1f} s, pause then due {worst[3]:.0f} s")


def card_latency(state, ports, watch):
    """Figure 14l: for each reader that stayed connected, its cards in the order the simulator
    sent them paired with its card lines in the order they were printed; returns the 99th
    percentile of line read time - send time, in ms. A reader whose lines are fewer than its
    cards lost one, and its pairs would not match: it is left out and counted."""
    restarting = {reader for reader, _, _ in WATCH_RESTARTS}
    printed = {}
    for _, event, wall in watch.lines:
        if event["event"] == "card":
            printed.setdefault(event["reader"], []).append(wall)
    latencies = []
    short = 0
    for index, port in enumerate(ports):
        if index in restarting:
            continue
        sent = [sim_time(m["time"]) for m in reader_state(state, port)["messages"]]
        lines = printed.get(f"{SIM_HOST}:{port}", [])
        if len(lines) != len(sent):
            short += 1
            continue
        latencies += [line - card for card, line in zip(sent, lines)]
    if not latencies:
        raise Failure("no reader's card lines matched the cards it sent")
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, math.ceil(0.99 * len(latencies)) - 1)] * 1000
    median = statistics.median(latencies) * 1000
    missing = f"; {short} readers lost a card, left out" if short else ""
    return p99, (f"median {median:.1f} ms, max {latencies[-1] * 1000:.0f} ms over "
                 f"{len(latencies)} cards{missing}")


def watch_rss_with_one_reader(build, work):
    sim = Simulator(build, work, [], 1)
    try:
        watch = Watch(build, work, sim.ports)
        watch.wait_for("connected", 1, 30)
        time.sleep(1)
        rss_kib = proc_rss_kib(watch.proc.pid)
        watch.stop()
    finally:
        sim.stop()
    return rss_kib


def measure(build, work, runs, chosen):
    figures = {f.key: f for f in [
        Figure("1", "1 harvest, 1 reader, 3300 records: wall / floor", 1.01),
        Figure("1h", "1 the same on a site keeping its history: wall / wall without", 1.005),
        Figure("2", "2 the same into 1,000,000 rows: wall / floor", 1.05),
        Figure("2m", "2 peak memory: max RSS / max RSS of run 1", 1.10),
        Figure("3", "3 site, 20 readers x 66 records: wall / floor", 1.03),
        Figure("4", "4 upload, 1200 cards (101 blocks): wall / floor", 1.03),
        Figure("5h", "5 CPU / wall, harvest (run 1)", 0.05),
        Figure("5u", "5 CPU / wall, upload (run 4)", 0.05),
        Figure("5s", "5 CPU / wall, silent reader (3 tries of 3 s)", 0.02),
        Figure("6", "6 records, 67,584 into 1,000,000 rows: ours / C API", 1.5),
        Figure("6p", "6 a page at a time into 1,000,000 rows: ours / C API", 1.1),
        # Told: the same with the hand-over of each page to the site's thread and back.
        Figure("6s", "6 that through LogHarvest's store: ours / C API", None),
        Figure("7", f"7 site, {JOBS_READERS} x {JOBS_RECORDS} records, --jobs {JOBS_READERS}: "
               "wall / 1 floor", 1.1),
        Figure("8", f"8 upload, {JOBS_UPLOAD_READERS} x {JOBS_UPLOAD_CARDS} cards, "
               f"--jobs {JOBS_UPLOAD_READERS}: wall / 1 floor", 1.5),
        Figure("9", "9 CPU / wall, harvest of figure 7", 0.12),
        Figure("9m", "9 peak memory: max RSS / --jobs 1 over 1 reader", 3.0),
        Figure("10", f"10 simulator CPU / wall, {SIM_READERS} readers at once", SIM_CPU_TARGET),
        Figure("10h", f"10 that harvest, {SIM_READERS} x {SIM_RECORDS}: wall / 1 floor", 1.15),
        Figure("10c", "10 CPU / wall, that harvest", 0.25),
        Figure("10m", "10 peak memory of that harvest, MiB", 100),
        Figure("19", f"19 harvest, {WIDE_READERS} x {SIM_RECORDS}, --jobs {WIDE_READERS}: "
               "wall / 1 floor", 1.5),
        Figure("19m", "19 peak memory of that harvest, MiB", 300),
        Figure("19s", "19 the busiest simulator's CPU / wall", SIM_CPU_TARGET),
        Figure("11", "11 harvest, 1 reader, 3300 records, server site: wall / floor", 1.05),
        Figure("12", "12 records on a server, 67,584 into 1,000,000: ours / libpq", 1.5),
        Figure("12p", "12 a page at a time, server: ours / libpq", 1.1),
        Figure("12s", "12 that through LogHarvest's store: ours / libpq", None),
        # Told: what sharing the readers among runs costs against one run serving them all.
        Figure("13", f"13 {SHARED_RUNS} runs share {SHARED_READERS} readers: wall / 1 run's",
               None),
        Figure("13c", f"13 the same: CPU of the {SHARED_RUNS} runs / CPU of 1 run", None),
        Figure("14m", f"14 watch, {WATCH_READERS} readers: KiB of memory per reader", None),
        Figure("14i", f"14 CPU / wall, watch of {WATCH_READERS} idle readers", 0.005),
        Figure("14b", f"14 CPU / wall, the same, a card a second each", 0.03),
        Figure("14l", "14 card sent to its line read, p99, ms", 50),
        Figure("14s", f"14 watch, {WATCH_READERS} readers, server site locked 10 s: longest "
               "a reader's card line came late, s", 0.1),
        Figure("15", "15 restart: connected after back / (pause due + 1 s)", 1.0),
        Figure("16", f"16 {WATCH_READERS} power-ups at once: clocks + cards / 0.6 s", 2.0),
        Figure("17r", "17 console, / of 1000 readers, 100,000 cards pending: ms", 200),
        Figure("17s", "17 console, first page of a records search: ms", 100),
        Figure("17k", "17 console, first page of a search of 100,000 cards: ms", 100),
        Figure("17i", "17 console, CSV of 10,000 cards previewed: ms", 1000),
        Figure("17a", "17 console, the same applied with its audit rows: ms", 2000),
        Figure("17c", "17 console CPU / wall, 100 live clients, 1000 events/s", 0.2),
        Figure("17l", "17 console, event stored to its message, p99, ms", 500),
        Figure("18o", "18 3 watches share 1000 readers: held by none or two", 0),
        Figure("18s", "18 the same: largest share / smallest", 1.5),
        Figure("18t", "18 one watch of another host killed: all its readers held again / lease",
               1.2),
        Figure("18q", "18 the watches' statements a second per 1000 readers", 50),
        Figure("18g", "18 a watch joins: longest hand-over gap, s", None),
        Figure("18h", "18 one watch of this host killed: all its readers held again / lease",
               0.5),
        Figure("21p", "21 feed, 100 records/s to a webhook: commit to receipt, p50, s", 0.5),
        Figure("21q", "21 the same, p99, s", 1.2),
        Figure("21w", "21 feed, backlog of 1,000,000 to a webhook: items/s", 20000,
               higher_is_worse=False),
        Figure("21m", "21 the same to mosquitto: items/s", 20000, higher_is_worse=False),
        Figure("21r", "21 peak memory with that backlog, MiB", 100),
        Figure("21i", "21 CPU / wall, feed idle with 10 destinations", 0.005),
    ]}
    if "7" in chosen or "9" in chosen:
        check_open_file_limit(JOBS_READERS, "figure 7")
    if "10" in chosen:
        check_open_file_limit(SIM_READERS, "figure 10")
    if "19" in chosen:
        check_open_file_limit(WIDE_READERS, "figure 19")
    if "14" in chosen or "15" in chosen or "16" in chosen:
        check_open_file_limit(WATCH_READERS, "figures 14 to 16")
    template = work / "records-1m.mdb"
    if "2" in chosen:
        make_records_template(template)

    for round_no in range(1, runs + 1):
        load = os.getloadavg()
        print(f"round {round_no}/{runs} (load average {load[0]:.2f})", file=sys.stderr,
              flush=True)
        run1 = None
        if "1" in chosen or "2" in chosen or "5" in chosen:
            run1, floor = harvest(build, work, 1, LOG_RECORDS)
            figures["1"].values.append(run1.wall / floor)
            figures["1"].detail.append(f"{run1.wall:.2f}/{floor:.1f} s")
            figures["5h"].values.append(run1.cpu / run1.wall)
            figures["5h"].detail.append(f"{run1.cpu * 1000:.0f} ms CPU")
        if "1" in chosen:
            run1h, _ = harvest(build, work, 1, LOG_RECORDS, history=True)
            figures["1h"].values.append(run1h.wall / run1.wall)
            figures["1h"].detail.append(f"{run1h.wall:.2f}/{run1.wall:.2f} s, "
                                        f"{run1h.cpu * 1000:.0f}/{run1.cpu * 1000:.0f} ms CPU")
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
        if "7" in chosen or "9" in chosen:
            measure_jobs_harvest(build, work, figures)
        if "8" in chosen:
            run8, floor = upload(build, work, JOBS_UPLOAD_CARDS, JOBS_UPLOAD_READERS,
                                 jobs=JOBS_UPLOAD_READERS)
            figures["8"].values.append(run8.wall / floor)
            figures["8"].detail.append(
                f"{run8.wall:.2f}/{floor:.1f} s; 1 at a time "
                f"{JOBS_UPLOAD_READERS * upload_floor(JOBS_UPLOAD_CARDS):.0f} s")
        if "10" in chosen:
            run10, floor = harvest(build, work, SIM_READERS, SIM_RECORDS, setclk=0, clrafter=0,
                                   jobs=SIM_READERS)
            figures["10"].values.append(run10.sim_cpu / run10.wall)
            figures["10"].detail.append(f"{run10.sim_cpu:.2f} s CPU in {run10.wall:.2f} s, "
                                        f"busiest 0.1 s {run10.sim_busiest:.2f}")
            figures["10h"].values.append(run10.wall / floor)
            figures["10h"].detail.append(f"{run10.wall:.2f}/{floor:.1f} s")
            figures["10c"].values.append(run10.cpu / run10.wall)
            figures["10c"].detail.append(f"{run10.cpu:.2f} s CPU in {run10.wall:.2f} s")
            figures["10m"].values.append(run10.max_rss_kib / 1024)
            figures["10m"].detail.append("VmHWM of the run")
        if "19" in chosen:
            run19, floor, busiest = wide_harvest(build, work, WIDE_READERS, SIM_RECORDS,
                                                 WIDE_PER_SIMULATOR)
            figures["19"].values.append(run19.wall / floor)
            figures["19"].detail.append(f"{run19.wall:.2f}/{floor:.1f} s, {run19.cpu:.2f} s CPU")
            figures["19m"].values.append(run19.max_rss_kib / 1024)
            figures["19m"].detail.append("VmHWM of the run")
            figures["19s"].values.append(busiest)
            figures["19s"].detail.append(
                f"{-(-WIDE_READERS // WIDE_PER_SIMULATOR)} simulators of {WIDE_PER_SIMULATOR}")
        if "14" in chosen or "15" in chosen or "16" in chosen:
            measure_watch(build, work, figures, chosen)
        if "14" in chosen:
            check_open_file_limit(WATCH_READERS, "figure 14s")
            measure_watch_stall(build, work, figures,
                                lambda args, readers: Simulator(build, work, args, readers),
                                SIM_HOST, server_url, psql)
        if "17" in chosen:
            measure_console(build, work, figures)
        if "21" in chosen:
            measure_feed(build, work, figures)
        if "18" in chosen:
            check_open_file_limit(1000, "figures 18")
            measure_watches(build, work, figures,
                            lambda args, readers: Simulator(build, work, args, readers), SIM_HOST,
                            server_url, psql)

        if "11" in chosen:
            run11, floor = server_harvest(build, work, LOG_RECORDS)
            figures["11"].values.append(run11.wall / floor)
            figures["11"].detail.append(f"{run11.wall:.2f}/{floor:.1f} s, "
                                        f"{run11.cpu * 1000:.0f} ms CPU")
        if "13" in chosen:
            check_open_file_limit(SHARED_READERS, "figure 13")
            split_wall, split_cpu = shared_harvest(build, work, SHARED_RUNS)
            one_wall, one_cpu = shared_harvest(build, work, 1)
            figures["13"].values.append(split_wall / one_wall)
            figures["13"].detail.append(f"{split_wall:.2f}/{one_wall:.2f} s")
            figures["13c"].values.append(split_cpu / one_cpu)
            figures["13c"].detail.append(f"{split_cpu:.2f}/{one_cpu:.2f} s CPU")

    # Each pair of a figure: ours, then the plain client library's; the pages' runs interleave
    # the three sides, so that all meet the same state of the machine.
    record_figures = []
    if "12" in chosen:
        record_figures += [
            ("12", "BM_FullLog_Server_SiteDatabase", "BM_FullLog_Server_Libpq", ()),
            ("12p", "BM_Pages_Server_SiteDatabase", "BM_Pages_Server_Libpq",
             (("12s", "BM_Pages_Server_RecordStore"),))]
    if "6" in chosen:
        record_figures += [
            ("6", "BM_FullLog_SiteDatabase", "BM_FullLog_SqliteApi", ()),
            ("6p", "BM_Pages_SiteDatabase", "BM_Pages_SqliteApi",
             (("6s", "BM_Pages_RecordStore"),))]
    for key, ours_name, plain_name, told in record_figures:
        where = " on a server" if key.startswith("12") else ""
        print(f"records benchmark{where}, figure {key}", file=sys.stderr, flush=True)
        measured = records_bench(build, runs, ours_name, plain_name,
                                 [name for _, name in told])
        for ratios in measured:
            (ratio, ours, plain), *others = ratios
            figures[key].values.append(ratio)
            figures[key].detail.append(f"{ours:.2f}/{plain:.2f} us")
            for (other_key, _), (other_ratio, other, _) in zip(told, others):
                figures[other_key].values.append(other_ratio)
                figures[other_key].detail.append(f"{other:.2f}/{plain:.2f} us")
    return [f for f in figures.values() if f.values]


def measure_jobs_harvest(build, work, figures):
    """Figures 7 and 9: a site of many readers harvested all at once, and the same reader's
    log harvested alone with --jobs 1 for the memory it takes."""
    run7, floor = harvest(build, work, JOBS_READERS, JOBS_RECORDS, setclk=0, clrafter=0,
                          jobs=JOBS_READERS)
    one_by_one = JOBS_READERS * download_floor(JOBS_RECORDS, 0, 0)
    figures["7"].values.append(run7.wall / floor)
    figures["7"].detail.append(f"{run7.wall:.2f}/{floor:.1f} s; 1 at a time {one_by_one:.0f} s")
    figures["9"].values.append(run7.cpu / run7.wall)
    figures["9"].detail.append(f"{run7.cpu:.2f} s CPU in {run7.wall:.2f} s")
    alone, _ = harvest(build, work, 1, JOBS_RECORDS, setclk=0, clrafter=0, jobs=1)
    figures["9m"].values.append(run7.max_rss_kib / alone.max_rss_kib)
    figures["9m"].detail.append(
        f"{run7.max_rss_kib / 1024:.1f}/{alone.max_rss_kib / 1024:.1f} MiB")


# What the figures of many readers at once compare, below the table.
NOTES = {
    "7": "7, 8: N readers served at once (--jobs N) against the floor of one reader alone; "
         "'1 at a time' is N x that floor, the least the same site takes with --jobs 1.",
    "9m": "9: peak memory of figure 7's run against one reader of the same log at --jobs 1.",
    "6p": "6, 12 a page at a time: the full log in pages of 33, each page's records looked up in "
          "one statement, then its new ones inserted in one more in a transaction of their own, "
          "through the site database layer and through the engine's client library alone (us "
          "per record); 'through LogHarvest's store' adds the hand-over of each page to the "
          "site's thread and back, awaited before the next page.",
    "13": f"13: {SHARED_RUNS} runs started together on one server site, each with --jobs "
          f"{SHARED_READERS // SHARED_RUNS}, against one run with --jobs {SHARED_READERS}; each "
          f"reader is served once either way (checked).",
    "10": f"10: the simulator is not the bottleneck while it uses well under one core "
          f"(<= {SIM_CPU_TARGET} of one over the run; its busiest 0.1 s shows whether bursts "
          f"of requests ever kept it fully busy); the harvest's peak memory is its VmHWM.",
    "14m": "14: memory of the watch with every link up, less the watch of one reader, per "
           f"reader; CPU sampled over {WATCH_WINDOW_S} s once every link is up.",
    "14l": "14l: from the card's send time in the simulator's state (to the ms) to the time its "
           "line was read from the watch's stdout, both on this machine's wall clock; readers "
           "that restart are left out.",
    "14s": "14s: every reader sends a card a second, all at the same moment; for each reader, "
           "the longest time between two of its card lines (from its last before the lock to a "
           "second after the lock) less that second.",
    "15": "15: two readers that restart over and over while the others each send a card a "
          "second, down for 0.4 s and for 2.5 s; the worst restart of the run.",
    "17r": "17: siteconsole on a site file of 1000 readers with 100 cards each, 10 M records "
           "over 347 days, 30 nightly runs of both programs and 3000 changes of cards: from "
           "request to last byte on loopback, median of 10 (of 5 for each search; the slowest of "
           "no filter, a reader, a card, a reader and a month; of the cards no filter, a name, a "
           "card, a reader); a CSV of 10,000 cards previewed (median of 3) and applied once by a "
           "console with --allow-changes; 100 WebSocket clients while 50 events are committed "
           "every 50 ms, latency from commit to the message on one client.",
    "18o": "18: three readerwatch processes on one server site of 1000 simulated readers, "
           "started together; once each holds its share, 30 samples a second apart of what each "
           "holds by its own lines; the server's committed transactions over those 30 s; then "
           "one watch killed with -9, made another host's, until the others have connected "
           "each of its readers, against the 40 s lease; a watch started in its place; then one "
           "watch of this host killed with -9, the same.",
    "21p": "21: sitefeed on a site file with poll = 1; p50 and p99 from each record's commit "
           "(one a commit, 100 a second for 20 s, by a writer beside it) to its arrival at an "
           "HTTPS receiver on loopback (Python's http.server), both on this machine's clock; "
           "the backlog delivered in batches of 100 (the default), to that receiver and to "
           "Debian's mosquitto at QoS 1, from sitefeed's start to its last acknowledgement, "
           "its VmHWM the larger of the two runs; idle with 4 webhooks, 3 brokers and 3 files "
           "over 30 s once every one was taken.",
    "16": f"16: every link up, then SIGUSR2 has each reader send a power-up report and a card "
          f"read; from the signal to the later of the last clock setting's unlock (simulator's "
          f"state) and the last card line, against {CLOCK_SETTING_FLOOR_S:.1f} s; not done "
          f"within {BURST_TIMEOUT_S} s counts as inf.",
}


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
        ok = f.target is None or (median <= f.target if f.higher_is_worse else
                                  median >= f.target)
        missed += not ok
        # The context of the run whose ratio is the median (the lower middle for even counts).
        middle = sorted(range(len(f.values)), key=lambda i: f.values[i])[(len(f.values) - 1) // 2]
        target = "-" if f.target is None else ("<= " if f.higher_is_worse else ">= ") + str(f.target)
        verdict = "" if f.target is None else ("ok" if ok else "MISS")
        print(f"{f.label:<54} {median:7.3f} {spread:>15} {target:>8}  "
              f"{verdict:4}  {f.detail[middle]}")
    shown = {f.key for f in figures}
    for key, note in NOTES.items():
        if key in shown or (key == "7" and "8" in shown) or (key == "6p" and "12p" in shown):
            print(note)
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--figures",
                        default="1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,21",
                        help="comma-separated figure numbers to measure (default: all)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    chosen = set(args.figures.split(","))
    build = args.build.resolve()
    work = build / "bench-work"
    work.mkdir(parents=True, exist_ok=True)
    try:
        figures = measure(build, work, args.runs, chosen)
    except (Failure, ConsoleFailure, WatchFailure, FeedFailure) as error:
        print(f"bench: {error}", file=sys.stderr)
        return 2
    finally:
        if not args.keep:
            for leftover in ("logharvest", "cardloader", "readerwatch"):
                shutil.rmtree(work / leftover, ignore_errors=True)
    missed = print_table(figures, args.runs)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
