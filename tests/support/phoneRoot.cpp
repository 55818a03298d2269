/*
 * Gives a test its own directory tree by switching an environment variable for the whole process.
 * The constructor saves the old value and the destructor puts it back, so nested objects must end
 * in reverse order of creation. The file helpers all map their argument through path() and work on
 * the host file system.
 */
#include "phoneRoot.h"

#include "kivShare.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

PhoneRoot::PhoneRoot() {
    // mkdtemp overwrites the X's in place, so tmpl must be writable and afterwards holds the real
    // folder name.
    std::string tmpl = (fs::temp_directory_path() / "pbroot.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    if (const char* old = getenv("PHONEBASE_ROOT")) {
        previous = old;
        hadPrevious = true;
    }
    setenv("PHONEBASE_ROOT", root.c_str(), 1);
}

PhoneRoot::~PhoneRoot() {
    // The root's system-wide block would outlive the folder otherwise.
    kivShareRemoveBlock();
    // The flag tells a variable that was unset from one set to an empty string.
    if (hadPrevious)
        setenv("PHONEBASE_ROOT", previous.c_str(), 1);
    else
        unsetenv("PHONEBASE_ROOT");
    // With an error code remove_all reports failure instead of throwing out of the destructor,
    // which would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
}

std::string PhoneRoot::path(const std::string& phonePath) const {
    if (!phonePath.empty() && phonePath[0] == '/')
        return root + phonePath;
    return root + "/" + phonePath;
}

void PhoneRoot::write(const std::string& phonePath, const std::string& bytes) const {
    fs::path p = path(phonePath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string PhoneRoot::read(const std::string& phonePath) const {
    std::ifstream in(path(phonePath), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool PhoneRoot::exists(const std::string& phonePath) const {
    return fs::exists(path(phonePath));
}

std::vector<std::string> PhoneRoot::list(const std::string& phonePath) const {
    std::vector<std::string> names;
    // A missing folder sets the error and gives an end iterator, so the loop is skipped.
    std::error_code error;
    for (const auto& e : fs::directory_iterator(path(phonePath), error))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
