"""Times the numpy log-mel reference on raw float32 samples; prints the best wall time in seconds.

usage: log_mel_timed.py IN.f32 REPEATS
Same definition as the tests' reference (pre-emphasis 0.97, centred zero padding, symmetric Hann 400 in a 512-point
frame, hop 160, power spectrum, 128 Slaney bands, additive floor 2^-24), computed over the whole signal at once.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "foundation", "audio", "peers"))
import numpy as np  # noqa: E402
from log_mel import slaney_filterbank  # noqa: E402


def log_mel(x, bank, window):
    y = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    padded = np.pad(y, (256, 256))
    frames = (padded.size - 400) // 160 + 1
    strided = np.lib.stride_tricks.sliding_window_view(padded, 512)[::160][:frames]
    if strided.shape[0] < frames:  # the last frames run past the end: pad them
        extra = np.zeros((frames - strided.shape[0], 512))
        strided = np.vstack([strided, extra])
    power = np.abs(np.fft.rfft(strided * window, axis=1)) ** 2
    return np.log(power @ bank.T + 2.0 ** -24)


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
    repeats = int(sys.argv[2])
    bank = slaney_filterbank(16000, 512, 128, 0.0, 8000.0)
    window = np.zeros(512)
    window[56:456] = np.hanning(400)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        log_mel(x, bank, window)
        best = min(best, time.perf_counter() - start)
    print(best)


if __name__ == "__main__":
    main()
