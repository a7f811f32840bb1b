// velmorin: serves firmware and language-pack images to telephone adapter boxes over UDP.
#include <string_view>
#include <vector>

#include "server/server.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velmorin::run_server(arguments);
}
