"""Independent references for the engine's random streams and arithmetic.

`MT19937` is a from-scratch pure-Python Mersenne Twister (standard parameters, seeding with
multiplier 1812433253), so that tests compare the engine's draws against the published
algorithm rather than against the engine itself.
"""

import numpy as np


class MT19937:
    """The 32-bit Mersenne Twister, as std::mt19937 seeded with one 32-bit value."""

    def __init__(self, seed):
        self.state = [0] * 624
        self.state[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            prev = self.state[i - 1]
            self.state[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        self.index = 624

    def _twist(self):
        s = self.state
        for i in range(624):
            y = (s[i] & 0x80000000) | (s[(i + 1) % 624] & 0x7FFFFFFF)
            v = s[(i + 397) % 624] ^ (y >> 1)
            if y & 1:
                v ^= 0x9908B0DF
            s[i] = v
        self.index = 0

    def next_u32(self):
        if self.index >= 624:
            self._twist()
        y = self.state[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF

    def draws(self, n):
        return [self.next_u32() for _ in range(n)]

    def below(self, k):
        """Uniform integer in [0, k): mask to the bit width of k - 1, reject until below k."""
        if k <= 1:
            return 0
        mask = (1 << (k - 1).bit_length()) - 1
        while True:
            candidate = self.next_u32() & mask
            if candidate < k:
                return candidate


def glorot_weights(rng, input_dim, output_dim):
    """Dense initialisation: fma(limit * 2^-31, float(u), -limit) per element, row-major."""
    limit = np.float32(np.sqrt(np.float32(6.0) / np.float32(input_dim + output_dim)))
    step = np.float64(limit) * 2.0**-31  # exact: a power-of-two scaling of a float32
    u = np.array(rng.draws(input_dim * output_dim), dtype=np.float64)
    # float(u) rounds to float32; the fused multiply-add rounds once, from the exact value.
    fused = step * u.astype(np.float32).astype(np.float64) - np.float64(limit)
    return fused.astype(np.float32).reshape(input_dim, output_dim)


def dropout_mask(rng, shape, p):
    """Inverted-dropout mask: keep when (u1 + u2 * 2^32) / 2^64 < 1 - p, scale 1 / (1 - p)."""
    keep = np.float32(1.0) - np.float32(p)
    scale = np.float32(1.0) / keep
    n = int(np.prod(shape))
    mask = np.empty(n, dtype=np.float32)
    for i in range(n):
        u1, u2 = rng.next_u32(), rng.next_u32()
        u = (float(u1) + float(u2) * 4294967296.0) / 18446744073709551616.0
        mask[i] = scale if u < float(keep) else np.float32(0.0)
    return mask.reshape(shape)


def shuffled_order(rng, n, order=None):
    """One reshuffle of a loader's permutation (carried over from the previous epoch)."""
    order = list(range(n)) if order is None else list(order)
    if n >= 2:
        for i in range(n - 1):
            j = rng.below(n - i)
            if j:
                order[i], order[i + j] = order[i + j], order[i]
    return order


def epoch_rows(order):
    """Row i of the stored data goes to position order[i]: the stored row at each position."""
    rows = np.empty(len(order), dtype=np.int64)
    rows[np.asarray(order, dtype=np.int64)] = np.arange(len(order))
    return rows
