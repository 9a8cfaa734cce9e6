# SHA-256 and BLAKE3, for content digests, stored hashes and digest-named files;
# FNV-1a and SipHash for short keys.
jiv_area(
  DEPS base/text
  LIBS OpenSSL::Crypto jiv_blake3)
