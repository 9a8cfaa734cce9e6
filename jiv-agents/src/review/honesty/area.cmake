# The honesty sweep: its populations (the harness capability table, the lead
# manifests of the current repository and rows documents, as rows of canonical
# field texts), the five audit passes with their source scans, and the verb.
jiv_area(
  DEPS base/json_text base/regex base/result base/text harness/capabilities home/paths journal/event_store os/bounded_cmd
  DEPS os/safe_read
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json)
# The verb's tests run the built jiv-agents.
jiv_runs_programs(test_review_honesty)
