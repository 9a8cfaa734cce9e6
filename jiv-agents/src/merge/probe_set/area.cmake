# The probes a production merge decision is given: the standalone operations of
# the authorized merge, with the gate probes, admission, the merge gates, main's
# CI reading and the outcome's provenance filled in from their homes. Below the
# PR status, whose read walks the merge preview with them; the checks reading,
# which is the PR status door itself, is handed in by the caller.
jiv_area(
  DEPS base/json_text merge/admission merge/authorized_merge merge/gates merge/holds merge/main_ci merge/probes
  DEPS home/paths merge/provenance merge/visual
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_merge_holds_testing)
