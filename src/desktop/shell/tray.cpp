#include "desktop/shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>

#include "desktop/shell_services.hpp"
#include "platform/error.hpp"

// tray_icon.S
extern "C" const unsigned char qb_tray_icon_start[];
extern "C" const unsigned char qb_tray_icon_end[];

namespace qb::desktop::shell {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kName = "Quillbarrow";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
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
</node>)xml";

struct MenuEntry {
  std::string_view id;  // empty: a separator
  const char* label;
  bool enabled;
};

constexpr MenuEntry kMenu[] = {{kTrayNote, "Running, so your phone can reach your sessions", false},
                               {"", nullptr, false},
                               {kTrayOpen, "Open Quillbarrow", true},
                               {kTrayQuit, "Quit Quillbarrow", true}};

GVariant* no_images() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class StatusTray final : public Tray {
 public:
  StatusTray(GDBusConnection* bus, TrayPixmap icon, std::function<void(std::string_view)> on_menu)
      : bus_(bus), icon_(std::move(icon)), on_menu_(std::move(on_menu)) {
    build_menu();
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!info_) {
      Error failure(std::string("the tray's interface: ") + error->message);
      g_error_free(error);
      throw failure;
    }
    static const GDBusInterfaceVTable vtable{&StatusTray::on_method, &StatusTray::on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this, nullptr, &error);
    if (object_ == 0) {
      Error failure(std::string("the tray item: ") + error->message);
      g_error_free(error);
      throw failure;
    }
    // The item's own name on the bus, registered with each watcher that appears.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &StatusTray::on_name_acquired,
                                 nullptr, this, nullptr);
  }

  // The tray lives as long as the app: what it put on the bus goes with the process.
  ~StatusTray() override = default;

 private:
  void build_menu() {
    menu_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuEntry& entry : kMenu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.id.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "qb-id", g_strdup(std::string(entry.id).c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusTray::on_item), this);
      }
      dbusmenu_menuitem_child_append(root, item);
    }
    dbusmenu_server_set_root(menu_, root);
  }

  GVariant* images() const {
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), 1);
    GVariant* image = g_variant_new("(ii@ay)", icon_.width, icon_.height, pixels);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &image, 1);
  }

  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("quillbarrow");
    if (name == "Title") return g_variant_new_string(kName);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return images();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_images();
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_images(), kName, "");
    // The menu opens on a click: the icon has no action of its own.
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: the pixels stand for them
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    return static_cast<StatusTray*>(self)->property(name);
  }

  // Activate, ContextMenu, SecondaryActivate and Scroll: the menu is the item's only answer.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer self) {
    g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusTray::on_watcher, nullptr,
                                   self, nullptr);
  }

  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusTray*>(data);
    g_dbus_connection_call(bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  static void on_item(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusTray*>(data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qb-id"));
    if (id && self->on_menu_) self->on_menu_(id);
  }

  GDBusConnection* bus_;
  TrayPixmap icon_;
  std::function<void(std::string_view)> on_menu_;
  DbusmenuServer* menu_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  std::string name_;
};

}  // namespace

std::string_view tray_icon_png() {
  return {reinterpret_cast<const char*>(qb_tray_icon_start), static_cast<size_t>(qb_tray_icon_end - qb_tray_icon_start)};
}

TrayPixmap decode_tray_image(std::string_view png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  bool read = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  // Closed in any case: an open loader warns when it is dropped.
  if (loader && !gdk_pixbuf_loader_close(loader, read ? &error : nullptr)) read = false;
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string why = error ? error->message : "no image";
  if (error) g_error_free(error);
  if (image && (gdk_pixbuf_get_n_channels(image) != 4 || !gdk_pixbuf_get_has_alpha(image) ||
                gdk_pixbuf_get_bits_per_sample(image) != 8)) {
    image = nullptr;
    why = "not 8-bit RGBA";
  }
  TrayPixmap out;
  if (image) {
    out.width = gdk_pixbuf_get_width(image);
    out.height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guint8* pixels = gdk_pixbuf_read_pixels(image);
    out.argb.reserve(static_cast<size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
      const guint8* row = pixels + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < out.width; ++x) {
        const guint8* rgba = row + x * 4;
        out.argb.insert(out.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
      }
    }
  }
  if (loader) g_object_unref(loader);
  if (!image) fail("the tray image cannot be decoded: {}", why);
  return out;
}

std::unique_ptr<Tray> Tray::start(std::function<void(std::string_view id)> on_menu) {
  TrayPixmap icon = decode_tray_image(tray_icon_png());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  return std::make_unique<StatusTray>(bus, std::move(icon), std::move(on_menu));
}

}  // namespace qb::desktop::shell
