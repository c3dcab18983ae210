#!/usr/bin/env python3
"""Double-precision reference of the Cohere log-mel front end.

usage: cohere_mel.py IN.f32 OUT.f64 sample_rate win hop n_mels f_min f_max preemph mag_power log_guard cmvn_eps
Writes n_mels x frames float64 values, band by band, and prints the number of valid frames.
"""
import sys

import numpy as np


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, f * 3.0 / 200.0, 15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / (np.log(6.4) / 27.0))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0)))


def filter_bank(sample_rate, n_fft, n_mels, f_min, f_max):
    bins = np.arange(n_fft // 2 + 1, dtype=np.float64) * sample_rate / n_fft
    points = mel_to_hz(np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2))
    bank = np.zeros((n_mels, bins.size))
    for i in range(n_mels):
        left, centre, right = points[i], points[i + 1], points[i + 2]
        rising = max(centre - left, 1e-10)
        falling = max(right - centre, 1e-10)
        inside = (bins >= left) & (bins <= right)
        weights = np.where(bins <= centre, (bins - left) / rising, (right - bins) / falling)
        area = 2.0 / (right - left) if right - left > 1e-10 else 2e10
        bank[i] = np.where(inside, weights, 0.0) * area
    return bank


def main():
    (path_in, path_out, sample_rate, win, hop, n_mels, f_min, f_max, preemph, mag_power, guard,
     eps) = sys.argv[1:13]
    sample_rate, win, hop, n_mels = int(sample_rate), int(win), int(hop), int(n_mels)
    f_min, f_max, preemph, mag_power, guard, eps = map(float, (f_min, f_max, preemph, mag_power, guard, eps))
    x = np.fromfile(path_in, dtype=np.float32).astype(np.float64)
    n = x.size
    n_fft = 2
    while n_fft < win:
        n_fft *= 2
    if preemph != 0 and n >= 2:
        x = np.concatenate([x[:1], x[1:] - preemph * x[:-1]])
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(win) / (win - 1)))
    padded_window = np.zeros(n_fft)
    offset = (n_fft - win) // 2
    padded_window[offset:offset + win] = window
    padded = np.concatenate([np.zeros(n_fft // 2), x, np.zeros(n_fft // 2)])
    frames = (padded.size - n_fft) // hop + 1
    spectrum = np.empty((n_fft // 2 + 1, frames))
    for t in range(frames):
        spectrum[:, t] = np.abs(np.fft.rfft(padded[t * hop:t * hop + n_fft] * padded_window)) ** mag_power
    mel = np.log(guard + filter_bank(sample_rate, n_fft, n_mels, f_min, f_max) @ spectrum)
    valid = n // hop
    if valid > 1:
        head = mel[:, :valid]
        mean = head.mean(axis=1, keepdims=True)
        std = np.sqrt(((head - mean) ** 2).sum(axis=1, keepdims=True) / (valid - 1))
        mel[:, :valid] = (head - mean) / (eps + std)
    mel[:, valid:] = 0.0
    mel.astype(np.float64).tofile(path_out)
    print(valid)


if __name__ == "__main__":
    main()
