# The latest run of each check of a PR under its older name, forwarding to the
# one supersession rule.
jiv_area(
  DEPS pr/check_supersession)
