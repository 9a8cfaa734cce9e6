# SHA-256 and BLAKE3, for content digests, stored hashes and digest-named files;
# SHA-1 for names other programs derive the same way (plan lock files);
# MD5 for fingerprints other programs compute the same way (a manifest hash);
# FNV-1a and SipHash for short keys; BLAKE2b for short content hashes other programs share.
jiv_area(
  DEPS base/text
  LIBS OpenSSL::Crypto jiv_blake3)
