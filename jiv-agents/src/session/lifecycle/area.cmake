# The session lifecycle: target-state manifests and the identity they record.
jiv_area(
  DEPS base/result base/text os/bounded_cmd os/safe_read)
