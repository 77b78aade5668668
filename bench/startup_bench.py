#!/usr/bin/python3
"""Start-up benchmark: time from exec to the first drawn frame, and resident memory (PSS)
once started, for the client and for a bare GTK 3 baseline, run alternately in one session.

Usage (inside tools/with-display.sh): bench/startup_bench.py [--at-bridge] BUILD_DIR [RUNS]
Prints the medians and the ratio client / baseline for both figures. With --at-bridge each
program also runs with GTK's accessibility bridge off (NO_AT_BRIDGE=1), alternating in the
same session, and the ratios with / without the bridge show what it costs.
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
    args = sys.argv[1:]
    compare_bridge = "--at-bridge" in args
    args = [a for a in args if a != "--at-bridge"]
    build = args[0]
    runs = int(args[1]) if len(args) > 1 else 10
    client = [os.path.join(build, "quenmarrow_vpn")]
    baseline = [os.path.join(build, "bench", "startup_baseline")]
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=home, QUENMARROW_API_URL="http://127.0.0.1:9/api/v1")
        programs = [("client", client, env), ("baseline", baseline, env)]
        if compare_bridge:
            off = dict(env, NO_AT_BRIDGE="1")
            programs += [("client, no bridge", client, off), ("baseline, no bridge", baseline, off)]
        results = {name: [] for name, _, _ in programs}
        for name, argv, e in programs:
            one_run(argv, e)  # warm the caches once for each
        for _ in range(runs):
            for name, argv, e in programs:
                results[name].append(one_run(argv, e))
    med = {k: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v)) for k, v in results.items()}

    def ratio(label, a, b):
        print(f"{label:<30} {med[a][0] / med[b][0]:>24.2f} {med[a][1] / med[b][1]:>18.2f}")

    print(f"runs: {runs} each, alternating")
    print(f"{'program':<30} {'first frame ms (median)':>24} {'PSS KiB (median)':>18}")
    for k in results:
        print(f"{k:<30} {med[k][0]:>24.1f} {med[k][1]:>18.0f}")
    ratio("ratio client / baseline", "client", "baseline")
    if compare_bridge:
        ratio("  the same without the bridge", "client, no bridge", "baseline, no bridge")
        ratio("client: bridge / no bridge", "client", "client, no bridge")
        ratio("baseline: bridge / no bridge", "baseline", "baseline, no bridge")


if __name__ == "__main__":
    main()
