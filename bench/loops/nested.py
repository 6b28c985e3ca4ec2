import sys
import time


def run(n):
    v = {"count": 0}
    for i in range(1, n // 100 + 1):
        for j in range(1, 101):
            v["count"] = v["count"] + 1
    return v["count"]


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
