# Node filing and its command-line front: the `add` verb, the add and idea
# grammar and help, the filing itself (checks, minting, provenance, the locked
# write with its bounded retry, the read-back), and the small rules filing
# shares (the backend refusal, comma lists, the plan front-matter status, the
# derived status, shell quoting, the yes/no prompt and the repository root).
jiv_area(
  DEPS backlog/autolink backlog/birth backlog/node_ids backlog/relatedness backlog/style_check backlog/update_args base/json_text base/result base/text
       base/time_text graph/keeper graph/model graph/nodes graph/search graph/store graph/writes home/paths os/bounded_cmd os/env
       os/safe_read plans/plan_stamp registry/identity registry/self registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
