// Web push: the RFC 8291 example byte for byte, the VAPID token checked by an
// independent implementation (python3-cryptography), a loopback push service
// that opens every body with the subscriber's own key, push.json, the repeat
// filter, "push_test", and the device operations on subscriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../launch/test_side.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/hosts_impl.h"
#include "app/remote_ops.h"
#include "app/shell.h"
#include "app/session_host.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "fixture.h"
#include "platform/files.h"
#include "remote/push.h"
#include "remote/remote_access.h"
#include "platform/paths.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "session/session.h"
#include "store/remote_files.h"
#include "support/http_server.h"
#include "support/model_server.h"

namespace qox {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using Json = nlohmann::json;

// A text that does not decode fails the test without stopping it, and empty bytes are returned.
Bytes b64(const std::string& text) {
  auto b = crypto::b64url_decode_lenient(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}

// RFC 8291, Appendix A.
constexpr const char* kPlain = "When I grow up, I want to be a watermelon";
// In the RFC's naming "as" is the application server, which sends, and "ua" the user agent, which
// receives. This fixed sender key takes the place of the ephemeral one, without which the output
// could not be compared byte for byte.
constexpr const char* kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr const char* kAsPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr const char* kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
// An uncompressed P-256 point: 65 bytes, 87 characters in base64url.
constexpr const char* kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
// The subscriber's shared secret, mixed into the key derivation next to the ECDH result.
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
// A header of 86 bytes (salt 16, record size 4, key length 1, sender key 65), then the 41
// encrypted bytes of kPlain, one delimiter byte and a 16-byte tag: 144 bytes, or 192 characters.
// It begins with the same characters as kSalt.
constexpr const char* kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A"
    "_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

TEST(PushEncryption, Rfc8291AppendixAByteForByte) {
  const auto as = crypto::P256PrivateKey::from_scalar(b64(kAsPrivate));
  ASSERT_TRUE(as);
  // Checked on its own first, so that a later mismatch in the body cannot come from a wrongly
  // loaded key.
  ASSERT_EQ(crypto::b64url_encode(as->public_uncompressed()), kAsPublic);
  // Browsers may hand their keys over padded.
  for (const std::string pad : {"", "=", "=="}) {
    const Sub sub{"https://push.example.net/x", kUaPublic + pad, kAuth + pad, ""};
    // Salt and sender key are given from outside here, which makes the result repeatable. All
    // three paddings must lead to the same body.
    auto body = encrypt_push_payload(sub, crypto::view_of(kPlain), b64(kSalt), *as);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(crypto::b64url_encode(*body), kBody) << pad;
  }
}

TEST(PushEncryption, UnusableKeysAreRefusedWithTheirTexts) {
  const auto eph = crypto::P256PrivateKey::generate();
  const Bytes salt(16, 7);
  Bytes off_curve = b64(kUaPublic);
  // Changes the last byte of the Y coordinate: the length and the leading 04 stay right, but the
  // point leaves the curve.
  off_curve[64] ^= 1;
  const struct {
    std::string p256dh, auth, error;
  } cases[] = {
      {"não+base64", kAuth, "a chave do aparelho não é válida"},
      {crypto::b64url_encode(off_curve), kAuth, "a chave do aparelho não é válida"},
      {"AAAA", kAuth, "a chave do aparelho não é válida"},
      {"", kAuth, "a chave do aparelho não é válida"},
      {kUaPublic, "segredo/ruim", "o segredo do aparelho não é válido"},
      {"?", "?", "a chave do aparelho não é válida"},
  };
  // The last case has both values wrong and expects the key's message, so the key has to be
  // checked before the secret.
  for (const auto& c : cases) {
    auto r = encrypt_push_payload(Sub{"https://x", c.p256dh, c.auth, ""}, {}, salt, eph);
    ASSERT_FALSE(r) << c.p256dh;
    EXPECT_EQ(r.error(), c.error) << c.p256dh;
  }
  // The length of the secret is not checked.
  EXPECT_TRUE(encrypt_push_payload(Sub{"https://x", kUaPublic, "AAAA", ""}, {}, salt, eph));
}

TEST(PushText, AudienceAndBody) {
  // The audience is the scheme, host and port, with the path cut off.
  EXPECT_EQ(push_audience("https://fcm.googleapis.com/fcm/send/abc"), "https://fcm.googleapis.com");
  EXPECT_EQ(push_audience("http://127.0.0.1:8080/a/b"), "http://127.0.0.1:8080");
  EXPECT_EQ(push_audience("https://host"), "https://host");
  // Every run of spaces, tabs and line breaks becomes one space, and the ends are trimmed.
  EXPECT_EQ(prepare_push_body("  uma\n\nlinha\t e   outra  "), "uma linha e outra");
  EXPECT_EQ(prepare_push_body(std::string(300, 'a')), std::string(280, 'a'));
  // The cut comes at 280 characters: 150 a's, the three letters of "ção" and 127 b's. As ç and ã
  // take two bytes each, that makes 282 bytes.
  EXPECT_EQ(prepare_push_body(std::string(150, 'a') + "ção" + std::string(200, 'b')).size(),
            150 + 2 + 2 + 1 + 127);  // characters, not bytes
  EXPECT_EQ(push_payload("T", "b", "t"), R"({"body":"b","tag":"t","title":"T"})");
}

// Python's cryptography package (Debian's python3-cryptography) checks the
// token: its parts' JSON, the signature over "header.claims", and the key.
TEST(PushVapid, TokenVerifiedIndependently) {
  const auto key = crypto::P256PrivateKey::generate();
  const std::string auth = vapid_authorization(key, "https://fcm.googleapis.com", 1700000000);
  // ECDSA with a random nonce would give a new signature on each call, so equal tokens show that
  // the nonce is derived from the input.
  EXPECT_EQ(auth, vapid_authorization(key, "https://fcm.googleapis.com", 1700000000)) << "deterministic nonce";
  // A token's ES256 signature is r and s side by side, 32 bytes each, while the Python library
  // wants them DER-encoded, hence the conversion. The second check adds an "x" to the signed text
  // and must fail, which shows that the first one really tests something.
  const char* script = R"PY(
import json, sys, base64
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.exceptions import InvalidSignature
def d(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
a = json.load(sys.stdin)["auth"]
assert a.startswith("vapid t=")
t, k = a[len("vapid t="):].split(", k=")
h, c, s = t.split(".")
pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), d(k))
sig = d(s)
ok = True
try:
    pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
               (h + "." + c).encode(), ec.ECDSA(hashes.SHA256()))
except InvalidSignature:
    ok = False
bad = True
try:
    pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
               (h + "." + c + "x").encode(), ec.ECDSA(hashes.SHA256()))
except InvalidSignature:
    bad = False
print(json.dumps({"ok": ok, "other": bad, "header": d(h).decode(), "claims": d(c).decode(),
                  "siglen": len(sig), "padded": "=" in t}))
)PY";
  auto r = test::run_process({"/usr/bin/python3", "-c", script}, Json{{"auth", auth}}.dump());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = Json::parse(r.out);
  EXPECT_TRUE(out["ok"].get<bool>());
  EXPECT_FALSE(out["other"].get<bool>());
  EXPECT_EQ(out["header"], R"({"alg":"ES256","typ":"JWT"})");
  // The expiry is twelve hours ahead: 1700000000 + 43200 = 1700043200.
  EXPECT_EQ(out["claims"],
            R"({"aud":"https://fcm.googleapis.com","exp":1700043200,"sub":"https://qox-util.github.io/contato"})");
  EXPECT_EQ(out["siglen"], 64);
  EXPECT_FALSE(out["padded"].get<bool>());
}

// A browser's side: opens an RFC 8291 body with its own private key.
std::optional<std::string> open_push(const std::string& body, const crypto::P256PrivateKey& ua, const Bytes& auth) {
  const Bytes b = crypto::bytes_of(body);
  // The shortest body worth looking at: 21 bytes of salt, record size and key length, the 65-byte
  // sender key and a 16-byte tag. The fixed offsets below rely on this check.
  if (b.size() < 21 + 65 + 16) return std::nullopt;
  const ByteView salt(b.data(), 16);
  // The record size is stored in four bytes, highest first.
  const std::uint32_t rs = (b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19];
  // Just the one layout the sender is expected to use is accepted: records of 4096 bytes and an
  // uncompressed sender key.
  if (rs != 4096 || b[20] != 65) return std::nullopt;
  const ByteView as_public(b.data() + 21, 65);
  const auto as = crypto::P256PublicKey::parse(as_public);
  if (!as) return std::nullopt;
  const auto shared = crypto::ecdh(ua, *as);
  // The derivation is bound to both public keys, the receiver's first and then the sender's. The
  // zero byte after the label is part of the input; changing the order or leaving it out gives
  // other keys.
  Bytes info = crypto::bytes_of("WebPush: info");
  info.push_back(0);
  info.insert(info.end(), ua.public_uncompressed().begin(), ua.public_uncompressed().end());
  info.insert(info.end(), as_public.begin(), as_public.end());
  // First step: the subscriber's secret serves as the HKDF salt over the ECDH result. The
  // message's own salt comes in at the second step, which yields the 16-byte AES key and the
  // 12-byte nonce.
  const Bytes ikm = crypto::hkdf_sha256(auth, shared, info, 32);
  Bytes cek_info = crypto::bytes_of("Content-Encoding: aes128gcm");
  cek_info.push_back(0);
  Bytes nonce_info = crypto::bytes_of("Content-Encoding: nonce");
  nonce_info.push_back(0);
  const auto plain = crypto::aes_gcm_open(crypto::hkdf_sha256(salt, ikm, cek_info, 16),
                                          crypto::hkdf_sha256(salt, ikm, nonce_info, 12), {},
                                          ByteView(b.data() + 86, b.size() - 86));
  // A last byte of 0x02 marks the final record. Padding would follow that byte, so a padded
  // message is refused here as well.
  if (!plain || plain->empty() || plain->back() != 0x02) return std::nullopt;
  return crypto::text_of(ByteView(plain->data(), plain->size() - 1));
}

// A loopback push service: answers by path; "/silencio" holds the request
// until released, "/cai" drops the link unanswered.
class PushService {
 public:
  PushService()
      : server_([this](const test::HttpRequest& r) {
          {
            // The request is noted before any answer, so dropped and silent ones show up in seen()
            // too. The inner block frees the mutex before "/silencio" locks it again; locking it
            // twice on one thread would hang.
            std::lock_guard lock(mutex_);
            seen_.push_back(r);
          }
          if (r.target == "/silencio") {
            std::unique_lock lock(mutex_);
            // Waiting gives up the mutex, so seen() and release() still work meanwhile. The ten
            // seconds keep a forgotten release from blocking for good.
            released_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
            return test::HttpReply{-1, "", {}};
          }
          if (r.target == "/cai") return test::HttpReply{-1, "", {}};
          // Any other path must start with its status: "/201" answers 201. Text that is not a
          // number makes stoi throw.
          const int status = std::stoi(r.target.substr(1, 3));
          return test::HttpReply{status, "corpo que não é lido", {}};
        }) {}
  // Lets a held "/silencio" request finish at once instead of running out its ten seconds during
  // teardown.
  ~PushService() { release(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void release() {
    // The flag is never reset, so after a release later "/silencio" requests are no longer held.
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  std::vector<test::HttpRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<test::HttpRequest> seen_;
  // Declared last so that it is built after, and destroyed before, the mutex, flag and list its
  // handler uses.
  test::HttpServer server_;
};

// Each subscriber gets a key pair and a 16-byte secret of its own on creation. Copies share them,
// so a test can keep the subscriber and later open what was sent to its sub().
struct Subscriber {
  std::string name;
  std::string path;
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  Bytes auth = crypto::random_bytes(16);
  Sub sub(const PushService& service) const {
    return Sub{service.url(path), crypto::b64url_encode(key.public_uncompressed()), crypto::b64url_encode(auth), name};
  }
};

class PushTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state.path = dir() / "dados" / "push.json";
    // Short, so that the silent service runs into the limit quickly; it must stay well under the
    // ten seconds for which "/silencio" holds on.
    state.send_limit = std::chrono::milliseconds(1500);
  }
  // Subscriptions are made for an existing key (a device asks for it first).
  void subscribe(const std::vector<Subscriber>& subs) {
    (void)ensure_push_key(state);
    // Taken after ensure_push_key, which works on the same state. The key has to exist first
    // because making a new one drops the subscriptions already there.
    std::lock_guard lock(state.mutex);
    for (const auto& s : subs) state.file.devices.push_back(s.sub(service));
  }
  // Reads push.json itself, so it shows what was saved and not what is in memory.
  std::vector<std::string> stored_endpoints() {
    std::vector<std::string> out;
    for (const auto& s : load_push_store(state.path).devices) out.push_back(s.endpoint);
    return out;
  }
  PushState state;
  PushService service;
};

TEST_F(PushTest, EachServiceAnswerAndEveryBodyOpensWithItsSubscribersKey) {
  const std::vector<Subscriber> subs = {
      {"aceita", "/201"}, {"sumiu", "/404"}, {"", "/410"}, {"quebrado", "/500"}, {"caiu", "/cai"},
      {"ok", "/200"}, {"calado", "/silencio"},  // the loopback service answers one at a time: silence last
  };
  subscribe(subs);
  // The body is sent tidied, as "linha um linha dois".
  const auto outcome = push_to_devices(state, "Título", "linha um\n  linha   dois", "fim:dir:/p", 1700000000);
  service.release();
  EXPECT_EQ(outcome.sent, 2u);
  EXPECT_FALSE(outcome.held_back);
  // The 500, the dropped link and the silence are reported, in stored order. The 404 and 410 are
  // not errors: they mean that the subscription is gone.
  ASSERT_EQ(outcome.errors.size(), 3u);
  EXPECT_EQ(outcome.errors[0], "quebrado: o serviço de avisos respondeu 500");
  EXPECT_TRUE(outcome.errors[1].starts_with("caiu: ")) << outcome.errors[1];
  EXPECT_TRUE(outcome.errors[2].starts_with("calado: ")) << outcome.errors[2];

  // Gone subscriptions leave memory and push.json; failing ones stay.
  const std::vector<std::string> kept = {service.url("/201"), service.url("/500"), service.url("/cai"),
                                         service.url("/200"), service.url("/silencio")};
  EXPECT_EQ(stored_endpoints(), kept);

  const auto key = crypto::P256PrivateKey::from_scalar(*crypto::hex_decode(state.file.key));
  ASSERT_TRUE(key);
  const auto seen = service.seen();
  // Seven subscriptions, seven requests: a failed delivery is not tried again, and one failure
  // does not stop those after it.
  ASSERT_EQ(seen.size(), subs.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& r = seen[i];
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, subs[i].path) << "stored order";
    EXPECT_EQ(r.headers.at("content-encoding"), "aes128gcm");
    EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(r.headers.at("ttl"), "43200");
    EXPECT_EQ(r.headers.at("urgency"), "high");
    const std::string& auth = r.headers.at("authorization");
    ASSERT_TRUE(auth.starts_with("vapid t="));
    const auto k = auth.find(", k=");
    ASSERT_NE(k, std::string::npos);
    EXPECT_EQ(auth.substr(k + 4), crypto::b64url_encode(key->public_uncompressed()));
    // The header reads "vapid t=TOKEN, k=KEY". The token starts after the 8 characters of "vapid
    // t=", and the key 4 characters past the comma.
    const std::string token = auth.substr(8, k - 8);
    const auto dot1 = token.find('.'), dot2 = token.rfind('.');
    const auto claims = Json::parse(crypto::text_of(b64(token.substr(dot1 + 1, dot2 - dot1 - 1))));
    EXPECT_EQ(claims["aud"], service.origin());
    EXPECT_EQ(claims["exp"], 1700000000 + 43200);
    const auto pub = crypto::P256PublicKey::parse(key->public_uncompressed());
    // The signature covers the token up to its second dot, and the public key must belong to the
    // private key in push.json.
    EXPECT_TRUE(crypto::es256_verify(*pub, crypto::view_of(token.substr(0, dot2)), b64(token.substr(dot2 + 1))));
    // Each body is opened with its own subscriber's key and secret, so a message encrypted for the
    // wrong one would fail here.
    const auto plain = open_push(r.body, subs[i].key, subs[i].auth);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, R"({"body":"linha um linha dois","tag":"fim:dir:/p","title":"Título"})");
  }
  // A fresh salt and ephemeral key for each message.
  EXPECT_NE(seen[0].body.substr(0, 86), seen[6].body.substr(0, 86));
}

TEST_F(PushTest, RepeatFilterHoldsBackTheSameNoticeFor45Seconds) {
  subscribe({{"a", "/201"}});
  EXPECT_EQ(push_to_devices(state, "T", "corpo", "x", 1000).sent, 1u);
  // The filter compares the title and the tidied body but not the tag: " corpo\n" becomes "corpo",
  // and "y" in place of "x" makes no difference. 44 seconds after the first it is held back, which
  // is not an error.
  const auto again = push_to_devices(state, "T", " corpo\n", "y", 1044);  // same once prepared
  EXPECT_EQ(again.sent, 0u);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_TRUE(again.held_back);
  EXPECT_EQ(push_to_devices(state, "Outro", "corpo", "x", 1044).sent, 1u);
  EXPECT_EQ(push_to_devices(state, "T", "corpo", "x", 1045).sent, 1u);
  // Exactly 45 seconds after the same notice at 1045, so the 45th second is already outside the
  // filter.
  EXPECT_EQ(push_to_devices(state, "T", "corpo", "x", 1090).sent, 1u);
  // The notices at 1000, 1044 ("Outro"), 1045 and 1090; the one held back made no request.
  EXPECT_EQ(service.seen().size(), 4u);
}

TEST_F(PushTest, NoSubscriptionsMakesNoKeyAndNoFile) {
  const auto o = push_to_devices(state, "T", "b", "t", 5);
  EXPECT_EQ(o.sent, 0u);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(state.file.key.empty());
  EXPECT_FALSE(std::filesystem::exists(state.path));
  // With nobody to send to, the notice is not remembered, so the same text can go out as soon as a
  // device subscribes.
  EXPECT_TRUE(state.last_notice.text.empty());
}

TEST_F(PushTest, PushJsonIsPrivateWrittenOnlyWhenChangedAndADamagedKeyDropsEverySubscription) {
  const auto key = ensure_push_key(state);
  struct stat first {};
  ASSERT_EQ(::stat(state.path.c_str(), &first), 0);
  // Readable and writable by the owner alone, since the file holds the private key.
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(state.path), serialize_push_store(state.file));
  EXPECT_EQ(state.file.key, crypto::hex_encode(key.scalar()));
  EXPECT_EQ(ensure_push_key(state).scalar(), key.scalar());
  struct stat second {};
  ASSERT_EQ(::stat(state.path.c_str(), &second), 0);
  // A save that puts a new file in place of the old one would show another inode.
  EXPECT_EQ(first.st_ino, second.st_ino) << "unchanged text is not rewritten";
  // No temporary file may be left next to push.json.
  for (const auto& e : std::filesystem::directory_iterator(state.path.parent_path()))
    EXPECT_EQ(e.path().filename(), "push.json");

  // An upper-case key with a stray last digit still reads as the same key.
  {
    std::lock_guard lock(state.mutex);
    std::string upper = state.file.key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // 65 digits, an odd number: the 64 that make up the key still have to count.
    state.file.key = upper + "f";
  }
  EXPECT_EQ(ensure_push_key(state).scalar(), key.scalar());

  // Among these are text that is not hex, a key that is too short, and 64 f's, which lie above the
  // order of the P-256 group and so cannot be a private key.
  for (const std::string& damaged : std::vector<std::string>{"zz", "", std::string(64, '0'), std::string(64, 'f'), "abcd"}) {
    // The subscription joins under the good key of the round before, and then that key is damaged.
    // Subscriptions are tied to the key they were made for, so a fresh key leaves none of them
    // usable.
    subscribe({{"x", "/201"}});
    {
      std::lock_guard lock(state.mutex);
      state.file.key = damaged;
    }
    const auto fresh = ensure_push_key(state);
    EXPECT_NE(fresh.scalar(), key.scalar()) << damaged;
    const auto stored = load_push_store(state.path);
    EXPECT_EQ(stored.key, crypto::hex_encode(fresh.scalar()));
    EXPECT_TRUE(stored.devices.empty()) << damaged;
  }
}

TEST_F(PushTest, ATornFileIsKeptAsideNotLost) {
  std::filesystem::create_directories(state.path.parent_path());
  // The JSON breaks off inside a string. The stream is a temporary, so the text is written out and
  // the file closed before the load below.
  std::ofstream(state.path) << R"({"key":"ab","devices":[{"endpoint":"https://)";
  const auto loaded = load_push_store(state.path);
  EXPECT_TRUE(loaded.key.empty());
  bool kept = false;
  // The unreadable file stays under a name starting with "push.json.bad-", while the load gives an
  // empty store.
  for (const auto& e : std::filesystem::directory_iterator(state.path.parent_path()))
    kept = kept || e.path().filename().string().starts_with("push.json.bad-");
  EXPECT_TRUE(kept);
}

TEST_F(PushTest, PushTestAnswers) {
  auto none = push_test(state, 1234);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "nenhum aparelho recebe avisos ainda: ative na tela do Qox Util no celular");

  subscribe({{"a", "/201"}});
  auto one = push_test(state, 1234);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "Aviso enviado a 1 aparelho.");
  // A new Subscriber has a random key of its own, so opening must fail even though the body is
  // well formed.
  const auto plain = open_push(service.seen().back().body, Subscriber{}.key, {});
  EXPECT_FALSE(plain) << "another key cannot open it";

  auto held = push_test(state, 1234);
  ASSERT_FALSE(held) << "a repeat held back is not reported as sent";
  EXPECT_EQ(held.error(), "esse mesmo aviso de teste acabou de ser enviado; espere 45 segundos para testar de novo");

  subscribe({{"b", "/200"}});
  // The repeat at 1234 was held back, but a test one second later goes out. This is why every
  // further call here moves the clock on by one.
  EXPECT_EQ(*push_test(state, 1235), "Aviso enviado a 2 aparelhos.");
  subscribe({{"", "/500"}, {"c", "/503"}});
  // As soon as one delivery works the answer counts as a success and lists the failures after it.
  // A subscription without a name appears as "aparelho".
  EXPECT_EQ(*push_test(state, 1236),
            "Aviso enviado a 2; falhou em outros: aparelho: o serviço de avisos respondeu 500; c: o serviço de "
            "avisos respondeu 503.");
  {
    std::lock_guard lock(state.mutex);
    // Removes the two that work, a and b. With nothing delivered the joined failures become the
    // error itself.
    state.file.devices.erase(state.file.devices.begin(), state.file.devices.begin() + 2);
  }
  auto failed = push_test(state, 1237);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "aparelho: o serviço de avisos respondeu 500; c: o serviço de avisos respondeu 503");
  EXPECT_EQ(push_device_names(state), (std::vector<std::string>{"aparelho", "c"}));
}

TEST_F(PushTest, NotifyDevicesDeliversOnItsOwnThread) {
  Subscriber s{"fone", "/201"};
  auto shared = std::make_shared<PushState>();
  shared->file.devices.push_back(s.sub(service));
  notify_devices(shared, "O Claude terminou em projeto", "feito", "fim:dir:/p");
  // The thread holds the state; it is done once only this test holds it.
  for (int i = 0; i < 1000 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(*open_push(service.seen()[0].body, s.key, s.auth),
            R"({"body":"feito","tag":"fim:dir:/p","title":"O Claude terminou em projeto"})");
}

// The device operations on subscriptions.
class PushDevices : public remote_test::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    push.path = dir() / "push.json";
  }
  Json sub_args(const std::string& endpoint, const std::string& name = "") {
    // Valid arguments with a new secret on each call, so that a repeated subscription can be told
    // from the one it replaces.
    return Json{{"endpoint", endpoint}, {"p256dh", crypto::b64url_encode(ua.public_uncompressed())},
                {"auth", crypto::b64url_encode(crypto::random_bytes(16))}, {"name", name}};
  }
  PushState push;
  crypto::P256PrivateKey ua = crypto::P256PrivateKey::generate();
};

TEST_F(PushDevices, AcceptedServices) {
  // The host must match in full, and where a service uses subdomains the dot counts:
  // "web.push.apple.com" passes, but "push.apple.com" and "evilpush.apple.com" do not. A port, a
  // user part, plain http or a scheme in capitals is refused as well.
  const struct {
    const char* endpoint;
    bool ok;
  } cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc", true},
      {"https://web.push.apple.com/QGuQ", true},
      {"https://updates.push.services.mozilla.com/wpush/v2/x", true},
      {"https://wns2-bn3p.notify.windows.com/w/?token=x", true},
      {"https://webpush.push.samsungosp.com/x", true},
      {"https://fcm.googleapis.com", true},
      {"https://fcm.googleapis.com?x", true},
      {"http://fcm.googleapis.com/fcm/send/abc", false},
      {"HTTPS://fcm.googleapis.com/x", false},
      {"https://fcm.googleapis.com:443/x", false},
      {"https://user@fcm.googleapis.com/x", false},
      {"https://push.apple.com/x", false},
      {"https://notify.windows.com/x", false},
      {"https://x.fcm.googleapis.com/x", false},
      {"https://evilpush.apple.com/x", false},
      {"https://web.push.apple.com.evil.net/x", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(push_service_allowed(c.endpoint), c.ok) << c.endpoint;
}

TEST_F(PushDevices, SubscribeChecksDeduplicatesAndKeepsTwelve) {
  auto bad_url = push_subscribe(push, host.get(), sub_args("http://fcm.googleapis.com/x"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error(), "esse não é o endereço de um serviço de avisos de navegador");
  auto malformed = push_subscribe(push, host.get(), Json{{"endpoint", "https://fcm.googleapis.com/x"}});
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with("pedido malformado: ")) << malformed.error();
  auto wrong_type = push_subscribe(push, host.get(), Json::array());
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().starts_with("pedido malformado: ")) << wrong_type.error();
  auto bad_key = sub_args("https://fcm.googleapis.com/x");
  bad_key["p256dh"] = "AAAA";
  EXPECT_EQ(push_subscribe(push, host.get(), bad_key).error(), "a chave do aparelho não é válida");
  auto bad_auth = sub_args("https://fcm.googleapis.com/x");
  // "+" belongs to ordinary base64, not to the URL form that is expected.
  bad_auth["auth"] = "a+b";
  EXPECT_EQ(push_subscribe(push, host.get(), bad_auth).error(), "o segredo do aparelho não é válido");
  // None of the refusals left a trace: no subscription, no file and no event to the window.
  EXPECT_TRUE(push.file.devices.empty());
  EXPECT_FALSE(std::filesystem::exists(push.path));
  EXPECT_EQ(host->remote_events.load(), 0);

  auto first = push_subscribe(push, host.get(), sub_args("https://fcm.googleapis.com/a", std::string(80, 'n')));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Json{{"devices", 1}}));
  EXPECT_EQ(push.file.devices[0].name, std::string(60, 'n'));
  EXPECT_EQ(host->remote_events.load(), 1);

  // After the direction mark is dropped there are 59 b's, then a thumb and its skin tone. A plain
  // cut at 60 would keep the thumb without its tone, so both go.
  ASSERT_TRUE(push_subscribe(push, host.get(),
                             sub_args("https://fcm.googleapis.com/b", "\u202Eb" + std::string(58, 'b') + "\U0001F44D\U0001F3FD")));
  // Without bidirectional controls, and cut before the emoji with its tone.
  EXPECT_EQ(push.file.devices[1].name, std::string(59, 'b'));
  auto again = sub_args("https://fcm.googleapis.com/a", "de novo");
  ASSERT_EQ(*push_subscribe(push, host.get(), again), (Json{{"devices", 2}}));
  ASSERT_EQ(push.file.devices.size(), 2u);
  // The same endpoint replaces its old entry and moves to the end: the order is now b, a.
  EXPECT_EQ(push.file.devices[1].name, "de novo");
  EXPECT_EQ(push.file.devices[1].auth, again["auth"]);

  // 2 + 11 = 13 subscriptions, one above the limit, so the one at the front is dropped.
  for (int i = 0; i < 11; ++i)
    ASSERT_TRUE(push_subscribe(push, host.get(), sub_args("https://fcm.googleapis.com/n" + std::to_string(i))));
  EXPECT_EQ(push.file.devices.size(), 12u);
  EXPECT_EQ(push.file.devices.front().endpoint, "https://fcm.googleapis.com/a") << "b, the oldest, pushed out";
  EXPECT_EQ(load_push_store(push.path).devices, push.file.devices);
}

TEST_F(PushDevices, KeyAndForget) {
  auto k = push_key(push);
  const Bytes pub = b64(k["key"].get<std::string>());
  EXPECT_EQ(pub.size(), 65u);
  EXPECT_EQ(push_key(push), k);
  // The private key in push.json must match the public key handed to the browser; otherwise its
  // subscription could not be used.
  EXPECT_EQ(crypto::P256PrivateKey::from_scalar(*crypto::hex_decode(load_push_store(push.path).key))->public_uncompressed(),
            pub);

  ASSERT_TRUE(push_subscribe(push, host.get(), sub_args("https://fcm.googleapis.com/a")));
  const int events = host->remote_events.load();
  // Forgetting is forgiving: an unknown endpoint, or one that is not text, gets the same null
  // answer and removes nothing.
  EXPECT_EQ(*push_forget(push, host.get(), Json{{"endpoint", "https://fcm.googleapis.com/zz"}}), Json());
  EXPECT_EQ(*push_forget(push, host.get(), Json{{"endpoint", 5}}), Json());
  EXPECT_EQ(push.file.devices.size(), 1u);
  EXPECT_EQ(*push_forget(push, host.get(), Json{{"endpoint", "https://fcm.googleapis.com/a"}}), Json());
  EXPECT_TRUE(push.file.devices.empty());
  EXPECT_TRUE(load_push_store(push.path).devices.empty());
  // All three calls raise an event, also the two that removed nothing.
  EXPECT_EQ(host->remote_events.load(), events + 3);
}

TEST(PushCommands, DevicesAndTestThroughTheDispatcher) {
  auto state = std::make_shared<AppState>();
  {
    std::lock_guard lock(state->push_state->mutex);
    // Set in memory directly, because push_subscribe would refuse these loopback addresses.
    state->push_state->file.devices = {Sub{"http://127.0.0.1:1/x", kUaPublic, kAuth, ""},
                                      Sub{"http://127.0.0.1:1/y", kUaPublic, kAuth, "Meu celular"}};
  }
  state->push_state->send_limit = std::chrono::milliseconds(2000);
  CommandTable table;
  register_remote_commands(table);
  Dispatcher dispatcher(state, std::move(table), 1);
  auto names = dispatcher.run("push_devices", Json::object());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (Json{"aparelho", "Meu celular"}));
  auto test = dispatcher.run("push_test", Json::object());
  ASSERT_FALSE(test);
  // Neither delivery works, so the command fails with both texts in stored order, joined by "; ".
  EXPECT_TRUE(test.error().starts_with("aparelho: ")) << test.error();
  EXPECT_NE(test.error().find("; Meu celular: "), std::string::npos) << test.error();
}

// A removed phone hears nothing more: removing a device on the PC removes
// the subscriptions it made, a phone that leaves by itself ("unpair") does
// the same, and once no device is paired every subscription goes, also
// ones kept from before subscriptions named their device.
TEST_F(PushTest, ARemovedPhoneGetsNoMoreNotices) {
  // Hides the fixture's `state`; of the fixture, this test uses the folder and the push service.
  auto state = std::make_shared<AppState>();
  state->push_state->path = dir() / "push.json";
  state->push_state->send_limit = std::chrono::milliseconds(1500);
  state->remote_access = std::make_shared<RemoteAccess>();
  state->remote_access->settings_path = dir() / "remote.json";
  for (const char* id : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"})
    state->remote_access->settings.devices.push_back(Device{id, id, "", 1, 0});
  // The subscription names the device of the session, whatever the
  // arguments say, and push.json keeps it.
  PushState& push = *state->push_state;
  {
    PushState other;
    other.path = dir() / "outro-push.json";
    const auto ua = crypto::P256PrivateKey::generate();
    // The last argument is the id of the device whose session makes the call. It wins over the
    // "device" in the arguments, so one phone cannot subscribe in another's name. The host may be
    // null here.
    auto got = push_subscribe(other, nullptr,
                              Json{{"endpoint", "https://fcm.googleapis.com/fcm/send/x"},
                                   {"p256dh", crypto::b64url_encode(ua.public_uncompressed())},
                                   {"auth", crypto::b64url_encode(crypto::random_bytes(16))},
                                   {"device", "bbbbbbbbbbbbbbbb"}},
                              "aaaaaaaaaaaaaaaa");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(load_push_store(other.path).devices.at(0).device, "aaaaaaaaaaaaaaaa");
  }
  const Subscriber a{"A", "/200"}, b{"B", "/201"}, c{"C", "/202"}, old{"antigo", "/203"};
  (void)ensure_push_key(push);
  {
    std::lock_guard lock(push.mutex);
    // The empty id marks a subscription that names no device.
    for (const auto& [s, device] : {std::pair{&a, "aaaaaaaaaaaaaaaa"}, std::pair{&b, "bbbbbbbbbbbbbbbb"},
                                    std::pair{&c, "cccccccccccccccc"}, std::pair{&old, ""}}) {
      Sub sub = s->sub(service);
      sub.device = device;
      push.file.devices.push_back(sub);
    }
  }
  // Sends the same notice and returns the paths it reached, sorted. The calls are 1000 seconds
  // apart; within 45 seconds the repeat filter would hold the notice back and the list would be
  // empty.
  auto targets = [&](std::uint64_t now) {
    service.forget();
    (void)push_to_devices(push, "O Claude terminou em projB", "texto da conversa", "fim", now);
    std::vector<std::string> out;
    for (const auto& r : service.seen()) out.push_back(r.target);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(targets(1000), (std::vector<std::string>{"/200", "/201", "/202", "/203"}));

  CommandTable table;
  register_remote_commands(table);
  Dispatcher dispatcher(state, std::move(table), 1);
  // The subscription of device a goes with it. The one without a device stays as long as any phone
  // is paired.
  ASSERT_TRUE(dispatcher.run("remote_forget", Json{{"id", "aaaaaaaaaaaaaaaa"}}));
  EXPECT_EQ(targets(2000), (std::vector<std::string>{"/201", "/202", "/203"}));

  HeadlessShell shell;
  // Here the phone itself asks to leave, named by its session id, and the effect on its
  // subscription is the same.
  auto left = remote_call(*state, shell, nullptr, "unpair", Json::object(), "bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(state->remote_access->settings.devices.size(), 1u);
  EXPECT_EQ(targets(3000), (std::vector<std::string>{"/202", "/203"}));

  // The last paired device: with it goes its own subscription and also "/203", which no device id
  // could have matched.
  ASSERT_TRUE(dispatcher.run("remote_forget", Json{{"id", "cccccccccccccccc"}}));
  EXPECT_TRUE(targets(4000).empty());
  EXPECT_TRUE(load_push_store(push.path).devices.empty());
}

// One notice end to end: the real Claude Code finishes a turn in a chat of
// the real session table while the window is not in front, and the
// subscribed push endpoint receives the notice encrypted for its key.
TEST(PushEndToEnd, AChatTurnsEndReachesTheSubscribedEndpoint) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(test::agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  const fs::path root = test::make_temp_dir();
  const fs::path project = root / "meu-projeto";
  fs::create_directories(project);
  fs::create_directories(root / "home");
  // HOME and the config folder point into the temporary folder, so the agent neither reads nor
  // changes the user's own files.
  test::ScopedEnv home("HOME", (root / "home").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (root / "home" / ".config").string());
  test::ScopedEnv path("PATH", test::agents_bin() + ":/usr/bin:/bin");
  test::ModelServer model;
  model.push(test::ModelReply::say("Pronto: o relatório está na pasta."));
  // Names kept alive while the variables are set.
  const auto env_pairs = model.claude_env(root / "home");
  // Held in a vector so that the variables stay set until the test ends, not just for one turn of
  // the loop. It is declared after env_pairs and therefore destroyed before it.
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const auto& [k, v] : env_pairs) env.push_back(std::make_unique<test::ScopedEnv>(k.c_str(), v));

  PushService service;
  Subscriber phone{"Celular", "/201"};
  HeadlessShell shell;  // a window never in front
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
  auto state = std::make_shared<AppState>();
  state->data_dir = root / "dados";
  state->chats_dir = state->data_dir / "chats";
  state->chat_index.path = state->chats_dir / "index.json";
  state->shell = &shell;
  state->push_state->path = state->data_dir / "push.json";
  (void)ensure_push_key(*state->push_state);
  {
    std::lock_guard lock(state->push_state->mutex);
    state->push_state->file.devices.push_back(phone.sub(service));
  }
  // The state is registered before the session host is made from the app, and the session table is
  // stored in that same state.
  app->register_state(state);
  state->sessions = std::make_shared<SessionTable>(make_session_host(app));

  Message msg;
  msg.provider = AgentKind::claude;
  msg.cwd = project.string();
  msg.mode = "manual";
  msg.text = "faça o relatório";
  // The chat's key comes from the agent and the normalized folder. It is needed again below, where
  // the notice's tag is "fim:" and this key.
  const std::string key = chat_key_for(AgentKind::claude, normalize_path(project.string()));
  ASSERT_TRUE(start_turn(state->sessions, key, msg));
  // Up to 1200 × 100 ms, two minutes, as a real agent process has to start and finish its turn.
  for (int i = 0; i < 1200 && service.seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The agents are stopped before the checks and before their folder is deleted.
  stop_all_agents(*state->sessions);

  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  const auto opened = open_push(seen[0].body, phone.key, phone.auth);
  ASSERT_TRUE(opened) << "the body does not open with the subscriber's key";
  // The body is the scripted model reply, and the title takes the last part of the project
  // folder's path.
  EXPECT_EQ(Json::parse(*opened), (Json{{"body", "Pronto: o relatório está na pasta."},
                                        {"tag", "fim:" + key},
                                        {"title", "O Claude terminou em meu-projeto"}}));
  std::error_code ec;
  // With an error code, a folder that cannot be removed does not throw and so does not fail the
  // test.
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qox
