# The web board's attention side, so far only where the operator's question
# journal lies, which the backlog search reads for its has:question flag.
jiv_area(
  DEPS os/env)
