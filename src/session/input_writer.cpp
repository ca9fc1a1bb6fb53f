#include "session/input_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/proc/pty.hpp"

namespace qb::session {
namespace {

using namespace std::chrono_literals;

class TerminalInput : public InputPort {
 public:
  explicit TerminalInput(std::shared_ptr<Pty> pty) : pty_(std::move(pty)) {}
  size_t write_some(std::string_view bytes) override { return pty_->try_write(bytes); }
  void wait_writable(std::chrono::milliseconds limit) override { pty_->wait_writable(limit); }
  void close() override {}

 private:
  std::shared_ptr<Pty> pty_;
};

class PipeInput : public InputPort {
 public:
  explicit PipeInput(UniqueFd fd) : fd_(std::move(fd)) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw os_error(errno);
  }
  size_t write_some(std::string_view bytes) override {
    // A program that closed its input must give EPIPE here, not a SIGPIPE that ends us: the
    // signal is held back on this thread for the write and a pending one is taken away.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const ssize_t n = qb::write_some(fd_.get(), bytes);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n >= 0) return static_cast<size_t>(n);
    if (error == EAGAIN) return 0;
    throw os_error(error);
  }
  void wait_writable(std::chrono::milliseconds limit) override {
    pollfd p{fd_.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
  }
  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// How long the writing thread waits for room before it looks whether it was closed.
constexpr auto kDrainPoll = 50ms;

}  // namespace

std::unique_ptr<InputPort> terminal_input(std::shared_ptr<Pty> pty) {
  return std::make_unique<TerminalInput>(std::move(pty));
}

std::unique_ptr<InputPort> pipe_input(UniqueFd fd) { return std::make_unique<PipeInput>(std::move(fd)); }

InputWriter::InputWriter(std::unique_ptr<InputPort> port, StartThread start)
    : port_(std::move(port)), start_(std::move(start)) {}

InputWriter::~InputWriter() {
  // The writing thread holds the writer alive (shared_ptr) while it runs, so none runs here.
  if (port_) port_->close();
}

void InputWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) throw Error("input is closed");
  if (failed_) throw *failed_;
  if (bytes.empty()) return;
  if (!queue_.empty()) {
    if (queue_.size() + bytes.size() > kMaxQueued) throw os_error(EAGAIN);
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    return;
  }
  size_t written = port_->write_some(bytes);
  if (written == bytes.size()) return;
  std::string_view rest = bytes.substr(written);
  if (rest.size() > kMaxQueued) throw os_error(EAGAIN);
  queue_.assign(rest.begin(), rest.end());
  if (!draining_) {
    try {
      start_([self = shared_from_this()] { self->drain(); });
    } catch (...) {
      queue_.clear();
      throw;
    }
    draining_ = true;
  }
}

void InputWriter::drain() {
  std::vector<char> chunk;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) {
        draining_ = false;
        if (closed_) port_->close();
        return;
      }
      size_t n = std::min<size_t>(queue_.size(), 64 * 1024);
      chunk.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    size_t written = 0;
    try {
      port_->wait_writable(kDrainPoll);
      written = port_->write_some(std::string_view(chunk.data(), chunk.size()));
    } catch (const Error& e) {
      std::lock_guard lock(mutex_);
      failed_ = e;
      queue_.clear();
      draining_ = false;
      if (closed_) port_->close();
      return;
    }
    std::lock_guard lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(written, queue_.size())));
  }
}

void InputWriter::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  // A running writer closes the port itself when it next looks, so the descriptor is never
  // closed under a write in flight.
  if (!draining_) port_->close();
}

bool InputWriter::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t InputWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qb::session
