import sys
import time


def run(n):
    s = 0
    for i in range(1, n + 1):
        if i % 3 == 0:
            s = s + i * i
        else:
            s = s - i
    return s


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
