#!/usr/bin/env python3
"""Peer of pftnlomp with lag 0: the nonlinear model's bootstrap filter written as a user would
with numpy, vectorised over the particles. Per step: prediction, normal observation densities,
log-likelihood, cumulative weights, stratified resampling (searchsorted), and the seven
quantiles from the same 1000-bin histogram that the library uses.

Usage: python3 pf_peers.py [npart] [nobs] [repeats]; prints one line "numpy <seconds>" with the
fastest of the repeats, then the log-likelihood and the quantiles of the last step.
"""
import sys
import time

import numpy as np

PROBS = np.array([0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987])


def series(nobs):
    y = np.empty(nobs)
    x = 0.1
    for t in range(1, nobs + 1):
        x = 0.5 * x + 25 * x / (1 + x * x) + 8 * np.cos(1.2 * t)
        y[t - 1] = x * x / 20
    return y


def quantiles(x, lower, upper):
    n = x.size
    h = (upper - lower) / 1000
    bins = np.clip(np.floor((x - lower) / h), 0, 999).astype(np.int64)
    cdf = np.concatenate(([0.0], np.cumsum(np.bincount(bins, minlength=1000) / n)))
    i = np.searchsorted(cdf, PROBS, side="right")  # cdf[i - 1] <= p < cdf[i]
    return (PROBS - cdf[i - 1]) * h / (cdf[i] - cdf[i - 1]) + ((i - 1) * h + lower)


def bootstrap_filter(y, npart, obsvar=1.0, sysvar=10.0, lower=-30.0, upper=30.0, seed=1):
    rng = np.random.default_rng(seed)
    sd = np.sqrt(sysvar)
    scale = np.sqrt(obsvar) * 2.506628275
    strata = np.arange(npart)
    quant = np.empty((y.size, 7))
    x = rng.standard_normal(npart) * np.sqrt(5.0)
    loglik = 0.0
    for t in range(1, y.size + 1):
        x = 0.5 * x + 25 * x / (1 + x * x) + 8 * np.cos(1.2 * t) + rng.standard_normal(npart) * sd
        e = y[t - 1] - x * x / 20
        w = np.exp(-(e * e / (obsvar + obsvar))) / scale
        s = w.sum()
        loglik += np.log(s / npart)
        c = np.cumsum(w / s)
        u = (strata + rng.random(npart)) / npart
        i = np.minimum(np.searchsorted(c, u, side="left"), npart - 1)
        x = x[i]
        quant[t - 1] = quantiles(x, lower, upper)
    return loglik, quant


def main():
    npart = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    nobs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    y = series(nobs)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        loglik, quant = bootstrap_filter(y, npart)
        best = min(best, time.perf_counter() - start)
    print(f"numpy {best:.4f}")
    print(f"loglik {loglik:.3f} last {np.array2string(quant[-1], precision=3)}")


if __name__ == "__main__":
    main()
