/*
 * Drives one remote browser tab for an agent across separate tool calls. The server owns a slot
 * that outlives a call: start puts a run into it, later actions send calls over that run or begin
 * and end a recording, and stop empties it. What the slot holds decides which actions are
 * accepted, so start has to come first and is refused while a run is still held.
 */
#include "cli/mcp/remote_browser.hpp"

#include <algorithm>
#include <chrono>

#include "cli/mcp/arguments.hpp"
#include "core/webtest/captures.hpp"
#include "core/webtest/link_recording.hpp"
#include "core/webtest/remote_run.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/base64.hpp"

namespace qb::cli::mcp {

namespace webtest = core::webtest;
using nlohmann::json;
using namespace std::chrono_literals;

struct RemoteRunSlot {
  std::shared_ptr<webtest::RemoteRun> run;
  std::optional<webtest::TabRecording> recording;
};

// Defined here, where the slot's type is complete; the header only declares that type, yet
// McpServer's unique_ptr must be able to destroy it.
void RemoteRunSlotDeleter::operator()(RemoteRunSlot* slot) const { delete slot; }

namespace {

json stop_run(RemoteRunSlot& slot) {
  if (!slot.run) fail("no run is open; use start first");
  // The slot gives up the run before anything can fail, so even a stop that throws leaves room for
  // a new start.
  std::shared_ptr<webtest::RemoteRun> run = std::move(slot.run);
  slot.run.reset();
  json value = {{"stopped", true}};
  if (slot.recording) {
    // A recording that can't be finished is reported in video_error instead of thrown, because the
    // run still has to be detached below.
    try {
      webtest::StoppedRecording stopped = webtest::remote_record_stop(slot.recording);
      value["frames"] = stopped.frames;
      value["seconds"] = stopped.seconds;
      value["video"] = stopped.video.string();
    } catch (const std::exception& e) {
      value["video_error"] = chain_text(e);
    }
    slot.recording.reset();
  }
  webtest::remote_detach(run);
  return value;
}

json start_run(RemoteRunSlot& slot, const std::optional<std::string>& browser, const json& args) {
  if (slot.run) fail("a run is already open in {}; use stop first", slot.run->name());
  const Arguments options(args, kOptionalArguments);
  const std::string name = options.optional_text("name").value_or("Quillbarrow session");
  // Held between 5 and 600 seconds: 2 becomes 5, 1000 becomes 600, and none given means 120.
  const uint64_t seconds = std::clamp<uint64_t>(options.optional_count<uint64_t>("timeout_secs").value_or(120), 5, 600);
  std::optional<std::string> code = options.optional_text("code");
  // A code inside args wins over the browser argument of the call itself.
  if (!code) code = browser;
  slot.run = webtest::start_browser_link_run(std::chrono::seconds(seconds), name, code);
  return {{"started", true}, {"tab", slot.run->tab()}, {"url", slot.run->url()}};
}

json screenshot(const std::shared_ptr<webtest::RemoteRun>& run) {
  const json answer = webtest::remote_test_call(run, "screenshot", json::object(), 30s);
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (!answer.is_object() || data == answer.end() || !data->is_string()) fail("the browser sent no picture");
  const std::string& text = data->get_ref<const std::string&>();
  std::optional<std::string> png = base64_decode(text);
  if (!png) throw Error("not standard base64 with padding").context("the browser sent a broken picture");
  // A second picture in the same second gets " 2", " 3" rather than replacing the first.
  const std::filesystem::path path =
      webtest::claim_free_name(webtest::captures_dir(), "Screenshot " + webtest::capture_stamp(), ".png", " ");
  write_file_atomic(path, *png);
  // tool_value_result takes _image out and sends it as a picture, leaving path as the text beside
  // it.
  return {{"_image", {{"data", text}, {"mimeType", "image/png"}}}, {"path", path.string()}};
}

}  // namespace

json remote_browser_tool(McpServer& server, const json& args) {
  const std::string action = required_text(args, "action");
  const std::optional<std::string> browser = optional_text(args, "browser");
  const json* given = Arguments(args, kOptionalArguments).find("args");
  // Missing args, or args of another type, count as an empty object, so the actions see their
  // options as not given.
  const json options = given && given->is_object() ? *given : json::object();
  if (!server.remote) server.remote.reset(new RemoteRunSlot);
  RemoteRunSlot& slot = *server.remote;

  // A run the person ended is forgotten, unless its video still has to be finished.
  if (slot.run && slot.run->closed_reason() && !slot.recording) slot.run.reset();
  if (action == "stop") return stop_run(slot);
  if (action == "start") return start_run(slot, browser, options);
  // This applies to record_stop as well: a closed run whose recording is unfinished was kept
  // above, so its video can still be finished here.
  if (!slot.run) fail("no run is open in a remote browser; use start first");

  if (action == "navigate") {
    const std::optional<std::string> url = Arguments(options, kOptionalArguments).optional_text("url");
    if (!url) fail("navigate needs args.url");
    return webtest::remote_test_call(slot.run, "navigate", {{"url", *url}}, 60s);
  }
  if (action == "screenshot") return screenshot(slot.run);
  if (action == "record_start") {
    // The rate is capped at 1000 while still 64 bits wide, so a huge number can't wrap round when
    // narrowed to unsigned.
    webtest::remote_record_start(slot.recording, slot.run, unsigned(std::min<uint64_t>(Arguments(options, kOptionalArguments).optional_count<uint64_t>("fps").value_or(5), 1000)));
    return {{"recording", true}};
  }
  if (action == "record_stop") {
    webtest::StoppedRecording stopped = webtest::remote_record_stop(slot.recording);
    return {{"frames", stopped.frames}, {"seconds", stopped.seconds}, {"video", stopped.video.string()}};
  }
  if (action == "info") return webtest::remote_test_call(slot.run, "info", json::object(), 30s);
  fail("unknown remote_browser action {}", dump_json(json(action)));
}

}  // namespace qb::cli::mcp
