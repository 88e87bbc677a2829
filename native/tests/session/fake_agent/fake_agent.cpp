// A stand-in agent program for what no real agent can be made to do: exits
// before its init line, exits with code 1 and nothing on stderr, garbage and
// huge lines, floods of stderr, answers held until the test lets them go.
// It speaks Claude Code's stream format on stdout and reads its user
// messages from stdin. Behaviour comes from the environment:
//   QOX_FAKE_MODE  echo (default) | exit1 | early-on-resume | garbage | flood | many | hang |
//                  background | setsid | spawner | long | together
//   QOX_FAKE_DIR   folder where it records its arguments (args.<pid>) and
//                  waits for "go" files
//   QOX_FAKE_LINES how many stream lines "many" and "long" write
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v ? v : def;
}

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string user_text(const std::string& line) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return line;
  const auto& content = j["message"]["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& b : content)
      if (b.is_object() && b.value("type", "") == "text") text += b.value("text", "");
  return text;
}

void wait_for_go(const std::string& text) {
  // A message holding "ESPERE:<name>" is answered once <dir>/<name> exists;
  // with "DIGITE:<name>" the answer starts typing before it waits.
  auto at = text.find("ESPERE:");
  if (at == std::string::npos) {
    at = text.find("DIGITE:");
    if (at == std::string::npos) return;
    out(nlohmann::json{{"type", "stream_event"},
                       {"event",
                        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Vou "}}}}}}
            .dump());
  }
  std::string name = text.substr(at + 7);
  name = name.substr(0, name.find_first_of(" \n"));
  const std::filesystem::path go = std::filesystem::path(env("QOX_FAKE_DIR", ".")) / name;
  for (int i = 0; i < 6000 && !std::filesystem::exists(go); ++i) ::usleep(10000);
}

void answer(const std::string& text, int n) {
  using nlohmann::json;
  if (env("QOX_FAKE_MODE") == "together") {
    // The answer and the turn's end in one write: the reader gets them in
    // one read.
    const std::string both =
        json{{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "resposta " + std::to_string(n) + ": " + text}}})}}}}.dump() +
        "\n" + json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"}}.dump() + "\n";
    std::fwrite(both.data(), 1, both.size(), stdout);
    std::fflush(stdout);
    return;
  }
  out(json{{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "r"}}}}}}.dump());
  out(json{{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "resposta " + std::to_string(n) + ": " + text}}})}}}}.dump());
  out(json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env("QOX_FAKE_MODE", "echo");
  const std::string dir = env("QOX_FAKE_DIR", ".");
  bool resume = false;
  {
    std::ofstream rec(std::filesystem::path(dir) / ("args." + std::to_string(::getpid())));
    for (int i = 1; i < argc; ++i) {
      rec << argv[i] << '\n';
      if (std::string(argv[i]) == "--resume") resume = true;
    }
  }
  if (mode == "exit1") {
    std::string ignore;
    while (std::getline(std::cin, ignore)) {
    }
    return 1;
  }
  if (mode == "background") {
    // Leaves a child in the background, away from its own tree but in its
    // process group and holding its output, then works for ever.
    std::string first;
    std::getline(std::cin, first);
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-bg"}}.dump());
    if (::fork() == 0) {
      if (::fork() == 0) {
        std::ofstream(std::filesystem::path(dir) / "background.pid") << ::getpid();
        for (;;) ::sleep(60);
      }
      ::_exit(0);
    }
    for (;;) ::sleep(60);
  }
  if (mode == "setsid") {
    // Leaves a child that holds its output in a session of its own (out of
    // its tree and its group, so no walk finds it), then works for ever.
    std::string first;
    std::getline(std::cin, first);
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-setsid"}}.dump());
    if (::fork() == 0) {
      ::setsid();
      if (::fork() == 0) {
        std::ofstream(std::filesystem::path(dir) / "setsid.pid") << ::getpid();
        for (;;) ::sleep(60);
      }
      ::_exit(0);
    }
    for (;;) ::sleep(60);
  }
  if (mode == "spawner") {
    // Forks for ever: each child leaves a grandchild in the group (away
    // from the tree) and ends, so new members appear while it is ended.
    std::string first;
    std::getline(std::cin, first);
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-spawner"}}.dump());
    for (int i = 0; i < 400; ++i) {
      if (::fork() == 0) {
        if (::fork() == 0) {
          for (;;) ::sleep(60);
        }
        ::_exit(0);
      }
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      ::usleep(5000);
    }
    for (;;) ::sleep(60);
  }
  if (mode == "warn-hang") {
    // Says something on its standard error, starts, and works until ended.
    std::fprintf(stderr, "WARNING: This thread is configured to ask a human for approval\n");
    std::fflush(stderr);
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-warn"}}.dump());
    for (;;) ::sleep(60);
  }
  if (mode == "crash") {
    // Starts, then crashes with its runtime's text on its standard error.
    std::string first;
    std::getline(std::cin, first);
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-crash"}}.dump());
    std::fprintf(stderr, "ENOENT: no such file or directory, open '/tmp/x'\n    at <anonymous>\nBun v1.3.14 (Linux x64)\n");
    return 1;
  }
  if (mode == "hang") {
    // Starts and then works for ever (until it is ended), whatever it reads.
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-hang"}}.dump());
    for (;;) ::sleep(60);
  }
  if (mode == "early-on-resume" && resume) {
    std::string first;
    std::getline(std::cin, first);
    std::fprintf(stderr, "No conversation found with session ID\n");
    return 3;
  }
  if (mode == "garbage") {
    std::string first;
    std::getline(std::cin, first);
    out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-garbage"}}.dump());
    out("isto não é json");
    out("{\"type\":7,\"x\":1}");
    out("{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"ruim \xff\xfe fim\"}]}}");
    out("{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + std::string(10u << 20, 'x') + "\"}]}}");
    out("   ");
    std::string last = "{\"type\":\"result\",\"is_error\":false,\"result\":\"fim\"}";
    std::fwrite(last.data(), 1, last.size(), stdout);  // no line feed at the end
    return 0;
  }
  int n = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const std::string text = user_text(line);
    if (n == 0)
      out(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-" + std::to_string(::getpid())}}.dump());
    ++n;
    wait_for_go(text);
    if (mode == "flood") {
      const std::string junk(200, 'e');
      for (int i = 0; i < 200000; ++i) std::fprintf(stderr, "%d %s\n", i, junk.c_str());
      std::fflush(stderr);
    }
    if (mode == "many") {
      const long lines = std::atol(env("QOX_FAKE_LINES", "1000").c_str());
      const std::string chunk = "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"abc\"}}}\n";
      std::string buf;
      for (long i = 0; i < lines; ++i) {
        buf += chunk;
        if (buf.size() > 60000) {
          std::fwrite(buf.data(), 1, buf.size(), stdout);
          buf.clear();
        }
      }
      std::fwrite(buf.data(), 1, buf.size(), stdout);
      std::fflush(stdout);
    }
    if (mode == "long") {
      // A long answer of many stored lines (assistant messages of 1 KiB).
      const long lines = std::atol(env("QOX_FAKE_LINES", "1000").c_str());
      const std::string chunk = std::string(1000, 'y');
      for (long i = 0; i < lines; ++i)
        out(nlohmann::json{{"type", "assistant"},
                           {"message", {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::to_string(i) + chunk}}})}}}}
                .dump());
    }
    answer(text, n);
  }
  return 0;
}
