# The PR status review readers: the review lane of a pull request (code or
# documentation), from the repository's review inputs and its files, and the
# optional review bots' reviews and open threads, and the review hold and
# worktree state of the PR's branch, and the review coverage of its head as the
# coverage gate journaled it, refreshed in process.
jiv_area(
  DEPS base/json_text base/text github/facts loopcheck/engine merge/gates pr_status/rows
  DEPS evidence/scrape loopcheck/coverage os/bounded_cmd
  # Review holds are claims; the worktree listing and its bound manifest are the merge grant's.
  DEPS claims/store merge/grants
  DEPS journal/event_store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
