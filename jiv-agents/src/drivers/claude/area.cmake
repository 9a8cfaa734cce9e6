# The Claude harness driver (so far the text forms shared with it).
jiv_area(
  DEPS base/result base/text
  LIBS fmt::fmt)
