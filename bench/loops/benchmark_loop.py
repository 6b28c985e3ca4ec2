import sys
import time


def run(n):
    v = {"index": 1, "var": 0}
    while v["index"] <= n:
        v["var"] = v["var"] + 1
        v["index"] = v["index"] + 1
    return v["var"]


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
