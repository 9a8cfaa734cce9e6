# How the reap and the sweep write a length of time for a reader.
jiv_area(LIBS fmt::fmt)
