#include "core/webtest/microbrowser.hpp"

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/webtest/capabilities.hpp"
#include "core/webtest/page.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return std::string(t);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string complete_url(std::string_view text) {
  std::string t = trimmed(text);
  if (t.find("://") != std::string::npos || t.starts_with("about:") || t.starts_with("data:")) return t;
  if (t.starts_with("localhost") || t.starts_with("127.")) return "http://" + t;
  return "https://" + t;
}

void record_action(Browser& browser, std::string_view command, std::string_view target, std::string_view value) {
  browser.recording.push_back({std::string(command), std::string(target), std::string(value)});
  SideProject project;
  project.name = "recorded by hand";
  for (const RecordedStep& step : browser.recording) {
    if (step.command == "open") {
      project.url = step.target;
      break;
    }
  }
  SideTest test;
  test.name = "recorded by hand";
  for (const RecordedStep& step : browser.recording) {
    SideCommand c;
    c.command = step.command;
    c.target = step.target;
    c.value = step.value;
    test.commands.push_back(std::move(c));
  }
  project.tests.push_back(std::move(test));
  write_file_atomic(data_dir() / "browser-recording.side", write_side_project(project));
}

void set_view_size(Browser& browser, uint32_t width, uint32_t height) {
  const WdSession& s = *browser.session;
  const uint32_t page_width = std::max<uint32_t>(width, 500);
  if (width >= 500 && browser.emulating) {
    cdp_execute(s, "Emulation.clearDeviceMetricsOverride", Json::object());
    browser.emulating = false;
  }
  // Fit the window so the page measures page_width x height: size it, measure the page, and
  // enlarge by the difference, which is kept for later calls.
  auto [extra_w, extra_h] = browser.window_extra.value_or(std::make_pair<int64_t, int64_t>(0, 0));
  set_window_size(s, uint32_t(page_width + extra_w), uint32_t(height + extra_h));
  Json inner = execute_script(s, "return [innerWidth, innerHeight];");
  if (inner.is_array() && inner.size() == 2 && inner[0].is_number_integer() && inner[1].is_number_integer()) {
    int64_t dw = int64_t(page_width) - inner[0].get<int64_t>(), dh = int64_t(height) - inner[1].get<int64_t>();
    if (dw != 0 || dh != 0) {
      browser.window_extra = std::make_pair(extra_w + dw, extra_h + dh);
      set_window_size(s, uint32_t(page_width + extra_w + dw), uint32_t(height + extra_h + dh));
    } else {
      browser.window_extra = std::make_pair(extra_w, extra_h);
    }
  }
  if (width < 500) {
    cdp_execute(s, "Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    browser.emulating = true;
  }
}

void cdp_navigate(Browser& browser, std::string_view address) {
  const std::string url = complete_url(address);
  navigate(*browser.session, url);
  record_action(browser, "open", url, "");
  browser.editable = false;
}

fs::path shared_browser_file() { return data_dir() / "browser.json"; }

Shared read_shared_browser() {
  const fs::path path = shared_browser_file();
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const Error&) {
    fail("no shared browser is open; open one in Quillbarrow (Microbrowser → Browse) first");
  }
  JsonDocument doc = JsonDocument::parse(*text);
  JsonRecord r(doc, doc.root(), "struct Shared", {"webdriver", "session"});
  return {r.string("webdriver"), r.string("session")};
}

void write_shared_browser(const Shared& shared) {
  OrderedJson json = {{"webdriver", shared.webdriver}, {"session", shared.session}};
  // The file names a live session: only this user may read it.
  write_file_atomic(shared_browser_file(), json.dump(2), fs::perms::owner_read | fs::perms::owner_write);
}

SideProject read_side_file(const fs::path& path) {
  std::string text = with_context(fmt::format("reading {}", path.string()), [&] { return read_file(path); });
  return with_context(fmt::format("{} is not a valid .side file", path.string()), [&] { return read_side_project(text); });
}

Browser start_microbrowser(std::string_view address, const TestConfig& config) {
  LocalDriver driver = local_driver_for(config);
  Json caps = chrome_capabilities(config, driver.browser, false, false);
  if (!config.capabilities && caps["goog:chromeOptions"]["args"].is_array()) {
    const fs::path profile = data_dir() / "browser-profile";
    fs::create_directories(profile);
    fs::permissions(profile, fs::perms::owner_all);
    caps["goog:chromeOptions"]["args"].push_back("--user-data-dir=" + profile.string());
  }
  auto session = std::make_shared<const WdSession>(new_webdriver_session(caps, driver.url));
  try {
    Json agent = execute_script(*session, "return navigator.userAgent;");
    if (agent.is_string() && agent.get<std::string>().find("HeadlessChrome") != std::string::npos) {
      cdp_execute(*session, "Emulation.setUserAgentOverride",
                  {{"userAgent", replace_all(agent.get<std::string>(), "HeadlessChrome", "Chrome")}});
    }
  } catch (const Error&) {
    // The pages then see the headless user agent; nothing else depends on it.
  }
  write_shared_browser({session->base_url, session->session_id});
  Browser browser;
  browser.driver = std::move(driver);
  browser.session = session;
  try {
    browser.windows = window_handles(*session);
  } catch (const Error&) {
  }
  set_view_size(browser, 1280, 800);
  cdp_navigate(browser, address);
  return browser;
}

void detach_run(Browser browser) {
  try {
    end_session(*browser.session);
  } catch (const Error&) {
  }
  std::error_code ec;
  fs::remove(shared_browser_file(), ec);
}

}  // namespace qb::core::webtest
