// The virtual phone: the folders and resources a phone root holds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tool.h"

namespace fs = std::filesystem;

namespace pbtool {

// Decides which host folder serves as the phone root and fills it when it has to. resolveRoot
// picks the folder and, for the per-user default without a marker, calls initVirtualPhone, which
// makes the folders, copies the resources, sets up the devices and writes the marker file last.
// isVirtualPhone looks for nothing but that marker. mayBecomePhone compares a folder's entries
// with the top names from phoneFolders, which are derived from the same table that init creates.
static const char* kMarker = ".virtual-phone";

bool isVirtualPhone(const std::string& root) {
    std::error_code ec;
    return fs::exists(fs::path(root) / kMarker, ec);
}

// Resources installed beside the tool (BINDIR/../share/phonebase/resource,
// wherever the prefix went), else those the build generated.
static std::string resourceDir() {
    // The environment overrides the lookup and is not checked here; if it names no folder,
    // initVirtualPhone copies no resources and carries on.
    if (const char* env = getenv("PHONEBASE_RESOURCES"))
        return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Going up twice turns /usr/bin/phonebase into /usr, so an installation that was moved
        // still finds its own resources.
        fs::path installed = self.parent_path().parent_path() / PHONEBASE_RESOURCE_INSTALL_DIR;
        if (fs::is_directory(installed, ec))
            return installed.string();
    }
    return PHONEBASE_RESOURCE_BUILD_DIR;
}

// The folders of a phone's tree that init makes.
static const char* const kFolders[] = {
    "phone/resource", "corvane/config/Setting", "corvane/config/certs", "rundata/config",
    "mini-boot/resource", "tmp", "dev", "proc", "etc", "sbin",
    "mini-boot/keys", // the trust anchors of signed images
};
// What else the phone's programs and virtual drivers write at the top.
static const char* const kOtherTop[] = {"firmware", ".virtual-devices", ".kivrt-secret"};

// Cuts each folder to its first component: "phone/resource" becomes "/phone", while "tmp" has no
// second slash and becomes "/tmp". Tops shared by several folders, such as "/mini-boot", are
// listed once.
std::vector<std::string> phoneFolders() {
    std::vector<std::string> tops;
    for (const char* f : kFolders) {
        std::string top = std::string("/") + f;
        top = top.substr(0, top.find('/', 1));
        if (std::find(tops.begin(), tops.end(), top) == tops.end())
            tops.push_back(top);
    }
    for (const char* f : kOtherTop)
        tops.push_back(std::string("/") + f);
    return tops;
}

// A path that is no directory also gives true, so other failures are left to init itself. foreign
// is set only when the result is false.
bool mayBecomePhone(const std::string& root, std::string& foreign) {
    std::error_code ec;
    if (!fs::is_directory(root, ec) || isVirtualPhone(root))
        return true;
    std::vector<std::string> tops = phoneFolders();
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::string name = "/" + entry.path().filename().string();
        if (std::find(tops.begin(), tops.end(), name) == tops.end()) {
            foreign = entry.path().string();
            return false;
        }
    }
    return true;
}

// Can be run again on an existing phone: folders already there are no error, and resource files
// are replaced. It stops at the first failure and leaves what was done so far.
bool initVirtualPhone(const std::string& root, std::string& error) {
    std::error_code ec;
    for (const char* f : kFolders) {
        fs::create_directories(fs::path(root) / f, ec);
        if (ec) {
            error = "cannot create " + (fs::path(root) / f).string() + ": " + ec.message();
            return false;
        }
    }
    std::string resources = resourceDir();
    if (fs::is_directory(resources, ec)) {
        for (const auto& entry : fs::directory_iterator(resources, ec)) {
            // Subfolders of the resource folder are not copied.
            if (!entry.is_regular_file(ec))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad() || !in.is_open()) {
                error = "cannot read " + entry.path().string();
                return false;
            }
            fs::path name = entry.path().filename();
            if (!replaceRootFile((fs::path(root) / "phone/resource" / name).string(), bytes, 0644, error))
                return false;
            // The boot-time font is read from the boot partition's resources.
            if (name == "simpFont.dob" &&
                !replaceRootFile((fs::path(root) / "mini-boot/resource/simpFont.dob").string(), bytes, 0644, error))
                return false;
        }
    }
    if (!initDevices(root, error))
        return false;
    // Written last, so a first init that failed partway leaves no marker and resolveRoot tries
    // again on the next default run.
    return replaceRootFile((fs::path(root) / kMarker).string(), "phonebase virtual phone\n", 0644, error);
}

// An empty variable counts as unset. The last resort includes the user id, so users sharing /tmp
// get separate phones.
std::string defaultRoot() {
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/phonebase/phone";
    if (const char* home = getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/phonebase/phone";
    return "/tmp/phonebase-" + std::to_string(getuid()) + "/phone";
}

// root is both input and output: it comes back absolute, normalised and without a trailing slash,
// the form main then exports as PHONEBASE_ROOT.
bool resolveRoot(std::string& root, bool bGiven, const std::string& command, std::string& error) {
    if (!bGiven) {
        const char* env = getenv("PHONEBASE_ROOT");
        // From here on bGiven also covers a root named by the environment. Such a root is not
        // created on first use; only the default one is.
        bGiven = env != nullptr && *env != '\0';
        root = bGiven ? env : defaultRoot();
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    if (!ec)
        root = absolute.lexically_normal().string();
    // Normalising keeps a trailing slash, so it is removed here; the size test preserves "/"
    // itself.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!bGiven && !isVirtualPhone(root))
        return initVirtualPhone(root, error);
    // The folder may not exist yet for init, so it must not reach the checks below.
    if (command == "init")
        return true;
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        // Saved at once, since building the message may change errno.
        int nError = errno;
        error = "no phone root at " + root + ": " + strerror(nError);
        if (nError == ENOENT)
            error += " (run: phonebase --root " + root + " init)";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "no phone root at " + root + ": not a folder";
        return false;
    }
    return true;
}

} // namespace pbtool
