# The model catalog's state directory and its cache staleness check.
jiv_area(
  DEPS os/env)
