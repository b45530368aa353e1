// Fixed places of the system.
#pragma once

#define PDU_SETTINGS_ROOT "/home/system/settings"
#define PDU_SETTINGS_DIR "/home/system/settings/pdu"
#define PDU_STATE_DIR "/home/system/state"
#define PDU_SERVICE_LIST PDU_SETTINGS_ROOT "/pdu.json"
// The services' private files and locks: a root-owned folder that no other
// account can write (/run is root's), made on first use.
#define PDU_PRIVATE_RUN_DIR "/run/pdu"
#define PDU_LOCK_DIR PDU_PRIVATE_RUN_DIR "/locks"
// Files of one use (merges, archives being built, downloads in transit), each
// made O_EXCL under a name of its own (PduTempFile): no other account can
// reach them, nor any name a program derives from them.
#define PDU_PRIVATE_TMP_DIR PDU_PRIVATE_RUN_DIR "/tmp"
// The reply sockets of the services' clients: only root may send to them.
#define PDU_REPLY_SOCKET_DIR PDU_PRIVATE_RUN_DIR "/sockets"
// The twins of the services' sockets that every account may send to: root's
// clients reach the services there, where no other account can crowd them.
#define PDU_SERVICE_SOCKET_DIR PDU_PRIVATE_RUN_DIR "/services"
