/*
 * Pins down how server settings are cleaned, refused, stored and loaded. check_config returns a
 * trimmed Config without repeats, or one error for the first broken rule. server_set applies the
 * same cleaning, writes the file, and only after that replaces the panel's copy in memory.
 * checked_loaded_config returns no error: it blanks or drops bad values and keeps the rest, while
 * ssh_target and known_service decide at the moment of use. Messages are compared as text, so
 * rewording one breaks tests here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/subsystems.h"
#include "server/settings.h"
#include "store/settings_files.h"
#include "support/test_support.h"

namespace qox::server {
namespace {
namespace fs = std::filesystem;

Config with_ssh(std::string ssh) {
  Config c;
  c.ssh = std::move(ssh);
  return c;
}

TEST(ServerSettings, Addresses) {
  const char* bad = "o endereço é como no terminal: usuario@servidor";
  // An empty second field means the address is accepted. An underscore passes in the user
  // (ana.silva_2) but not in the host (servidor_1), a hyphen passes inside either part but not at
  // its start, and a port, a second @ or a letter outside ASCII is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deploy@meu-servidor.com.br", ""},
      {"  ana.silva_2@10.0.0.7  ", ""},
      {"", ""},
      {"   ", ""},
      {"a-b@h-1", ""},
      {"deploy@servidor:22", bad},
      {"-deploy@servidor", bad},
      {"deploy@-servidor", bad},
      {"@servidor", bad},
      {"deploy@", bad},
      {"a@b@c", bad},
      {"servidor", bad},
      {"deploy@servi dor", bad},
      {"deploy@servidor_1", bad},
      {"joão@servidor", bad},
  };
  for (const auto& [ssh, error] : cases) {
    auto r = check_config(with_ssh(ssh));
    if (error.empty()) {
      ASSERT_TRUE(r) << ssh << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << ssh;
      EXPECT_EQ(r.error(), error) << ssh;
    }
  }
  // The table only shows that padding is accepted; this shows that it is gone from the returned
  // value, a trailing tab included.
  EXPECT_EQ(check_config(with_ssh("  ana@10.0.0.7\t"))->ssh, "ana@10.0.0.7");
}

TEST(ServerSettings, ServicesFolderCommandAndAddresses) {
  Config c;
  // Names are trimmed before they are compared, so the padded caddy repeats the first one, and the
  // empty entry is dropped rather than refused. Six entries leave four, in the order given.
  c.services = {"caddy", "  caddy  ", "", "meu-site", "nginx.service", "worker@2"};
  auto r = check_config(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->services, (std::vector<std::string>{"caddy", "meu-site", "nginx.service", "worker@2"}));

  for (std::string name : {"meu site", "caddy'", "-caddy", "a;b"}) {
    c.services = {"ok", name};
    auto bad = check_config(c);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error(), "\"" + name + "\" não é um nome de serviço");
  }
  c.services.clear();
  // s0 to s12 are 13 names, one over the limit. Swapping s12 for a second s0 keeps 13 entries but
  // only 12 distinct names, so repeats must go before the count.
  for (int i = 0; i < 13; ++i) c.services.push_back("s" + std::to_string(i));
  EXPECT_EQ(check_config(c).error(), "no máximo 12 serviços");
  c.services.pop_back();
  c.services.push_back("s0");
  EXPECT_TRUE(check_config(c)) << "a repeat does not count";

  const fs::path dir = test::make_temp_dir();
  Config d;
  d.deploy_dir = "  \"" + dir.string() + "\" ";
  EXPECT_EQ(check_config(d)->deploy_dir, dir.string()) << "quotes of a pasted path go";
  d.deploy_dir = (dir / "nada").string();
  EXPECT_EQ(check_config(d).error(), "a pasta não existe: " + (dir / "nada").string());
  fs::remove_all(dir);

  Config cmd;
  // The newline at the end is trimmed first; a line break still inside the text, whether \n or \r,
  // is refused.
  cmd.deploy_cmd = "  bash deploy/publish.sh \n";
  EXPECT_EQ(check_config(cmd)->deploy_cmd, "bash deploy/publish.sh");
  cmd.deploy_cmd = "npm run build\nnpm run deploy";
  EXPECT_EQ(check_config(cmd).error(), "o comando de publicação é uma linha só");
  cmd.deploy_cmd = "a\rb";
  EXPECT_EQ(check_config(cmd).error(), "o comando de publicação é uma linha só");

  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://site.com.br", true},
      {"http://10.0.0.7:8080/saude?x=1#a", true},
      {"  https://a.example/  ", true},
      {"https://a.example/\t", true},
      {"site.com.br", false},
      {"HTTPS://site.com", false},
      {"https://", false},
      {"https:///caminho", false},
      {"https://site.com/a b", false},
      {"https://site.com/\"x\"", false},
      {"https://si_te.com", false},
      {"https://site.com/\x7f", false},
      {"https://site.com/\xc2\x85" "b", false},
      {"https://site.com/\xc2\x9f", false},
      {"https://site.com/\xc2\xa0x", false},
      {"https://site.com/" + std::string(200 - 17, 'a'), true},
      {"https://site.com/" + std::string(201 - 17, 'a'), false},
  };
  for (const auto& [url, good] : urls) {
    Config w;
    w.watch = {url};
    auto r = check_config(w);
    EXPECT_EQ(r.ok(), good) << url;
    if (!good) {
      EXPECT_EQ(r.error(), "\"" + url + "\" não é um endereço: comece por https://") << url;
    }
  }
  Config w;
  for (int i = 0; i < 9; ++i) w.watch.push_back("https://s" + std::to_string(i) + ".example");
  EXPECT_EQ(check_config(w).error(), "no máximo 8 endereços");
  w.watch[8] = w.watch[0];
  ASSERT_TRUE(check_config(w));
  EXPECT_EQ(check_config(w)->watch.size(), 8u);
}

TEST(ServerSettings, FirstBrokenRuleDecides) {
  // Three rules are broken at once. The address is reported first and, once that is empty and so
  // valid, the service name; the two-line command is reported by neither call.
  Config c;
  c.ssh = "sem-arroba";
  c.services = {"mau nome"};
  c.deploy_cmd = "a\nb";
  EXPECT_EQ(check_config(c).error(), "o endereço é como no terminal: usuario@servidor");
  c.ssh = "";
  EXPECT_EQ(check_config(c).error(), "\"mau nome\" não é um nome de serviço");
}

class ServerSetTest : public test::TempDirTest {};

TEST_F(ServerSetTest, StoresPrettyThenReplacesMemory) {
  ServerPanel panel;
  panel.path = dir() / "server.json";
  Config c;
  c.ssh = " deploy@site.com ";
  c.services = {"caddy", " caddy", "meu-site"};
  c.watch = {"https://site.com"};
  auto stored = server_set(panel, c);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->ssh, "deploy@site.com");
  EXPECT_EQ(server_config_snapshot(panel), *stored);
  std::ifstream in(panel.path);
  std::stringstream text;
  text << in.rdbuf();
  // The whole text is compared, which fixes the key order, the two-space indent, the empty fields
  // being written out and the lack of a final newline.
  EXPECT_EQ(text.str(),
            "{\n  \"ssh\": \"deploy@site.com\",\n  \"services\": [\n    \"caddy\",\n    \"meu-site\"\n  ],\n"
            "  \"deploy_dir\": \"\",\n  \"deploy_cmd\": \"\",\n  \"watch\": [\n    \"https://site.com\"\n  ]\n}");
  EXPECT_EQ(load_server_config(panel.path), *stored);
  // No temporary sibling is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // A refused change leaves both the file and memory alone.
  Config bad = *stored;
  bad.ssh = "-x@y";
  EXPECT_FALSE(server_set(panel, bad));
  EXPECT_EQ(server_config_snapshot(panel), *stored);

  // A file that cannot be written: memory stays as it was.
  test::write_text(dir() / "blocked", "");
  // Nothing can be created below a regular file, not even by root, so this write fails whichever
  // user runs the test.
  panel.path = dir() / "blocked" / "server.json";
  Config other;
  auto failed = server_set(panel, other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("não consegui salvar: ", 0), 0u) << failed.error();
  EXPECT_EQ(server_config_snapshot(panel), *stored);

  // The empty settings are accepted; then there is no server.
  panel.path = dir() / "server.json";
  ASSERT_TRUE(server_set(panel, Config{}));
  EXPECT_EQ(ssh_target(server_config_snapshot(panel)).error(), "falta dizer qual é o servidor");
}

TEST(ServerSettings, LoadedSettingsAreCheckedAgain) {
  // The bad address becomes empty and the two bad names are dropped singly, so the good ones keep
  // their order. The missing folder stays, although check_config would refuse it.
  Config c;
  c.ssh = "-oProxyCommand=evil";
  c.services = {"caddy", "x'; reboot; '", "-y", "meu-site"};
  c.deploy_dir = "/pasta/que/sumiu";
  c.watch = {"https://a.example"};
  const Config checked = checked_loaded_config(c);
  EXPECT_EQ(checked.ssh, "");
  EXPECT_EQ(checked.services, (std::vector<std::string>{"caddy", "meu-site"}));
  EXPECT_EQ(checked.deploy_dir, c.deploy_dir) << "a folder that went away is only refused by the deploy";
  EXPECT_EQ(checked.watch, c.watch);
  c.ssh = "ok@host";
  EXPECT_EQ(checked_loaded_config(c).ssh, "ok@host");
}

TEST(ServerSettings, Lookups) {
  Config c;
  c.ssh = "eu@host";
  c.services = {"caddy", "meu-site"};
  EXPECT_EQ(*ssh_target(c), "eu@host");
  EXPECT_TRUE(known_service(c, "caddy"));
  // The lookup is exact: nothing is trimmed and case counts.
  EXPECT_EQ(known_service(c, "Caddy").error(), "esse serviço não está na lista");
  EXPECT_EQ(known_service(c, "caddy ").error(), "esse serviço não está na lista");
  c.ssh = "eu@host:22";
  EXPECT_EQ(ssh_target(c).error(), "o endereço é como no terminal: usuario@servidor");
  EXPECT_TRUE(ssh_address_ok("a.b-c", ".-"));
  EXPECT_FALSE(ssh_address_ok("", ".-"));
  // A leading hyphen is refused even though the second argument lists it.
  EXPECT_FALSE(ssh_address_ok("-a", "-"));
}

}  // namespace
}  // namespace qox::server
