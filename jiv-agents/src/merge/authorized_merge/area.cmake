# The authorized merge: whether one pull request may be merged or armed for
# auto-merge, and the act. Not built yet: every decision answers unknown, so
# nothing is merged or armed, and a preview receipt has no blockers; the PR facts
# it would read are not derived yet.
jiv_area(
  DEPS base/json_text base/result
  LIBS nlohmann_json::nlohmann_json)
