# The session-start-bytes verb: what a Claude session loads before its first turn.
jiv_area(
  DEPS base/std_streams base/text drivers/claude os/env os/safe_read)
