/*
 * Opens a test run in a distant browser over a secure link, carries calls to it and closes it
 * again. Opening starts a thread for the run's I/O, connects with the link code, then waits until
 * the person at the browser allows the run; a nonce ties later calls to it. Blocking functions
 * start coroutines on that thread and wait, so they must be called from another one. Progress
 * events go through a queue that one forwarder empties in order. The first recorded detach reason
 * ends the run: later calls fail with it at once.
 */
#include "core/webtest/remote_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/webtest/link_code.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/async/timeout.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/printable.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The thread that runs one run's I/O. Released from its own thread (the last holder of a run
// may be a task of the run), it lets the thread finish by itself: its group has another thread
// join it (async::ThreadGroup).
class LinkThread {
 public:
  // The work guard keeps run() from returning while no task is pending. The thread's lambda holds
  // its own reference to the context, which therefore outlives this object if the loop is still
  // unwinding.
  LinkThread() : io_(std::make_shared<asio::io_context>()), guard_(asio::make_work_guard(*io_)) {
    thread_.spawn([io = io_] { io->run(); });
  }
  // stop() makes run() return without executing the handlers still queued, so work that must
  // finish has to hold this object until it is done, as the run's cleanup does.
  ~LinkThread() {
    guard_.reset();
    io_->stop();
  }
  asio::any_io_executor executor() const { return io_->get_executor(); }
  // Lets a destructor find out whether waiting for the loop would mean waiting for itself.
  bool on_it() const { return io_->get_executor().running_in_this_thread(); }

 private:
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  async::ThreadGroup thread_;  // last: joined once the loop has been told to stop
};

// A run's progress events waiting for the forwarder, touched only on the run's thread.
struct ProgressQueue {
  explicit ProgressQueue(const asio::any_io_executor& ex) : wake(ex), finished(ex) {
    // With no real expiry, a wait on this timer ends only through cancel(), which makes it a
    // one-time signal.
    finished.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<Json> events;
  bool closed = false;  // no more events come
  bool ended = false;   // the forwarder has ended
  // Cancelled to tell the forwarder that an event was added or the queue was closed.
  asio::steady_timer wake;
  asio::steady_timer finished;  // cancelled when the forwarder ends
};

namespace {

// Runs `task` on `ex` and waits for it on the calling thread.
template <typename T>
T block_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  // get() rethrows what the task threw. Called on the thread that serves `ex`, it would block the
  // loop that has to run the task and never return.
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

std::string full_text(const std::exception& e) { return chain_text(e); }

// How the browser's type field reads in the error: the JSON value's debug notation.
std::string debug_notation(const Json* value) {
  // An absent field and a JSON null read the same. The list [1, null] becomes "Array [Number(1),
  // Null]", and {"a": true} becomes "Object {"a": Bool(true)}".
  if (!value || value->is_null()) return "Null";
  if (value->is_string()) return "String(" + dump_json(*value) + ")";
  if (value->is_boolean()) return fmt::format("Bool({})", value->get<bool>());
  if (value->is_number()) return "Number(" + dump_json(*value) + ")";
  if (value->is_array()) {
    std::string text = "Array [";
    for (size_t i = 0; i < value->size(); ++i) text += (i ? ", " : "") + debug_notation(&(*value)[i]);
    return text + "]";
  }
  std::string text = "Object {";
  bool first = true;
  for (auto it = value->begin(); it != value->end(); ++it, first = false) {
    text += (first ? "" : ", ") + dump_json(Json(it.key())) + ": " + debug_notation(&it.value());
  }
  return text + "}";
}

// Accepts the integer 1 alone; 1.0, true and "1" are refused.
bool is_one(const Json* value) {
  if (!value) return false;
  if (value->is_number_unsigned()) return value->get<uint64_t>() == 1;
  if (value->is_number_integer()) return value->get<int64_t>() == 1;
  return false;
}

// The secure link to the browser. An address with only a relay is reached through this side's
// relay connection, which a fresh endpoint has yet to make: it is waited for first, so the
// dial does not fail at once for want of a relay.
asio::awaitable<std::shared_ptr<SecureLink>> reach_browser(p2p::Endpoint& endpoint, p2p::EndpointAddr browser) {
  if (browser.ip_addrs.empty() && !browser.relay_urls.empty()) co_await endpoint.online();
  co_return co_await connect_link(endpoint, std::move(browser));
}

}  // namespace

// The parts of an opening, released together when it fails.
struct RunOpening {
  // Takes its strings by value, since a coroutine keeps running after its first suspension and
  // must not depend on views held by the caller.
  static asio::awaitable<void> open(std::shared_ptr<RemoteRun> run, std::chrono::nanoseconds allow_wait,
                                    std::string purpose, std::string code_text);
};

std::string run_label(std::string_view purpose) {
  std::string label;
  // Splits on white space and rejoins with single blanks, so line breaks in the purpose can't
  // reach the prompt: "  check \n login " becomes "check login".
  for (std::string_view word : runs_of(purpose, [](char32_t c) { return !is_white_space(c); })) {
    if (!label.empty()) label += ' ';
    label.append(word);
  }
  if (label.empty()) return "Quillbarrow test";
  // Counts characters, not bytes. A longer label keeps 199 of them plus the ellipsis, 200 in
  // total.
  if (char_count(label) > 200) return first_chars(label, 199) + "…";
  return label;
}

// Base64url turns the 32 random bytes into plain text that can travel in JSON and be compared as a
// string.
std::string run_nonce() {
  std::string bytes(32, '\0');
  random_bytes(bytes.data(), bytes.size());
  return base64url_encode(bytes);
}

// Each part is stored in `run` as soon as it exists, so when a later step throws, the run's
// destructor can release what was made so far.
asio::awaitable<void> RunOpening::open(std::shared_ptr<RemoteRun> run, std::chrono::nanoseconds allow_wait,
                                       std::string purpose, std::string code_text) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> relay_url = code_relay_url(code_text);
  std::optional<LocalAddr> local;
  // A relay is started here only if the code's relay address parses as a local one. It has to be
  // up before the endpoint below is told to use it.
  if (relay_url) local = parse_local_addr(*relay_url);
  if (local) {
    asio::ip::tcp::endpoint at(asio::ip::make_address(local->ip), local->port);
    run->relay_ = co_await start_local_relay(at);
  }

  p2p::EndpointConfig config;
  if (relay_url) {
    // The endpoint uses just the relay named in the code; without one, the default configuration
    // stands.
    config.relay_mode = p2p::RelayMode::Custom;
    config.relays = check_relay_urls({*relay_url}, std::nullopt);
  }
  try {
    run->endpoint_ = p2p::Endpoint::bind(ex, config);
  } catch (const std::exception& e) {
    Error failure(full_text(e));
    failure.context("starting the secure link");
    throw failure;
  }

  LinkCode code;
  try {
    code = parse_link_code(code_text);
    // The "timed out" in this message matters: the handler below recognizes a timeout by those
    // words and then gives the longer explanation.
    run->link_ = co_await async::with_timeout(reach_browser(*run->endpoint_, code.addr), kReachBrowserLimit,
                                              "timed out reaching the browser (is it online?)");
    Json hello_args = {{"client", "Quillbarrow"}, {"token", code.token}};
    std::string hello_name = "hello";
    Json hello = co_await run->link_->call(std::move(hello_name), std::move(hello_args), kReachBrowserLimit);
    // The name the browser gives for itself wins; the one in the link code is the fallback.
    run->name_ = hello.is_object() && hello.contains("name") && hello["name"].is_string()
                     ? hello["name"].get<std::string>()
                     : code.name;
  } catch (const std::exception& e) {
    const std::string text = full_text(e);
    // Other failures, such as a code that can't be parsed, keep their own type and message.
    if (text.find("timed out") == std::string::npos) throw;
    if (local) {
      fail("couldn't reach the browser in {} s: is that Chrome open, with Browser Link on \"This computer\"?",
           kReachBrowserLimit.count());
    }
    fail("couldn't reach the browser in {} s: is that Chrome open and online?", kReachBrowserLimit.count());
  }

  // The same value is sent with test_start and with each later test_call, so it must be set before
  // either.
  run->nonce_ = run_nonce();
  const std::string label = run_label(purpose);
  // The name comes from the other side, so it is passed through printable before it reaches the
  // terminal.
  fmt::print(stderr, "Waiting for {}: the person there clicks Allow on the Quillbarrow page that opened (\"{}\")…\n",
             printable(run->name_), label);
  Json start_args = {{"from", "Quillbarrow"}, {"nonce", run->nonce_}, {"run", label}};
  Json answer;
  try {
    std::string start_name = "test_start";
    // The answer comes only after a person has decided, which is why the caller's `allow_wait` is
    // the limit here and not one of the fixed ones.
    answer = co_await run->link_->call(std::move(start_name), std::move(start_args), allow_wait);
  } catch (const LinkCallTimedOut&) {
    fail("nobody clicked Allow in {} within {} s, so the test didn't run", run->name_,
         std::chrono::duration_cast<std::chrono::seconds>(allow_wait).count());
  }
  // Gives nullptr both for an absent key and for an answer that is no object. The pointers refer
  // into `answer`, which must stay unchanged while they are used.
  auto field = [&](const char* key) -> const Json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  const Json* nonce = field("nonce");
  // Checked before the type is read, so even a denial counts only if it carries this run's nonce
  // and version 1.
  if (!nonce || !nonce->is_string() || nonce->get<std::string>() != run->nonce_ || !is_one(field("version"))) {
    throw Error("the browser answered with the wrong run (nonce or version); is its extension up to date?");
  }
  const Json* type = field("type");
  const std::string type_text = type && type->is_string() ? type->get<std::string>() : "";
  if (type_text == "denied") {
    const Json* why = field("why");
    if (why && why->is_string() && why->get<std::string>() == "page_closed") {
      fail("the person at {} closed the Allow page without answering, so the test didn't run", run->name_);
    }
    fail("the person at {} denied the test run", run->name_);
  }
  // An answer without a type reads "the browser sent Null instead of hello".
  if (type_text != "hello" || !type->is_string()) fail("the browser sent {} instead of hello", debug_notation(type));
  const Json* tab = field("tab");
  // The tab is optional. A number above INT64_MAX is ignored, because reading it as signed would
  // give a negative tab id.
  if (tab && tab->is_number_integer() && !(tab->is_number_unsigned() && tab->get<uint64_t>() > uint64_t(INT64_MAX))) {
    run->tab_ = tab->get<int64_t>();
  }
  const Json* url = field("url");
  if (url && url->is_string()) run->url_ = url->get<std::string>();
}

std::shared_ptr<RemoteRun> start_browser_link_run(std::chrono::nanoseconds allow_wait, std::string_view purpose,
                                                  const std::optional<std::string>& code) {
  // Runs before the thread exists, so a failure to choose a code leaves nothing to take down.
  std::string code_text = choose_browser_code(code);
  std::shared_ptr<RemoteRun> run(new RemoteRun());
  run->thread_ = std::make_shared<LinkThread>();
  // If opening throws, the exception comes out here and the run is destroyed once its last
  // reference goes, which closes the half-open parts.
  block_on(run->executor(), RunOpening::open(run, allow_wait, std::string(purpose), std::move(code_text)));
  return run;
}

asio::any_io_executor RemoteRun::executor() const { return thread_->executor(); }

// The cleanup lambda captures nothing and takes the parts as parameters, because they then live in
// the coroutine's frame and not in the object that is being destroyed. Holding `thread` there
// keeps the loop going until the endpoint has closed.
RemoteRun::~RemoteRun() {
  // The endpoint says goodbye to the browser and the relay stops, on the run's thread; the
  // thread goes with the last of these.
  auto cleanup = [](std::shared_ptr<LinkThread> thread, std::optional<p2p::Endpoint> endpoint,
                    std::unique_ptr<LocalRelay> relay, std::shared_ptr<SecureLink> link,
                    std::shared_ptr<ProgressQueue> progress) -> asio::awaitable<void> {
    // Wakes a forwarder that is waiting for events so that it can end; the queue may be touched
    // here because the cleanup runs on the run's thread.
    if (progress) {
      progress->closed = true;
      progress->wake.cancel();
    }
    link.reset();
    relay.reset();
    if (endpoint) co_await endpoint->close();
    (void)thread;
  };
  // A run that never got its thread has no loop to clean up on.
  if (!thread_) return;
  auto task = cleanup(thread_, std::move(endpoint_), std::move(relay_), std::move(link_), std::move(progress_));
  // The last reference can be dropped by a task of this very thread. Waiting would then block the
  // loop that has to do the cleanup, so it is left to run by itself.
  if (thread_->on_it()) {
    asio::co_spawn(thread_->executor(), std::move(task), asio::detached);
    return;
  }
  auto done = asio::co_spawn(thread_->executor(), std::move(task), asio::use_future);
  // Bounds the wait, so a peer that doesn't respond can't hold up the caller. A cleanup that takes
  // longer goes on in the background, since it owns what it needs.
  done.wait_for(3s);
}

std::optional<std::string> RemoteRun::detach_reason() const {
  std::lock_guard guard(detach_lock_);
  return detach_reason_;
}

void RemoteRun::set_detach_reason(std::string reason) {
  std::lock_guard guard(detach_lock_);
  // The first reason wins, so the final "the run was closed" does not hide an earlier "tab
  // closed". The lock is needed because the run's thread writes the reason while callers' threads
  // read it.
  if (!detach_reason_) detach_reason_ = std::move(reason);
}

std::string describe_detach_reason(std::string_view code) {
  // What follows the first "; " is kept as detail: "tab_closed; x" becomes "tab closed (the test
  // tab was closed) [x]". The part before it holds no further "; ", so the recursion goes one
  // level deep.
  if (auto at = code.find("; "); at != std::string_view::npos) {
    return fmt::format("{} [{}]", describe_detach_reason(code.substr(0, at)), code.substr(at + 2));
  }
  if (code == "closed" || code == "not_running") return "the run is no longer active in the browser";
  if (code == "link_lost") return "link lost (the browser's connection to this computer dropped)";
  if (code == "tab_closed") return "tab closed (the test tab was closed)";
  if (code == "forbidden_url") {
    return "forbidden url (the tab went to a page the extension can't test; only http, https, file and about:blank)";
  }
  if (code == "target_closed") return "target closed (Chrome detached the debugger; did the page crash?)";
  if (code == "stopped_by_user") return "stopped by user (Stop in the Quillbarrow extension)";
  if (code == "canceled_by_user") return "canceled by user (Cancel on Chrome's debugging bar)";
  // An unknown code is shown as it came, so "abc" gives "detached (abc)".
  return fmt::format("detached ({})", code);
}

asio::awaitable<Json> remote_test_call_async(std::shared_ptr<RemoteRun> run, std::string action, Json args,
                                             std::optional<std::chrono::nanoseconds> limit) {
  // Once a reason is recorded, nothing more is sent and the caller gets that same reason.
  if (auto reason = run->detach_reason()) throw Error(*reason);
  const uint64_t number = run->call_number_.fetch_add(1);
  const auto started = std::chrono::steady_clock::now();
  // Picked before `args` is moved into the call below. If the arguments name a method, the debug
  // line shows that in place of the general action.
  std::string shown = action;
  if (auto method = Arguments(args, kOptionalArguments).optional_text("method")) shown = *method;
  Json call_args = {{"action", action}, {"args", std::move(args)}, {"nonce", run->nonce_}};
  std::optional<Json> value;
  // A failure is stored and thrown only at the end, so that the debug line is printed for failed
  // calls too.
  std::optional<Error> failure;
  try {
    std::string call_name = "test_call";
    value = co_await run->link_->call(std::move(call_name), std::move(call_args), limit);
  } catch (const std::exception& e) {
    const std::string text = full_text(e);
    constexpr std::string_view kMark = "detached: ";
    if (auto at = text.find(kMark); at != std::string::npos) {
      std::string_view code = std::string_view(text).substr(at + kMark.size());
      // The text joins a chain of errors and may carry the mark more than once; the code ends
      // where the next mark begins.
      code = code.substr(0, code.find(kMark));
      std::string sentence = describe_detach_reason(trim_white_space(code));
      run->set_detach_reason(sentence);
      failure = Error(sentence);
    } else if (run->link_->is_closed()) {
      run->set_detach_reason("the link to the browser dropped");
      failure = Error("the link to the browser dropped");
    } else {
      // Copying keeps the Error with its message but cuts a derived type down to plain Error, so
      // callers can't catch the more specific type from here.
      failure = dynamic_cast<const Error*>(&e) ? *dynamic_cast<const Error*>(&e) : Error(e.what());
    }
  }
  // Setting the variable to any value, even an empty one, turns the line on.
  if (std::getenv(kRemoteDebugVar)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    fmt::print(stderr, "[remote] {} {} {} ms {}\n", number, shown, ms.count(), value ? "ok" : "failed");
  }
  if (failure) throw *failure;
  co_return std::move(*value);
}

Json remote_test_call(const std::shared_ptr<RemoteRun>& run, std::string_view action, const Json& args,
                      std::optional<std::chrono::nanoseconds> limit) {
  return block_on(run->executor(), remote_test_call_async(run, std::string(action), args, limit));
}

Json RemoteRun::remote_test_call(std::string_view action, const Json& args, std::chrono::milliseconds limit) {
  try {
    return webtest::remote_test_call(shared_from_this(), action, args, limit);
  } catch (const Error& e) {
    // A call that failed because the run has ended is rethrown as Detached, so callers can tell it
    // from one failed call in a run that goes on. The check looks at the recorded reason, not at
    // the error's text.
    if (detach_reason()) throw Detached(e.message());
    throw;
  }
}

namespace {

// The weak pointer keeps queued events from holding the run alive. It is locked anew for each
// event, and the forwarder ends when the run has gone or is detached.
asio::awaitable<void> progress_forwarder(std::shared_ptr<ProgressQueue> queue, std::weak_ptr<RemoteRun> weak) {
  for (;;) {
    // The condition is tested again after each wake-up. A cancel() that comes while nobody waits
    // is not lost, because the event or the closed flag is seen here before the next wait.
    while (queue->events.empty() && !queue->closed) {
      queue->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await queue->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Empty at this point means closed as well, so events queued before the closing are still sent
    // first.
    if (queue->events.empty()) break;
    Json event = std::move(queue->events.front());
    queue->events.pop_front();
    std::shared_ptr<RemoteRun> run = weak.lock();
    if (!run || run->detach_reason()) break;
    try {
      std::string action = "progress";
      // Waits for each event to be answered or to fail before the next one is taken, which keeps
      // them in order.
      co_await remote_test_call_async(run, std::move(action), std::move(event), kProgressLimit);
    } catch (const std::exception&) {
      // A lost event is no reason to stop the others.
    }
  }
  // Set before the signal, so that send_progress drops later events and a detach that starts
  // afterwards doesn't wait for a cancel() already spent.
  queue->ended = true;
  queue->events.clear();
  queue->finished.cancel();
}

}  // namespace

void send_progress(const std::shared_ptr<RemoteRun>& run, Json event) {
  // Two threads sending their first event together must not create two queues. The lock also
  // covers the post below, so events enter the loop in the order in which callers got the lock.
  std::lock_guard guard(run->progress_lock_);
  if (!run->progress_) {
    run->progress_ = std::make_shared<ProgressQueue>(run->executor());
    asio::co_spawn(run->executor(), progress_forwarder(run->progress_, run), asio::detached);
  }
  // The queue has no lock of its own, so the event is added on the run's thread. An event that
  // arrives after the closing is dropped.
  asio::post(run->executor(), [queue = run->progress_, event = std::move(event)]() mutable {
    if (queue->ended || queue->closed) return;
    queue->events.push_back(std::move(event));
    queue->wake.cancel();
  });
}

void RemoteRun::send_link_event(const Json& event) { send_progress(shared_from_this(), event); }

asio::awaitable<void> remote_detach_async(std::shared_ptr<RemoteRun> run) {
  std::shared_ptr<ProgressQueue> queue;
  {
    std::lock_guard guard(run->progress_lock_);
    // Takes the queue out under the lock and lets go of the lock before any co_await, so that a
    // suspended coroutine never holds it.
    queue.swap(run->progress_);
  }
  if (queue) {
    queue->closed = true;
    queue->wake.cancel();
    if (!queue->ended) {
      // The forwarder may still be sending queued events; it gets up to kDetachLimit to finish.
      // Whichever of the two waits ends first cancels the other.
      asio::steady_timer bound(co_await asio::this_coro::executor, kDetachLimit);
      using namespace asio::experimental::awaitable_operators;
      boost::system::error_code ec1, ec2;
      co_await (queue->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec1)) ||
                bound.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
    }
  }
  // A run that has already ended in the browser is not told to detach again.
  if (!run->detach_reason()) {
    try {
      std::string action = "detach";
      Json no_args = Json::object();
      co_await remote_test_call_async(run, std::move(action), std::move(no_args), kDetachLimit);
    } catch (const std::exception&) {
      // The peer may be gone; the run counts as closed here either way.
    }
  }
  // Must come after the detach call, which would otherwise be refused by the reason check at its
  // start. An earlier reason stays.
  run->set_detach_reason("the run was closed");
}

void remote_detach(const std::shared_ptr<RemoteRun>& run) { block_on(run->executor(), remote_detach_async(run)); }

void RemoteRun::remote_detach() { webtest::remote_detach(shared_from_this()); }

}  // namespace qb::core::webtest
