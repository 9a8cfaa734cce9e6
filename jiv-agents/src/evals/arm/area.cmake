# The scheduled evals arm; for now only the path of the running program, which
# a verb that re-executes itself in the background starts.
jiv_area(
  DEPS os/census)
