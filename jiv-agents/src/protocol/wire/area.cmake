# The length-prefixed JSON protocol of supervisor.sock and the build drift check.
jiv_area(
  DEPS base/json_text base/result os/census)
