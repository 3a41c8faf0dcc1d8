// Settings changed while the program runs: the terminal's set-up commands
// (`velquor set ...`, `key set`, `key erase`) reach the running copy through
// a local socket in the data folder (data/vq_control.sock, owner-only, every
// peer checked to be this same user). One request per connection, one JSON
// line each way:
//
//   request  {"key_id":"...","secret":"...","words":["set","bet","5"]}
//   answer   {"code":0,"err":"","out":"Bet size: $5 per bet.\n"}
//
// The listener thread only queues a request; the window's frame (or the
// headless loop) applies it through the same functions a click uses and the
// answer goes back to the command, which prints it. A request the running
// copy has not started within the wait is taken back and answered "not
// applied", so a change is never made after its command gave up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vq {

struct Bot;

struct ControlRequest {
  std::vector<std::string> words;  // the command's words, "set" or "key" first
  std::string key_id;              // key set only
  std::string secret;              // key set only; wiped once applied
};

struct ControlAnswer {
  int code = 1;     // the command's exit code
  std::string out;  // printed on standard output
  std::string err;  // printed on standard error
};

// What applies a request to the running copy (the terminal commands' own
// code, given by the entry point). Runs on the thread that calls
// ServeControlRequests.
using ControlHandler = ControlAnswer (*)(Bot& bot, ControlRequest& request);

// data/vq_control.sock.
std::string ControlSocketPath();

// Opens the socket and starts the listener thread (nothing where the system
// has no local sockets, or when the socket cannot be made: the reason goes to
// the activity log and commands refuse while this copy runs, as before).
void StartControl(ControlHandler handler);
// Stops listening, answers every request not yet applied with "not applied"
// and removes the socket file. Call before the Bot stops.
void StopControl();

// Applies the requests waiting, on the calling thread (the window's frame or
// the headless loop). Cheap when none waits.
void ServeControlRequests(Bot& bot);

// The command's side: sends `request` to the running copy and waits for its
// answer. False when no copy listens (nothing was sent); true with the
// answer otherwise (an answer that never came is a failure "not applied" or
// "no answer", never a success).
bool AskRunningCopy(const ControlRequest& request, ControlAnswer* answer,
                    std::chrono::milliseconds wait = std::chrono::seconds(90));

// Tests: how long a request may wait to be taken up (60 s otherwise).
void SetControlTakeUpWaitForTest(std::chrono::milliseconds wait);

// Wire form of requests and answers (the tests read and write them raw).
std::string ControlRequestLine(const ControlRequest& request);
bool ParseControlRequest(const std::string& line, ControlRequest* request);
std::string ControlAnswerLine(const ControlAnswer& answer);
bool ParseControlAnswer(const std::string& line, ControlAnswer* answer);

}  // namespace vq
