"""numpy recipe of the StyleTTS2 reference log-mel, on raw float32 samples at 24 kHz.

usage: styletts2_mel.py reference IN.f32 OUT.f32   writes 80 x T float32 values (bin-major)
       styletts2_mel.py timed IN.f32 REPEATS       prints the best wall time in seconds
Clamped reflect padding of 1024, periodic Hann 1200 centred in 2048, hop 300, power spectrum, 80 HTK bands laid out
for 16 kHz (0..8 kHz, no area normalisation), (ln(1e-5 + E) + 4) / 4.
"""
import sys
import time

import numpy as np


def htk_bank():
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    top = mel(8000.0)
    edges = 700.0 * (10.0 ** ((top * np.arange(82) / 81.0) / 2595.0) - 1.0)
    freqs = 16000.0 * np.arange(1025) / 2048.0
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))


def window():
    w = np.zeros(2048)
    i = np.arange(1200)
    w[424:424 + 1200] = 0.5 * (1.0 - np.cos(2.0 * np.pi * i / 1200.0))
    return w


def pad(x):
    n = x.size
    if n > 1024:
        return np.pad(x, (1024, 1024), mode="reflect")
    out = np.zeros(n + 2048)
    if n == 0:
        return out
    out[1024:1024 + n] = x
    for k in range(1024):
        out[k] = x[min(1024 - k, n - 1)]
        out[1024 + n + k] = x[max(n - 2 - k, 0)]
    return out


def styletts2_mel(x, bank, win):
    padded = pad(x.astype(np.float64))
    frames = (padded.size - 2048) // 300 + 1
    strided = np.lib.stride_tricks.sliding_window_view(padded, 2048)[::300][:frames]
    spectrum = np.fft.rfft(strided * win, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    return ((np.log(1e-5 + power @ bank.T) + 4.0) / 4.0).T


def main():
    bank, win = htk_bank(), window()
    x = np.fromfile(sys.argv[2], dtype=np.float32)
    if sys.argv[1] == "reference":
        styletts2_mel(x, bank, win).astype(np.float32).tofile(sys.argv[3])
    else:
        best = float("inf")
        for _ in range(int(sys.argv[3])):
            start = time.perf_counter()
            styletts2_mel(x, bank, win)
            best = min(best, time.perf_counter() - start)
        print(best)


if __name__ == "__main__":
    main()
