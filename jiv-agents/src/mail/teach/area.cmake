# The mail-teach verb: the one-line lesson about delivered mail headers, once per
# session and once more after each newer compaction boundary.
jiv_area(
  DEPS base/json_text base/std_streams base/text home/paths os/atomic_file os/safe_read registry/identity registry/self registry/state session/compaction
  DEPS base/time_text
  LIBS nlohmann_json::nlohmann_json)
