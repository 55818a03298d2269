// Fixed layouts shared with other programs and files: the shared device
// record, the version records, and the ROM image heads decoded from
// hand-made bytes. Run on the host and under qemu-arm, where char is
// unsigned and pointers are 4 bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deviceInfo.h"
#include "romImage.h"
#include "versionRecord.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Builders written independently of the header's own setters.
void putBE32(Bytes& out, uint32_t v) {
    // The highest byte goes first, so 0x00010203 becomes 00 01 02 03.
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The text, then zero bytes up to the width (no terminator when it fills it).
void putText(Bytes& out, const std::string& text, size_t nWidth) {
    // The loop runs over the width and not the text, so "boot" in 32 bytes gets 28 zeros and a
    // longer text is cut.
    for (size_t i = 0; i < nWidth; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// Holds the raw values of one module head before encoding. The flags are a whole word here, while
// versionModule has bForce and bScript as separate fields.
struct ModuleSpec {
    std::string sName, sVersion;
    uint32_t uFlags, uExtra, uPre, uBody, uPost;
};

// The order is the layout itself: name at 0, version at 32, flags at 48, extra at 52, then the
// three sizes at 56, 60 and 64, 68 bytes in all.
void putModule(Bytes& out, const ModuleSpec& m) {
    putText(out, m.sName, 32);
    putText(out, m.sVersion, 16);
    putBE32(out, m.uFlags);
    putBE32(out, m.uExtra);
    putBE32(out, m.uPre);
    putBE32(out, m.uBody);
    putBE32(out, m.uPost);
}

// Gives 32 bytes: 4 for the protocol version, then a head of 28 made of two names of 8, the
// version as four raw bytes, flags and count.
Bytes head1005(const uint8_t aVersion[4], uint32_t uFlags, uint32_t uCount) {
    Bytes b = {1, 0, 0, 5};
    putText(b, "QM3200", 8);
    putText(b, "CORVANE1", 8);
    b.insert(b.end(), aVersion, aVersion + 4);
    putBE32(b, uFlags);
    putBE32(b, uCount);
    return b;
}

// Gives 44 bytes, 4 for the protocol version and 40 for the head, because the version is a text of
// 16 bytes here. The count is written as given, whatever number of module heads the caller
// appends.
Bytes head1006(const std::string& sVersion, uint32_t uFlags, uint32_t uCount) {
    Bytes b = {1, 0, 0, 6};
    putText(b, "*", 8);
    putText(b, "OEM", 8);
    putText(b, sVersion, 16);
    putBE32(b, uFlags);
    putBE32(b, uCount);
    return b;
}

// Takes the length from the string object, so a zero byte inside the text or a wrong length shows
// as a difference.
std::string str(const chStringA& s) { return std::string(static_cast<const char*>(s), s.GetLength()); }

} // namespace

TEST(Layouts, RecordsSharedWithOtherProgramsKeepTheirPlaces) {
    // Sizes and offsets are static_asserts in the headers; what is left is
    // what offsetof cannot say and the phone's own figures.
    versionDevice device;
    const char* pBase = reinterpret_cast<const char*>(&device);
    // The three strings must follow the module list in the order name, OEM, version, with no gap
    // between them.
    EXPECT_EQ(reinterpret_cast<const char*>(&device.sName) - pBase, static_cast<ptrdiff_t>(sizeof(versionModuleList)));
    EXPECT_EQ(reinterpret_cast<const char*>(&device.sOEM) - pBase,
              static_cast<ptrdiff_t>(sizeof(versionModuleList) + sizeof(chStringA)));
    EXPECT_EQ(reinterpret_cast<const char*>(&device.sVersion) - pBase,
              static_cast<ptrdiff_t>(sizeof(versionModuleList) + 2 * sizeof(chStringA)));
    EXPECT_EQ(sizeof(deviceInfo), 32u);
    // These figures hold only where pointers are 4 bytes, so a 64-bit host passes over them.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(versionModule), 32u);
        EXPECT_EQ(sizeof(chConstTextA), 8u);
        EXPECT_EQ(offsetof(chConstTextA, m_lpszText), 4u);
    }

    versionModule module;
    EXPECT_TRUE(module.sName.IsEmpty());
    EXPECT_TRUE(module.sVersion.IsEmpty());
    // The OR is zero only if every field is zero, so one check covers them all.
    EXPECT_EQ(module.bForce | module.bScript, 0);
    EXPECT_EQ(module.nExtra | module.nPreSize | module.nBodySize | module.nPostSize, 0u);
}

TEST(Layouts, BigEndianWordsReadTheFirstByteHighest) {
    // The last byte has its top bit set; widened through a signed type it would fill the upper
    // bytes with ones.
    const uint8_t a[4] = {0x12, 0x34, 0x56, 0xF8};
    EXPECT_EQ(romGetBE32(a), 0x123456F8u);
    uint8_t b[4];
    romSetBE32(b, 0x80000001u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(romGetBE32(b), 0x80000001u);
}

TEST(Layouts, ModuleHeadDecodesEveryFieldWithinItsWidth) {
    struct Case {
        const char* what;
        ModuleSpec spec;
        std::string sName, sVersion;
        int32_t bForce, bScript;
    };
    const std::string s32(32, 'N'), s16(16, 'v');
    // The force flag is bit 0 and the script flag bit 2. 0xFFFFFFFA ends in binary 1010, which
    // leaves just these two clear, and 0x05000000 has the same bit pattern in the wrong byte.
    const Case cases[] = {
        {"plain", {"kernel", "2.0.1", 0x1, 7, 0x10, 0x00010203, 0}, "kernel", "2.0.1", 1, 0},
        {"script flag is bit 2", {"run", "1", 0x4, 0, 0, 5, 0}, "run", "1", 0, 1},
        {"both flags, other bits ignored", {"m", "x", 0xFFFFFFFF, 0, 0, 0, 0}, "m", "x", 1, 1},
        {"bits 0 and 2 clear, all others set", {"m", "x", 0xFFFFFFFA, 0, 0, 0, 0}, "m", "x", 0, 0},
        // The flags sit in the last byte of the big-endian word.
        {"flag in the first byte is not bit 0", {"m", "x", 0x05000000, 0, 0, 0, 0}, "m", "x", 0, 0},
        // Full-width fields have no terminator: the name must not run into
        // the version, nor the version into the flags.
        {"names fill their fields", {s32, s16, 0x1, 0, 0, 0, 0}, s32, s16, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes raw;
        putModule(raw, c.spec);
        // Checks the builder first, so that a wrong length is not blamed on the decoder.
        ASSERT_EQ(raw.size(), 68u);
        // Exactly 68 bytes on the heap: a read past them shows under ASan.
        std::vector<uint8_t> exact(raw.begin(), raw.end());
        // A new record for each case, so no field can keep its value from the case before.
        versionModule m;
        romDecodeModuleHead(exact.data(), m);
        EXPECT_EQ(str(m.sName), c.sName);
        EXPECT_EQ(str(m.sVersion), c.sVersion);
        EXPECT_EQ(m.bForce, c.bForce);
        EXPECT_EQ(m.bScript, c.bScript);
        EXPECT_EQ(m.nExtra, c.spec.uExtra);
        EXPECT_EQ(m.nPreSize, c.spec.uPre);
        EXPECT_EQ(m.nBodySize, c.spec.uBody);
        EXPECT_EQ(m.nPostSize, c.spec.uPost);
    }

    // A text ends at its first zero byte, whatever follows in the field.
    Bytes raw;
    putModule(raw, {"boot", "1.2", 0, 0, 0, 0, 0});
    // "boot" fills bytes 0 to 3 and ends at byte 4. The version starts at 32, so "1.2" ends at
    // byte 35 and byte 40 lies behind its end.
    raw[5] = 'X';  // after the name's terminator
    raw[40] = 'Y'; // after the version's terminator
    versionModule m;
    romDecodeModuleHead(raw.data(), m);
    EXPECT_EQ(str(m.sName), "boot");
    EXPECT_EQ(str(m.sVersion), "1.2");
}

TEST(Layouts, ModuleHeadWrittenFromARecordReadsBackCutToItsWidths) {
    versionModule in;
    // Longer than the field of 32 bytes, so eight characters have to be dropped on writing.
    in.sName = std::string(40, 'a').c_str();
    in.sVersion = "3.4.5";
    in.bScript = 1;
    in.nExtra = 0xDEADBEEF;
    in.nPreSize = 1;
    in.nBodySize = 0xFFFFFFFF;
    in.nPostSize = 3;
    romModuleHead head;
    head.FromModule(in);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&head);
    // The flags word covers bytes 48 to 51. With bForce left at 0 and bScript set, only bit 2 is
    // on, which gives 04 in the last byte.
    EXPECT_EQ(p[51], 0x04); // flags word, last byte
    EXPECT_EQ(p[52], 0xDE); // nExtra, big-endian
    versionModule out;
    head.ToModule(out);
    // All 32 bytes are in use and no terminator fits, so reading back must stop at the width of
    // the field.
    EXPECT_EQ(str(out.sName), std::string(32, 'a'));
    EXPECT_EQ(str(out.sVersion), "3.4.5");
    EXPECT_EQ(out.bForce, 0);
    EXPECT_EQ(out.bScript, 1);
    EXPECT_EQ(out.nExtra, 0xDEADBEEFu);
    EXPECT_EQ(out.nBodySize, 0xFFFFFFFFu);
}

TEST(Layouts, ProtocolVersionChoosesTheHeadSize) {
    struct Case {
        uint8_t a[4];
        int32_t nHead;
        const char* text;
    };
    // A head size of 0 means that the protocol is not known. The dotted text is made for such
    // versions too. 0x85 must print as 133; taken as a signed char it would be -123.
    const Case cases[] = {
        {{1, 0, 0, 5}, 28, "1.0.0.5"},
        {{1, 0, 0, 6}, 40, "1.0.0.6"},
        {{1, 0, 0, 7}, 0, "1.0.0.7"},
        {{5, 0, 0, 1}, 0, "5.0.0.1"}, // byte order reversed
        {{1, 0, 1, 5}, 0, "1.0.1.5"},
        {{1, 0, 0, 0x85}, 0, "1.0.0.133"}, // high bit: unsigned, on every platform
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(romHeadBytes(c.a), c.nHead);
        EXPECT_EQ(str(romDottedText(c.a)), c.text);
    }
}

TEST(Layouts, Head1005DecodesNamesDottedVersionForceAndModules) {
    // 200 and 255 do not fit a signed char, so the dotted text would show negative numbers if the
    // bytes were read as one.
    const uint8_t aVersion[4] = {2, 200, 0, 255};
    Bytes image = head1005(aVersion, 0x00000001, 2);
    ASSERT_EQ(image.size(), 32u);
    putModule(image, {"kernel", "2.6", 0x1, 9, 10, 20, 30});
    putModule(image, {"check", "", 0x4, 0, 0, 7, 0});
    image.push_back(0xAA); // module data follows; never read

    versionDevice device;
    // Starts at -1, a value that is neither set nor clear, so the check below proves that the
    // decoder wrote the flag.
    int32_t bRomForce = -1, nHead = 0;
    // The length passed leaves out the extra byte: 32 + 2 * 68 = 168, exactly the head and both
    // module heads.
    ASSERT_EQ(romDecodeImageHead(image.data(), image.size() - 1, device, bRomForce, &nHead), ROM_HEAD_OK);
    EXPECT_EQ(nHead, 28);
    EXPECT_EQ(str(device.sName), "QM3200");
    EXPECT_EQ(str(device.sOEM), "CORVANE1"); // fills all 8 bytes
    EXPECT_EQ(str(device.sVersion), "2.200.0.255");
    EXPECT_EQ(bRomForce, 1);
    ASSERT_EQ(device.size(), 2);
    const versionModule& first = device.front();
    const versionModule& second = *(device.begin() + 1);
    EXPECT_EQ(str(first.sName), "kernel");
    EXPECT_EQ(first.bForce, 1);
    EXPECT_EQ(first.nExtra, 9u);
    EXPECT_EQ(str(second.sName), "check");
    EXPECT_EQ(second.bScript, 1);
    EXPECT_EQ(second.nBodySize, 7u);
    // nHead does not count the 4 protocol bytes, so they are added here: 4 + 28 + 136 + 60 + 7 =
    // 235. The sizes of all three parts of each module count.
    EXPECT_EQ(romTransferBytes(nHead, device), 4u + 28 + 2 * 68 + 10 + 20 + 30 + 7);
}

TEST(Layouts, Head1006DecodesTextVersionAndForceFromTheLastByteOnly) {
    struct Case {
        uint32_t uFlags;
        int32_t bRomForce;
    };
    // Only bit 0 of the word decides: 0x00000003 has it set and 0xFFFFFFFE has not, while
    // 0x01000000 sets the lowest bit of the first byte instead.
    const Case cases[] = {{0x00000001, 1}, {0x01000000, 0}, {0xFFFFFFFE, 0}, {0x00000003, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uFlags);
        Bytes image = head1006("V1.2.3.4-rc.long", c.uFlags, 0); // 16 bytes, no terminator
        ASSERT_EQ(image.size(), 44u);
        versionDevice device;
        int32_t bRomForce = -1, nHead = 0;
        ASSERT_EQ(romDecodeImageHead(image.data(), image.size(), device, bRomForce, &nHead), ROM_HEAD_OK);
        EXPECT_EQ(nHead, 40);
        EXPECT_EQ(str(device.sName), "*");
        EXPECT_EQ(str(device.sOEM), "OEM");
        EXPECT_EQ(str(device.sVersion), "V1.2.3.4-rc.long");
        EXPECT_EQ(bRomForce, c.bRomForce);
        EXPECT_TRUE(device.empty());
    }
}

TEST(Layouts, ImageHeadRefusesBadCountsAndCutBytes) {
    const uint8_t aVersion[4] = {1, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes image;
        size_t nModules; // module heads present after the head
        size_t nCut;     // bytes removed from the end
        romHeadResult result;
    };
    // 100 modules are the most allowed. The case of 101 has all its heads present, so only the
    // count can be the reason. A count of -1 without any heads must fail as a bad count, not as
    // missing data, so the count is judged before the length.
    const Case cases[] = {
        {"no modules", head1005(aVersion, 0, 0), 0, 0, ROM_HEAD_OK},
        {"100 modules", head1006("1", 0, 100), 100, 0, ROM_HEAD_OK},
        {"101 modules", head1006("1", 0, 101), 101, 0, ROM_HEAD_BAD_BLOCK_COUNT},
        {"count -1", head1005(aVersion, 0, 0xFFFFFFFF), 0, 0, ROM_HEAD_BAD_BLOCK_COUNT},
        {"count with only the top bit", head1005(aVersion, 0, 0x80000000), 0, 0, ROM_HEAD_BAD_BLOCK_COUNT},
        {"last module head one byte short", head1005(aVersion, 0, 2), 2, 1, ROM_HEAD_SHORT_MODULES},
        {"head one byte short", head1006("1", 0, 0), 0, 1, ROM_HEAD_SHORT_HEAD},
        {"protocol only", Bytes{1, 0, 0, 6}, 0, 0, ROM_HEAD_SHORT_HEAD},
        {"three bytes", Bytes{1, 0, 0}, 0, 0, ROM_HEAD_SHORT_PROTOCOL},
        {"nothing", Bytes{}, 0, 0, ROM_HEAD_SHORT_PROTOCOL},
        {"protocol 1.0.0.7", Bytes{1, 0, 0, 7, 0, 0, 0, 0}, 0, 0, ROM_HEAD_BAD_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = c.image;
        for (size_t i = 0; i < c.nModules; ++i)
            putModule(image, {"m" + std::to_string(i), "1", 0, 0, 0, 0, 0});
        // Cuts from the end once the module heads are in place. Two modules make 168 bytes, and
        // one byte less leaves the second head incomplete.
        image.resize(image.size() - c.nCut);
        std::vector<uint8_t> exact(image.begin(), image.end()); // ASan sees any read past the end
        versionDevice device;
        int32_t bRomForce = 0;
        EXPECT_EQ(romDecodeImageHead(exact.data(), exact.size(), device, bRomForce), c.result);
        // Module records appear only when every module head is there.
        EXPECT_EQ(static_cast<size_t>(device.size()), c.result == ROM_HEAD_OK ? c.nModules : 0u);
    }
}

TEST(Layouts, TransferSizeDoesNotWrapAt4GiB) {
    versionDevice device;
    for (int i = 0; i < 2; ++i) {
        // Adds an empty record at the end and returns a pointer through which it is filled in
        // place.
        versionModule* p = device.alloc_insert(device.end());
        ASSERT_NE(p, nullptr);
        p->nPreSize = p->nBodySize = p->nPostSize = 0xFFFFFFFFu;
    }
    // The sum is 25769803950, far beyond 32 bits; added up in a 32-bit type it would wrap to 174.
    EXPECT_EQ(romTransferBytes(40, device), 4ull + 40 + 2 * 68 + 6ull * 0xFFFFFFFFull);
}

TEST(Layouts, ModuleNamesUsableAsOneFileName) {
    struct Case {
        const char* name;
        bool bPlain;
    };
    // Only the exact names "." and ".." are refused for their dots, so "..." and ".hidden" pass. A
    // slash anywhere refuses the name, and so does an empty or null one.
    const Case cases[] = {
        {"kernel", true}, {"rootfs.img", true}, {"...", true}, {".hidden", true},
        {"", false},      {".", false},         {"..", false}, {"a/b", false},
        {"/etc", false},  {"../x", false},      {nullptr, false},
    };
    for (const Case& c : cases) {
        // A null name is replaced for the trace text only; the function itself still gets the null
        // pointer.
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(romIsPlainModuleName(c.name), c.bPlain);
    }
}
