# The org board of a lead's scope as its stop decision reads it.
jiv_area(
  DEPS base/result)
