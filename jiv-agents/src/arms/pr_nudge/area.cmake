# The PR nudge ladder: sessions the GC sweep keeps for an open PR or for dead
# open work pushed back to work one rung at a time (mail, resume, then one
# fleet task for the operator), each step journaled, each session's place kept
# in a small file under `pr-nudge`.
jiv_area(
  DEPS base/json_text base/text drivers/claude feed/fleet_task home/paths journal/events mail/inject
  DEPS pr_watch/canonical_check pr_watch/nudge spawn/gate
  LIBS nlohmann_json::nlohmann_json
  # The tests read the journal and the questions journal back.
  DEPS journal/event_store)
