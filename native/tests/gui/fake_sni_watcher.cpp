// A stand-in tray host for the desktop smoke test: owns
// org.kde.StatusNotifierWatcher on the session bus and appends every
// registered item's service name to the file given as argv[1].
#include <gio/gio.h>

#include <cstdio>

namespace {

// Answers the tray watcher interface through GDBus: main stores the output path, exports one
// object and asks for the bus name, then the main loop passes each method call to call and each
// property read to get. The path must be in g_out before the loop starts, because call opens it
// anew for every registered item. Exit status 2 means that the path argument is missing, 1 that
// there is no session bus.
const char* g_out = nullptr;

constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
          GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // The & in the format borrows the string from params, so it is not freed here.
    g_variant_get(params, "(&s)", &service);
    // Append mode keeps earlier names, and closing at once flushes the line for a reader in
    // another process.
    if (FILE* f = std::fopen(g_out, "a")) {
      std::fprintf(f, "%s\n", service);
      std::fclose(f);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVTable = {call, get, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_out = argv[1];
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The object is exported before the name is requested, so a client that reacts to the name finds
  // it there.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
