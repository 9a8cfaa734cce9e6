# The hand-over of a backlog verb to the front end (`jiv-py`) by a direct exec.
jiv_area(
  DEPS evidence/scrape)
