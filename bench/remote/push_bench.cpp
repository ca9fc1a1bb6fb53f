// Web push throughput: 200 notifications to one loopback push service (tests/fakes/push_service.mjs,
// which decrypts and verifies each one), from our sender and from npm web-push 4.0.0 with the same
// subscription, each at its best (one client or keep-alive agent for all sends). The sides
// alternate run by run; the counters give each side's median and spread of messages per second
// and the ratio of the medians.
// Run: bench_remote --benchmark_filter=Push
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "platform/text/base64.hpp"
#include "remote/push/message.hpp"
#include "remote/push/sender.hpp"
#include "remote/push_service.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;

// Takes a copy because it sorts. Five values give the one at index 2, four the mean of those at
// indexes 1 and 2. The list must not be empty.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
// The slowest run is subtracted from the fastest, so one outlier sets the result. An empty list
// would dereference end().
double spread_of(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}

void BM_PushAgainstNpmWebPush(benchmark::State& state) {
  remote::testing::FakePushService service;
  qb::testing::TempDir dir;
  auto push_state = remote::push::load_push(dir / "push", service.client_options());
  remote::push::P256Key browser = remote::push::P256Key::generate();
  // These 16 characters are used as raw bytes, not as hex digits.
  const std::string auth = "0123456789abcdef";
  const Json subscription{{"endpoint", service.endpoint("fcm.googleapis.com", "/fcm/send/bench")},
                          {"keys", {{"p256dh", base64url_encode(browser.public_point())}, {"auth", base64url_encode(auth)}}}};
  // The path must match the endpoint's above. The service gets the private scalar and the same
  // auth secret, since the subscription carries only the public point and decryption needs both.
  service.set_answers(Json{{"/fcm/send/bench",
                            {{"answer", 201}, {"ua_private", base64url_encode(browser.scalar())}, {"auth", base64url_encode(auth)}}}});
  qb::testing::write_file(dir / "subscription.json", subscription.dump());
  const std::string payload = remote::push::push_payload(session::event::Notify{"s1", "Build finished", "All 12 tests passed", "waiting", false});
  const auto target = remote::push::parse_subscription(subscription);
  const std::string ca = *service.client_options().extra_ca_file;

  std::vector<double> ours, npm;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // With ours_first true, side 0 is ours and side 1 npm; with it false, the reverse. Either
      // way each side runs once per iteration.
      if ((side == 0) == ours_first) {
        const auto start = Clock::now();
        // Wall-clock seconds since the epoch, read once and shared by the whole batch; the steady
        // clock does the timing.
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        for (int i = 0; i < kMessages; ++i)
          if (remote::push::send_push(*push_state, target, payload, now) != 201) state.SkipWithError("our send failed");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Messages per second: 200 sends in 50 ms give 4000.
        ours.push_back(kMessages / (ms / 1000));
        // Manual timing needs this call in each iteration. Only our batch counts towards the
        // reported time; npm's figure appears just in the counters.
        state.SetIterationTime(ms / 1000);
      } else {
        auto r = qb::testing::run_process({"node", (qb::testing::source_dir() / "bench/remote/web_push_send.mjs").string(),
                                           qb::testing::node_modules().string(), ca, (dir / "subscription.json").string(),
                                           payload, std::to_string(kMessages)});
        // Returning here skips the counters, so the helpers never see an empty npm list.
        if (r.status != 0) {
          state.SkipWithError(("web-push failed: " + r.err).c_str());
          return;
        }
        // The script prints its own elapsed milliseconds, so Node's launch is not measured here.
        npm.push_back(kMessages / (std::stod(r.out) / 1000));
      }
    }
    ours_first = !ours_first;
  }
  state.counters["ours_median_msg_s"] = median_of(ours);
  state.counters["ours_spread_msg_s"] = spread_of(ours);
  state.counters["npm_median_msg_s"] = median_of(npm);
  state.counters["npm_spread_msg_s"] = spread_of(npm);
  // Above 1 means our sender is faster.
  state.counters["ratio"] = median_of(ours) / median_of(npm);
}

}  // namespace

BENCHMARK(BM_PushAgainstNpmWebPush)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
