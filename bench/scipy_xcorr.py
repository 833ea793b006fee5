#!/usr/bin/python3
"""The peer of the alignment benchmark: scipy's FFT cross-correlation of two
whole captures, which finds one integer lag and nothing else.

    /usr/bin/python3 bench/scipy_xcorr.py A.raw B.raw CHANNELS

A.raw and B.raw hold interleaved 32-bit float samples. Both are mixed to mono
(single precision, so scipy's FFT also runs in single precision), then
correlated at every lag. Prints one line: the lag of the largest |correlation|
(A position = B position + lag), the seconds the correlation took (reading and
mixing not included) and the peak resident memory of this process in MB.
"""
import resource
import sys
import time

import numpy as np
from scipy import signal


def mono(path, channels):
    x = np.fromfile(path, dtype=np.float32).reshape(-1, channels)
    return x.mean(axis=1, dtype=np.float32)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: scipy_xcorr.py A.raw B.raw CHANNELS")
    channels = int(sys.argv[3])
    a = mono(sys.argv[1], channels)
    b = mono(sys.argv[2], channels)

    start = time.perf_counter()
    xc = signal.correlate(a, b, mode="full", method="fft")
    lag = int(np.argmax(np.abs(xc))) - (len(b) - 1)
    seconds = time.perf_counter() - start

    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"lag {lag} seconds {seconds:.3f} peak_mb {peak_mb:.0f}")


if __name__ == "__main__":
    main()
