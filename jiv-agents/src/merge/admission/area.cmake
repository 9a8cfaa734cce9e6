# What recording a decision does to the merge of a pull request: an operator's
# hold switches off the auto-merge armed on it.
jiv_area(
  DEPS base/text os/bounded_cmd)
