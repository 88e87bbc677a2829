// Remote access settings: the relay address rule, "remote_set" with the
// identity kept or replaced, remote.json, "remote_forget", the status and
// the relay link's restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/encoding.h"
#include "fixture.h"
#include "platform/files.h"
#include "remote/pairing.h"
#include "store/remote_files.h"

namespace qox {
namespace {

using remote_test::RemoteTest;

// Each test calls a settings or relay function on the fixture's shared access object and compares
// what it leaves in the returned status, in memory and in the settings file. To set up damaged or
// connected states, tests write straight into that object: settings under settings_mutex,
// connected devices under devices_mutex, and the pending code is read under pairing_mutex. Each
// lock is scoped so that it is released before the next command runs. Relay tests must install
// their starter before switching on, because switching on restarts the relay by itself.
TEST(RelayAddress, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"wss://relay.exemplo.com.br", true},
      {"wss://r", true},
      {"wss://relay.exemplo.com.br:8443/base", true},
      {"ws://localhost", true},
      {"ws://localhost:8787", true},
      {"ws://127.0.0.1", true},
      {"ws://127.0.0.1:9", true},
      {"ws://[::1]", true},
      {"ws://[::1]:8787", true},
      {"wss://", false},
      {"ws://localhostx", false},
      {"ws://localhost.exemplo.com", false},
      {"ws://relay.exemplo.com.br", false},
      {"http://relay.exemplo.com.br", false},
      {"https://relay.exemplo.com.br", false},
      {"WSS://relay.exemplo.com.br", false},
      {"", false},
      {"wss://relay.exemplo.com.br/", false},
      {"ws://localhost:8787/", false},
      {"wss://relay exemplo", false},
      {"wss://relay#frag", false},
      {"wss://relay?x=1", false},
      {"wss://relay\"x", false},
      {"wss://relay<x>", false},
      {"wss://relay\x01", false},
      {"wss://relay\x7f", false},
      {"wss://relay\xc2\x85", false},      // U+0085
      {"wss://relay\xc2\xa0x", false},     // no-break space
      {"wss://relay\xe3\x80\x80x", false}, // ideographic space
      {"wss://relé.exemplo", true},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(relay_address_ok(address), ok) << address;
  // The prefix takes 6 bytes, so 194 letters give exactly 200, the longest address accepted.
  const std::string at_limit = "wss://" + std::string(194, 'a');
  EXPECT_TRUE(relay_address_ok(at_limit));
  EXPECT_FALSE(relay_address_ok(at_limit + "a"));  // 201 bytes
}

TEST_F(RemoteTest, RemoteSetTable) {
  struct Case {
    bool enabled;
    std::string relay;
    bool ok;
    std::string stored;
  };
  // The cases run in order on one settings object, so a refused case must keep what the last
  // accepted one stored. An empty address passes only with access off, while a non-empty one is
  // checked even then. In the third case the outer spaces and both final slashes are dropped
  // before storing.
  const Case cases[] = {
      {false, "", true, ""},
      {true, "", false, ""},
      {true, "  wss://relay.exemplo.com.br//  ", true, "wss://relay.exemplo.com.br"},
      {false, "ws://relay.exemplo.com.br", false, ""},
      {true, "ws://localhost:8787/", true, "ws://localhost:8787"},
      {true, "wss://", false, ""},
      {true, "wss:///", false, ""},
      {false, "wss://outro", true, "wss://outro"},
  };
  for (const auto& c : cases) {
    const RemoteSettings before = settings();
    auto st = remote_set(access, c.enabled, c.relay);
    // This must stop the test on a mismatch, since the lines below read either the error or the
    // value depending on the expected outcome.
    ASSERT_EQ(st.ok(), c.ok) << c.relay;
    if (!c.ok) {
      EXPECT_EQ(st.error(), "o endereço do servidor deve começar com wss://");
      EXPECT_EQ(settings(), before) << "nothing changes on a refusal";
      continue;
    }
    EXPECT_EQ(st->enabled, c.enabled);
    EXPECT_EQ(st->relay, c.stored);
    EXPECT_EQ(settings().relay, c.stored);
    // Reading the file back shows that a success was already saved when it was answered.
    EXPECT_EQ(load_remote_settings(access->settings_path), settings());
  }
}

TEST_F(RemoteTest, IdentityIsMadeOnceAndKept) {
  // Switching off first makes no identity.
  ASSERT_TRUE(remote_set(access, false, "").ok());
  EXPECT_TRUE(settings().secret.empty());
  EXPECT_TRUE(settings().key.empty());

  switch_on();
  const RemoteSettings first = settings();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters of base64url without
  // padding.
  EXPECT_EQ(first.secret.size(), 43u);
  EXPECT_EQ(first.key.size(), 43u);
  EXPECT_EQ(crypto::b64url_decode(first.secret)->size(), 32u);
  EXPECT_TRUE(decode_p256_secret(first.key));

  // On again, off and on: the same identity.
  switch_on();
  // The empty address replaces the stored relay, but the key has to survive it.
  ASSERT_TRUE(remote_set(access, false, "").ok());
  EXPECT_EQ(settings().key, first.key);
  switch_on();
  EXPECT_EQ(settings().secret, first.secret);
  EXPECT_EQ(settings().key, first.key);
}

TEST_F(RemoteTest, AnUnusableIdentityIsReplacedWhole) {
  switch_on();
  const RemoteSettings good = settings();
  // A valid P-256 private scalar lies between 1 and the order minus 1, so the order itself has the
  // right length and is still out of range.
  const auto order = crypto::hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  struct Case {
    const char* what;
    std::string secret;
    std::string key;
  };
  // Each case spoils one half and keeps the other good, which shows that one bad half causes both
  // to be replaced. The last case decodes properly but has the wrong length.
  const Case cases[] = {
      {"damaged key", good.secret, "nao-e-chave"},
      {"key of the group order", good.secret, crypto::b64url_encode(*order)},
      {"key with padding", good.secret, good.key + "="},
      {"empty key", good.secret, ""},
      // A secret that does not decode would give every PC the same host id.
      {"secret that does not decode", "nao decodifica!", good.key},
      {"empty secret", "", good.key},
      {"secret of 16 bytes", crypto::b64url_encode(crypto::Bytes(16, 7)), good.key},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(access->settings_mutex);
      access->settings.secret = c.secret;
      access->settings.key = c.key;
    }
    switch_on();
    const RemoteSettings now = settings();
    EXPECT_NE(now.secret, c.secret) << c.what;
    EXPECT_NE(now.key, c.key) << c.what;
    // Comparing with the spoiled value alone would let the old good half pass: for "empty secret",
    // the check above only proves that the secret is no longer empty.
    EXPECT_NE(now.secret, good.secret) << c.what;
    EXPECT_NE(now.key, good.key) << c.what << ": both parts are new";
    EXPECT_TRUE(remote_identity_ok(now)) << c.what;
  }
  // Switching off leaves even an unusable identity alone.
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.key = "x";
  }
  ASSERT_TRUE(remote_set(access, false, "").ok());
  EXPECT_EQ(settings().key, "x");
}

TEST_F(RemoteTest, KeysOfTwentyFourToThirtyTwoBytesDecode) {
  auto key = crypto::P256PrivateKey::generate();
  crypto::Bytes scalar = key.scalar();
  // Zeroing the two leading bytes lets the same number be written in 32 bytes or, with those bytes
  // cut off, in 30. Both forms must decode to the same scalar.
  scalar[0] = 0;
  scalar[1] = 0;
  const auto padded = decode_p256_secret(crypto::b64url_encode(scalar));
  const auto short30 = decode_p256_secret(crypto::b64url_encode(crypto::ByteView(scalar).subspan(2)));
  ASSERT_TRUE(padded && short30);
  EXPECT_EQ(padded->scalar(), short30->scalar());
  EXPECT_FALSE(decode_p256_secret(crypto::b64url_encode(crypto::ByteView(scalar).subspan(9))));  // 23 bytes
  // The extra leading zero leaves the number unchanged, so this key is refused for its length
  // alone.
  crypto::Bytes long33 = key.scalar();
  long33.insert(long33.begin(), 0);
  EXPECT_FALSE(decode_p256_secret(crypto::b64url_encode(long33)));
  // The length is right here, but zero is not a valid private scalar.
  EXPECT_FALSE(decode_p256_secret(crypto::b64url_encode(crypto::Bytes(32, 0))));
}

TEST_F(RemoteTest, RemoteJsonKeepsItsFormatPrivately) {
  switch_on();
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.devices.push_back(Device{"0123456789abcdef", "Celular", "AAAA", 10, 0});
    // The write is made with settings_mutex still held, so the file matches the list just changed.
    ASSERT_TRUE(write_remote_settings(*access));
  }
  const auto text = read_file(access->settings_path);
  ASSERT_TRUE(text);
  const auto s = settings();
  // The comparison is byte for byte, so key order, two-space indentation and the absence of a
  // final newline are all part of the format.
  const std::string expected = "{\n  \"enabled\": true,\n  \"relay\": \"wss://relay.exemplo.com.br\",\n  \"secret\": \"" +
                               s.secret + "\",\n  \"key\": \"" + s.key +
                               "\",\n  \"devices\": [\n    {\n      \"id\": \"0123456789abcdef\",\n      \"name\": "
                               "\"Celular\",\n      \"public\": \"AAAA\",\n      \"paired_at\": 10,\n      "
                               "\"last_seen\": 0\n    }\n  ]\n}";
  EXPECT_EQ(*text, expected);
  struct stat st {};
  ASSERT_EQ(stat(access->settings_path.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "remote.json.tmp"));

  // A write that cannot happen is answered with its reason, and memory
  // keeps the settings the file had: what the next start shows.
  std::filesystem::remove(access->settings_path);
  // A directory in the file's place makes saving fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directory(access->settings_path);
  auto st2 = remote_set(access, true, "wss://outro.exemplo");
  ASSERT_FALSE(st2.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the system's reason free to vary.
  EXPECT_EQ(st2.error().rfind("não consegui salvar: ", 0), 0u) << st2.error();
  EXPECT_EQ(settings().relay, "wss://relay.exemplo.com.br");
}

TEST_F(RemoteTest, RemoteSetClearsThePendingCode) {
  switch_on();
  ASSERT_TRUE(remote_pair(*access).ok());
  {
    std::lock_guard lock(access->pairing_mutex);
    ASSERT_TRUE(access->pending_pairing.has_value());
  }
  // Setting the same values again is enough to drop the code.
  switch_on();
  std::lock_guard lock(access->pairing_mutex);
  EXPECT_FALSE(access->pending_pairing.has_value());
}

// A relay thread stand-in: counts the threads started and stopped, keeps
// what was posted.
struct FakeRelay {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  // No lock guards this list, so messages must be posted from one thread at a time.
  std::vector<RelayMessage> posted;
  RelayStarter starter() {
    // No thread is created: starting only raises a counter and hands back the two callbacks that
    // record posts and stops.
    return [this](const std::shared_ptr<RemoteAccess>&) {
      ++started;
      RelayControl c;
      c.post = [this](RelayMessage m) { posted.push_back(std::move(m)); };
      c.stop = [this] { ++stopped; };
      return c;
    };
  }
  int running() const { return started - stopped; }
};

TEST_F(RemoteTest, RestartRelayStartsOnlyWithUsableSettings) {
  FakeRelay relay;
  access->relay_starter = relay.starter();

  restart_relay(access);  // off
  EXPECT_EQ(relay.started, 0);

  switch_on();  // restarts itself
  EXPECT_EQ(relay.started, 1);
  EXPECT_EQ(relay.running(), 1);

  // Two restarts in a row leave one running thread, and reset the link.
  access->online = true;
  // These values stand for a link that was up, so the checks below can tell a reset from fields
  // that were zero all along.
  access->live_sessions = 3;
  {
    std::lock_guard lock(access->devices_mutex);
    access->connected_devices["abc"] = 2;
  }
  restart_relay(access);
  restart_relay(access);
  // One start from switching on plus two restarts makes 3, and with two stops one is left running.
  EXPECT_EQ(relay.started, 3);
  EXPECT_EQ(relay.running(), 1);
  EXPECT_FALSE(access->online);
  EXPECT_EQ(access->live_sessions, 0u);
  {
    std::lock_guard lock(access->devices_mutex);
    EXPECT_TRUE(access->connected_devices.empty());
  }

  // Off, a damaged key, or a refused address: the thread stops, none starts.
  ASSERT_TRUE(remote_set(access, false, "wss://relay.exemplo.com.br").ok());
  EXPECT_EQ(relay.running(), 0);
  switch_on();
  EXPECT_EQ(relay.running(), 1);
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.key = "estragada";
  }
  // The count is kept to show that nothing new started, as a running total of zero could also come
  // from a start followed by a stop.
  const int before = relay.started;
  restart_relay(access);
  EXPECT_EQ(relay.started, before);
  EXPECT_EQ(relay.running(), 0);
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.key.clear();
    access->settings.relay = "ws://relay.exemplo.com.br";
  }
  switch_on("wss://relay.exemplo.com.br");  // a new identity
  EXPECT_EQ(relay.running(), 1);
  {
    std::lock_guard lock(access->settings_mutex);
    // The address is written directly because remote_set would refuse it. The identity is good
    // again by now, so the address alone must keep the relay from starting.
    access->settings.relay = "ws://relay.exemplo.com.br";
  }
  restart_relay(access);
  EXPECT_EQ(relay.running(), 0);
}

TEST_F(RemoteTest, ForgetRemovesTheDeviceAndDropsItsConnections) {
  FakeRelay relay;
  access->relay_starter = relay.starter();
  switch_on();
  {
    std::lock_guard lock(access->settings_mutex);
    access->settings.devices.push_back(Device{"aaaaaaaaaaaaaaaa", "Um", "x", 1, 5});
    access->settings.devices.push_back(Device{"bbbbbbbbbbbbbbbb", "Dois", "y", 2, 0});
  }
  {
    std::lock_guard lock(access->devices_mutex);
    // The status takes "connected" from this map, not from the last_seen stored with the device.
    access->connected_devices["aaaaaaaaaaaaaaaa"] = 1;
  }
  auto status = remote_status_snapshot(*access);
  ASSERT_EQ(status.devices.size(), 2u);
  EXPECT_TRUE(status.devices[0].connected);
  EXPECT_FALSE(status.devices[1].connected);
  EXPECT_EQ(status.devices[0].last_seen, 5u);

  // Switching on may already have raised events, so only the difference is checked.
  const int events = host->remote_events;
  auto forgotten = remote_forget(*access, "aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(forgotten) << forgotten.error();
  status = *forgotten;
  ASSERT_EQ(status.devices.size(), 1u);
  EXPECT_EQ(status.devices[0].id, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(host->remote_events, events + 1);
  ASSERT_EQ(relay.posted.size(), 1u);
  // std::get throws when the variant holds another type, so the type is asserted first.
  ASSERT_TRUE(std::holds_alternative<RelayForget>(relay.posted[0]));
  EXPECT_EQ(std::get<RelayForget>(relay.posted[0]).device_id, "aaaaaaaaaaaaaaaa");
  // The removal has to reach the file too, or the device would return with the next load.
  EXPECT_EQ(load_remote_settings(access->settings_path).devices.size(), 1u);

  // An unknown id succeeds with the status unchanged.
  forgotten = remote_forget(*access, "nenhum");
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(forgotten->devices.size(), 1u);
}

}  // namespace
}  // namespace qox
