// base64url and hexadecimal: RFC 4648's examples and the strictness rules.
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "helpers.h"

namespace qox::crypto {
namespace {

TEST(Base64Url, Rfc4648Examples) {
  // Section 10, written without padding.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(b64url_encode(view_of(plain)), coded);
    auto back = b64url_decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(text_of(*back), plain);
  }
}

TEST(Base64Url, UsesTheUrlSafeAlphabetBothWays) {
  const Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64url_encode(b), "-_-_");
  EXPECT_EQ(b64url_decode("-_-_"), b);
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const Bytes part(all.begin(), all.begin() + n);
    EXPECT_EQ(b64url_decode(b64url_encode(part)), part);
  }
}

TEST(Base64Url, StrictRefusesEverythingButTheOneEncoding) {
  const char* refused[] = {
      "Zg==",          // padding
      "Zg=",           // padding
      "Zm9v=",         // padding after a full group
      "Zh",            // 4 unused bits not zero
      "Zm9vYmF",       // 2 unused bits not zero
      "Z",             // a lone character
      "Zm9vY",         // a lone character after a group
      "Zm9v+",         // standard alphabet
      "Zm9v/w",        // standard alphabet
      "Zm 9v",         // white space
      "Zm9v\n",        // line break
      "Zm9v\xc3\xa9",  // not ASCII
  };
  for (const char* t : refused) EXPECT_FALSE(b64url_decode(t)) << t;
  // The unused bits are zero here.
  EXPECT_EQ(b64url_decode("Zm8"), bytes_of("fo"));
  EXPECT_EQ(b64url_decode("Zm8B"), (Bytes{0x66, 0x6f, 0x01}));
}

TEST(Base64Url, LenientDropsTrailingPaddingOnly) {
  EXPECT_EQ(b64url_decode_lenient("Zg=="), bytes_of("f"));
  EXPECT_EQ(b64url_decode_lenient("Zm8="), bytes_of("fo"));
  EXPECT_EQ(b64url_decode_lenient("Zm9v"), bytes_of("foo"));
  EXPECT_FALSE(b64url_decode_lenient("Z=g="));
  EXPECT_FALSE(b64url_decode_lenient("Zh=="));
  EXPECT_FALSE(b64url_decode_lenient("Zm9v+A=="));
}

TEST(Hex, LowerCaseOutEitherCaseIn) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(hex_decode("00ABff10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode(" 0"));
}

}  // namespace
}  // namespace qox::crypto
