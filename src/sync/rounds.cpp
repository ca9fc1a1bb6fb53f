#include "sync/rounds.hpp"

#include <cstdio>
#include <tuple>

#include "core/replica/export.hpp"
#include "core/replica/import.hpp"
#include "core/store/replica_rows.hpp"
#include "core/text_limits.hpp"
#include "p2p/framing.hpp"
#include "platform/async/blocking.hpp"

namespace qb::sync {

namespace {

// Frames carry the sync messages as bytes; both are byte strings.
std::vector<uint8_t> frame_of(const std::optional<std::string>& message) {
  if (!message) return {};
  return {message->begin(), message->end()};
}

}  // namespace

boost::asio::awaitable<SyncReport> sync_rounds(Inner& inner, std::string peer, StoreLock& store, SyncGuard& guard,
                                               p2p::BiStream& stream, bool first_speaker,
                                               std::vector<int64_t>* delivered) {
  core::store::Store& db = store.store();
  crdt::Replica& replica = guard.replica;
  int frame = 0;
  auto step = [&](SyncStep at) {
    if (inner.step_hook) inner.step_hook(at, frame, first_speaker);
  };
  core::replica::Exported exported =
      co_await async::run_blocking(inner.work, [&] { return core::replica::begin_export(replica, db); });

  crdt::SyncState state;
  auto generate = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    co_return co_await async::run_blocking(inner.work, [&] { return crdt::generate_sync_message(replica, state); });
  };
  auto apply = [&](const std::vector<uint8_t>& frame) -> boost::asio::awaitable<void> {
    co_await async::run_blocking(inner.work, [&] {
      crdt::receive_sync_message(replica, state,
                                 std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    });
  };
  // The store's news goes in once the peer's history is in: before that, a write would be made
  // beside changes of the peer's that it should follow. Saved before it can go out, so that any of
  // this device's changes a peer may hold, the replica file holds too; a later write then comes
  // after them, never beside them.
  auto put_news = [&]() -> boost::asio::awaitable<void> {
    if (exported.done || !crdt::holds_their_heads(replica.doc, state)) co_return;
    co_await async::run_blocking(inner.work, [&] {
      if (core::replica::export_news(replica, db, exported)) crdt::save_replica(replica);
      core::store::note_carried(db, exported.settled, core::replica::heads_text(replica.doc), replica.doc.max_op());
    });
    step(SyncStep::exported);
  };

  // A broken stream is the peer's doing whichever way it shows: a frame that cannot go out is
  // worded as one that cannot come in.
  auto send = [&](std::vector<uint8_t> out) -> boost::asio::awaitable<void> {
    ++frame;
    step(SyncStep::sending);
    co_await p2p::stream_failure_as("peer closed the stream", p2p::write_message(stream, out));
  };
  auto receive = [&]() -> boost::asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> in = co_await p2p::read_message(stream);
    ++frame;
    step(SyncStep::received);
    co_return in;
  };

  // The save, the import, and on the answering side the record of the sync.
  auto conclude = [&]() -> boost::asio::awaitable<ImportStats> {
    // The file first: a store that is ahead of its replica file would lose what it holds beyond
    // it at the next import, while one behind it catches up there.
    co_await async::run_blocking(inner.work, [&] { crdt::save_replica(replica); });
    step(SyncStep::saved);
    auto [stats, stamp, devices] = co_await async::run_blocking(inner.work, [&] {
      ImportStats stats = core::replica::import_exchanged(replica, db, exported, first_speaker);
      if (!first_speaker) db.sync_peer_result(peer, std::nullopt);
      return std::make_tuple(stats, stamp_of(replica.path), device_map_of(replica));
    });
    guard.stamp = stamp;
    inner.devices.remember(std::move(devices), stamp);
    if (stats.texts_cut > 0)
      std::fprintf(stderr, "Quillbarrow: %llu texts from device %s were longer than this device keeps; stored cut to "
                           "the limit, ending in \"%s\"\n",
                   static_cast<unsigned long long>(stats.texts_cut), peer.c_str(),
                   std::string(core::kCutMark).c_str());
    step(SyncStep::imported);
    co_return stats;
  };

  uint64_t settled = 0;
  ImportStats stats;
  for (uint64_t round = 1; round <= kMaxRounds && !settled; ++round) {
    std::optional<std::string> ours;
    std::vector<uint8_t> theirs;
    if (first_speaker) {
      co_await put_news();
      ours = co_await generate();
      co_await send(frame_of(ours));
      theirs = co_await receive();
      if (!theirs.empty()) co_await apply(theirs);
    } else {
      theirs = co_await receive();
      if (!theirs.empty()) co_await apply(theirs);
      co_await put_news();
      ours = co_await generate();
      // Settled: the last reply follows this side's save, import and record, so a first speaker
      // that has read it never reports a sync the other side has not finished.
      if (!ours && theirs.empty()) stats = co_await conclude();
      co_await send(frame_of(ours));
    }
    if (!ours && theirs.empty()) settled = round;
  }
  if (!settled) fail("sync did not settle after {} rounds", kMaxRounds);

  stream.finish();
  if (first_speaker) stats = co_await conclude();
  else if (delivered) *delivered = exported.settled;
  co_return SyncReport{std::move(peer), settled, stats};
}

}  // namespace qb::sync
