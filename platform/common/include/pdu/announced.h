// What a service last announced of each of its sources (a device's status
// and the alarm words its driver compares against, an input's level, a
// door's state), kept beyond the process: the supervisor starts a service
// that died again, and the new process goes on from what the old one
// announced, so it logs, mails and traps only what changed since, and a
// change made while it was down once. The same record carries a source
// across a restart of the service's run.
//
// One file per service, PDU_ANNOUNCED_DIR "/<service>.json", in the private
// runtime folder: root's alone (no other account can plant or change it) and
// empty after a boot, when every status is announced once, as on a first
// start. Its form is {"sources":{"<key>":[<whole numbers>],...}}. It is
// replaced whole (temporary file in the folder, rename), and only after the
// announcements it records went out: a crash in between announces a change
// once more at worst, never loses one. It is read leniently: a file that is
// missing, damaged or too large is no record at all, and an entry that is no
// list of whole numbers is a source never announced.
//
// Not thread-safe: one thread of the service (or its callers in turn) uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pdu/paths.h"

#define PDU_ANNOUNCED_DIR PDU_PRIVATE_RUN_DIR "/announced"

namespace pdu {

// Whole numbers within +-2^53 (a JSON reader's exact range).
using AnnouncedWords = std::vector<int64_t>;

class AnnouncedRecord {
public:
    // service names the file; dir is for tests.
    explicit AnnouncedRecord(const char* service, const char* dir = PDU_ANNOUNCED_DIR);

    // Takes over what the file holds: what the process before announced.
    // Once, at the start, before the sources are built.
    void load();
    // What was last recorded of a source; nullptr when nothing was.
    const AnnouncedWords* find(const std::string& key) const;

    // One record of every source as it stands after its announcements:
    // begin(), put() each source, commit(). A source not put is forgotten
    // (removed from the settings, replaced by another).
    void begin();
    void put(const std::string& key, AnnouncedWords words);
    // Keeps the record and writes the file when it changed. false when the
    // file could not be written (logged once until a write succeeds again;
    // the next commit tries again). The record in memory is kept either way.
    bool commit();

    // One source's entry as it stands right after its announcement, written
    // at once when it changed (the other entries stay as recorded). Same
    // result as commit().
    bool update(const std::string& key, AnnouncedWords words);

    // Forgets every source, the file too.
    void forget();

    const std::string& path() const { return path_; }

private:
    bool write();

    std::string path_;
    std::map<std::string, AnnouncedWords> kept_;
    std::map<std::string, AnnouncedWords> next_;
    bool unwritten_ = false;
    bool failureLogged_ = false;
};

}  // namespace pdu
