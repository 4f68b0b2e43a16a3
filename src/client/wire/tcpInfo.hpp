// What the kernel knows of a TCP connection, read without the socket's owner.
#pragma once

#include <cstdint>
#include <optional>

namespace brontavel::client {

// TCP_INFO's fields that explain a figure. Times in microseconds as the kernel keeps them.
struct TcpSnapshot {
  std::uint64_t bytesAcked = 0;    // body and head bytes the peer has acknowledged
  // Received by the peer beyond a loss, acknowledged selectively: delivered, not yet in bytesAcked.
  std::uint64_t selectivelyAckedBytes = 0;
  std::uint64_t segmentsSent = 0;
  std::uint64_t retransmits = 0;   // segments sent again over the connection's life
  std::uint32_t rttUs = 0;         // smoothed, from this side's acknowledged sends
  std::uint32_t minRttUs = 0;
  std::uint32_t receiverRttUs = 0; // the receiving side's estimate; 0 until it has one
  std::uint64_t congestionWindowBytes = 0;
  std::uint64_t deliveryRateBytesPerSecond = 0;
  std::uint64_t outOfOrderReceived = 0;  // segments received out of order
  std::uint64_t segmentsReceived = 0;
  // Where this side receives: data segments however they came (out of order too), the size
  // the kernel takes the peer's segments to be, and the bytes it has handed over in order.
  std::uint64_t dataSegmentsReceived = 0;
  std::uint64_t receiveSegmentBytes = 0;
  std::uint64_t bytesReceived = 0;
  // The receive window the peer last advertised; unknown to older kernels. Shut (0) while
  // the peer's buffer is full: its application is not reading.
  std::optional<std::uint32_t> peerWindowBytes;
};

// Nothing if the descriptor is not a TCP socket.
std::optional<TcpSnapshot> tcpSnapshot(int fd);

}  // namespace brontavel::client
