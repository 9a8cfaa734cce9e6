# Names and numbers picked out of CI logs and check links: failed pytest node
# ids, failed cargo tests and the workflow run of a link. Pure readers of text.
jiv_area(
  DEPS base/regex)
