"""Minimum total cost of square assignment problems by scipy.optimize.linear_sum_assignment.

usage: linear_sum_assignment.py COSTS.i64 N COUNT OUT.f64
Reads COUNT matrices of N x N int64 costs, writes one float64 total cost per matrix. Exits with status 3 and a
message when scipy is not installed.
"""
import sys


def main():
    costs_path, n, count, out_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    try:
        import numpy as np
        from scipy.optimize import linear_sum_assignment
    except ImportError as error:
        print("peer module missing: %s" % error)
        sys.exit(3)
    matrices = np.fromfile(costs_path, dtype=np.int64).reshape(count, n, n)
    totals = []
    for matrix in matrices:
        rows, columns = linear_sum_assignment(matrix)
        totals.append(float(matrix[rows, columns].sum()))
    np.asarray(totals, dtype=np.float64).tofile(out_path)


if __name__ == "__main__":
    main()
