// The text methods that read files, on a file written from the input under
// a private root: fileReadText, fileFindText, xmlGetAttribute(2), fscanf
// and findFiles. The input's first line holds the parameters, split at
// tabs; the rest is the file (and the parameters name the files that
// findFiles lists).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "textMethod.h"

namespace {

chStringA callMethod(const char* lpszName, const std::vector<std::string>& params) {
    chConstTextA name(lpszName);
    textRoutine pfn = FindMethByName(name);
    if (pfn == nullptr)
        abort();
    jsParameter list;
    for (const std::string& p : params)
        list.Add(chStringA(p.c_str()));
    return pfn(list);
}

// A parameter as a file name: no folder separators, never empty, never
// the subfolder's name, short enough for any file system.
std::string fileName(std::string s) {
    for (char& c : s)
        if (c == '/')
            c = '_';
    return "f" + s.substr(0, 100);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_textfiles");
    std::string head, file;
    fuzzSupport::splitFirstLine(data, size, head, file);
    std::vector<std::string> words;
    for (size_t i = 0; words.size() < 6;) {
        size_t j = head.find('\t', i);
        std::string w = head.substr(i, j == std::string::npos ? std::string::npos : j - i);
        words.push_back(w.c_str()); // the methods take C strings
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    while (words.size() < 6)
        words.push_back("");
    fuzzSupport::writeInput("/f", reinterpret_cast<const uint8_t*>(file.data()), file.size());

    // The length bound is checked for short numbers, whose value is plain.
    size_t nMost = file.size();
    const std::string& count = words[1];
    if (!count.empty() && count.size() < 7 && count.find_first_not_of("-0123456789") == std::string::npos) {
        int nBytes = atoi(count.c_str());
        nMost = nBytes == -1 ? 4096 : nBytes < 0 ? 0 : static_cast<size_t>(nBytes);
    }
    chStringA read = callMethod("fileReadText", {"/f", words[0], words[1]});
    if (static_cast<size_t>(read.GetLength()) > nMost || static_cast<size_t>(read.GetLength()) > file.size())
        abort();
    chStringA found = callMethod("fileFindText", {"/f", words[0], words[1]});
    if (static_cast<size_t>(found.GetLength()) > nMost || static_cast<size_t>(found.GetLength()) > file.size())
        abort();

    callMethod("xmlGetAttribute", {"/f", words[0], words[1], words[2]});
    callMethod("xmlGetAttribute", {"/f", words[0], "0", words[1], words[2], words[3]});
    callMethod("xmlGetAttribute2", {"/f", words[0], words[1], words[2], words[3]});
    callMethod("xmlGetAttribute2", {"/f", words[0], words[1], words[2], words[3], words[4], words[5]});

    chStringA scanned = callMethod("fscanf", {"/f", words[4]});
    if (scanned.GetLength() > 1023)
        abort();

    // findFiles over a folder of files named by the parameters.
    std::error_code ec;
    std::filesystem::remove_all(fuzzSupport::hostPath("/d"), ec);
    std::filesystem::create_directories(fuzzSupport::hostPath("/d/sub"), ec);
    for (size_t i = 0; i < 4; ++i) {
        std::string where = i % 2 ? "/d/sub/" : "/d/";
        fuzzSupport::writeInput(where + fileName(words[i]), data, size < 16 ? size : 16);
    }
    chStringA list = callMethod("findFiles", {"/d", words[5], words[1]});
    const char* p = list;
    for (const char* q = p; *q;) {
        const char* pEnd = strchr(q, '\n');
        if (pEnd == nullptr || strncmp(q, "/d/", 3) != 0)
            abort(); // each path under the folder, each on its line
        q = pEnd + 1;
    }
    return 0;
}
