// The originality signature of NXP tags (READ_SIG): ECDSA on secp128r1 over
// the 7-byte UID, checked with OpenSSL's libcrypto against NXP's published
// public key.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cardops {

enum class Originality {
  original,      // the signature verifies against NXP's key
  not_original,  // it does not (a clone, an emulated tag, a damaged signature)
  no_key,        // no public key is known for this tag type
};

// NXP's NTAG21x originality key (uncompressed point, 33 bytes).
std::span<const std::uint8_t> ntag21x_public_key();

// The signature is r || s (16 bytes each, big-endian); the message is the
// UID as a big-endian number, not hashed.  Throws std::runtime_error when
// libcrypto cannot do the check at all (curve missing).
bool verify_originality(std::span<const std::uint8_t> uid, std::span<const std::uint8_t, 32> signature,
                        std::span<const std::uint8_t> public_key);

}  // namespace cardops
