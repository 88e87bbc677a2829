/*
 * Turns each request into a short text, the method's name and the chat key or agent id if there is
 * one, in a single list that keeps the order of arrival. One mutex guards both the list and the
 * clock, because runs may call in from other threads while a test reads.
 */
#pragma once
// An AgentsHost that records what the automations asked of it and reads
// the clock the test sets.
#include <mutex>
#include <string>
#include <vector>

#include "agents/agents_host.h"

namespace qox::test {

class FakeAgentsHost : public AgentsHost {
 public:
  // The turn ends at once without an error and without writing a line, so no step gets a text from
  // this host.
  std::optional<std::string> send_message(const std::string& key, const AgentTurn&, const TurnLineFn&) override {
    record("send_message " + key);
    return std::nullopt;
  }
  void forget_chat(const std::string& key) override { record("forget_chat " + key); }
  void halt_chat(const std::string& key) override { record("halt_chat " + key); }
  void interrupt_turn(const std::string& key) override { record("interrupt_turn " + key); }
  void emit_agents() override { record("emit_agents"); }
  void send_run_asking(const Agent& a, const std::string&) override { record("send_run_asking " + a.id); }
  void send_run_outcome(const Agent& a, const Run&) override { record("send_run_outcome " + a.id); }
  void send_agent_notice(const Agent& a, const std::string&) override { record("send_agent_notice " + a.id); }
  void notify_pending_agent(const Agent& a) override { record("notify_pending_agent " + a.id); }
  LocalNow local_now() override {
    std::lock_guard lock(mu);
    return now;
  }

  void set_now(const LocalNow& n) {
    std::lock_guard lock(mu);
    now = n;
  }
  // Hands over the list and leaves it empty, so a second call shows just what came in between.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::mutex mu;
  LocalNow now;
  std::vector<std::string> calls;
};

}  // namespace qox::test
