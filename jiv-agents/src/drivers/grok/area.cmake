# The Grok harness driver: Grok's own session store, and the one-shot headless
# run whose command line the harness capability contract declares.
jiv_area(
  DEPS base/result home/paths os/env
  DEPS base/text claims/store drivers/agy drivers/claude drivers/codex drivers/run_frame harness/capabilities
  DEPS journal/event_store os/bounded_cmd registry/identity registry/state
  LIBS fmt::fmt Threads::Threads)
