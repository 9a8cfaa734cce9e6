# Operator questions: the questions index read back as open rows, the per-key
# lock of the steps that read the index and then write to it, question intake
# with its verb, and question clearing with the decisions it records.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text home/paths journal/event_store needs/escalation os/entropy os/file_lock os/safe_read plans/decision_trace plans/law_match spawn/gate
  LIBS nlohmann_json::nlohmann_json
  # Clearing records answers as decisions in the graph store, asks who the
  # caller is and checks an answer's evidence.
  DEPS claims/store gates/ruling_evidence graph/api graph/db graph/store graph/tables merge/authority registry/identity registry/self store/store_conn teams/territory
  LIBS fmt::fmt
  # A cleared question's answer is a decision text, cut as every decision's is;
  # an operator's hold on a pull request recorded here disarms its auto-merge.
  DEPS merge/admission needs/decide)
