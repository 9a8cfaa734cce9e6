# The state root the cutover and the scratch verbs work in, derived from the
# agents home or the user's home.
jiv_area(
  DEPS os/env)
