# The authorized merge: the outcome and blocker records every decision is told
# in, with the first-line, stale-base remedy and rerun-recovered rules they
# share; a PR's facts (from `jiv do pr info` or a pull payload) and the fixed
# wording of failed merges, checks, the CI base and main's red run; the
# production outside runs of a decision that stand on their own; the door's
# payload and the request it parses into; the authority refusal, the preview
# walk and its receipt, and the observed decision that merges, arms or only
# authorizes one pull request.
jiv_area(
  DEPS base/json_text base/result base/text board/scope evidence/scrape graph/api graph/store home/paths journal/event_store
  DEPS backlog/ready board/prs claims/store config/agents_config loopcheck/reads merge/authority
  DEPS merge/grants os/bounded_cmd os/safe_read session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
