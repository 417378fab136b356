"""The delta update's tables: delta_report.py RES RUNS BLOCKSIZE DEFAULT-SIZES "EDIT-NAMES" RTT_MS.

RES holds runs.tsv (a timed update a line, with its nginx access log), est.tsv (the offline
model's figures for every chunker size and edit) and refused.txt (the sizes the publisher refused).
"""
import os
import sys
import zlib

from tables import median, round_trip, verdict

EDITS = range(1, 7)
SCATTERED = 4  # the scattered rewrites: the one edit where more bytes than zsync are allowed


def parse_log(path):
    reqs = []
    for line in open(path):
        method, uri, status, sent, rest = line.split(" ", 4)
        rng = rest.split('"')[1]  # the quoted Range header, whatever fields follow it
        reqs.append((uri, int(status), int(sent), None if rng == "-" else rng))
    return reqs


def read_runs(res):
    """(side, sizes, edit) -> [{seconds, sent, log, mem}], a note where the runs' bytes differ."""
    rows = {}
    for line in open(os.path.join(res, "runs.tsv")):
        side, sizes, edit, run, ns, mem, sent, log = line.rstrip("\n").split("\t")
        rows.setdefault((side, sizes, int(edit)), []).append(dict(t=int(ns) / 1e9, sent=int(sent), log=log, mem=int(mem)))
    for key, rs in rows.items():
        if len({r["sent"] for r in rs}) != 1:
            print(f"note: bytes differ between runs for {key}: {[r['sent'] for r in rs]}")
    return rows


def read_estimates(res):
    """(sizes, edit) -> the model's chunks, bytes to fetch, range requests and chunk list sizes."""
    est = {}
    for line in open(os.path.join(res, "est.tsv")):
        sizes, edit, chunks, fetch, reqs, doc = line.rstrip("\n").split("\t")
        body = open(doc, "rb").read()
        # nginx's gzip_comp_level is 1; a gzip member is 12 bytes longer than a zlib stream.
        est[(sizes, int(edit))] = dict(chunks=int(chunks), fetch=int(fetch), reqs=int(reqs), list=len(body),
                                       listgz=len(zlib.compress(body, 1)) + 12)
    return est


def short(s):
    f = lambda n: f"{n >> 20}M" if n >= 1 << 20 and n % (1 << 20) == 0 else f"{n >> 10}K"
    return "/".join(f(int(x)) for x in s.split("/"))


def kib(n):
    return f"{n / 1024:,.0f}"


def report(res, runs, blocksize, default, edits, rtt):
    rows = read_runs(res)
    est = read_estimates(res)
    refused = [l.strip() for l in open(os.path.join(res, "refused.txt")) if l.strip()]
    sweep = sorted({s for s, _ in est}, key=lambda s: [int(x) for x in s.split("/")])
    measured = [s for s in sweep if ("ours", s, 1) in rows]

    def served(key):  # the first run's requests, as nginx logged them
        reqs = parse_log(rows[key][0]["log"])
        ranged = [r for r in reqs if r[3] is not None]
        return dict(docs=sum(r[2] for r in reqs if "/chunks/" not in r[0] and r[3] is None),
                    list=sum(r[2] for r in reqs if "/chunks/" in r[0] or r[0].endswith(".zsync")),
                    payload=sum(r[2] for r in ranged), requests=len(reqs), range_requests=len(ranged),
                    whole=sum(r[2] for r in reqs if r[0].endswith("/world.pak") and r[3] is None),
                    ranges=sum(r[3].count(",") + 1 for r in ranged), sent=rows[key][0]["sent"])

    def best(key):
        return min(r["t"] for r in rows[key])

    def median_time(key):
        return median(r["t"] for r in rows[key])

    docs = int(median(served(("ours", s, k))["docs"] for s in measured for k in EDITS)) if measured else 0

    def our_bytes(s, k):
        """Measured bytes when the sizes could be published, else the model's figure (marked ~)."""
        if ("ours", s, k) in rows:
            return rows[("ours", s, k)][0]["sent"], ""
        e = est[(s, k)]
        return docs + e["listgz"] + e["fetch"], "~"

    W, C = 21, 15
    col = lambda s: short(s) + ("" if s in measured else "~")
    z = {k: served(("zsync", "-", k)) for k in EDITS}
    print(f"256 MiB file, {runs} run(s) per update; zsync block size {blocksize} (zsyncmake's choice, .zsync header), "
          f"control file {kib(z[1]['list'])} KiB as served")
    print(round_trip(rtt))
    print(f"launcher's signed documents per update: {docs:,} bytes")
    if refused:
        print("chunk sizes the publisher refuses; their bytes (marked ~) are the offline model's: documents + chunk list "
              "at gzip -1 + chunks the old file lacks")
        for r in refused:
            print(f"  {r}")
    print()
    print("KiB served by nginx per update (everything: documents, chunk list or control file, ranges)")
    print(f"{'edit':{W}}" + "".join(f"{col(s):>{C}}" for s in sweep) + f"{'zsync':>12}")
    for k in EDITS:
        print(f"{edits[k - 1]:{W}}" + "".join(f"{our_bytes(s, k)[1] + kib(our_bytes(s, k)[0]):>{C}}" for s in sweep)
              + f"{kib(z[k]['sent']):>12}")
    for label, ks in (("total", EDITS), ("total w/o new-content", range(1, 6))):
        print(f"{label:{W}}" + "".join(f"{kib(sum(our_bytes(s, k)[0] for k in ks)):>{C}}" for s in sweep)
              + f"{kib(sum(z[k]['sent'] for k in ks)):>12}")
    print()
    print(f"wall time per update, best of {runs} (median) in s; each run holds the build lock")
    print(f"{'edit':{W}}" + "".join(f"{short(s):>{C}}" for s in measured) + f"{'zsync':>{C}}")
    for k in EDITS:
        print(f"{edits[k - 1]:{W}}" + "".join(f"{best(('ours', s, k)):>{C - 8}.3f} ({median_time(('ours', s, k)):.3f})" for s in measured)
              + f"{best(('zsync', '-', k)):>{C - 8}.3f} ({median_time(('zsync', '-', k)):.3f})")
    print(f"{'total':{W}}" + "".join(f"{sum(best(('ours', s, k)) for k in EDITS):>{C - 8}.3f}        " for s in measured)
          + f"{sum(best(('zsync', '-', k)) for k in EDITS):>{C - 8}.3f}")
    print("median time against zsync's median (at most 1.00 is as fast or faster)")
    for k in EDITS:
        print(f"{edits[k - 1]:{W}}" + "".join(f"{median_time(('ours', s, k)) / median_time(('zsync', '-', k)):>{C}.2f}" for s in measured))
    whole = [key for key in rows if key[0] == "whole"]
    for key in whole:
        print(f"new-content through the launcher's whole-file download (chunked update off): best {best(key):.3f} s "
              f"(median {median_time(key):.3f}), {kib(rows[key][0]['sent'])} KiB served")
    print()
    print("requests per update: all / with a Range header (zsync: all / byte ranges asked for)")
    print(f"{'edit':{W}}" + "".join(f"{col(s):>{C}}" for s in sweep) + f"{'zsync':>12}")
    for k in EDITS:
        line = f"{edits[k - 1]:{W}}"
        for s in sweep:
            if s in measured:
                o = served(("ours", s, k))
                line += f"{str(o['requests']) + ' / ' + str(o['range_requests']):>{C}}"
            else:
                line += f"{'~ / ' + str(est[(s, k)]['reqs']):>{C}}"
        print(line + f"{str(z[k]['requests']) + ' / ' + str(z[k]['ranges']):>12}")
    print(f"{'chunk list KiB gz(raw)':{W}}" + "".join(f"{kib(est[(s, 1)]['listgz']) + ' (' + kib(est[(s, 1)]['list']) + ')':>{C}}" for s in sweep)
          + f"{kib(z[1]['list']):>12}")
    print(f"{'chunks in the file':{W}}" + "".join(f"{est[(s, 1)]['chunks']:>{C},}" for s in sweep))
    print(f"{'mean chunk KiB':{W}}" + "".join(f"{(256 << 10) / est[(s, 1)]['chunks']:>{C}.0f}" for s in sweep))

    def mem(s, ks):
        key = "ours" if s != "-" else "zsync"
        if key == "ours" and s not in measured:
            return "-"
        return f"{max(r['mem'] for k in ks for r in rows[(key, s, k)]) / 1024:.0f}"

    print(f"{'peak RSS MiB, new':{W}}" + "".join(f"{mem(s, [6]):>{C}}" for s in sweep) + f"{mem('-', [6]):>12}")
    print(f"{'peak RSS MiB, others':{W}}" + "".join(f"{mem(s, range(1, 6)):>{C}}" for s in sweep) + f"{mem('-', range(1, 6)):>12}")
    print()
    bad = []
    for s in measured:
        for k in EDITS:
            o, e = served(("ours", s, k)), est[(s, k)]
            if o["range_requests"] == 0 and o["whole"] == e["fetch"] and abs(o["list"] - e["listgz"]) <= e["listgz"] / 50:
                continue  # declined: the whole file, as many bytes as the plan would have fetched in ranges
            if o["payload"] != e["fetch"] or o["range_requests"] != e["reqs"] or abs(o["list"] - e["listgz"]) > e["listgz"] / 50:
                bad.append(f"{short(s)} {edits[k - 1]}: measured {o['payload']} bytes in {o['range_requests']} ranges, "
                           f"chunk list {o['list']}; model {e['fetch']} in {e['reqs']}, chunk list {e['listgz']}")
    if measured:
        print("model against the measured sizes: " + ("ranges, bytes and chunk list (within 2 %) agree" if not bad else "DISAGREES"))
        for b in bad:
            print("  " + b)
        print()
    print("target: fewer bytes than zsync for every edit but the scattered rewrites, less time (best of the runs) for every edit")
    for s in sweep:
        lose_b = [edits[k - 1] for k in EDITS if k != SCATTERED and our_bytes(s, k)[0] >= z[k]["sent"]]
        if s in measured:
            lose_t = [edits[k - 1] for k in EDITS if best(("ours", s, k)) >= best(("zsync", "-", k))]
            verdict_text = verdict(not lose_b and not lose_t)
            why = (f"; more bytes: {', '.join(lose_b)}" if lose_b else "") + (f"; slower: {', '.join(lose_t)}" if lose_t else "")
        else:
            verdict_text = "bytes met (model; time not measurable)" if not lose_b else "bytes NOT met (model)"
            why = f"; more bytes: {', '.join(lose_b)}" if lose_b else ""
        print(f"  {s:24} {verdict_text}{why}{'   <- publisher default' if s == default else ''}")


if __name__ == "__main__":
    report(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].split(), sys.argv[6])
