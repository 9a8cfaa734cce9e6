# The order `backlog list` prints its hits in when the query asks for a sort:
# the nine sort fields and the stable comparator over their values, with the
# board order as the tie-break.
jiv_area(
  DEPS board/search_query)
