// Relay request channel: dispatch of one request, replies, pending switches.
#pragma once

#include <cstddef>
#include <string>

#include "context.h"
#include "pdu/relays.h"

namespace relayd {

void requestDispatch(const RelaysRequest& request, ProgressFn progress);
// One request taken from the queue: its receipt, then its dispatch.
void requestTake(const RelaysRequest& request, ProgressFn progress);
// The client's queue named in a request field; empty when there is none or
// the name is refused (logged once per name): not a single-level name, or a
// queue relayd serves. Receipt and reply queues a client has not made yet
// are made by the send.
std::string clientQueueName(const char (&field)[32]);
void receiptSend(const char* queue);
void responseSend(const char* queue, const RelaysResponse& response);

// Pending switches (under busLock). Add refuses (false) when the list is full
// after dropping entries older than the expiry.
bool pendingSwitchAdd(const RelaysRequest& request);
void pendingSwitchConfirm(int unit, int load);
size_t pendingSwitchCount();
void pendingSwitchClear();

}  // namespace relayd
