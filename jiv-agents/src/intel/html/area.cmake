# The intel report page of `intel --render`: a Markdown report and its saved
# fold turned into one standalone HTML page. Only its refusal is built.
jiv_area(
  DEPS cli/pending)
