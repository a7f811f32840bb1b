// The command line every operator tool shares: the options that mean the same in each tool (a
// box's identity, the server's address, the output file), one layout of the manual, one wording
// of errors and one set of exit statuses. A tool builds its CLI::App through a ToolCommandLine,
// adds its own options beside the shared ones, and runs its work through run_guarded, so that no
// exception ends a tool without a line saying why.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/arguments.h"

namespace velmorin::tools {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kBadCommandLine = 2;

// The sections of a tool's manual, printed by --help in this order, each indented by four
// spaces under its heading. The options section holds the tool's own lines and those of the
// shared options (identity_option_lines() and the like), where the tool wants them.
struct Manual {
  std::string name;         // "velmorin-box - behave like a box ..."
  std::string synopsis;     // one usage per line
  std::string description;  // paragraphs
  std::string options;      // "-h, --help" and the note on numbers are added
  std::string exit_status;  // lines "N   meaning"; status 2, a wrong command line, is added
  std::string examples;     // one command per line
};

// The manual's lines for the shared options, in the layout of Manual::options.
std::string identity_option_lines(std::string_view subject);
std::string server_option_lines();
std::string output_option_line(std::string_view what);

// The hardware code, software type and version a box reports or an image is for, as the
// operator wrote them.
struct BoxIdentityText {
  std::string hardware;
  std::string type;
  std::string version;
};

struct BoxIdentity {
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;

  bool operator==(const BoxIdentity&) const = default;
};

// The identity the texts give. Missing texts are an error unless `optional`, when they count as
// 0; `error` then holds the one-line reason.
std::optional<BoxIdentity> parse_box_identity(const BoxIdentityText& text, bool optional,
                                              std::string& error);

// The image kind --kind gives: a number of at most 32 bits. Nothing, with the one-line reason in
// `error`, otherwise.
std::optional<uint32_t> parse_kind(std::string_view text, std::string& error);

class ToolCommandLine {
 public:
  ToolCommandLine(std::string program, Manual manual);

  CLI::App& app() { return app_; }
  const std::string& program() const { return program_; }

  // Shared options, each added to `to`: the tool's app or one of its subcommands.
  // --hardware, --type and --version; checked afterwards by parse_box_identity.
  void add_box_identity(CLI::App& to, BoxIdentityText& identity, std::string_view purpose);
  // --kind KIND; `kind` keeps its value ("0", code) unless given. Checked by parse_kind.
  CLI::Option* add_kind(CLI::App& to, std::string& kind);
  // The server as the positional HOST[:PORT].
  CLI::Option* add_server(CLI::App& to, std::string& server);
  // -o/--output FILE.
  CLI::Option* add_output_file(CLI::App& to, std::string& path, std::string_view what);

  // --version at the top of the command line prints "PROGRAM <package version>". Not for a tool
  // whose own --version is a box's version.
  void add_program_version();

  // Parses the command line. Nothing when the tool is to go on; otherwise the status to exit
  // with, after the manual (for --help) or the error has been printed.
  std::optional<int> parse(int argc, char** argv);

  // The manual as --help prints it.
  std::string manual_text() const;

  // "PROGRAM: MESSAGE" on standard error, for a failure while working. Returns kFailure.
  int fail(std::string_view message) const;
  // The same followed by the hint to read the manual. Returns kBadCommandLine.
  int reject(std::string_view message) const;

 private:
  std::string program_;
  Manual manual_;
  CLI::App app_;
};

// Runs `work` and returns its status; an exception that escapes it is printed as one line
// "PROGRAM: unexpected error: WHAT" and gives kFailure.
int run_guarded(std::string_view program, const std::function<int()>& work);

}  // namespace velmorin::tools
