# The fixed list of harnesses the system drives and the verb-token grammar.
jiv_area(
  DEPS base/result)
