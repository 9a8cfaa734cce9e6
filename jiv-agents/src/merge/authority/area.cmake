# Merge authority as the stop decision reads it: the command that records an
# attended operator's grant for one PR head, the grant's subject and phrase, and
# who holds a base's merge slot.
jiv_area(
  DEPS base/shell_quote base/text)
