# What every operation of the PR status door shares: its output record and the
# request members it reads, the PR head read and the checkout's repository slug;
# and the `status-ci` operation, the PR's check rows.
jiv_area(
  DEPS base/json_text base/result base/text github/facts merge/gates os/bounded_cmd pr_status/core pr_status/rows
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
