// qox-model-server: the tests' scripted Messages API server as a program, for
// tests that are not C++ (the page tests). Usage: qox-model-server [SCRIPT]
// SCRIPT is a JSON array of replies, taken one per model step:
//   {"say": "texto"}
//   {"tool": "Bash", "input": {"command": "ls"}, "text": "optional preface"}
//   {"error": 500, "message": "texto"}
// Prints "PORT <n>" on one line once it listens, then serves until its
// standard input ends. Each model step's request body is printed as one
// "REQUEST <json>" line. A "hold" line on the standard input keeps the
// answers of model steps back (a model that is slow to start answering)
// until a "release" line; "HELD 1" and "HELD 0" are printed once each is in effect.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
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
  // Both threads print whole lines.
  std::mutex out;
  std::thread printer([&server, &out] {
    std::size_t seen = 0;
    while (server.wait_messages(seen + 1, std::chrono::hours(24))) {
      auto steps = server.messages();
      std::lock_guard<std::mutex> lock(out);
      for (; seen < steps.size(); ++seen) std::cout << "REQUEST " << steps[seen].body.dump() << std::endl;
    }
  });
  printer.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hold") {
      server.hold();
      std::lock_guard<std::mutex> lock(out);
      std::cout << "HELD 1" << std::endl;
    } else if (line == "release") {
      server.release();
      std::lock_guard<std::mutex> lock(out);
      std::cout << "HELD 0" << std::endl;
    }
  }
  std::cout.flush();
  std::_Exit(0);
}
