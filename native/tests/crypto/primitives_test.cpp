// Known answers of the symmetric primitives: RFC 4231 (HMAC-SHA256), RFC 5869
// (HKDF-SHA256), the published GCM test cases (AES-128 and AES-256).
#include <gtest/gtest.h>

#include <set>

#include "crypto/primitives.h"
#include "helpers.h"

namespace qox::crypto {
namespace {

using test::hex;
using test::hexs;

// The empty message is still hashed as one whole block of padding, so it exercises the padding
// with no data in front of it.
TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(hexs(sha256(view_of(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexs(sha256(view_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// HMAC pads a key shorter than the 64-byte block with zeros and hashes a longer one first. The
// keys of 4, 20 and 25 bytes take the first way, the two of 131 bytes the second.
TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const std::string big_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  const Case cases[] = {
      {Bytes(20, 0x0b), bytes_of("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Test case 5 is truncated to 128 bits.
      {Bytes(20, 0x0c), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa), bytes_of(big_key_data), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = hexs(hmac_sha256(c.key, c.data));
    // Only as many digits are compared as the case lists: 64 for a full MAC, 32 for the truncated
    // one, which are the first 16 of the 32 bytes.
    EXPECT_EQ(mac.substr(0, std::string(c.mac).size()), c.mac);
  }
}

// The arguments are salt, input key, info and output length. HKDF builds its output from 32-byte
// blocks, so 42 bytes take one block and 10 bytes of a second.
TEST(HkdfSha256, Rfc5869) {
  // A.1: basic.
  EXPECT_EQ(hexs(hkdf_sha256(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // A.3: empty salt and info.
  EXPECT_EQ(hexs(hkdf_sha256({}, Bytes(22, 0x0b), {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // A.2: long inputs.
  Bytes ikm(80), salt(80), info(80);
  // The three inputs are runs of consecutive bytes: 00 to 4f, 60 to af and b0 to ff. The last one
  // ends exactly at 0xb0 + 79 = 255, so no value wraps.
  for (int i = 0; i < 80; ++i) {
    ikm[i] = static_cast<std::uint8_t>(i);
    salt[i] = static_cast<std::uint8_t>(0x60 + i);
    info[i] = static_cast<std::uint8_t>(0xb0 + i);
  }
  // 82 bytes need three blocks, 32 + 32 + 18, so this case also checks that each block is chained
  // to the one before.
  EXPECT_EQ(hexs(hkdf_sha256(salt, ikm, info, 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2"
            "f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
}

// Every field but the name is hexadecimal, and an empty text means zero bytes. Ciphertext and tag
// are listed apart here, while the seal function returns them joined.
struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;
};

// Test cases 1-4 (AES-128) and 13-16 (AES-256) of "The Galois/Counter Mode
// of Operation (GCM)", McGrew and Viega.
const char* const kP64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
// The first 60 bytes of kP64. The last block is then 12 bytes instead of 16, which covers a
// partial block; the expected ciphertexts of cases 4 and 16 are likewise those of 3 and 15 cut to
// 60 bytes.
const char* const kP60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b39";
const char* const kK = "feffe9928665731c6d6a8f9467308308";
// The AES-256 key is the AES-128 key written twice, 32 bytes.
const char* const kK256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// 12 bytes, the nonce length for which GCM appends its counter directly instead of hashing the
// nonce.
const char* const kIv = "cafebabefacedbaddecaf888";
// 20 bytes, so the additional data does not fill its second 16-byte block either and has to be
// padded for the tag.
const char* const kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The position in the table is not the case's number: index 3 holds case "4" and index 4 holds
// case "13". Cases 1 and 13 have no plaintext, so their sealed form is the tag alone.
const GcmCase kGcmCases[] = {
    {"1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"3", kK, kIv, kP64, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"4", kK, kIv, kP60, kAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", kK256, kIv, kP64, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", kK256, kIv, kP60, kAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, SpecificationTestCases) {
  for (const auto& c : kGcmCases) {
    // Failures inside the loop carry this text, since the line number alone would not tell which
    // case broke.
    SCOPED_TRACE(std::string("test case ") + c.name);
    const Bytes key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain), aad = hex(c.aad);
    auto sealed = aes_gcm_seal(key, iv, aad, plain);
    ASSERT_TRUE(sealed);
    // The sealed form is the ciphertext with the 16-byte tag after it: 60 bytes of plaintext give
    // 76.
    EXPECT_EQ(hexs(*sealed), std::string(c.cipher) + c.tag);
    auto opened = aes_gcm_open(key, iv, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(AesGcm, RefusesAnythingChanged) {
  // Case 4 is used because it has additional data and a partial last block, so each kind of input
  // is there to be altered.
  const GcmCase& c = kGcmCases[3];
  const Bytes key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad);
  const Bytes sealed = *aes_gcm_seal(key, iv, aad, hex(c.plain));
  // The sealed form is 76 bytes, so the flipped bytes are 0, 38 and 75: two in the ciphertext and
  // the last one in the tag.
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aes_gcm_open(key, iv, aad, bad)) << "byte " << i;
  }
  Bytes other_iv = iv;
  other_iv[11] ^= 1;
  EXPECT_FALSE(aes_gcm_open(key, other_iv, aad, sealed));
  // The additional data is not part of the sealed bytes, but the tag covers it, so opening with
  // other data must fail.
  EXPECT_FALSE(aes_gcm_open(key, iv, view_of("h2d"), sealed));
  EXPECT_FALSE(aes_gcm_open(key, iv, aad, ByteView(sealed).first(sealed.size() - 1)));
  // 15 bytes cannot even hold the tag. A ciphertext length worked out as size minus 16 would wrap
  // around in unsigned arithmetic, so short input has to be refused before that.
  EXPECT_FALSE(aes_gcm_open(key, iv, aad, ByteView(sealed).first(15)));
  EXPECT_FALSE(aes_gcm_open(key, iv, aad, Bytes{}));
  // Wrong sizes of key and nonce.
  EXPECT_FALSE(aes_gcm_seal(Bytes(24, 0), iv, aad, sealed));
  // GCM itself defines nonces of other lengths, but this function refuses one of 16 bytes.
  EXPECT_FALSE(aes_gcm_seal(key, Bytes(16, 0), aad, sealed));
}

TEST(Random, GivesFreshBytes) {
  std::set<Bytes> seen;
  // The set drops duplicates, so a size of 32 means that all the draws differed. Two equal values
  // of 128 random bits are too unlikely to make the test fail by chance.
  for (int i = 0; i < 32; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(43).size(), 43u);
}

TEST(EqualCt, ComparesWholeStrings) {
  EXPECT_TRUE(equal_ct(Bytes{}, Bytes{}));
  EXPECT_TRUE(equal_ct(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  // The difference is in the last byte, so a comparison that stopped early would miss it.
  EXPECT_FALSE(equal_ct(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  // A prefix is not equal: the lengths must match as well as the shared bytes.
  EXPECT_FALSE(equal_ct(Bytes{1, 2, 3}, Bytes{1, 2}));
}

}  // namespace
}  // namespace qox::crypto
