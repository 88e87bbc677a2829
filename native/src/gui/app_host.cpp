// Temporary: the shell's host until the application module is wired in.
#include "gui/host.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace qox::gui {
namespace {

class LocalHost : public ShellHost {
 public:
  Status setup() override {
    auto dir = data_dir();
    if (!dir) return fail("pasta de dados indisponível");
    if (auto s = ensure_private_dir(*dir); !s) return s;
    rotate_log(*dir);
    set_log_path(*dir / "qox-util.log");
    write_log(first_log_line());
    return {};
  }
  void invoke(const std::string&, const nlohmann::json&, CommandReply reply) override {
    spawn_thread([reply] { reply(fail("ainda não disponível nesta versão")); });
  }
  std::string stored_theme() override { return "dark"; }
  void window_destroyed() override {}
  void before_exit() override {}
  void kill_dev_servers() override {}
  std::optional<nlohmann::json> scan_snapshot() override { return std::nullopt; }
  ChatActivity chat_activity() override { return {}; }
};

}  // namespace

std::unique_ptr<ShellHost> make_shell_host(int, char**) { return std::make_unique<LocalHost>(); }

}  // namespace qox::gui
