// Relay request channel: dispatch of one request, replies, pending switches.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "context.h"
#include "pdu/relays.h"

namespace relayd {

// What a switching request's receipt tells: accepted (its new states saved,
// before the relays are written), refused (nothing switched: too late, or
// not saved), or lost (refused as nobody would carry it out: an outlet of a
// module that does not answer, or one that does not exist).
enum class Verdict { Accepted, Refused, Lost };
// Told a switching request's verdict; at most once per request.
using Acknowledge = std::function<void(Verdict)>;

void requestDispatch(const RelaysRequest& request, ProgressFn progress, const Acknowledge& accepted = {});
// Commands 1, 2 and 16: accepted or refused before their receipt goes.
bool switchCommand(uint32_t cmd);
// One request taken from the queue: its receipt, then its dispatch; for a
// switching command the receipt goes once it was accepted or refused.
void requestTake(const RelaysRequest& request, ProgressFn progress);
// The client's queue named in a request field; empty when there is none or
// the name is refused (logged once per name): not a single-level name, or a
// queue relayd serves. Receipt and reply queues a client has not made yet
// are made by the send.
std::string clientQueueName(const char (&field)[32]);
void receiptSend(const char* queue, RelaysReceipt value = 0);
void responseSend(const char* queue, const RelaysResponse& response);

// Pending switches (under busLock). Add refuses (false) when the list is full
// after dropping entries older than the expiry.
bool pendingSwitchAdd(const RelaysRequest& request);
void pendingSwitchConfirm(int unit, int load);
// Drops the entry just added (its switch was refused after all).
void pendingSwitchDropNewest();
size_t pendingSwitchCount();
void pendingSwitchClear();

}  // namespace relayd
