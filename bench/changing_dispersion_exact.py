#!/usr/bin/python3
# The exact two-sided p-values of tests/study_dispersion_tail_test.cpp,
# apart from the program: a client whose chances are 1/40 in 10
# lotteries, 1/20 in 15 and 1/10 in 15 has the mean 2.5, a half, so that
# (W - 2.5)^2 = W (W - 5) + 6.25 and the seeds' sum of squared deviations
# is a sum of whole numbers W (W - 5), whose law is taken exactly (no
# rounding) by squaring with scipy.signal.fftconvolve.  Beside each, the
# gamma law's p-value of the terms' mean and variance.
#
# usage: bench/changing_dispersion_exact.py '[(WINS, SEEDS), ...]' ...
import sys
import numpy as np
from scipy import signal, stats

groups = [(10, 1 / 40), (15, 1 / 20), (15, 1 / 10)]
pmf = np.array([1.0])
for n, p in groups:
    pmf = np.convolve(pmf, stats.binom.pmf(np.arange(n + 1), n, p))
mean = sum(n * p for n, p in groups)
variance = sum(n * p * (1 - p) for n, p in groups)
fourth = sum(n * p * (1 - p) * (1 - 6 * p * (1 - p)) for n, p in groups)
w = np.arange(len(pmf))
k = w * (w - 5)
keep = pmf > pmf.max() * 1e-25
low = k[keep].min()
term = np.zeros(k[keep].max() - low + 1)
np.add.at(term, k[keep] - low, pmf[keep])


def convolve(a, first_a, b, first_b):
    c = signal.fftconvolve(a, b)
    c[c < 0] = 0
    kept = np.nonzero(c > c.max() * 1e-30)[0]
    return c[kept[0]:kept[-1] + 1], first_a + first_b + kept[0]


for observed in map(eval, sys.argv[1:]):
    seeds = sum(c for _, c in observed)
    law, first, power, first_power, left = np.array([1.0]), 0, term, low, seeds
    while left:
        if left & 1:
            law, first = convolve(law, first, power, first_power)
        left >>= 1
        if left:
            power, first_power = convolve(power, first_power, power, first_power)
    law /= law.sum()
    y = sum(c * x * (x - 5) for x, c in observed) - first
    below, above = law[:max(y + 1, 0)].sum(), law[max(y, 0):].sum()
    dispersion = sum(c * (x - mean) ** 2 for x, c in observed) / variance / seeds
    spread = seeds * (2 + fourth / variance ** 2)
    shape, x = seeds * seeds / spread, seeds * dispersion * seeds / spread
    gamma = 2 * min(stats.gamma.sf(x, shape), stats.gamma.cdf(x, shape))
    print(f"{seeds} seeds: dispersion {dispersion!r}, exact p-value {min(1, 2 * min(below, above))!r}, "
          f"the gamma law's {gamma!r}")
