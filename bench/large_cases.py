#!/usr/bin/env python3
"""Writes the inputs of the large-merge reproducers into a folder:

  LevelMaster.esm + LevelPlugin.esp   one leveled list of N entries and a
                                      plugin whose copy changes levels,
                                      drops and adds entries (N = --entries)
  TopicMaster.esm + TopicPlugin.esp   a small master and a plugin adding
                                      --responses responses to its topic
  InsertMaster.esm + InsertPlugin.esp a topic of 5,000 responses and a plugin
                                      inserting 4,000 between them, all over
  QueryMaster.esm + query_*.txt       a master of about --master-mb MB of
                                      items and input lists that query it
                                      with a pattern of about --pattern-mb MB

  large_cases.py FOLDER [--entries N] [--responses N] [--master-mb M]
                 [--pattern-mb P] [--seed S]

The output is the same for the same arguments.
"""
import argparse
import os
import random
import struct


def sub(tag, data):
    return tag.encode() + struct.pack("<I", len(data)) + data


def text(s):
    return s.encode() + b"\0"


def record(tag, subs, flags=0):
    data = b"".join(subs)
    return tag.encode() + struct.pack("<III", len(data), 0, flags) + data


def write_file(path, file_type, records, masters=()):
    hedr = struct.pack("<fI", 1.3, file_type) + b"\0" * 32 + b"\0" * 256 + struct.pack("<I", len(records))
    subs = [sub("HEDR", hedr)]
    for name, size in masters:
        subs.append(sub("MAST", text(name)))
        subs.append(sub("DATA", struct.pack("<Q", size)))
    with open(path, "wb") as f:
        f.write(record("TES3", subs))
        for r in records:
            f.write(r)


def leveled(name, entries):
    subs = [sub("NAME", text(name)), sub("DATA", struct.pack("<I", 1)), sub("NNAM", bytes([0])),
            sub("INDX", struct.pack("<I", len(entries)))]
    for item, level in entries:
        subs.append(sub("INAM", text(item)))
        subs.append(sub("INTV", struct.pack("<H", level)))
    return record("LEVI", subs)


def level_case(folder, n, rng):
    entries = [("item_%06d" % rng.randrange(n // 2 + 1), rng.randrange(1, 50)) for _ in range(n)]
    entries.sort(key=lambda e: e[1])
    changed = []
    for item, level in entries:
        roll = rng.random()
        if roll < 0.05:
            continue  # dropped
        if roll < 0.15:
            level = rng.randrange(1, 50)
        changed.append((item, level))
        if roll > 0.95:
            changed.append(("new_%06d" % rng.randrange(n), rng.randrange(1, 50)))
    master = os.path.join(folder, "LevelMaster.esm")
    write_file(master, 1, [leveled("big_list", entries)])
    write_file(os.path.join(folder, "LevelPlugin.esp"), 0, [leveled("big_list", changed)],
               [("LevelMaster.esm", os.path.getsize(master))])


def info(inam, pnam, nnam, response):
    return record("INFO", [sub("INAM", text(inam)), sub("PNAM", text(pnam)), sub("NNAM", text(nnam)),
                           sub("DATA", bytes(12)), sub("NAME", response.encode())])


def topic_case(folder, n, rng):
    master_records = [record("DIAL", [sub("NAME", text("greeting 0")), sub("DATA", bytes([0]))])]
    ids = ["%d%d" % (1000 + i, rng.randrange(10 ** 8)) for i in range(3)]
    for i, inam in enumerate(ids):
        master_records.append(info(inam, ids[i - 1] if i else "", ids[i + 1] if i + 1 < len(ids) else "",
                                   "Hello %d" % i))
    master = os.path.join(folder, "TopicMaster.esm")
    write_file(master, 1, master_records)
    # The plugin's responses join the master's topic after its last response.
    last = ids[-1]
    plugin = [record("DIAL", [sub("NAME", text("greeting 0")), sub("DATA", bytes([0]))])]
    ids = ["%d%d" % (5000 + i, rng.randrange(10 ** 8)) for i in range(n)]
    for i, inam in enumerate(ids):
        plugin.append(info(inam, ids[i - 1] if i else last, ids[i + 1] if i + 1 < n else "", "Line %d" % i))
    write_file(os.path.join(folder, "TopicPlugin.esp"), 0, plugin, [("TopicMaster.esm", os.path.getsize(master))])


def insert_case(folder, rng):
    n = 5000
    ids = ["%d%d" % (1000 + i, rng.randrange(10 ** 8)) for i in range(n)]
    dial = record("DIAL", [sub("NAME", text("greeting 0")), sub("DATA", bytes([0]))])
    master_records = [dial]
    for i, inam in enumerate(ids):
        master_records.append(info(inam, ids[i - 1] if i else "", ids[i + 1] if i + 1 < n else "", "Hello %d" % i))
    master = os.path.join(folder, "InsertMaster.esm")
    write_file(master, 1, master_records)
    plugin = [dial]
    for j in range(4000):
        k = rng.randrange(n - 1)
        kind = rng.randrange(4)
        pnam = ids[k] if kind != 1 else ""
        nnam = ids[k + 1] if kind != 2 else ("%d" % rng.randrange(10 ** 6) if kind == 3 else "")
        plugin.append(info("%d%d" % (900000 + j, rng.randrange(10 ** 6)), pnam, nnam, "Inserted %d" % j))
    write_file(os.path.join(folder, "InsertPlugin.esp"), 0, plugin, [("InsertMaster.esm", os.path.getsize(master))])


def query_case(folder, master_mb, pattern_mb, rng):
    records = []
    size = 0
    names = []
    while size < master_mb * 1000000:
        name = "misc_%07d" % len(records)
        names.append(name)
        r = record("MISC", [sub("NAME", text(name)), sub("MODL", text("m\\misc_%d.nif" % rng.randrange(999))),
                            sub("FNAM", text("Thing %d" % len(records))),
                            sub("MCDT", struct.pack("<fII", 1.0, rng.randrange(100), 0)),
                            sub("ITEX", text("m\\tx_%d.dds" % rng.randrange(999)))])
        records.append(r)
        size += len(r)
    write_file(os.path.join(folder, "QueryMaster.esm"), 1, records)
    limit = pattern_mb * 1000000
    # Many groups, each naming one record exactly.
    groups = []
    length = 0
    while length < limit:
        g = "^%s;*" % rng.choice(names)
        groups.append(g)
        length += len(g) + 1
    with open(os.path.join(folder, "query_names.txt"), "w") as f:
        f.write("QueryMaster.esm\n--query_single\n%s\n" % ":".join(groups))
    # One group whose subrecord part lists many names.
    pieces = []
    length = 0
    while length < limit:
        p = rng.choice(names) + "x"
        pieces.append(p)
        length += len(p) + 1
    with open(os.path.join(folder, "query_fields.txt"), "w") as f:
        f.write("QueryMaster.esm\n--query_single\n*;%s\n" % ",".join(pieces))
    # One long text pattern (read as X;*:*;X).
    with open(os.path.join(folder, "query_text.txt"), "w") as f:
        f.write("QueryMaster.esm\n--query_single\n%s\n" % ("z" * int(limit)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--responses", type=int, default=20000)
    ap.add_argument("--master-mb", type=float, default=4)
    ap.add_argument("--pattern-mb", type=float, default=1)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.folder, exist_ok=True)
    level_case(a.folder, a.entries, random.Random(a.seed))
    topic_case(a.folder, a.responses, random.Random(a.seed + 1))
    insert_case(a.folder, random.Random(a.seed + 3))
    query_case(a.folder, a.master_mb, a.pattern_mb, random.Random(a.seed + 2))


if __name__ == "__main__":
    main()
