"""Centroid-linkage dendrograms of point sets from one peer library.

usage: centroid_linkage.py PEER POINTS.f64 N D OUT.f64 [POINTS.f64 N D OUT.f64 ...]
PEER is "scipy" (scipy.cluster.hierarchy.linkage(X, "centroid")) or "fastcluster"
(fastcluster.linkage_vector(X, "centroid")). For every job, reads N x D float64 values and writes the (N - 1) x 4
linkage matrix as float64. Exits with status 3 and a message when the peer's module is not installed.
"""
import sys


def main():
    peer, jobs = sys.argv[1], sys.argv[2:]
    try:
        import numpy as np
        if peer == "scipy":
            from scipy.cluster.hierarchy import linkage

            def run(points):
                return linkage(points, "centroid")
        elif peer == "fastcluster":
            import fastcluster

            def run(points):
                return fastcluster.linkage_vector(points, "centroid")
        else:
            sys.exit("unknown peer " + peer)
    except ImportError as error:
        print("peer module missing: %s" % error)
        sys.exit(3)
    for i in range(0, len(jobs), 4):
        points_path, n, d, out_path = jobs[i], int(jobs[i + 1]), int(jobs[i + 2]), jobs[i + 3]
        points = np.fromfile(points_path, dtype=np.float64).reshape(n, d)
        np.ascontiguousarray(run(points), dtype=np.float64).tofile(out_path)


if __name__ == "__main__":
    main()
