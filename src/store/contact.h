// Contact with the two services the program lives on, the exchange and the
// maker's service, and the exchange's verdict on the API key. Every request
// that goes out reports how it was answered; an outage or a refused key then
// writes one activity-log line when it begins and one when it ends, instead
// of staying silent (or repeating itself once per request).
#pragma once

#include <string>

namespace vq {

struct Bot;

enum class Peer { kExchange, kMaker };

// Requests in a row without any answer (status 0) before a service counts as
// unreachable: one lost request is not an outage.
inline constexpr int kUnreachableAfter = 2;

// Texts of the lines written (after the time stamp); "%s" is a duration as
// DurationText writes it.
inline constexpr const char* kExchangeUnreachableLine =
    "exchange unreachable - requests get no answer; retrying";
inline constexpr const char* kExchangeBackLine = "exchange reachable again after %s";
inline constexpr const char* kMakerUnreachableLine =
    "maker's service unreachable - rules, fill reports and updates wait; retrying";
inline constexpr const char* kMakerBackLine = "maker's service reachable again after %s";
inline constexpr const char* kKeyRefusedLine =
    "exchange refuses the API key (HTTP 401) - no live order or balance read works until the key is replaced";
inline constexpr const char* kKeyAcceptedLine = "exchange accepts the API key again";

// A request to `peer` came back with `status` (0: no answer at all). Any
// thread; never while state_lock is held (it may write a log line).
void NoteContact(Peer peer, int status);
// A signed request came back with `status`: 401 means the key is refused, a
// 2xx answer that it is accepted; anything else says nothing about the key.
void NoteKeyAnswer(int status);

// The Bot whose activity log gets the lines (null: none; the state is still
// kept). Bot::Start sets it, Bot::Stop takes it back; once Stop has returned
// no line is being written to that Bot.
void SetContactLogBot(Bot* bot);
void ClearContactLogBot(Bot* bot);

// What is known now, for the status report.
struct ContactStatus {
  double exchange_ok = 0;    // Unix seconds (system clock) of the last answer from the exchange; 0: none yet
  double maker_ok = 0;       // the same for the maker's service
  bool exchange_down = false;  // an outage has been announced and not ended
  bool maker_down = false;
  int key = 0;               // 1 accepted (last verdict a 2xx), -1 refused (401), 0 not known yet
};
ContactStatus GetContactStatus();

// "42 s", "4 min 10 s", "3 h 5 min", "2 d 4 h": a duration in whole units.
std::string DurationText(double seconds);

// Tests only: forget everything.
void ResetContact();

}  // namespace vq
