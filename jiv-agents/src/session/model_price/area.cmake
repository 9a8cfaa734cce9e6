# The token prices of a model, read from the model catalog cache and kept parsed
# in one process-wide slot while the file stays the same; each swept session's
# running cost folded from its transcript and the metrics the agent list serves.
jiv_area(
  DEPS base/json_text base/text base/time_text history/model_catalog os/safe_read registry/row session/compaction session/truth
  LIBS nlohmann_json::nlohmann_json)
