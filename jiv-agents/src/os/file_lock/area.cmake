# flock with a bounded wait.
jiv_area(
  DEPS base/result
  LIBS Threads::Threads fmt::fmt)
