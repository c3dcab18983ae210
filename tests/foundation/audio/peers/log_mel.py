"""Independent log-mel reference: pre-emphasis, centred zero padding, symmetric or periodic Hann window centred in
the DFT frame, power spectrum, Slaney mel filter bank (area-normalised), natural log with an additive or clamped
floor. Computed in double precision with numpy.

usage: log_mel.py IN.f32 OUT.f32 sample_rate n_mels n_fft hop win preemph floor additive|clamped periodic|symmetric
Reads raw float32 samples, writes the frame-major matrix as raw float32 (frames × n_mels).
"""
import sys

import numpy as np


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, f / f_sp)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def slaney_filterbank(sr, n_fft, n_mels, fmin, fmax):
    bins = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    weights = np.zeros((n_mels, bins.size))
    for m in range(n_mels):
        lower = (bins - edges[m]) / (edges[m + 1] - edges[m])
        upper = (edges[m + 2] - bins) / (edges[m + 2] - edges[m + 1])
        weights[m] = np.maximum(0, np.minimum(lower, upper)) * (2.0 / (edges[m + 2] - edges[m]))
    return weights


def main():
    (inp, out, sr, n_mels, n_fft, hop, win, preemph, floor, mode, periodic) = sys.argv[1:12]
    sr, n_mels, n_fft, hop, win = int(sr), int(n_mels), int(n_fft), int(hop), int(win)
    preemph, floor = float(preemph), float(floor)
    x = np.fromfile(inp, dtype=np.float32).astype(np.float64)
    y = np.concatenate([x[:1], x[1:] - preemph * x[:-1]])
    padded = np.pad(y, (n_fft // 2, n_fft // 2))
    if periodic == "periodic":
        window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / win)
    else:
        window = np.hanning(win)
    frame_window = np.zeros(n_fft)
    offset = (n_fft - win) // 2
    frame_window[offset:offset + win] = window
    frames = (padded.size - win) // hop + 1
    starts = np.arange(frames) * hop
    index = starts[:, None] + np.arange(n_fft)[None, :]
    index = np.minimum(index, padded.size - 1)
    valid = (starts[:, None] + np.arange(n_fft)[None, :]) < padded.size
    matrix = np.where(valid, padded[index], 0.0) * frame_window
    power = np.abs(np.fft.rfft(matrix, axis=1)) ** 2
    mel = power @ slaney_filterbank(sr, n_fft, n_mels, 0.0, sr / 2).T
    logmel = np.log(mel + floor) if mode == "additive" else np.log(np.maximum(mel, floor))
    logmel.astype(np.float32).tofile(out)


if __name__ == "__main__":
    main()
