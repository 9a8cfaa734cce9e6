# The scratch verbs: the state root they and the cutover work in, the shape
# rules of throw-away scripts and the walk of the evals jobs that finds them,
# the evidence (fingerprints, repository copies, the remedy table, the idea's
# details and receipt, the journal), the sweep that files or folds ideas and
# the read-only report.
jiv_area(
  DEPS base/digest base/json_text base/regex base/result base/text base/time_text client/rpc evidence/scrape graph/store home/paths journal/event_store journal/events os/bounded_cmd os/env os/safe_read
  LIBS PkgConfig::TOMLPP fmt::fmt nlohmann_json::nlohmann_json)
