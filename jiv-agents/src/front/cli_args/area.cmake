# The declared command tree of `jiv` and `jiv mux` (verbs, options, about texts,
# tails) as one table of nodes, with the small parser that reads an argument list
# against it, the help of any node, the classification of a command line the front
# door routes, the re-sliced verb tails and the common mux flags taken out of a
# hand-parsed verb's words. The parser is written here because its refusals and
# help texts are fixed word for word.
jiv_area(
  DEPS base/result base/text client/rpc)
