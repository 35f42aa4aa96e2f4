"""Figures 21: sitefeed on a site file.

21p, 21q: records committed at 100 a second, one commit each (as a harvest commits its pages),
     delivered to a webhook receiver on this machine with poll = 1: from each record's commit
     to its arrival at the receiver, p50 and p99, in s.
21w: a backlog of 1,000,000 records delivered to a local webhook receiver (HTTPS, batches of
     100): items a second, from sitefeed's start until the receiver has acknowledged the last.
21m: the same backlog to a local mosquitto (QoS 1, acknowledged by the broker): items a second.
21r: sitefeed's peak memory (VmHWM) over those two deliveries, in MiB.
21i: idle, 10 destinations (4 webhooks, 3 brokers, 3 files): CPU / wall of sitefeed over 30 s.

The backlog's site is made once (a few seconds) and copied for each delivery.
"""

import http.server
import os
import re
import shutil
import socket
import sqlite3
import ssl
import statistics
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

BACKLOG = 1_000_000
RATE = 100          # records a second, for 21p and 21q
RATE_S = 20         # how long they are written
IDLE_S = 30
IDLE_WEBHOOKS, IDLE_BROKERS, IDLE_FILES = 4, 3, 3


class FeedFailure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def certificate(work):
    cert, key = work / "feed-cert.pem", work / "feed-key.pem"
    if not cert.exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        str(key), "-out", str(cert), "-days", "30", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
    return cert, key


class Receiver:
    """An HTTPS webhook receiver: answers 200 to every POST, counts the items, and keeps when
    each record's card arrived."""

    def __init__(self, work):
        self.items = 0
        self.arrived = {}
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                now = time.time()
                cards = re.findall(rb'"type":"record"[^}]*?"card":(\d+)', body)
                with receiver.lock:
                    receiver.items += body.count(b'{"type":')
                    for card in cards:
                        receiver.arrived.setdefault(int(card), now)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cert, key = certificate(work)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.cert = cert
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return f"https://127.0.0.1:{self.port}/in"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Broker:
    def __init__(self, work):
        self.port = free_port()
        folder = work / f"mosquitto-{self.port}"
        folder.mkdir(exist_ok=True)
        config = folder / "mosquitto.conf"
        config.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                          f"user {os.environ.get('USER') or 'root'}\n")
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", str(config)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise FeedFailure("mosquitto did not listen")

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Feed:
    """sitefeed with a configuration, its metrics read over HTTP."""

    def __init__(self, build, work, site, destinations, poll=1):
        self.metrics_port = free_port()
        self.config = work / "feed.conf"
        self.config.write_text(f"[site]\ndb = {site}\npoll = {poll}\n\n{destinations}")
        (work / "feed.secret").write_text("bench-key\n")
        os.chmod(work / "feed.secret", 0o600)
        self.err = open(work / "feed.err", "wb")
        self.proc = subprocess.Popen(
            [str(build / "bin" / "sitefeed"), "--config", str(self.config), "--metrics-listen",
             str(self.metrics_port)], stdout=subprocess.DEVNULL, stderr=self.err)
        self.started = time.monotonic()

    def metric(self, name):
        try:
            text = urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics",
                                          timeout=5).read().decode()
        except OSError:
            return None
        total = 0
        for line in text.splitlines():
            if line.startswith(name + "{"):
                total += float(line.rsplit(" ", 1)[1])
        return total

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def make_backlog(build, work):
    template = work / "feed-backlog.mdb"
    if template.exists():
        return template
    partial = template.with_suffix(".partial")
    for leftover in (partial, Path(str(partial) + "-wal"), Path(str(partial) + "-shm")):
        leftover.unlink(missing_ok=True)
    subprocess.run([str(build / "bin" / "sitedb"), "init", "--db", str(partial)], check=True,
                   stdout=subprocess.DEVNULL)
    db = sqlite3.connect(partial)
    with db:
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
            "SELECT datetime(1700000000 + i, 'unixepoch'), i, '10.1.0.' || (i % 250), i % 3 FROM n",
            (BACKLOG - 1,))
    db.close()
    partial.rename(template)
    return template


def fresh_site(work, template, name):
    site = work / name
    for leftover in (site, Path(str(site) + "-wal"), Path(str(site) + "-shm")):
        leftover.unlink(missing_ok=True)
    if template:
        shutil.copyfile(template, site)
    return site


def deliver_backlog(build, work, template, destination):
    """Items a second and peak MiB of delivering the backlog to one destination."""
    site = fresh_site(work, template, "feed-site.mdb")
    feed = Feed(build, work, site, destination)
    try:
        deadline = time.monotonic() + 600
        while True:
            delivered = feed.metric("sitefeed_delivered_items_total")
            if delivered is not None and delivered >= BACKLOG:
                break
            if feed.proc.poll() is not None or time.monotonic() > deadline:
                raise FeedFailure(f"sitefeed delivered {delivered} of {BACKLOG}: "
                                  f"{(work / 'feed.err').read_text()[-500:]}")
            time.sleep(0.05)
        wall = time.monotonic() - feed.started
        return BACKLOG / wall, feed.peak_mib(), wall
    finally:
        feed.stop()


def delay_at_rate(build, work, receiver):
    """The delays from commit to arrival of records committed at RATE a second."""
    site = fresh_site(work, None, "feed-rate.mdb")
    subprocess.run([str(build / "bin" / "sitedb"), "init", "--db", str(site)], check=True,
                   stdout=subprocess.DEVNULL)
    feed = Feed(build, work, site,
                f"[destination hr]\ntype = webhook\nurl = {receiver.url()}\n"
                f"secret-file = {work / 'feed.secret'}\nca-file = {receiver.cert}\n"
                f"items = record\n", poll=1)
    committed = {}
    try:
        # Wait for the feed's first look, which places the new destination at now.
        time.sleep(2)
        db = sqlite3.connect(site, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        start = time.monotonic()
        for k in range(RATE * RATE_S):
            due = start + k / RATE
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            card = 500000 + k
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT INTO records (RECTIME, CARDNO, READER, MODE) VALUES (?, ?, ?, 1)",
                       (time.strftime("%Y-%m-%d %H:%M:%S"), card, "10.2.0.1"))
            db.execute("COMMIT")
            committed[card] = time.time()
        db.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with receiver.lock:
                if all(card in receiver.arrived for card in committed):
                    break
            time.sleep(0.1)
    finally:
        feed.stop()
    with receiver.lock:
        missing = [card for card in committed if card not in receiver.arrived]
        if missing:
            raise FeedFailure(f"{len(missing)} records never arrived")
        delays = sorted(receiver.arrived[card] - at for card, at in committed.items())
    return delays


def idle_cpu(build, work, receiver, broker):
    site = fresh_site(work, None, "feed-idle.mdb")
    subprocess.run([str(build / "bin" / "sitedb"), "init", "--db", str(site)], check=True,
                   stdout=subprocess.DEVNULL)
    destinations = ""
    for k in range(IDLE_WEBHOOKS):
        destinations += (f"[destination hr{k}]\ntype = webhook\nurl = {receiver.url()}\n"
                         f"secret-file = {work / 'feed.secret'}\nca-file = {receiver.cert}\n\n")
    for k in range(IDLE_BROKERS):
        destinations += (f"[destination broker{k}]\ntype = mqtt\nurl = {broker.url()}\n"
                         f"topic = bench/{k}\n\n")
    for k in range(IDLE_FILES):
        destinations += f"[destination journal{k}]\ntype = file\npath = {work / f'idle-{k}.ndjson'}\n\n"
    feed = Feed(build, work, site, destinations)
    try:
        time.sleep(5)  # every destination taken, every broker connected
        cpu0, wall0 = feed.cpu_s(), time.monotonic()
        time.sleep(IDLE_S)
        cpu, wall = feed.cpu_s() - cpu0, time.monotonic() - wall0
    finally:
        feed.stop()
    return cpu / wall, cpu, wall


def percentile(values, share):
    return values[min(len(values) - 1, int(round(share * (len(values) - 1))))]


def measure_feed(build, work, figures):
    receiver = Receiver(work)
    broker = Broker(work)
    try:
        delays = delay_at_rate(build, work, receiver)
        p50, p99 = statistics.median(delays), percentile(delays, 0.99)
        figures["21p"].values.append(p50)
        figures["21p"].detail.append(f"{len(delays)} records, longest {delays[-1]:.2f} s")
        figures["21q"].values.append(p99)
        figures["21q"].detail.append(f"p50 {p50 * 1000:.0f} ms")

        template = make_backlog(build, work)
        webhook = (f"[destination hr]\ntype = webhook\nurl = {receiver.url()}\n"
                   f"secret-file = {work / 'feed.secret'}\nca-file = {receiver.cert}\n"
                   f"items = record\nfrom = all\n")
        rate_w, peak_w, wall_w = deliver_backlog(build, work, template, webhook)
        figures["21w"].values.append(rate_w)
        figures["21w"].detail.append(f"{BACKLOG} in {wall_w:.1f} s")
        mqtt = (f"[destination broker]\ntype = mqtt\nurl = {broker.url()}\ntopic = bench\n"
                f"items = record\nfrom = all\n")
        rate_m, peak_m, wall_m = deliver_backlog(build, work, template, mqtt)
        figures["21m"].values.append(rate_m)
        figures["21m"].detail.append(f"{BACKLOG} in {wall_m:.1f} s")
        figures["21r"].values.append(max(peak_w, peak_m))
        figures["21r"].detail.append(f"webhook {peak_w:.1f}, broker {peak_m:.1f} MiB")

        idle, cpu, wall = idle_cpu(build, work, receiver, broker)
        figures["21i"].values.append(idle)
        figures["21i"].detail.append(f"{cpu * 1000:.0f} ms CPU in {wall:.1f} s")
    finally:
        broker.stop()
        receiver.stop()
