# Operator signals: the notice handed to the operator's inbox through the `jiv` program.
jiv_area(
  DEPS base/std_streams base/result
  LIBS Threads::Threads)
