# What every operation of the PR status door shares: its output record and the
# request members it reads, the PR head read and the checkout's repository slug;
# the `status-ci` operation, the PR's check rows; and the status cache's rows:
# the time to live, a PR's row files by their exact key form, and serving a row;
# the cached status computed once per key across processes; the wait on a PR;
# the logs door; and the door that routes the five operations.
jiv_area(
  DEPS base/json_text base/result base/text github/facts merge/gates os/bounded_cmd pr_status/core pr_status/rows
  # A merge decision reads a PR's checks through the status read.
  DEPS merge/authorized_merge merge/probe_set
  DEPS base/time_text os/env os/safe_read pr_status/compose
  # The cache's road: its directory, the budget ledger, the key's lock and the row's write.
  DEPS config/agents_config merge/probes os/atomic_file os/file_lock pr_watch/gh_budget
  # The wait: the latest run of each check and the cancellation of a red head's runs.
  DEPS pr/push pr/check_supersession
  # The logs door: a check's class, the log shown with its controls made visible.
  DEPS board/prs
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
