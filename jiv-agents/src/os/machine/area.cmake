# Machine readings: free memory, swap, swap-in counter, load and cores, read from
# /proc (a test can point the reader at another root with JIV_PROC_ROOT).
jiv_area(
  DEPS base/text os/env os/safe_read)
