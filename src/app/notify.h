// Alerts to a webhook: one JSON POST for each event an operator acts on (a
// fill, a settlement, the daily loss limit reached, the key refused, the
// exchange or the maker's service unreachable and back, an update installed,
// the program started or stopped).
//
// The address lives in its own owner-only file in the data folder
// (vq_notify.txt, one line), beside the settings file, whose members are fixed.
// Events are queued by whichever thread sees them and sent by one sender
// thread: a full queue drops its oldest message (counted, and the count goes
// out with the next message), each message gets a few tries with growing
// pauses, every try has short time-outs, and nothing here ever waits on the
// network while holding a lock a trading loop needs.
//
// The body carries the same human line twice, as "text" (the member chat
// services of the Slack kind read) and as "content" (the Discord kind),
// plus structured members: "event", "time" (UTC, ISO 8601), "mode" and the
// event's amounts. No key id or secret ever goes into a message.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/common.h"

namespace vq {

struct Bet;

// http:// or https:// (any case), a host, no blanks or control characters,
// at most 2000 characters.
bool ValidNotifyUrl(const std::string& url);

// data/vq_notify.txt.
std::string NotifyPath();
// The saved address; empty when none is saved or the file holds no valid one.
std::string LoadNotifyUrl();
// Writes the address (owner-only file); true when it landed.
bool SaveNotifyUrl(const std::string& url);
// Removes the file; true when no address is saved afterwards.
bool EraseNotifyUrl();

// The message body: members in ascending key order, compact. `fields` holds
// the event's own members (amounts, titles); `dropped` > 0 adds "dropped".
std::string NotifyBody(const std::string& event, const std::string& mode, const std::string& text,
                       const Json& fields, double unix_time, long long dropped);

// One POST of `body` to `url` with the sender's time-outs; the HTTP status,
// 0 when no answer came. `abort` (may be null) ends the transfer at once when
// it turns true.
int PostNotifyBody(const std::string& url, const std::string& body, long timeout_s,
                   const std::atomic<bool>* abort = nullptr);

// The sender's limits. Tests shorten the pauses.
struct NotifyLimits {
  size_t queue = 64;                                  // messages waiting at most
  int tries = 4;                                      // tries per message
  std::chrono::milliseconds first_pause{1000};        // before the second try; doubles after
  long timeout_s = 5;                                 // one try's time-out
  double unreachable_after_s = 180;                   // failures this long make "unreachable"
};
NotifyLimits& NotifyLimitsNow();

// Starts the sender for `url` (no-op when empty or invalid). Before Stop, every
// Notify call queues a message; without a started sender it does nothing.
void StartNotifier(const std::string& url);
// Gives the queue at most `drain` to empty, then ends any try in progress and
// joins the sender. Messages still waiting are dropped.
void StopNotifier(std::chrono::milliseconds drain);
// A new address while the program runs: later messages go to `url`; an empty
// one stops the sender (what waits is given a moment to go first).
void ChangeNotifier(const std::string& url);
// Queues one message; never blocks on the network.
void Notify(const std::string& event, const std::string& mode, const std::string& text,
            const Json& fields = Json::object());
// Messages dropped because the queue was full, since the start.
long long NotifyDropped();

// Event hooks: small calls at the places the events happen.
void NotifyFill(const Bet& bet, const std::string& line);
void NotifySettlement(const Bet& bet, const std::string& line);
// A parlay's purchase or settlement (always live).
void NotifyParlay(const std::string& event, const std::string& line, double cost, double profit);
// After a settlement moved the day's result of `mode` from `before` to `after`:
// a message when this crossed the loss limit.
void NoteDayResult(const std::string& mode, double before, double after, double limit);
// The answer to a signed request: 401 says the key is refused (one message
// until an answer other than 401 comes); 0 says nothing about the key.
void NotifyKeyAnswer(int status);

// The services whose reachability is watched.
enum class Service { kExchange, kMaker };
// A contact with `service` ended with `status` (0: no answer). Failures (no
// answer, 5xx) for longer than the limit send "unreachable" once; the next
// answer after that sends "reachable".
void NotifyContact(Service service, int status);

}  // namespace vq
