# Operator signals: the notice handed to the operator's inbox through the `jiv` program.
jiv_area(
  DEPS base/result
  LIBS Threads::Threads)
