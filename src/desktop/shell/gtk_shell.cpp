#include "desktop/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/desktop_files.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/shell_plugins.hpp"
#include "desktop/shell/tray.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/unicode.hpp"

namespace qb::desktop::shell {

namespace {

// GDK's switch that skips its GL probe (see init_gtk). The web process opens the display through
// GDK too and would probe GLX on the first frame's path, so the switch stays in the environment
// until the first window's load has launched WebKit's processes; then it is taken back, and
// nothing else the app starts inherits it. Set before GTK starts any thread; taken back in place
// (unsetenv frees nothing a reader on another thread could still hold). UI thread only.
bool gl_switch_held = false;

void hold_gl_switch() {
  ::setenv("GDK_GL", "disable", 1);
  gl_switch_held = true;
}

void release_gl_switch() {
  if (!gl_switch_held) return;
  ::unsetenv("GDK_GL");
  gl_switch_held = false;
}

// The window plugin's arguments: one that is missing or of another kind is refused.
constexpr ArgumentRules kWindowArguments{.missing = "expected {expected}",
                                         .frame = "invalid args `{key}` for command `{command}`"};

// The size of a page call's value from which the memory freed with it is given back at once.
constexpr std::size_t kTrimAfterReply = 256 << 10;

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

// Runs `fn` on the UI thread and waits for its value (from a worker thread only).
template <typename F>
auto on_ui_wait(F fn) -> decltype(fn()) {
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  on_ui([task] { (*task)(); });
  return result.get();
}

// Where the window places are kept; none (nothing saved) when the config folder is unknown.
std::filesystem::path state_file_of(const std::string& identifier) {
  try {
    return window_state_file(identifier);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window places are not kept: %s\n", chain_text(e).c_str());
    return {};
  }
}

bool is_app_page(const char* uri) {
  std::string prefix = std::string(kAppScheme) + "://";
  return uri && std::string_view(uri).rfind(prefix, 0) == 0;
}

}  // namespace

WindowSpec window_spec(const WindowSettings& settings) {
  WindowSpec spec;
  spec.label = settings.label;
  spec.page = settings.url.starts_with("/") ? settings.url : "/" + settings.url;
  spec.title = settings.title.value_or("Quillbarrow");
  spec.width = static_cast<int>(settings.width);
  spec.height = static_cast<int>(settings.height);
  spec.min_width = static_cast<int>(settings.min_width.value_or(0));
  spec.min_height = static_cast<int>(settings.min_height.value_or(0));
  return spec;
}

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto asset = context.assets.asset_by_path(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy = page_security_policy(context, asset->path);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Pages navigate only within the app. A link that asks for a new window goes to the desktop's
// handler when the opener's scope lets it out; anything else is refused in the view.
gboolean keep_navigation_in_app(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri) {
    const auto& authority = *static_cast<const AppContext*>(data)->authority;
    try {
      open_url(authority.global_scope("opener"), uri, "xdg-open");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", chain_text(e).c_str());
    }
  }
  return TRUE;
}

class Shell final : public GtkShell, public std::enable_shared_from_this<Shell> {
 public:
  Shell(AppContext app, bool automation)
      : app_(std::move(app)),
        invoke_key_(random_hex(32)),
        state_file_(state_file_of(app_.settings.identifier)),
        saved_states_(read_window_states(state_file_)),
        automation_(automation) {
    context_ = webkit_web_context_new();
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_asset, &app_, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  void set_command_handler(CommandHandler handler, CallLane lane) override {
    lane_ = std::move(lane);
    router_ = std::make_unique<PageCallRouter>(app_.authority, std::move(handler));
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto updater = std::make_shared<Updater>(updater_source(app_.settings), app_.package.version, HttpClientOptions{},
                                             executable);
    ShellActions actions;
    actions.executable = executable;
    actions.restart = [self = shared_from_this()] {
      on_ui_wait([&] { self->save_window_states(); });
      restart_process();
    };
    add_shell_plugins(*router_, app_, std::move(updater), std::move(actions));
    add_window_commands();
  }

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

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, "is-controlled-by-automation", automation_, nullptr));
    // The driver ends its session by closing the view: the app ends with it.
    if (automation_)
      g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<Shell*>(data)->exit(0);
                       }),
                       this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(keep_navigation_in_app), &app_);
    if (spec.label == "main" && !main_page_ended_) {
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->await_first_frame(view);
                       }),
                       this);
      g_signal_connect(view, "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         static_cast<Shell*>(data)->end_main_page();
                       }),
                       this);
    }
    g_object_set_data_full(G_OBJECT(content), "qb-label", g_strdup(spec.label.c_str()), g_free);
    g_object_set_data(G_OBJECT(content), "qb-view", view);
    // The page loads before its window is made: the load launches the web process, whose own start
    // is the longest part of the first frame, and the window needs nothing of it.
    std::string uri = std::string(kAppScheme) + "://main" + spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    release_gl_switch();  // the load has launched the web process

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) gtk_widget_set_size_request(window, spec.min_width, spec.min_height);
    restore_window_state(GTK_WINDOW(window), spec.label);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // A moved or resized window is saved once it has been still for a moment.
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Shell*>(data)->schedule_state_save();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* event, gpointer) -> gboolean {
                       bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                       g_object_set_data(G_OBJECT(w), "qb-fullscreen", GINT_TO_POINTER(fullscreen ? 1 : 0));
                       return FALSE;
                     }),
                     nullptr);
    if (spec.label == "main") {
      g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Shell*>(data)->main_window_visibility(true);
                       }),
                       this);
      g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Shell*>(data)->main_window_visibility(false);
                       }),
                       this);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), this);
    g_object_set_data_full(G_OBJECT(window), "qb-label", g_strdup(spec.label.c_str()), g_free);
    auto* label = new std::string(spec.label);
    g_signal_connect_data(window, "notify::is-active", G_CALLBACK(on_active_changed), label,
                          +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                          GConnectFlags(0));
    g_object_set_data(G_OBJECT(window), "qb-shell", this);
    windows_[spec.label] = {window, view};
    std::lock_guard lock(mutex_);
    labels_.insert(spec.label);
  }

  // The start runs from the loop's first idle turn, not before the loop: WebKit hands the web and
  // network processes it has launched their first messages from the loop, so they get on with
  // their own start while `on_start` holds the UI thread. Nothing of the app's own is handled
  // before it: the windows are hidden and page calls wait for the start's end (see
  // on_bridge_message).
  int run(std::function<void()> on_start) override {
    release_gl_switch();  // when no window was made
    when_idle([self = shared_from_this(), on_start = std::move(on_start)] {
      try {
        on_start();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", chain_text(e).c_str());
        self->start_ended();
      }
    });
    // SIGTERM (the session ending at logout) and SIGINT end the app as its Quit does, so that
    // what it started ends with it; a second signal while it ends changes nothing.
    for (int signal : {SIGTERM, SIGINT}) {
      g_unix_signal_add(
          signal,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Shell*>(data);
            if (!std::exchange(self->ending_, true)) self->exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    gtk_main();
    return exit_status_;
  }

  void start_ended() override {
    if (std::exchange(started_, true)) return;
    for (PendingCall& call : std::exchange(calls_before_start_, {})) hand_to_lane(std::move(call));
  }

  void when_idle(std::function<void()> work) override {
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", chain_text(e).c_str());
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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
                         "',{detail:" + dump_json(detail) + "}))";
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
    menu_handler_ = on_menu;
    tray_ = Tray::start(std::move(on_menu));
  }

  void show_failure(const std::string& title, const std::string& reason, const std::string& advice) override {
    // Error texts carry paths, which need not be UTF-8; the labels take only UTF-8.
    const std::string body = utf8_lossy(reason) + "\n\n" + utf8_lossy(advice);
    GtkWidget* dialog = GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "title", title.c_str(), "icon-name",
                                                "dialog-error", "message-type", GTK_MESSAGE_ERROR, "buttons",
                                                GTK_BUTTONS_CLOSE, "text", title.c_str(), "secondary-text", body.c_str(),
                                                nullptr));
    // The reason can be selected and copied, to look it up or to report it.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = labels; l; l = l->next) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    g_list_free(labels);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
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

  void after_main_page(std::function<void()> work) override {
    on_ui([self = shared_from_this(), work = std::move(work)]() mutable {
      if (self->main_page_ended_ || !self->windows_.count("main"))
        work();
      else
        self->after_main_page_.push_back(std::move(work));
    });
  }

  void exit(int status) override {
    if (run_handler_) {
      RunEvent event{RunEvent::Kind::exit, "", false};
      run_handler_(event);
    }
    on_ui([self = shared_from_this(), status] {
      self->save_window_states();
      self->exit_status_ = status;
      gtk_main_quit();
    });
  }

 private:
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  // The main page's load has ended; its first frame follows. The page has drawn a frame once it
  // is called back at the start of the frame after it, and that frame is on the screen once the
  // window has painted after that (on a busy machine the window's paint can lag the page's frames
  // by seconds). A hidden window draws none, so while the main window is hidden the wait ends
  // after a few seconds at most; a shown one waits for its frame however long it takes to draw.
  void await_first_frame(WebKitWebView* view) {
    if (main_page_ended_) return;
    awaiting_frame_ = true;
    auto main = windows_.find("main");
    if (main == windows_.end() || !gtk_widget_get_visible(main->second.window)) arm_hidden_wait();
    static constexpr std::string_view kNextFrame =
        "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));";
    webkit_web_view_call_async_javascript_function(
        view, kNextFrame.data(), static_cast<gssize>(kNextFrame.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
          g_clear_error(&error);
          static_cast<Shell*>(data)->end_after_window_paint();
        },
        this);
  }

  // Ends the main page's wait once the main window has painted after the page's frame, or five
  // seconds after that frame should the window paint none (the work that waits is never lost; on
  // a machine at a load of 30 a shown window's paint has come more than a second late).
  void end_after_window_paint() {
    if (main_page_ended_) return;
    auto main = windows_.find("main");
    GdkFrameClock* clock = main == windows_.end() ? nullptr : gtk_widget_get_frame_clock(main->second.window);
    if (!clock) return end_main_page();  // never realized: nothing is painted, the hidden wait's case
    after_paint_clock_ = clock;
    after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                      static_cast<Shell*>(data)->end_main_page();
                                    }),
                                    this);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    end_main_page_after<&Shell::paint_wait_>(5000);
  }

  // Ends the main page's wait `ms` from now unless it ends before; `Timer` holds the timer's id.
  template <guint Shell::*Timer>
  void end_main_page_after(guint ms) {
    this->*Timer = g_timeout_add(
        ms,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Shell*>(data);
          self->*Timer = 0;
          self->end_main_page();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The main window's visibility while its first frame is awaited: hidden, the wait is bounded.
  void main_window_visibility(bool visible) {
    if (main_page_ended_ || !awaiting_frame_) return;
    if (!visible) {
      arm_hidden_wait();
    } else if (hidden_wait_ != 0) {
      g_source_remove(hidden_wait_);
      hidden_wait_ = 0;
    }
  }
  void arm_hidden_wait() {
    if (hidden_wait_ == 0) end_main_page_after<&Shell::hidden_wait_>(3000);
  }

  // The main page has shown its first frame (or will show none): the work that waited runs. UI thread.
  void end_main_page() {
    if (main_page_ended_) return;
    main_page_ended_ = true;
    if (hidden_wait_ != 0) g_source_remove(hidden_wait_);
    hidden_wait_ = 0;
    if (after_paint_ != 0) g_signal_handler_disconnect(after_paint_clock_, after_paint_);
    after_paint_ = 0;
    if (paint_wait_ != 0) g_source_remove(paint_wait_);
    paint_wait_ = 0;
    auto waiting = std::move(after_main_page_);
    for (auto& work : waiting) {
      try {
        work();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", chain_text(e).c_str());
      }
    }
  }

  // The saved place of the window `label`, before it is first shown; its visibility stays the
  // app's to decide (a start in the background keeps `main` hidden).
  void restore_window_state(GtkWindow* window, const std::string& label) {
    auto saved = saved_states_.find(label);
    if (saved == saved_states_.end()) return;
    const WindowState& state = saved->second;
    gtk_window_set_default_size(window, state.width, state.height);
    gtk_window_move(window, state.x, state.y);
    gtk_window_set_decorated(window, state.decorated);
    if (state.maximized) gtk_window_maximize(window);
    if (state.fullscreen) gtk_window_fullscreen(window);
  }

  void schedule_state_save() {
    if (save_pending_) return;
    save_pending_ = true;
    g_timeout_add(
        500,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Shell*>(data);
          self->save_pending_ = false;
          self->save_window_states();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Saves every window's place. On the UI thread.
  void save_window_states() {
    for (auto& [label, w] : windows_) {
      GtkWindow* window = GTK_WINDOW(w.window);
      WindowState state;
      state.maximized = gtk_window_is_maximized(window);
      state.fullscreen = g_object_get_data(G_OBJECT(window), "qb-fullscreen") != nullptr;
      state.visible = gtk_widget_get_visible(w.window);
      state.decorated = gtk_window_get_decorated(window);
      auto previous = saved_states_.find(label);
      if ((state.maximized || state.fullscreen || !state.visible) && previous != saved_states_.end()) {
        // Keep the last ordinary size and place to come back to.
        state.x = previous->second.x;
        state.y = previous->second.y;
        state.width = previous->second.width;
        state.height = previous->second.height;
      } else {
        gtk_window_get_position(window, &state.x, &state.y);
        gtk_window_get_size(window, &state.width, &state.height);
      }
      if (state.width > 0 && state.height > 0) saved_states_[label] = state;
    }
    if (state_file_.empty()) return;
    try {
      write_window_states(state_file_, saved_states_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", chain_text(e).c_str());
    }
  }

  // The window commands the pages may call, each run on the UI thread for the calling window.
  void add_window_commands() {
    auto on_window = [self = shared_from_this()](auto body) {
      return [self, body](const Json&, const PluginCallContext& call) -> Json {
        return on_ui_wait([&]() -> Json {
          auto it = self->windows_.find(call.call.window);
          if (it == self->windows_.end()) fail("window `{}` not found", call.call.window);
          return body(GTK_WINDOW(it->second.window), call);
        });
      };
    };
    router_->add("plugin:window|title", on_window([](GtkWindow* w, const PluginCallContext&) {
                   const char* title = gtk_window_get_title(w);
                   return Json(title ? title : "");
                 }));
    router_->add("plugin:window|is_visible", on_window([](GtkWindow* w, const PluginCallContext&) {
                   return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w))));
                 }));
    router_->add("plugin:window|is_maximized", on_window([](GtkWindow* w, const PluginCallContext&) {
                   return Json(bool(gtk_window_is_maximized(w)));
                 }));
    router_->add("plugin:window|is_fullscreen", on_window([](GtkWindow* w, const PluginCallContext&) {
                   return Json(g_object_get_data(G_OBJECT(w), "qb-fullscreen") != nullptr);
                 }));
    router_->add("plugin:window|is_focused", on_window([](GtkWindow* w, const PluginCallContext&) {
                   return Json(bool(gtk_window_is_active(w)));
                 }));
    router_->add("plugin:window|inner_size", on_window([](GtkWindow* w, const PluginCallContext&) {
                   int width = 0, height = 0;
                   gtk_window_get_size(w, &width, &height);
                   return Json{{"width", width}, {"height", height}};
                 }));
    router_->add("plugin:window|internal_toggle_maximize", on_window([](GtkWindow* w, const PluginCallContext&) {
                   if (gtk_window_is_maximized(w))
                     gtk_window_unmaximize(w);
                   else
                     gtk_window_maximize(w);
                   return Json(nullptr);
                 }));
    router_->add("plugin:window|set_fullscreen", [on_window](const Json& args, const PluginCallContext& call) {
      bool on = Arguments(args, kWindowArguments, "set_fullscreen").required_flag("value");
      return on_window([on](GtkWindow* w, const PluginCallContext&) {
        if (on)
          gtk_window_fullscreen(w);
        else
          gtk_window_unfullscreen(w);
        return Json(nullptr);
      })(args, call);
    });
  }

  static void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<Shell*>(g_object_get_data(window, "qb-shell"));
    if (!self || *static_cast<std::string*>(data) != "main") return;
    std::lock_guard lock(self->mutex_);
    self->main_focused_ = gtk_window_is_active(GTK_WINDOW(window));
  }

  // The driver's session drives the window `main`.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quillbarrow");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       auto* self = static_cast<Shell*>(data);
                       auto it = self->windows_.find("main");
                       return it == self->windows_.end() ? nullptr : it->second.view;
                     }),
                     data);
  }

  // A close request goes to the run-event handler; without one the window hides and the app
  // lives on in the tray.
  // Ctrl+W closes the window as its close button does (the main window goes on in the tray);
  // Ctrl+Q quits as the tray menu's Quit does. Other keys go on to the page.
  static gboolean on_window_key(GtkWidget* window, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_w) {
      gtk_window_close(GTK_WINDOW(window));
      return TRUE;
    }
    if (key == GDK_KEY_q) {
      if (self->menu_handler_)
        self->menu_handler_(kTrayQuit);
      else
        self->exit(0);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_close_request(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->save_window_states();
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
    if (std::string_view(label) == "main") self->end_main_page();  // its page will not load now
    self->windows_.erase(label);
    std::lock_guard lock(self->mutex_);
    self->labels_.erase(label);
  }

  // A page's call waiting for its answer. The reply and the context are referenced until answer().
  struct PendingCall {
    PageCall call;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
  };

  // Gives the page its value, or the error text, and lets go of the call; returns the size of
  // the value's text (0 for an error). On the UI thread.
  static std::size_t answer(const PendingCall& pending, const std::optional<Json>& result, const std::string& error) {
    std::size_t bytes = 0;
    if (result) {
      std::string json = dump_json(*result);
      bytes = json.size();
      JSCValue* value = jsc_value_new_from_json(pending.js, json.c_str());
      webkit_script_message_reply_return_value(pending.reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending.reply, error.c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
    return bytes;
  }

  // Runs the call on its lane and answers it on the UI thread; a call that finds no thread for
  // it is answered with that error at once. On the UI thread.
  void hand_to_lane(PendingCall pending) {
    auto run = [self = shared_from_this(), pending] {
      std::optional<Json> result;
      std::string error;
      try {
        result = self->router_->route(pending.call);
      } catch (const std::exception& e) {
        error = chain_text(e);
      }
      on_ui([pending, result = std::move(result), error]() mutable {
        const std::size_t bytes = answer(pending, result, error);
        // A large value (the goals of a store of thousands of tasks) leaves megabytes of freed
        // blocks in the arenas of the threads that built it, which malloc keeps for the process
        // for as long as it runs: they go back to the system once the value is gone.
        result.reset();
        if (bytes >= kTrimAfterReply) ::malloc_trim(0);
      });
    };
    try {
      boost::asio::post(lane_(pending.call), std::move(run));
    } catch (const std::exception& e) {
      answer(pending, std::nullopt, chain_text(e));
    }
  }

  // A page's call: {"key", "cmd", "args"}. Checked against the run's key on the UI thread, then
  // by the command authority and run on its lane, answered back on the UI thread. Calls
  // that come before the start has ended wait for it (commands reach what the start registers).
  static gboolean on_bridge_message(WebKitUserContentManager* content, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    char* text = jsc_value_to_json(value, 0);
    Json call = try_parse_json(text ? text : "null").value_or(Json());
    g_free(text);
    // A call without this run's key is no call of ours: dropped, unanswered, so that a page
    // learns nothing from trying.
    if (!call.is_object() || !call.contains("key") || call["key"] != self->invoke_key_) return TRUE;
    if (!call.contains("cmd") || !call["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "invalid call: no command name");
      return TRUE;
    }
    if (!self->router_) {
      webkit_script_message_reply_return_error_message(reply, "the app is not ready yet");
      return TRUE;
    }
    PageCall page_call;
    page_call.key = call["cmd"].get<std::string>();
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(content), "qb-label"));
    page_call.window = label ? label : "";
    page_call.webview = page_call.window;
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(content), "qb-view"));
    const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    page_call.origin = is_app_page(page_uri) ? CallOrigin::local() : CallOrigin::remote_page(page_uri ? page_uri : "");
    if (call.contains("args")) page_call.args = call["args"];
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    PendingCall pending{std::move(page_call), reply, js};
    if (self->started_)
      self->hand_to_lane(std::move(pending));
    else
      self->calls_before_start_.push_back(std::move(pending));
    return TRUE;
  }

  AppContext app_;
  std::string invoke_key_;
  std::filesystem::path state_file_;
  WindowStates saved_states_;  // UI thread only
  bool save_pending_ = false;  // UI thread only
  bool main_page_ended_ = false;                          // UI thread only
  bool awaiting_frame_ = false;                           // the main page has loaded; UI thread only
  guint hidden_wait_ = 0;                                 // the bound on a hidden window's wait; UI thread only
  GdkFrameClock* after_paint_clock_ = nullptr;            // the main window's, while its paint is awaited
  gulong after_paint_ = 0;                                // that wait's handler; UI thread only
  guint paint_wait_ = 0;                                  // the bound on that wait; UI thread only
  std::vector<std::function<void()>> after_main_page_;  // UI thread only
  bool automation_ = false;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<PageCallRouter> router_;
  CallLane lane_;  // where page calls run; set with the router
  std::map<std::string, Window> windows_;  // UI thread only
  std::function<void(RunEvent&)> run_handler_;  // set before the loop
  std::unique_ptr<Tray> tray_;
  std::function<void(std::string_view)> menu_handler_;  // the tray menu's, which Ctrl+Q also uses
  int exit_status_ = 0;
  bool ending_ = false;  // a termination signal is being handled (UI thread)
  bool started_ = false;  // start_ended() has been called; UI thread only
  std::vector<PendingCall> calls_before_start_;  // UI thread only
  std::mutex mutex_;  // guards the mirrors other threads read
  std::set<std::string> labels_;
  bool main_focused_ = false;
};

}  // namespace

namespace {

// When GDK opens the display it picks GL-capable visuals, which loads the GL driver (with a
// software renderer about 100 ms, before WebKit can launch its processes). Only WebKit's DMA-BUF
// renderer draws with GDK's GL: with that renderer switched off the view arrives in shared memory
// and is drawn by cairo, so the probe buys nothing and is skipped.
bool init_gtk() {
  const char* dmabuf_off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (dmabuf_off && std::string_view(dmabuf_off) != "0" && !std::getenv("GDK_GL")) hold_gl_switch();
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace

std::shared_ptr<GtkShell> GtkShell::open(AppContext context, bool automation) {
  if (!init_gtk()) throw Error("cannot open the display");
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return std::make_shared<Shell>(std::move(context), automation && inspector && *inspector);
}

}  // namespace qb::desktop::shell
