/*
 * Checks the text side of the server panel with plain strings, without running a shell or reaching
 * a machine. The status script prints key=value lines, and parse_status turns such lines into a
 * MachineStatus; a service= line opens a block, and the unit properties after it belong to that
 * service until the next one. The last test covers the cleaning of raw deploy output, one line at
 * a time.
 */
#include <gtest/gtest.h>

#include "json/record.h"
#include "server/deploy.h"
#include "server/ssh.h"

namespace qox::server {
namespace {

TEST(StatusProbe, ScriptLines) {
  // The systemctl properties asked for do not name their unit, so the echo before each call is
  // what ties them to a service. The closing true sets the exit status to 0; without it the status
  // would be that of the last systemctl.
  EXPECT_EQ(status_script({"caddy", "worker@2"}),
            "echo \"host=$(hostname)\"\n"
            "echo \"os=$(. /etc/os-release 2>/dev/null; echo \"$PRETTY_NAME\")\"\n"
            "echo \"uptime=$(cut -d. -f1 /proc/uptime)\"\n"
            "echo \"load=$(cut -d' ' -f1 /proc/loadavg)\"\n"
            "echo \"cpus=$(nproc)\"\n"
            "awk '/^MemTotal:/{print \"mem_total=\"$2} /^MemAvailable:/{print \"mem_avail=\"$2}' /proc/meminfo\n"
            "df -Pk / | awk 'NR==2{print \"disk_total=\"$2; print \"disk_used=\"$3}'\n"
            "[ -f /var/run/reboot-required ] && echo \"reboot_required=1\"\n"
            "echo \"service=caddy\"\n"
            "systemctl show 'caddy' -p LoadState -p ActiveState -p SubState -p MemoryCurrent -p ActiveEnterTimestampMonotonic\n"
            "echo \"service=worker@2\"\n"
            "systemctl show 'worker@2' -p LoadState -p ActiveState -p SubState -p MemoryCurrent -p ActiveEnterTimestampMonotonic\n"
            "true\n");
}

TEST(StatusProbe, Parsing) {
  const std::string out =
      "ActiveState=active\n"  // before any service: ignored
      "host=vm-1\n"
      "os=Debian GNU/Linux 12 (bookworm)\n"
      "uptime=+3600\n"
      "load=0.75\n"
      "cpus=4\n"
      "mem_total=8000000\n"
      "mem_avail=abc\n"
      "disk_total=100\n"
      "disk_used=40\n"
      "reboot_required=1\n"
      "linha sem igual\n"
      "  service=caddy  \n"
      "LoadState=loaded\nActiveState=active\nSubState=running\nMemoryCurrent=[not set]\n"
      "ActiveEnterTimestampMonotonic=600000000\n"
      "service=parado\n"
      "LoadState=loaded\nActiveState=inactive\nSubState=dead\nMemoryCurrent=1234\n"
      "ActiveEnterTimestampMonotonic=600000000\n"
      "service=zero\n"
      "ActiveState=active\nActiveEnterTimestampMonotonic=0\nMemoryCurrent=99\n"
      "service=futuro\n"
      "ActiveState=active\nActiveEnterTimestampMonotonic=9999000000\n"
      "service=sumido\n"
      "LoadState=not-found\n"
      "Outra=coisa\n";
  const MachineStatus m = parse_status(out, 77);
  EXPECT_EQ(m.host, "vm-1");
  EXPECT_EQ(m.os, "Debian GNU/Linux 12 (bookworm)");
  // The input was +3600: a leading plus sign is accepted.
  EXPECT_EQ(m.uptime, 3600u);
  EXPECT_DOUBLE_EQ(m.load, 0.75);
  EXPECT_EQ(m.cpus, 4u);
  EXPECT_EQ(m.mem_total_kb, 8000000u);
  // The input was abc: a value that is not a number leaves 0 and the lines after it are still
  // read.
  EXPECT_EQ(m.mem_avail_kb, 0u);
  EXPECT_EQ(m.disk_total_kb, 100u);
  EXPECT_EQ(m.disk_used_kb, 40u);
  EXPECT_TRUE(m.reboot_required);
  EXPECT_EQ(m.at, 77u);
  ASSERT_EQ(m.services.size(), 5u);
  // The start stamp is in microseconds since boot: 600000000 is 600 s, and 3600 s of uptime less
  // 600 gives 3000 s active. Memory given as [not set] becomes null.
  EXPECT_EQ(m.services[0], (ServiceStatus{"caddy", true, "active", "running", std::nullopt, 3000}));
  // The input had 1234 bytes and a start stamp, but both are dropped because the unit is not
  // active.
  EXPECT_EQ(m.services[1], (ServiceStatus{"parado", true, "inactive", "dead", std::nullopt, std::nullopt}));
  // A stamp of 0 counts as no start time. Without a LoadState line the service is still found, and
  // the absent SubState stays empty.
  EXPECT_EQ(m.services[2], (ServiceStatus{"zero", true, "active", "", 99, std::nullopt}));
  // The start is at 9999 s and the uptime is 3600 s, so an unsigned subtraction would wrap round.
  EXPECT_EQ(m.services[3].since, 0u) << "a start later than the uptime gives 0";
  EXPECT_FALSE(m.services[4].found);

  // Only yes is given here, and the flag stays false: the script prints 1 for it.
  const MachineStatus empty = parse_status("load=x\nreboot_required=yes\n", 5);
  EXPECT_EQ(empty.load, 0);
  EXPECT_FALSE(empty.reboot_required);
  EXPECT_TRUE(empty.services.empty());
  // The page's form: keys in order, nulls for what is not known.
  EXPECT_EQ(json::write(m.services[1]),
            R"({"name":"parado","found":true,"active":"inactive","sub":"dead","mem_bytes":null,"since":null})");
  EXPECT_EQ(json::write(empty),
            R"({"host":"","os":"","uptime":0,"load":0.0,"cpus":0,"mem_total_kb":0,"mem_avail_kb":0,)"
            R"("disk_total_kb":0,"disk_used_kb":0,"reboot_required":false,"services":[],"at":5})");
}

TEST(DeployLines, Cleaning) {
  // Carriage returns at the end go first, then the text after the last remaining one is kept, so
  // 50%, 75%, 100% leaves 100%. An escape sequence cut off by the end of the line is dropped to
  // that end, and each invalid byte becomes one U+FFFD. The literal is split before 7b because the
  // compiler would otherwise read those characters as more hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"simples\n", "simples"},
      {"windows\r\n", "windows"},
      {"50%\r75%\r100%\n", "100%"},
      {"fim\r\r\n", "fim"},
      {"\x1b[32mverde\x1b[0m\n", "verde"},
      {"\x1b[1;31mERRO\x1b[0m: x\n", "ERRO: x"},
      {"a\x1b" "7b\n", "ab"},
      {"sobra\x1b", "sobra"},
      {"x\x1b[12;3", "x"},
      {"\x1b]0;meu titulo\x07pronto\n", "pronto"},
      {"\x1b]8;;https://x.y\x1b\\link\x1b]8;;\x1b\\ fim\n", "link fim"},
      {"antes\x1b]0;sem fim", "antes"},
      {"inv\xff\xfeálido\n", "inv\xEF\xBF\xBD\xEF\xBF\xBD" "álido"},
      {"\n", ""},
      // tput sgr0: "ESC [ m" and "ESC ( B", each gone whole.
      {"\x1b[1mnegrito\x1b(B\x1b[m fim\n", "negrito fim"},
      {"a\x1b(0b\x1b)Bc\n", "abc"},
      {"tecla\x1b[2~ ok\n", "tecla ok"},
      {"meio\x1b(", "meio"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_deploy_line(raw), clean) << raw;
}

}  // namespace
}  // namespace qox::server
