// A TCP connection as one byte stream, plain or with TLS over it: what the relay client and the
// relay server speak their protocol over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace qb::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The TLS handshake in the given role; nothing for a plain stream.
  virtual boost::asio::awaitable<void> handshake(boost::asio::ssl::stream_base::handshake_type) { co_return; }
  // Reads what is there (at least one byte); throws at the end of the stream or on failure.
  virtual boost::asio::awaitable<size_t> read_some(boost::asio::mutable_buffer buffer) = 0;
  // Writes all of `buffer`; throws on failure.
  virtual boost::asio::awaitable<void> write(boost::asio::const_buffer buffer) = 0;
  // Shuts the connection down and closes it; errors are ignored.
  virtual void close() = 0;
};

class PlainStream : public ByteStream {
 public:
  explicit PlainStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<size_t> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<void> write(boost::asio::const_buffer buffer) override;
  void close() override;

 private:
  boost::asio::ip::tcp::socket socket_;
};

class TlsStream : public ByteStream {
 public:
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : stream(std::move(socket), context) {}
  boost::asio::awaitable<void> handshake(boost::asio::ssl::stream_base::handshake_type role) override;
  boost::asio::awaitable<size_t> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<void> write(boost::asio::const_buffer buffer) override;
  void close() override;

  // Open for the client's settings before the handshake (peer checks, server name).
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

}  // namespace qb::p2p
