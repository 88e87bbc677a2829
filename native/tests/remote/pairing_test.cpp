// Pairing by QR code against the independent device of device.py: the
// offer, the proofs both ways, expiry, wrong proofs, names, the device limit.
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "fixture.h"
#include "platform/clock.h"
#include "remote/pairing.h"
#include "store/remote_files.h"

namespace qox {
namespace {

using remote_test::device;
using remote_test::RemoteTest;
using Json = nlohmann::json;

// Each test starts with remote access on at the default relay, then goes from offer() through
// device_pair() to pair_device(). The clock is passed in as a plain number of seconds, so expiry
// is tested without waiting.
class PairingTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    switch_on();
  }

  PairingOffer offer(std::uint64_t now = 1000) {
    // A refused offer fails the test without stopping it, and a blank offer is handed back. The
    // error text is read only on failure.
    auto o = remote_pair(*access, now);
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error());
    return o.ok() ? *o : PairingOffer{};
  }

  /// The device's "pair" step for the offer's payload.
  Json device_pair(const PairingOffer& o, const std::string& name = "Celular", bool compressed = false,
                   const std::string& key = {}) {
    // The answer carries "message", which goes to pair_device, along with "offer", "code", "pub"
    // and "key" for the checks. Passing an earlier "key" back in makes the same device pair again,
    // under another name or key form if wanted.
    Json r{{"op", "pair"}, {"payload", o.code}, {"name", name}, {"compressed", compressed}};
    if (!key.empty()) r["key"] = key;
    return device(r);
  }

  /// Puts `n` made-up devices in the list.
  void fill_devices(int n) {
    // Records go straight into the settings in memory, under their lock, without any pairing and
    // without being saved here.
    std::lock_guard lock(access->settings_mutex);
    for (int i = 0; i < n; ++i) {
      // Sixteen hex digits and the closing NUL. The counter runs on between calls in one test, so
      // after fill_devices(11) a further fill_devices(1) gives id 000000000000000c and not a
      // duplicate.
      char id[17];
      std::snprintf(id, sizeof id, "%016x", ++made_);
      access->settings.devices.push_back(Device{id, "Outro", "x", 1, 0});
    }
  }

  int made_ = 0;

  bool code_pending() {
    std::lock_guard lock(access->pairing_mutex);
    return access->pending_pairing.has_value();
  }
};

TEST_F(PairingTest, TheIndependentDevicePairsAndChecksTheProof) {
  const PairingOffer o = offer(1000);
  // 1000 + 300 seconds of life.
  EXPECT_EQ(o.expires, 1300u);
  EXPECT_EQ(o.link, "https://relay.exemplo.com.br/#" + o.code);
  EXPECT_EQ(o.qr.rfind("<svg", 0), 0u);

  const Json dev = device_pair(o, "Celular da Ana");
  // The payload as the device read it: host id, relay as stored, the code.
  const RemoteSettings s = settings();
  EXPECT_EQ(dev["offer"]["h"], host_id_of(s.secret));
  // 32 bytes in base64url without padding take 43 characters.
  EXPECT_EQ(dev["offer"]["h"].get<std::string>().size(), 43u);
  EXPECT_EQ(dev["offer"]["r"], s.relay);
  EXPECT_EQ(crypto::b64url_decode(dev["offer"]["s"].get<std::string>())->size(), 16u);
  // Members in sorted order, compact; "n" is the name the PC goes by.
  const auto payload_text = crypto::text_of(*crypto::b64url_decode(o.code.substr(5)));
  // The code is "qox1." followed by base64url text, hence the substr(5) above. dump() quotes and
  // escapes the PC's name as JSON does, so a name with a quote in it still compares equal.
  EXPECT_EQ(payload_text, "{\"h\":\"" + host_id_of(s.secret) + "\",\"n\":" + Json(this_pc_name()).dump() +
                              ",\"r\":\"" + s.relay + "\",\"s\":\"" + dev["offer"]["s"].get<std::string>() + "\"}");
  EXPECT_FALSE(this_pc_name().empty());

  // Counted from here because earlier steps may have raised events too; the pairing itself must
  // add exactly one.
  const int events = host->remote_events;
  // 1299 is the last second in which a code expiring at 1300 still works.
  auto reply = pair_device(*access, dev["message"], 1299);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->dump().substr(0, 7), "{\"dev\":");  // "dev", "mac", "pub", "t"
  EXPECT_EQ((*reply)["t"], "paired");
  EXPECT_EQ(host->remote_events, events + 1);
  EXPECT_FALSE(code_pending());

  // The other direction: the device checks the PC's proof with the code it read from the offer,
  // the host id and its own public key.
  const Json check = device({{"op", "check_paired"},
                             {"reply", *reply},
                             {"code", dev["code"]},
                             {"host", dev["offer"]["h"]},
                             {"pub", dev["pub"]}});
  EXPECT_TRUE(check["ok"].get<bool>());

  // Read back from the file, not from memory, so this also shows that the pairing was saved.
  const auto stored = load_remote_settings(access->settings_path);
  ASSERT_EQ(stored.devices.size(), 1u);
  const Device& d = stored.devices[0];
  EXPECT_EQ(d.id, (*reply)["dev"]);
  // The id is the first 8 bytes of the SHA-256 of the decoded public key, written as 16 hex
  // digits. Anyone holding the key can work it out again, which is how a device that pairs twice
  // is recognised.
  EXPECT_EQ(d.id, crypto::hex_encode(crypto::ByteView(crypto::sha256(*crypto::b64url_decode(
                                                           dev["pub"].get<std::string>())))
                                         .first(8)));
  EXPECT_EQ(d.name, "Celular da Ana");
  EXPECT_EQ(d.public_key, dev["pub"]);
  EXPECT_EQ(d.paired_at, 1299u);
  EXPECT_EQ(d.last_seen, 0u);
  // The PC answers with the public half of the private key it has stored.
  EXPECT_EQ((*reply)["pub"], crypto::b64url_encode(public_key_bytes(*decode_p256_secret(stored.key))));

  // The code is spent: the same message again finds none.
  auto again = pair_device(*access, dev["message"], 1299);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "o código de pareamento não vale mais; gere outro no PC");
}

TEST_F(PairingTest, TheCodeExpiresAfterThreeHundredSeconds) {
  const PairingOffer o = offer(1000);
  const Json dev = device_pair(o);
  // The second named in `expires` is already too late, and the failed try also drops the pending
  // code.
  auto late = pair_device(*access, dev["message"], 1300);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "o código de pareamento não vale mais; gere outro no PC");
  EXPECT_FALSE(code_pending());

  // No code at all, and a cancelled one.
  auto none = pair_device(*access, dev["message"], 1000);
  EXPECT_EQ(none.error(), "o código de pareamento não vale mais; gere outro no PC");
  const PairingOffer o2 = offer(2000);
  remote_pair_cancel(*access);
  // The proof is right and the time is right, yet a cancelled code gives the same answer as an
  // expired one.
  EXPECT_EQ(pair_device(*access, device_pair(o2)["message"], 2000).error(),
            "o código de pareamento não vale mais; gere outro no PC");
}

TEST_F(PairingTest, FiveWrongProofsUseTheCodeUp) {
  const PairingOffer o = offer(1000);
  const Json dev = device_pair(o);
  Json wrong = dev["message"];
  auto mac = *crypto::b64url_decode(wrong["mac"].get<std::string>());
  std::vector<Json> attempts;
  Json flipped = wrong;
  // One changed bit keeps the proof at its full length, so only the comparison can turn it down.
  mac[0] ^= 1;
  flipped["mac"] = crypto::b64url_encode(mac);
  attempts.push_back(flipped);
  Json short_mac = wrong;  // 31 bytes counts as a wrong proof
  // The decoded bytes are a temporary that lives to the end of this statement, so the shortened
  // view has to be encoded within it.
  short_mac["mac"] = crypto::b64url_encode(crypto::ByteView(*crypto::b64url_decode(wrong["mac"].get<std::string>())).first(31));
  attempts.push_back(short_mac);
  Json no_mac = wrong;
  no_mac.erase("mac");
  attempts.push_back(no_mac);
  Json padded = wrong;  // "=" never decodes
  padded["mac"] = wrong["mac"].get<std::string>() + "=";
  attempts.push_back(padded);
  Json renamed = wrong;  // the proof covers the name as sent
  renamed["name"] = "Outro nome";
  attempts.push_back(renamed);

  // Each entry counts as one failure, whether the proof is altered, short, missing, badly encoded
  // or made for another name. After indexes 0 to 3 the code is still pending; index 4 is the fifth
  // failure and removes it.
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    auto r = pair_device(*access, attempts[i], 1001);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "o código de pareamento não confere") << i;
    EXPECT_EQ(code_pending(), i < 4) << i;
  }
  // The sixth attempt, with the right proof, finds no code.
  auto sixth = pair_device(*access, dev["message"], 1001);
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error(), "o código de pareamento não vale mais; gere outro no PC");
  EXPECT_TRUE(settings().devices.empty());
}

TEST_F(PairingTest, ANewCodeMakesTheFirstUseless) {
  const PairingOffer first = offer(1000);
  const Json dev = device_pair(first);
  const PairingOffer second = offer(1001);
  // The message proves knowledge of the first code but is measured against the second, so it
  // counts as one wrong proof and leaves the second code usable.
  auto r = pair_device(*access, dev["message"], 1002);
  EXPECT_EQ(r.error(), "o código de pareamento não confere");
  {
    // The block gives the lock back before the next pair_device call, which works on the same
    // pending code.
    std::lock_guard lock(access->pairing_mutex);
    ASSERT_TRUE(access->pending_pairing);
    EXPECT_EQ(access->pending_pairing->failures, 1);
  }
  EXPECT_TRUE(pair_device(*access, device_pair(second)["message"], 1002).ok());
}

TEST_F(PairingTest, KeysAreCheckedFirst) {
  const PairingOffer o = offer(1000);
  const Json good = device_pair(o)["message"];
  // The public key is checked before the proof. The last entry has the length and leading 04 byte
  // of an uncompressed point, so it takes the curve check to refuse it.
  const Json bad_pubs[] = {
      Json(),                    // missing
      Json(42),                  // not text
      Json("AA"),                // the identity (a single 00 byte)
      Json("nao base64!"),       //
      Json(good["pub"].get<std::string>() + "="),
      Json(crypto::b64url_encode(crypto::Bytes(65, 4))),  // off the curve
  };
  for (const auto& p : bad_pubs) {
    Json m = good;
    // The null entry stands for a message without "pub", not for one with a null value.
    if (p.is_null()) {
      m.erase("pub");
    } else {
      m["pub"] = p;
    }
    auto r = pair_device(*access, m, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "chave inválida") << p.dump();
  }
  EXPECT_EQ(pair_device(*access, Json::array(), 1000).error(), "chave inválida");
  // None of them counted against the code.
  std::lock_guard lock(access->pairing_mutex);
  ASSERT_TRUE(access->pending_pairing);
  EXPECT_EQ(access->pending_pairing->failures, 0);
}

TEST_F(PairingTest, NamesAreCleanedAfterTheProof) {
  // The first name is split into two literals because "\x85Ana" would take the A as another hex
  // digit. Names are cut to 60 characters before trimming: two spaces and 70 b's become two spaces
  // and 58 b's, then 58 b's. An emoji sequence that would cross the limit is dropped whole,
  // leaving 59 c's.
  const std::pair<std::string, std::string> cases[] = {
      {"Cel\x01ular\x7f da \xc2\x85" "Ana", "Celular da Ana"},
      {"   ", "Aparelho"},
      {"", "Aparelho"},
      {"\t\n", "Aparelho"},
      {std::string(80, 'a'), std::string(60, 'a')},
      {"  " + std::string(70, 'b'), std::string(58, 'b')},
      {"Tablet ç ã 📱 ", "Tablet ç ã 📱"},
      // No half emoji sequence at the cut, no bidirectional controls.
      {std::string(59, 'c') + "\U0001F468\u200D\U0001F4BB", std::string(59, 'c')},
      {"Ana\u202E\u2067 celular\u2069", "Ana celular"},
  };
  for (const auto& [sent, stored] : cases) EXPECT_EQ(clean_device_name(sent), stored) << sent;

  // Through pairing: the proof covers the raw name.
  const PairingOffer o = offer(1000);
  // The escape byte goes but the printable "[31m" after it stays. Had the name been cleaned before
  // the proof was checked, the proof would not match.
  auto r = pair_device(*access, device_pair(o, "Cel\x01ular\x1b[31m")["message"], 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(settings().devices.at(0).name, "Celular[31m");
}

TEST_F(PairingTest, OneKeyInEitherFormIsOneDevice) {
  const Json first = device_pair(offer(1000), "Primeiro", /*compressed=*/true);
  auto r1 = pair_device(*access, first["message"], 1000);
  ASSERT_TRUE(r1.ok()) << r1.error();
  // 33 bytes is the compressed form, stored as the device sent it.
  EXPECT_EQ(crypto::b64url_decode(settings().devices.at(0).public_key)->size(), 33u);

  // The same key, uncompressed this time, replaces the record.
  const Json second = device_pair(offer(2000), "Segundo", /*compressed=*/false, first["key"]);
  auto r2 = pair_device(*access, second["message"], 2000);
  ASSERT_TRUE(r2.ok()) << r2.error();
  // The id does not depend on the form of the key, so the second pairing finds the first record
  // and takes its place instead of adding one.
  EXPECT_EQ((*r2)["dev"], (*r1)["dev"]);
  const auto devices = settings().devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Segundo");
  EXPECT_EQ(devices[0].paired_at, 2000u);
  EXPECT_EQ(devices[0].last_seen, 0u);
  EXPECT_EQ(devices[0].public_key, second["pub"]);
  // The proof the device checks covers the bytes it sent.
  EXPECT_TRUE(device({{"op", "check_paired"},
                      {"reply", *r2},
                      {"code", second["code"]},
                      {"host", second["offer"]["h"]},
                      {"pub", second["pub"]}})["ok"]
                  .get<bool>());
}

TEST_F(PairingTest, AtMostTwelveDevices) {
  fill_devices(11);
  ASSERT_TRUE(pair_device(*access, device_pair(offer(1000))["message"], 1000).ok());
  ASSERT_EQ(settings().devices.size(), 12u);
  // With 11 made-up devices and the one just paired the list is full, so no code is handed out at
  // all.
  auto refused = remote_pair(*access, 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "há aparelhos pareados demais; remova um antes");

  // A code made with 11 stored; a twelfth arrives meanwhile. A new device
  // with a right proof is refused and the code is spent.
  {
    std::lock_guard lock(access->settings_mutex);
    // Down to 11, so that the offer below is granted; fill_devices(1) then takes the last place
    // before the device answers. The limit therefore has to be checked again in pair_device, where
    // the error text is a different one.
    access->settings.devices.pop_back();
  }
  const PairingOffer o = offer(2000);
  fill_devices(1);
  auto thirteenth = pair_device(*access, device_pair(o)["message"], 2000);
  ASSERT_FALSE(thirteenth.ok());
  EXPECT_EQ(thirteenth.error(), "há aparelhos pareados demais; remova um no PC");
  EXPECT_FALSE(code_pending());
  EXPECT_EQ(settings().devices.size(), 12u);
}

TEST_F(PairingTest, AStoredDevicePairsAgainWithTwelveStored) {
  const Json dev = device_pair(offer(1000), "Antigo");
  ASSERT_TRUE(pair_device(*access, dev["message"], 1000).ok());
  // 1 + 10 = 11 stored, which still allows an offer; one more makes 12 before the known device
  // returns.
  fill_devices(10);
  const PairingOffer o = offer(2000);
  fill_devices(1);
  ASSERT_EQ(settings().devices.size(), 12u);
  auto r = pair_device(*access, device_pair(o, "Novo nome", false, dev["key"])["message"], 2000);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto devices = settings().devices;
  ASSERT_EQ(devices.size(), 12u);
  // Pairing again replaces a record, so the full list is no obstacle. The renewed record moves to
  // the end.
  EXPECT_EQ(devices.back().name, "Novo nome");
  EXPECT_EQ(devices.back().id, (*r)["dev"]);
  EXPECT_NE(devices.front().id, (*r)["dev"]) << "it left its old place";
}

TEST_F(PairingTest, OfferNeedsRemoteAccessOnWithAnIdentity) {
  ASSERT_TRUE(remote_set(access, false, "wss://relay.exemplo.com.br").ok());
  auto off = remote_pair(*access, 1000);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "ligue o acesso remoto antes de parear um aparelho");

  switch_on();
  {
    std::lock_guard lock(access->settings_mutex);
    // Remote access is on, but this text cannot be read as a private key, so the offer is refused
    // with the same message as when it is off.
    access->settings.key = "estragada";
  }
  EXPECT_EQ(remote_pair(*access, 1000).error(), "ligue o acesso remoto antes de parear um aparelho");
}

TEST_F(PairingTest, ARightProofWithoutAHostKeyIsRefused) {
  const PairingOffer o = offer(1000);
  const Json dev = device_pair(o);
  {
    // The key is spoiled after the offer was made, so the proof is right but the PC has no key to
    // answer with. The code is spent all the same.
    std::lock_guard lock(access->settings_mutex);
    access->settings.key = "estragada";
  }
  auto r = pair_device(*access, dev["message"], 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o acesso remoto está desligado");
  EXPECT_FALSE(code_pending());
}

TEST_F(PairingTest, LocalRelayLinksUseHttp) {
  switch_on("ws://localhost:8787");
  const PairingOffer o = offer(1000);
  // The link swaps ws for http, as it swaps wss for https, while the relay inside the offer keeps
  // its ws address.
  EXPECT_EQ(o.link.rfind("http://localhost:8787/#qox1.", 0), 0u);
  EXPECT_EQ(device_pair(o)["offer"]["r"], "ws://localhost:8787");
  // The brackets of an IPv6 host have to survive into the link.
  switch_on("ws://[::1]");
  EXPECT_EQ(offer(1000).link.rfind("http://[::1]/#qox1.", 0), 0u);
}

TEST_F(PairingTest, TheQrHoldsTheLink) {
  const PairingOffer o = offer(1000);
  const auto svg_path = dir() / "qr.svg";
  const auto png_path = dir() / "qr.png";
  test::write_text(svg_path, o.qr);
  ASSERT_EQ(test::run_process({"rsvg-convert", "-o", png_path.string(), svg_path.string()}).status, 0);
  // QR codes only: zbar's other decoders now and then read a short code out
  // of the modules' pattern too ("A36D" on a line of its own).
  auto read = test::run_process({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png_path.string()});
  ASSERT_EQ(read.status, 0) << read.err;
  // zbarimg ends each code it reads with a line break.
  EXPECT_EQ(read.out, o.link + "\n");
}

}  // namespace
}  // namespace qox
