"""What the benchmark reports have in common: run lists, medians and the verdict on a target."""
import statistics

median = statistics.median


def seconds(ns):
    """The space-separated nanosecond counts that the scripts pass, in seconds."""
    return [int(x) / 1e9 for x in ns.split()]


def floats(text):
    return [float(x) for x in text.split()]


def ints(text):
    return [int(x) for x in text.split()]


def run_list(xs, fmt=".3f"):
    return ", ".join(f"{x:{fmt}}" for x in xs)


def mib(kib):
    return f"{kib / 1024:.1f}"


def verdict(ok):
    return "met" if ok else "NOT met"


def print_times(label, xs, width=7, mb=None):
    """Prints LABEL with the median of the runs XS in seconds (and the rate when MB, megabytes
    moved by each run, is given), then every run; returns the median."""
    m = median(xs)
    rate = f" = {mb / m:7.1f} MB/s" if mb is not None else ""
    print(f"{label} median {m:{width}.3f} s{rate}   runs: {run_list(xs)}")
    return m


def against_target(label, ratio, op, bound):
    """LABEL: the ratio and whether it keeps the target `OP BOUND` (op is ">=" or "<=")."""
    ok = ratio >= bound if op == ">=" else ratio <= bound
    return f"{label}: {ratio:.2f} (target {op} {bound}: {verdict(ok)})"


def round_trip(rtt):
    """The round trip of a run: RTT_MS through the delay proxy, or loopback when it is empty."""
    if rtt:
        return f"round trip: {rtt} ms through bench/delay_proxy ({float(rtt) / 2:g} ms each way)"
    return "round trip: loopback"
