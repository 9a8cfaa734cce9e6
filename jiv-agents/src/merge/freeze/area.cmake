# Merge freezes, as far as they are built: the refusal the authorized-merge door
# asks before it walks a merge, which fails closed while a freeze record exists,
# and the freeze operations, which answer that they are not built.
jiv_area(
  DEPS home/paths)
