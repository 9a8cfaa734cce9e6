# The wake paths of the burn watch: an outside command run under its time-out,
# and a session woken with a text, by mail and else by a resume.
jiv_area(
  DEPS base/text os/bounded_cmd)
