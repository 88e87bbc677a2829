/*
 * Checks a minisign signature with OpenSSL. Key and signature texts are split into lines and
 * decoded, their key ids compared, and Ed25519 verified twice: first over the data or its digest,
 * then over that signature joined with the trusted comment, which binds the comment to it. The
 * first failing step returns its own error.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace qox::update {

std::optional<std::string> base64_decode(const std::string& in) {
  std::string text;
  // Line breaks and blanks may split the text; other foreign characters are left for the decoder
  // to refuse.
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded bytes: "QQ==" reports 3, and the two "=" bring it
  // down to 1.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

static std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Dropping blank lines lets a signature file with trailing ones still count as four lines.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

static bool ed25519_verify(const std::string& key32, const std::string& sig64, const std::string& msg) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(key32.data()), key32.size()),
          EVP_PKEY_free);
  if (!key) return false;
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 is a match; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig64.data()), sig64.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

static std::optional<std::string> blake2b512(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(md), len);
}

Status verify_minisign(const std::string& data, const std::string& signature_text,
                       const std::string& public_key_text) {
  auto key_lines = lines_of(public_key_text);
  if (key_lines.empty()) return fail("chave pública inválida");
  // The last line is the key, whether or not a comment line precedes it.
  auto key = base64_decode(key_lines.back());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return fail("chave pública inválida");

  auto sig_lines = lines_of(signature_text);
  if (sig_lines.size() != 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
      sig_lines[2].rfind("trusted comment: ", 0) != 0)
    return fail("assinatura em formato inválido");
  auto sig = base64_decode(sig_lines[1]);
  auto global = base64_decode(sig_lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is the bare
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("assinatura em formato inválido");

  const std::string alg = sig->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return fail("algoritmo de assinatura desconhecido");
  if (sig->substr(2, 8) != key->substr(2, 8)) return fail("a assinatura é de outra chave");
  const std::string pub = key->substr(10, 32);
  const std::string sig64 = sig->substr(10, 64);

  std::string message = data;
  if (alg == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return fail("não consegui calcular o resumo do arquivo");
    message = *digest;
  }
  if (!ed25519_verify(pub, sig64, message)) return fail("assinatura inválida");
  const std::string trusted = sig_lines[2].substr(std::string("trusted comment: ").size());
  // The signed bytes are the raw signature, not its base64, followed by the comment without its
  // prefix.
  if (!ed25519_verify(pub, *global, sig64 + trusted)) return fail("comentário confiável com assinatura inválida");
  return {};
}

}  // namespace qox::update
