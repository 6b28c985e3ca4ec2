import sys
import time


def run(n):
    v = {"i": 0}
    while v["i"] < n:
        v["i"] = v["i"] + 1
    return v["i"]


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
