import sys
import time


def run(n):
    arr = []
    for i in range(1, n + 1):
        arr.append(i)
    total = 0
    for e in arr:
        total = total + e
    return total


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
