// The server's log, one line at a time: what each line of a velmorin log says, read strictly.
// A line is an event only when it is exactly what the server's own formatters print (the
// protocol layer's lines, time stamps, kind labels, descriptors and the loss notice): a kind
// label the server can print, an address of four canonical octets, a time stamp of a real date
// whose weekday fits it. Anything else, a box's own text included, is an "other" line and
// changes no count. What a line says depends on its text alone (and the open prefix handed in),
// but the parser is not free of state: each thread keeps the last time stamp it read with its
// value, since the lines of one second share their stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/rollout_plan.h"

namespace velmorin::tools {

enum class LogEvent {
  begin,           // "Begin uploading code to 10.0.0.5 (<stamp>) ..."
  done,            // "Done uploading code to 10.0.0.5 (<stamp>)"
  server_ready,    // "Upgrade server ready..."
  request,         // "<stamp> <address>  H=00000201 S=1000 V=0202 T=00 '<text>'"
  answer,          // "\t-> <none>", "\t-> <testok>" or "\t-> <udp: 10.0.0.1 8500 123>"
  output_blocked,  // "output blocked: 12 lines dropped", alone or completing request prefixes
  data_stream,     // "Data stream 0 port: 40001", at start-up
  image_found,     // "image found: code -- corvana.h323.v2.4", at start-up
  plan_decision,   // "<stamp> plan: image 'firmware.zup' halted (...)", see rollout_plan.h
  other,
};

enum class Answer : uint8_t { none, testok, descriptor };

struct LogLine {
  LogEvent event = LogEvent::other;
  std::optional<int64_t> time;  // seconds on the log's own clock; empty for "<time unknown>"
  uint32_t address = 0;         // the box; first octet in the high byte
  int32_t option_number = 0;    // begin, done and image_found: the kind as its label names it
  uint32_t hardware = 0;        // request
  uint16_t software_type = 0;   // request
  uint16_t version = 0;         // request; image_found: the image's (0xffff for any)
  uint32_t kind = 0;            // request: the kind asked for
  // request: the box's own name (see identify_box); empty when it sends none of its own.
  std::string name;
  Answer answer = Answer::none;  // answer
  int32_t data_port = 0;         // data_stream, and an answer with a descriptor
  uint32_t stream_index = 0;     // data_stream: the image's place on the command line
  int64_t dropped_lines = 0;     // output_blocked
  // plan_decision: what the server decided. Such lines are few, so the decision is kept apart
  // and the lines of every other kind stay small.
  std::shared_ptr<const PlanDecision> plan;
  // The server whose log holds the line, as the reader numbers the servers; the parser leaves
  // it 0 and a reader of several servers' logs sets it.
  uint16_t server = 0;
};

// What one line says (a trailing carriage return, as a Windows server writes, is ignored).
// Request prefixes left open by the server ("<stamp> <address> ") in front of a download line or
// a loss notice are skipped, since such a line may complete a line another message started; in
// front of a request's detail the last of them is the request's own. A prefix a loss notice
// completes is no request: the notice counts its lost lines, as it does alone.
LogLine parse_log_line(std::string_view line);

// The prefix of the most recent request left open in front of another message: a detail line
// printed alone (" H=...") belongs to it. Updated by parse_log_line_after. Plain fields, each
// written and read on its own: the reader parses millions of lines a second, and copying a
// structure just written costs a wait on the processor's store buffer.
struct OpenPrefix {
  int64_t time = 0;
  bool time_known = false;
  uint32_t address = 0;
  bool present = false;
};

// As parse_log_line, but a detail line printed alone is completed by `open`, and the open prefix
// is remembered for the next line.
LogLine parse_log_line_after(std::string_view line, OpenPrefix& open);

// The same, written into `parsed`, which must be a fresh LogLine: a reader filling batches
// writes each line where it stays instead of copying it there.
void parse_log_line_into(std::string_view line, OpenPrefix& open, LogLine& parsed);

}  // namespace velmorin::tools
