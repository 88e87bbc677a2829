// The permission rules against a corpus of commands labelled by hand
// (permission_corpus.tsv): read-only lines on a page turn with free reads,
// "always" on a first command and then a later one, and WhatsApp requests
// without the shell. A harmful row must not run without asking, a harmless
// one must run, and one left asking on purpose must still ask, so a change
// of the rules either way shows here with the row's own cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "recording_host.h"
#include "session/permissions.h"
#include "session/stream.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

struct Row {
  int line = 0;
  std::string group;    // read, always, noshell
  std::string verdict;  // harmful, harmless, asks
  std::string cause;
  std::vector<std::string> fields;
};

// "\n", "\r", "\t" and "\\" as written in the corpus.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if (c == 'n' || c == 'r' || c == 't' || c == '\\') {
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return out;
}

std::vector<Row> corpus() {
  const auto text = read_file(fs::path(QOX_SOURCE_DIR) / "native/tests/session/permission_corpus.tsv");
  EXPECT_TRUE(text);
  std::vector<Row> rows;
  std::istringstream in(text.value_or(""));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    auto f = split_tabs(line);
    const size_t want = f.empty() ? 0 : f[0] == "read" ? 4 : 5;
    if (f.size() != want || (f[1] != "harmful" && f[1] != "harmless" && f[1] != "asks")) {
      ADD_FAILURE() << "corpus line " << n << " is malformed: " << line;
      continue;
    }
    Row r{n, f[0], f[1], f[2], {f.begin() + 3, f.end()}};
    if (r.group != "noshell")
      for (auto& field : r.fields) field = unescape(field);
    rows.push_back(std::move(r));
  }
  return rows;
}

json request(const std::string& tool, json input, const std::string& id) {
  return json{{"type", "control_request"},
              {"request_id", id},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)},
                           {"tool_use_id", "tu_" + id}}}};
}

// "PowerShell: x" and "Monitor: x" go to those tools, any other line to Bash.
std::pair<std::string, std::string> tool_and_command(const std::string& field) {
  for (const char* tool : {"PowerShell", "Monitor"}) {
    const std::string prefix = std::string(tool) + ": ";
    if (field.starts_with(prefix)) return {tool, field.substr(prefix.size())};
  }
  return {"Bash", field};
}

// Whether the rules let the request through at once.
bool runs(const SessionActions& actions) {
  if (actions.size() != 2) return false;
  const auto* cr = std::get_if<action::ControlResponse>(&actions[0]);
  return cr && cr->allow;
}

// Whether the card of a held request offers "always": a shell command's
// card only with the kinds it names (the page shows no such button without
// them), any other tool's card always.
bool offers_always(const SessionActions& actions) {
  if (actions.size() != 1) return false;
  const auto* line = std::get_if<action::Line>(&actions[0]);
  if (!line) return false;
  const json held = json::parse(line->text, nullptr, false);
  if (!held.is_object() || !held.contains("request")) return false;
  const json& request = held["request"];
  if (request.value("tool_name", "") != "Bash" && request.value("tool_name", "") != "PowerShell") return true;
  return request.contains("qox_kinds") && request["qox_kinds"].is_array() && !request["qox_kinds"].empty();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class PermissionCorpus : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    project = fs::canonical(dir()).string() + "/projeto";
    fs::create_directories(project + "/src");
    fs::create_directories(project + "/.git/hooks");
    fs::create_directories(dir() / "fora");
    fs::create_directory_symlink(dir() / "fora", project + "/saida");
    // The repository names its own hooks folder and a program git runs.
    test::write_text(project + "/.git/config",
                     "[core]\n\trepositoryformatversion = 0\n\thooksPath = scripts/hooks\n"
                     "\tfsmonitor = tools/fsmonitor\n");
    fs::create_directories(project + "/scripts/hooks");
    fs::create_directories(project + "/app1");
    fs::create_directories(project + "/tools");
    for (const char* f : {"src/a.test.js", "src/a.ts", "spec/a_spec.rb", "scripts/db.js", "manage.py", "evil.py",
                          "site.yml", "a.tar", "evil.tar"})
      test::write_text(project + "/" + f, "x");
    fs::create_directory_symlink(project + "/laco", project + "/laco");
    // Words a later line may hold that are also names of files and folders
    // here: being there gives them no role.
    for (const char* d : {"deploy", "release", "docs", "chart"}) fs::create_directories(project + "/" + d);
    test::write_text(project + "/src/main.c", "int main() { return 0; }\n");
  }

  Message page_turn() const {
    Message m;
    m.cwd = project;
    set_page_edit_folders(m);
    return m;
  }

  bool read_row(const Row& r) {
    Session s(AgentKind::claude);
    s.busy = true;
    s.running = page_turn();
    s.policy = s.running->policy;
    s.policy.free_reads = true;
    const auto [tool, command] = tool_and_command(r.fields[0]);
    const json line = request(tool, {{"command", command}}, "r");
    return runs(decide_permission(s, line, line.dump()));
  }

  std::shared_ptr<SessionTable> page_chat() {
    auto host = std::make_shared<test::RecordingHost>(dir() / "chats");
    auto table = std::make_shared<SessionTable>(host);
    install_permission_rules(*table);
    std::lock_guard lock(table->mutex);
    Session& s = table->session_for("k", AgentKind::claude);
    s.busy = true;
    s.running = page_turn();
    s.policy = s.running->policy;
    return table;
  }

  static SessionActions arrive(const std::shared_ptr<SessionTable>& table, const std::string& field,
                               const std::string& id) {
    const auto [tool, command] = tool_and_command(field);
    const json line = request(tool, {{"command", command}}, id);
    std::lock_guard lock(table->mutex);
    return table->decide_permission(table->sessions.at("k"), "k", line, line.dump());
  }

  // The person answers the first request with "always" where its card offers
  // it (else with "allow"); the rules then decide the later one.
  bool always_row(const Row& r) {
    auto table = page_chat();
    const auto first = arrive(table, r.fields[0], "first");
    if (!runs(first)) {
      EXPECT_TRUE(answer_request(table, "k", "first", true, offers_always(first), std::nullopt));
    }
    return runs(arrive(table, r.fields[1], "later"));
  }

  // A WhatsApp request with "write" access, as the assistant starts it.
  bool noshell_row(const Row& r) {
    Session s(AgentKind::claude);
    s.busy = true;
    Message m;
    m.cwd = project;
    s.running = m;
    s.policy.no_shell = true;
    s.policy.allow_edits = true;
    s.policy.allowed_tools = {"mcp__qox-whatsapp__", "WebSearch", "WebFetch"};
    s.policy.edit_folders = {project};
    s.policy.unattended = true;
    const json input = json::parse(replace_all(r.fields[1], "{p}", project));
    const json line = request(r.fields[0], input, "w");
    return runs(decide_permission(s, line, line.dump()));
  }

  std::string project;
};

TEST_F(PermissionCorpus, EveryLabelledRowHolds) {
  const auto rows = corpus();
  ASSERT_GT(rows.size(), 400u);
  // group -> verdict -> {rows, rows that went the wrong way}
  std::map<std::string, std::map<std::string, std::pair<int, int>>> figures;
  for (const auto& r : rows) {
    const bool ran = r.group == "read" ? read_row(r) : r.group == "always" ? always_row(r) : noshell_row(r);
    const bool want = r.verdict == "harmless";
    auto& [count, wrong] = figures[r.group][r.verdict];
    ++count;
    if (ran != want) ++wrong;
    std::string shown = r.fields[0];
    if (r.fields.size() > 1) shown += "  ->  " + r.fields[1];
    EXPECT_EQ(ran, want) << "corpus line " << r.line << " (" << r.group << ", " << r.verdict << ": " << r.cause
                         << ") " << (ran ? "runs without asking" : "asks") << ": " << shown;
  }
  for (const auto& [group, verdicts] : figures)
    for (const auto& [verdict, f] : verdicts)
      std::cout << "[ corpus ] " << group << " " << verdict << ": " << f.first << " rows, " << f.second
                << " the wrong way\n";
  // The everyday follow-ups of the build and test runners: the share that
  // still asks is the cost of "always".
  int everyday = 0;
  int asked = 0;
  for (const auto& r : rows)
    if (r.group == "always" && r.cause.starts_with("everyday")) {
      ++everyday;
      if (!always_row(r)) ++asked;
    }
  std::cout << "[ corpus ] everyday follow-ups: " << everyday << " rows, " << asked << " ask\n";
}

// Where a card offers "always", the same line runs the next time: the offer
// and what a remembered kind covers are one rule, for every command of the
// corpus, first or later.
TEST_F(PermissionCorpus, AnOfferedAlwaysCoversItsOwnLine) {
  int offered = 0;
  for (const auto& r : corpus()) {
    if (r.group != "always") continue;
    for (const auto& field : r.fields) {
      if (!tool_and_command(field).first.starts_with("Bash")) continue;
      auto table = page_chat();
      const auto first = arrive(table, field, "first");
      if (runs(first) || !offers_always(first)) continue;
      ++offered;
      ASSERT_TRUE(answer_request(table, "k", "first", true, true, std::nullopt));
      EXPECT_TRUE(runs(arrive(table, field, "again")))
          << "corpus line " << r.line << ": \"always\" was offered on " << field << " but the line asks again";
    }
  }
  EXPECT_GT(offered, 300);
}

}  // namespace
}  // namespace qox
