"""Reference byte-level BPE for the tokenizer parity test.

usage: bpe_reference.py PATTERN TRAIN.json ENCODE.json OUTDIR MERGES

Pre-splits the training lines with PATTERN (the `regex` module, Unicode classes), maps bytes to the published
256-entry byte table, learns MERGES merges (the most frequent adjacent pair; ties to the smallest pair), and writes
OUTDIR/vocab.json, OUTDIR/merges.txt and OUTDIR/ids.json (the ids of every line of ENCODE.json, encoded with the
lowest-rank, leftmost merge first).
"""
import json
import os
import sys
from collections import Counter

import regex


def byte_table():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {}
    n = 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


def merge_once(symbols, pair):
    out = []
    i = 0
    while i < len(symbols):
        if i + 1 < len(symbols) and symbols[i] == pair[0] and symbols[i + 1] == pair[1]:
            out.append(pair[0] + pair[1])
            i += 2
        else:
            out.append(symbols[i])
            i += 1
    return out


def train(pieces, count, table):
    words = Counter(pieces)
    seqs = {w: [table[b] for b in w.encode("utf-8")] for w in words}
    merges = []
    for _ in range(count):
        pairs = Counter()
        for w, c in words.items():
            s = seqs[w]
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        best = min(pairs.items(), key=lambda kv: (-kv[1], kv[0]))[0]
        merges.append(best)
        for w in words:
            if len(seqs[w]) > 1:
                seqs[w] = merge_once(seqs[w], best)
    return merges


def encode_piece(symbols, ranks):
    while len(symbols) > 1:
        best = None
        for i in range(len(symbols) - 1):
            r = ranks.get((symbols[i], symbols[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        symbols = symbols[:i] + [symbols[i] + symbols[i + 1]] + symbols[i + 2:]
    return symbols


def main():
    pattern, train_path, encode_path, out, count = sys.argv[1:6]
    compiled = regex.compile(pattern)
    table = byte_table()
    with open(train_path, encoding="utf-8") as f:
        lines = json.load(f)
    pieces = [p for line in lines for p in compiled.findall(line)]
    merges = train(pieces, int(count), table)
    vocab = {table[b]: b for b in range(256)}
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    ranks = {pair: i for i, pair in enumerate(merges)}
    with open(encode_path, encoding="utf-8") as f:
        texts = json.load(f)
    ids = []
    for text in texts:
        line = []
        for piece in compiled.findall(text):
            for s in encode_piece([table[b] for b in piece.encode("utf-8")], ranks):
                line.append(vocab[s])
        ids.append(line)
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in merges:
            f.write(a + " " + b + "\n")
    with open(os.path.join(out, "ids.json"), "w", encoding="utf-8") as f:
        json.dump(ids, f)


if __name__ == "__main__":
    main()
