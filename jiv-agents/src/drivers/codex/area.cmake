# The Codex harness driver (so far Codex's own session store and its permission posture).
jiv_area(
  DEPS base/result base/text harness/capabilities os/env)
