# The verify-evidence verb: three yes-or-no questions for scripts, answered by
# the exit status (a covering verification receipt, a session's child promise,
# a non-claude dispatched agent).
jiv_area(
  DEPS base/result base/text gates/receipt home/paths journal/event_store os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
