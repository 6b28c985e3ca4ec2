import sys
import time


def f(p):
    acc = 0
    for k in range(1, p % 8 + 2):
        acc = acc + k
    return acc


def run(n):
    s = 0
    for i in range(1, n + 1):
        s = s + f(i)
    return s


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
