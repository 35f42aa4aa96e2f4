#!/usr/bin/env python3
"""Writes the seed inputs of linkcore_fuzz and cardblock_fuzz from worked frames.

The targets read their inputs with FuzzedDataProvider: data bytes from the front, choices and
numbers from the back, last byte first. A seed is therefore the data followed by the choices in
reverse order of use.
"""
import pathlib
import struct

here = pathlib.Path(__file__).resolve().parent / "corpus"

# Reader messages and replies, byte for byte.
CARD6 = bytes.fromhex("e606000001e240ddeb")
CARD11 = bytes.fromhex("e60b8334549afa000001e2403eeb")
CARD13 = bytes.fromhex("e60c000d0334549afa000001e240b1eb")
STATUS = {c: bytes([0xE6, 0x02, ord(c), (-ord(c)) & 0xFF, 0xEB]) for c in "012BCGPRp"}
ECHO = bytes.fromhex("e604000cf0eb")
CAPACITY = bytes.fromhex("e60900030034120500a9eb")
# A log page with two records and 31 empty slots, taken from the receiver's seed.
PAGE = (here / "receiver" / "page_reply").read_bytes()[:273]
assert len(PAGE) == 273


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.choices = []

    def number(self, value, low, high):
        span = high - low
        width = (span.bit_length() + 7) // 8
        raw = (value - low).to_bytes(width, "big")
        self.choices.extend(raw)  # the first byte used is the highest one

    def data(self, raw):
        self.front.extend(raw)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.choices))


def linkcore(steps, watch=False):
    """steps: 'exchange', 'block', an int (milliseconds that pass) or a byte string that
    arrives in one read. With watch, the core hears everything and probes a silent link."""
    seed = Seed()
    seed.number(1 if watch else 0, 0, 255)
    seed.number(1 if watch else 0, 0, 255)
    for step in steps:
        if step == "exchange":
            seed.number(2, 0, 4)
            seed.number(3000, 0, 9000)
        elif step == "block":
            seed.number(3, 0, 4)
        elif isinstance(step, int):
            seed.number(4, 0, 4)
            seed.number(step, 0, 10000)
        else:
            seed.number(0, 0, 4)
            seed.number(len(step), 1, 600)
            seed.data(step)
    return seed.bytes()


def cardblock(cards, first_block):
    """cards: (number, name or None); names are ASCII here."""
    seed = Seed()
    seed.number(len(cards), 0, 40)
    for number, name in cards:
        seed.number(number, -(1 << 31), (1 << 31) - 1)
        seed.number(0 if name is not None else 1, 0, 255)
        if name is not None:
            seed.number(len(name), 0, 24)
            for ch in name:
                seed.number(ord(ch), 0, 0xFFFF)
    seed.number(first_block, 0, 70000)
    return seed.bytes()


def write(folder, name, content):
    (here / folder).mkdir(parents=True, exist_ok=True)
    (here / folder / name).write_bytes(content)


for name, frame in [("card6", CARD6), ("card11", CARD11), ("card13", CARD13), ("echo", ECHO)]:
    write("linkcore", name, linkcore([frame]))
for character, frame in STATUS.items():
    write("linkcore", "status_%02x" % ord(character), linkcore([frame]))
write("linkcore", "capacity", linkcore(["exchange", CAPACITY]))
write("linkcore", "page", linkcore(["exchange", PAGE]))
write("linkcore", "page_in_pieces", linkcore(["exchange", PAGE[:100], PAGE[100:101], PAGE[101:]]))
write("linkcore", "block_reply", linkcore(["block", CAPACITY]))
write("linkcore", "noise_card_reply",
      linkcore([b"\x00\xe6\x07" + CARD13, "exchange", b"\xe6\xeb" + CAPACITY + CARD6]))
write("linkcore", "clock_request_then_reply", linkcore([STATUS["C"], CAPACITY, CARD11]))
write("linkcore", "clock_request_answered",
      linkcore([STATUS["C"], 200, CAPACITY, 200, CAPACITY, 200, CAPACITY, 3000]))
write("linkcore", "watch_burst", linkcore([STATUS["R"] + CARD11 + CARD13, 200, CAPACITY + CARD6], True))
write("linkcore", "watch_event_during_reply", linkcore(["exchange", 200, CARD11 + CAPACITY], True))
write("linkcore", "watch_silence", linkcore([20000 // 2, 10000, ECHO, 10000, 10000, 10000], True))

write("cardblock", "none", cardblock([], 0))
write("cardblock", "three", cardblock([(1, "ABC"), ((1 << 24) + 5, None), (-1, "")], 255))
write("cardblock", "eleven", cardblock([(n, "Card holder %d" % n) for n in range(11)], 65535))
write("cardblock", "thirteen", cardblock([(n * 1000, "x" * 20) for n in range(13)], 256))
