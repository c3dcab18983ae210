"""Times the clustering peers on prepared inputs; prints the best wall time in seconds (reading the input and
starting Python are not timed).

usage: clustering_timed.py linkage scipy|fastcluster POINTS.f64 N D REPEATS
       clustering_timed.py assignment COSTS.i64 N REPEATS
linkage: scipy.cluster.hierarchy.linkage(X, "centroid") or fastcluster.linkage_vector(X, "centroid") on N x D
float64 points. assignment: scipy.optimize.linear_sum_assignment on one N x N int64 cost matrix.
"""
import sys
import time

import numpy as np


def best_of(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    if sys.argv[1] == "linkage":
        peer, path, n, d, repeats = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
        points = np.fromfile(path, dtype=np.float64).reshape(n, d)
        if peer == "scipy":
            from scipy.cluster.hierarchy import linkage
            print(best_of(repeats, lambda: linkage(points, "centroid")))
        else:
            import fastcluster
            print(best_of(repeats, lambda: fastcluster.linkage_vector(points, "centroid")))
    else:
        from scipy.optimize import linear_sum_assignment
        path, n, repeats = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        costs = np.fromfile(path, dtype=np.int64).reshape(n, n)
        print(best_of(repeats, lambda: linear_sum_assignment(costs)))


if __name__ == "__main__":
    main()
