# Moving a machine's state to another machine of the same user: the save that
# holds the fleet still and writes the bundle, the bundle's manifest, the verification of a store copy, and the restore that installs a
# bundle's stores (verifying each and rolling back the one that fails).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text client/rpc fleet/incident fleet/test_hold home/paths registry/row registry/state home/state_migrate os/atomic_file os/env os/private_mode os/safe_read store/store_conn
  LIBS SQLite::SQLite3)
