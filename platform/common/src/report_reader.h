// Reader side of the live-data reports, shared by the per-kind parse calls.
#pragma once

#include <cstddef>

#include "pdu/reports.h"

namespace reportreader {

// Copies size bytes of the kind's report through the handle (reportCopyOut:
// without a lock while no writer is inside). A handle not yet attached attaches once the writer has
// created the segment; a handle whose segment was removed and created anew
// by a later writer attaches the new one (a removed segment with no writer
// fails). Safe for many threads sharing one handle. 0 when copied.
int parse(ReportShmem* handle, ReportType_t type, void* copy, size_t size);
// A handle the caller keeps fixed: copies from it as it stands.
int parse(const ReportShmem* handle, ReportType_t type, void* copy, size_t size);

// Bounded text helpers for the measure functions.
struct TextOut {
    char* buf;
    size_t size;
    size_t len = 0;
    TextOut(char* b, size_t s);
    TextOut& add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    size_t done() const { return len; }
};

}  // namespace reportreader
