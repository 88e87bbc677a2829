// qox-model-server: the tests' scripted Messages API server as a program, for
// tests that are not C++ (the page tests). Usage: qox-model-server [SCRIPT]
// SCRIPT is a JSON array of replies, taken one per model step:
//   {"say": "texto"}
//   {"tool": "Bash", "input": {"command": "ls"}, "text": "optional preface"}
//   {"error": 500, "message": "texto"}
// Prints "PORT <n>" on one line once it listens, then serves until its
// standard input ends. Each model step's request body is printed as one
// "REQUEST <json>" line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "model_server.h"

using nlohmann::json;
using qox::test::ModelReply;

int main(int argc, char** argv) {
  qox::test::ModelServer server;
  if (argc > 1) {
    std::ifstream in(argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    json script = json::parse(ss.str(), nullptr, false);
    if (!script.is_array()) {
      std::cerr << "qox-model-server: o roteiro precisa ser uma lista JSON\n";
      return 2;
    }
    for (const auto& s : script) {
      if (s.contains("error")) {
        server.push(ModelReply::error(s["error"].get<int>(), s.value("message", "erro")));
      } else if (s.contains("tool")) {
        server.push(ModelReply::tool(s["tool"].get<std::string>(), s.value("input", json::object()),
                                     s.value("text", "")));
      } else {
        server.push(ModelReply::say(s.value("say", "")));
      }
    }
  }
  std::cout << "PORT " << server.port() << std::endl;
  std::thread printer([&server] {
    std::size_t seen = 0;
    while (server.wait_messages(seen + 1, std::chrono::hours(24))) {
      auto steps = server.messages();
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
