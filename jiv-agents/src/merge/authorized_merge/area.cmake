# The authorized merge: the outcome and blocker records every decision is told
# in, with the first-line, stale-base remedy and rerun-recovered rules they
# share; whether one pull request may be merged or armed for auto-merge, and the
# act, is not built yet: every decision answers unknown, so nothing is merged or
# armed, and a preview receipt has no blockers; the PR facts it would read are
# not derived yet.
jiv_area(
  DEPS base/json_text base/result base/text board/scope graph/api
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
