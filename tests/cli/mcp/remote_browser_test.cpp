// remote_browser of the built `qb mcp` against the stand-in browser extension
// (tests/fakes/fake_browser_link) driving a headless chromium, through the local relay on
// 127.0.0.1:3340 in a network namespace of the test's own: start, navigate, two screenshots in
// one second, info, a saved recording, a recording ended by stop, and the slot empty again.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/mcp/mcp_support.hpp"
#include "core/webtest/chrome.hpp"
#include "platform/text/base64.hpp"
#include "testing/fake_browser_link.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/loopback_relay.hpp"
#include "testing/netns.hpp"

namespace qb::cli::mcp_testing {
namespace {

using namespace std::chrono_literals;

using qb::testing::FakeBrowserLink;
using qb::testing::in_own_network;

TEST(McpRemoteBrowser, StartScreenshotRecordAndStop) {
  // Both the driver and the browser are needed, so lacking either one skips the test.
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  QbHome home;
  qb::testing::write_file(home.work() / "site" / "index.html", "<!doctype html><title>Linked</title><p>hi</p>");
  // An ASSERT that fails returns from the function around it, here the lambda, which is why the
  // lambda returns nothing. The checks after it in the lambda are then not run.
  const bool made = in_own_network([&] {
    // The extension registers at the relay when it starts; the server's start then finds it.
    qb::testing::LoopbackRelay relay;
    // Declared after the relay, so it finds the relay up when it starts and is gone before the
    // relay is taken down.
    FakeBrowserLink fake({"--relay", "http://127.0.0.1:3340/", "--answer", "allow", "--chrome"});
    ASSERT_TRUE(fake.code().starts_with("qbb1.")) << fake.code();
    qb::testing::LoopbackPages pages(home.work() / "site");
    ASSERT_TRUE(pages.serving());

    // Each call gives its request the next id from 1, so the answer to id n is lines[n - 1] below.
    auto call = [](int id, const json& args) { return tool_request(id, "remote_browser", args).dump() + "\n"; };
    qb::testing::ProcessOptions options;
    options.timeout_seconds = 240;
    options.env["QUILLBARROW_BROWSER_CODE"] = std::nullopt;
    // All nineteen requests go to one server process, so an open run or recording carries over
    // from call to call. Ids 1 to 10 cover a first run that is stopped while recording, 11 and 12
    // the time without a run, and 13 to 19 a second run with the same code, whose recording is
    // saved before the stop.
    options.stdin_text = call(1, {{"action", "start"}, {"browser", "qbb1.wrong"}, {"args", {{"code", fake.code()}, {"timeout_secs", 30}}}}) +
                         call(2, {{"action", "start"}, {"browser", fake.code()}}) +
                         call(3, {{"action", "navigate"}, {"args", {{"url", 5}}}}) +
                         call(4, {{"action", "navigate"}, {"args", {{"url", pages.url("/index.html")}}}}) +
                         call(5, {{"action", "screenshot"}}) + call(6, {{"action", "screenshot"}}) +
                         call(7, {{"action", "info"}}) + call(8, {{"action", "Stop"}}) +
                         call(9, {{"action", "record_start"}, {"args", {{"fps", "5"}}}}) +
                         call(10, {{"action", "stop"}}) + call(11, {{"action", "stop"}}) +
                         call(12, {{"action", "info"}}) +
                         call(13, {{"action", "start"}, {"browser", fake.code()}}) +
                         call(14, {{"action", "record_start"}, {"args", {{"fps", 10}}}}) +
                         call(15, {{"action", "navigate"}, {"args", {{"url", pages.url("/index.html")}}}}) +
                         call(16, {{"action", "info"}}) + call(17, {{"action", "record_stop"}}) +
                         call(18, {{"action", "record_stop"}}) + call(19, {{"action", "stop"}});
    auto r = home.qb({"mcp"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = mcp_output_lines(r.out);
    ASSERT_EQ(lines.size(), 19u) << r.out;

    // A code in args wins over the browser argument.
    ToolAnswer started = tool_answer(json::parse(lines[0]));
    ASSERT_FALSE(started.is_error) << started.text;
    EXPECT_EQ(started.value["started"], true);
    EXPECT_EQ(started.value["tab"], 7);
    EXPECT_EQ(tool_answer(json::parse(lines[1])).text, "a run is already open in Fake Chrome; use stop first");
    // A url that is a number is treated like a missing one.
    EXPECT_EQ(tool_answer(json::parse(lines[2])).text, "navigate needs args.url");
    EXPECT_FALSE(tool_answer(json::parse(lines[3])).is_error) << lines[3];

    // Screenshots: the picture as an image item and a file in captures, never overwritten.
    std::vector<std::string> paths;
    // The two screenshot requests, ids 5 and 6.
    for (size_t i : {4u, 5u}) {
      const json result = json::parse(lines[i]).at("result");
      ASSERT_EQ(result.at("isError"), false) << lines[i];
      // Unlike the tools that return plain values, a picture comes without a structured copy.
      EXPECT_FALSE(result.contains("structuredContent"));
      const json& image = result.at("content").at(0);
      EXPECT_EQ(image.at("type"), "image");
      EXPECT_EQ(image.at("mimeType"), "image/png");
      // The second content item is JSON written as text, so it is parsed once more to get the
      // path.
      const json rest = json::parse(result.at("content").at(1).at("text").get<std::string>());
      const std::string path = rest.at("path");
      // The file must hold the same bytes as the picture in the answer. If decoding fails, the
      // question mark stands in and the comparison fails, instead of an empty optional being read.
      EXPECT_EQ(qb::testing::read_file(path), base64_decode(image.at("data").get<std::string>()).value_or("?"));
      EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("Screenshot ")) << path;
      EXPECT_EQ(std::filesystem::path(path).parent_path(), home.path() / "captures");
      paths.push_back(path);
    }
    // The second request follows the first at once, so both may fall within one second and the
    // names must differ all the same.
    EXPECT_NE(paths[0], paths[1]);

    ToolAnswer info = tool_answer(json::parse(lines[6]));
    EXPECT_EQ(info.value["url"], pages.url("/index.html")) << info.text;
    // Here a run is open, so the name is looked at and found unknown. The run stays open, and the
    // recording in the next request can start.
    EXPECT_EQ(tool_answer(json::parse(lines[7])).text, "unknown remote_browser action \"Stop\"");
    // This request gave fps as the string "5", which is accepted like a number.
    EXPECT_EQ(tool_answer(json::parse(lines[8])).value, json({{"recording", true}}));
    // Stop ends the recording too: a video, or the reason there is none.
    ToolAnswer stopped = tool_answer(json::parse(lines[9]));
    ASSERT_FALSE(stopped.is_error) << stopped.text;
    EXPECT_EQ(stopped.value["stopped"], true);
    // The recording is stopped right after it starts, so either outcome is allowed; what must not
    // happen is an answer that mentions neither.
    EXPECT_TRUE(stopped.value.contains("video") || stopped.value.contains("video_error")) << stopped.text;
    if (stopped.value.contains("video")) { EXPECT_TRUE(stopped.value["frames"].is_number_unsigned()) << stopped.text; }
    EXPECT_EQ(tool_answer(json::parse(lines[10])).text, "no run is open; use start first");
    // Without a run, info gets the general wording, while the stop before it got its own.
    EXPECT_EQ(tool_answer(json::parse(lines[11])).text, "no run is open in a remote browser; use start first");

    // A saved recording: its frames are the movie's, as ffprobe counts them.
    ASSERT_FALSE(tool_answer(json::parse(lines[12])).is_error) << lines[12];
    // The answer to record_stop, id 17. The navigate and info requests before it ran while the
    // recording was on.
    ToolAnswer saved = tool_answer(json::parse(lines[16]));
    ASSERT_FALSE(saved.is_error) << saved.text;
    // A missing video gives an empty string here, so the checks below fail with a message instead
    // of an exception.
    const std::string video = saved.value.value("video", "");
    EXPECT_EQ(std::filesystem::path(video).parent_path(), home.path() / "captures");
    EXPECT_TRUE(std::filesystem::path(video).filename().string().starts_with("Recording ")) << video;
    // With -count_frames ffprobe decodes the video stream and counts the frames it really gets, so
    // the number doesn't rest on what the file's header claims. The csv option leaves the bare
    // number.
    auto probe = qb::testing::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const std::string frames = probe.out.substr(0, probe.out.find('\n'));
    EXPECT_NE(frames, "0");
    // The whole text is compared, so the answer has these three keys and no others. The length
    // varies from run to run and is taken from the answer itself; dump() puts quotes around the
    // path and escapes it.
    EXPECT_EQ(saved.text, "{\"frames\":" + frames + ",\"seconds\":" + saved.value["seconds"].dump() +
                              ",\"video\":" + json(video).dump() + "}");
    EXPECT_EQ(tool_answer(json::parse(lines[17])).text, "not recording; use record_start first");
    // The recording was already saved, so unlike the first stop this one reports neither a video
    // nor a reason for its absence.
    EXPECT_EQ(tool_answer(json::parse(lines[18])).text, "{\"stopped\":true}");

  });
  if (!made) GTEST_SKIP() << "network namespaces are not available";
}

}  // namespace
}  // namespace qb::cli::mcp_testing
