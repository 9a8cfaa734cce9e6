# The one rule by which a newer run of a check supersedes an older run of the
# same check; every reader that judges a commit by its checks collapses with it.
jiv_area(
  DEPS base/json_text base/text)
