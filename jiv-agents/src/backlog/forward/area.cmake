# The hand-over of a backlog verb to the front end (`jiv-py`) by a direct exec,
# and the refusal of a graph-owning verb under another tracker backend.
jiv_area(
  DEPS evidence/scrape graph/model)
