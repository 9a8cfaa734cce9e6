# The process's standard output and error streams, reached through one unit, so
# that the verbs which print to them do not each pay the stream library's start-up
# initialiser.
jiv_area()
