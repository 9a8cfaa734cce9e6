# The category scoring of `intel --categories RUN --fold FOLD`: a saved fold
# scored against a categorisation run. Only its refusal is built.
jiv_area(
  DEPS cli/pending)
