"""Crash states from a write log in dm-log-writes format, as QEMU's
blklogwrites driver records it.

The log: a super block (magic, version, number of entries, sector size),
then from the second sector one entry per sector (sector, number of
sectors, flags, data length), each write's data in the sectors after its
entry. Sector numbers and counts are in the log's sector size.

The crash model is a disk with a volatile write cache and nothing but
flushes to empty it (virtio-blk offers no forced-unit-access writes): at a
power cut, every write before the last completed flush is on the disk, and
of the writes after it any subset may be, each one whole or, since the disk
writes 4 KiB blocks independently, only some of its blocks; writes that
overlap may land in either order.
"""

import hashlib
import itertools
import os
import struct

MAGIC = 0x6A736677736872
FLUSH_FLAG = 1 << 0
FUA_FLAG = 1 << 1
DISCARD_FLAG = 1 << 2
MARK_FLAG = 1 << 3
BLOCK = 4096


def read_log(path):
    """The log's writes and flushes in order: ("write", byte offset, data)
    or ("flush",). A write with FUA is a write and a flush; a discard is
    refused, since the crash model has none."""
    with open(path, "rb") as file:
        log = file.read()
    magic, version, entries, sector_size = struct.unpack_from("<QQQI", log, 0)
    if magic != MAGIC or version != 1:
        raise ValueError(f"{path}: not a dm-log-writes log (magic {magic:#x}, version {version})")
    events = []
    offset = sector_size
    for index in range(entries):
        if offset + 32 > len(log):
            raise ValueError(f"{path}: entry {index} of {entries} lies past the end")
        sector, sectors, flags, data_length = struct.unpack_from("<QQQQ", log, offset)
        offset += sector_size
        if flags & DISCARD_FLAG:
            raise ValueError(f"{path}: entry {index} is a discard, which the crash model leaves out")
        if flags & MARK_FLAG:
            offset += -(-data_length // sector_size) * sector_size
            continue
        if sectors:
            data = log[offset:offset + sectors * sector_size]
            if len(data) != sectors * sector_size:
                raise ValueError(f"{path}: entry {index}'s data is cut short")
            events.append(("write", sector * sector_size, data))
            offset += sectors * sector_size
        if flags & (FLUSH_FLAG | FUA_FLAG):
            events.append(("flush",))
    return events


def epochs(events):
    """The writes between flushes: a list of lists of write event indexes;
    epoch E holds the writes after flush E-1 and before flush E (the last
    epoch may have no flush after it)."""
    result = [[]]
    for index, event in enumerate(events):
        if event[0] == "flush":
            result.append([])
        else:
            result[-1].append(index)
    return result


def blocks_of(offset, length):
    return list(range(offset // BLOCK, (offset + length - 1) // BLOCK + 1))


def proper_subsets(items):
    """Every non-empty subset but the whole, in the items' order."""
    for size in range(1, len(items)):
        yield from itertools.combinations(items, size)


def random_subsets(items, count, rng):
    """COUNT random non-empty subsets, each in a random order."""
    for _ in range(count):
        chosen = [item for item in items if rng.random() < 0.5] or [rng.choice(items)]
        rng.shuffle(chosen)
        yield tuple(chosen)


def crash_states(events, first_flush, every_subset_up_to, random_count, rng):
    """The crash states from flush FIRST_FLUSH on, each (flush, pieces,
    kind): the disk as it was at flush number FLUSH (all writes of epochs
    up to FLUSH) with PIECES applied in their order, a piece being
    (write index, None) for a whole write or (write index, blocks) for the
    named 4 KiB blocks of it alone.
      kind "flush"  the flush mark itself
           "subset" a subset of the next epoch's writes: every one where the
                    epoch has at most EVERY_SUBSET_UP_TO writes, else
                    RANDOM_COUNT random subsets in random order
           "torn"   the writes of the epoch before one write, then some of
                    that write's blocks: every proper subset of them where it
                    has at most 4, else RANDOM_COUNT random ones
    """
    all_epochs = epochs(events)
    for flush in range(first_flush, len(all_epochs)):
        yield flush, (), "flush"
        pending = all_epochs[flush + 1] if flush + 1 < len(all_epochs) else []
        if not pending:
            continue
        whole = [(index, None) for index in pending]
        if len(pending) <= every_subset_up_to:
            subsets = proper_subsets(whole)
        else:
            subsets = random_subsets(whole, random_count, rng)
        for subset in subsets:
            yield flush, subset, "subset"
        for position, index in enumerate(pending):
            offset, data = events[index][1], events[index][2]
            blocks = blocks_of(offset, len(data))
            if len(blocks) < 2:
                continue
            before = tuple(whole[:position])
            if len(blocks) <= 4:
                parts = proper_subsets(blocks)
            else:
                parts = (tuple(sorted(part)) for part in random_subsets(blocks, random_count, rng) if len(part) < len(blocks))
            for part in parts:
                yield flush, before + ((index, tuple(part)),), "torn"


def splice(image, base, offset, data, only_blocks=None):
    """Writes DATA at byte OFFSET into IMAGE (block index: bytes), reading
    untouched parts of a block from IMAGE, else BASE, else zeros; with
    ONLY_BLOCKS, only those blocks of the write land."""
    for block in blocks_of(offset, len(data)):
        if only_blocks is not None and block not in only_blocks:
            continue
        start = max(offset, block * BLOCK)
        end = min(offset + len(data), (block + 1) * BLOCK)
        current = image.get(block)
        if current is None:
            current = base.get(block, bytes(BLOCK))
        image[block] = current[:start - block * BLOCK] + data[start - offset:end - offset] + current[end - block * BLOCK:]


def digest(block):
    return hashlib.sha256(block).digest()


def image_key(base_digests, durable_digests, extra):
    """One name for the image that BASE, the DURABLE blocks and the EXTRA
    blocks (block: bytes) make together: equal images, equal keys."""
    merged = dict(durable_digests)
    for block, content in extra.items():
        merged[block] = digest(content)
    hasher = hashlib.sha256()
    for block in sorted(merged):
        if merged[block] != base_digests.get(block, ZERO_DIGEST):
            hasher.update(struct.pack("<Q", block) + merged[block])
    return hasher.hexdigest()


ZERO_DIGEST = digest(bytes(BLOCK))


def write_image(path, size, base, durable, extra):
    """Writes the image sparsely: only its known blocks, each run of
    consecutive blocks in one write."""
    merged = dict(base)
    merged.update(durable)
    merged.update(extra)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.ftruncate(descriptor, size)
        blocks = sorted(merged)
        run_start = 0
        for position in range(1, len(blocks) + 1):
            if position == len(blocks) or blocks[position] != blocks[position - 1] + 1:
                run = blocks[run_start:position]
                os.pwrite(descriptor, b"".join(merged[block] for block in run), run[0] * BLOCK)
                run_start = position
    finally:
        os.close(descriptor)
