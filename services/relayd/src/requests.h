// Relay request channel: dispatch of one request, replies, pending switches.
#pragma once

#include <cstddef>

#include "context.h"
#include "pdu/relays.h"

namespace relayd {

void requestDispatch(const RelaysRequest& request, ProgressFn progress);
void receiptSend(const char* queue);
void responseSend(const char* queue, const RelaysResponse& response);

// Pending switches (under busLock). Add refuses (false) when the list is full
// after dropping entries older than the expiry.
bool pendingSwitchAdd(const RelaysRequest& request);
void pendingSwitchConfirm(int unit, int load);
size_t pendingSwitchCount();
void pendingSwitchClear();

}  // namespace relayd
