"""Figures 17: siteconsole on a large site file.

17r: the readers page (/) of a site of 1,000 readers with 100 cards each and 10,000,000 records,
     30 days of nightly runs of both programs in its history and changes of cards in its audit
     trail, so that every reader's cards pending are counted: the time from request to the last
     byte, on loopback (the median of 10 requests after one to warm the caches), in ms.
17s: the first page of a records search over those 10,000,000 records, the slowest of four
     searches (none, a reader, a card, a reader and a month), in ms.
17k: the first page of a search of those 100,000 cards (/cards), the slowest of four (none, a
     part of a name, a card, a reader), in ms.
17i: a CSV file of 10,000 new cards (10 for each reader) previewed by a console with
     --allow-changes (POST /api/cards/import?mode=add), in ms.
17a: the same file applied (&apply=1): 10,000 cards and their audit rows in one transaction,
     in ms.
17c: 100 clients of /live/socket while 1,000 events a second are stored: CPU / wall of the
     console over 20 s.
17l: from an event's commit to its message on a socket client, p99, in ms.

The site is made once (about two minutes) and kept in the work folder for later rounds; each
round takes the cards and audit rows of the import figures out again first.
"""

import base64
import os
import http.client
import json
import os
import select
import socket
import sqlite3
import statistics
import subprocess
import threading
import time
from pathlib import Path

READERS = 1000
RECORDS = 10_000_000
RECORD_STEP_S = 3              # one record every 3 s over the site: 347 days
HISTORY_NIGHTS = 30
CARDS_PER_READER = 100
# Every 10th reader was never served by CardLoader: all of its cards are pending.
NEVER_UPLOADED = 10
CHANGES = 3000                 # audit rows of changes over the last three days
IMPORT_CARDS = 10_000
IMPORT_FIRST_CARD = 5_000_000  # the import's card numbers, above every card of the site
BENCH_USER = "bench"
LIVE_CLIENTS = int(os.environ.get("LIVE_CLIENTS", "100"))
EVENTS_PER_S = 1000
LIVE_WINDOW_S = 20


class ConsoleFailure(Exception):
    pass


def host(k):
    return f"10.1.{k // 250}.{k % 250}"


def make_console_site(build, path):
    """The site of figures 17, made once: readers, cards, records, history, an empty events."""
    if path.exists():
        return
    partial = path.with_suffix(".partial")
    for leftover in (partial, Path(str(partial) + "-wal"), Path(str(partial) + "-shm")):
        leftover.unlink(missing_ok=True)
    subprocess.run([str(build / "bin" / "sitedb"), "init", "--db", str(partial)], check=True,
                   stdout=subprocess.DEVNULL)
    db = sqlite3.connect(partial)
    db.execute("PRAGMA journal_mode=WAL")
    # The records go in without their indexes, which are built once at the end.
    indexes = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                         "tbl_name = 'records'").fetchall()
    for name, _ in indexes:
        db.execute(f'DROP INDEX "{name}"')
    now = int(time.time())
    start = now - RECORDS * RECORD_STEP_S
    with db:
        db.executemany("INSERT INTO readers (ipaddr, ipport, setclk, download, clrafter, ahead, "
                       "\"offset\") VALUES (?, '4370', 0, 1, 0, 0, 0)",
                       [(host(k),) for k in range(READERS)])
        db.executemany("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)",
                       [(host(k), 100000 + c, f"Card holder {c}") for k in range(READERS)
                        for c in range(CARDS_PER_READER)])
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
            "SELECT datetime(? + i * ?, 'unixepoch', 'localtime'), 100000 + (i * 7919) % 20000, "
            "'10.1.' || ((i % 1000) / 250) || '.' || ((i % 1000) % 250), i % 4 FROM n",
            (RECORDS - 1, start, RECORD_STEP_S))
        for night in range(HISTORY_NIGHTS, 0, -1):
            day = time.strftime("%Y-%m-%d", time.localtime(now - night * 86400))
            run = HISTORY_NIGHTS - night + 1
            # CardLoader after the harvest, on every reader but those never uploaded.
            upload = HISTORY_NIGHTS + run
            db.execute("INSERT INTO runs (run_id, program, host, pid, started, ended, status, "
                       "readers, done, stopped, skipped) VALUES (?, 'CardLoader', 'hq', ?, ?, ?, "
                       "0, ?, ?, 0, 0)",
                       (upload, 5000 + run, f"{day} 03:00:00", f"{day} 03:10:00", READERS,
                        READERS))
            db.executemany(
                "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, outcome, "
                "message, cards, blocks) VALUES (?, ?, '4370', ?, ?, 'done', ?, ?, ?)",
                [(upload, host(k), f"{day} 03:00:01", f"{day} 03:00:02",
                  f"{CARDS_PER_READER} cards in 9 blocks", CARDS_PER_READER, 9)
                 for k in range(READERS) if k % NEVER_UPLOADED != 0])
            db.execute("INSERT INTO runs (run_id, program, host, pid, started, ended, status, "
                       "readers, done, stopped, skipped) VALUES (?, 'LogHarvest', 'hq', ?, ?, ?, "
                       "0, ?, ?, 0, 0)",
                       (run, 1000 + run, f"{day} 02:00:00", f"{day} 02:20:00", READERS, READERS))
            # Every 50th reader fails on the last nights.
            db.executemany(
                "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, outcome, "
                "message, stored) VALUES (?, ?, '4370', ?, ?, ?, ?, ?)",
                [(run, host(k), f"{day} 02:00:01", f"{day} 02:00:02",
                  "stopped" if k % 50 == 0 and night <= 3 else "done",
                  "could not connect" if k % 50 == 0 and night <= 3 else "29 records", 29)
                 for k in range(READERS)])
    # Changes of the last three days, some before the last night's upload, some after it.
    with db:
        db.executemany(
            'INSERT INTO audit (at, "user", address, action, reader, card, before, after) '
            "VALUES (?, 'alice', '192.0.2.7', 'rename', ?, ?, ?, ?)",
            [(time.strftime("%Y-%m-%d %H:%M:%S",
                            time.localtime(now - 3 * 86400 + i * (3 * 86400 // CHANGES))),
              host((i * 7) % READERS), 100000 + i % CARDS_PER_READER, f"Card holder {i}",
              f"Card holder {i}b") for i in range(CHANGES)])
    for _, sql in indexes:
        db.execute(sql)
    db.execute("ANALYZE")
    db.close()
    subprocess.run([str(build / "bin" / "sitedb"), "upgrade", "--db", str(partial)], check=True,
                   stdout=subprocess.DEVNULL)
    partial.rename(path)
    for suffix in ("-wal", "-shm"):
        Path(str(partial) + suffix).unlink(missing_ok=True)


class Console:
    def __init__(self, build, site, arguments=(), credentials=None):
        self.proc = subprocess.Popen(
            [str(build / "bin" / "siteconsole"), "--db", str(site), "--listen", "127.0.0.1:0",
             *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if " on http://127.0.0.1:" not in line:
            raise ConsoleFailure(f"siteconsole did not start: {line}{self.proc.stderr.read()}")
        self.port = int(line.rsplit(":", 1)[1].strip("/\n"))
        self.headers = {}
        if credentials:
            self.headers = {"Authorization": "Basic " + base64.b64encode(credentials.encode())
                            .decode(), "X-Requested-With": "bench"}

    def ask_ms(self, method, target, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        began = time.monotonic()
        connection.request(method, target, body=body, headers=self.headers)
        response = connection.getresponse()
        answer = response.read()
        took = (time.monotonic() - began) * 1000
        connection.close()
        if response.status != 200:
            raise ConsoleFailure(f"{method} {target}: {response.status} {answer[:200]!r}")
        return took, answer

    def get_ms(self, target):
        return self.ask_ms("GET", target)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def median_ms(console, target, times=10):
    console.get_ms(target)
    return statistics.median(console.get_ms(target)[0] for _ in range(times))


class SocketClient:
    """A WebSocket client of /live/socket, kept plain: the handshake, then the server's
    unmasked text frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /live/socket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}"
                           f"\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConsoleFailure("the console closed a socket client's handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConsoleFailure(f"handshake refused: {head[:100]!r}")
        self.buffer = head.split(b"\r\n\r\n", 1)[1]

    def messages(self):
        """The whole text frames received so far."""
        out = []
        while True:
            if len(self.buffer) < 2:
                return out
            length = self.buffer[1] & 0x7F
            offset = 2
            if length == 126:
                if len(self.buffer) < 4:
                    return out
                length = int.from_bytes(self.buffer[2:4], "big")
                offset = 4
            elif length == 127:
                if len(self.buffer) < 10:
                    return out
                length = int.from_bytes(self.buffer[2:10], "big")
                offset = 10
            if len(self.buffer) < offset + length:
                return out
            out.append(self.buffer[offset:offset + length])
            self.buffer = self.buffer[offset + length:]


def store_events(site, stop, committed):
    """1,000 events a second into the site's events, 50 every 50 ms, as a watch stores them;
    each event's commit time by its card number."""
    db = sqlite3.connect(site, timeout=30)
    serial = 0
    next_at = time.monotonic()
    while not stop.is_set():
        rows = []
        for _ in range(EVENTS_PER_S // 20):
            serial += 1
            rows.append(("2026-12-16T08:00:00+01:00", f"{host(serial % READERS)}:4370", "card", 1,
                         serial, "2026-12-16 08:00:00", 1, 0))
        with db:
            db.executemany("INSERT INTO events (RECEIVED, READER, EVENT, PORT, CARDNO, STAMP, "
                           "MODE, OFFLINE) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
        now = time.monotonic()
        for row in rows:
            committed[row[4]] = now
        next_at += 0.05
        time.sleep(max(0.0, next_at - time.monotonic()))
    db.close()


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_live(console, site):
    clients = [SocketClient(console.port) for _ in range(LIVE_CLIENTS)]
    watched = clients[0]
    arrived = {}
    stop = threading.Event()
    committed = {}
    writer = threading.Thread(target=store_events, args=(site, stop, committed), daemon=True)
    writer.start()
    sockets = {c.sock: c for c in clients}
    # Two seconds for the feed to come to pace, read like the rest, then the window.
    began = time.monotonic()
    cpu0, wall0 = None, None
    while wall0 is None or time.monotonic() - wall0 < LIVE_WINDOW_S:
        if wall0 is None and time.monotonic() - began >= 2:
            cpu0, wall0 = proc_cpu_seconds(console.proc.pid), time.monotonic()
        ready, _, _ = select.select(list(sockets), [], [], 0.05)
        for sock in ready:
            data = sock.recv(1 << 20)
            if not data:
                raise ConsoleFailure("the console closed a socket client")
            client = sockets[sock]
            if client is watched:
                client.buffer += data
                now = time.monotonic()
                for message in client.messages():
                    arrived[json.loads(message)["card"]] = now
    cpu = proc_cpu_seconds(console.proc.pid) - cpu0
    wall = time.monotonic() - wall0
    stop.set()
    writer.join()
    for client in clients:
        client.sock.close()
    latencies = sorted((arrived[card] - committed[card]) * 1000 for card in arrived
                       if card in committed and committed[card] >= wall0)
    if len(latencies) < EVENTS_PER_S * LIVE_WINDOW_S // 2:
        raise ConsoleFailure(f"only {len(latencies)} events reached the watched client")
    p99 = latencies[int(0.99 * (len(latencies) - 1))]
    return cpu / wall, cpu, wall, p99, statistics.median(latencies), len(latencies)


def import_file():
    """10,000 new cards, 10 for each reader, as sitedb import-cards takes them."""
    lines = ["ipaddr,CARDNO,NAME"]
    lines += [f"{host(i % READERS)},{IMPORT_FIRST_CARD + i},Imported holder {i}"
              for i in range(IMPORT_CARDS)]
    return ("\n".join(lines) + "\n").encode()


def measure_import(build, work, site, figures):
    users = work / "console-users"
    if not users.exists():
        subprocess.run([str(build / "bin" / "siteconsole"), "--users", str(users), "--add-user",
                        BENCH_USER, "--role", "operator"], input=b"bench-password\n",
                       check=True, stdout=subprocess.DEVNULL)
    console = Console(build, site, ["--users", str(users), "--allow-changes"],
                      f"{BENCH_USER}:bench-password")
    try:
        csv = import_file()
        preview = statistics.median(
            console.ask_ms("POST", "/api/cards/import?mode=add", csv)[0] for _ in range(3))
        took, answer = console.ask_ms("POST", "/api/cards/import?mode=add&apply=1", csv)
        made = json.loads(answer)
        if not made["applied"] or len(made["add"]) != IMPORT_CARDS or made["refused"]:
            raise ConsoleFailure(f"the import did not add {IMPORT_CARDS} cards: {answer[:200]!r}")
        figures["17i"].values.append(preview)
        figures["17i"].detail.append(f"{IMPORT_CARDS:,} lines over {READERS} readers")
        figures["17a"].values.append(took)
        figures["17a"].detail.append(f"{IMPORT_CARDS:,} cards and audit rows")
    finally:
        console.stop()


def forget_import(site):
    """What an earlier round's import added: the bench's own fixture, taken back by hand."""
    with sqlite3.connect(site) as db:
        db.execute("DELETE FROM access WHERE CARDNO >= ?", (IMPORT_FIRST_CARD,))
        db.execute('DELETE FROM audit WHERE "user" = ?', (BENCH_USER,))


def measure_console(build, work, figures):
    site = work / "console-10m-cards.mdb"
    if not site.exists():
        print("making the console's site of 10,000,000 records (once)", flush=True,
              file=__import__("sys").stderr)
        make_console_site(build, site)
    # The live figures write events: into a copy of the events table's state each round.
    with sqlite3.connect(site) as db:
        db.execute("DELETE FROM events")
    forget_import(site)
    console = Console(build, site)
    try:
        readers_ms, answer = median_ms(console, "/"), console.get_ms("/api/readers")[1]
        pending = sum(r["cards_pending"] or 0 for r in json.loads(answer))
        figures["17r"].values.append(readers_ms)
        figures["17r"].detail.append(f"{READERS} readers, {RECORDS:,} records, "
                                     f"{READERS * CARDS_PER_READER:,} cards, {pending:,} pending")
        month = time.strftime("%Y-%m", time.localtime(time.time() - 60 * 86400))
        searches = {"none": "/records", "reader": "/records?reader=10.1.2.17",
                    "card": "/records?card=100123",
                    "reader+month": f"/records?reader=10.1.3.3&from={month}-01&to={month}-28"}
        timed = {name: median_ms(console, target, 5) for name, target in searches.items()}
        slowest = max(timed, key=timed.get)
        figures["17s"].values.append(timed[slowest])
        figures["17s"].detail.append(", ".join(f"{n} {t:.1f}" for n, t in timed.items()) + " ms")
        cards = {"none": "/cards", "name": "/cards?name=holder+42", "card": "/cards?card=100042",
                 "reader": "/cards?reader=10.1.3.3"}
        timed = {name: median_ms(console, target, 5) for name, target in cards.items()}
        slowest = max(timed, key=timed.get)
        figures["17k"].values.append(timed[slowest])
        figures["17k"].detail.append(", ".join(f"{n} {t:.1f}" for n, t in timed.items()) + " ms")
        share, cpu, wall, p99, median, count = measure_live(console, site)
        figures["17c"].values.append(share)
        figures["17c"].detail.append(f"{cpu:.2f} s CPU in {wall:.1f} s, {LIVE_CLIENTS} clients")
        figures["17l"].values.append(p99)
        figures["17l"].detail.append(f"median {median:.0f} ms over {count} events")
    finally:
        console.stop()
    measure_import(build, work, site, figures)
