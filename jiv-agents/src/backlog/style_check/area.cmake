# The prose style check that agent-written text passes: the masking of what is
# not prose, the eight rules and the human report. Node creation gates its
# encounter votes through it.
jiv_area(
  DEPS base/json_text base/regex base/result base/text os/atomic_file os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
