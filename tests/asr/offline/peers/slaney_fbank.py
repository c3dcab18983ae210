#!/usr/bin/env python3
"""torchaudio's Slaney filter bank for comparison; exits with status 3 when torchaudio is missing.

usage: slaney_fbank.py OUT.f64 sample_rate n_fft n_mels f_min f_max
Writes n_mels x (n_fft / 2 + 1) float64 values, band by band.
"""
import sys

try:
    import torchaudio.functional as F
except ImportError:
    sys.exit(3)


def main():
    path_out, sample_rate, n_fft, n_mels, f_min, f_max = sys.argv[1:7]
    bank = F.melscale_fbanks(int(n_fft) // 2 + 1, float(f_min), float(f_max), int(n_mels), int(sample_rate),
                             norm="slaney", mel_scale="slaney")
    bank.double().numpy().T.copy().tofile(path_out)


if __name__ == "__main__":
    main()
