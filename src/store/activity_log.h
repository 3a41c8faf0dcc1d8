// The activity log: vq_log.txt in the data folder and Bot::log_tail.
#pragma once

#include <cstddef>
#include <string>

namespace vq {

struct Bot;

std::string LogPath();

// Called with every line AppendLog writes (time stamp included, no line end),
// after it reached the file; the program without a window prints them. Null
// (the default) for none. Set before the Bot starts.
using LogEchoFn = void (*)(const std::string& line);
void SetLogEcho(LogEchoFn fn);

// Appends one time-stamped line. Takes state_lock itself: the caller must not hold it.
void AppendLog(Bot& bot, const std::string& message);

// How many lines of the file carry exactly `message` after their time stamp.
// Reads the whole file; for the rare check whether a line made it to disk
// before the program was stopped.
size_t CountLogMessages(const std::string& message);

// Reads and trims the file, fills log_tail with its newest 120 lines. Called by Start.
void LoadLogTail(Bot& bot);

}  // namespace vq
