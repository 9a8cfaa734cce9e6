# Acceptance evidence: the probe runner a close asks about a plan's declared
# probes. Not built into this jiv-agents yet: it answers that it cannot run.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
