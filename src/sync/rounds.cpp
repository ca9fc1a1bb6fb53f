#include "sync/rounds.hpp"

#include <tuple>

#include "core/replica/export.hpp"
#include "core/replica/import.hpp"
#include "p2p/framing.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/thread_group.hpp"

namespace qb::sync {

namespace {

// Frames carry the sync messages as bytes; both are byte strings.
std::vector<uint8_t> frame_of(const std::optional<std::string>& message) {
  if (!message) return {};
  return {message->begin(), message->end()};
}

// Imports the replica into the store. When the save after it will write the whole document (a
// full sync) and every op is in memory, the document is encoded meanwhile on a thread of its own
// into `encoded`: both only read it then. The file itself is still written after the import.
ImportStats import_encoding_ahead(crdt::Replica& replica, core::store::Store& db, const core::replica::Exported& exported,
                                  std::optional<crdt::EncodedDocument>& encoded) {
  if (!crdt::saves_whole(replica) || !replica.doc.loaded()) return core::replica::import_exchanged(replica, db, exported);
  async::ThreadGroup encoder;
  try {
    encoder.spawn([&] {
      try {
        encoded = crdt::EncodedDocument{replica.doc.version(), replica.doc.save()};
      } catch (const std::exception&) {
        // The save encodes it again and reports what fails.
      }
    });
  } catch (const Error&) {
    // No thread to spare: the save encodes it.
  }
  return core::replica::import_exchanged(replica, db, exported);  // the group joins the encoder first
}

}  // namespace

boost::asio::awaitable<SyncReport> sync_rounds(Inner& inner, std::string peer, StoreLock& store, SyncGuard& guard,
                                               p2p::BiStream& stream, bool first_speaker) {
  core::store::Store& db = store.store();
  crdt::Replica& replica = guard.replica;
  const core::replica::Exported exported =
      co_await async::run_blocking(inner.work, [&] { return core::replica::export_replica(replica, db); });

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

  // A broken stream is the peer's doing whichever way it shows: a frame that cannot go out is
  // worded as one that cannot come in.
  auto send = [&](std::vector<uint8_t> frame) -> boost::asio::awaitable<void> {
    co_await p2p::stream_failure_as("peer closed the stream", p2p::write_message(stream, frame));
  };

  // The import and the save, and on the answering side the record of the sync.
  auto conclude = [&]() -> boost::asio::awaitable<ImportStats> {
    auto [stats, stamp, devices] = co_await async::run_blocking(inner.work, [&] {
      std::optional<crdt::EncodedDocument> encoded;
      ImportStats stats = import_encoding_ahead(replica, db, exported, encoded);
      // A history that neither side added to is the file as it is: an idle sync writes nothing.
      crdt::save_replica(replica, std::move(encoded));
      if (!first_speaker) db.sync_peer_result(peer, std::nullopt);
      return std::make_tuple(stats, stamp_of(replica.path), device_map_of(replica));
    });
    guard.stamp = stamp;
    inner.devices.remember(std::move(devices), stamp);
    co_return stats;
  };

  uint64_t settled = 0;
  ImportStats stats;
  for (uint64_t round = 1; round <= kMaxRounds && !settled; ++round) {
    std::optional<std::string> ours;
    std::vector<uint8_t> theirs;
    if (first_speaker) {
      ours = co_await generate();
      co_await send(frame_of(ours));
      theirs = co_await p2p::read_message(stream);
      if (!theirs.empty()) co_await apply(theirs);
    } else {
      theirs = co_await p2p::read_message(stream);
      if (!theirs.empty()) co_await apply(theirs);
      ours = co_await generate();
      // Settled: the last reply follows this side's import, save and record, so a first speaker
      // that has read it never reports a sync the other side has not finished.
      if (!ours && theirs.empty()) stats = co_await conclude();
      co_await send(frame_of(ours));
    }
    if (!ours && theirs.empty()) settled = round;
  }
  if (!settled) fail("sync did not settle after {} rounds", kMaxRounds);

  stream.finish();
  if (first_speaker) stats = co_await conclude();
  co_return SyncReport{std::move(peer), settled, stats};
}

}  // namespace qb::sync
