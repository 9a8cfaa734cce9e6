# Which top-level entries of the state root the inventory document does not name.
jiv_area(
  DEPS base/result base/text os/env os/safe_read)
