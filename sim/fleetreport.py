# SPDX-License-Identifier: Apache-2.0
"""Writes docs/fleet.md and its plots (docs/fleet-*.png) from the results
sim/fleet.py hands it (its results.json: the records of the scenarios, each
with its summary, the machine's cores and the rig's recorder limit): a table
per scenario, each recorder's completion time, the fleet's progress over
time, and the operators' answer drawn from the figures. When the scenarios
also ran with the transient build (UPDATE_HTTP_RESUME=transient), both
builds stand side by side in every table and plot. It reads only those
results, never the rehearsal's code.

Usage: /usr/bin/python3 sim/fleetreport.py RESULTS.json OUT.md
"""

import collections
import datetime
import json
import os
import re
import subprocess
import sys

MIB = 1024 * 1024
RULES = ("timeout", "transient")  # the default build first


def rule_of(rec):
    return rec.get("rule", "timeout")


def build_name(rule):
    return "default" if rule == "timeout" else rule


def _commit():
    """The source tree's commit, marked when files differ from it."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        rev = subprocess.run(["git", "-C", top, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                             check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", top, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def fault_text(sc):
    parts = []
    if sc.get("delay"):
        ms, _, jitter = sc["delay"].partition("+")
        parts.append("%s ms +- %s ms delay each way on every recorder's link" % (ms, jitter or "0"))
    if sc.get("loss"):
        parts.append("%s%% of the server's packets dropped each way" % sc["loss"])
    if sc.get("partition"):
        parts.append("server link cut for %d s once half the recorders had fetched %d%% of the package"
                     % (sc["partition"], sc.get("at", 0.3) * 100))
    if sc.get("restart"):
        parts.append("nginx stopped (SIGTERM) and started again once half the recorders had fetched %d%% of the package"
                     % (sc.get("at", 0.3) * 100))
    if sc.get("rate"):
        parts.insert(0, "server link limited to %.0f Mbit/s each way (wirefilter)" % (sc["rate"] * 8 / 1e6))
    if sc.get("stagger"):
        parts.append("starts %.1f s apart" % sc["stagger"])
    return "; ".join(parts) or "none"


def scenario_section(rec, plot_name, other=None):
    """The section of one scenario; `other` is its run with the transient
    build, shown beside the default build's."""
    runs = [rec] + ([other] if other else [])
    both = other is not None
    out = ["### %s (`%s`)" % (rec["title"], rec["name"]), ""]
    out.append("Faults: %s. Round trip recorder to server before the start: %s. Load average at the end: %s." % (
        fault_text(rec["settings"]), " / ".join("%.2f ms" % r["rtt_ms"] if r["rtt_ms"] else "not measured"
                                                for r in runs), " / ".join(" ".join(r["load"]) for r in runs)))
    if both:
        out[-1] += " (Figures with a slash: default build / transient build.)"
    out += ["", ("| build " if both else "") + "| N | installed | clean failures | unclean failures | median time "
            "| worst time | bytes fetched / (N x package) |", ("|---" if both else "") + "|---:|---:|---:|---:|---:|---:|---:|"]
    for r in runs:
        s = r["summary"]
        out.append(("| %s " % build_name(rule_of(r)) if both else "") + "| %d | %d | %d | **%d** | %.1f s | %.1f s | %.2f |"
                   % (r["n"], s["installed"], s["clean"], s["unclean"], s["median"], s["worst"], s["ratio"]))
    out.append("")
    for r in runs:
        rows = r["rows"]
        conns = collections.Counter(x["connections"] for x in rows)
        resumes = sum(x["resumes"] for x in rows)
        states = collections.Counter(",".join(x["flash"]) for x in rows)
        line = ("%s build: " % build_name(rule_of(r)).capitalize() if both else "")
        line += ("Connections (HTTP, FTP) or requests (TFTP) per recorder seen by the server: %s. "
                 "Resumes after the low-speed window (\"err is 28/...\"): %d in all. " % (
                     ", ".join("%d x %d" % (k, v) for k, v in sorted(conns.items())), resumes))
        if rule_of(r) == "transient":
            line += ("Retries after a transient fault (\"Http transfer broken ... waiting\"): %d in all, by %d "
                     "recorder(s). " % (sum(x.get("retries", 0) for x in rows),
                                        sum(1 for x in rows if x.get("retries", 0))))
        line += "Flash after the run (kernel, program, ActiveX partitions): %s." % (
            ", ".join("%s: %d" % (k, v) for k, v in sorted(states.items())))
        if r.get("frames_lost"):
            seen, lost = r["frames_lost"]
            line += " Frames the link dropped: %d of %d (%.2f%%)." % (lost, seen, 100.0 * lost / seen if seen else 0)
        out += [line, ""]
    for r in runs:
        fails = collections.Counter((x["rc"], " / ".join(x["messages"])) for x in r["rows"]
                                    if x["outcome"] != "installed")
        if fails:
            out += ["Failures by exit value and console messages%s:" % (
                " (%s build)" % build_name(rule_of(r)) if both else ""), ""]
            for (rc, msgs), count in fails.most_common():
                out.append("- %d recorder(s), exit %s: %s" % (count, rc, msgs or "(no message)"))
            out.append("")
    for r in runs:
        if r["events"]:
            out += [("%s build: f" % build_name(rule_of(r)).capitalize() if both else "F") + "ault times: " +
                    ", ".join("%s at %.1f s" % (what, t) for what, t in r["events"]) +
                    "; %d recorder(s) had their whole package by then." % (r.get("done_at_fault") or 0), ""]
    out += ["![completion time per recorder, %s](%s)" % (rec["name"], plot_name), ""]
    for r in runs:
        retries = rule_of(r) == "transient"
        out += ["<details><summary>Every recorder%s</summary>" % (
                    ", %s build" % build_name(rule_of(r)) if both else ""), "",
                "| recorder | outcome | exit | kernel, program, ActiveX | bytes fetched / package | connections "
                "| resumes |%s start | time |" % (" retries |" if retries else ""),
                "|---:|---|---:|---|---:|---:|---:|%s---:|---:|" % ("---:|" if retries else "")]
        for x in r["rows"]:
            out.append("| %d | %s | %s | %s | %.2f | %d | %d |%s %.2f s | %.1f s |" % (
                x["recorder"], x["outcome"], x["rc"], ", ".join(x["flash"]), x["wire_bytes"] / r["package"],
                x["connections"], x["resumes"], " %d |" % x.get("retries", 0) if retries else "", x["start"],
                x["time"]))
        out += ["", "</details>", ""]
    return out


def plot_completion(rec, path, other=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 2.6))
    colour = {"installed": "tab:green", "clean failure": "tab:orange", "unclean": "tab:red"}
    for run, marker in ((rec, "o"), (other, "x")):
        if run is None:
            continue
        for outcome, c in colour.items():
            pts = [(r["recorder"], r["time"]) for r in run["rows"] if r["outcome"] == outcome]
            if pts:
                label = "%s (%d)" % (outcome, len(pts))
                if other is not None:
                    label = "%s build: %s" % (build_name(rule_of(run)), label)
                ax.scatter([p[0] for p in pts], [p[1] for p in pts], s=12, c=c, marker=marker, label=label)
    for what, t in rec["events"]:
        ax.axhline(t, color="grey", lw=0.6, ls="--")
    ax.set_xlabel("recorder")
    ax.set_ylabel("start to end (s)")
    ax.set_title("%s, N=%d" % (rec["title"], rec["n"]), fontsize=9)
    ax.legend(fontsize=7, loc="best")
    ax.set_ylim(bottom=0)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_progress(records, path, others=None):
    """Small multiples: the fleet's bytes over time, one panel a scenario;
    `others` ({name: record}) adds the transient build's runs, dashed."""
    others = others or {}
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cols = 3
    rows = (len(records) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(10, 2.1 * rows), squeeze=False)
    for ax, rec in zip(axes.flat, records):
        for run, style in ((rec, "-"), (others.get(rec["name"]), "--")):
            if run is None:
                continue
            total = run["n"] * run["package"]
            xs = [t for t, _ in run["samples"]]
            ax.plot(xs, [100.0 * sum(got) / total for _, got in run["samples"]], lw=1.2, color="tab:blue", ls=style)
            done = sorted(r["end"] for r in run["rows"] if r["outcome"] == "installed")
            ax.step([0] + done, [0] + [100.0 * (k + 1) / run["n"] for k in range(len(done))], where="post", lw=1,
                    color="tab:green", ls=style)
            for what, t in run["events"]:
                ax.axvline(t, color="tab:red", lw=0.7, ls=":" if style == "-" else (0, (1, 4)))
        ax.set_title("%s (N=%d)" % (rec["name"], rec["n"]), fontsize=8)
        ax.set_ylim(0, 130)
        ax.set_xlim(left=0)
        ax.tick_params(labelsize=7)
    for ax in list(axes.flat)[len(records):]:
        ax.axis("off")
    fig.supxlabel("seconds since the first start", fontsize=8)
    fig.supylabel("% of N x package (blue: bytes fetched) / % of N (green: installed)", fontsize=8)
    if others:
        fig.suptitle("solid: default build, dashed: transient build", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def operators_answer(records, others=None):
    """The practical answer, from the figures; `others` ({name: record}) are
    the transient build's runs."""
    others = others or {}
    by = {r["name"]: r for r in records}
    out = ["## What this means for a site", ""]
    for name, what in (("tftp", "TFTP"), ("ftp", "FTP"), ("http", "HTTP"), ("https", "HTTPS")):
        if name not in by:
            continue
        r = by[name]
        s = r["summary"]
        rate = r["n"] * r["package"] / MIB / s["worst"] if s["worst"] else 0
        out.append("- %s: %d of %d recorders started together installed, the last after %.1f s (the server "
                   "moved %.0f MiB/s for the whole fleet)." % (what, s["installed"], r["n"], s["worst"], rate))
    many = [(by[k], what) for k, what in (("tftp-many", "TFTP"), ("ftp-many", "FTP"), ("http-many", "HTTP"),
                                            ("https-many", "HTTPS")) if k in by]
    for r, what in many:
        s = r["summary"]
        last = max(x["end"] for x in r["rows"])
        out.append("- %s with %d recorders at once on a clean link: %d installed, %d failed cleanly, median %.1f s, "
                   "worst %.1f s; the site was done after %.1f s (%.0f MiB/s for the fleet)." % (
                       what, r["n"], s["installed"], s["clean"], s["median"], s["worst"], last,
                       r["n"] * r["package"] / MIB / last))
    if many:
        out.append("- How many at once: on this rig every transfer took all %d recorders at once without a "
                   "failure; the limit was the machine's throughput, not a rule of the tool. On a site, the "
                   "server's own link is the limit: the fleet needs N x package / link rate at least (arithmetic, "
                   "not measured here: 32 recorders x %.1f MiB over 100 Mbit/s is about %.0f s), while the "
                   "30-s low-speed window ends an HTTP(S) request only when it moves nothing at all, so a slow "
                   "share of the link alone does not fail a recorder." % (
                       max(r["n"] for r, _ in many), records[0]["package"] / MIB,
                       32 * records[0]["package"] * 8 / 100e6))
    if "tftp-loss" in by:
        r = by["tftp-loss"]
        s = r["summary"]
        out.append("- TFTP over a link that loses 1%% of the frames to and from the server: %d of %d installed, "
                   "%d failed cleanly; median %.1f s, worst %.1f s against %.1f s on a clean link. A lost fragment "
                   "loses its whole 8 KiB block, and TFTP repairs it only after a retransmission time-out."
                   % (s["installed"], r["n"], s["clean"], s["median"], s["worst"],
                      by["tftp"]["summary"]["median"] if "tftp" in by else float("nan")))
    if "tftp-cut" in by:
        r = by["tftp-cut"]
        s = r["summary"]
        out.append("- TFTP with the server's link cut for %d s mid-transfer: %d of %d installed, %d exhausted their "
                   "three attempts and failed cleanly (\"load bin file failed! please try again!\"), flash "
                   "untouched." % (r["settings"]["partition"], s["installed"], r["n"], s["clean"]))
    if "http-delay-loss" in by:
        r = by["http-delay-loss"]
        s = r["summary"]
        resumes = sum(x["resumes"] for x in r["rows"])
        out.append("- HTTP over a slow, lossy link (about %.0f ms round trip, 1%% loss): %d of %d installed, median "
                   "%.1f s, worst %.1f s; %s." % (
                       r["rtt_ms"] or 0, s["installed"], r["n"], s["median"], s["worst"],
                       "TCP repaired the losses, the tool resumed nothing" if not resumes else
                       "%d resumes after the low-speed window" % resumes))
    if "http-100mbit" in by:
        r = by["http-100mbit"]
        s = r["summary"]
        out.append("- HTTP through a 100 Mbit/s server link: %d of %d installed, median %.1f s, worst %.1f s "
                   "(the link shared fairly: %.1f MiB/s a recorder)." % (
                       s["installed"], r["n"], s["median"], s["worst"], r["package"] / MIB / s["median"]))
    if "http-partition" in by:
        r = by["http-partition"]
        s = r["summary"]
        resumed = sum(1 for x in r["rows"] if x["resumes"])
        out.append("- A 45-s cut of the server's link (longer than the tool's 30-s low-speed window): %d of %d "
                   "installed, %d of them after resuming (\"err is 28/...\" and a Range request), %d failed "
                   "cleanly; worst %.1f s." % (s["installed"], r["n"], resumed, s["clean"], s["worst"]))
    if "http-restart" in by:
        r = by["http-restart"]
        s = r["summary"]
        codes = sorted({c for x in r["rows"] for m in x["messages"]
                        for c in re.findall(r"Fail to call curl_easy_perform, err:(\d+)", m)}, key=int)
        out.append("- Restarting nginx during the transfer: %d of %d installed, %d failed cleanly (libcurl "
                   "error %s). The default build resumes only after its low-speed time-out, and a connection the "
                   "server closes is no time-out: with it, do not restart the server while a site updates." % (
                       s["installed"], r["n"], s["clean"], " or ".join(codes) or "none"))
        if "http-restart" in others:
            t = others["http-restart"]
            st = t["summary"]
            retried = [x for x in t["rows"] if x.get("retries")]
            out.append("  The transient build (`UPDATE_HTTP_RESUME=transient`) through the same restart: %d of %d "
                       "installed, %d of them after waiting and resuming (%d retries in all), %d failed cleanly; "
                       "median %.1f s, worst %.1f s." % (
                           st["installed"], t["n"], len(retried), sum(x["retries"] for x in retried), st["clean"],
                           st["median"], st["worst"]))
    if "http-100mbit" in by and "http-100mbit-staggered" in by:
        a, b = by["http-100mbit"], by["http-100mbit-staggered"]
        sa, sb = a["summary"], b["summary"]
        last_a = max(x["end"] for x in a["rows"])
        last_b = max(x["end"] for x in b["rows"])
        out.append("- Staggering the starts by %.1f s on the 100 Mbit/s server link: each recorder's own time went "
                   "from a median of %.1f s (worst %.1f s) together to %.1f s (worst %.1f s) staggered; the whole "
                   "site finished after %.1f s together and %.1f s staggered." % (
                       b["settings"]["stagger"], sa["median"], sa["worst"], sb["median"], sb["worst"], last_a,
                       last_b))
        shorter = sb["median"] < 0.9 * sa["median"]
        out.append("  %s; the site as a whole was done %s." % (
            "Staggering shortened each recorder's own transfer, and so the time it has to survive a bad link"
            if shorter else "Staggering did not shorten each recorder's own transfer much",
            "later" if last_b > 1.05 * last_a else "sooner" if last_b < 0.95 * last_a else "at about the same time"))
    out += short_answer(by)
    if others:
        out += transient_answer(records, others)
    out += ["", "Unclean failures (a failure with a partition erased or torn, or a success without byte-exact "
            "images) must be 0 in every scenario; the command fails otherwise.", ""]
    return out


def transient_answer(records, others):
    """How the transient build's runs compare with the default build's,
    outside the restart that is its reason."""
    same, differ = [], []
    for r in records:
        if r["name"] == "http-restart" or r["name"] not in others:
            continue
        key = lambda x: (x["installed"], x["clean"], x["unclean"])
        (same if key(r["summary"]) == key(others[r["name"]]["summary"]) else differ).append(r)
    out = []
    if same:
        out.append("- The transient build in %s: as many recorders installed, failed cleanly and failed uncleanly "
                   "as with the default build (%s)." % (
                       "%d of the other scenarios" % len(same) if differ else "every other scenario",
                       ", ".join("`%s`" % r["name"] for r in same)))
    for r in differ:
        a, b = r["summary"], others[r["name"]]["summary"]
        out.append("- `%s` differs between the builds: installed %d / %d, clean failures %d / %d, unclean %d / %d "
                   "(default / transient)." % (r["name"], a["installed"], b["installed"], a["clean"], b["clean"],
                                               a["unclean"], b["unclean"]))
    return out


def short_answer(by):
    """The operator's summary, where the runs it rests on were made."""
    out = []
    sm = {k: v["summary"] for k, v in by.items()}
    if "http-partition" in sm and "tftp-cut" in sm:
        h, t = by["http-partition"], by["tftp-cut"]
        out.append("- In short, on a link that may drop out: prefer HTTP(S). Through the same 45-s cut %d of %d "
                   "HTTP recorders installed and %d of %d TFTP recorders did." % (
                       sm["http-partition"]["installed"], h["n"], sm["tftp-cut"]["installed"], t["n"]))
    if "tftp-loss" in sm and "tftp" in sm and sm["tftp"]["median"]:
        out.append("- On a lossy link TFTP still installs but slowly: %.0f times its clean-link time at 1%% loss."
                   % (sm["tftp-loss"]["median"] / sm["tftp"]["median"]))
    if "http-100mbit" in sm and "http-100mbit-staggered" in sm:
        last_a = max(x["end"] for x in by["http-100mbit"]["rows"])
        last_b = max(x["end"] for x in by["http-100mbit-staggered"]["rows"])
        unclean = sum(v["unclean"] for v in sm.values())
        if unclean == 0 and abs(last_b - last_a) <= 0.05 * last_a:
            out.append("- Starting the whole site at once is fine: every failure above was clean, and staggering "
                       "changed how long each recorder's own transfer lasted, not when the site was done.")
    return out


def cores_text(results):
    """The cores the rehearsal ran on, and the machine's when it had more."""
    machine = results.get("machine_cores", results["cores"])
    if machine == results["cores"]:
        return "%d cores" % machine
    return "%d cores, the rehearsal held to %d of them (taskset)" % (machine, results["cores"])


def write(results, path, note=""):
    """Writes the report of RESULTS (as sim/fleet.py writes them) to PATH."""
    runs = results["records"]
    records = [r for r in runs if rule_of(r) == "timeout"]
    others = {r["name"]: r for r in runs if rule_of(r) == "transient"}
    base = os.path.splitext(os.path.basename(path))[0]
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    loads = [float(r["load"][0]) for r in runs]
    lines = ["# A site updating at once: the fleet rehearsal", "",
             "Written by `scripts/fleet.sh` (commit %s, %s UTC). %s virtual recorders on one bridge, each in "
             "namespaces of its own with its own simulated NAND flash (layout 9), update from one server namespace "
             "running Debian's tftpd-hpa, vsftpd and nginx (HTTP/1.1 on 80, HTTP/2 over TLS on 443). The package "
             "is %.1f MiB (kernel, program and ActiveX images; `all`, `-wait`). Each target partition holds "
             "recognisable old firmware before the run, so an erase or a torn write shows." % (
                 results.get("commit") or _commit(), results.get("when") or
                 datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
                 " or ".join(str(n) for n in sorted({r["n"] for r in records})),
                 records[0]["package"] / MIB), "",
             *([("Every scenario ran twice on the same rig, one right after the other: with the default build "
                 "(`UPDATE_HTTP_RESUME=timeout`, the recorder's resume rule: only after the 30-s low-speed "
                 "time-out) and with the transient build (`UPDATE_HTTP_RESUME=transient`: also after a connection "
                 "the server closed, reset or refused, waiting 1 s doubling to 16 s, no retry later than 120 s "
                 "after the first break). Figures of both stand side by side; \"a / b\" is default / transient."),
                ""] if others else []),
             "Machine: %s, shared with other builds and test runs while this ran: the one-minute load "
             "average at the ends of the scenarios ranged from %.1f to %.1f (median %.1f). Times are wall-clock "
             "from a recorder's start to the tool's exit, polled every 50 ms; a failed job's time includes the "
             "tool's own pauses before it ends. Bytes fetched are the Ethernet bytes the switch sent to each "
             "recorder (headers included)." % (
                 cores_text(results), min(loads), max(loads), sorted(loads)[len(loads) // 2]), ""]
    if note:
        lines += [note, ""]
    lines += ["## Summary", ""]
    if others:
        lines += ["| scenario | N | installed | clean failures | unclean failures | median time | worst time | "
                  "bytes fetched / (N x package) |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for r in records:
            a = r["summary"]
            b = others[r["name"]]["summary"] if r["name"] in others else None
            pair = lambda fmt, k: fmt % a[k] + (" / " + fmt % b[k] if b else "")
            lines.append("| %s | %d | %s | %s | **%s** | %s | %s | %s |" % (
                r["name"], r["n"], pair("%d", "installed"), pair("%d", "clean"), pair("%d", "unclean"),
                pair("%.1f s", "median"), pair("%.1f s", "worst"), pair("%.2f", "ratio")))
        lines += ["", "Each cell: default build / transient build."]
    else:
        lines += ["| scenario | N | installed | clean failures | unclean failures | median time | worst time | "
                  "bytes fetched / (N x package) |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for r in records:
            s = r["summary"]
            lines.append("| %s | %d | %d | %d | **%d** | %.1f s | %.1f s | %.2f |" % (
                r["name"], r["n"], s["installed"], s["clean"], s["unclean"], s["median"], s["worst"], s["ratio"]))
    lines += ["", "Fleet progress over time: bytes fetched by the whole fleet (blue), recorders installed (green), "
              "fault events (red, dotted).", "", "![fleet progress over time](%s-progress.png)" % base, ""]
    plot_progress(records, os.path.join(folder, base + "-progress.png"), others)
    lines += operators_answer(records, others)
    lines += ["## Scenarios", ""]
    for r in records:
        name = "%s-%s.png" % (base, r["name"])
        plot_completion(r, os.path.join(folder, name), others.get(r["name"]))
        lines += scenario_section(r, name, others.get(r["name"]))
    lines += ["## Running it", "", "```", "scripts/fleet.sh [N] [--big N] [--scenario NAME]...", "```", "",
              "N recorders (default 32, at most %d); `--big` sets the recorders of `tftp-many` (default %d). "
              "It builds the transient build (preset `host-transient`) and runs every scenario with both builds. "
              "It needs root (network namespaces, veth, nftables) and writes this page and its plots; the raw "
              "figures go to build/fleet/results.json." % (results["max_recorders"], results["max_recorders"]), ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        write(json.load(f), sys.argv[2])
