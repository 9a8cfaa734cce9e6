# How pull requests and repositories are named on the GitHub web host: the
# owner/name slug, the slug and number of a pull-request URL, the slug of a git
# remote and the URL of a number. Pure text; no program is run.
jiv_area(
  DEPS base/regex base/text
  LIBS fmt::fmt)
