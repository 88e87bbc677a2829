#pragma once
// Fake systemctl and pkexec, written into a test's folder and put first on
// PATH. Each unit's behaviour is chosen by its name; every call is appended
// to "calls" (systemctl) or "pkexec-calls".
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace qox::test {

inline const char* kFakeSystemctl = R"SH(#!/bin/sh
d="$FAKE_DIR"
echo "$*" >> "$d/calls"
if [ -e "$d/no-systemd" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  echo "Failed to connect to bus: Host is down" >&2
  exit 1
fi
cmd=""; prop=""
while [ $# -gt 0 ]; do
  case "$1" in
    --user|--no-ask-password) ;;
    --property=*) prop="${1#--property=}" ;;
    --) shift; break ;;
    *) [ -z "$cmd" ] && cmd="$1" ;;
  esac
  shift
done
state() {  # ActiveState of one unit
  if [ -e "$d/stopped-$1" ]; then echo inactive; return; fi
  case "$1" in
    gone*.service) echo inactive ;;
    idle.service|app-idle.service) echo inactive ;;
    *) echo active ;;
  esac
}
case "$cmd" in
  show)
    for u in "$@"; do
      case "$prop" in
        ActiveState) echo "ActiveState=$(state "$u")" ;;
        *)
          # orphan.service: its file was removed while it runs.
          case "$u" in
            gone*.service|orphan.service) echo "LoadState=not-found" ;;
            *) echo "LoadState=loaded" ;;
          esac
          echo "ActiveState=$(state "$u")"
          case "$u" in
            base.service) echo "RequiredBy=app.service other.target"; echo "BoundBy=" ;;
            base-idle.service) echo "RequiredBy=app-idle.service" ;;
            *) echo "RequiredBy=" ;;
          esac
          ;;
      esac
    done
    exit 0 ;;
  is-active)
    rc=3
    for u in "$@"; do s=$(state "$u"); echo "$s"; [ "$s" = active ] && rc=0; done
    exit $rc ;;
  stop)
    rc=0
    for u in "$@"; do
      case "$u" in
        locked*.service)
          if [ -z "$FAKE_ELEVATED" ]; then echo "Failed to stop $u: Access denied" >&2; exit 4; fi
          if [ "$u" = locked-stubborn.service ]; then echo "Job for $u failed." >&2; rc=1; continue; fi ;;
        gone*.service) echo "Failed to stop $u: Unit $u not loaded." >&2; exit 5 ;;
        broken.service) echo "Job for $u canceled." >&2; exit 1 ;;
        slow.service) exec /bin/sleep 20 ;;
        lingering.service) exit 0 ;;
      esac
      : > "$d/stopped-$u"
    done
    exit $rc ;;
esac
echo "unknown command $cmd" >&2
exit 1
)SH";

inline const char* kFakePkexec = R"SH(#!/bin/sh
d="$FAKE_DIR"
echo "$*" >> "$d/pkexec-calls"
mode=ok
[ -e "$d/pkexec-mode" ] && read mode < "$d/pkexec-mode"
case "$mode" in
  declined) exit 126 ;;
  unavailable) exit 127 ;;
  slow) exec /bin/sleep 20 ;;
esac
FAKE_ELEVATED=1 exec "$@"
)SH";

/// A folder with the fakes, put first on PATH (or alone, with `only`) for
/// the life of the object; FAKE_DIR names the folder.
class FakeUnits {
 public:
  explicit FakeUnits(const std::filesystem::path& dir, bool with_pkexec = true) : dir_(dir) {
    write_text(dir / "bin" / "systemctl", kFakeSystemctl, true);
    if (with_pkexec) write_text(dir / "bin" / "pkexec", kFakePkexec, true);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", path().c_str(), 1);
    ::setenv("FAKE_DIR", dir.c_str(), 1);
  }
  ~FakeUnits() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_DIR");
  }
  /// The PATH value the fakes are first on.
  std::string path() const { return (dir_ / "bin").string() + ":" + old_path_; }
  std::string calls() const { return read("calls"); }
  std::string pkexec_calls() const { return read("pkexec-calls"); }
  void set(const std::string& marker, const std::string& text = "") const {
    write_text(dir_ / marker, text);
  }
  std::string read(const std::string& name) const {
    std::string out;
    if (auto f = std::fopen((dir_ / name).c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace qox::test
