# flock with a bounded wait.
jiv_area(
  DEPS base/result os/private_mode
  LIBS Threads::Threads fmt::fmt)
