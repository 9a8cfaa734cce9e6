# A one-entry cache that answers while the source's revision is unchanged.
jiv_area(
  LIBS Threads::Threads)
