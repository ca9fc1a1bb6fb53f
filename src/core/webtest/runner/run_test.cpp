/*
 * Runs the commands of a test in order and gathers steps, screenshots, page logs and the final
 * page into one outcome. Progress leaves as events: the start with its list of steps, a running
 * and a finished event per step, frames, and the end. Watching is kept apart from running, so a
 * listener that throws or a screenshot that fails does not change the result. After the last
 * command the page is read once more, and the origin guard may still turn the last step into a
 * failure before the verdict is formed.
 */
#include "core/webtest/runner/run_test.hpp"

#include <system_error>

#include "core/webtest/page.hpp"
#include "core/webtest/runner/interpreter.hpp"
#include "core/webtest/runner/variables.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::runner {

// The test on window.__qb makes the script harmless to run twice: a second run would otherwise
// wrap console.error again and record each message double. The original console.error is still
// called with the same arguments.
const std::string_view kErrorHookScript =
    "if(!window.__qb){window.__qb=[];window.addEventListener('error',function(e){window.__qb.push(String(e.message))"
    "});var o=console.error;console.error=function(){var a=Array.prototype.slice.call(arguments);window.__qb.push(a"
    ".map(String).join(' '));return o.apply(console,a)}}";

namespace {

// The index is the position in the full command list, skipped commands included: if command 1 is
// skipped, the listed steps are 0 and 2, and later step events use the same numbers.
Json step_entry(uint64_t index, const SideCommand& c) {
  return {{"index", index}, {"command", c.command}, {"target", c.target}, {"value", c.value}};
}

std::string error_text(const std::exception& e) { return chain_text(e); }

}  // namespace

bool is_skipped_command(const SideCommand& command) {
  return trim_white_space(command.command).empty() || command.command.starts_with("//");
}

RunnerContext new_runner_context(WdSession session, std::string_view base_url, std::chrono::nanoseconds implicit_wait,
                                 std::filesystem::path screenshot_dir) {
  RunnerContext c;
  // Works on a view until all trailing slashes are gone, so "base//" is stored as "base".
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  c.base_url = std::string(base);
  c.screenshot_dir = std::move(screenshot_dir);
  c.implicit_wait = implicit_wait;
  c.session = std::move(session);
  return c;
}

RunnerContext with_events(RunnerContext context, RunListener listener, std::string run_id) {
  context.listener = std::move(listener);
  // The listener has already been moved in, so this tests the stored one; without a listener the
  // id stays empty.
  context.run_id = context.listener ? std::move(run_id) : std::string();
  return context;
}

// A session without a link cannot have it closed, so it gives no reason, just as an open link
// does.
std::optional<std::string> link_closed_reason(const WdSession& session) {
  if (!session.link) return std::nullopt;
  return session.link->closed_reason();
}

// Takes the event by value because the run id is added for the listener alone; the link and the
// progress listener get the event before that.
void emit_event(RunnerContext& context, Json event) {
  const Json& type = event["type"];
  // Frames stay out of these two channels and reach only the listener.
  if (type == "run_start" || type == "step" || type == "run_end") {
    // Those who follow the run only follow it: a lost copy changes nothing here.
    if (context.session.link) {
      try {
        context.session.link->send_link_event(event);
      } catch (const std::exception&) {
        // A follower that is gone misses this copy (above).
      }
    }
    if (context.progress) {
      try {
        (*context.progress)(event);
      } catch (const std::exception&) {
        // Likewise for the progress listener.
      }
    }
  }
  if (!context.listener) return;
  event["run_id"] = context.run_id;
  try {
    (*context.listener)(event);
  } catch (const std::exception&) {
    // Somebody watching the run never stops it.
  }
}

void save_screenshot(RunnerContext& context, std::string_view name) {
  try {
    std::string png = take_screenshot(context.session);
    std::filesystem::path path = context.screenshot_dir / (std::string(name) + ".png");
    write_file_atomic(path, png);
    // Recorded after the write, so the outcome lists no picture that could not be saved.
    context.outcome.screenshots.push_back(path.string());
  } catch (const std::exception&) {
    // A run without its picture is still a run.
  }
}

void send_frame(RunnerContext& context, std::chrono::milliseconds min_interval) {
  if (!context.listener) return;
  {
    // The lock covers only the time check, not the slow screenshot. A second caller arriving
    // meanwhile finds the new time and returns.
    std::lock_guard lock(context.last_frame->mutex);
    auto now = std::chrono::steady_clock::now();
    auto& last = context.last_frame->last;
    // With an interval of 500 ms, a call 300 ms after the last frame is dropped and one at exactly
    // 500 ms goes out. An interval of zero never drops a frame.
    if (last && now - *last < min_interval) return;
    // Set before the picture is taken, so a failed screenshot uses up the interval as well.
    last = now;
  }
  std::string png;
  try {
    png = take_screenshot(context.session);
  } catch (const std::exception&) {
    return;
  }
  std::string url;
  try {
    url = current_url(context.session);
  } catch (const std::exception&) {
    // The frame goes out without its address.
  }
  emit_event(context, {{"type", "frame"}, {"url", url}, {"png", base64_encode(png)}});
}

// The context is the run's own copy: variables and outcome change in it, and the caller reads the
// result from the return value.
RunOutcome run_side_test(RunnerContext context, const SideTest& test) {
  std::error_code ec;
  // An existing folder is no error here; a real one ends the run before any event is sent.
  std::filesystem::create_directories(context.screenshot_dir, ec);
  if (ec) throw Error(os_error_text(ec.value())).context(fmt::format("creating {}", context.screenshot_dir.string()));

  Json listed = Json::array();
  for (size_t i = 0; i < test.commands.size(); ++i) {
    if (!is_skipped_command(test.commands[i])) listed.push_back(step_entry(i, test.commands[i]));
  }
  emit_event(context, {{"type", "run_start"}, {"name", test.name}, {"base_url", context.base_url}, {"steps", listed}});

  // A run may have failures without being stopped, so the two are tracked apart.
  bool stopped = false;
  size_t failures = 0;
  for (size_t i = 0; i < test.commands.size() && !stopped; ++i) {
    const SideCommand& command = test.commands[i];
    if (is_skipped_command(command)) continue;
    emit_event(context, {{"type", "step"}, {"index", i}, {"status", "running"}});
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string> error;
    try {
      run_command(context, command);
    } catch (const std::exception& e) {
      // The exception becomes text here and goes no further: a failed command is a result, not an
      // error of the run.
      error = error_text(e);
    }
    uint64_t ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    emit_event(context, {{"type", "step"},
                         {"index", i},
                         {"status", error ? "fail" : "ok"},
                         {"error", error ? Json(*error) : Json(nullptr)},
                         {"ms", ms}});
    send_frame(context, std::chrono::milliseconds(0));
    context.outcome.steps.push_back(
        StepResult{i, command.command, command.target, command.value, !error, error, ms});
    if (!error) continue;
    // Only the first failure gets its own picture; later ones often follow from it, and the last
    // state is saved as "final" anyway.
    if (++failures == 1) save_screenshot(context, fmt::format("step-{}-failed", i));
    // A failed verify command lets the run go on, any other failure ends it. A closed link ends it
    // in both cases, since later commands could not reach the browser.
    if (!command.command.starts_with("verify") || link_closed_reason(context.session)) stopped = true;
    // A breach stops even a verify command's run.
    if (context.stay_on && context.stay_on->breached()) stopped = true;
  }

  save_screenshot(context, "final");
  if (!context.native) {
    // These reads follow the last command, stopped or not; an address or title that cannot be read
    // is left empty.
    page_logs(context.session, context.outcome);
    try {
      context.outcome.final_url = current_url(context.session);
    } catch (const std::exception&) {
      context.outcome.final_url.clear();
    }
    try {
      context.outcome.title = page_title(context.session);
    } catch (const std::exception&) {
      context.outcome.title.clear();
    }
  }
  // A request the page sent after the last command was refused all the same; it fails that command.
  if (context.stay_on && !stopped && !context.outcome.steps.empty()) {
    StepResult& last = context.outcome.steps.back();
    try {
      // The target is substituted again, with the variables as they stand at the end of the run,
      // because the step keeps the text as written.
      context.stay_on->after_run(last.command, substitute_variables(context.variables, last.target));
    } catch (const std::exception& e) {
      // The step was already announced as finished, so a second event with the same index tells
      // followers that it failed after all.
      last.ok = false;
      last.error = error_text(e);
      emit_event(context, {{"type", "step"}, {"index", last.index}, {"status", "fail"}, {"error", *last.error}, {"ms", last.ms}});
    }
  }
  context.outcome.passed = !stopped;
  // Catches failures that did not stop the run: three steps with a failed verify in the middle
  // leave stopped false, yet the run does not pass. A test with no steps passes.
  for (const StepResult& s : context.outcome.steps) context.outcome.passed = context.outcome.passed && s.ok;
  emit_event(context, {{"type", "run_end"},
                       {"passed", context.outcome.passed},
                       {"final_url", context.outcome.final_url},
                       {"title", context.outcome.title}});
  // A member of a parameter is not moved on its own when returned; without std::move the whole
  // outcome would be copied.
  return std::move(context.outcome);
}

}  // namespace qb::core::webtest::runner
