# The operator's question pages: where a repository's pages lie (the notes
# vault of the home configuration, else the project's space directory), the
# scan of a page directory and the lenient reader of one page, and the test
# of whether a why-user text names a reason only the user can settle.
jiv_area(
  DEPS base/result base/text home/paths os/safe_read session/lifecycle)
