# Machine readings: free memory, swap, swap-in counter, load and cores, read from
# /proc (tests point the readers at a made-up tree through testing/proc_root.h).
jiv_area(
  DEPS base/text os/census os/safe_read)
