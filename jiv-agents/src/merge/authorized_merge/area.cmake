# The authorized merge: whether one pull request may be merged or armed for
# auto-merge, and the act. Not built yet: every decision answers unknown, so
# nothing is merged or armed; the PR facts it would read are not derived yet.
jiv_area(
  DEPS base/json_text base/result)
