#include "desktop/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/shell/assets.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"

namespace qb::desktop::shell {

namespace {

// The name of the pages' message handler and of the event they receive app events as.
constexpr const char* kBridge = "qb";
constexpr const char* kEventName = "qb:event";

// Runs `fn` on the UI thread: at once when called there, else from the loop.
void on_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        try {
          (*f)();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", chain_text(e).c_str());
        }
        return G_SOURCE_REMOVE;
      },
      boxed);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  auto asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_static(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Pages navigate only within the app: anything else is refused in the view.
gboolean keep_navigation_in_app(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string prefix = std::string(kAppScheme) + "://";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::string_view(uri).rfind(prefix, 0) == 0)
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

class Shell final : public GtkShell, public std::enable_shared_from_this<Shell> {
 public:
  Shell() : invoke_key_(random_hex(32)) {
    context_ = webkit_web_context_new();
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_asset, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }

  void create_window(const WindowSpec& spec) override {
    auto* content = webkit_user_content_manager_new();
    // The invoke key reaches the page as a user script, which the page's policy does not govern.
    std::string key_script = "window.__QB_INVOKE_KEY__ = \"" + invoke_key_ + "\";";
    auto* script = webkit_user_script_new(key_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridge, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qb", G_CALLBACK(on_bridge_message), this);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(keep_navigation_in_app), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), this);
    g_object_set_data_full(G_OBJECT(window), "qb-label", g_strdup(spec.label.c_str()), g_free);
    auto* label = new std::string(spec.label);
    g_signal_connect_data(window, "notify::is-active", G_CALLBACK(on_active_changed), label,
                          +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                          GConnectFlags(0));
    g_object_set_data(G_OBJECT(window), "qb-shell", this);
    std::string uri = std::string(kAppScheme) + "://main" + spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    windows_[spec.label] = {window, view};
    std::lock_guard lock(mutex_);
    labels_.insert(spec.label);
  }

  int run(std::function<void()> on_start) override {
    on_ui(std::move(on_start));
    gtk_main();
    return exit_status_;
  }

  void show_main_window() override {
    on_ui([self = shared_from_this()] {
      auto it = self->windows_.find("main");
      if (it == self->windows_.end()) return;
      GtkWindow* window = GTK_WINDOW(it->second.window);
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_deiconify(window);
      gtk_window_present(window);
    });
  }

  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return labels_.count(std::string(label)) != 0;
  }

  bool main_window_focused() override {
    std::lock_guard lock(mutex_);
    return main_focused_;
  }

  void emit(std::string_view event, const Json& payload) override {
    Json detail = {{"event", std::string(event)}, {"payload", payload}};
    std::string script = std::string("window.dispatchEvent(new CustomEvent('") + kEventName +
                         "',{detail:" + detail.dump(-1, ' ', false, Json::error_handler_t::replace) + "}))";
    on_ui([self = shared_from_this(), script] {
      for (auto& [label, window] : self->windows_)
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
  }

  void show_notification(const std::string& title, const std::string& body) override {
    on_ui([self = shared_from_this(), title, body] {
      if (!notify_is_initted() && !notify_init("Quillbarrow")) return;
      // The body is read as markup by notification servers: agents' text is shown as text.
      char* escaped = g_markup_escape_text(body.c_str(), -1);
      NotifyNotification* note = notify_notification_new(title.c_str(), escaped, nullptr);
      g_free(escaped);
      GError* error = nullptr;
      if (!notify_notification_show(note, &error)) g_clear_error(&error);
      g_object_unref(note);
    });
  }

  void apply_theme(session::Theme theme) override {
    if (theme == session::Theme::system) return;
    on_ui([self = shared_from_this(), theme] {
      bool dark = theme == session::Theme::dark;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      auto it = self->windows_.find("main");
      if (it == self->windows_.end()) return;
      GdkRGBA colour = dark ? GdkRGBA{13 / 255.0, 16 / 255.0, 15 / 255.0, 1} : GdkRGBA{244 / 255.0, 245 / 255.0, 244 / 255.0, 1};
      webkit_web_view_set_background_color(it->second.view, &colour);
    });
  }

  void build_tray(std::function<void(std::string_view)> on_menu) override {
    tray_handler_ = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    struct Item {
      std::string_view id;
      const char* text;
      bool enabled;
    };
    const Item items[] = {{kTrayNote, "Running, so your phone can reach your sessions", false},
                          {"", nullptr, false},
                          {kTrayOpen, "Open Quillbarrow", true},
                          {kTrayQuit, "Quit Quillbarrow", true}};
    for (const auto& item : items) {
      GtkWidget* entry = item.text ? gtk_menu_item_new_with_label(item.text) : gtk_separator_menu_item_new();
      gtk_widget_set_sensitive(entry, item.enabled);
      if (item.text) {
        g_object_set_data_full(G_OBJECT(entry), "qb-id", g_strdup(std::string(item.id).c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
    }
    tray_ = app_indicator_new("quillbarrow", "applications-development", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray_, "Quillbarrow");
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void show_window(std::string_view label) override {
    on_ui([self = shared_from_this(), label = std::string(label)] {
      auto it = self->windows_.find(label);
      if (it == self->windows_.end()) return;
      gtk_widget_show(it->second.window);
      gtk_window_present(GTK_WINDOW(it->second.window));
    });
  }

  void hide_window(std::string_view label) override {
    on_ui([self = shared_from_this(), label = std::string(label)] {
      auto it = self->windows_.find(label);
      if (it != self->windows_.end()) gtk_widget_hide(it->second.window);
    });
  }

  void destroy_window(std::string_view label) override {
    on_ui([self = shared_from_this(), label = std::string(label)] {
      auto it = self->windows_.find(label);
      if (it != self->windows_.end()) gtk_widget_destroy(it->second.window);  // on_destroyed forgets it
    });
  }

  void open_window(const WindowRequest& request) override {
    std::promise<void> made;
    std::future<void> done = made.get_future();
    on_ui([self = shared_from_this(), request, made = std::make_shared<std::promise<void>>(std::move(made))] {
      try {
        if (self->windows_.count(request.label)) throw Error("a window labelled " + request.label + " already exists");
        self->create_window({request.label, "/" + request.page, request.title, request.width, request.height});
        const Window& opened = self->windows_.at(request.label);
        GtkWidget* window = opened.window;
        // The view's least size is the window's least inner size.
        gtk_widget_set_size_request(GTK_WIDGET(opened.view), request.min_width, request.min_height);
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
        made->set_value();
      } catch (...) {
        made->set_exception(std::current_exception());
      }
    });
    done.get();
  }

  void set_run_event_handler(std::function<void(RunEvent&)> handler) override { run_handler_ = std::move(handler); }

  void exit(int status) override {
    if (run_handler_) {
      RunEvent event{RunEvent::Kind::exit, "", false};
      run_handler_(event);
    }
    on_ui([self = shared_from_this(), status] {
      self->exit_status_ = status;
      gtk_main_quit();
    });
  }

 private:
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  static void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<Shell*>(g_object_get_data(window, "qb-shell"));
    if (!self || *static_cast<std::string*>(data) != "main") return;
    std::lock_guard lock(self->mutex_);
    self->main_focused_ = gtk_window_is_active(GTK_WINDOW(window));
  }

  // A close request goes to the run-event handler; without one the window hides and the app
  // lives on in the tray.
  static gboolean on_close_request(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "qb-label"));
    if (!self->run_handler_) {
      gtk_widget_hide(window);
      return TRUE;
    }
    RunEvent event{RunEvent::Kind::close_requested, label ? label : "", false};
    self->run_handler_(event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroyed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "qb-label"));
    if (!label) return;
    self->windows_.erase(label);
    std::lock_guard lock(self->mutex_);
    self->labels_.erase(label);
  }

  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qb-id"));
    if (self->tray_handler_ && id) self->tray_handler_(id);
  }

  // A page's call: {"key", "cmd", "args"}. Checked against the run's key on the UI thread, run on
  // a worker, answered back on the UI thread.
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Shell*>(data);
    char* text = jsc_value_to_json(value, 0);
    Json call;
    try {
      call = Json::parse(text ? text : "null");
    } catch (const std::exception&) {
    }
    g_free(text);
    if (!call.is_object() || !call.contains("key") || call["key"] != self->invoke_key_ || !call.contains("cmd") ||
        !call["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "invalid invoke key");
      return TRUE;
    }
    if (!self->handler_) {
      webkit_script_message_reply_return_error_message(reply, "the app is not ready yet");
      return TRUE;
    }
    std::string name = call["cmd"].get<std::string>();
    Json args = call.contains("args") ? call["args"] : Json::object();
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    std::thread([self = self->shared_from_this(), name, args = std::move(args), reply, js] {
      std::optional<Json> result;
      std::string error;
      try {
        result = self->handler_(name, args);
      } catch (const std::exception& e) {
        error = chain_text(e);
      }
      on_ui([reply, js, result = std::move(result), error] {
        if (result) {
          std::string json = result->dump(-1, ' ', false, Json::error_handler_t::replace);
          JSCValue* answer = jsc_value_new_from_json(js, json.c_str());
          webkit_script_message_reply_return_value(reply, answer);
          g_object_unref(answer);
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    }).detach();
    return TRUE;
  }

  std::string invoke_key_;
  WebKitWebContext* context_ = nullptr;
  CommandHandler handler_;
  std::map<std::string, Window> windows_;  // UI thread only
  std::function<void(std::string_view)> tray_handler_;
  std::function<void(RunEvent&)> run_handler_;  // set before the loop
  AppIndicator* tray_ = nullptr;
  int exit_status_ = 0;
  std::mutex mutex_;  // guards the mirrors other threads read
  std::set<std::string> labels_;
  bool main_focused_ = false;
};

}  // namespace

std::shared_ptr<GtkShell> GtkShell::open() {
  if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");
  return std::make_shared<Shell>();
}

}  // namespace qb::desktop::shell
