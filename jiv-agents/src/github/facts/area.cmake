# Reading GitHub through `gh`: the probe that runs it bounded in a directory and
# answers its output, its success and its diagnostic.
jiv_area(
  DEPS base/result base/text os/bounded_cmd
  LIBS fmt::fmt)
