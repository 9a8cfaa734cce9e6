# The latest run of each check of a PR, from `gh pr checks` output that lists
# every run of a re-run check.
jiv_area(
  DEPS base/json_text)
