// The password file against the system's own crypt (through perl, which
// calls libcrypt), its file format, damaged files, and replacement of the
// file when a save fails or the saving process is killed.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "kivFile.h"
#include "password.h"
#include "phoneRoot.h"
#include "writeFault.h"
#include "targetExec.h"

using KIV_StringHelper::chStringA;

namespace {

// libcrypt's result for one block, as the oracle.
std::string systemCrypt(const std::string& password, const std::string& salt) {
    std::string command = "perl -e 'print crypt($ARGV[0], $ARGV[1])' -- '" + password + "' '" + salt + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

std::vector<std::pair<std::string, std::string>> pairsOf(filePassword& table) {
    std::vector<std::pair<std::string, std::string>> v;
    for (auto it = table.begin(); it != table.end(); ++it)
        v.emplace_back(static_cast<const char*>(it->first), static_cast<const char*>(it->second));
    return v;
}

} // namespace

TEST(Password, EncryptedTextIsLibcryptPerEightCharacters) {
    const struct {
        const char* password;
        size_t length;
    } cases[] = {{"", 13}, {"a", 13}, {"12345678", 13}, {"123456789", 26}, {"abcdefghijklmnopq", 39}};
    const std::string salts = "ab00000000000cd00000000000./";
    for (const auto& c : cases) {
        chStringA text = filePassword::GetEncryptedText(c.password, salts.c_str());
        ASSERT_EQ(static_cast<size_t>(text.GetLength()), c.length) << '"' << c.password << '"';
        std::string pw = c.password;
        std::string expected;
        for (size_t i = 0; i * 13 < c.length; ++i)
            expected += systemCrypt(pw.substr(std::min(pw.size(), 8 * i), 8), salts.substr(13 * i, 2));
        EXPECT_EQ(std::string(text), expected) << '"' << c.password << '"';
    }
    // Missing salts are made up from the 64 salt characters.
    chStringA fresh = filePassword::GetEncryptedText("123456789", "xy");
    ASSERT_EQ(fresh.GetLength(), 26);
    EXPECT_EQ(std::string(fresh).substr(0, 2), "xy");
    EXPECT_EQ(std::string(fresh).substr(13), systemCrypt("9", std::string(fresh).substr(13, 2)));
    EXPECT_EQ(filePassword::GetEncryptedText(nullptr, "ab").GetLength(), 13);
}

TEST(Password, SetCheckChangeRemove) {
    PhoneRoot root;
    filePassword table("/etc/passwd.txt");
    EXPECT_EQ(table.size(), 0);
    EXPECT_TRUE(table.SetUserPassword("admin", "secret"));
    EXPECT_TRUE(table.IsRightUserPassword("admin", "secret"));
    EXPECT_FALSE(table.IsRightUserPassword("admin", "Secret"));
    EXPECT_FALSE(table.IsRightUserPassword("Admin", "secret")); // names keep their case
    EXPECT_FALSE(table.IsRightUserPassword("nobody", "secret"));

    std::string first = static_cast<const char*>(table.begin()->second);
    EXPECT_FALSE(table.SetUserPassword("admin", "secret")); // unchanged
    EXPECT_EQ(std::string(table.begin()->second), first);
    EXPECT_TRUE(table.SetUserPassword("admin", "other"));
    EXPECT_EQ(std::string(table.begin()->second).substr(0, 2), first.substr(0, 2)); // salts kept
    EXPECT_TRUE(table.IsRightUserPassword("admin", "other"));
    EXPECT_FALSE(table.IsRightUserPassword("admin", "secret"));

    EXPECT_TRUE(table.SetUserPassword("guest", ""));
    EXPECT_TRUE(table.IsRightUserPassword("guest", ""));
    EXPECT_TRUE(table.IsRightUserPassword("guest", nullptr));

    EXPECT_FALSE(table.RemoveUser("ghost"));
    EXPECT_EQ(table.size(), 2);
    EXPECT_TRUE(table.RemoveUser("admin"));
    EXPECT_FALSE(table.IsRightUserPassword("admin", "other"));
    EXPECT_EQ(table.size(), 1);
}

// Only eight characters of each block count.
TEST(Password, NinthCharacterOnwardsIsTheSecondBlock) {
    filePassword table("/nonexistent");
    ASSERT_TRUE(table.SetUserPassword("u", "abcdefghXYZ"));
    EXPECT_TRUE(table.IsRightUserPassword("u", "abcdefghXYZ"));
    EXPECT_FALSE(table.IsRightUserPassword("u", "abcdefghXYz"));
    EXPECT_FALSE(table.IsRightUserPassword("u", "abcdefgh"));
    std::string a = static_cast<const char*>(filePassword::GetEncryptedText("abcdefghXYZ", table.begin()->second));
    std::string b = static_cast<const char*>(filePassword::GetEncryptedText("abcdefghXYz", table.begin()->second));
    EXPECT_EQ(a.substr(0, 13), b.substr(0, 13));
    EXPECT_NE(a.substr(13), b.substr(13));
}

// A ':' or a line feed in a name would change the file's lines.
TEST(Password, NamesTheFileCannotHoldAreRefused) {
    filePassword table("/nonexistent");
    EXPECT_FALSE(table.SetUserPassword("a:b", "x"));
    EXPECT_FALSE(table.SetUserPassword("evil\nroot:abJnggxhB/yWI", "x"));
    EXPECT_FALSE(table.SetUserPassword(nullptr, "x"));
    EXPECT_EQ(table.size(), 0);
}

TEST(Password, LoadsLinesAndSkipsDamage) {
    PhoneRoot root;
    std::string hash = systemCrypt("pw", "ab");
    root.write("/etc/pw", "user1\n"                        // no ':'
                          "user2:\n"                       // empty text: nothing matches
                          "alice:" + hash + "\n"
                          "alice:" + systemCrypt("other", "cd") + "\n" // a duplicate: the first counts
                          "bob:!!" + hash.substr(2) + "\n"  // salt characters crypt does not take
                          "eve:$1$ab$" + "\n"                // another method's setting
                          "carol:" + systemCrypt("12345678", "ef") + systemCrypt("9", "gh") + "\n"
                          "\n"
                          ":" + hash + "\n"
                          "dave:" + hash); // last line without a line feed
    filePassword table("/etc/pw");
    auto pairs = pairsOf(table);
    ASSERT_EQ(pairs.size(), 8u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("user2"), std::string("")));
    EXPECT_EQ(pairs[1].first, "alice");
    EXPECT_EQ(pairs[6].first, "");
    EXPECT_EQ(pairs[7].first, "dave");

    EXPECT_FALSE(table.IsRightUserPassword("user1", ""));
    EXPECT_FALSE(table.IsRightUserPassword("user2", ""));
    EXPECT_FALSE(table.IsRightUserPassword("user2", "pw"));
    EXPECT_TRUE(table.IsRightUserPassword("alice", "pw"));
    EXPECT_FALSE(table.IsRightUserPassword("alice", "other"));
    EXPECT_FALSE(table.IsRightUserPassword("bob", "pw"));
    EXPECT_FALSE(table.IsRightUserPassword("eve", ""));
    EXPECT_TRUE(table.IsRightUserPassword("carol", "123456789"));
    EXPECT_TRUE(table.IsRightUserPassword("dave", "pw"));

    // Damaged salts get fresh ones; an empty text gets its first.
    EXPECT_TRUE(table.SetUserPassword("bob", "pw"));
    EXPECT_TRUE(table.IsRightUserPassword("bob", "pw"));
    EXPECT_TRUE(table.SetUserPassword("user2", "pw"));
    EXPECT_TRUE(table.IsRightUserPassword("user2", "pw"));
}

TEST(Password, SaveWritesTheFormatAndLoadsBack) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/etc"));
    {
        filePassword table("/etc/pw");
        table.SetUserPassword("admin", "admin123");
        table.SetUserPassword("user", "a long password");
        ASSERT_TRUE(table.SaveToFile("/etc/pw"));
        std::string file = root.read("/etc/pw");
        EXPECT_EQ(file, "admin:" + std::string(table.begin()->second) + "\nuser:" +
                            std::string((++table.begin())->second) + "\n");
    }
    filePassword again("/etc/pw");
    EXPECT_TRUE(again.IsRightUserPassword("admin", "admin123"));
    EXPECT_TRUE(again.IsRightUserPassword("user", "a long password"));
    EXPECT_FALSE(again.SaveToFile("/no/such/folder/pw"));
}

// A save that fails part-way leaves the previous file whole.
TEST(Password, FailedSaveKeepsTheOldFile) {
    PhoneRoot root;
    root.write("/etc/pw", "old:" + systemCrypt("pw", "ab") + "\n");
    filePassword table("/etc/pw");
    for (int i = 0; i < 50; ++i)
        table.SetUserPassword(("user" + std::to_string(i)).c_str(), "pw");
    for (int nth : {1, 2, 30}) {
        {
            WriteFault fault(nth);
            EXPECT_FALSE(table.SaveToFile("/etc/pw")) << nth;
        }
        EXPECT_EQ(root.read("/etc/pw"), "old:" + systemCrypt("pw", "ab") + "\n") << nth;
    }
}

// A process killed while saving leaves the old file or the new one, whole.
TEST(Password, KilledSaverLeavesAWholeFile) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/etc"));
    filePassword small("/etc/pw");
    small.SetUserPassword("only", "pw");
    ASSERT_TRUE(small.SaveToFile("/etc/pw"));
    const std::string oldFile = root.read("/etc/pw");

    filePassword big("/nonexistent");
    for (int i = 0; i < 3000; ++i)
        big.SetUserPassword(("user" + std::to_string(i)).c_str(), "pw");
    for (int delayUs : {0, 2000, 20000}) {
        ChildProcess writer;
        ASSERT_TRUE(writer.startForked([&big] {
            for (;;)
                big.SaveToFile("/etc/pw");
            return 0;
        }));
        usleep(static_cast<useconds_t>(delayUs));
        writer.kill();
        std::string file = root.read("/etc/pw");
        if (file == oldFile)
            continue;
        filePassword loaded("/etc/pw");
        EXPECT_EQ(loaded.size(), 3000) << delayUs;
        EXPECT_EQ(file.back(), '\n');
    }
}

// The tool takes the password from stdin and never from its arguments.
TEST(Password, ToolSetsAndChecksFromStdin) {
    PhoneRoot root;
    const std::string tool = testEmulator() + " " PHONEBASE_TEST_BIN_DIR "/phonebase --root '" +
                             root.root + "' passwd ";
    const std::string file = root.root + "/pw.txt";
    auto runTool = [&](const std::string& input, const std::string& args) {
        std::string command = "printf '" + input + "' | " + tool + args + " >/dev/null 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(runTool("s3cret\\n", "'" + file + "' admin"), 0);
    filePassword table("/pw.txt");
    EXPECT_TRUE(table.IsRightUserPassword("admin", "s3cret"));
    EXPECT_EQ(runTool("s3cret\\n", "--check '" + file + "' admin"), 0);
    EXPECT_EQ(runTool("wrong\\n", "--check '" + file + "' admin"), 1);
    EXPECT_EQ(runTool("", "--check '" + file + "' admin"), 1);
    EXPECT_NE(runTool("x\\n", "'" + file + "' 'a:b'"), 0);
}
