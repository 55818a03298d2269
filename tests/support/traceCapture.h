// Collects every check and trace report while it lives, so tests can assert
// the exact texts. One capture at a time per process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kivBase.h"

struct TraceCapture {
    struct Record {
        int kind;
        int level;
        std::string file;
        int line;
        std::string text;
    };

    TraceCapture() { kivSetTraceSink(&TraceCapture::sink, this); }
    ~TraceCapture() { kivSetTraceSink(nullptr, nullptr); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // True when some report's text equals `text` exactly.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& r : records)
            if (r.text == text)
                return true;
        return false;
    }
    // True when some check report (kivErrorMessage) carries this condition.
    bool checked(const std::string& condition) const {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& r : records)
            if (r.kind == KIV_TRACE_ERROR && r.text == condition)
                return true;
        return false;
    }
    size_t count() const {
        std::lock_guard<std::mutex> g(mutex);
        return records.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex);
        records.clear();
    }

    std::vector<Record> records;
    mutable std::mutex mutex;

private:
    static void sink(void* ctx, const kivTraceRecord& r) {
        auto* self = static_cast<TraceCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->mutex);
        self->records.push_back({r.nKind, r.nLevel, r.lpszFile ? r.lpszFile : "", r.nLine,
                                 r.lpszText ? r.lpszText : ""});
    }
};
