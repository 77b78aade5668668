#!/usr/bin/python3
"""Start-up benchmark: time from exec to the first drawn frame, and memory once started, for
the client and for two bare windows (GTK 3 in C, and the same through gtkmm), run alternately
in one session so that every ratio compares figures taken side by side.

Usage (inside tools/with-display.sh): bench/startup_bench.py [--at-bridge] BUILD_DIR [RUNS]

Programs, each started RUNS times (at least 8), one after the other in turn:
  bare GTK         bench/startup_baseline: a header bar, a label and a spinner, in C
  bare gtkmm       bench/startup_baseline_gtkmm: the same window through gtkmm
  client, sign-in  the client with nothing stored: the sign-in screen
  client, home     the client with a stored sign-in (an api_token in its preferences), against
                   the local control server, which this benchmark starts: the home screen

For each: the first frame (exec to the frame reported on QUENMARROW_READY_FD), PSS and private
memory (Private_Clean + Private_Dirty) 0.3 s after the first frame, and the same again 10 s
after it. RSS is printed beside PSS: it is what PSS would be if no other process on the machine
shared a page, so a change in it is ours and not a neighbour's. Medians are printed, with each
program's ratios to the bare GTK window, and the mappings (from /proc/PID/smaps, summed per
file) that make up the difference between the client and the bare GTK window.

Mesa: GTK's GL support can load Mesa's software renderer into any of these programs (under
Xvfb at the first start on a fresh server, when GTK probes GLX, and later when something asks
for a GL context). The column "GL" counts the samples of a figure in which Mesa was mapped and
"GL KiB" is its median share, so that a figure with Mesa is never compared with one without.

SVG: the bare windows' spinner is an icon that Adwaita has only as an SVG, so they load GTK's
SVG loader (librsvg, libxml2, ICU); the client draws its pictures from PNGs and never does. The
columns "SVG" and "SVG KiB" say where it was loaded, and the ratio "PSS w/o SVG" leaves it out
of both sides: what the client costs beyond a bare window that draws no SVG.

Ratios are medians of the ratios within each round: the programs of one round run within
seconds of each other, so a neighbour that shares (and so lowers the PSS of) the same libraries
for a while weighs on both sides of a ratio alike.

With --at-bridge the bare GTK window and the client's sign-in screen also run with GTK's
accessibility bridge off (NO_AT_BRIDGE=1), in the same rounds, and the ratios with / without
the bridge show what it costs.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EARLY_S = 0.3
LATE_S = 10.0
MIN_RUNS = 8

# What Mesa's GL stack maps when GTK creates or probes a GL context (the software renderer,
# the LLVM it compiles shaders with, GLVND and the libraries only they use).
GL_MAPPING = re.compile(
    r"/(libGLX[^/]*|libGL\.so[^/]*|libEGL[^/]*|libGLdispatch[^/]*|libglapi[^/]*|[^/]*_dri\.so|libgallium[^/]*"
    r"|libLLVM[^/]*|libdrm[^/]*|libxshmfence[^/]*|libsensors[^/]*|libz3[^/]*|libedit[^/]*|libelf[^/]*"
    r"|libxcb-(glx|dri2|dri3|present|sync|xfixes)[^/]*|libX11-xcb[^/]*|libXxf86vm[^/]*|libpciaccess[^/]*"
    r"|libwayland-server[^/]*)$"
)
# GTK's SVG loader: the gdk-pixbuf module, librsvg and what only it brings (libxml2 and ICU).
# Whatever draws an icon that exists only as an SVG (Adwaita's spinner, for one) loads it.
SVG_MAPPING = re.compile(r"/(libpixbufloader-svg[^/]*|librsvg[^/]*|libxml2[^/]*|libicuuc[^/]*|libicudata[^/]*)$")


def read_smaps(pid):
    """Per mapping name (file path, or [heap], [stack], [anon]...): PSS, RSS and private KiB."""
    per = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anon]"
                per.setdefault(name, [0, 0, 0])
            elif fields[0] == "Pss:":
                per[name][0] += int(fields[1])
            elif fields[0] == "Rss:":
                per[name][1] += int(fields[1])
            elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
                per[name][2] += int(fields[1])
    return per


def sample(pid):
    per = read_smaps(pid)
    gl = sum(v[0] for k, v in per.items() if GL_MAPPING.search(k))
    has_svg = any("librsvg" in k for k in per)
    svg = sum(v[0] for k, v in per.items() if SVG_MAPPING.search(k)) if has_svg else 0
    return {
        "pss": sum(v[0] for v in per.values()),
        "rss": sum(v[1] for v in per.values()),
        "private": sum(v[2] for v in per.values()),
        "gl": gl,
        "has_gl": any(("_dri.so" in k or "libGLX_mesa" in k or "libgallium" in k) for k in per),
        "svg": svg,
        "has_svg": has_svg,
        "mappings": {k: v[0] for k, v in per.items()},
    }


def one_run(argv, env, late):
    r, w = os.pipe()
    env = dict(env, QUENMARROW_READY_FD=str(w))
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=env, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        buf = b""
        while b"\n" not in buf:
            chunk = os.read(r, 256)
            if not chunk:
                raise RuntimeError(f"{argv[0]} ended before its first frame")
            buf += chunk
        ready = time.perf_counter()
        time.sleep(max(0.0, ready + EARLY_S - time.perf_counter()))
        result = {"first_frame_ms": (ready - start) * 1000.0, "early": sample(p.pid)}
        if late:
            time.sleep(max(0.0, ready + LATE_S - time.perf_counter()))
            result["late"] = sample(p.pid)
        return result
    finally:
        p.terminate()
        p.wait()
        os.close(r)


def start_control_server(build, workdir):
    server = os.path.join(build, "tools", "quenmarrow_control_server")
    out = open(os.path.join(workdir, "server.out"), "w+")
    proc = subprocess.Popen([server, "--port", "0"], stdout=out, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        out.seek(0)
        for line in out:
            if line.startswith("listening on "):
                return proc, line[len("listening on "):].strip()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the local control server did not start")


def stored_sign_in(config_home):
    folder = os.path.join(config_home, "quenmarrow_vpn")
    os.makedirs(folder, mode=0o700)
    path = os.path.join(folder, "preferences.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write('{"api_token": "demo-token-0d5c1f7a9e3b4d61", "last_server_id": 2}\n')


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def main():
    args = sys.argv[1:]
    compare_bridge = "--at-bridge" in args
    args = [a for a in args if a != "--at-bridge"]
    build = args[0]
    runs = max(int(args[1]) if len(args) > 1 else 10, MIN_RUNS)
    client = [os.path.join(build, "quenmarrow_vpn")]
    gtk = [os.path.join(build, "bench", "startup_baseline")]
    gtkmm = [os.path.join(build, "bench", "startup_baseline_gtkmm")]

    work = tempfile.mkdtemp()
    server = None
    try:
        server, api = start_control_server(build, work)

        def home_env(name, signed_in=False, **extra):
            home = os.path.join(work, name)
            os.makedirs(home)
            config = os.path.join(home, "config")
            if signed_in:
                stored_sign_in(config)
            return dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=home,
                        QUENMARROW_API_URL=api, **extra)

        # (name, argv, environment, whether to sample 10 s after the first frame)
        programs = [
            ("bare GTK", gtk, home_env("gtk"), True),
            ("bare gtkmm", gtkmm, home_env("gtkmm"), True),
            ("client, sign-in", client, home_env("sign-in"), True),
            ("client, home", client, home_env("home", signed_in=True), True),
        ]
        if compare_bridge:
            programs += [
                ("bare GTK, no bridge", gtk, home_env("gtk-nb", NO_AT_BRIDGE="1"), False),
                ("client, sign-in, no bridge", client, home_env("sign-in-nb", NO_AT_BRIDGE="1"), False),
            ]
        results = {name: [] for name, *_ in programs}
        for name, argv, env, _ in programs:
            one_run(argv, env, False)  # warm the caches once for each
        for _ in range(runs):
            for name, argv, env, late in programs:
                results[name].append(one_run(argv, env, late))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)

    report(results, runs, compare_bridge)


def figures(runs, moment):
    taken = [r[moment] for r in runs if moment in r]
    if not taken:
        return None
    return {
        "pss": median(s["pss"] for s in taken),
        "rss": median(s["rss"] for s in taken),
        "private": median(s["private"] for s in taken),
        "gl": median(s["gl"] for s in taken),
        "gl_count": sum(1 for s in taken if s["has_gl"]),
        "svg": median(s["svg"] for s in taken),
        "svg_count": sum(1 for s in taken if s["has_svg"]),
        "n": len(taken),
    }


def round_ratio(runs, base_runs, value):
    """The median over rounds of this program's figure divided by the baseline's of the same
    round: the programs of one round ran within seconds of each other, so whatever else the
    machine did then (another process sharing the same libraries lowers everyone's PSS) weighs
    on both sides of each ratio alike."""
    ratios = [value(a) / value(b) for a, b in zip(runs, base_runs) if value(b)]
    return median(ratios)


def mapping_medians(runs, moment):
    taken = [r[moment]["mappings"] for r in runs if moment in r]
    names = set().union(*taken) if taken else set()
    return {n: median(m.get(n, 0) for m in taken) for n in names}


def short(name):
    return os.path.basename(name) if name.startswith("/") else name


def report(results, runs, compare_bridge):
    base = "bare GTK"
    ff = {k: median(r["first_frame_ms"] for r in v) for k, v in results.items()}
    print(f"runs: {runs} each, in turn; memory {EARLY_S} s and {LATE_S:g} s after the first frame; KiB are medians")
    print()
    header = (f"{'program':<28} {'first frame ms':>14} {'moment':>6} {'PSS':>7} {'private':>8} {'RSS':>7} {'GL':>5}"
              f" {'GL KiB':>7} {'SVG':>5} {'SVG KiB':>7}")
    print(header)
    for name, v in results.items():
        for moment, label in (("early", f"{EARLY_S}s"), ("late", f"{LATE_S:g}s")):
            f = figures(v, moment)
            if not f:
                continue
            first = f"{ff[name]:>14.1f}" if moment == "early" else f"{'':>14}"
            print(f"{name:<28} {first} {label:>6} {f['pss']:>7.0f} {f['private']:>8.0f} {f['rss']:>7.0f}"
                  f" {f['gl_count']:>2}/{f['n']:<2} {f['gl']:>7.0f} {f['svg_count']:>2}/{f['n']:<2} {f['svg']:>7.0f}")
    print()
    print(f"ratios to {base}, medians of the ratios within each round (the goal: PSS <= 1.4, first frame <= 1.15)")
    print(f"{'program':<28} {'first frame':>11} {'moment':>6} {'PSS':>6} {'private':>8} {'RSS':>6} {'PSS w/o GL':>11}"
          f" {'PSS w/o SVG':>12}")
    for name, v in results.items():
        if name == base or name.endswith("no bridge"):
            continue
        for moment, label in (("early", f"{EARLY_S}s"), ("late", f"{LATE_S:g}s")):
            if not figures(v, moment) or not figures(results[base], moment):
                continue

            def r(value):
                return round_ratio(v, results[base], lambda run: value(run[moment]))

            first = f"{round_ratio(v, results[base], lambda run: run['first_frame_ms']):>11.2f}" if moment == "early" \
                else f"{'':>11}"
            print(f"{name:<28} {first} {label:>6} {r(lambda s: s['pss']):>6.2f} {r(lambda s: s['private']):>8.2f}"
                  f" {r(lambda s: s['rss']):>6.2f} {r(lambda s: s['pss'] - s['gl']):>11.2f}"
                  f" {r(lambda s: s['pss'] - s['svg']):>12.2f}")
    if compare_bridge:
        print()
        print("the accessibility bridge: with / without (first frame, PSS 0.3 s after it)")
        pairs = ((base, "bare GTK, no bridge", base), ("client, sign-in", "client, sign-in, no bridge", "client, sign-in"),
                 ("client, sign-in, no bridge", "bare GTK, no bridge", "client / GTK, no bridge"))
        for a, b, label in pairs:
            first = round_ratio(results[a], results[b], lambda run: run["first_frame_ms"])
            pss = round_ratio(results[a], results[b], lambda run: run["early"]["pss"])
            print(f"{label:<28} {first:>11.2f} {pss:>13.2f}")

    for name in ("client, sign-in", "client, home"):
        for moment, label in (("early", f"{EARLY_S} s"), ("late", f"{LATE_S:g} s")):
            if not figures(results[name], moment):
                continue
            mine, theirs = mapping_medians(results[name], moment), mapping_medians(results[base], moment)
            rows = sorted(set(mine) | set(theirs), key=lambda n: -(mine.get(n, 0) - theirs.get(n, 0)))
            total = sum(mine.values()) - sum(theirs.values())
            print()
            print(f"{name} - {base}, {label} after the first frame: {total:+.0f} KiB PSS (medians per mapping;"
                  f" rows of 100 KiB or more)")
            for n in rows:
                d = mine.get(n, 0) - theirs.get(n, 0)
                if abs(d) >= 100:
                    print(f"  {d:>+8.0f}  {mine.get(n, 0):>7.0f} {theirs.get(n, 0):>7.0f}  {short(n)}")


if __name__ == "__main__":
    main()
