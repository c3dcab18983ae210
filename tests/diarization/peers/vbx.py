"""VBx iterations written directly with numpy, one line per update, as the reference for the C++ refinement.

usage: vbx.py FEATURES.f64 N D PHI.f64 GAMMA.f64 S MAX_ITERATIONS EPSILON FA FB SMOOTHING OUT.f64 [REPEAT]
Reads the N x D features, D phi values and the N x S initial responsibilities; writes N*S gamma values, S weights,
the iteration count and the ELBOs (float64, in that order). With REPEAT > 0 it runs the iterations REPEAT times and
prints the mean seconds per run (timing for the benchmark). Exits with status 3 when numpy is missing.
"""
import sys
import time


def vbx(np, x, phi, gamma, max_iterations, epsilon, fa, fb, smoothing):
    n, d = x.shape
    s = gamma.shape[1]
    gamma = gamma.copy()
    if smoothing >= 0:
        z = smoothing * gamma
        z = np.exp(z - z.max(axis=1, keepdims=True))
        total = z.sum(axis=1, keepdims=True)
        bad = ~((total > 0) & np.isfinite(total))
        gamma = np.where(bad, 1.0 / s, z / np.where(bad, 1.0, total))
    total = gamma.sum(axis=1, keepdims=True)
    bad = ~((total > 0) & np.isfinite(total))
    gamma = np.where(bad, 1.0 / s, gamma / np.where(bad, 1.0, total))
    pi = np.full(s, 1.0 / s)
    phi = np.where(phi <= 1e-12, 1e-12, phi)
    rho = x * np.sqrt(phi)
    g = -0.5 * ((x * x).sum(axis=1) + d * 1.8378770664093453)
    elbos = []
    for iteration in range(max_iterations):
        counts = gamma.sum(axis=0)
        denominator = 1.0 + (fa / fb) * counts[:, None] * phi[None, :]
        inv_l = np.where(denominator <= 1e-12, 1e12, 1.0 / denominator)
        alpha = (fa / fb) * inv_l * (gamma.T @ rho)
        log_p = fa * (rho @ alpha.T - 0.5 * ((inv_l + alpha ** 2) @ phi) + g[:, None])
        log_p = log_p + np.log(np.maximum(pi, 1e-8))[None, :]
        m = log_p.max(axis=1, keepdims=True)
        z = np.exp(log_p - m).sum(axis=1, keepdims=True)
        gamma = np.exp(log_p - m) / z
        evidence = (m + np.log(z)).sum()
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = evidence + (fb / 2.0) * (np.log(inv_l).sum() - inv_l.sum() - (alpha ** 2).sum() + s * d)
        elbos.append(elbo)
        if iteration >= 1 and abs(elbos[-1] - elbos[-2]) < epsilon:
            break
    return gamma, pi, elbos


def main():
    args = sys.argv[1:]
    try:
        import numpy as np
    except ImportError as error:
        print("peer module missing: %s" % error)
        sys.exit(3)
    n, d, s = int(args[1]), int(args[2]), int(args[5])
    x = np.fromfile(args[0], dtype=np.float64).reshape(n, d)
    phi = np.fromfile(args[3], dtype=np.float64)
    gamma0 = np.fromfile(args[4], dtype=np.float64).reshape(n, s)
    settings = (int(args[6]), float(args[7]), float(args[8]), float(args[9]), float(args[10]))
    repeat = int(args[12]) if len(args) > 12 else 0
    if repeat > 0:
        start = time.perf_counter()
        for _ in range(repeat):
            vbx(np, x, phi, gamma0, *settings)
        print("%.9f" % ((time.perf_counter() - start) / repeat))
    gamma, pi, elbos = vbx(np, x, phi, gamma0, *settings)
    np.concatenate([gamma.ravel(), pi, [float(len(elbos))], np.asarray(elbos, dtype=np.float64)]).tofile(args[11])


if __name__ == "__main__":
    main()
