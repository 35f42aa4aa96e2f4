"""Figures 18: three readerwatch processes share 1,000 simulated readers of a server site.

18o: readers held by none of the watches or by two, the most in any of 30 samples taken once a
     second after the watches settled (each watch's own lines tell what it holds).
18s: the spread of the shares: the largest a watch holds / the smallest.
18t: one watch of another host killed with -9: from the kill until the last of its readers is
     connected again by another watch, / the lease (40 s). The watches all run here; the
     victim's row is made another host's before the kill, so that its lease has to run out.
18q: the statements the watches send to the server a second, per 1,000 readers: the site
     database's committed transactions over the same 30 s (every statement of a watch is one).
18g: a watch started in the killed one's place gets its share from the other two: the longest
     a handed-over reader went unheard, from its `lost` at the watch that offered it to its
     `connected` at the new one, in seconds.
18h: then one watch of this host killed with -9, whose process the others see gone: the same
     as 18t, / the lease.
"""

import json
import os
import signal
import subprocess
import threading
import time
from collections import Counter

READERS = 1000
WATCHES = 3
LEASE_S = 40
SAMPLES = 30
SETTLE_TIMEOUT_S = 180


class WatchFailure(Exception):
    pass


class SharedWatch:
    """readerwatch on the server site, its lines read as they come: (monotonic, event)."""

    def __init__(self, build, work, url, index):
        self.lines = []
        self.err_path = work / f"watch-{index}.err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([str(build / "bin" / "readerwatch"), "--db", url],
                                         cwd=work, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), json.loads(raw)))

    def held(self):
        held = set()
        for _, e in list(self.lines):
            if e["event"] == "connected":
                held.add(e["reader"])
            elif e["event"] == "lost":
                held.discard(e["reader"])
        return held

    def told_since(self, kind, reason_start, since):
        """The first time each reader was told `kind` with a reason so starting after `since`."""
        first = {}
        for at, e in list(self.lines):
            if at >= since and e["event"] == kind and e.get("reason", "").startswith(reason_start):
                first.setdefault(e["reader"], at)
        return first

    def connected_since(self, since):
        """The first time each reader was connected after `since` (monotonic)."""
        first = {}
        for at, e in list(self.lines):
            if at >= since and e["event"] == "connected":
                first.setdefault(e["reader"], at)
        return first

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.reader.join(timeout=10)


def held_counts(watches):
    counts = Counter()
    for watch in watches:
        counts.update(watch.held())
    return counts


def balanced(watches):
    counts = held_counts(watches)
    if len(counts) != READERS or any(c != 1 for c in counts.values()):
        return False
    share = -(-READERS // len(watches))
    return all(len(w.held()) in (share, share - 1, share - 2) for w in watches)


def kill_and_cover(victim, survivors):
    """Kills `victim` with -9; the seconds until the first and the last of its readers is
    connected again by one of `survivors`."""
    orphaned = victim.held()
    killed = time.monotonic()
    victim.proc.kill()
    victim.proc.wait()
    deadline = killed + 3 * LEASE_S
    while True:
        covered = {}
        for watch in survivors:
            for reader, at in watch.connected_since(killed).items():
                covered[reader] = min(at, covered.get(reader, at))
        if orphaned <= covered.keys():
            break
        if time.monotonic() > deadline:
            raise WatchFailure(f"{len(orphaned - covered.keys())} of the killed watch's "
                               f"{len(orphaned)} readers were not taken over in "
                               f"{3 * LEASE_S} s")
        time.sleep(0.2)
    last = max(covered[r] for r in orphaned) - killed
    first = min(covered[r] for r in orphaned) - killed
    return len(orphaned), first, last


def xact_commits(psql, url):
    return int(psql(url, "SELECT xact_commit FROM pg_stat_database "
                         "WHERE datname = current_database()"))


def measure_watches(build, work, figures, simulator, sim_host, server_url, psql):
    """`simulator(args, readers)` starts the reader simulator on `sim_host`; `server_url(name)`
    names a database of the bench's server and `psql(url, sql)` runs a statement there."""
    name = "bench_watches"
    psql(server_url(), f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    psql(server_url(), f"CREATE DATABASE {name}")
    url = server_url(name)
    subprocess.run([str(build / "bin" / "sitedb"), "--db", url, "init"], check=True,
                   capture_output=True)
    sim = simulator([], READERS)
    watches = []
    try:
        values = ", ".join(f"('{sim_host}', '{p}', 0, 1, 0, 0, 0)" for p in sim.ports)
        psql(url, 'INSERT INTO readers (ipaddr, ipport, setclk, download, clrafter, ahead, '
                  f'"offset") VALUES {values}')
        watches = [SharedWatch(build, work, url, i) for i in range(WATCHES)]
        deadline = time.monotonic() + SETTLE_TIMEOUT_S
        while not balanced(watches):
            if time.monotonic() > deadline or any(w.proc.poll() is not None for w in watches):
                counts = held_counts(watches)
                raise WatchFailure(f"the watches did not settle: {len(counts)} readers held, "
                                   f"shares {[len(w.held()) for w in watches]}")
            time.sleep(0.5)

        before = xact_commits(psql, url)
        t0 = time.monotonic()
        worst = 0
        for _ in range(SAMPLES):
            time.sleep(1)
            counts = held_counts(watches)
            worst = max(worst, READERS - len(counts) + sum(1 for c in counts.values() if c > 1))
        statements = (xact_commits(psql, url) - before) / (time.monotonic() - t0)
        shares = [len(w.held()) for w in watches]
        figures["18o"].values.append(worst)
        figures["18o"].detail.append(f"{SAMPLES} samples")
        figures["18s"].values.append(max(shares) / min(shares))
        figures["18s"].detail.append("shares " + "/".join(str(s) for s in shares))
        figures["18q"].values.append(statements * 1000 / READERS)
        figures["18q"].detail.append(f"{statements:.1f} statements/s from {WATCHES} watches")

        victim, survivors = watches[0], watches[1:]
        psql(url, f"UPDATE live_watches SET host = 'bench-other-host' "
                  f"WHERE pid = {victim.proc.pid}")
        count, first, last = kill_and_cover(victim, survivors)
        figures["18t"].values.append(last / LEASE_S)
        figures["18t"].detail.append(f"{count} readers, first {first:.1f} s, last {last:.1f} s")

        joined = time.monotonic()
        newcomer = SharedWatch(build, work, url, WATCHES)
        watches[0] = newcomer
        victim.reader.join(timeout=10)
        deadline = joined + SETTLE_TIMEOUT_S
        while not balanced(watches):
            if time.monotonic() > deadline or newcomer.proc.poll() is not None:
                raise WatchFailure(f"the watch that joined holds {len(newcomer.held())} readers")
            time.sleep(0.5)
        time.sleep(2)
        offered = {}
        for watch in survivors:
            offered.update(watch.told_since("lost", "handed over to another watch", joined))
        taken = newcomer.told_since("connected", "handed over by", joined)
        gaps = [taken[r] - offered[r] for r in taken if r in offered]
        if not gaps:
            raise WatchFailure("no reader was handed over to the watch that joined")
        figures["18g"].values.append(max(gaps))
        figures["18g"].detail.append(f"{len(gaps)} readers handed over, median "
                                     f"{sorted(gaps)[len(gaps) // 2]:.2f} s, in "
                                     f"{time.monotonic() - joined - 2:.1f} s")

        count, first, last = kill_and_cover(watches[1], [watches[0], watches[2]])
        figures["18h"].values.append(last / LEASE_S)
        figures["18h"].detail.append(f"{count} readers, first {first:.1f} s, last {last:.1f} s")
    finally:
        for watch in watches:
            watch.stop()
        sim.stop()


STALL_S = 10
STALL_CARD_EVERY_S = 1


def measure_watch_stall(build, work, figures, simulator, sim_host, server_url, psql):
    """Figure 14s: one readerwatch on a server site of 1,000 readers, each sending a card read
    a second, while another session holds the tables of the watch's leases locked for 10 s, so
    that every statement the watch sends waits for them. The longest a reader's card line came
    later than its pace of one a second, during the lock and a second after it, in seconds: a
    watch whose statements ran on the loop that serves its links hears nobody while one waits."""
    name = "bench_watch_stall"
    psql(server_url(), f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    psql(server_url(), f"CREATE DATABASE {name}")
    url = server_url(name)
    subprocess.run([str(build / "bin" / "sitedb"), "--db", url, "init"], check=True,
                   capture_output=True)
    sim = simulator(["--message", f"card11:123456@{STALL_CARD_EVERY_S}"], READERS)
    watch = None
    locker = None
    try:
        values = ", ".join(f"('{sim_host}', '{p}', 0, 1, 0, 0, 0)" for p in sim.ports)
        psql(url, 'INSERT INTO readers (ipaddr, ipport, setclk, download, clrafter, ahead, '
                  f'"offset") VALUES {values}')
        watch = SharedWatch(build, work, url, "stall")
        deadline = time.monotonic() + SETTLE_TIMEOUT_S
        while len(watch.held()) < READERS:
            if time.monotonic() > deadline or watch.proc.poll() is not None:
                raise WatchFailure(f"the watch holds {len(watch.held())} of {READERS} readers")
            time.sleep(0.5)
        time.sleep(3)
        # Every table a watch's statements touch, held for the whole stall.
        locker = subprocess.Popen(
            ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c",
             "BEGIN; LOCK TABLE reader_claims, reader_watch, live_watches, watch_unreachable "
             f"IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({STALL_S}); COMMIT;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        held_at = time.monotonic()
        locker.wait(timeout=STALL_S + 30)
        released = time.monotonic()
        if locker.returncode != 0:
            raise WatchFailure("the lock could not be held: " + locker.stderr.read().decode())
        time.sleep(1)
        # Every reader sends its card at the same moment of each second, so the lines come in
        # bursts a second apart: what a stall shows is how much later than its pace a reader's
        # next line came. Each reader's lines from its last one before the lock to a second
        # after it.
        by_reader = {}
        for at, e in list(watch.lines):
            if e["event"] == "card" and at <= released + 1:
                by_reader.setdefault(e["reader"], []).append(at)
        late = 0.0
        cards = 0
        for times in by_reader.values():
            times.sort()
            before = [t for t in times if t < held_at]
            during = [t for t in times if t >= held_at]
            cards += len(during)
            edges = before[-1:] + during + [released + 1]
            late = max([late] + [b - a - STALL_CARD_EVERY_S for a, b in zip(edges, edges[1:])])
        if cards < 2:
            raise WatchFailure("no card line came while the lock was held")
        figures["14s"].values.append(max(late, 0.0))
        figures["14s"].detail.append(f"{cards} card lines in {released + 1 - held_at:.1f} s")
    finally:
        if locker is not None and locker.poll() is None:
            locker.kill()
        if watch is not None:
            watch.stop()
        sim.stop()
