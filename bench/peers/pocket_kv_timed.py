"""Times the numpy peers of the PocketTTS cache copies; prints two best wall times in seconds, one per line.

usage: pocket_kv_timed.py LAYERS REPEATS
1. A voice snapshot of LAYERS layers, 512 positions of keys and values (float32), into float16 buffers of 512 x 1024.
2. A deep copy of LAYERS joint float32 caches of shape [2, 1, 512, 16, 64].
"""
import sys
import time

import numpy as np


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    layers, repeats = int(sys.argv[1]), int(sys.argv[2])
    half = 512 * 1024
    snapshot = [np.full(2 * half, 0.5, dtype=np.float32) for _ in range(layers)]

    def to_half():
        out = []
        for cache in snapshot:
            k = np.zeros(half, dtype=np.float16)
            v = np.zeros(half, dtype=np.float16)
            k[:] = cache[:half]
            v[:] = cache[half:]
            out.append((k, v))
        return out

    caches = [np.full((2, 1, 512, 16, 64), 0.25, dtype=np.float32) for _ in range(layers)]
    positions = [np.zeros(1, dtype=np.float32) for _ in range(layers)]

    def clone():
        return [c.copy() for c in caches] + [p.copy() for p in positions]

    print(best(to_half, repeats))
    print(best(clone, repeats))


if __name__ == "__main__":
    main()
