// Connections that carry on from one request to the next: pipelining, keep-alive by protocol
// version, Connection: close, and a peer that leaves in the middle of a body.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

TEST(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  auto connection = connectTo(serverPort());
  sendAll(connection, getRequest("/download?bytes=3") + getRequest("/nowhere") + getRequest("/download?bytes=70000") +
                          getRequest("//download?bytes=1"));
  EXPECT_EQ(readReply(connection).body.size(), 3u);
  EXPECT_EQ(readReply(connection).status, 404u);
  EXPECT_EQ(readReply(connection).body.size(), 70000u);
  EXPECT_EQ(readReply(connection).status, 307u);
  // And the connection is still open for more.
  sendAll(connection, getRequest("/download?bytes=1"));
  EXPECT_EQ(readReply(connection).body.size(), 1u);
}

// Small replies go out with their header in one send. Far more of them than the sockets'
// buffers hold, and a reader that starts late, make many of those sends partial; every reply
// must still arrive whole and in order.
TEST(KeepAlive, SmallRepliesToALateReaderArriveWhole) {
  auto connection = connectTo(serverPort());
  constexpr int count = 40000;  // about 18 MB of replies
  std::string requests;
  for (int i = 0; i < count; ++i) requests += getRequest(i % 2 == 0 ? "/download?bytes=700" : "/download?bytes=1");
  // Sent meanwhile: the service stops reading while its replies wait, and so would a sender
  // that read nothing until it was done. A send that fails shows as a reply that never came.
  std::jthread const sender{[&] {
    try {
      sendAll(connection, requests);
    } catch (std::exception const&) {
    }
  }};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < count; ++i) {
    auto const reply = readReply(connection);
    ASSERT_EQ(reply.status, 200u) << "reply " << i;
    ASSERT_EQ(reply.body.size(), i % 2 == 0 ? 700u : 1u) << "reply " << i;
  }
}

TEST(KeepAlive, EmptyLinesBeforeARequestAreIgnored) {
  auto connection = connectTo(serverPort());
  sendAll(connection, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n\r\n" + getRequest("/download?bytes=3"));
  EXPECT_EQ(readReply(connection).body, "Upload complete");
  EXPECT_EQ(readReply(connection).body.size(), 3u);
}

TEST(KeepAlive, FollowsTheProtocolVersion) {
  {
    auto connection = connectTo(serverPort());
    sendAll(connection, "GET /download?bytes=2 HTTP/1.0\r\n\r\n");
    auto const reply = readReply(connection);
    EXPECT_EQ(reply.body.size(), 2u);
    EXPECT_TRUE(closedByServer(connection));
  }
  {
    auto connection = connectTo(serverPort());
    sendAll(connection, "GET /download?bytes=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto const reply = readReply(connection);
    EXPECT_EQ(reply.headers[http::field::connection], "keep-alive");
    sendAll(connection, "GET /download?bytes=3 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(readReply(connection).body.size(), 3u);
  }
  {
    auto connection = connectTo(serverPort());
    sendAll(connection, getRequest("/download?bytes=2", "Connection: close\r\n"));
    EXPECT_EQ(readReply(connection).headers[http::field::connection], "close");
    EXPECT_TRUE(closedByServer(connection));
  }
}

TEST(KeepAlive, CloseInAnyConnectionLineEndsTheConnection) {
  auto connection = connectTo(serverPort());
  sendAll(connection, "GET /download?bytes=1 HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" +
                          getRequest("/download?bytes=2"));
  EXPECT_EQ(readReply(connection).headers[http::field::connection], "close");
  EXPECT_TRUE(closedByServer(connection));
}

TEST(DepartedPeer, MidDownloadLeavesTheServerServing) {
  for (int i = 0; i < 5; ++i) {
    auto connection = connectTo(serverPort());
    sendAll(connection, getRequest("/download?bytes=1073741824"));
    while (connection.received.size() < (1u << 20)) ASSERT_GT(receiveSome(connection), 0u);
  }  // closed here, with the body far from done
  auto const reply = roundTrip(serverPort(), getRequest("/download?bytes=65537"));
  EXPECT_EQ(reply.body.size(), 65537u);
}

}  // namespace
}  // namespace brontavel::testing
