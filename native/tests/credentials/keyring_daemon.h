#pragma once
// The process of the Secret Service a test runs against: the private
// gnome-keyring that with_keyring.sh started and named in QOX_KEYRING_PID,
// checked against who owns the service's name on the bus, never found by a
// process name.
#include <gio/gio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qox::test {

/// The pid of the Secret Service's owner on the session bus, or -1.
inline pid_t keyring_owner_pid() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return -1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

/// The keyring daemon this test's session started, when it is the one that
/// answers on the bus; else -1.
inline pid_t keyring_daemon_pid() {
  const char* named = std::getenv("QOX_KEYRING_PID");
  if (!named) return -1;
  const pid_t started = static_cast<pid_t>(std::atoi(named));
  return started > 0 && keyring_owner_pid() == started ? started : -1;
}

/// Waits (bounded) until nobody owns the Secret Service's name: a killed
/// daemon is gone for the bus, whether or not its parent has reaped it.
inline bool keyring_name_released() {
  for (int i = 0; i < 600; ++i) {
    if (keyring_owner_pid() < 0) return true;
    ::usleep(50000);
  }
  return false;
}

}  // namespace qox::test
