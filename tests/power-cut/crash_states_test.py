#!/usr/bin/env python3
"""The write log's reader and the crash states built from it, on a small
log made here: what the power-cut suite's verdicts rest on."""

import os
import random
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_states  # noqa: E402

SECTOR = 512
BLOCK = crash_states.BLOCK


def entry(sector, sectors, flags, data=b"", data_length=0):
    header = struct.pack("<QQQQ", sector, sectors, flags, data_length).ljust(SECTOR, b"\0")
    return header + data.ljust(-(-len(data) // SECTOR) * SECTOR, b"\0")


def log_file(entries, declared=None):
    """A dm-log-writes log of ENTRIES; its super block counts DECLARED."""
    count = len(entries) if declared is None else declared
    super_block = struct.pack("<QQQI", crash_states.MAGIC, 1, count, SECTOR).ljust(SECTOR, b"\0")
    file = tempfile.NamedTemporaryFile(delete=False)
    file.write(super_block + b"".join(entries))
    file.close()
    return file.name


def block(letter):
    return letter.encode() * BLOCK


class ReadLog(unittest.TestCase):
    def read(self, entries, declared=None):
        path = log_file(entries, declared)
        try:
            return crash_states.read_log(path)
        finally:
            os.unlink(path)

    def test_writes_flushes_fua_and_marks(self):
        # Byte offsets from sectors, a FUA write as a write and a flush, a
        # mark's text skipped with its padding, and the data read in full.
        events = self.read([
            entry(8, 8, 0, block("a")),
            entry(0, 0, crash_states.FLUSH_FLAG),
            entry(0, 0, crash_states.MARK_FLAG, b"mark text", 9),
            entry(16, 16, crash_states.FUA_FLAG, block("b") + block("c")),
        ])
        self.assertEqual(events, [
            ("write", 4096, block("a")),
            ("flush",),
            ("write", 8192, block("b") + block("c")),
            ("flush",),
        ])

    def test_refusals(self):
        cases = {
            "discard": ([entry(0, 8, crash_states.DISCARD_FLAG)], None),
            "data cut short": ([entry(0, 8, 0, block("a"))[:SECTOR + 100]], None),
            "more entries declared than written": ([entry(0, 0, crash_states.FLUSH_FLAG)], 3),
        }
        for name, (entries, declared) in cases.items():
            with self.subTest(name), self.assertRaises(ValueError):
                self.read(entries, declared)


class CrashStates(unittest.TestCase):
    # flush 0 after A on block 0; then B on blocks 1-2 and C on block 1,
    # flush 1; then D on block 3 with no flush after it.
    EVENTS = [
        ("write", 0, block("A")), ("flush",),
        ("write", BLOCK, block("B") * 2), ("write", BLOCK, block("C")), ("flush",),
        ("write", 3 * BLOCK, block("D")),
    ]

    def images(self, every_subset_up_to=6):
        """Each state as (kind, the image's blocks as letters)."""
        result = []
        states = crash_states.crash_states(self.EVENTS, 0, every_subset_up_to, 4, random.Random(1))
        for flush, pieces, kind in states:
            image = {}
            for epoch in crash_states.epochs(self.EVENTS)[:flush + 1]:
                for index in epoch:
                    crash_states.splice(image, {}, self.EVENTS[index][1], self.EVENTS[index][2])
            for index, blocks in pieces:
                crash_states.splice(image, {}, self.EVENTS[index][1], self.EVENTS[index][2],
                                    None if blocks is None else set(blocks))
            letters = "".join(chr(image[number][0]) if number in image else "." for number in range(4))
            result.append((kind, letters))
        return result

    def test_every_subset_and_torn_write(self):
        self.assertEqual(self.images(), [
            ("flush", "A..."),
            ("subset", "ABB."),  # B alone
            ("subset", "AC.."),  # C alone
            ("torn", "AB.."),    # B's first block alone
            ("torn", "A.B."),    # B's second block alone
            ("flush", "ACB."),   # B, then C over B's first block
            ("flush", "ACBD"),   # past the last flush: the whole log
        ])

    def test_random_subsets_above_the_bound(self):
        # Above the bound the subsets are drawn, each in a random order: C
        # before B leaves B's block over C's, the same image as B alone.
        subsets = {letters for kind, letters in self.images(every_subset_up_to=1) if kind == "subset"}
        self.assertTrue(subsets)
        self.assertLessEqual(subsets, {"ABB.", "AC..", "ACB."})


class ImageKeys(unittest.TestCase):
    def test_equal_images_equal_keys(self):
        base = {0: block("z")}
        digests = {number: crash_states.digest(content) for number, content in base.items()}
        same_as_base = crash_states.image_key(digests, {}, {0: block("z")})
        self.assertEqual(same_as_base, crash_states.image_key(digests, {}, {}))
        changed = crash_states.image_key(digests, {}, {0: block("y")})
        self.assertNotEqual(changed, same_as_base)
        durable = {1: crash_states.digest(block("q"))}
        self.assertEqual(crash_states.image_key(digests, durable, {}),
                         crash_states.image_key(digests, {}, {1: block("q")}))


if __name__ == "__main__":
    unittest.main()
