// qox-responses-server: the tests' scripted Responses API server as a
// program, for tests that are not C++ (the page tests).
// Usage: qox-responses-server [SCRIPT] [--codex-home HOME] [--header NAME=VALUE]…
// SCRIPT is a JSON array of replies, taken one per model step:
//   {"say": "texto"}
//   {"command": "ls -a", "text": "optional preface"}
//   {"patch": "*** Begin Patch\n…\n*** End Patch\n"}
//   {"error": 401, "message": "texto"}
// With --codex-home it writes HOME/.codex/config.toml for this server and
// prints the environment the real codex needs as "ENV NAME=VALUE" lines.
// Prints "PORT <n>" once it listens, then serves until its standard input
// ends. Each model step's request body is printed as one "REQUEST <json>" line.
// Each --header is added to every streamed model step.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "responses_server.h"

using nlohmann::json;
using qox::test::ResponsesReply;

int main(int argc, char** argv) {
  qox::test::ResponsesServer server;
  std::string script_path, codex_home;
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--codex-home" && i + 1 < argc) {
      codex_home = argv[++i];
    } else if (a == "--header" && i + 1 < argc) {
      const std::string h = argv[++i];
      const auto eq = h.find('=');
      if (eq != std::string::npos) headers.emplace_back(h.substr(0, eq), h.substr(eq + 1));
    } else
      script_path = a;
  }
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::stringstream ss;
    ss << in.rdbuf();
    const json script = json::parse(ss.str(), nullptr, false);
    if (!script.is_array()) {
      std::cerr << "qox-responses-server: o roteiro precisa ser uma lista JSON\n";
      return 2;
    }
    for (const auto& s : script) {
      if (!s.is_object()) continue;
      if (s.contains("error"))
        server.push(ResponsesReply::error(s["error"].get<int>(), s.value("message", "erro")));
      else if (s.contains("command"))
        server.push(ResponsesReply::command(s.value("command", ""), s.value("text", "")));
      else if (s.contains("patch"))
        server.push(ResponsesReply::patch(s.value("patch", "")));
      else
        server.push(ResponsesReply::say(s.value("say", "")));
    }
  }
  server.set_reply_headers(headers);
  if (!codex_home.empty())
    for (const auto& [k, v] : server.codex_env(codex_home)) std::cout << "ENV " << k << "=" << v << "\n";
  std::cout << "PORT " << server.port() << std::endl;
  std::thread printer([&server] {
    std::size_t seen = 0;
    while (server.wait_responses(seen + 1, std::chrono::hours(24))) {
      auto steps = server.responses();
      for (; seen < steps.size(); ++seen) std::cout << "REQUEST " << steps[seen].body.dump() << std::endl;
    }
  });
  printer.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::cout.flush();
  std::_Exit(0);
}
