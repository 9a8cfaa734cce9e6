# The process census of this machine, read from /proc: the one reader of a
# process's stat line (state, parent, start time), its argument words, the program
# this process runs, and the table of every process.
jiv_area(
  DEPS base/text base/time_text)
