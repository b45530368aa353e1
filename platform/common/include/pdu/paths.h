// Fixed places of the system.
#pragma once

#define PDU_SETTINGS_ROOT "/home/system/settings"
#define PDU_SETTINGS_DIR "/home/system/settings/pdu"
#define PDU_STATE_DIR "/home/system/state"
#define PDU_SERVICE_LIST PDU_SETTINGS_ROOT "/pdu.json"
