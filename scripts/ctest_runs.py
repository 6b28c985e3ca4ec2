"""Runs ctest on a configured preset and reads what each test did from its JUnit report.

Shared by scripts/run-ctest (the test run of scripts/test and .ci/run) and scripts/stress-tests.
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A ctest progress line: "  12/345 Test  #67: name ....   Passed    1.23 sec".
PROGRESS = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (\S+)")


def default_jobs():
    """Two tests per core, at most 16.

    Most integration and end-to-end time is spent waiting (on peers, servers, timers, flights in
    real time), so one per core leaves the cores idle. On 2 cores the whole debug suite took 575 s
    at -j2 and 346 s at -j4; -j6 gained little more. At most 16 at once: a sanitizer agent and its
    test program take some 400 MB.
    """
    return min(2 * usable_cores(), 16)


def usable_cores():
    """The cores this process may run on (as nproc counts them: a taskset limits them), not all
    the machine's."""
    return len(os.sched_getaffinity(0)) or 1


def has_jobs(args):
    return any(a in ("-j", "--parallel") or a.startswith(("-j", "--parallel=")) for a in args)


def run(preset, args, junit, out=None, progress=None):
    """Runs `ctest --preset PRESET ARGS` from the checkout and writes its JUnit report to `junit`.

    ctest's output goes to `out` (a file) when given, else to this process's standard output;
    `progress(done, total, name)` is called for every test that ends. Returns ctest's exit code.
    """
    os.makedirs(os.path.dirname(junit), exist_ok=True)
    if os.path.exists(junit):
        os.remove(junit)
    cmd = ["ctest", "--preset", preset, *args, "--output-junit", junit]
    with subprocess.Popen(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", bufsize=1) as proc:
        for line in proc.stdout:
            (out or sys.stdout).write(line)
            if out is None:
                sys.stdout.flush()
            m = PROGRESS.match(line)
            if m and progress:
                progress(int(m.group(1)), int(m.group(2)), m.group(3))
    return proc.returncode


def results(junit):
    """{test name: (passed, output)} from a JUnit report; empty when ctest wrote none."""
    if not os.path.exists(junit):
        return {}
    out = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = case.get("status", "")
        # "run" is a pass and "fail" a failure or a timeout; "notrun" is a test that skipped itself
        # (its skip message starts with SKIP_), a disabled one, or one that could not start;
        # "disabled" is a disabled test (a gtest DISABLED_ case that another test starts as a child
        # process), which ctest writes without a skip message.
        skipped = case.find("skipped")
        why = skipped.get("message", "") if skipped is not None else ""
        passed = status in ("run", "disabled") or (status == "notrun" and (why.startswith("SKIP_") or why == "Disabled"))
        text = case.findtext("system-out") or ""
        out[case.get("name")] = (passed, text)
    return out


def failed(junit):
    return [name for name, (passed, _) in results(junit).items() if not passed]
