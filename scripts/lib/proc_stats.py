"""What a process has used, from /proc, for the benchmark scripts."""

import os


def cpu_seconds(pid):
    """User and system processor time of the process and its threads, in seconds."""
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sleeps(pid):
    """Voluntary context switches of the process's threads, summed: each is a thread that went to
    sleep and will cost a wake-up."""
    total = 0
    task = "/proc/{}/task".format(pid)
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "status")) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total
