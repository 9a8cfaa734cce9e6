# Error values: Result and the propagation helpers every area uses.
jiv_area(
  LIBS Threads::Threads tl::expected)
