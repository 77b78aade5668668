#!/usr/bin/python3
"""Start-up benchmark: time from exec to the first drawn frame, and resident memory (PSS)
once started, for the client and for a bare GTK 3 baseline, run alternately in one session.

Usage (inside tools/with-display.sh): bench/startup_bench.py BUILD_DIR [RUNS]
Prints the medians and the ratio client / baseline for both figures.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def one_run(argv, env):
    r, w = os.pipe()
    env = dict(env, QUENMARROW_READY_FD=str(w))
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=env, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    buf = b""
    while b"\n" not in buf:
        chunk = os.read(r, 256)
        if not chunk:
            raise RuntimeError(f"{argv[0]} ended before its first frame")
        buf += chunk
    elapsed = time.perf_counter() - start
    time.sleep(0.3)  # let start-up settle before reading memory
    pss = pss_kib(p.pid)
    p.terminate()
    p.wait()
    os.close(r)
    return elapsed * 1000.0, pss


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    client = [os.path.join(build, "quenmarrow_vpn")]
    baseline = [os.path.join(build, "bench", "startup_baseline")]
    results = {"client": [], "baseline": []}
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=home, QUENMARROW_API_URL="http://127.0.0.1:9/api/v1")
        for name, argv in (("client", client), ("baseline", baseline)):
            one_run(argv, env)  # warm the caches once for each
        for _ in range(runs):
            for name, argv in (("client", client), ("baseline", baseline)):
                results[name].append(one_run(argv, env))
    med = {k: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v)) for k, v in results.items()}
    print(f"runs: {runs} each, alternating")
    print(f"{'program':<10} {'first frame ms (median)':>24} {'PSS KiB (median)':>18}")
    for k in ("client", "baseline"):
        print(f"{k:<10} {med[k][0]:>24.1f} {med[k][1]:>18.0f}")
    print(f"{'ratio':<10} {med['client'][0] / med['baseline'][0]:>24.2f} {med['client'][1] / med['baseline'][1]:>18.2f}")


if __name__ == "__main__":
    main()
