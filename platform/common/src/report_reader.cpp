#include "report_reader.h"

#include <sys/shm.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace reportreader {

namespace {
std::mutex gAttachMutex;  // guards the handles while they are (re)attached

// A segment that was not removed keeps its key, so no newer one can exist
// beside it: one look at the segment itself, no path lookup for the key.
bool stillKeyed(int shmId)
{
    shmid_ds ds{};
    return shmctl(shmId, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) == 0;
}
}  // namespace

int parse(ReportShmem* handle, ReportType_t type, void* copy, size_t size)
{
    if (!handle || !copy) {
        return -1;
    }
    ReportShmem snapshot;
    {
        std::lock_guard<std::mutex> g(gAttachMutex);
        if (handle->addr && handle->type != type) {
            return -1;
        }
        if (!handle->addr) {
            if (reportShmemInit(type, handle) != 0) {
                handle->type = type;
                return -1;
            }
        } else if (!stillKeyed(handle->shmId)) {
            const int current = shmget(reportKey(type), 0, 0);
            if (current < 0) {
                return -1;  // the writer removed its segment and has not made a new one
            }
            if (current != handle->shmId) {
                // The old mapping stays attached: another thread may still be
                // copying from the snapshot it took.
                ReportShmem fresh;
                if (reportShmemInit(type, &fresh) != 0) {
                    return -1;
                }
                *handle = fresh;
            }
        }
        snapshot = *handle;
    }
    return reportCopyOut(static_cast<const ReportShmem*>(&snapshot), copy, size);
}

int parse(const ReportShmem* handle, ReportType_t type, void* copy, size_t size)
{
    if (!handle || !copy || handle->type != type) {
        return -1;
    }
    return reportCopyOut(handle, copy, size);
}

TextOut::TextOut(char* b, size_t s) : buf(b), size(b ? s : 0)
{
    if (size > 0) {
        buf[0] = '\0';
    }
}

TextOut& TextOut::add(const char* fmt, ...)
{
    if (size == 0 || len + 1 >= size) {
        return *this;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n > 0) {
        len += static_cast<size_t>(n);
        if (len >= size) {
            // Cut to the buffer, never inside a UTF-8 sequence ("°").
            len = size - 1;
            size_t lead = len;
            while (lead > 0 && (static_cast<unsigned char>(buf[lead - 1]) & 0xC0) == 0x80) {
                --lead;
            }
            if (lead > 0 && static_cast<unsigned char>(buf[lead - 1]) >= 0xC0) {
                const unsigned char c = static_cast<unsigned char>(buf[lead - 1]);
                const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (len - (lead - 1) < need) {
                    len = lead - 1;
                }
            }
            buf[len] = '\0';
        }
    }
    return *this;
}

}  // namespace reportreader
