/*
 * Checks and stores P-256 keys, derives shared secrets, and signs and verifies messages. Keys are
 * held as plain bytes, a 65-byte point and a 32-byte scalar, and each operation builds the library
 * objects it needs from them and frees them through owning pointers. Parsing and scalar import do
 * the range and curve checks, so the later operations rely on keys made there. Unacceptable input
 * comes back as nothing or false, whereas a library failure in key handling, ECDH or signing
 * throws.
 */
#include "crypto/p256.h"

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <mutex>
#include <stdexcept>

#include "crypto/primitives.h"

namespace qox::crypto {
namespace {

// The free function is part of the type, so the pointers below carry no extra state and each alias
// is tied to the one matching release call.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

GroupPtr p256_group() {
  GroupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // Throws instead of returning nothing: a missing curve is a fault of the installation, not of
  // the caller's input.
  if (!g) throw std::runtime_error("P-256 unavailable");
  return g;
}

Bytes point_uncompressed(const EC_GROUP* g, const EC_POINT* p, BN_CTX* ctx) {
  // One form byte (04) and two 32-byte coordinates.
  Bytes out(65);
  if (EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != 65) {
    throw std::runtime_error("P-256 point encoding failed");
  }
  return out;
}

// An EVP key of the group with the public point and, when given, the scalar.
PkeyPtr evp_key(ByteView pub, const BIGNUM* priv) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The pushes store references, so `pub` and `priv` must stay alive until the parameters are made
  // below. The size 0 lets OpenSSL measure the group name itself.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    throw std::runtime_error("P-256 key building failed");
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: a key pair when there is a scalar, otherwise only
  // the public part.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw std::runtime_error("P-256 key building failed");
  }
  return PkeyPtr(key);
}

// libgcrypt is set up once, unless the program (libsecret uses it too) has
// already done so. Its secure memory stays off: the keys it sees live in
// ordinary memory elsewhere anyway, and locking memory needs privileges.
void ensure_gcrypt() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // The version check also initialises the library, so it comes before the other settings; the
      // finishing call comes last.
      if (!gcry_check_version(nullptr)) throw std::runtime_error("libgcrypt unavailable");
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

struct SexpFree {
  void operator()(gcry_sexp* s) const { gcry_sexp_release(s); }
};
using SexpPtr = std::unique_ptr<gcry_sexp, SexpFree>;

// The unsigned value of token `name` in `sig`, left-padded to 32 bytes.
void sig_part(gcry_sexp_t sig, const char* name, std::uint8_t* out) {
  // The token is a list such as (r value): element 0 is the name, element 1 the number.
  SexpPtr tok(gcry_sexp_find_token(sig, name, 0));
  if (!tok) throw std::runtime_error("ES256 signature malformed");
  gcry_mpi_t v = gcry_sexp_nth_mpi(tok.get(), 1, GCRYMPI_FMT_USG);
  if (!v) throw std::runtime_error("ES256 signature malformed");
  std::uint8_t buf[32];
  size_t n = 0;
  // The unsigned format drops leading zero bytes, so `n` may be below 32; a number too long for
  // `buf` gives an error.
  const gcry_error_t err = gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, v);
  gcry_mpi_release(v);
  if (err || n > 32) throw std::runtime_error("ES256 signature malformed");
  // With n = 31, out[0] becomes 0 and the number starts at out[1]. Without the padding, r and s
  // would not sit at fixed places in the signature.
  std::fill(out, out + 32 - n, 0);
  std::copy(buf, buf + n, out + 32 - n);
}

}  // namespace

std::optional<P256PublicKey> P256PublicKey::parse(ByteView sec1) {
  const bool compressed = sec1.size() == 33 && (sec1[0] == 0x02 || sec1[0] == 0x03);
  const bool uncompressed = sec1.size() == 65 && sec1[0] == 0x04;
  // Size and first byte are settled before OpenSSL sees the input, which keeps out other encodings
  // it may know, such as the hybrid forms 06 and 07.
  if (!compressed && !uncompressed) return std::nullopt;
  auto g = p256_group();
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr p(EC_POINT_new(g.get()));
  if (!ctx || !p) throw std::runtime_error("P-256 unavailable");
  // oct2point checks that the point lies on the curve.
  if (EC_POINT_oct2point(g.get(), p.get(), sec1.data(), sec1.size(), ctx.get()) != 1) return std::nullopt;
  if (EC_POINT_is_at_infinity(g.get(), p.get()) || EC_POINT_is_on_curve(g.get(), p.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  P256PublicKey k;
  // Stored in one form, so the compressed and uncompressed encodings of the same point give equal
  // bytes.
  k.uncompressed_ = point_uncompressed(g.get(), p.get(), ctx.get());
  return k;
}

std::optional<P256PrivateKey> P256PrivateKey::from_scalar(ByteView scalar) {
  if (scalar.size() != 32) return std::nullopt;
  auto g = p256_group();
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr d(BN_bin2bn(scalar.data(), 32, nullptr));
  if (!ctx || !d) throw std::runtime_error("P-256 unavailable");
  // Asks OpenSSL for its constant-time code paths, where it has them, since this number is secret.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // Zero would give the identity as public point, and a value from the order upwards would repeat
  // the key of a smaller scalar.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g.get())) >= 0) return std::nullopt;
  PointPtr q(EC_POINT_new(g.get()));
  // The scalar stands in the generator's place and the other point is null, so q = d·G.
  if (!q || EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    throw std::runtime_error("P-256 point multiplication failed");
  }
  P256PrivateKey k;
  // The bytes are kept as given, leading zeros included, so the scalar stays 32 bytes long.
  k.scalar_.assign(scalar.begin(), scalar.end());
  k.public_ = point_uncompressed(g.get(), q.get(), ctx.get());
  return k;
}

P256PrivateKey P256PrivateKey::generate() {
  // A uniform scalar by rejection: a random 256-bit value is out of range
  // with probability below 2^-32.
  for (;;) {
    Bytes candidate = random_bytes(32);
    auto key = from_scalar(candidate);
    // A successful `from_scalar` holds its own copy, so this one is cleared whether the candidate
    // was taken or refused.
    wipe(candidate);
    if (key) return std::move(*key);
  }
}

// Runs before the vector frees its memory. Each copy of a key clears its own buffer; a key that
// was moved from has an empty scalar, which `wipe` skips.
P256PrivateKey::~P256PrivateKey() { wipe(scalar_); }

std::array<std::uint8_t, 32> ecdh(const P256PrivateKey& key, const P256PublicKey& peer) {
  BnPtr d(BN_bin2bn(key.scalar().data(), 32, nullptr));
  if (!d) throw std::runtime_error("P-256 unavailable");
  auto mine = evp_key(key.public_uncompressed(), d.get());
  auto theirs = evp_key(peer.uncompressed(), nullptr);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  std::array<std::uint8_t, 32> out{};
  // Goes in as the room in `out` and comes back as the number of bytes written, which must be the
  // full 32.
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("P-256 ECDH failed");
  }
  return out;
}

Bytes es256_sign(const P256PrivateKey& key, ByteView message) {
  ensure_gcrypt();
  const Digest digest = sha256(message);
  gcry_sexp_t raw = nullptr;
  // Each %b takes two arguments, an int length and then a pointer, so their order and the casts
  // matter. The point goes in as its 65-byte encoding.
  if (gcry_sexp_build(&raw, nullptr, "(private-key(ecc(curve \"NIST P-256\")(q %b)(d %b)))",
                      static_cast<int>(key.public_uncompressed().size()), key.public_uncompressed().data(),
                      static_cast<int>(key.scalar().size()), key.scalar().data())) {
    throw std::runtime_error("ES256 key building failed");
  }
  SexpPtr skey(raw);
  // `skey` owns the expression now; `raw` is only reused to receive the next one.
  raw = nullptr;
  // The data carries the finished digest, not the message. The named hash also drives the nonce
  // derivation.
  if (gcry_sexp_build(&raw, nullptr, "(data(flags rfc6979)(hash sha256 %b))", static_cast<int>(digest.size()),
                      digest.data())) {
    throw std::runtime_error("ES256 input building failed");
  }
  SexpPtr data(raw);
  raw = nullptr;
  if (gcry_pk_sign(&raw, data.get(), skey.get())) throw std::runtime_error("ES256 signing failed");
  SexpPtr sig(raw);
  Bytes out(64);
  sig_part(sig.get(), "r", out.data());
  sig_part(sig.get(), "s", out.data() + 32);
  return out;
}

// Splits the signature into r and s, re-encodes them as DER, the form OpenSSL's verifier reads,
// and lets it hash the message and check.
bool es256_verify(const P256PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success `sig` owns r and s. On failure they still belong here and are freed by hand;
  // BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // A null start makes the encoder allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  auto pkey = evp_key(key.uncompressed(), nullptr);
  MdCtxPtr md(EVP_MD_CTX_new());
  // Compared with 1 because OpenSSL reports a wrong signature as 0 and may report other errors as
  // negative numbers, which would count as true.
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace qox::crypto
