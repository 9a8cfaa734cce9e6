# How a reviewed commit relates to a pull request's head: the review is fresh,
# carried over a base sync, a docs-only edit, a dropped file or a small
# interdiff, or stale, decided from bounded git reads of the PR's code diff.
jiv_area(
  DEPS base/digest base/text loopcheck/reads)
