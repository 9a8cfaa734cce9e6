# Operator questions: the questions index read back as open rows, the per-key
# lock of the steps that read the index and then write to it, and question intake.
jiv_area(
  DEPS base/digest base/json_text base/result base/text journal/event_store os/file_lock
  LIBS nlohmann_json::nlohmann_json)
