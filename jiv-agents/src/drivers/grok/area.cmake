# The Grok harness driver (so far Grok's own session store).
jiv_area(
  DEPS base/result home/paths os/env)
