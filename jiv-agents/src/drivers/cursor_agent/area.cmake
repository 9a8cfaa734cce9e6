# The cursor-agent harness: the worker servers its process starts below itself,
# captured through the process tree by start time and ended with SIGTERM.
jiv_area(
  DEPS base/result os/census os/process_proof
  LIBS fmt::fmt)
