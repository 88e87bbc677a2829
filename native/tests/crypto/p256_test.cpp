// P-256: RFC 5903's ECDH example, RFC 6979's deterministic ES256 signatures,
// the SEC1 forms, and a cross-check with Python's `cryptography` (Debian's
// python3-cryptography), an implementation that shares no code with ours.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/p256.h"
#include "crypto/primitives.h"
#include "helpers.h"
#include "support/test_support.h"

namespace qox::crypto {
namespace {

using test::hex;
using test::hexs;

// RFC 6979 A.2.5.
const char* const kRfc6979Key = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// The affine coordinates of that key's public point, 32 bytes each. With the byte 04 in front they
// make the 65-byte uncompressed form that the tests compare against.
const char* const kRfc6979Ux = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const char* const kRfc6979Uy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
// The order n of the P-256 group. A private scalar d is valid when 1 <= d <= n - 1, so the range
// test tries both n and n - 1.
const char* const kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The constants in these tests are in capitals while hexs gives lowercase, so results pass through
// here before a comparison. The cast matters: std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Both key pairs come from fixed scalars. Each public key is encoded and parsed again before the
// agreement, so a fault in either form of the point shows up here as well as one in ecdh.
TEST(P256, Rfc5903Ecdh) {
  auto i = P256PrivateKey::from_scalar(hex("C88925F8395FDBBA0F192C6B0133E1E468627BBC62391C871780DCA7312AD3F6"));
  auto r = P256PrivateKey::from_scalar(hex("C6E94BCD72775EFBA1895CFDB24BC086BFB812BEDDA5DC6C78557D6D244D080D"));
  ASSERT_TRUE(i && r);
  EXPECT_EQ(upper(hexs(i->public_uncompressed())),
            "04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
            "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
  EXPECT_EQ(upper(hexs(r->public_uncompressed())),
            "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
            "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
  auto gr = P256PublicKey::parse(r->public_uncompressed());
  auto gi = P256PublicKey::parse(i->public_uncompressed());
  ASSERT_TRUE(gr && gi);
  const std::string shared = "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE";
  // Both ends reach the same point, since i·(r·G) = r·(i·G). The secret is that point's x
  // coordinate alone, 32 bytes or 64 digits, with no hash applied.
  EXPECT_EQ(upper(hexs(ecdh(*i, *gr))), shared);
  EXPECT_EQ(upper(hexs(ecdh(*r, *gi))), shared);
}

// The nonce is derived from the key and the message instead of drawn at random, which is why r and
// s can be compared with fixed values at all.
TEST(P256, Rfc6979DeterministicSignatures) {
  auto key = P256PrivateKey::from_scalar(hex(kRfc6979Key));
  ASSERT_TRUE(key);
  EXPECT_EQ(upper(hexs(key->public_uncompressed())), std::string("04") + kRfc6979Ux + kRfc6979Uy);
  struct Case {
    const char* message;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  auto pub = P256PublicKey::parse(key->public_uncompressed());
  ASSERT_TRUE(pub);
  for (const auto& c : cases) {
    // The signature is r followed by s, each padded to 32 bytes, not DER. The "test" case shows
    // the padding: its s starts with 01 and still fills 64 digits.
    const Bytes sig = es256_sign(*key, view_of(c.message));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(upper(hexs(sig)), std::string(c.r) + c.s) << c.message;
    EXPECT_EQ(es256_sign(*key, view_of(c.message)), sig) << "the same message signs the same";
    EXPECT_TRUE(es256_verify(*pub, view_of(c.message), sig));
    Bytes bad = sig;
    // Byte 63 is the last byte of s, so this changes s by one: for "sample" the final A8 becomes
    // A9. The size check above has to stop the test first if the signature is shorter.
    bad[63] ^= 1;
    EXPECT_FALSE(es256_verify(*pub, view_of(c.message), bad));
    // An intact signature must also fail when it is paired with another message.
    EXPECT_FALSE(es256_verify(*pub, view_of("other"), sig));
  }
}

TEST(P256, ScalarsMustLieBetweenZeroAndTheOrder) {
  // Zero, n itself and 2^256 - 1 are outside the range. Length is a rule of its own: 31 bytes of
  // 01 are a number below n, yet they are refused because a scalar must be exactly 32 bytes.
  EXPECT_FALSE(P256PrivateKey::from_scalar(Bytes(32, 0)));
  EXPECT_FALSE(P256PrivateKey::from_scalar(hex(kOrder)));
  EXPECT_FALSE(P256PrivateKey::from_scalar(Bytes(32, 0xff)));
  EXPECT_FALSE(P256PrivateKey::from_scalar(Bytes(31, 1)));
  EXPECT_FALSE(P256PrivateKey::from_scalar(Bytes(33, 1)));
  Bytes n_minus_1 = hex(kOrder);
  // n ends in the byte 51, so taking one off gives 50 with no borrow into the other bytes. The
  // result is the largest scalar that is accepted.
  n_minus_1[31] -= 1;
  EXPECT_TRUE(P256PrivateKey::from_scalar(n_minus_1));
  Bytes one(32, 0);
  one[31] = 1;
  auto k1 = P256PrivateKey::from_scalar(one);
  ASSERT_TRUE(k1);
  // 1·G is the generator.
  EXPECT_EQ(upper(hexs(k1->public_uncompressed())),
            "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
            "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  auto a = P256PrivateKey::generate();
  auto b = P256PrivateKey::generate();
  // Two random scalars of this size coincide with negligible probability, so equal values would
  // mean that the generator repeats itself.
  EXPECT_NE(a.scalar(), b.scalar());
  // A generated key must survive export and import: its scalar alone rebuilds the same public
  // point.
  EXPECT_EQ(P256PrivateKey::from_scalar(a.scalar())->public_uncompressed(), a.public_uncompressed());
}

TEST(P256, PublicPointsInEitherSec1Form) {
  auto key = P256PrivateKey::from_scalar(hex(kRfc6979Key));
  const Bytes full = key->public_uncompressed();
  // Uy ends in ...99 (odd): the compressed prefix is 03.
  Bytes compressed{0x03};
  // The full form is 04, then X in bytes 1 to 32, then Y in bytes 33 to 64. This range copies X
  // alone, which makes 33 bytes with the prefix.
  compressed.insert(compressed.end(), full.begin() + 1, full.begin() + 33);
  auto p1 = P256PublicKey::parse(full);
  auto p2 = P256PublicKey::parse(compressed);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->uncompressed(), full);
  // The compressed form carries no Y, so parsing has to solve the curve equation for it and take
  // the root whose parity the prefix names.
  EXPECT_EQ(p2->uncompressed(), full);

  Bytes wrong_parity = compressed;
  // Prefix 02 asks for the even root. If y solves the equation so does p - y, and p is odd, so one
  // of the two is even: the bytes still parse, but to the negated point.
  wrong_parity[0] = 0x02;
  auto p3 = P256PublicKey::parse(wrong_parity);
  ASSERT_TRUE(p3);
  EXPECT_NE(p3->uncompressed(), full);  // the other point with that x

  Bytes off_curve = full;
  // Y's last byte goes from 99 to 98. With this X only y and p - y lie on the curve, and the new
  // value is neither.
  off_curve[64] ^= 1;
  Bytes hybrid = full;
  // The hybrid form has both coordinates and a prefix of 06 or 07 for the parity of Y. 07 agrees
  // with the odd Y here, so it is the form itself that is refused, not a mismatch.
  hybrid[0] = 0x07;
  Bytes x_not_on_curve(33, 0);
  x_not_on_curve[0] = 0x02;
  x_not_on_curve[32] = 1;  // x = 1 has no y on P-256
  // The 65 zero bytes have the right length but the wrong prefix, and the last entry is the full
  // form without its final byte, 64 of 65.
  const Bytes refused[] = {
      Bytes{0x00},         // the identity
      Bytes{},             //
      off_curve,           //
      hybrid,              //
      Bytes(65, 0),        //
      x_not_on_curve,      //
      Bytes(full.begin(), full.begin() + 64),
  };
  for (const auto& r : refused) EXPECT_FALSE(P256PublicKey::parse(r)) << hexs(r);
}

// Runs a Python script with Debian's interpreter (the module comes from
// python3-cryptography), the JSON input on stdin, and reads its JSON output.
nlohmann::json run_python(const std::string& script, const nlohmann::json& input) {
  // A failed script is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value. Empty output is read as null, so the caller's is_object check fails cleanly
  // where parsing an empty text would throw.
  auto r = qox::test::run_process({"/usr/bin/python3", "-c", script}, input.dump());
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out.empty() ? "null" : r.out);
}

TEST(P256, CrossCheckedWithPythonCryptography) {
  // The script splits each 64-byte signature into r and s and re-encodes them as DER, the form its
  // verify call takes. A bad signature becomes false in the list, while another exception ends the
  // script with a nonzero status. For each peer it makes a fresh key and returns the shared secret
  // with its own public key.
  const char* script = R"PY(
import json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.exceptions import InvalidSignature
inp = json.load(sys.stdin)
out = {"verified": [], "shared": [], "points": []}
for case in inp["signed"]:
    pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(case["pub"]))
    sig = bytes.fromhex(case["sig"])
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        pub.verify(der, bytes.fromhex(case["msg"]), ec.ECDSA(hashes.SHA256()))
        out["verified"].append(True)
    except InvalidSignature:
        out["verified"].append(False)
for peer in inp["peers"]:
    mine = ec.generate_private_key(ec.SECP256R1())
    theirs = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(peer))
    shared = mine.exchange(ec.ECDH(), theirs)
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    out["shared"].append({
        "shared": shared.hex(),
        "compressed": mine.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint).hex(),
        "uncompressed": mine.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint).hex(),
    })
print(json.dumps(out))
)PY";
  nlohmann::json input{{"signed", nlohmann::json::array()}, {"peers", nlohmann::json::array()}};
  std::vector<P256PrivateKey> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(P256PrivateKey::generate());
    // The lengths are 0, 37, 74, 111, 148 and 185 bytes, so the empty message and messages longer
    // than one 64-byte SHA-256 block are both covered.
    const Bytes msg = random_bytes(static_cast<std::size_t>(i * 37));
    input["signed"].push_back({{"pub", hexs(keys.back().public_uncompressed())},
                               {"msg", hexs(msg)},
                               {"sig", hexs(es256_sign(keys.back(), msg))}});
    // Peers keep the order of keys, because the secrets are matched by index further down.
    input["peers"].push_back(hexs(keys.back().public_uncompressed()));
  }
  // One signature over a different message must fail there too.
  input["signed"].push_back({{"pub", input["signed"][0]["pub"]},
                             {"msg", "00"},
                             {"sig", input["signed"][0]["sig"]}});
  const auto out = run_python(script, input);
  // A script that printed nothing arrives here as null, and the lookups below need an object.
  ASSERT_TRUE(out.is_object());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(out["verified"][i].get<bool>()) << i;
  // Indexes 0 to 5 are the real signatures; 6 is the extra entry, whose message was replaced by
  // the single byte 00.
  EXPECT_FALSE(out["verified"][6].get<bool>());
  for (int i = 0; i < 6; ++i) {
    const auto& s = out["shared"][i];
    // Their key in both SEC1 forms gives the same point and the same secret.
    auto c = P256PublicKey::parse(hex(s["compressed"].get<std::string>()));
    auto u = P256PublicKey::parse(hex(s["uncompressed"].get<std::string>()));
    ASSERT_TRUE(c && u);
    EXPECT_EQ(c->uncompressed(), u->uncompressed());
    // Our private key with their public key must give what their private key gave with ours.
    EXPECT_EQ(hexs(ecdh(keys[i], *c)), s["shared"].get<std::string>());
  }
}

}  // namespace
}  // namespace qox::crypto
