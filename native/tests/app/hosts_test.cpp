#include "app/hosts_impl.h"

#include <gtest/gtest.h>

#include "app/events.h"

namespace qox {
namespace {

class FocusedShell : public HeadlessShell {
 public:
  bool main_window_focused() override { return true; }
  void show_main_window_for_attention(bool critical) override {
    HeadlessShell::show_main_window_for_attention(critical);
    last_critical = critical ? 1 : 0;
  }
  int last_critical = -1;
};

TEST(Hosts, ForwardToTheEmitterAndTheWindow) {
  FocusedShell shell;
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
  std::vector<std::string> seen;
  const int id = add_event_sink([&](const std::string& n, const nlohmann::json& p) { seen.push_back(n + p.dump()); });
  make_session_host(app)->emit("chat", {{"key", "k"}});
  make_remote_host(app)->emit("remote", nullptr);
  remove_event_sink(id);
  EXPECT_EQ(seen, (std::vector<std::string>{"chat{\"key\":\"k\"}", "remotenull"}));

  EXPECT_TRUE(make_session_host(app)->main_window_focused());
  Agent reminder;
  reminder.steps.push_back(Step{"notice", "Aviso", AgentKind::claude, "", "", "", "beber água"});
  make_agents_host(app)->send_agent_notice(reminder, "beber água");
  EXPECT_EQ(shell.last_critical, 1);
  make_whatsapp_host(app)->run_on_main();
  EXPECT_EQ(shell.last_critical, 0);
  EXPECT_EQ(shell.windows_shown.load(), 2);
}

}  // namespace
}  // namespace qox
