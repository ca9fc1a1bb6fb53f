// The state the desktop app's commands and the requests of paired devices share: the LLM
// backends, the task store behind its one lock, the slot the device's sync endpoint goes into
// once it runs, and the team service when it could be opened.
#pragma once

#include <atomic>
#include <memory>

#include "core/llm/llm.hpp"
#include "sync/shared_store.hpp"
#include "sync/sync_endpoint.hpp"
#include "team/store.hpp"

namespace qb::desktop {

// A value that goes from empty to full at most once; safe to read while it is being filled.
template <typename T>
class SetOnce {
 public:
  // Fills the slot; false (and the first value kept) when it was full already.
  bool set(std::shared_ptr<T> value) {
    std::shared_ptr<T> empty;
    return value_.compare_exchange_strong(empty, std::move(value));
  }
  std::shared_ptr<T> get() const { return value_.load(); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

struct AppState {
  core::llm::Llm llm;
  std::shared_ptr<sync::SharedStore> store;
  std::shared_ptr<SetOnce<sync::SyncEndpoint>> sync_node;
  std::shared_ptr<team::Teams> team_service;  // none: teams are off for this run

  // Opens the task store of the data folder, reads config.toml and builds the LLM backends; their
  // errors are thrown as they are. The team service that cannot be opened writes "teams are off:
  // {}" to standard error and stays absent.
  static std::shared_ptr<AppState> open();
};

}  // namespace qb::desktop
