// Apart from the rest: <linux/tcp.h> has the full tcp_info but clashes with the
// <netinet/tcp.h> that Asio includes.
#include "client/wire/tcpInfo.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace brontavel::client {

std::optional<TcpSnapshot> tcpSnapshot(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  TcpSnapshot snapshot;
  snapshot.bytesAcked = info.tcpi_bytes_acked;
  snapshot.dataSegmentsReceived = info.tcpi_data_segs_in;
  snapshot.receiveSegmentBytes = info.tcpi_rcv_mss;
  snapshot.bytesReceived = info.tcpi_bytes_received;
  snapshot.selectivelyAckedBytes = std::uint64_t{info.tcpi_sacked} * info.tcpi_snd_mss;
  snapshot.segmentsSent = info.tcpi_segs_out;
  snapshot.segmentsReceived = info.tcpi_segs_in;
  snapshot.retransmits = info.tcpi_total_retrans;
  snapshot.rttUs = info.tcpi_rtt;
  snapshot.minRttUs = info.tcpi_min_rtt;
  snapshot.receiverRttUs = info.tcpi_rcv_rtt;
  snapshot.congestionWindowBytes = std::uint64_t{info.tcpi_snd_cwnd} * info.tcpi_snd_mss;
  snapshot.deliveryRateBytesPerSecond = info.tcpi_delivery_rate;
  // Older kernels fill less of tcp_info: then nothing is known of it.
  if (length >= offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack) {
    snapshot.outOfOrderReceived = info.tcpi_rcv_ooopack;
  }
  if (length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    snapshot.peerWindowBytes = info.tcpi_snd_wnd;
  }
  return snapshot;
}

}  // namespace brontavel::client
