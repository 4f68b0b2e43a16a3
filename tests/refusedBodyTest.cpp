// A request with a large body that the service refuses (405, 404, 307). Many clients write
// the whole body before they read anything, so the response is only theirs if the server
// goes on reading the body after it has answered: a close while bytes are still coming in
// makes the client's kernel reset the connection, and the client reports a network error
// instead of the status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

using namespace std::chrono_literals;

// Far more than the socket buffers of both ends hold, so the server has to read it.
constexpr std::size_t largeBody = std::size_t{100} << 20;
constexpr std::size_t sendBlock = std::size_t{1} << 20;

struct Refusal {
  char const* method;
  char const* path;
  unsigned status;
};

constexpr std::array refusals{Refusal{"PUT", "/upload", 405}, Refusal{"POST", "/nope", 404},
                              Refusal{"POST", "//upload", 307}};

std::string describe(Refusal const& refusal) { return std::string(refusal.method) + ' ' + refusal.path; }

std::string requestHead(Refusal const& refusal, std::string_view framing) {
  return describe(refusal) + " HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n";
}

void expectRefusal(Reply const& reply, Refusal const& refusal) {
  EXPECT_EQ(reply.status, refusal.status);
  if (refusal.status == 405) {
    EXPECT_EQ(reply.body, "Method not allowed\n");
  } else if (refusal.status == 404) {
    EXPECT_EQ(reply.body, "404 page not found\n");
  } else {
    EXPECT_EQ(reply.headers[http::field::location], "/upload");
  }
}

// The reply, or a test failure saying why there is none (a reset on the way reads as an
// early end of stream).
std::optional<Reply> replyOn(Connection& connection) {
  try {
    return readReply(connection);
  } catch (std::exception const& e) {
    ADD_FAILURE() << "no response: " << e.what();
    return std::nullopt;
  }
}

// The whole request, head and `largeBody` bytes of body, before reading anything.
int sendLargeRequest(Connection& connection, Refusal const& refusal, bool chunked) {
  std::string const data(sendBlock, 'b');
  char sizeLine[32];
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", sendBlock);
  std::string const piece = chunked ? sizeLine + data + "\r\n" : data;
  std::string const framing = chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(largeBody) + "\r\n";
  if (int const error = sendFully(connection, requestHead(refusal, framing))) return error;
  for (std::size_t sent = 0; sent < largeBody; sent += sendBlock) {
    if (int const error = sendFully(connection, piece)) return error;
  }
  return chunked ? sendFully(connection, "0\r\n\r\n") : 0;
}

int tcpState(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return info.tcpi_state;
}

// Reads to the server's end of stream, closes our side and waits for the close to complete.
// Empty when all of it went without a reset, else what went wrong.
std::string closeProblem(Connection& connection) {
  std::array<char, 1 << 16> sink;
  std::size_t extra = 0;
  for (;;) {
    ssize_t const n = ::recv(connection.fd, sink.data(), sink.size(), 0);
    if (n == 0) break;
    if (n > 0) {
      extra += static_cast<std::size_t>(n);
      if (extra > (std::size_t{1} << 20)) break;
      continue;
    }
    if (errno == EINTR) continue;
    return std::string("reading to the end of stream: ") + std::generic_category().message(errno);
  }
  if (extra > 0) return std::to_string(extra) + " bytes after the response";
  ::shutdown(connection.fd, SHUT_WR);
  // The server's kernel acknowledges our FIN whatever the server does, and a reset for
  // bytes we sent would come before that acknowledgement: once closed, any reset is known.
  for (int i = 0; i < 1000 && tcpState(connection.fd) != TCP_CLOSE; ++i) std::this_thread::sleep_for(5ms);
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) return std::string("reset after the response: ") + std::generic_category().message(error);
  if (tcpState(connection.fd) != TCP_CLOSE) return "the close did not complete";
  return "";
}

// After the response the connection either serves a further request or ends cleanly.
void expectConnectionGoesOnOrEndsCleanly(Connection& connection, Reply const& reply) {
  if (reply.headers[http::field::connection] == "close") {
    EXPECT_EQ(closeProblem(connection), "");
    return;
  }
  ASSERT_EQ(sendFully(connection, getRequest("/download?bytes=1")), 0) << "the follow-up request";
  auto const next = replyOn(connection);
  ASSERT_TRUE(next) << "the follow-up request";
  EXPECT_EQ(next->status, 200u);
  EXPECT_EQ(next->body.size(), 1u);
}

Connection connectForLargeBody() {
  auto connection = connectTo(serverPort());
  // A server that stops reading fails the test after this long instead of hanging it.
  timeval timeout{10, 0};
  ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return connection;
}

TEST(RefusedBody, AClientThatSendsTheWholeBodyFirstGetsTheResponse) {
  for (auto const& refusal : refusals) {
    for (bool const chunked : {false, true}) {
      SCOPED_TRACE(describe(refusal) + (chunked ? ", chunked" : ", with a length"));
      auto connection = connectForLargeBody();
      int const error = sendLargeRequest(connection, refusal, chunked);
      EXPECT_EQ(error, 0) << "sending the body: " << std::generic_category().message(error);
      auto const reply = replyOn(connection);
      if (!reply) continue;
      expectRefusal(*reply, refusal);
      if (error == 0) expectConnectionGoesOnOrEndsCleanly(connection, *reply);
    }
  }
}

// Whether the server's end of stream comes within `within`, with nothing before it.
bool serverEndsWithin(Connection& connection, std::chrono::seconds within) {
  timeval const timeout{static_cast<time_t>(within.count()), 0};
  ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::array<char, 256> block;
  ssize_t n;
  do {
    n = ::recv(connection.fd, block.data(), block.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == 0 && connection.received.empty();
}

TEST(RefusedBody, AReplyThatClosesIsFollowedByTheServersEndWhileTheBodyIsStillComing) {
  // The rest of the body is drained after it, and the close is clean (RFC 9112 9.6).
  std::string const block(sendBlock, 'b');
  char sizeLine[32];
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", sendBlock);
  for (auto const& refusal : refusals) {
    for (bool const chunked : {false, true}) {
      SCOPED_TRACE(describe(refusal) + (chunked ? ", chunked" : ", with a length"));
      std::string const piece = chunked ? sizeLine + block + "\r\n" : block;
      auto connection = connectForLargeBody();
      std::string const framing = chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(4 * sendBlock) + "\r\n";
      ASSERT_EQ(sendFully(connection, requestHead(refusal, framing) + piece), 0);
      auto const reply = replyOn(connection);
      if (!reply) continue;
      expectRefusal(*reply, refusal);
      EXPECT_EQ(reply->headers[http::field::connection], "close");
      EXPECT_TRUE(serverEndsWithin(connection, 5s)) << "no end of stream while the body is still to come";
      for (int i = 1; i < 4; ++i) EXPECT_EQ(sendFully(connection, piece), 0) << "the rest of the body";
      if (chunked) {
        EXPECT_EQ(sendFully(connection, "0\r\n\r\n"), 0);
      }
      EXPECT_EQ(closeProblem(connection), "");
    }
  }
}

TEST(RefusedBody, AClientWaitingForContinueGetsTheResponseAndACleanClose) {
  // A client may give up waiting for 100 Continue and start on the body while the response
  // is on its way.
  for (auto const& refusal : refusals) {
    for (std::size_t const bodyBytes : {std::size_t{0}, std::size_t{4096}}) {
      SCOPED_TRACE(describe(refusal) + ", then " + std::to_string(bodyBytes) + " bytes of body");
      auto connection = connectForLargeBody();
      ASSERT_EQ(sendFully(connection, requestHead(refusal, "Content-Length: " + std::to_string(largeBody) +
                                                               "\r\nExpect: 100-continue\r\n")),
                0);
      auto const reply = replyOn(connection);
      if (!reply) continue;
      expectRefusal(*reply, refusal);
      // The body may or may not follow, so the connection cannot be used again.
      if (reply->headers[http::field::connection] != "close") {
        ADD_FAILURE() << "the connection is kept";
        continue;
      }
      int const error = sendFully(connection, std::string(bodyBytes, 'b'));
      EXPECT_EQ(error, 0) << "sending part of the body: " << std::generic_category().message(error);
      EXPECT_EQ(closeProblem(connection), "");
    }
  }
}

// Clients as people use them, each sending the whole file as a refused request's body.
struct Client {
  char const* name;
  char const* available;  // shell command that fails when the client is not installed
  std::string (*command)(Refusal const& refusal, std::string const& url, std::string const& file);
  int exitCode;            // when the client reports the response as it should
  bool statusInHeadLines;  // the status is in the head it prints, not the whole output
};

std::string curlCommand(Refusal const& refusal, std::string const& url, std::string const& file) {
  // Both send Expect: 100-continue for a body this large.
  std::string const body = refusal.method == std::string_view{"PUT"} ? "-T " + file + " -X PUT" : "--data-binary @" + file;
  return "curl -sS -o /dev/null -w '%{http_code}' " + body + ' ' + url;
}

std::string wgetCommand(Refusal const& refusal, std::string const& url, std::string const& file) {
  std::string const body = refusal.method == std::string_view{"PUT"} ? "--method=PUT --body-file=" + file : "--post-file=" + file;
  return "wget -S -O /dev/null --tries=1 --max-redirect=0 " + body + ' ' + url;
}

std::string requestsCommand(Refusal const& refusal, std::string const& url, std::string const& file) {
  return "/usr/bin/python3 -c 'import sys, requests; m, u, p = sys.argv[1:]; "
         "print(requests.request(m, u, data=open(p, \"rb\"), allow_redirects=False).status_code)' " +
         std::string(refusal.method) + ' ' + url + ' ' + file;
}

std::string httpxCommand(Refusal const& refusal, std::string const& url, std::string const& file) {
  return "/usr/bin/python3 -c 'import sys, httpx; m, u, p = sys.argv[1:]; "
         "print(httpx.request(m, u, content=open(p, \"rb\").read()).status_code)' " +
         std::string(refusal.method) + ' ' + url + ' ' + file;
}

std::string fetchCommand(Refusal const& refusal, std::string const& url, std::string const& file) {
  return "node --no-warnings -e 'const [u, m, p] = process.argv.slice(1); "
         "fetch(u, {method: m, body: require(\"fs\").readFileSync(p), redirect: \"manual\"})"
         ".then(r => console.log(r.status), e => { console.log(String(e), String(e.cause)); process.exit(1); })' " +
         url + ' ' + refusal.method + ' ' + file;
}

// wget answers an error status, and a redirect it may not follow, with 8; a network error with 4.
Client const clients[] = {
    {"curl", "command -v curl", curlCommand, 0, false},
    {"wget", "command -v wget", wgetCommand, 8, true},
    {"requests", "/usr/bin/python3 -c 'import requests'", requestsCommand, 0, false},
    {"httpx", "/usr/bin/python3 -c 'import httpx'", httpxCommand, 0, false},
    {"nodeFetch", "command -v node", fetchCommand, 0, false},
};

struct Outcome {
  std::string output;  // stdout and stderr
  int exitCode = -1;
};

Outcome outcomeOf(std::string const& command) {
  Outcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> block;
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), pipe)) > 0;) outcome.output.append(block.data(), n);
  int const status = ::pclose(pipe);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

// The end of the output says what went wrong; a traceback above it adds nothing that helps.
std::string lastLines(std::string const& output, int count = 3) {
  auto begin = output.find_last_not_of("\r\n");
  if (begin == std::string::npos) return "(no output)";
  for (int i = 0; i < count && begin > 0; ++i) {
    begin = output.rfind('\n', begin - 1);
    if (begin == std::string::npos) begin = 0;
  }
  return output.substr(begin);
}

std::string statusReported(Client const& client, std::string const& output) {
  if (client.statusInHeadLines) {
    auto const line = output.find("\n  HTTP/1.1 ");
    return line == std::string::npos ? "" : output.substr(line + 12, 3);
  }
  return output.substr(0, output.find_last_not_of("\r\n") + 1);
}

void PrintTo(Client const& client, std::ostream* out) { *out << client.name; }

// A file of `largeBody` bytes for the real clients to send.
class LargeBodyFile : public ::testing::Test {
 protected:
  // Made once per test process (ctest runs each client in its own), removed with its directory.
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "refusedBody.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory = pattern;
    std::ofstream out{directory / "large.bin", std::ios::binary};
    std::string const data(sendBlock, 'f');
    for (std::size_t written = 0; written < largeBody; written += sendBlock) out << data;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }
  static inline std::filesystem::path directory;
};

class RealClient : public LargeBodyFile, public ::testing::WithParamInterface<Client> {};

TEST_P(RealClient, SeesTheStatusOfEveryRefusal) {
  auto const& client = GetParam();
  if (outcomeOf(client.available).exitCode != 0) GTEST_SKIP() << client.name << " is not installed";
  auto const file = directory / "large.bin";
  ASSERT_EQ(std::filesystem::file_size(file), largeBody);
  for (auto const& refusal : refusals) {
    std::string const url = "http://127.0.0.1:" + std::to_string(serverPort()) + refusal.path;
    // A reset hits the client only when it is still sending as the server closes: a race.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(describe(refusal) + ", attempt " + std::to_string(attempt));
      // A generous bound: a client that hangs fails, one slowed by a busy machine must not.
      auto const outcome = outcomeOf("timeout -k 5 60 " + client.command(refusal, url, file.string()));
      std::string const seen = statusReported(client, outcome.output) + ", exit " + std::to_string(outcome.exitCode);
      std::string const wanted = std::to_string(refusal.status) + ", exit " + std::to_string(client.exitCode);
      EXPECT_EQ(seen, wanted) << lastLines(outcome.output);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RefusedBody, RealClient, ::testing::ValuesIn(clients),
                         [](auto const& info) { return std::string(info.param.name); });

// aiohttp stops sending a body from a file or a generator once the reply has come, and then
// sends its next request on the same connection unless the reply said to close it: read as
// the rest of the body, that request would wait for ever.
constexpr char const* aiohttpAfterRefusal = R"(
import asyncio, sys, aiohttp

async def blocks(path):
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            yield block

async def main(url, path, chunked):
    async with aiohttp.ClientSession() as session:
        body = blocks(path) if chunked else open(path, "rb")
        async with session.post(url + "/nope", data=body) as reply:
            refused = reply.status
            await reply.read()
        async with session.get(url + "/download?bytes=1") as reply:
            print(refused, reply.status, len(await reply.read()))

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] == "chunked"))
)";

TEST_F(LargeBodyFile, AiohttpThatStopsSendingAtTheReplyGoesOnWithItsSession) {
  if (outcomeOf("/usr/bin/python3 -c 'import aiohttp'").exitCode != 0) GTEST_SKIP() << "aiohttp is not installed";
  auto const script = directory / "aiohttpAfterRefusal.py";
  std::ofstream{script} << aiohttpAfterRefusal;
  std::string const url = "http://127.0.0.1:" + std::to_string(serverPort());
  for (char const* framing : {"length", "chunked"}) {
    // It hung in most tries when the reply kept the connection; a few tries catch that.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(std::string(framing) + ", attempt " + std::to_string(attempt));
      auto const outcome = outcomeOf("timeout -k 5 60 /usr/bin/python3 " + script.string() + ' ' + url + ' ' +
                                     (directory / "large.bin").string() + ' ' + framing);
      EXPECT_EQ(statusReported(Client{}, outcome.output) + ", exit " + std::to_string(outcome.exitCode), "404 200 1, exit 0")
          << lastLines(outcome.output);
    }
  }
}

}  // namespace
}  // namespace brontavel::testing
