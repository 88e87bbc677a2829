// Device session keys and encrypted frames against the independent device
// of device.py: "hello"/"welcome", the derived keys, frames both ways, and
// every refusal (replay, reordering, swapped labels, padding, short frames).
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "fixture.h"
#include "remote/frames.h"
#include "remote/pairing.h"
#include "remote/session_keys.h"

namespace qox {
namespace {

using remote_test::device;
using remote_test::RemoteTest;
using Json = nlohmann::json;
namespace c = crypto;

class SessionTest : public RemoteTest {
 protected:
  // Pairs one device for each test: the workbench makes an offer, the device answers it, and
  // pair_device accepts that answer. Both workbench steps are given the same time, 1000. If an
  // ASSERT fails here, gtest skips the test body, so tests can rely on dev and paired being
  // filled.
  void SetUp() override {
    RemoteTest::SetUp();
    switch_on();
    auto o = remote_pair(*access, 1000);
    ASSERT_TRUE(o.ok());
    dev = device({{"op", "pair"}, {"payload", o->code}, {"name", "Celular"}});
    auto r = pair_device(*access, dev["message"], 1000);
    ASSERT_TRUE(r.ok()) << r.error();
    paired = *r;
  }

  /// A "hello" from the device, opened by the workbench; the device's keys
  /// derived from the "welcome" on its own.
  struct Opened {
    Json hello;
    DeviceSession session;
    Json welcome;
    Json device_keys;
  };
  // Runs the handshake once. The device writes the hello, open_device_session returns the
  // workbench's session with the welcome, and the device then derives its keys from its own
  // private keys and that welcome. The two sides never hand each other a derived key, so equal
  // keys mean that both derivations agree. If the hello is refused, a failure is recorded and the
  // result holds the hello alone.
  Opened open_session(bool compressed = false) {
    Opened o;
    o.hello = device({{"op", "hello"}, {"dev", paired["dev"]}, {"compressed", compressed}});
    auto opened = open_device_session(*access, o.hello["message"]);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return o;
    o.session = std::move(opened->first);
    o.welcome = opened->second;
    o.device_keys = device({{"op", "keys"},
                            {"key", dev["key"]},
                            {"host_pub", paired["pub"]},
                            {"eph_key", o.hello["eph_key"]},
                            {"eph_pub", o.hello["eph_pub"]},
                            {"n", o.hello["n"]},
                            {"welcome", o.welcome},
                            {"host", dev["offer"]["h"]},
                            {"dev", paired["dev"]}});
    return o;
  }

  /// The device seals `texts` in the device-to-host direction from
  /// `counter` (or with another label); the "c" texts.
  std::vector<std::string> device_seal(const Opened& o, std::uint64_t counter, std::vector<std::string> texts,
                                       const std::string& aad = "d2h", const std::string& key_name = "d2h") {
    Json r = device({{"op", "seal"},
                     {"key", o.device_keys[key_name]},
                     {"counter", counter},
                     {"aad", aad},
                     {"plaintexts", texts}});
    return r["frames"].get<std::vector<std::string>>();
  }

  // Wraps a sealed text the way the relay delivers it. Inside this function c is the parameter,
  // which hides the namespace alias.
  static Json frame(const std::string& c) { return Json{{"c", c}, {"t", "m"}}; }

  Json dev;
  Json paired;
};

TEST_F(SessionTest, HelloWelcomeAndKeysMatchTheDevice) {
  // The device may send its ephemeral point in either form, and both sides must reach the same
  // keys each time.
  for (bool compressed : {false, true}) {
    Opened o = open_session(compressed);
    EXPECT_EQ(o.welcome["t"], "welcome");
    // The JSON library writes object keys in sorted order, which puts "eph" first.
    EXPECT_EQ(o.welcome.dump().substr(0, 7), "{\"eph\":");  // "eph", "n", "t"
    // 65 bytes is an uncompressed P-256 point: one prefix byte and two coordinates of 32. The
    // welcome uses this form even when the hello was compressed.
    EXPECT_EQ(c::b64url_decode(o.welcome["eph"].get<std::string>())->size(), 65u);
    EXPECT_EQ(c::b64url_decode(o.welcome["n"].get<std::string>())->size(), 16u);
    EXPECT_EQ(o.session.device_id, paired["dev"]);
    EXPECT_EQ(c::hex_encode(o.session.d2h.key), o.device_keys["d2h"]) << compressed;
    EXPECT_EQ(c::hex_encode(o.session.h2d.key), o.device_keys["h2d"]) << compressed;
    EXPECT_EQ(o.session.d2h.aad, "d2h");
    EXPECT_EQ(o.session.h2d.aad, "h2d");
    EXPECT_EQ(o.session.d2h.counter, 0u);
    EXPECT_EQ(o.session.h2d.counter, 0u);
    EXPECT_FALSE(o.session.touched);
    EXPECT_TRUE(o.session.watched.empty());
  }
  // Two hellos of the same device: new keys each time.
  Opened a = open_session(), b = open_session();
  EXPECT_NE(a.session.d2h.key, b.session.d2h.key);
  EXPECT_NE(a.session.h2d.key, b.session.h2d.key);
}

TEST_F(SessionTest, DerivedKeysFollowTheConstruction) {
  // Fixed inputs, derived here and by the device's own construction.
  const c::Bytes stat = c::hex_decode(std::string(64, '1')).value();
  const c::Bytes eph = c::hex_decode(std::string(64, '2')).value();
  const c::Bytes n_dev = c::hex_decode(std::string(32, 'a')).value();
  const c::Bytes n_pc = c::hex_decode(std::string(32, 'b')).value();
  const std::string host = std::string(43, 'H');
  const std::string devid = "0123456789abcdef";
  const c::Bytes eph_dev = c::P256PrivateKey::generate().public_uncompressed();
  // Compresses the point by hand: the prefix and X are kept, then the prefix becomes 0x02 for an
  // even Y or 0x03 for an odd one. The parity is the lowest bit of byte 64, the last of Y; if that
  // byte were 0x7b, the prefix would be 0x03.
  c::Bytes eph_dev_compressed(eph_dev.begin(), eph_dev.begin() + 33);
  eph_dev_compressed[0] = static_cast<std::uint8_t>(0x02 | (eph_dev[64] & 1));
  const c::Bytes eph_pc = c::P256PrivateKey::generate().public_uncompressed();
  // Each form goes into the derivation as the bytes that were sent, on both sides. The keys are
  // compared with the device's for the same form, not between the two forms.
  for (const c::Bytes& sent : {eph_dev, eph_dev_compressed}) {
    const SessionKeys k = derive_session_keys(stat, eph, n_dev, n_pc, host, devid, sent, eph_pc);
    const Json want = device({{"op", "kdf"},
                              {"static", c::hex_encode(stat)},
                              {"ephemeral", c::hex_encode(eph)},
                              {"n_dev", c::hex_encode(n_dev)},
                              {"n_pc", c::hex_encode(n_pc)},
                              {"host", host},
                              {"dev", devid},
                              {"eph_dev", c::hex_encode(sent)},
                              {"eph_pc", c::hex_encode(eph_pc)}});
    EXPECT_EQ(c::hex_encode(k.d2h), want["d2h"]);
    EXPECT_EQ(c::hex_encode(k.h2d), want["h2d"]);
  }
  // The salt's order matters: the device's nonce comes first.
  const SessionKeys a = derive_session_keys(stat, eph, n_dev, n_pc, host, devid, eph_dev, eph_pc);
  const SessionKeys b = derive_session_keys(stat, eph, n_pc, n_dev, host, devid, eph_dev, eph_pc);
  EXPECT_NE(a.d2h, b.d2h);
}

TEST_F(SessionTest, HelloRefusals) {
  const Json good = device({{"op", "hello"}, {"dev", paired["dev"]}})["message"];
  // Copies the good hello and changes one field, or removes it when the value is null. Each case
  // therefore differs from an accepted message in a single point.
  auto with = [&](const std::string& key, const Json& value) {
    Json m = good;
    if (value.is_null()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
    return m;
  };
  // A single zero byte is the standard encoding of the point at infinity, which has no place in a
  // key agreement.
  const c::Bytes identity{0x00};
  c::Bytes off_curve = *c::b64url_decode(good["eph"].get<std::string>());
  // Byte 64 is the last of Y, which relies on this hello carrying the 65-byte form. For a given X
  // just two values of Y lie on the curve, so changing the lowest bit leaves it.
  off_curve[64] ^= 1;
  // Nonces one byte short and one byte long pin the length at exactly 16. Sixteen bytes encode to
  // 22 characters, so "==" would be their correct padding, and it is refused all the same.
  const std::pair<const char*, Json> cases[] = {
      {"nonce of 15 bytes", with("n", c::b64url_encode(c::Bytes(15, 1)))},
      {"nonce of 17 bytes", with("n", c::b64url_encode(c::Bytes(17, 1)))},
      {"nonce with padding", with("n", good["n"].get<std::string>() + "==")},
      {"no nonce", with("n", nullptr)},
      {"eph off the curve", with("eph", c::b64url_encode(off_curve))},
      {"eph the identity", with("eph", c::b64url_encode(identity))},
      {"eph not base64url", with("eph", "***")},
      {"eph not text", with("eph", 5)},
      {"unknown device", with("dev", "ffffffffffffffff")},
      {"no device", with("dev", nullptr)},
      {"device id not text", with("dev", 1)},
      {"not an object", Json::array()},
  };
  for (const auto& [what, hello] : cases) EXPECT_FALSE(open_device_session(*access, hello)) << what;
  // The unchanged hello must open, otherwise the refusals above would prove nothing about the
  // fields they changed.
  EXPECT_TRUE(open_device_session(*access, good));

  // A damaged host key opens nothing; a forgotten device neither.
  const RemoteSettings kept = settings();
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.key = "estragada";
  }
  EXPECT_FALSE(open_device_session(*access, good));
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.key = kept.key;
  }
  EXPECT_TRUE(open_device_session(*access, good));
  ASSERT_TRUE(remote_forget(*access, paired["dev"]));
  EXPECT_FALSE(open_device_session(*access, good));
}

TEST_F(SessionTest, FramesBothWays) {
  Opened o = open_session();
  // Device to workbench, in order.
  const auto frames = device_seal(o, 0, {"{\"cmd\":\"ping\",\"id\":1}", "", "{\"cmd\":\"scan\",\"id\":\"ç\"}"});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(open_device_frame(&o.session, frame(frames[0])), "{\"cmd\":\"ping\",\"id\":1}");
  EXPECT_EQ(open_device_frame(&o.session, frame(frames[1])), "");
  EXPECT_EQ(open_device_frame(&o.session, frame(frames[2])), "{\"cmd\":\"scan\",\"id\":\"ç\"}");
  EXPECT_EQ(o.session.d2h.counter, 3u);

  // Workbench to device: relay frames for connection 7.
  std::vector<std::string> sealed;
  for (const std::string text : {"{\"id\":1,\"ok\":true}", "", "{\"ev\":\"chat\"}"}) {
    auto f = seal_for_device(7, o.session, text);
    ASSERT_TRUE(f);
    // The relay frame holds the device's frame as text in "d", so it takes two parses to reach the
    // sealed "c".
    const Json outer = Json::parse(*f);
    EXPECT_EQ(f->substr(0, 6), "{\"d\":\"");
    EXPECT_EQ(outer["to"], 7);
    const Json inner = Json::parse(outer["d"].get<std::string>());
    EXPECT_EQ(outer["d"].get<std::string>().substr(0, 6), "{\"c\":\"");
    EXPECT_EQ(inner["t"], "m");
    sealed.push_back(inner["c"]);
  }
  // The 16 bytes are the cipher's tag alone, and 16 bytes in base64url without padding take 22
  // characters.
  EXPECT_EQ(sealed[1].size(), 22u) << "an empty plaintext is 16 bytes";
  EXPECT_EQ(o.session.h2d.counter, 3u);
  const Json opened = device({{"op", "open"}, {"key", o.device_keys["h2d"]}, {"counter", 0}, {"aad", "h2d"},
                              {"frames", sealed}});
  EXPECT_EQ(opened["plaintexts"], Json({"{\"id\":1,\"ok\":true}", "", "{\"ev\":\"chat\"}"}));
}

TEST_F(SessionTest, RefusedFramesLeaveTheCounterAlone) {
  Opened o = open_session();
  // All three are sealed ahead of time, at counters 0, 1 and 2. Opening the first leaves the
  // session expecting counter 1, the number the forged frames below are sealed with.
  const auto frames = device_seal(o, 0, {"um", "dois", "tres"});
  ASSERT_TRUE(open_device_frame(&o.session, frame(frames[0])));
  ASSERT_EQ(o.session.d2h.counter, 1u);

  const auto wrong_label = device_seal(o, 1, {"dois"}, "h2d");  // the d2h key, labelled "h2d"
  const auto wrong_key = device_seal(o, 1, {"dois"}, "d2h", "h2d");
  // Sealing this advances the h2d counter, not the d2h one that the loop watches.
  auto host_frame = seal_for_device(1, o.session, "de volta");  // a frame sent back to the workbench
  const Json host_inner = Json::parse(Json::parse(*host_frame)["d"].get<std::string>());
  std::string flipped = frames[1];
  // Picks a letter that surely differs from the one there. The text stays valid base64url and just
  // the sealed bytes change.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  // One byte less than the 16-byte tag. The decoded bytes are a temporary that lives until the end
  // of this statement, long enough for the view to be encoded.
  const std::string fifteen = c::b64url_encode(c::ByteView(*c::b64url_decode(frames[1])).first(15));

  const std::pair<const char*, Json> refused[] = {
      {"replay of frame 0", frame(frames[0])},
      {"frame 2 before frame 1", frame(frames[2])},
      {"labelled h2d", frame(wrong_label[0])},
      {"sealed with the other key", frame(wrong_key[0])},
      {"the workbench's own frame", host_inner},
      {"padding", frame(frames[1] + "=")},
      {"standard alphabet", frame(std::string(frames[1]).replace(0, 1, "+"))},
      {"a changed byte", frame(flipped)},
      {"empty", frame("")},
      {"15 bytes", frame(fifteen)},
      {"c not text", Json{{"c", 5}, {"t", "m"}}},
      {"no c", Json{{"t", "m"}}},
  };
  // The counter is checked after each refusal, since a single wrong step would make the later
  // cases fail for another reason. It would also lose the real frame 1: sealed at counter 1, it
  // can't open once the session expects 2.
  for (const auto& [what, inner] : refused) {
    EXPECT_FALSE(open_device_frame(&o.session, inner)) << what;
    EXPECT_EQ(o.session.d2h.counter, 1u) << what;
  }
  EXPECT_FALSE(open_device_frame(nullptr, frame(frames[1]))) << "no session";

  // The frames in their order still open.
  EXPECT_EQ(open_device_frame(&o.session, frame(frames[1])), "dois");
  EXPECT_EQ(open_device_frame(&o.session, frame(frames[2])), "tres");
}

TEST(FrameNonce, FourZeroBytesThenTheCounterBigEndian) {
  EXPECT_EQ(c::hex_encode(frame_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(c::hex_encode(frame_nonce(1)), "000000000000000000000001");
  // Eight different bytes make the order visible: little-endian would end in 0807060504030201.
  EXPECT_EQ(c::hex_encode(frame_nonce(0x0102030405060708ull)), "000000000102030405060708");
}

TEST(FrameCipher, TheLastCounterIsNeverUsed) {
  FrameCipher f;
  f.aad = "h2d";
  // One step below the maximum, so the first seal works and moves the counter to the last value.
  // There sealing is refused and the counter stays put. Wrapping round to 0 would repeat nonces
  // under the same key, which breaks this kind of cipher.
  f.counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_TRUE(f.seal(c::view_of("x")));
  EXPECT_FALSE(f.seal(c::view_of("x")));
  EXPECT_EQ(f.counter, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qox
