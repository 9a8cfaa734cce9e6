# The stop-hook decision engine: the loop-check verb and its arguments, the
# decision record, the manifest values, fire history, intent tags, the target
# and lead ladders and the continuation of a block.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/org claims/store claims/verbs drivers/claude drivers/codex feed/operator_notice fleet/test_run gates/acceptance gates/delivery graph/api graph/store harness/provider home/paths journal/event_store journal/store_remote lead/termination loopcheck/coverage loopcheck/output loopcheck/reads loops/cancel loops/lead loops/pause mail/announce_read needs/distress os/env os/safe_read pr_watch/gh_budget registry/row registry/state session/lifecycle store/store_conn
  # The stale team doc gate: the lead's compaction count and ceiling, and its team's hand-off doc.
  DEPS checkin/records lead/verdict session/compaction
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
