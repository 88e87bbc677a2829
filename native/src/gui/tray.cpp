/*
 * Shows the program in the desktop's tray by speaking the StatusNotifierItem protocol over the
 * session bus, with the menu served through libdbusmenu. build_tray fills one global state,
 * exports the item and its menu, asks for a bus name and then watches for the tray's watcher
 * service, registering each time it appears. Hosts read the icon and tooltip through property
 * calls answered from that state, and clicks come back as method calls or menu signals that run
 * the stored actions. The callbacks need a running GLib main loop.
 */
#include "gui/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "gui/icons.h"
#include "platform/log.h"

namespace qox::gui {
namespace {

// Registration sends only the bus name, and watchers then look for the item at this conventional
// path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both for the Menu property and for the dbusmenu server; the two must agree or the host
// finds no menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description. A property added here also needs a branch
// in get_property that returns exactly the declared type.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Allocated once by build_tray and not freed afterwards, because bus callbacks and menu items keep
// using it and pointers into it.
struct Tray {
  TrayActions actions;
  // Stays null when there is no session bus; code that sends over it has to check.
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  std::string tooltip = "Qox Util";
  std::vector<IconPixmap> pixmaps;
  DbusmenuServer* menu = nullptr;
  // True once the absence has been logged; a successful registration clears it, so that a later
  // loss is logged again.
  bool host_reported_missing = false;
  std::atomic<bool> host_present{false};  // also read by command threads
};
Tray* g_tray = nullptr;

// The result is a floating reference that the caller's reply or container takes over. The pixel
// bytes are copied into the variant, so `pixmaps` need not outlive it.
GVariant* pixmaps_variant(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("tray");
  if (p == "Title") return g_variant_new_string("Qox Util");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "IconPixmap") return pixmaps_variant(g_tray->pixmaps);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), g_tray->tooltip.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // GDBus refuses names missing from the description before calling here, so this is reached only
  // if a declared property has no branch above.
  return nullptr;
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  // Activate is the host's primary (left) click; the menu opens from the
  // dbusmenu object on the host's own context click.
  if (g_strcmp0(method, "Activate") == 0 && g_tray->actions.open) g_tray->actions.open();
  // Every method gets an empty reply, also those that do nothing here, so that the host is not
  // left waiting. The call consumes the invocation, so it must run exactly once on each path.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// There is no setter because every declared property is read-only.
const GDBusInterfaceVTable kVTable = {call_method, get_property, nullptr, {}};

// Logs once per absence but calls host_missing each time: three failures in a row give one log
// line and three calls. It uses g_tray, which must be set before.
void report_no_host(const std::string& why) {
  g_tray->host_present = false;
  if (!g_tray->host_reported_missing) {
    g_tray->host_reported_missing = true;
    write_log("bandeja: sem host de bandeja (" + why + "); o programa segue sem o ícone");
  }
  if (g_tray->actions.host_missing) g_tray->actions.host_missing();
}

// Asynchronous, with a 5-second limit, so a slow watcher does not block the caller. Only the reply
// decides host_present: an error, a timeout included, goes to report_no_host.
void register_with_watcher(GDBusConnection* bus) {
  g_dbus_connection_call(
      bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (r) g_variant_unref(r);
        if (error) {
          report_no_host(error->message);
          g_error_free(error);
        } else {
          g_tray->host_reported_missing = false;
          g_tray->host_present = true;
        }
      },
      nullptr);
}

// `action` is kept as a bare pointer and read at each click, so it must outlive the item;
// build_tray passes members of the lasting g_tray. An empty function makes the click do nothing.
DbusmenuMenuitem* menu_item(const char* label, std::function<void()>* action) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                     auto* fn = static_cast<std::function<void()>*>(data);
                     if (*fn) (*fn)();
                   }),
                   action);
  return item;
}

}  // namespace

// Follows the protocol's pattern of process id and item number: process 4242 gets
// "org.kde.StatusNotifierItem-4242-1".
std::string tray_bus_name() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

// The only error is an unreadable icon, found before g_tray is set, so a later call can try again.
// A missing bus or a refused object is reported through host_missing and still returns success,
// since the program can run without a tray. Once g_tray is set, further calls return at once and
// ignore their actions.
Status build_tray(TrayActions actions) {
  if (g_tray) return {};
  auto tray = std::make_unique<Tray>();
  tray->actions = std::move(actions);
  tray->pixmaps = tray_pixmaps();
  if (tray->pixmaps.empty()) return fail("bandeja: o ícone do programa não pôde ser lido");
  tray->bus_name = tray_bus_name();
  // Set before any bus work because report_no_host and the callbacks reach the state through this
  // pointer.
  g_tray = tray.release();

  GError* error = nullptr;
  g_tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_tray->bus) {
    report_no_host(std::string("sem barramento de sessão: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return {};
  }

  // The object and the menu are exported before the name is requested and the watcher is
  // contacted, so a host that learns of the item finds both in place.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const guint object = g_dbus_connection_register_object(g_tray->bus, kItemPath, node->interfaces[0], &kVTable,
                                                         nullptr, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!object) {
    report_no_host(error ? error->message : "registro do objeto recusado");
    if (error) g_error_free(error);
    return {};
  }

  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  dbusmenu_menuitem_child_append(root, menu_item("Abrir Qox Util", &g_tray->actions.open));
  dbusmenu_menuitem_child_append(root, menu_item("Encerrar todos os dev servers", &g_tray->actions.kill_dev));
  dbusmenu_menuitem_child_append(root, menu_item("Sair", &g_tray->actions.quit));
  g_tray->menu = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(g_tray->menu, root);
  // The menu server holds its own reference to the root, so this one is given back.
  g_object_unref(root);

  g_bus_own_name_on_connection(g_tray->bus, g_tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
  // The host may come and go (a panel restart): register whenever it appears.
  g_bus_watch_name_on_connection(
      g_tray->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar*, gpointer) { register_with_watcher(bus); },
      +[](GDBusConnection*, const gchar*, gpointer) { report_no_host(std::string(kWatcher) + " ausente"); },
      nullptr, nullptr);
  return {};
}

bool tray_host_present() { return g_tray && g_tray->host_present; }

// Has to run on the thread whose main loop serves get_property, as the text is a plain string
// without a lock.
void set_tray_tooltip(const std::string& text) {
  if (!g_tray || text == g_tray->tooltip) return;
  g_tray->tooltip = text;
  // Without a bus the new text is only stored.
  if (!g_tray->bus) return;
  // The signal carries no text; it tells hosts to read the ToolTip property again, so the field
  // must be updated first.
  g_dbus_connection_emit_signal(g_tray->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                nullptr, nullptr);
}

}  // namespace qox::gui

namespace qox::gui {

// GDBus queues outgoing messages for its own worker thread. This blocks until they are written, so
// that those sent just before the process ends are not lost.
void flush_tray() {
  if (g_tray && g_tray->bus) g_dbus_connection_flush_sync(g_tray->bus, nullptr, nullptr);
}

}  // namespace qox::gui
