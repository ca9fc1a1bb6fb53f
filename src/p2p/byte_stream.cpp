/*
 * Runs plain and TLS streams on Asio coroutines: a failed read, write or handshake, end of stream
 * included, throws out of the co_await, while both kinds close through one helper that reports
 * nothing.
 */
#include "p2p/byte_stream.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qb::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

template <typename Socket>
void shut(Socket& socket) {
  // With the error_code overloads, a failed shutdown (the peer already gone, say) does not throw,
  // so close() still runs.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

asio::awaitable<size_t> PlainStream::read_some(asio::mutable_buffer buffer) {
  co_return co_await socket_.async_read_some(buffer, asio::use_awaitable);
}

asio::awaitable<void> PlainStream::write(asio::const_buffer buffer) {
  // Repeats partial writes until the buffer is sent; its memory must stay valid until then, and
  // writes must not overlap.
  co_await asio::async_write(socket_, buffer, asio::use_awaitable);
}

void PlainStream::close() { shut(socket_); }

asio::awaitable<void> TlsStream::handshake(asio::ssl::stream_base::handshake_type role) {
  co_await stream.async_handshake(role, asio::use_awaitable);
}

asio::awaitable<size_t> TlsStream::read_some(asio::mutable_buffer buffer) {
  co_return co_await stream.async_read_some(buffer, asio::use_awaitable);
}

asio::awaitable<void> TlsStream::write(asio::const_buffer buffer) {
  co_await asio::async_write(stream, buffer, asio::use_awaitable);
}

void TlsStream::close() { shut(stream.lowest_layer()); }

}  // namespace qb::p2p
