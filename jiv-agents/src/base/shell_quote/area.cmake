# Shell quoting of argument words.
jiv_area(
  DEPS base/result)
