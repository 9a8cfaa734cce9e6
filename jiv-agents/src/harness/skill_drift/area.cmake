# Skill drift of the calling session: the skill bodies carried across its last
# compaction that it has not loaded again, compared with their files on disk,
# and the lead check-in's lines for them.
jiv_area(
  DEPS base/json_text base/text checkin/records os/safe_read
  LIBS nlohmann_json::nlohmann_json)
