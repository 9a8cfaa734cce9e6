# Owner-only modes for the state root's directories, stores and state files.
jiv_area(
  DEPS os/fd os/env)
