// What a failing end-to-end test shows of a program it ran, of the network and of the machine
// it ran on, read from /proc where the system has it: how the program ended, what its threads
// wait on, how full its UDP sockets' queues are, what the kernel dropped and how hard the
// machine was pressed. Where /proc is missing those parts are left out.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmorin::testing {

// "exited with status N" or "ended by signal N (name)", for a status as waitpid gives it.
std::string describe_wait_status(int wait_status);

// Each thread of `pid` on a line: its id, its state (R running, S sleeping, D waiting on a
// device, T stopped, Z ended), the kernel function it waits in, and how long it has run on a
// CPU and how long it was ready to run but waited for one, so that a thread the machine starved
// of CPU time is told from one that waited for work.
std::string thread_states(pid_t pid);

// Each UDP socket `pid` holds on a line: its local port, the bytes waiting in its receive queue
// and the datagrams the kernel dropped for it.
std::string udp_sockets_of(pid_t pid);

// The counters of the whole network namespace that tell datagrams the kernel threw away: UDP
// receive errors (a full queue, memory over the system's UDP limit), the UDP memory in use and
// the packets the per-CPU input queues dropped.
std::string udp_drop_counters();

// What the kernel logged about `pid`: a fault ("segfault at ...") or the memory killer's choice
// ("Killed process N"). Empty when the kernel said nothing or its log cannot be read; a program
// ended by a signal with nothing here was ended by another process.
std::string kernel_messages_about(pid_t pid);

// How hard the whole machine is pressed: for CPU, I/O and memory, the share of the last 10, 60
// and 300 seconds in which some (or all) tasks waited for it, where the kernel tells it; and its
// warnings of the last ten minutes of a CPU or task that stalled (an RCU stall, a lockup, a task
// blocked for minutes). A server silent on a machine that stalled is no fault of the server.
std::string machine_pressure();

// The last `count` lines of `text`, whole.
std::string last_lines(const std::string& text, std::size_t count);

}  // namespace velmorin::testing
