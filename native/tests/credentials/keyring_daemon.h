#pragma once
// The process of the Secret Service a test runs against (the private
// gnome-keyring of with_keyring.sh), found by who owns its name on the bus,
// never by a process name.
#include <gio/gio.h>
#include <sys/types.h>

namespace qox::test {

/// The pid of the Secret Service's owner on the session bus, or -1.
inline pid_t keyring_daemon_pid() {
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

}  // namespace qox::test
