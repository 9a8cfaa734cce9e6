# Bounded child commands: deadline, output caps, input feeding; the search of
# PATH and the lookup of the programs that ship beside this one.
jiv_area(
  DEPS base/result os/bounded_spawn os/census os/env)
