import math
import sys
import time


def run(n):
    s = 0
    m = int(math.sqrt(float(2 * n)))
    for i in range(1, m + 1):
        for j in range(1, i):
            s = s + j
    return s


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
