/*
 * Wraps OpenSSL's random source, hashing, key derivation and AES-GCM in functions over byte views.
 * The AES-GCM pair shares helpers for choosing the cipher, feeding associated data and feeding
 * text, and both directions follow the same order: key and nonce, associated data, text, tag.
 * Failures are reported in two ways: the random, hash and derivation functions throw, while
 * sealing and opening return nothing.
 */
#include "crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace qox::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// GCM's plaintext limit: 2^39 - 256 bits.
constexpr std::uint64_t kGcmMaxBytes = (std::uint64_t{1} << 36) - 32;
// Sealed data is this much longer than its plaintext, and anything shorter cannot be opened.
constexpr std::size_t kTag = 16;
// EVP takes int lengths: longer inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Null for any other length, 24 bytes included; sealing and opening both test for it before using
// the key.
const EVP_CIPHER* gcm_cipher(std::size_t key_len) {
  if (key_len == 16) return EVP_aes_128_gcm();
  if (key_len == 32) return EVP_aes_256_gcm();
  return nullptr;
}

// An input of 2^31 + 5 bytes goes through as 2^30, 2^30 and 5. GCM gives out as many bytes as it
// takes in, so input and output share the offset `done`, and a differing count is a failure. Empty
// input succeeds without a call.
bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kChunk, in.size() - done);
    int len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &len, in.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out + done, &len, in.data() + done, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(len) != n) return false;
    done += n;
  }
  return true;
}

// A null output pointer tells EVP that the bytes are associated data: authenticated, but not
// encrypted. This must happen before any text is fed. The data goes in with one call, so a size
// beyond int is refused, not cut short.
bool gcm_aad(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView aad) {
  if (aad.empty()) return true;
  if (aad.size() > INT_MAX) return false;
  int len = 0;
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()))) == 1;
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // A request for no bytes succeeds without asking the source.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return out;
}

Digest sha256(ByteView data) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return d;
}

Digest hmac_sha256(ByteView key, ByteView data) {
  Digest d{};
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  const void* k = key.empty() ? &empty : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return d;
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  // The expand step counts its 32-byte blocks in a single byte, from 1 to 255, which sets the
  // upper bound.
  if (length == 0 || length > 255 * 32) throw std::invalid_argument("HKDF length out of range");
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("HKDF unavailable");
  static const std::uint8_t empty = 0;
  // An empty view may hold a null pointer, so it is swapped for a valid address with size 0. The
  // cast is there because the parameter type takes non-const pointers, even for inputs.
  auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &empty : v.data()); };
  char digest[] = "SHA256";
  // No mode is given, so OpenSSL runs its default, extract followed by expand. The end marker is
  // required, as the array carries no length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw std::runtime_error("HKDF failed");
  return out;
}

bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Avoids handing possibly null pointers to the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller chooses the nonce and must not use one twice with the same key, since GCM loses both
// secrecy and authenticity then.
std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (!cipher || nonce.size() != 12 || plaintext.size() > kGcmMaxBytes) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The nonce length needs no setting, as 12 bytes is GCM's default.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  if (!gcm_aad(ctx.get(), true, aad)) return std::nullopt;
  // Five bytes of plaintext give 21 bytes, with the tag starting at offset 5.
  Bytes out(plaintext.size() + kTag);
  if (!gcm_update(ctx.get(), true, plaintext, out.data())) return std::nullopt;
  int len = 0;
  // Adds no output in GCM but completes the tag, so it must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  // The minimum size is tested before the subtraction, which would otherwise wrap around to a huge
  // number.
  if (!cipher || nonce.size() != 12 || sealed.size() < kTag || sealed.size() - kTag > kGcmMaxBytes) {
    return std::nullopt;
  }
  const ByteView ct = sealed.first(sealed.size() - kTag);
  // Copied because the control call below takes a non-const pointer.
  Bytes tag(sealed.end() - kTag, sealed.end());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  if (!gcm_aad(ctx.get(), false, aad)) return std::nullopt;
  Bytes out(ct.size());
  if (!gcm_update(ctx.get(), false, ct, out.data())) return std::nullopt;
  // The expected tag must be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) return std::nullopt;
  int len = 0;
  // The tag check (constant time inside OpenSSL) happens here; on a
  // mismatch the decrypted bytes are discarded.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ct.size(), &len) != 1) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

// The length stays as it was, so a wiped string holds that many zeros.
void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace qox::crypto
