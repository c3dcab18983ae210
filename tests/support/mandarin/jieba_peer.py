"""Peer for the Jieba HMM segmenter: jieba.finalseg from Debian's python3-jieba.

usage: jieba_peer.py compare|time FOLDER COUNT SEED

Both modes write jieba_hmm_start.bin, jieba_hmm_trans.bin and jieba_hmm_emit.bin into FOLDER, converted from
jieba.finalseg's probabilities: values are rounded to 32-bit floats (the file format), and a value jieba lacks (or
one beyond the float range, such as its -3.14e100 floor) becomes the lowest float. jieba.finalseg is then run with
those same rounded tables, so both segmenters score with identical numbers.

compare: writes runs.txt, one line per generated Han run: the run, a tab, its words joined by single spaces.
time: writes text.txt (about COUNT bytes of Han runs, one per line) and prints the seconds jieba.finalseg takes
to segment every line.
Exit status 3 when jieba is not installed.
"""
import math
import os
import random
import struct
import sys
import time

try:
    import jieba.finalseg as finalseg
except ImportError:
    sys.exit(3)

LOWEST = -3.4028234663852886e38
STATES = "BMES"


def f32(x):
    if x is None or x < LOWEST:
        return LOWEST
    return struct.unpack("<f", struct.pack("<f", x))[0]


def convert(folder):
    start = {s: f32(finalseg.start_P.get(s)) for s in STATES}
    trans = {a: {b: f32(finalseg.trans_P.get(a, {}).get(b)) for b in STATES} for a in STATES}
    chars = sorted(set().union(*[finalseg.emit_P[s].keys() for s in STATES]))
    emit = {s: {c: f32(finalseg.emit_P[s].get(c)) for c in chars} for s in STATES}
    with open(os.path.join(folder, "jieba_hmm_start.bin"), "wb") as f:
        f.write(struct.pack("<4f", *[start[s] for s in STATES]))
    with open(os.path.join(folder, "jieba_hmm_trans.bin"), "wb") as f:
        f.write(struct.pack("<16f", *[trans[a][b] for a in STATES for b in STATES]))
    with open(os.path.join(folder, "jieba_hmm_emit.bin"), "wb") as f:
        for c in chars:
            f.write(struct.pack("<I4f", ord(c), *[emit[s][c] for s in STATES]))
    finalseg.start_P = start
    finalseg.trans_P = trans
    finalseg.emit_P = emit
    finalseg.Force_Split_Words = set()
    return [c for c in chars if "\u4e00" <= c <= "\u9fd5"]


def runs(chars, weights, rng, count, unknown):
    out = []
    for i in range(count):
        n = rng.randint(1, 24)
        # Common characters are drawn more often, so that runs hold real multi-character words.
        run = rng.choices(chars, weights=weights, k=n)
        # Now and then a character without any emission entry (scored by the fixed unknown value).
        if unknown and i % 25 == 0:
            run[rng.randrange(n)] = unknown[rng.randrange(len(unknown))]
        out.append("".join(run))
    return out


def main():
    mode, folder, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    chars = convert(folder)
    rng = random.Random(seed)
    known = set(chars)
    unknown = [chr(c) for c in range(0x4E00, 0x9FD6) if chr(c) not in known][:50]
    weights = [math.exp(max(finalseg.emit_P["B"][c], finalseg.emit_P["S"][c])) for c in chars]
    cut = getattr(finalseg, "__cut")
    if mode == "compare":
        with open(os.path.join(folder, "runs.txt"), "w", encoding="utf-8") as f:
            for run in runs(chars, weights, rng, count, unknown):
                f.write(run + "\t" + " ".join(cut(run)) + "\n")
    elif mode == "time":
        lines = []
        size = 0
        while size < count:
            run = runs(chars, weights, rng, 1, [])[0]
            lines.append(run)
            size += len(run.encode("utf-8")) + 1
        with open(os.path.join(folder, "text.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        begin = time.perf_counter()
        for line in lines:
            for _ in cut(line):
                pass
        print("%.6f" % (time.perf_counter() - begin))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
