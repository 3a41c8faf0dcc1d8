// The program from a terminal: the command line, the set-up commands (key,
// settings, terms, status) and the run without a window. Linked into the
// program only: it uses the pages' own rules for amounts and texts.
#pragma once

#include <string>
#include <vector>

#include "app/control.h"

namespace vq {

struct Bot;

// What the command line asks for. Only "--updated" as the first argument is
// the restart flag; "--headless" may follow it or come first. A first word
// "key", "set", "terms" or "status" names a set-up command, and every word
// after it belongs to that command. "--record" may come with either way of
// running. Other arguments are ignored, as the window program always has.
struct Invocation {
  bool updated = false;               // argv[1] is exactly "--updated"
  bool headless = false;              // run without a window
  bool record = false;                // "--record": record the public answers read
  bool help = false;                  // "--help" or "-h": print the usage, exit 0
  bool version = false;               // "--version": print the build, exit 0
  std::string unknown;                // the first word not understood (never after "--updated")
  bool http = false;                  // "--http ADDRESS" or "--http=ADDRESS": serve the web view
  std::string http_address;           // the word given to --http (empty when it had none)
  std::vector<std::string> command;   // a set-up command and its words; empty: run the program
};
Invocation ParseInvocation(int argc, char** argv);

// Runs a set-up command in the program folder (the working directory is set
// already) and returns the process's exit code: 0 done, 1 refused (another
// copy runs, the exchange refused the key, ...), 2 a usage error (the usage
// text is printed).
int RunCommand(const std::vector<std::string>& words);

// Applies a `set ...`, `key set` or `key erase` sent by a command to the
// running copy `bot`, with the same checks and texts as the command on the
// files (the entry point hands it to StartControl).
ControlAnswer ApplyControlRequest(Bot& bot, ControlRequest& request);

// The usage text printed for an unknown command or a bad value.
const char* UsageText();

// The running program without a window: starts the Bot, prints a line at
// start, every activity-log line as it is written and the update steps;
// returns when SIGINT or SIGTERM arrived (or an update took over), with the
// exit code. The caller stops the Bot afterwards.
// With the web view open (OpenWebView), it serves the Bot once started and
// its address is one of the lines printed at start.
int RunHeadless(Bot& bot, bool web_view = false);

// Prints the closing line of a headless run: how long the stop took.
void PrintHeadlessStopped(double seconds);

}  // namespace vq
