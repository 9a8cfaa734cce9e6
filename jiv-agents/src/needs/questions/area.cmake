# Operator questions: the questions index read back as open rows, the per-key
# lock of the steps that read the index and then write to it, and question
# intake with its verb.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text home/paths journal/event_store needs/escalation os/entropy os/file_lock os/safe_read plans/decision_trace plans/law_match spawn/gate
  LIBS nlohmann_json::nlohmann_json)
