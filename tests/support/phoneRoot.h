// A private phone root for one test: a fresh temporary folder that
// PHONEBASE_ROOT points at while the object lives.
#pragma once

#include <string>
#include <vector>

struct PhoneRoot {
    PhoneRoot();
    ~PhoneRoot();
    PhoneRoot(const PhoneRoot&) = delete;
    PhoneRoot& operator=(const PhoneRoot&) = delete;

    // Host path of a phone path ("/a/b" -> "<root>/a/b").
    std::string path(const std::string& phonePath) const;
    // Writes a file at a phone path, creating its folders.
    void write(const std::string& phonePath, const std::string& bytes) const;
    // Reads a file at a phone path ("" when missing).
    std::string read(const std::string& phonePath) const;
    bool exists(const std::string& phonePath) const;
    // The names in a folder at a phone path, sorted; empty when it is
    // missing. Compared whole, it shows a temporary left behind.
    std::vector<std::string> list(const std::string& phonePath) const;

    std::string root;
    std::string previous; // PHONEBASE_ROOT before, restored after
    bool hadPrevious = false;
};
