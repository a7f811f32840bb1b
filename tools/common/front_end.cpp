#include "tools/common/front_end.h"

#include <exception>
#include <iostream>
#include <sstream>

#include "velmorin_version.h"

namespace velmorin::tools {
namespace {

// `text` with every line that is not empty indented by four spaces.
std::string indented(const std::string& text) {
  std::istringstream lines(text);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    result += line.empty() ? "\n" : "    " + line + "\n";
  }
  return result;
}

std::string section(const char* heading, const std::string& body) {
  return std::string(heading) + "\n" + indented(body);
}

// One option line: the option padded to the column where the explanations begin.
std::string option_line(std::string_view option, std::string_view explanation) {
  constexpr std::size_t kExplanationColumn = 24;
  std::string line(option);
  line.resize(std::max(kExplanationColumn, line.size() + 1), ' ');
  return line + std::string(explanation) + "\n";
}

}  // namespace

std::string identity_option_lines(std::string_view subject) {
  const std::string of(subject);
  return option_line("--hardware CODE", "hardware code " + of + ", e.g. 0x201") +
         option_line("--type TYPE", "software type " + of + ", e.g. 0x1000") +
         option_line("--version VERSION", "version " + of + ": MAJOR.MINOR in decimal, e.g. 2.2,") +
         option_line("", "or the word a box reports, e.g. 0x0202");
}

std::string server_option_lines() {
  return option_line("HOST[:PORT]", "the server's address and its server port (8000 unless given)");
}

std::string output_option_line(std::string_view what) {
  return option_line("-o, --output FILE", what);
}

std::optional<BoxIdentity> parse_box_identity(const BoxIdentityText& text, bool optional,
                                              std::string& error) {
  using Parse = std::function<std::optional<uint64_t>(std::string_view)>;
  const auto number_of_at_most = [](uint64_t limit) -> Parse {
    return [limit](std::string_view value) { return parse_unsigned(value, limit); };
  };
  const Parse version = [](std::string_view value) -> std::optional<uint64_t> {
    return parse_version(value);
  };
  struct Field {
    const char* option;
    const std::string& text;
    Parse parse;
    const char* wrong;
  };
  const Field fields[] = {
      {"--hardware", text.hardware, number_of_at_most(0xffffffff),
       "--hardware needs a number of at most 32 bits, e.g. 0x201"},
      {"--type", text.type, number_of_at_most(0xffff),
       "--type needs a number of at most 16 bits, e.g. 0x1000"},
      {"--version", text.version, version,
       "--version needs MAJOR.MINOR with each part from 0 to 255, e.g. 2.2, or a word of at "
       "most 16 bits, e.g. 0x0202"},
  };
  uint64_t values[std::size(fields)] = {};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& field = fields[i];
    if (field.text.empty() && optional) continue;
    if (field.text.empty()) {
      error = std::string(field.option) + " is required";
      return std::nullopt;
    }
    const std::optional<uint64_t> value = field.parse(field.text);
    if (!value) {
      error = field.wrong;
      return std::nullopt;
    }
    values[i] = *value;
  }
  return BoxIdentity{static_cast<uint32_t>(values[0]), static_cast<uint16_t>(values[1]),
                     static_cast<uint16_t>(values[2])};
}

std::optional<uint32_t> parse_kind(std::string_view text, std::string& error) {
  const std::optional<uint64_t> kind = parse_unsigned(text, 0xffffffff);
  if (!kind) {
    error = "--kind needs a number of at most 32 bits";
    return std::nullopt;
  }
  return static_cast<uint32_t>(*kind);
}

ToolCommandLine::ToolCommandLine(std::string program, Manual manual)
    : program_(std::move(program)), manual_(std::move(manual)), app_(manual_.name, program_) {
  // A path such as /tmp/a.zup is a path on every system, never a "/option" as Windows tools
  // sometimes read it.
  app_.allow_windows_style_options(false);
}

void ToolCommandLine::add_box_identity(CLI::App& to, BoxIdentityText& identity,
                                       std::string_view purpose) {
  const std::string of(purpose);
  to.add_option("--hardware", identity.hardware, "hardware code " + of);
  to.add_option("--type", identity.type, "software type " + of);
  to.add_option("--version", identity.version, "version " + of);
}

CLI::Option* ToolCommandLine::add_kind(CLI::App& to, std::string& kind) {
  return to.add_option("--kind", kind, "image kind");
}

CLI::Option* ToolCommandLine::add_server(CLI::App& to, std::string& server) {
  return to.add_option("server", server, "HOST[:PORT]")->required();
}

CLI::Option* ToolCommandLine::add_output_file(CLI::App& to, std::string& path,
                                              std::string_view what) {
  return to.add_option("-o,--output", path, std::string(what));
}

void ToolCommandLine::add_program_version() {
  app_.set_version_flag("--version", program_ + " " + std::string(kPackageVersion));
}

std::optional<int> ToolCommandLine::parse(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << manual_text();
    return kSuccess;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return kSuccess;
  } catch (const CLI::ParseError& error) {
    return reject(error.what());
  }
  return std::nullopt;
}

std::string ToolCommandLine::manual_text() const {
  const std::string options = option_line("-h, --help", "print this manual and exit") +
                              manual_.options +
                              "\nNumbers are decimal, or hexadecimal when written with 0x.\n";
  const std::string exit_status = manual_.exit_status + "2   the command line is wrong\n";
  return section("NAME", manual_.name + "\n") + "\n" + section("SYNOPSIS", manual_.synopsis) +
         "\n" + section("DESCRIPTION", manual_.description) + "\n" + section("OPTIONS", options) +
         "\n" + section("EXIT STATUS", exit_status) + "\n" + section("EXAMPLES", manual_.examples);
}

int ToolCommandLine::fail(std::string_view message) const {
  std::cerr << program_ << ": " << message << "\n" << std::flush;
  return kFailure;
}

int ToolCommandLine::reject(std::string_view message) const {
  std::cerr << program_ << ": " << message << "\nTry '" << program_ << " --help'.\n" << std::flush;
  return kBadCommandLine;
}

int run_guarded(std::string_view program, const std::function<int()>& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    std::cerr << program << ": unexpected error: " << error.what() << "\n";
  } catch (...) {
    std::cerr << program << ": unexpected error\n";
  }
  return kFailure;
}

}  // namespace velmorin::tools
