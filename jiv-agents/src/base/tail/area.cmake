# The end of a file cut to whole lines, for the readers of long transcripts.
jiv_area(
  DEPS base/text)
