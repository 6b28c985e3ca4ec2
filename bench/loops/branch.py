import sys
import time


def run(n):
    v = {"a": 0, "b": 0}
    for i in range(1, n + 1):
        if i % 3 == 0:
            v["a"] = v["a"] + 1
        else:
            v["b"] = v["b"] + 1
    return v["a"]


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
