#!/usr/bin/env python3
"""Runs the side-by-side benchmarks and prints the performance table.

Usage: report.py BUILD_DIR

Runs BUILD_DIR/bench/pelkusb_perf_bench once (each benchmark three times,
the median kept), times `pelkusb --sim mem read` of 16 MiB to a file
against dd of the same bytes, and prints one Markdown table with each
target and whether this run meets it. Timing never fails the run: the exit
status is non-zero only when something could not be run at all.
"""
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

SIXTEEN_MIB = 16 << 20


def run_benchmarks(build):
    program = os.path.join(build, "bench", "pelkusb_perf_bench")
    out = subprocess.run(
        [program, "--benchmark_format=json", "--benchmark_min_time=0.1",
         "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            raise SystemExit("benchmark %s failed: %s" % (b["run_name"], b.get("error_message")))
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        results[b["run_name"]] = (b["real_time"] * unit, b.get("commands"), b.get("x_memcpy"),
                                  b.get("library_s"), b.get("calls_per_s"), b.get("cpu_ns_per_call"))
    return results


def median_wall(command, runs=7):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def tool_against_dd(build):
    tool = os.path.join(build, "tools", "pelkusb", "pelkusb")
    with tempfile.TemporaryDirectory(prefix="pelkusb-bench-") as folder:
        source = os.path.join(folder, "source.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(SIXTEEN_MIB))
        target = os.path.join(folder, "out.bin")
        dd = median_wall(["dd", "if=" + source, "of=" + target, "bs=64K", "count=256", "status=none"])
        # The tool makes its output file durable before it names it (written
        # whole or not at all): dd with the same flush, for comparison.
        dd_sync = median_wall(["dd", "if=" + source, "of=" + target, "bs=64K", "count=256", "status=none",
                               "conv=fsync"])
        env_clean = {k: v for k, v in os.environ.items()
                     if k not in ("PELKUSB_SIM", "PELKUSB_TRACE", "PELKUSB_WIRELOG")}
        os.environ.clear()
        os.environ.update(env_clean)
        drive = median_wall([tool, "--sim", "mem", "read", "E:", "0", "16M", "-o", target])
        scanner = median_wall([tool, "--sim", "mem", "read", "scan:0", "0", "16M", "-o", target])
        # The same bytes thrown away: dd reads them from the page cache.
        dd_null = median_wall(["dd", "if=" + source, "of=/dev/null", "bs=64K", "count=256", "status=none"])
        null = [median_wall([tool, "--sim", "mem", "read", device, "0", "16M", "-o", "/dev/null"])
                for device in ("E:", "scan:0")]
        listed = median_wall([tool, "--sim", "list"], runs=21)
        # A process start that does nothing, for what the start itself costs.
        true = median_wall(["true"], runs=21)
    return dict(dd=dd, dd_sync=dd_sync, drive=drive, scanner=scanner, dd_null=dd_null, null=null,
                listed=listed, true=true)


def arrival_delays(build):
    """The time from a simulated device's arrival (or departure) to the
    monitor's line, in ms, per road: (arrivals, departures), each a list.
    Times of the world's clock count from the moment the tool loads the
    file, which its first enumeration does: the line of drive Z, there from
    the start, is that moment (to within one enumeration)."""
    tool = os.path.join(build, "tools", "pelkusb", "pelkusb")
    drives = [{"letter": "Z"}]
    scanners = []
    expected = {}
    for i in range(6):
        # Phases spread over the polling period.
        appears, leaves = 300 + i * 217, 1800 + i * 173
        drives.append({"letter": "EFGHIJ"[i], "memory_size": 4096, "appears_ms": appears, "leaves_ms": leaves})
        scanners.append({"index": i, "vendor_id": "0x1234", "product_id": "0x5670", "memory_size": 4096,
                         "appears_ms": appears + 31, "leaves_ms": leaves + 47})
        expected[("EFGHIJ"[i] + ":", "arrived")] = appears
        expected[("EFGHIJ"[i] + ":", "left")] = leaves
        expected[("scan:%d" % i, "arrived")] = appears + 31
        expected[("scan:%d" % i, "left")] = leaves + 47
    with tempfile.TemporaryDirectory(prefix="pelkusb-bench-") as folder:
        world = os.path.join(folder, "world.json")
        with open(world, "w") as f:
            json.dump({"drives": drives, "scanners": scanners}, f)
        monitor = subprocess.Popen([tool, "--sim", world, "monitor", "--json"], stdout=subprocess.PIPE, text=True)
        events = []
        try:
            for line in monitor.stdout:
                events.append(json.loads(line))
                if len(events) == 1 + len(expected):
                    break
        finally:
            monitor.terminate()
            monitor.wait()

    def ms(event):
        stamp = datetime.datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
        return stamp.timestamp() * 1000

    start = ms(events[0])
    delays = {"drive": ([], []), "still-image": ([], [])}
    for event in events[1:]:
        late = ms(event) - start - expected[(event["id"], event["event"])]
        delays[event["kind"]][0 if event["event"] == "arrived" else 1].append(late)
    return delays


def machine():
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d logical CPUs, %s %s" % (cpu, os.cpu_count() or 0, platform.system(), platform.release())


def load():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    load_before = load()
    r = run_benchmarks(build)
    tools = tool_against_dd(build)
    dd, dd_sync, tool_drive, tool_scanner = tools["dd"], tools["dd_sync"], tools["drive"], tools["scanner"]

    def t(name):
        return r[name][0]

    memcpy = t("BM_Memcpy16M")
    rows = []

    def verdict(value, target, higher_is_better):
        if target is None:
            return ""
        ok = value >= target if higher_is_better else value <= target
        return "met" if ok else "missed by %.0f %%" % (abs(value - target) / target * 100)

    def row(measure, drive, scanner, fmt, target=None, higher=True, applies=(True, True)):
        cells = [fmt % drive if drive is not None else "", fmt % scanner if scanner is not None else ""]
        marks = []
        for value, on in zip((drive, scanner), applies):
            if on and value is not None and target is not None:
                marks.append(verdict(value, target, higher))
        goal = ""
        if target is not None:
            goal = ("≥ " if higher else "≤ ") + (fmt % target)
            goal += ": " + ", ".join(marks)
        rows.append((measure, cells[0], cells[1], goal))

    def x_memcpy(name):
        return r[name][2]

    def library(name):
        return r[name][3]

    for kind, name, target in (("MemoryRead", "BM_Read16M", 0.95), ("MemoryWrite", "BM_Write16M", 0.90)):
        for aligned, label in ((1, "aligned"), (0, "unaligned")):
            values = [x_memcpy("%s/road:%d/aligned:%d" % (name, road, aligned)) for road in (0, 1)]
            row("%s 16 MiB %s, × memcpy (64 KiB pieces)" % (kind, label), values[0], values[1], "%.2f", target)
    calls = (("ConnectIsAvailable", 0), ("MemoryRead 4 bytes", 1), ("VenderCmd_SetData 1 byte", 2))
    for label, call in calls:
        shipped = [t("BM_SmallCall/call:%d/road:%d/zero:0" % (call, road)) * 1e9 for road in (0, 1)]
        row("%s, simulated devices, ns per call" % label, shipped[0], shipped[1], "%.0f")
    for label, call in calls:
        zero = [r["BM_SmallCall/call:%d/road:%d/zero:1" % (call, road)] for road in (0, 1)]
        per = [z[0] * 1e9 / (z[1] or 1) for z in zero]
        if call == 2:
            row("%s, zero-cost device, ns per command (%d commands)" % (label, zero[0][1] or 0),
                per[0], per[1], "%.0f")
        else:
            rows.append(("%s, zero-cost device, ns per command" % label, "%.0f" % per[0], "%.0f" % per[1],
                         "≤ 30 / ≤ 60: %s, %s" % (verdict(per[0], 30, False), verdict(per[1], 60, False))))
    # Small still-image command on the shipped simulated devices.
    small = [t("BM_SmallCall/call:1/road:%d/zero:0" % road) * 1e9 for road in (0, 1)]
    row("MemoryRead 4 bytes, simulated devices, ns per call (target on the still-image road)", small[0], small[1],
        "%.0f", 300, False, applies=(False, True))
    traced = [t("BM_SmallCallTraceFile/road:%d" % road) * 1e6 for road in (0, 1)]
    row("MemoryRead 4 bytes, simulated devices, trace to a file, µs per call", traced[0], traced[1], "%.2f", 3.0,
        False, applies=(False, True))
    # Small commands on 1 to 8 threads, each on a drive of its own.
    # Beside the wall-time rate, the processor time of a call on its own
    # thread: on a machine with a free core for each thread, n threads give
    # n × (one thread's time / their time) the calls, whatever else runs.
    for device, label, goal in ((1, "zero-cost device", 6.0), (0, "simulated devices", 4.0)):
        runs = {n: r["BM_ThreadsIdentify/threads:%d/zero:%d/manual_time" % (n, device)] for n in (1, 2, 4, 8)}
        for n in (1, 2, 4, 8):
            rate, cpu = runs[n][4], runs[n][5]
            speedup = rate / runs[1][4]
            free = n * runs[1][5] / cpu
            goal_text = ""
            if n == 8:
                goal_text = "≥ %.1f × one thread: wall %s; on free cores %s" % (
                    goal, verdict(speedup, goal, True), verdict(free, goal, True))
            rows.append(("ConnectIsAvailable on %d thread%s (own drives), %s: M calls/s (× one thread); "
                         "ns of processor a call (× one thread on free cores)" % (n, "" if n == 1 else "s", label),
                         "%.1f (%.2f ×); %.0f (%.2f ×)" % (rate / 1e6, speedup, cpu, free), "", goal_text))
    enum = t("BM_EnumerateNoDevice") * 1e6
    rows.append(("Enumeration with no device, µs", "%.1f" % enum, "", "≤ 50: " + verdict(enum, 50, False)))
    # Each against memcpy in its own run, so that load on the machine between
    # the two runs cancels out.
    trace = [x_memcpy("BM_Read16MTraceFile/road:%d/aligned:1" % road) / x_memcpy("BM_Read16M/road:%d/aligned:1" % road)
             for road in (0, 1)]
    row("MemoryRead 16 MiB, trace to a file, speed × trace off", trace[0], trace[1], "%.2f", 0.8)
    wire = [x_memcpy("BM_Read16M/road:%d/aligned:1" % road) / x_memcpy("BM_Read16MWireLog/road:%d/aligned:1" % road)
            for road in (0, 1)]
    row("MemoryRead 16 MiB, wire log on, × off", wire[0], wire[1], "%.2f")
    # What a capture costs per command, against what the wire log costs:
    # the identify call's time with each on, less its time with both off.
    logged = {log: [t("BM_IdentifyLogged/log:%d/road:%d" % (log, road)) * 1e9 for road in (0, 1)]
              for log in (0, 1, 2)}
    wire_cost = [logged[1][i] - logged[0][i] for i in (0, 1)]
    capture_cost = [logged[2][i] - logged[0][i] for i in (0, 1)]
    row("Identify, simulated devices, ns added per command by the wire log", wire_cost[0], wire_cost[1], "%.0f")
    rows.append(("Identify, simulated devices, ns added per command by a capture (PELKUSB_PCAP)",
                 "%.0f" % capture_cost[0], "%.0f" % capture_cost[1],
                 "≤ the wire log's: %s, %s" % tuple("met" if capture_cost[i] <= wire_cost[i] else
                                                    "missed by %.0f %%" % ((capture_cost[i] - wire_cost[i]) /
                                                                           max(wire_cost[i], 1) * 100)
                                                    for i in (0, 1))))
    delays = arrival_delays(build)
    for which, label in ((0, "arrival"), (1, "departure")):
        worst = [max(delays[kind][which]) for kind in ("drive", "still-image")]
        rows.append(("pelkusb monitor, simulated devices (looks every 100 ms): from a device's %s to its line, "
                     "ms, median / worst of 6" % label,
                     "%.0f / %.0f" % (statistics.median(delays["drive"][which]), worst[0]),
                     "%.0f / %.0f" % (statistics.median(delays["still-image"][which]), worst[1]),
                     "≤ 200: " + ", ".join(verdict(w, 200, False) for w in worst)))
    row("pelkusb --sim mem read 16 MiB -o FILE, × dd", tool_drive / dd, tool_scanner / dd, "%.2f")
    row("pelkusb --sim mem read 16 MiB -o FILE, × dd conv=fsync", tool_drive / dd_sync, tool_scanner / dd_sync,
        "%.2f", 1.2, False)
    row("pelkusb --sim mem read 16 MiB -o /dev/null, × dd to /dev/null", tools["null"][0] / tools["dd_null"],
        tools["null"][1] / tools["dd_null"], "%.2f", 1.3, False)
    rows.append(("pelkusb --sim list, ms wall (a process that does nothing: %.1f ms)" % (tools["true"] * 1e3),
                 "%.1f" % (tools["listed"] * 1e3), "", "≤ 2.5: " + verdict(tools["listed"] * 1e3, 2.5, False)))

    print("Machine: %s; load average before the run %s, after it %s" % (machine(), load_before, load()))
    print("memcpy of 16 MiB in 64 KiB pieces: %.0f µs; MemoryRead of 16 MiB: %.0f µs (drive), %.0f µs "
          "(still-image); dd of 16 MiB: %.1f ms (%.1f ms with conv=fsync); pelkusb mem read: %.1f ms (drive), "
          "%.1f ms (still-image)" % (memcpy * 1e6, library("BM_Read16M/road:0/aligned:1") * 1e6,
                                     library("BM_Read16M/road:1/aligned:1") * 1e6, dd * 1e3, dd_sync * 1e3,
                                     tool_drive * 1e3, tool_scanner * 1e3))
    print()
    print("| Measure | Drive (pass-through) | Still-image (bulk-only) | Target: this run |")
    print("|---|---|---|---|")
    for measure, drive, scanner, goal in rows:
        print("| %s | %s | %s | %s |" % (measure, drive, scanner, goal))


if __name__ == "__main__":
    main()
