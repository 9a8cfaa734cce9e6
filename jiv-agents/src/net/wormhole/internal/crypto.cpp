/*
 * Implements hashing, key derivation, authenticated boxes, hex text and a password-based key
 * exchange on libsodium. An exchange runs in a fixed order: the constructor turns the password
 * into a scalar, `start` draws a random scalar and records the outbound element, and `finish`
 * needs all three to derive the key. The public entry points that use libsodium set it up first,
 * or rely on a constructor or callee that does; the private `hmac` leaves that to its caller.
 */
#include "net/wormhole/internal/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace jiv::wormhole::crypto {

namespace {

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
  }
};

// The function-local static runs the setup once, even when several threads arrive together.
void ensure_sodium() { static SodiumInit once; }

std::string hmac(std::string_view key, std::string_view data) {
  crypto_auth_hmacsha256_state st;
  // The multi-part form takes a key of any length, which the one-shot libsodium call does not.
  crypto_auth_hmacsha256_init(&st, u(key), key.size());
  crypto_auth_hmacsha256_update(&st, u(data), data.size());
  std::string out(32, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The blinding element of the symmetric exchange: the group element the SPAKE2
// peers derive from the seed "symmetric" (hashed to the curve, multiplied by the
// cofactor), fixed by the protocol, so it is written here as its 32-byte encoding.
constexpr unsigned char kS[32] = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                                  0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                                  0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

}  // namespace

std::string sha256(std::string_view data) {
  ensure_sodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), u(data), data.size());
  return out;
}

std::string hkdf(std::string_view key, std::string_view info, size_t length) {
  ensure_sodium();
  // The extract step: the zero salt is the HMAC key and the caller's key is the message.
  const std::string prk = hmac(std::string(32, '\0'), key);
  std::string out, t;
  // Each block is the HMAC of the previous block, `info` and a counter byte starting at 1. A
  // length of 48 takes two rounds, 64 bytes, cut to 48 below. HKDF allows at most 255 blocks, so
  // `length` must not exceed 8160.
  for (unsigned char i = 1; out.size() < length; ++i) {
    std::string block = t;
    block += info;
    block.push_back(static_cast<char>(i));
    t = hmac(prk, block);
    out += t;
  }
  out.resize(length);
  return out;
}

std::string random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string to_hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Reading bytes as unsigned keeps values from 0x80 up from becoming negative indexes; 0xda gives
  // "da".
  for (unsigned char c : raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Empty text passes and decodes to an empty string, not to none.
  if (hex.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = nib(hex[i]), b = nib(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

std::string seal_with(std::string_view key, std::string_view nonce, std::string_view plain) {
  ensure_sodium();
  std::string out(nonce);
  // Room for the MAC and ciphertext after the nonce: 24 + 16 + 5 = 45 bytes for a 5-byte
  // plaintext. The key must be 32 bytes and the nonce 24, as libsodium takes both as bare
  // pointers.
  out.resize(nonce.size() + crypto_secretbox_MACBYTES + plain.size());
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data()) + nonce.size(), u(plain), plain.size(),
                        u(nonce), u(key));
  return out;
}

std::string seal(std::string_view key, std::string_view plain) {
  // A fresh nonce for each box matters because secretbox loses its secrecy when a nonce repeats
  // under one key.
  return seal_with(key, random_bytes(crypto_secretbox_NONCEBYTES), plain);
}

std::optional<std::string> open(std::string_view key, std::string_view boxed) {
  ensure_sodium();
  if (key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  // This also keeps the size subtraction below from wrapping; a box of exactly 40 bytes can open
  // to an empty string.
  if (boxed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const std::string_view nonce = boxed.substr(0, crypto_secretbox_NONCEBYTES);
  const std::string_view ct = boxed.substr(crypto_secretbox_NONCEBYTES);
  std::string out(ct.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), u(ct), ct.size(), u(nonce),
                                 u(key)) != 0)
    return std::nullopt;
  return out;
}

Sha256::Sha256() {
  // The state lives in a raw buffer so that the header needs no libsodium include; this stops the
  // build if the buffer is too small.
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_));
  ensure_sodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::update(std::string_view data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), u(data), data.size());
}

std::string Sha256::digest() {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Spake2::Spake2(std::string_view password, std::string_view id) : password_(password), id_(id) {
  ensure_sodium();
  // The password scalar: 48 bytes of HKDF ("SPAKE2 pw") read as a big-endian
  // number, reduced modulo the group order.
  const std::string wide = hkdf(password, "SPAKE2 pw", 48);
  // The reduction takes 64 little-endian bytes, so the 48 are reversed (wide[47] lands in le[0])
  // and the top 16 stay zero.
  unsigned char le[64] = {};
  for (size_t i = 0; i < wide.size(); ++i) le[i] = static_cast<unsigned char>(wide[wide.size() - 1 - i]);
  crypto_core_ed25519_scalar_reduce(pw_scalar_.data(), le);
}

std::string Spake2::start() {
  crypto_core_ed25519_scalar_random(xy_scalar_.data());
  unsigned char xy_elem[32], blind[32], msg[32];
  // The message is x*B + S*pw, with x the random scalar and B the base point. The noclamp calls
  // use scalars unaltered, which `finish` needs for the blinding to cancel.
  if (crypto_scalarmult_ed25519_base_noclamp(xy_elem, xy_scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind, pw_scalar_.data(), kS) != 0 ||
      crypto_core_ed25519_add(msg, xy_elem, blind) != 0)
    return start();  // a zero scalar or an identity result: draw again (practically never)
  outbound_.assign(reinterpret_cast<char*>(msg), 32);
  return "S" + outbound_;
}

std::optional<std::string> Spake2::finish(std::string_view inbound) {
  // 33 bytes are the side byte and a 32-byte element.
  if (inbound.size() != 33 || inbound[0] != 'S') return std::nullopt;
  const std::string_view elem = inbound.substr(1);
  if (!crypto_core_ed25519_is_valid_point(u(elem))) return std::nullopt;
  // A message reflected back at us would let an attacker skip the password.
  if (elem == outbound_) return std::nullopt;
  unsigned char neg_pw[32], unblind[32], sum[32], k[32];
  // Adding S*(-pw) strips the peer's blinding: (y*B + S*pw) - S*pw = y*B, and multiplying by x
  // gives the same point on both sides. With different passwords the blinding does not cancel, so
  // the keys differ without an error here.
  crypto_core_ed25519_scalar_negate(neg_pw, pw_scalar_.data());
  if (crypto_scalarmult_ed25519_noclamp(unblind, neg_pw, kS) != 0) return std::nullopt;
  if (crypto_core_ed25519_add(sum, u(elem), unblind) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(k, xy_scalar_.data(), sum) != 0) return std::nullopt;
  std::string first(elem), second(outbound_);
  // Neither side is first in a symmetric exchange, so both sort the two elements to hash the same
  // transcript.
  if (second < first) std::swap(first, second);
  // Hashing the password and id gives every part 32 bytes, so the 160-byte transcript needs no
  // separators.
  std::string transcript = sha256(password_) + sha256(id_) + first + second;
  transcript.append(reinterpret_cast<char*>(k), 32);
  return sha256(transcript);
}

}  // namespace jiv::wormhole::crypto
