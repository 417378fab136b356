"""The result tables of the benchmark scripts: report.py BENCHMARK ARGS..., the arguments being
the runs as each script collected them (the delta update has delta_report.py)."""
import json
import sys

from tables import against_target, floats, ints, median, mib, print_times, round_trip, seconds, verdict


def chunk_index(size, results):
    """RESULTS: lines of "index|openssl|cut NANOSECONDS" over one file of SIZE bytes."""
    size = int(size)
    times = {}
    for line in results.splitlines():
        name, ns = line.split()
        times.setdefault(name, []).append(int(ns) / 1e9)
    rates = {k: [size / t / 1e6 for t in v] for k, v in times.items()}
    labels = {"index": "build_chunk_index", "openssl": "openssl dgst -sha256", "cut": "cut loop alone"}
    for k in ("index", "openssl", "cut"):
        runs = "  ".join(f"{r:7.0f}" for r in rates[k])
        print(f"{labels[k]:22} MB/s: {runs}   median {median(rates[k]):7.0f}")
    ratio = median(rates["index"]) / median(rates["openssl"])
    print(against_target("ratio build_chunk_index / openssl", ratio, ">=", 0.7))


def manifest(path):
    """PATH: the benchmark library's JSON output, with the median aggregates."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    medians = {}
    for r in runs:
        if r.get("error_occurred"):
            sys.exit(f"{r['run_name']} failed: {r.get('error_message')}")
        if r.get("aggregate_name") == "median":
            medians[r["run_name"].split("/")[0]] = r["real_time"] * scale[r["time_unit"]]
    bare = medians.get("BM_BareRapidJsonParse")
    ours = medians.get("BM_ParseAndValidate")
    if bare is None or ours is None:
        sys.exit("missing medians in the benchmark output: " + ", ".join(sorted(medians)))
    print()
    print(f"BM_BareRapidJsonParse median: {bare:9.2f} ms")
    print(f"BM_ParseAndValidate   median: {ours:9.2f} ms")
    print(against_target("ratio ParseAndValidate / BareParse", ours / bare, "<=", 3))


def nochange(ours, walk, mem, install_mem):
    """Seconds of the checks and of the walks; peak memory in KiB of each check and of the install."""
    o = print_times("patch-client no-change check:", floats(ours), width="")
    w = print_times("find -printf size and mtime: ", floats(walk), width="")
    print(against_target("ratio patch-client / find", o / w, "<=", 3))
    print(f"patch-client peak resident memory: install {mib(int(install_mem))} MiB, "
          f"no-change check {mib(max(ints(mem)))} MiB")


def realtree(_files, *pairs):
    """PAIRS: a column's name and its runs in nanoseconds, for each column."""
    med = {}
    for name, runs in zip(pairs[0::2], pairs[1::2]):
        med[name] = print_times(f"{name:26s}", seconds(runs))
    ours = med["patch-client"]
    for other in ("curl 4 parallel", "curl 4 parallel + sync"):
        print(f"speed of patch-client / {other}: {med[other] / ours:.2f}")
    r = med["curl 4 parallel + sync"] / ours
    print(f"target >= 1.0 x curl 4 parallel + sync: {verdict(r >= 1.0)} ({r:.2f})")
    if "baseline patch-client" in med:
        print(f"speed of patch-client / baseline: {med['baseline patch-client'] / ours:.2f}")


def verify(total_bytes, ours, ossl, sums, mem):
    """Runs in nanoseconds of each side over TOTAL_BYTES; patch-client's peak memory in KiB."""
    mb = int(total_bytes) / 1e6
    rows = [("patch-client --force-verify", ours),
            ("openssl dgst -sha256 (1 process, all files)", ossl),
            ("sha256sum (1 process, all files)", sums)]
    print(f"256 files x 16 MiB = {mb:.1f} MB, page cache warm")
    med = [print_times(f"{name:44s}", seconds(runs), mb=mb) for name, runs in rows]
    print(against_target("speed ratio patch-client / openssl dgst", med[1] / med[0], ">=", 1.6))
    print(f"speed ratio patch-client / sha256sum: {med[2] / med[0]:.2f}")
    mem = ints(mem)
    print(f"patch-client peak resident memory: {mib(max(mem))} MiB (runs: {', '.join(mib(x) for x in mem)})")


def download(ours, null, file):
    """Runs in seconds of the launcher, of curl to /dev/null and of curl to a file, over 1 GiB."""
    mb = 1073741824 / 1e6
    rows = [("launcher download (file + SHA-256)", ours), ("curl -o /dev/null", null),
            ("curl -o FILE (same file system)", file)]
    med = {}
    for name, runs in rows:
        med[name] = print_times(f"{name:36s}", floats(runs), width="", mb=mb)
    launcher = med[rows[0][0]]
    for name, _ in rows[1:]:
        print(f"speed ratio launcher / {name}: {med[name] / launcher:.2f}")
    r = med[rows[1][0]] / launcher
    print(f"target (>= 0.9 of curl -o /dev/null): {verdict(r >= 0.9)}")


def install(*args):
    """For the small files and then the large file: the bytes, then the runs in nanoseconds of
    patch-client, sequential curl (empty at a round trip) and parallel curl; last RTT_MS."""
    rtt = args[8]
    print(round_trip(rtt))
    cases = [("2,000 files x 256 KiB", args[0:4], 1.0), ("1 file x 1 GiB", args[4:8], 0.9)]
    for title, (size, *runs), target in cases:
        mb = int(size) / 1e6
        print(f"{title} ({mb:.1f} MB):")
        names = ["patch-client fresh install", "curl sequential", "curl --parallel-max 4"]
        med = []
        for name, r in zip(names, runs):
            xs = seconds(r)
            med.append(print_times(f"  {name:28s}", xs, mb=mb) if xs else None)
        if med[1]:
            print(f"  speed ratio patch-client / curl sequential: {med[1] / med[0]:.2f}")
        print("  " + against_target("speed ratio patch-client / curl 4 parallel", med[2] / med[0], ">=", target))


REPORTS = {"chunk-index": chunk_index, "manifest": manifest, "nochange": nochange, "realtree": realtree,
           "verify": verify, "download": download, "install": install}

if __name__ == "__main__":
    REPORTS[sys.argv[1]](*sys.argv[2:])
