"""numpy recipe of the LuxTTS prompt log-mel features, on raw float32 samples at 24 kHz.

usage: luxtts_mel.py reference IN.f32 OUT.f32   writes T x 100 float32 values (frame-major)
       luxtts_mel.py timed IN.f32 REPEATS       prints the best wall time in seconds
Centred reflect padding of 512 (no edge repeat), periodic Hann 1024, hop 256, magnitude spectrum, 100 HTK bands
(no area normalisation) over 0..12 kHz, natural log of max(x, 1e-7). T = (n + 128) // 256.
"""
import sys
import time

import numpy as np


def htk_bank():
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    top = mel(12000.0)
    edges = 700.0 * (10.0 ** ((top * np.arange(102) / 101.0) / 2595.0) - 1.0)
    freqs = 12000.0 * np.arange(513) / 512.0
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))


def lux_mel(x, bank, window):
    n = x.size
    if n < 128:
        return np.zeros((0, 100))
    padded = np.pad(x, (512, 512), mode="reflect") if n > 512 else None
    if padded is None:  # the clamped form for short recordings
        padded = np.zeros(n + 1024)
        padded[512:512 + n] = x
        for k in range(512):
            padded[k] = x[min(512 - k, n - 1)]
            padded[512 + n + k] = x[max(n - 2 - k, 0)]
    frames = (n + 128) // 256
    strided = np.lib.stride_tricks.sliding_window_view(padded, 1024)[::256][:frames]
    magnitude = np.abs(np.fft.rfft(strided * window, axis=1))
    return np.log(np.maximum(magnitude @ bank.T, 1e-7))


def main():
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
    bank = htk_bank()
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(1024) / 1024.0))
    if sys.argv[1] == "reference":
        lux_mel(x, bank, window).astype(np.float32).tofile(sys.argv[3])
        return
    best = float("inf")
    for _ in range(int(sys.argv[3])):
        start = time.perf_counter()
        lux_mel(x, bank, window)
        best = min(best, time.perf_counter() - start)
    print(best)


if __name__ == "__main__":
    main()
