// The tool server's side in the running program: the thread that serves the
// request folder, through which tool servers create, list and delete agents.
#include "app/starts.h"
#include "mcp/request_folder.h"
#include "platform/log.h"

namespace qox {

void register_mcp_starts(BackgroundStarts& starts) {
  starts.request_folder = [](const std::filesystem::path& data_dir, const std::shared_ptr<AgentsStore>& store) {
    if (store && !mcp::request_folder_thread(data_dir, store))
      write_log("não consegui começar a thread dos pedidos das ferramentas");
  };
}

}  // namespace qox
