# The token prices of a model, read from the model catalog cache and kept parsed
# in one process-wide slot while the file stays the same.
jiv_area(
  DEPS base/json_text base/text history/model_catalog os/safe_read
  LIBS nlohmann_json::nlohmann_json)
