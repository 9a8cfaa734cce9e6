# The task context binding of an attempt at a node (its record, canonical form,
# digest, validation and stage machine) and the six task-context doors that
# prepare, show, advance, deliver, revalidate and gate it.
jiv_area(
  DEPS base/digest base/json_text base/result base/std_streams base/text os/atomic_file os/env os/fd os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
