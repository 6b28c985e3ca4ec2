import math
import sys
import time


def run(n):
    x = 0.0
    for i in range(1, n + 1):
        f = float(i)
        x = x + math.sqrt(f) * math.sin(f)
    return x


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
