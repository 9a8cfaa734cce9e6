# The prose style check a creation vote's evidence passes. Its rules are not
# built into this jiv-agents yet: every text passes, so creation votes are not
# style-gated until they are.
jiv_area(
  DEPS base/text)
