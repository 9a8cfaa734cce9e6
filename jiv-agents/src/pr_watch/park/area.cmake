# The PR watcher's parked pull requests: where the watcher's files lie, the
# parked entries of its two state documents as rows (their backlog node, the
# detail of their reason, their age and bucket), the writers that unpark and
# settle them under each document's lock, and the `pr-park` verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/scope config/agents_config graph/keeper graph/store
  DEPS home/paths home/state_layout journal/event_store journal/events merge/authorized_merge os/atomic_file os/env
  DEPS os/file_lock os/safe_read session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
