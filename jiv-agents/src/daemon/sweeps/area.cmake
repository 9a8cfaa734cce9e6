# The daemon's two slow sweeps that share one shape: a stamp file in the agents
# home spaces each out across restarts, a paused fleet makes each stand aside
# with one "skipped" event per period, and each journals one event per run. The
# park sweep re-examines parked pull requests; the stale sweep has stale work
# escalated through the front end.
jiv_area(
  DEPS base/json_text base/text daemon/context daemon/front_verbs daemon/reconcile home/paths journal/events
  DEPS loops/pause os/atomic_file os/safe_read registry/cleanup
  LIBS nlohmann_json::nlohmann_json
  # The tests read the journal and write the fleet breaker the way the incident command does.
  DEPS fleet/incident journal/event_store)
