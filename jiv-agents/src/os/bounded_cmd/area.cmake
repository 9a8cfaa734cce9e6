# Bounded child commands: deadline, output caps, input feeding.
jiv_area(
  DEPS base/result os/bounded_spawn os/env)
