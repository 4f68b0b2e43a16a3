// A connection's socket: Asio's stream socket typed on its serving loop's own executor (48
// bytes smaller than a tcp::socket, in the socket and in each operation pending on it, which
// is most of what an idle connection costs), with a read that remembers whether it emptied
// the socket and a wait for readability that uses that to skip a system call.
#pragma once

#include <poll.h>

#include <cstddef>
#include <utility>

// The detail headers after Asio's own, which they assume.
#include <boost/asio.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include "serving/beast.hpp"

namespace brontavel::serving {

namespace detail {

// The wait Asio's reactor runs for asyncWaitReadable. Asio's own wait re-issues
// EPOLL_CTL_MOD every time it starts, with the events the descriptor already has, only so
// that epoll reports it again if it is readable already: one system call a request. The
// descriptor is registered edge-triggered once, so after a read that emptied the socket the
// next bytes bring an edge by themselves, and the wait can simply queue. Asio remembers an
// edge that came while no operation waited ("try speculative"); then the reactor asks this
// wait whether it is done before queueing it, and it asks the kernel with a zero poll (the
// same one call the re-arm costs). Completing always reports the socket drained, so Asio
// forgets the edge this wait consumed.
template <class Handler, class IoExecutor>
class ReadableWaitOp : public net::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadableWaitOp);

  ReadableWaitOp(Handler& handler, IoExecutor const& ioExecutor, int descriptor)
      : reactor_op(beast::error_code{}, &ReadableWaitOp::doPerform, &ReadableWaitOp::doComplete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor),
        descriptor_(descriptor) {}

  // While the reactor starts the wait (set by the starter, which runs on the loop's one thread).
  bool starting = false;

 private:
  static status doPerform(reactor_op* base) {
    auto* op = static_cast<ReadableWaitOp*>(base);
    if (op->starting) {
      pollfd probe{op->descriptor_, POLLIN | POLLRDHUP, 0};
      if (::poll(&probe, 1, 0) == 0) return not_done;
    }
    return done_and_exhausted;
  }

  static void doComplete(void* owner, net::detail::operation* base, beast::error_code const&, std::size_t) {
    auto* op = static_cast<ReadableWaitOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    net::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler may own the operation's memory, so it is moved out before that is freed.
    net::detail::binder1<Handler, beast::error_code> handler(op->handler_, op->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) work.complete(handler, handler.handler_);
  }

  Handler handler_;
  net::detail::handler_work<Handler, IoExecutor> work_;
  int descriptor_;
};

}  // namespace detail

class Socket : public net::basic_stream_socket<tcp, net::io_context::executor_type> {
 public:
  using Stream = net::basic_stream_socket<tcp, net::io_context::executor_type>;
  using Stream::Stream;
  explicit Socket(Stream&& accepted) noexcept : Stream(std::move(accepted)) {}

  // A read that does not wait (the socket is non-blocking); notes whether it left the socket
  // empty: nothing came, or less than `room` holds.
  std::size_t readNow(net::mutable_buffer room, beast::error_code& ec) {
    std::size_t const n = read_some(room, ec);
    drained_ = ec == net::error::would_block || ec == net::error::try_again || (!ec && n < room.size());
    return n;
  }

  // Completes with an error_code once the socket is readable (or has failed, or closed).
  // Without EPOLL_CTL_MOD when the last read was readNow's and emptied the socket: any byte
  // after it brings an edge. Otherwise Asio's own wait, which re-arms. Reads other than
  // readNow must not come between such a read and this wait. For a loop run by one thread.
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    return net::async_initiate<Token, void(beast::error_code)>(StartWaitReadable{this}, token);
  }

 private:
  struct StartWaitReadable {
    Socket* socket;
    template <class Handler>
    void operator()(Handler handler) const {
      socket->startWaitReadable(std::move(handler));
    }
  };

  template <class Handler>
  void startWaitReadable(Handler handler) {
    if (!std::exchange(drained_, false)) {
      async_wait(wait_read, std::move(handler));
      return;
    }
    using Op = detail::ReadableWaitOp<Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, get_executor(), impl.socket_);
    Op* op = p.p;
    op->starting = true;
    if (reactor_ == nullptr) reactor_ = &net::use_service<net::detail::reactor>(get_executor().context());
    reactor_->start_op(net::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op,
                                                 false, true);
    p.v = p.p = nullptr;
    // Queued or posted, the operation waits for this thread's loop, so it is still there.
    op->starting = false;
  }

  // The loop's reactor, found on the first wait: Asio's service registry takes a lock.
  net::detail::reactor* reactor_ = nullptr;
  bool drained_ = false;
};

}  // namespace brontavel::serving
