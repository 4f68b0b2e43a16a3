// The byte stream of one measuring connection: plain TCP, or TLS over it for an https://
// server. Either way the exchanges see one stream, and the TCP socket under it stays in reach
// for what the kernel says of it (tcpInfo.hpp).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "client/wire/asio.hpp"

namespace brontavel::client {

namespace ssl = net::ssl;

// How an https:// server's certificate is checked, shared by every connection of a run.
struct TlsTrust {
  std::shared_ptr<ssl::context> context;  // null: the run reaches no https:// server
  bool verify = true;                     // false: --insecure, any certificate is taken
};

// The trust --cacert and --insecure ask for: the system's store, only the CAs in `caFile`,
// or none. Every connection makes a full handshake of its own: no session is kept or resumed,
// so each foreign probe times what a new client's first connection costs. Empty when the
// trust could be set up, else what is wrong with `caFile`.
std::string makeTrust(std::string const& caFile, bool insecure, TlsTrust& trust);

class Stream {
 public:
  using executor_type = net::any_io_executor;
  using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

  explicit Stream(executor_type executor) : executor_(std::move(executor)), plain_(executor_) {}

  executor_type get_executor() const { return executor_; }
  // The TCP layer, under TLS or not: its deadline applies to TLS's reads and writes too.
  beast::tcp_stream& tcpStream() { return tls_ ? tls_->next_layer() : plain_; }
  tcp::socket& socket() { return tcpStream().socket(); }
  void expires_at(Clock::time_point when) { tcpStream().expires_at(when); }
  void expires_after(Clock::duration length) { tcpStream().expires_after(length); }
  // At once, without TLS's close_notify: every reply read is framed by its length, and a
  // cut connection loses nothing the client still wanted.
  void close() { tcpStream().close(); }

  // Starts the next connection afresh: a new TLS state under `context`, or plain TCP.
  void renew(ssl::context* context) {
    plain_.close();
    if (context != nullptr) {
      tls_ = std::make_unique<TlsLayer>(executor_, *context);
    } else {
      tls_.reset();
    }
  }
  TlsLayer* tls() { return tls_.get(); }

  // The negotiated protocol and cipher ("TLSv1.3", "TLS_AES_256_GCM_SHA384"); empty over TCP.
  std::string tlsVersion();
  std::string tlsCipher();

  template <class MutableBuffers, class Token>
  auto async_read_some(MutableBuffers const& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers const& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(ConstBuffers const& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, ConstBuffers const& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  beast::tcp_stream plain_;
  std::unique_ptr<TlsLayer> tls_;
};

// Readies a fresh TLS state for `host`: its name in SNI (an address is never sent there) and
// the name or address the certificate must carry, unless `trust` verifies nothing.
void prepareHandshake(Stream::TlsLayer& layer, std::string const& host, TlsTrust const& trust);

// Why the server's certificate was refused, in OpenSSL's words (with a hint where a CA of
// one's own may be what is missing); empty if it was not.
std::string certificateComplaint(Stream::TlsLayer& layer, TlsTrust const& trust);

}  // namespace brontavel::client
