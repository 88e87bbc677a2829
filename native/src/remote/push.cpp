/*
 * Keeps the browser push subscriptions and the VAPID key that signs for them, and delivers
 * encrypted notices to them. A notice runs from notify_devices through a thread to
 * push_to_devices, which copies the subscriptions, then encrypts, signs and posts for one after
 * another. All of it works on a shared PushState whose `file` mirrors push.json. Changes to the
 * subscriptions are made in memory under `mutex`, then saved, and undone if the save fails. The
 * functions that take that lock call one another only while it is free, because std::mutex cannot
 * be locked twice by one thread.
 */
#include "remote/push.h"

#include "platform/http_request.h"

#include <algorithm>
#include <memory>

#include "remote/remote_host.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "json/record.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "store/remote_files.h"
#include "store/stored_file.h"
#include "text/text.h"

namespace qox {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// The operator's address in the VAPID "sub" claim: where a push service can
// reach whoever runs this program.
constexpr const char* kVapidContact = "https://qox-util.github.io/contato";

constexpr const char* kBadKey = "a chave do aparelho não é válida";
constexpr const char* kBadAuth = "o segredo do aparelho não é válido";
constexpr const char* kDeviceGone = "este aparelho não está pareado com este PC";
constexpr const char* kNotAPushService = "esse não é o endereço de um serviço de avisos de navegador";

// Firebase Cloud Messaging is matched whole; the others on the end of the
// host, the leading dot included, so their bare domains do not match.
constexpr const char* kPushHostExact = "fcm.googleapis.com";
constexpr const char* kPushHostSuffixes[] = {
    ".push.apple.com",
    ".push.services.mozilla.com",
    ".notify.windows.com",
    ".push.samsungosp.com",
};

std::string label_of(const Sub& sub) { return sub.name.empty() ? std::string("aparelho") : sub.name; }

// Writes push.json when its text on disk differs from the store's, so that a
// notice does not rewrite an unchanged file. A failure is logged and given
// as "não consegui salvar: <reason>". The caller holds the store lock.
Status save_push_file(PushState& state) {
  // An empty path means there is no file to keep: the state lives in memory only and saving counts
  // as done.
  if (state.path.empty()) return {};
  const std::string text = serialize_push_store(state.file);
  // A file that cannot be read counts as different, so it is written.
  if (const auto current = read_file(state.path); current && *current == text) return {};
  if (auto st = save_push_store(state.path, state.file); !st) return save_failed(state.path, st.error());
  return {};
}

// The same for a change someone is answered about: a write push.json
// refused puts the subscriptions back as they were (`before`).
Status save_push_file_or_restore(PushState& state, PushFile before) {
  // `before` has to be copied under the same lock hold as the change; otherwise putting it back
  // could undo someone else's change.
  auto st = save_push_file(state);
  if (!st) state.file = std::move(before);
  return st;
}

std::optional<crypto::P256PrivateKey> key_of_text(const std::string& text) {
  std::string_view hex = text;
  // With an odd number of digits the last one is dropped before decoding. A text that gives no
  // valid key ends as nullopt, on which ensure_push_key makes a new key.
  if (hex.size() % 2 == 1) hex.remove_suffix(1);
  auto bytes = crypto::hex_decode(hex);
  if (!bytes) return std::nullopt;
  auto key = crypto::P256PrivateKey::from_scalar(*bytes);
  crypto::wipe(*bytes);
  return key;
}


}  // namespace

// White space is collapsed before the cut, so runs of blanks do not use up the 280 characters.
std::string prepare_push_body(std::string_view body) { return first_chars(collapse_white(body), 280); }

std::string push_payload(const std::string& title, const std::string& body, const std::string& tag) {
  nlohmann::ordered_json p;
  p["body"] = body;
  p["tag"] = tag;
  p["title"] = title;
  // The `replace` handler turns invalid UTF-8 into replacement characters; the default handler
  // would throw and the notice would be lost.
  return p.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string push_audience(std::string_view endpoint) {
  std::size_t slashes = 0;
  for (std::size_t i = 0; i < endpoint.size(); ++i) {
    if (endpoint[i] == '/' && ++slashes == 3) return std::string(endpoint.substr(0, i));
  }
  return std::string(endpoint);
}

std::string vapid_token(const crypto::P256PrivateKey& key, const std::string& audience, std::uint64_t now) {
  nlohmann::ordered_json claims;
  claims["aud"] = audience;
  claims["exp"] = now + 43200;
  claims["sub"] = kVapidContact;
  const std::string header = crypto::b64url_encode(crypto::view_of(R"({"alg":"ES256","typ":"JWT"})"));
  const std::string body = crypto::b64url_encode(
      crypto::view_of(claims.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  // The signature covers this exact encoded text, dot included, so the same string has to go into
  // the token unchanged.
  const std::string signing_input = header + "." + body;
  const Bytes sig = crypto::es256_sign(key, crypto::view_of(signing_input));
  return signing_input + "." + crypto::b64url_encode(sig);
}

// k is the public half of the signing key, the same value push_key hands to browsers, so a
// subscription made with an older key does not match it.
std::string vapid_authorization(const crypto::P256PrivateKey& key, const std::string& audience, std::uint64_t now) {
  return "vapid t=" + vapid_token(key, audience, now) + ", k=" + crypto::b64url_encode(key.public_uncompressed());
}

// Touches no shared state, so it runs without a lock. Salt and ephemeral key come from the caller
// and together determine the content key and nonce: both must be fresh for each message sent, or a
// key and nonce pair could repeat.
Result<Bytes> encrypt_push_payload(const Sub& sub, ByteView payload, ByteView salt,
                                   const crypto::P256PrivateKey& ephemeral) {
  const auto ua_bytes = crypto::b64url_decode_lenient(sub.p256dh);
  if (!ua_bytes) return fail(kBadKey);
  const auto auth = crypto::b64url_decode_lenient(sub.auth);
  if (!auth) return fail(kBadAuth);
  const auto ua = crypto::P256PublicKey::parse(*ua_bytes);
  if (!ua) return fail(kBadKey);
  if (salt.size() != 16) return fail("não consegui cifrar o aviso");

  // The browser derives with its key in the uncompressed form whatever form
  // was handed over, so the key info uses that form too.
  const Bytes& ua_public = ua->uncompressed();
  const Bytes& as_public = ephemeral.public_uncompressed();
  auto shared = crypto::ecdh(ephemeral, *ua);
  static constexpr char kInfo[] = "WebPush: info";  // followed by its zero byte
  // sizeof counts the terminating zero, which belongs to the info: 13 letters plus one make 14
  // bytes. The browser's key goes before the sender's; swapping them would derive keys the browser
  // cannot reproduce.
  Bytes key_info = crypto::concat({ByteView(reinterpret_cast<const std::uint8_t*>(kInfo), sizeof kInfo), ua_public,
                                   as_public});
  // The derivation has two stages: the subscription's auth secret is the salt here, and the
  // message's random salt is used for the content key and nonce below.
  Bytes ikm = crypto::hkdf_sha256(*auth, shared, key_info, 32);
  static constexpr char kCekInfo[] = "Content-Encoding: aes128gcm";
  static constexpr char kNonceInfo[] = "Content-Encoding: nonce";
  Bytes cek = crypto::hkdf_sha256(salt, ikm, ByteView(reinterpret_cast<const std::uint8_t*>(kCekInfo), sizeof kCekInfo), 16);
  const Bytes nonce =
      crypto::hkdf_sha256(salt, ikm, ByteView(reinterpret_cast<const std::uint8_t*>(kNonceInfo), sizeof kNonceInfo), 12);
  Bytes plain(payload.begin(), payload.end());
  // Marks the last record, and with it the end of the payload. No padding follows.
  plain.push_back(0x02);
  auto sealed = crypto::aes_gcm_seal(cek, nonce, {}, plain);
  // The secrets are wiped before the result is tested, so a failed seal leaves them cleared as
  // well.
  crypto::wipe(ikm);
  crypto::wipe(cek);
  std::fill(shared.begin(), shared.end(), 0);
  if (!sealed) return fail("não consegui cifrar o aviso");

  // 4096 as four big-endian bytes. Salt, record size, key length and key take 16 + 4 + 1 + 65 = 86
  // bytes ahead of the sealed record.
  static constexpr std::uint8_t kRecordSize[] = {0x00, 0x00, 0x10, 0x00};
  const std::uint8_t id_len = static_cast<std::uint8_t>(as_public.size());
  return crypto::concat({salt, ByteView(kRecordSize), ByteView(&id_len, 1), as_public, *sealed});
}

PushDelivery send_web_push(const std::string& endpoint, const std::string& authorization, ByteView body,
                           std::chrono::milliseconds limit) {
  // Starts as `failed`, so the early return below only has to fill in the error.
  PushDelivery out;
  http::Request request;
  request.method = http::Method::post;
  request.url = endpoint;
  request.headers = {"authorization: " + authorization, "content-encoding: aes128gcm",
                     "content-type: application/octet-stream", "ttl: 43200", "urgency: high"};
  request.body = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  request.timeout = limit;
  // What the push service says back is not read on past a little.
  request.max_body = 64 << 10;
  const http::Response answer = http::perform(request);
  // An answer that is too long still carries its status, which is all that is needed here, so it
  // is not treated as a failure.
  if (!answer.ok() && answer.failure != http::Failure::too_big) {
    out.error = answer.error;
    return out;
  }
  const long status = answer.status;
  if (status >= 200 && status <= 299) {
    out.kind = PushDelivery::Kind::sent;
  } else if (status == 404 || status == 410) {
    out.kind = PushDelivery::Kind::gone;
  } else {
    out.error = "o serviço de avisos respondeu " + std::to_string(status);
  }
  return out;
}

// Takes the store lock itself, so it must be called without it. The save runs on each call:
// normally the text matches and nothing is written, but a new key that push.json refused earlier
// gets another try.
crypto::P256PrivateKey ensure_push_key(PushState& state) {
  std::lock_guard lock(state.mutex);
  auto key = key_of_text(state.file.key);
  if (!key) {
    key = crypto::P256PrivateKey::generate();
    state.file.key = crypto::hex_encode(key->scalar());
    // Browsers tie a subscription to the public key it was made with, so the old ones could not be
    // used with the new key.
    state.file.devices.clear();
  }
  // The key stays the same for this run even when push.json refused it: a
  // subscription made with it is refused by that same file, and a key no
  // file holds is made again at the next start (its subscriptions with it).
  if (auto st = save_push_file(state); !st) {
  }
  return std::move(*key);
}

Status forget_push_device(PushState& state, const std::string& endpoint) {
  std::lock_guard lock(state.mutex);
  auto before = state.file;
  // When nothing matches, the answer is success and push.json is not touched.
  if (std::erase_if(state.file.devices, [&](const Sub& s) { return s.endpoint == endpoint; }) == 0) return {};
  return save_push_file_or_restore(state, std::move(before));
}

Status forget_device_subscriptions(PushState& state, const std::string& device, bool all) {
  std::lock_guard lock(state.mutex);
  auto before = state.file;
  // An empty `device` matches nothing unless `all` is set; otherwise it would sweep every
  // subscription stored without an owner.
  if (std::erase_if(state.file.devices, [&](const Sub& s) { return all || (!device.empty() && s.device == device); }) == 0)
    return {};
  return save_push_file_or_restore(state, std::move(before));
}

Status restore_push_subscriptions(PushState& state, std::vector<Sub> devices) {
  std::lock_guard lock(state.mutex);
  auto before = state.file;
  // Replaces the whole list and does not merge, so what was in it until now is gone once the save
  // succeeds.
  state.file.devices = std::move(devices);
  return save_push_file_or_restore(state, std::move(before));
}

std::vector<Sub> push_subscriptions(PushState& state) {
  std::lock_guard lock(state.mutex);
  return state.file.devices;
}

// Blocks for as long as the requests take: twelve subscriptions at the default limit of 20 seconds
// can add up to four minutes. A subscription that fails adds to `errors` and the loop goes on with
// the next.
PushOutcome push_to_devices(PushState& state, const std::string& title, const std::string& body,
                            const std::string& tag, std::uint64_t now) {
  PushOutcome out;
  std::vector<Sub> subs;
  {
    std::lock_guard lock(state.mutex);
    // Copied so that the store lock is free during the requests; forget_push_device below needs
    // it.
    subs = state.file.devices;
  }
  // Returns before the notice is remembered, so one sent to nobody does not hold back the same
  // notice once a device subscribes.
  if (subs.empty()) return out;

  const std::string prepared = prepare_push_body(body);
  {
    const std::string text = title + "\n" + prepared;
    std::lock_guard lock(state.notice_mutex);
    // The times are unsigned, so `now >= at` must come first: after the clock is set back, the
    // subtraction would wrap to a huge number. A notice sent at 1000 is held back at 1044 and goes
    // out again at 1045. The tag is not compared.
    if (state.last_notice.text == text && now >= state.last_notice.at &&
        now - state.last_notice.at < kPushRepeatWindow) {
      out.held_back = true;
      return out;
    }
    // Remembered before sending, under the lock that made the check, so of two threads with the
    // same notice only one sends. A notice whose delivery then fails also counts as the last one.
    state.last_notice = {text, now};
  }

  const auto key = ensure_push_key(state);
  const std::string payload = push_payload(title, prepared, tag);
  for (const Sub& sub : subs) {
    const Bytes salt = crypto::random_bytes(16);
    const auto ephemeral = crypto::P256PrivateKey::generate();
    auto message = encrypt_push_payload(sub, crypto::view_of(payload), salt, ephemeral);
    if (!message) {
      out.errors.push_back(message.error());
      continue;
    }
    const std::string authorization = vapid_authorization(key, push_audience(sub.endpoint), now);
    const auto delivery = send_web_push(sub.endpoint, authorization, *message, state.send_limit);
    switch (delivery.kind) {
      case PushDelivery::Kind::sent: ++out.sent; break;
      // Counts neither as sent nor as an error, so a run that finds only dead subscriptions ends
      // with both empty.
      case PushDelivery::Kind::gone:
        // A subscription the service says is gone: one push.json keeps is
        // tried again next time and dropped then (the writer logs it).
        if (auto st = forget_push_device(state, sub.endpoint); !st) {
        }
        break;
      case PushDelivery::Kind::failed: out.errors.push_back(label_of(sub) + ": " + delivery.error); break;
    }
  }
  return out;
}

void push_thread(PushState& state, const std::string& title, const std::string& body, const std::string& tag) {
  const auto outcome = push_to_devices(state, title, body, tag, now_secs());
  for (const auto& e : outcome.errors) write_log("aviso não entregue: " + e);
}

void notify_devices(std::shared_ptr<PushState> state, std::string title, std::string body, std::string tag) {
  if (!state) return;
  // The thread owns its copies and a share of `state`, so the caller may let go of everything at
  // once.
  if (!spawn_thread(
          [state = std::move(state), title = std::move(title), body = std::move(body), tag = std::move(tag)] {
            push_thread(*state, title, body, tag);
          },
          "avisos"))
    write_log("aviso não entregue: o sistema não deixou iniciar o envio");
}

std::vector<std::string> push_device_names(PushState& state) {
  std::lock_guard lock(state.mutex);
  std::vector<std::string> names;
  for (const auto& s : state.file.devices) names.push_back(label_of(s));
  return names;
}

namespace {
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}
}  // namespace

// `now % 1000` goes into the text, 123 for 7123, so a test one second later reads differently and
// passes the repeat check; only a second test within the same second is held back.
Result<std::string> push_test(PushState& state, std::uint64_t now) {
  const std::string body =
      "Se você está lendo isto no celular, os avisos funcionam. (teste " + std::to_string(now % 1000) + ")";
  const auto o = push_to_devices(state, "Qox Util", body, "teste", now);
  // Checked first because a held-back notice also has nothing sent and no errors, and would
  // otherwise fall through to the last answer.
  if (o.held_back)
    return fail("esse mesmo aviso de teste acabou de ser enviado; espere " + std::to_string(kPushRepeatWindow) +
                " segundos para testar de novo");
  if (o.sent > 0 && o.errors.empty())
    return "Aviso enviado a " + std::to_string(o.sent) + (o.sent == 1 ? " aparelho." : " aparelhos.");
  if (o.sent > 0) return "Aviso enviado a " + std::to_string(o.sent) + "; falhou em outros: " + joined(o.errors) + ".";
  if (!o.errors.empty()) return fail(joined(o.errors));
  // Reached when there are no subscriptions, or when the push service reported each of them gone.
  return fail("nenhum aparelho recebe avisos ainda: ative na tela do Qox Util no celular");
}

// Compares text without normalising it, so an upper-case scheme or host is refused.
bool push_service_allowed(std::string_view endpoint) {
  constexpr std::string_view scheme = "https://";
  if (!endpoint.starts_with(scheme)) return false;
  std::string_view rest = endpoint.substr(scheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // User information and ports are refused, even ":443", so the text compared below is the bare
  // host. With "@" or ":" let through, the start or end of this text need not be the host that is
  // contacted.
  if (host.find_first_of("@:") != std::string_view::npos) return false;
  if (host == kPushHostExact) return true;
  return std::any_of(std::begin(kPushHostSuffixes), std::end(kPushHostSuffixes),
                     [&](std::string_view suffix) { return host.ends_with(suffix); });
}

// Can change the store: when there is no usable key yet, ensure_push_key makes one and drops the
// subscriptions.
nlohmann::json push_key(PushState& state) {
  const auto key = ensure_push_key(state);
  return nlohmann::json{{"key", crypto::b64url_encode(key.public_uncompressed())}};
}

// Everything that can be refused from the request alone is checked before the lock is taken. The
// subscription is then stored, and only after that is the pairing asked about again.
Result<nlohmann::json> push_subscribe(PushState& state, RemoteHost* host, const nlohmann::json& args,
                                      const std::string& device, const std::function<bool()>& still_paired) {
  auto read = json::from_value<Sub>(args);
  if (!read) return fail("pedido malformado: " + read.error());
  Sub sub = std::move(*read);
  // Whose it is comes from the session, never from what the device says.
  sub.device = device;
  if (!push_service_allowed(sub.endpoint)) return fail(kNotAPushService);
  {
    const Bytes zero_salt(16, 0);
    // A trial on an empty payload that shows whether the device's key and secret can be used. The
    // result is never sent and the ephemeral key is thrown away, so the fixed salt does not matter
    // here.
    const auto trial = encrypt_push_payload(sub, {}, zero_salt, crypto::P256PrivateKey::generate());
    if (!trial) return fail(trial.error());
  }
  sub.name = first_graphemes(without_bidi_controls(sub.name), 60);
  std::size_t count = 0;
  {
    std::lock_guard lock(state.mutex);
    auto before = state.file;
    auto& devices = state.file.devices;
    // Subscribing again with the same endpoint replaces the old entry and moves it to the newest
    // place, so it does not count twice.
    std::erase_if(devices, [&](const Sub& s) { return s.endpoint == sub.endpoint; });
    devices.push_back(std::move(sub));
    // The oldest are at the front: a thirteenth subscription removes the first one.
    if (devices.size() > kPushDeviceLimit)
      devices.erase(devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(devices.size() - kPushDeviceLimit));
    count = devices.size();
    if (auto st = save_push_file_or_restore(state, std::move(before)); !st) return fail(st.error());
  }
  // Asked after the store lock is released, because forget_device_subscriptions takes it again.
  // That call removes all of this device's subscriptions, not just the new one.
  if (still_paired && !still_paired()) {
    // The answer is the device's absence either way; a push.json that
    // refuses the sweep keeps the subscription until the next (logged).
    if (auto st = forget_device_subscriptions(state, device, false); !st) {
    }
    return fail(kDeviceGone);
  }
  if (host) host->emit_remote();
  return nlohmann::json{{"devices", count}};
}

// A missing or non-text endpoint is taken as empty. When no subscription matches, the answer is
// still null and "remote" is still emitted, so forgetting twice is no error.
Result<nlohmann::json> push_forget(PushState& state, RemoteHost* host, const nlohmann::json& args) {
  std::string endpoint;
  if (args.is_object()) {
    if (const auto it = args.find("endpoint"); it != args.end() && it->is_string()) endpoint = it->get<std::string>();
  }
  if (auto st = forget_push_device(state, endpoint); !st) return fail(st.error());
  if (host) host->emit_remote();
  return nlohmann::json(nullptr);
}

}  // namespace qox
