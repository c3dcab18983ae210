#!/usr/bin/python3
"""Writes Sonavex/resources/luxtts_en_us_lexicon.tsv.zz, the packaged LuxTTS English lexicon.

Needs espeak-ng and the wamerican word list (/usr/share/dict/american-english); the build needs neither, since
the generated file is committed. Each row is: word, mid, final, unstr, vowel, pause, start, rvar (tab-separated,
empty fields absent). Content words carry espeak-ng's pronunciation with its stress marks as `mid`, and `final`
only where the clause-final reading differs; the function words below carry hand-written context variants. A capitalised word is kept
only when the list has no lower-case form of it.
The file is a raw DEFLATE stream (zlib, wbits -15).

Usage: make_lexicon.py [output path]
"""
import os
import re
import subprocess
import sys
import zlib

WORDS = "/usr/share/dict/american-english"
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../../../resources/luxtts_en_us_lexicon.tsv.zz")

# word: (mid, final, unstr, vowel, pause, start, rvar)
FUNCTION_WORDS = {
    "the": ("ðə", "ðˈiː", "ðə", "ði", "", "", ""),
    "a": ("ɐ", "ˈeɪ", "ɐ", "", "ˈeɪ", "", ""),
    "an": ("ɐn", "ˈæn", "ən", "", "", "", ""),
    "to": ("tə", "tˈuː", "tə", "tʊ", "tˈuː", "", ""),
    "of": ("ʌv", "ˈʌv", "əv", "", "ˈʌv", "", ""),
    "and": ("ænd", "ˈænd", "ənd", "", "ˈænd", "", ""),
    "or": ("ɔː", "ˈɔːɹ", "ɚ", "ɔːɹ", "ˈɔːɹ", "", "ɔː"),
    "for": ("fɔː", "fˈɔːɹ", "fɚ", "fɔːɹ", "fˈɔːɹ", "", "fɔː"),
    "nor": ("nɔː", "nˈɔːɹ", "nɚ", "nɔːɹ", "", "", ""),
    "in": ("ɪn", "ˈɪn", "ɪn", "", "ˈɪn", "", ""),
    "on": ("ɔn", "ˈɔn", "ɔn", "", "", "", ""),
    "at": ("æt", "ˈæt", "ɐt", "æɾ", "ˈæt", "", ""),
    "by": ("baɪ", "bˈaɪ", "baɪ", "", "", "", ""),
    "with": ("wɪð", "wˈɪð", "wɪð", "", "", "", ""),
    "from": ("fɹʌm", "fɹˈʌm", "fɹəm", "", "", "", ""),
    "as": ("æz", "ˈæz", "ɐz", "", "", "", ""),
    "is": ("ɪz", "ˈɪz", "ɪz", "", "", "", ""),
    "are": ("ɑːɹ", "ˈɑːɹ", "ɚ", "ɑːɹ", "", "", ""),
    "was": ("wʌz", "wˈʌz", "wʌz", "", "", "", ""),
    "were": ("wɜː", "wˈɜː", "wɚ", "wɜːɹ", "", "", "wɜː"),
    "be": ("biː", "bˈiː", "bi", "", "", "", ""),
    "been": ("bɪn", "bˈɪn", "bɪn", "", "", "", ""),
    "have": ("hæv", "hˈæv", "həv", "", "", "", ""),
    "has": ("hæz", "hˈæz", "həz", "", "", "", ""),
    "had": ("hæd", "hˈæd", "həd", "", "", "", ""),
    "do": ("duː", "dˈuː", "də", "dʊ", "", "", ""),
    "does": ("dʌz", "dˈʌz", "dəz", "", "", "", ""),
    "did": ("dɪd", "dˈɪd", "dɪd", "", "", "", ""),
    "will": ("wɪl", "wˈɪl", "wəl", "", "", "", ""),
    "would": ("wʊd", "wˈʊd", "wəd", "", "", "", ""),
    "can": ("kæn", "kˈæn", "kən", "", "", "", ""),
    "could": ("kʊd", "kˈʊd", "kəd", "", "", "", ""),
    "should": ("ʃʊd", "ʃˈʊd", "ʃəd", "", "", "", ""),
    "shall": ("ʃæl", "ʃˈæl", "ʃəl", "", "", "", ""),
    "must": ("mʌst", "mˈʌst", "məst", "", "", "", ""),
    "i": ("aɪ", "ˈaɪ", "aɪ", "", "", "", ""),
    "you": ("juː", "jˈuː", "jʊ", "", "", "", ""),
    "he": ("hiː", "hˈiː", "hi", "", "", "", ""),
    "she": ("ʃiː", "ʃˈiː", "ʃi", "", "", "", ""),
    "it": ("ɪt", "ˈɪt", "ɪt", "ɪɾ", "", "", ""),
    "we": ("wiː", "wˈiː", "wi", "", "", "", ""),
    "they": ("ðeɪ", "ðˈeɪ", "ðeɪ", "", "", "", ""),
    "me": ("miː", "mˈiː", "mi", "", "", "", ""),
    "him": ("hɪm", "hˈɪm", "ɪm", "", "", "", ""),
    "her": ("hɜː", "hˈɜː", "hɚ", "hɜːɹ", "", "", "hɜː"),
    "us": ("ʌs", "ˈʌs", "əs", "", "", "", ""),
    "them": ("ðɛm", "ðˈɛm", "ðəm", "", "", "", ""),
    "my": ("maɪ", "mˈaɪ", "maɪ", "", "", "", ""),
    "your": ("jʊɹ", "jˈʊɹ", "jɚ", "", "", "", ""),
    "our": ("aʊɚ", "ˈaʊɚ", "ɑːɹ", "", "", "", ""),
    "their": ("ðɛɹ", "ðˈɛɹ", "ðɚ", "", "", "", ""),
    "that": ("ðæt", "ðˈæt", "ðət", "ðæɾ", "ðˈæt", "", ""),
    "than": ("ðæn", "ðˈæn", "ðən", "", "", "", ""),
    "but": ("bʌt", "bˈʌt", "bət", "bʌɾ", "", "", ""),
    "so": ("sˌoʊ", "sˈoʊ", "soʊ", "", "", "", ""),
    "if": ("ɪf", "ˈɪf", "ɪf", "", "", "", ""),
    "there": ("ðɛɹ", "ðˈɛɹ", "ðɚ", "", "", "", ""),
    "some": ("sʌm", "sˈʌm", "səm", "", "", "", ""),
    "just": ("dʒʌst", "dʒˈʌst", "dʒəst", "", "", "", ""),
}


def espeak(words):
    out = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "en-us"], input="\n".join(words) + "\n",
                         capture_output=True, text=True, check=True).stdout
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    return lines if len(lines) == len(words) else None


def main():
    with open(WORDS, encoding="utf-8") as f:
        words = sorted({w.strip() for w in f if re.fullmatch(r"[A-Za-z']+", w.strip())})
    prons = {}
    batch = 500
    for i in range(0, len(words), batch):
        chunk = words[i:i + batch]
        got = espeak(chunk)
        if got is None:  # espeak-ng merged or split a line: fall back to one word at a time
            got = [(espeak([w]) or [""])[0] for w in chunk]
        for w, p in zip(chunk, got):
            p = p.replace(" ", "")
            if p:
                prons[w] = p
    rows = []
    lower_words = {w for w in words if w == w.lower()} | set(FUNCTION_WORDS)
    for w in words:
        if w.lower() in FUNCTION_WORDS and w == w.lower():
            continue
        # A capitalised key is found only as written and would shadow the common word at a sentence start
        # ("He", "May", "Will"); the lower-case entry serves every capitalisation.
        if w != w.lower() and w.lower() in lower_words:
            continue
        if w in prons:
            rows.append(w + "\t" + prons[w])
    for w, fields in sorted(FUNCTION_WORDS.items()):
        rows.append("\t".join((w,) + fields).rstrip("\t"))
    data = ("\n".join(rows) + "\n").encode("utf-8")
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    with open(OUT, "wb") as f:
        f.write(c.compress(data) + c.flush())
    print(f"{len(rows)} rows, {len(data)} bytes -> {OUT}")


if __name__ == "__main__":
    main()
