# The process environment: the one place that reads environment variables.
# A switch is refused in a process that descends from an agent, which the
# census's view of the ancestors tells.
jiv_area(
  DEPS os/census)
