# Prove-it verdicts: the prove-it reports in each node's plan artifacts folded
# into verdict rows (the FAILs that still stand, the newest PASS), and the
# `prove-it-verdicts` verb that prints them and routes each open FAIL to its
# node's note thread.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text evidence/scrape gates/acceptance graph/api graph/db graph/store os/bounded_cmd os/safe_read plans/decision_index
  LIBS nlohmann_json::nlohmann_json)
