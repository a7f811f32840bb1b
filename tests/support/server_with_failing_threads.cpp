// The real server, except that only the first N of its thread starts succeed, N being the first
// argument; the later ones fail as they do when the system has no memory left for a thread. With
// "!" after N ("2!"), the first start to fail throws instead, as a thread library that reports
// failure by an exception does. The other arguments are the server's own.
#include <cstdlib>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int starts_left = std::atoi(argv[1]);
  const bool throws = std::string_view(argv[1]).ends_with("!");
  const std::vector<std::string_view> arguments(argv + 2, argv + argc);
  return velmorin::run_server(arguments, [&starts_left, throws](std::function<void()> body) {
    if (starts_left <= 0 && throws) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    if (starts_left <= 0) return false;
    --starts_left;
    return velmorin::platform::start_detached_thread(std::move(body));
  });
}
