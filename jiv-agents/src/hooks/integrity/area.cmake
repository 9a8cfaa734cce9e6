# The edit integrity check: files an agent has just written, compared with their
# committed or saved baseline.
jiv_area(
  DEPS base/json_text base/regex base/result base/text config/agents_config home/paths os/bounded_cmd os/safe_read
  LIBS fmt::fmt yaml-cpp)
