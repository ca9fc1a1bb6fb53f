// Ed25519 signature checks on one thread: the verifier a restore or a sync runs for every signed
// learning and log entry (libsodium's detached check, through our text form of signer and
// signature), against libsodium's other verifying call (crypto_sign_open, the signed-message form)
// and Nettle's, which GnuTLS on this system uses. The messages are learnings' signing texts of
// about 200 bytes, one signer, as a backup holds them. Sides take turns round by round; each
// reports its median time per check ("{side}_us") and the spread between its fastest and slowest
// round ("{side}_spread_us").
// Run: bench_p2p --benchmark_filter=VerifySpeed
#include <benchmark/benchmark.h>
#include <nettle/eddsa.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/signature_text.hpp"
#include "platform/text/base64.hpp"
#include "support/samples.hpp"
#include "support/turns.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChecks = 2000;  // per side and round

struct VerifyBenchSet {
  qb::p2p::SecretKey key = qb::p2p::SecretKey::generate();
  qb::p2p::EndpointId public_key = key.public_key();
  std::string signer = public_key.to_string();  // as members are named in records
  std::vector<std::string> texts;
  std::vector<std::string> sig_texts;
  std::vector<std::array<uint8_t, 64>> sigs;
  std::vector<std::string> signed_messages;  // signature, then text, as crypto_sign_open takes them

  VerifyBenchSet() {
    for (size_t n = 0; n < kChecks; ++n) {
      texts.push_back("wendlemoor-episode-v1\n0f8fad5b-d9cb-469f-a165-70867728950e\n" + signer +
                      "\n2026-12-29T12:00:00.000Z\nworked\napp\nrun the migrations before the tests, or the schema "
                      "check fails on the build machine #" +
                      std::to_string(n) + "\n\n");
      sig_texts.push_back(qb::p2p::signature_text(key, texts.back()));
      const std::string bytes = qb::base64url_decode(sig_texts.back());
      std::array<uint8_t, 64> sig{};
      std::copy(bytes.begin(), bytes.end(), sig.begin());
      sigs.push_back(sig);
      signed_messages.push_back(bytes + texts.back());
    }
  }
};

double verify_bench_us(const std::function<bool(size_t)>& check) {
  const auto start = Clock::now();
  for (size_t n = 0; n < kChecks; ++n)
    if (!check(n)) throw std::runtime_error("a valid signature did not verify");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kChecks;
}

void VerifySpeed(benchmark::State& state) {
  const VerifyBenchSet set;
  const auto& public_key = set.public_key.bytes;
  auto bytes_of = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::vector<unsigned char> opened(set.texts.front().size() + 64);
  qb::bench::Samples s;
  size_t round = 0;
  for (auto _ : state) {
    qb::bench::in_turn(round++, {
        [&] {
          s.add("ours", verify_bench_us([&](size_t n) {
                  return qb::p2p::verify_signature(set.signer, {&set.texts[n], 1}, set.sig_texts[n]);
                }));
        },
        [&] {
          s.add("sodium_detached", verify_bench_us([&](size_t n) {
                  return crypto_sign_ed25519_verify_detached(set.sigs[n].data(), bytes_of(set.texts[n]),
                                                             set.texts[n].size(), public_key.data()) == 0;
                }));
        },
        [&] {
          s.add("sodium_open", verify_bench_us([&](size_t n) {
                  unsigned long long length = 0;
                  opened.resize(set.signed_messages[n].size());
                  return crypto_sign_open(opened.data(), &length, bytes_of(set.signed_messages[n]),
                                          set.signed_messages[n].size(), public_key.data()) == 0;
                }));
        },
        [&] {
          s.add("nettle", verify_bench_us([&](size_t n) {
                  return ed25519_sha512_verify(public_key.data(), set.texts[n].size(),
                                               reinterpret_cast<const uint8_t*>(set.texts[n].data()),
                                               set.sigs[n].data()) == 1;
                }));
        },
    });
  }
  for (const auto& [side, runs] : s.ms) {
    state.counters[side + "_us"] = qb::bench::Samples::median(runs);
    state.counters[side + "_spread_us"] = qb::bench::Samples::spread(runs);
  }
}
BENCHMARK(VerifySpeed)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
