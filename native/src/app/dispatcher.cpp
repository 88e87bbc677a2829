#include "app/dispatcher.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <exception>
#include <thread>

#include "app/arg_readers.h"
#include "json/value.h"
#include "platform/log.h"

namespace qox {

std::string unknown_command_text(const std::string& name) { return "Command " + name + " not found"; }

std::string compact_json(const nlohmann::json& value) { return json::write_value(value, json::Style::compact); }

std::string compact_json(const Answer& value) { return json::write_value(value, json::Style::compact); }

std::string reply_json_text(const Result<Answer>& result) {
  Answer out = Answer::object();
  if (result) {
    out["ok"] = *result;
  } else {
    out["err"] = result.error();
  }
  return compact_json(out);
}

std::string reply_json_text(const Result<nlohmann::json>& result) {
  if (!result) return reply_json_text(Result<Answer>(fail(result.error())));
  return reply_json_text(Result<Answer>(Answer(*result)));
}

std::optional<std::string> check_args(const CommandDecl& decl, const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& obj = args.is_object() ? args : empty;
  const std::string name(decl.name);
  for (const auto& a : decl.args) {
    const std::string key(a.key);
    auto it = obj.find(key);
    const bool optional = a.kind == ArgKind::OptText || a.kind == ArgKind::OptBool || a.kind == ArgKind::OptJson;
    if (it == obj.end()) {
      if (optional) continue;
      return "command " + name + " missing required key " + key;
    }
    if (optional && it->is_null()) continue;
    if (auto reason = arg_kind_error(a.kind, *it)) {
      return "invalid args `" + key + "` for command `" + name + "`: " + *reason;
    }
  }
  return std::nullopt;
}

struct Dispatcher::Impl {
  std::shared_ptr<AppState> state;
  CommandTable table;
  boost::asio::thread_pool pool;

  Impl(std::shared_ptr<AppState> s, CommandTable t, std::size_t threads)
      : state(std::move(s)), table(std::move(t)), pool(threads) {}
};

namespace {

std::size_t pool_size(std::size_t asked) {
  if (asked) return asked;
  // Commands block on child processes and network round trips; a few more
  // workers than cores keeps a slow command from holding up the others.
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::max<std::size_t>(8, 2 * hw);
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, CommandTable table, std::size_t threads)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(table), pool_size(threads))) {}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() {
  if (!impl_) return;
  impl_->pool.join();
}

Result<nlohmann::json> Dispatcher::run(const std::string& name, const nlohmann::json& args) {
  auto r = answer(name, args);
  if (!r) return fail(r.error());
  return nlohmann::json(std::move(*r));
}

Result<Answer> Dispatcher::answer(const std::string& name, const nlohmann::json& args) {
  const CommandDecl* decl = find_command(name);
  if (!decl) return fail(unknown_command_text(name));
  if (auto err = check_args(*decl, args)) return fail(*err);
  const AnswerFn* fn = impl_->table.get_answer(name);
  if (!fn) return fail(kNotYetAvailable);
  if (!impl_->state) return fail(kNotYetAvailable);
  try {
    static const nlohmann::json empty = nlohmann::json::object();
    return (*fn)(*impl_->state, args.is_object() ? args : empty);
  } catch (const std::exception& e) {
    log_fatal(e.what());
  } catch (...) {
    log_fatal("exceção desconhecida");
  }
  return fail("erro inesperado no comando " + name + "; veja o log do Qox Util");
}

bool Dispatcher::invoke(const std::string& name, nlohmann::json args, Reply reply) {
  return invoke(name, std::move(args), AnswerReply([reply = std::move(reply)](const Result<Answer>& r) {
                  if (!r) return reply(Result<nlohmann::json>(fail(r.error())));
                  reply(Result<nlohmann::json>(nlohmann::json(*r)));
                }));
}

bool Dispatcher::invoke(const std::string& name, nlohmann::json args, AnswerReply reply) {
  if (!find_command(name)) return false;
  boost::asio::post(impl_->pool, [this, name, args = std::move(args), reply = std::move(reply)] {
    Result<Answer> result = answer(name, args);
    try {
      reply(result);
    } catch (const std::exception& e) {
      log_fatal(e.what());
    } catch (...) {
      log_fatal("exceção desconhecida");
    }
  });
  return true;
}

}  // namespace qox
