// Originality signature check with libcrypto (OpenSSL 3 provider API).
#include "signature.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace cardops {

namespace {

// These bytes have static storage, so the span that ntag21x_public_key returns stays valid for the
// whole program.
constexpr std::uint8_t Ntag21xKey[] = {0x04, 0x49, 0x4E, 0x1A, 0x38, 0x6D, 0x3D, 0x3C, 0xFE, 0x3D, 0xC1,
                                       0x0E, 0x5D, 0xE6, 0x8A, 0x49, 0x9B, 0x1C, 0x20, 0x2D, 0xB5, 0xB1,
                                       0x32, 0x39, 0x3E, 0x89, 0xED, 0x19, 0xFE, 0x5B, 0xE8, 0xBC, 0x61};
constexpr char Curve[] = "secp128r1";

// One deleter serves every libcrypto handle in Own: the overload for the pointer's type picks the
// matching free function, also when fail throws halfway through a set-up.
struct Free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM *p) const { BN_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string("libcrypto: ") + what); }

Own<EVP_PKEY> public_key(std::span<const std::uint8_t> point) {
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The builder keeps only references to the curve name and the point bytes and copies them in
  // OSSL_PARAM_BLD_to_param, so both must outlive that call. Length 0 makes it measure the string
  // itself.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, Curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    fail("cannot build the key parameters");
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) fail("no EC key support");
  // EVP_PKEY_fromdata allocates the key because this starts as null; the caller owns the result,
  // hence the Own on return.
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    fail("the public key is not a point of secp128r1");
  return Own<EVP_PKEY>(key);
}

}  // namespace

std::span<const std::uint8_t> ntag21x_public_key() { return Ntag21xKey; }

bool verify_originality(std::span<const std::uint8_t> uid, std::span<const std::uint8_t, 32> signature,
                        std::span<const std::uint8_t> point) {
  const Own<EVP_PKEY> key = public_key(point);
  Own<ECDSA_SIG> sig(ECDSA_SIG_new());
  // r and s stay raw pointers because ECDSA_SIG_set0 takes them over when it succeeds. It is
  // tested last below, so on every failing path they are still ours to free, and BN_free accepts
  // null.
  BIGNUM *r = BN_bin2bn(signature.data(), 16, nullptr);
  BIGNUM *s = BN_bin2bn(signature.data() + 16, 16, nullptr);
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    fail("cannot hold the signature");
  }
  unsigned char *der = nullptr;
  // EVP_PKEY_verify wants the DER form, not the raw 32 bytes. With der null, libcrypto allocates
  // the buffer, which is copied and then released with OPENSSL_free. The length varies: a half
  // whose top bit is set gains a zero byte, so 40 bytes is the most (2 + 2 * 19).
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) fail("cannot encode the signature");
  std::vector<unsigned char> der_sig(der, der + der_len);
  OPENSSL_free(der);
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) fail("cannot verify with this key");
  // No digest is set: the UID bytes are the number ECDSA signs.
  const int ok = EVP_PKEY_verify(ctx.get(), der_sig.data(), der_sig.size(), uid.data(), uid.size());
  // Only 1 means the signature matched; 0 and negative results both give false.
  return ok == 1;
}

}  // namespace cardops
