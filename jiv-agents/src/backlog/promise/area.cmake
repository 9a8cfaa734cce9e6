# The promise gate a close asks before a node becomes done: whether what the
# node's plan promised has shipped (no unharvested deferred carve-outs, no open
# prove-it FAIL, passing close probes, enough merged pull requests), and the
# GC sweep's two answers about a node's merged deliveries.
jiv_area(
  DEPS backlog/merge_state backlog/pr_url base/json_text base/result base/text gates/acceptance gates/prove_it os/bounded_cmd os/env os/safe_read plans/plan_doc
  LIBS nlohmann_json::nlohmann_json)
