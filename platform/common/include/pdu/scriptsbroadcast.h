// Texts that user scripts ask to show to the operator. scriptd writes the
// last one to "/home/system/state/scripts_broadcast" (at most 120 bytes, no
// terminator), replacing the file's content each time. A reading process
// shows each text once: a text counts as pending while the file holds one
// that this process has not taken with scriptsBroadcastGet yet (the file's
// identity, size and modification time tell a new text from a taken one).
#pragma once

#include <cstddef>

#define PDU_SCRIPTS_BROADCAST_PATH "/home/system/state/scripts_broadcast"

bool scriptsBroadcastRequired();
// 0 with the text, NUL-terminated and cut to size - 1, in buffer; the text
// counts as taken. Non-zero when no text is pending.
int scriptsBroadcastGet(char* buffer, size_t size);
