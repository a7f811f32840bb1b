// Test support: plain HTTP over TCP on 127.0.0.1, enough to talk to a monitoring server or an
// exporter the tests start. POSIX only, like the rest of the end-to-end harness.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmorin::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

struct HttpResponse {
  int status = 0;
  std::string body;
};

// GET `target` ("/metrics", "/api/v1/query?query=up") from 127.0.0.1:`port` as HTTP/1.0, so that
// the server closes the connection after its answer and its body needs no decoding. Nothing when
// nothing answers, the answer is not HTTP, or it is not whole within `limit`.
std::optional<HttpResponse> http_get(int port, const std::string& target,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// `text` with every byte but the unreserved ones written as %XX, for a query parameter.
std::string percent_encoded(const std::string& text);

}  // namespace velmorin::testing
