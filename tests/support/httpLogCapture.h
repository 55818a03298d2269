// Collects the HTTP and HTTPS clients' debug lines (what would go to
// syslog) while it lives, so tests can assert the exact texts. One capture
// at a time per process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/http_log.h"

struct HttpLogCapture {
    HttpLogCapture() { httpLogSetSink(&HttpLogCapture::sink, this); }
    ~HttpLogCapture() { httpLogSetSink(nullptr, nullptr); }
    HttpLogCapture(const HttpLogCapture&) = delete;
    HttpLogCapture& operator=(const HttpLogCapture&) = delete;

    // Every line, each followed by "\n".
    std::string all() const {
        std::lock_guard<std::mutex> g(mutex);
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
    // True when some line holds `text`.
    bool has(const std::string& text) const {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex);
        lines.clear();
        priorities.clear();
    }

    std::vector<std::string> lines;
    std::vector<int> priorities;
    mutable std::mutex mutex;

private:
    static void sink(void* ctx, int priority, const char* line) {
        auto* self = static_cast<HttpLogCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->mutex);
        self->lines.push_back(line);
        self->priorities.push_back(priority);
    }
};
