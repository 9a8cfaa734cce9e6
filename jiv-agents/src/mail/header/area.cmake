# The delivered-mail header line and the legacy mail tag, as every reader that
# refuses forged mail recognises them.
jiv_area(
  DEPS base/text)
