# The Codex harness driver (so far Codex's own session store).
jiv_area(
  DEPS base/text os/env)
