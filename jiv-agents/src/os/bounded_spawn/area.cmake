# A child in its own process group that its caller can time out as a whole.
jiv_area(
  DEPS base/result)
