import sys
import time


def run(n):
    arr = list(range(100))
    v = {"sum": 0}
    for r in range(1, n // 100 + 1):
        for e in arr:
            v["sum"] = v["sum"] + e
    return v["sum"]


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
