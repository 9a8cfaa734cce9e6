# The `mail-remote` verb: mail and peeks for agents on other machines, through
# the local verb when the host is this one, a row of the shared store's mail
# table (or the local outbox while the store is unreachable), or ssh to the
# host's own `jiv` when no store is shared.
jiv_area(
  DEPS base/json_text base/result base/shell_quote base/text claims/store evidence/scrape home/paths os/file_lock
       journal/store_remote mail/remote_bus mux/admission os/env os/private_mode os/safe_read
  LIBS fmt::fmt
  TEST_LIBS jiv_fake_hrana)
