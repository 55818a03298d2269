// The call history: records and their texts, the store's lists, both file
// forms against damaged input and write faults, and one file shared by
// several real processes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "callHistory.h"
#include "childProcess.h"
#include "exportedSymbols.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "traceCapture.h"
#include "writeFault.h"

using KIV_FileHelper::chFileStdio;
using KIV_FileHelper::xmlElement;
using KIV_FileHelper::xmlFile;
// Has to be the same type as the store's list members, because the helpers below take those
// members by pointer and reference.
typedef chObjList_dynamic<callItem*, 16> callList;

namespace {

// Local time is the process's zone: pin it so texts are predictable.
struct UtcZone {
    // Runs as a static constructor, before main. It stands ahead of s_helperHook in this file, so
    // it has also run by the time a helper process starts its work.
    UtcZone() {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
} s_utc;

std::string S(const chStringA& s) { return std::string(static_cast<const char*>(s), s.GetLength()); }

// Each field is derived from the name or the start time, so a record can be recognised by any of
// them. The call ends 60 seconds after it begins.
callItem makeCall(const std::string& name, CALL_TYPE eType, uint32_t uBegin = 1000) {
    callItem call;
    call.sDisplayName = name.c_str();
    call.sSrcSIPName = ("src-" + name).c_str();
    call.sSrcServerName = "pbx.example";
    call.sDstSIPName = ("dst-" + name).c_str();
    call.sDstServerName = "pbx.example";
    call.timeBegin = chTime(uBegin);
    call.timeEnd = chTime(uBegin + 60);
    call.eCallType = eType;
    return call;
}

// The display names of a pointer list, in order, joined by commas.
std::string names(callList& list) {
    std::string s;
    for (auto it = list.begin(); it != list.end(); ++it)
        s += (s.empty() ? "" : ",") + S((*it)->sDisplayName);
    return s;
}

// A store with records in every kind, added interleaved.
void fill(callManager& store) {
    const struct {
        const char* name;
        CALL_TYPE type;
    } calls[] = {{"m1", CT_MISSED},   {"o1", CT_OUTGOING}, {"i1", CT_INCOMING}, {"f1", CT_FORWARD},
                 {"m2", CT_MISSED},   {"o2", CT_OUTGOING}, {"i2", CT_INCOMING}};
    // Raised by 100 before each record, so m1 begins at 1300000100, o1 at 1300000200 and i2, the
    // last, at 1300000700. Later tests rely on m1's time.
    uint32_t t = 1300000000;
    for (const auto& c : calls) {
        callItem call = makeCall(c.name, c.type, t += 100);
        // A failed ASSERT returns from this helper only; the calling test goes on with a store
        // that is partly filled.
        ASSERT_NE(store.AllocCallItem(&call), nullptr);
    }
}

// Every list of the store as one text, for comparing whole stores.
std::string dump(callManager& store) {
    // Writes one bracketed group per list, in the order all, missed, outgoing, incoming, forward,
    // then the store's size; an empty store gives "[][][][][]0". Two dumps are equal only when the
    // order within each list is equal too.
    std::string s;
    callList* lists[] = {&store.m_listAllCall, &store.m_listMissedCall, &store.m_listOutgoingCall,
                         &store.m_listIncomingCall, &store.m_listForwardCall};
    for (callList* list : lists) {
        s += "[";
        for (auto it = list->begin(); it != list->end(); ++it) {
            const callItem& c = **it;
            s += S(c.sDisplayName) + "|" + S(c.sSrcSIPName) + "|" + S(c.sSrcServerName) + "|" + S(c.sDstSIPName) +
                 "|" + S(c.sDstServerName) + "|" + std::to_string(c.timeBegin.GetTime()) + "|" +
                 std::to_string(c.timeEnd.GetTime()) + "|" + std::to_string(c.eCallType) + ";";
        }
        s += "]";
    }
    return s + std::to_string(store.size());
}

// Byte form of the runtime's items, to build files by hand.
std::string textItem(const std::string& s) {
    // A length in four bytes, lowest first, then the text without a closing zero: "a" becomes 01
    // 00 00 00 61.
    uint32_t n = static_cast<uint32_t>(s.size());
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + s;
}
std::string intItem(int32_t v) {
    // Converted to unsigned so that the shifts are well defined for negative values too; -1
    // becomes four bytes of ff.
    uint32_t n = static_cast<uint32_t>(v);
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
}
// The five texts come first, in the order display name, source name, source server, destination
// name, destination server; then begin, end and kind. The order has to match the file's, since
// nothing in the bytes names a field.
std::string binRecord(const std::string& name, uint32_t uBegin, uint32_t uEnd, int32_t nType) {
    return textItem(name) + textItem("s") + textItem("ss") + textItem("d") + textItem("ds") + intItem((int32_t)uBegin) +
           intItem((int32_t)uEnd) + intItem(nType);
}

class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        // Exports write into existing folders only, as on the phone.
        std::filesystem::create_directories(root.path("/data"));
        std::filesystem::create_directories(root.path("/shared"));
    }

    // Members are destroyed in reverse order: the store goes first, while the trace still collects
    // reports, and the root goes last.
    PhoneRoot root;
    TraceCapture trace;
    callManager store;
};

} // namespace

// ---------------------------------------------------------------------------
// Time text and binary time

TEST_F(Calls, TimeTextReadsSixNumbersOrLeavesTheTime) {
    // A value that no case expects to read, so a failed read that changed the time would show.
    const chTime before(12345);
    const chTime t2011 = chTime(2011, 3, 5, 7, 8, 9, -1);
    const struct {
        const char* text;
        bool ok;
        chTime expect;
    } cases[] = {
        {"2011-03-05 07:08:09", true, t2011},
        {"2011-3-5 7:8:9", true, t2011},            // no leading zeros
        {"  2011-3-5 \t 7:8:9 trailing", true, t2011}, // scanf's white space
        {"2011-3-5", false, before},                  // date only
        {"2011-3-5 7:8", false, before},
        {"2011/3/5 7:8:9", false, before},
        {"", false, before},
        {"2011-3-5 7:8:x", false, before},
        // Six numbers that are no time: not read either, never the epoch.
        {"99999999999999-3-5 7:8:9", false, before},
        {"2011-13-5 7:8:9", false, before},
        {"1960-1-1 0:0:0", false, before},
        {"1970-1-1 0:0:0", true, chTime(0)},
    };
    for (const auto& c : cases) {
        // Set afresh for each case, or a time read by one case would hide a failed read in the
        // next.
        chTime t = before;
        EXPECT_EQ(chStringA(c.text) >> t, c.ok) << c.text;
        EXPECT_EQ(t.GetTime(), c.expect.GetTime()) << c.text;
    }
    EXPECT_EQ(S(toString(t2011)), "2011-03-05 07:08:09");
    // The text form must read back to the same time, so what toString writes stays within what the
    // reader accepts.
    chTime back;
    EXPECT_TRUE(toString(t2011) >> back);
    EXPECT_EQ(back, t2011);
}

TEST_F(Calls, BinaryTimeIsFourLittleEndianBytes) {
    {
        // Written and closed in a scope of its own, so the bytes are in the file before they are
        // read back.
        chFileStdio file;
        ASSERT_TRUE(file.Open("/t.bin", chFileStdio::modeWrite));
        EXPECT_TRUE((file << chTime(0x01020304u)) != chFileStdio::nullStream());
        ASSERT_TRUE(file.Close());
    }
    // Four different byte values show the order: 0x01020304 is stored as 04 03 02 01.
    EXPECT_EQ(root.read("/t.bin"), std::string("\x04\x03\x02\x01", 4));

    chFileStdio file;
    ASSERT_TRUE(file.Open("/t.bin", chFileStdio::modeRead));
    chTime t;
    EXPECT_TRUE((file >> t) != chFileStdio::nullStream());
    EXPECT_EQ(t.GetTime(), 0x01020304u);
    // At the end, and on the null stream: null, the time untouched.
    EXPECT_TRUE((file >> t) == chFileStdio::nullStream());
    EXPECT_TRUE((chFileStdio::nullStream() >> t) == chFileStdio::nullStream());
    EXPECT_TRUE((chFileStdio::nullStream() << t) == chFileStdio::nullStream());
    EXPECT_EQ(t.GetTime(), 0x01020304u);

    // One byte short of a time. The read must fail as a whole and not put the three bytes it found
    // into t.
    root.write("/short.bin", "\x01\x02\x03");
    chFileStdio cut;
    ASSERT_TRUE(cut.Open("/short.bin", chFileStdio::modeRead));
    EXPECT_TRUE((cut >> t) == chFileStdio::nullStream());
    EXPECT_EQ(t.GetTime(), 0x01020304u);
}

// ---------------------------------------------------------------------------
// Records and the store's lists

TEST_F(Calls, RecordTextRoundTripsAndPicksTheKindList) {
    // The name holds markup characters, quotes and a three-byte UTF-8 character, so the round trip
    // fails if escaping or unescaping loses any of them.
    callItem call = makeCall("Bob <b> & \"Eve\" \xE5\xBC\xA0", CT_MISSED, 1299308889);
    chStringA text = call.ExportToXMLText();
    xmlElement parsed;
    ASSERT_TRUE(KIV_FileHelper::xmlParseElementFromText(&parsed, text));
    EXPECT_EQ(S(parsed.GetNodeName()), "call");
    // Collects the attribute names in document order, because the comparison below fixes their
    // order as well as their presence.
    std::string order;
    for (auto* a = parsed.GetFirstAttribute(); a; a = a->pNext)
        order += S(a->sName) + " ";
    EXPECT_EQ(order, "sDisplayName sSrcSIPName sSrcServerName sDstSIPName sDstServerName timeBegin timeEnd eCallType ");
    EXPECT_EQ(S(*parsed.FindAttributeValue("eCallType")), "2");

    // The same call is added first as a record and then as text. Both must land in the missed list
    // as separate records, the newer one at the back.
    callItem* other = store.AllocCallItem(&call);
    callItem* p = store.AllocCallItem(text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(store.m_listMissedCall.size(), 2);
    EXPECT_EQ(store.m_listMissedCall.back(), p);
    EXPECT_EQ(store.m_listAllCall.back(), p);
    EXPECT_NE(p, other);
    EXPECT_EQ(S(p->sDisplayName), S(call.sDisplayName));
    EXPECT_EQ(p->timeBegin, call.timeBegin);
    EXPECT_EQ(p->timeEnd, call.timeEnd);
    EXPECT_EQ(S(p->sDstServerName), "pbx.example");
    // Good input must cause no report at all.
    EXPECT_EQ(trace.count(), 0u);
}

TEST_F(Calls, BadRecordTextsAreReportedAndKeptAsUnknown) {
    // An empty text, a null text and a null record each add nothing and return null. The casts are
    // needed because a bare null would fit both overloads.
    EXPECT_EQ(store.AllocCallItem(""), nullptr);
    EXPECT_EQ(store.AllocCallItem(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(store.AllocCallItem(static_cast<callItem*>(nullptr)), nullptr);
    EXPECT_TRUE(trace.checked("!textEMPTY(lpszCallDesc)"));
    EXPECT_TRUE(trace.checked("pCall != NULL"));
    EXPECT_EQ(store.size(), 0);

    // Not an element: empty fields, unknown kind, in the base and all lists only.
    callItem* p = store.AllocCallItem("not xml <");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(trace.checked("pxmlCallItem != NULL"));
    EXPECT_TRUE(trace.checked("objCall.eCallType != CT_UNKNOW"));
    EXPECT_EQ(p->eCallType, CT_UNKNOW);
    EXPECT_EQ(p->sDisplayName.GetLength(), 0);
    EXPECT_EQ(store.m_listAllCall.size(), 1);
    // The sum is zero only when every kind list is empty, so a record of unknown kind can be found
    // through the all list alone.
    EXPECT_EQ(store.m_listMissedCall.size() + store.m_listOutgoingCall.size() + store.m_listIncomingCall.size() +
                  store.m_listForwardCall.size(),
              0);

    // A kind outside 1 to 4 joins no kind list; a bad time text keeps the time.
    p = store.AllocCallItem("<call sDisplayName=\"x\" eCallType=\"9\" timeBegin=\"2011-3-5\"/>");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->eCallType, 9);
    // A new record's time is 0, so this shows that the text with only a date did not change it.
    EXPECT_EQ(p->timeBegin.GetTime(), 0u);
    EXPECT_EQ(store.m_listAllCall.size(), 2);
    EXPECT_EQ(store.m_listMissedCall.size(), 0);
    // A record that is in no kind list must still leave both the store and the all list.
    store.FreeCallItem(p);
    EXPECT_EQ(store.size(), 1);
}

// A hundred records added in turn must all stay, with the first still in front.
TEST_F(Calls, AddingKeepsEveryRecord) {
    for (int i = 0; i < 100; ++i) {
        callItem call = makeCall("c" + std::to_string(i), CT_INCOMING, 1000 + i);
        ASSERT_NE(store.AllocCallItem(&call), nullptr);
    }
    EXPECT_EQ(store.size(), 100);
    EXPECT_EQ(store.m_listIncomingCall.size(), 100);
    EXPECT_EQ(S(store.m_listAllCall.front()->sDisplayName), "c0");
    // A copy of one of the store's own records is a new record.
    callItem* p = store.AllocCallItem(store.m_listAllCall.front());
    // The source passed in is the store's own first record, so the store has to read it correctly
    // while it is adding to itself.
    EXPECT_EQ(S(p->sDisplayName), "c0");
    EXPECT_EQ(store.m_listAllCall.size(), 101);
}

TEST_F(Calls, FreeingRecordsAndLists) {
    fill(store);
    callItem* m1 = store.m_listMissedCall.front();
    store.FreeCallItem(m1);
    EXPECT_EQ(names(store.m_listMissedCall), "m2");
    EXPECT_EQ(names(store.m_listAllCall), "o1,i1,f1,m2,o2,i2");
    EXPECT_EQ(names(store.m_listOutgoingCall), "o1,o2");
    EXPECT_EQ(store.size(), 6);

    // Never added to the store: freeing it must be reported and must not change the store.
    callItem stranger;
    store.FreeCallItem(&stranger);
    EXPECT_TRUE(trace.checked("itInCallList != end()"));
    EXPECT_EQ(store.size(), 6);

    // The list passed in is one of the store's own, so it shrinks while its records are being
    // freed. The all list has to lose the same records, and the other kinds stay as they were.
    store.FreeCallList(&store.m_listOutgoingCall);
    EXPECT_EQ(names(store.m_listAllCall), "i1,f1,m2,i2");
    EXPECT_EQ(names(store.m_listOutgoingCall), "");
    EXPECT_EQ(names(store.m_listIncomingCall), "i1,i2");
    EXPECT_EQ(store.size(), 4);

    // A list naming a record twice frees it once; a stranger in it is
    // reported and left alone.
    callList twice;
    twice.push_back(store.m_listIncomingCall.front());
    twice.push_back(&stranger);
    twice.push_back(store.m_listIncomingCall.front());
    // Drops the report made for the first stranger, so the count below covers this one call.
    trace.clear();
    store.FreeCallList(&twice);
    EXPECT_TRUE(trace.checked("itInCallList != end()"));
    EXPECT_EQ(trace.count(), 2u);
    EXPECT_EQ(names(store.m_listIncomingCall), "i2");
    EXPECT_EQ(names(store.m_listAllCall), "f1,m2,i2");

    // Freeing the all list empties the kind lists too, since every record is in it.
    store.FreeCallList(&store.m_listAllCall);
    EXPECT_EQ(dump(store), "[][][][][]0");

    // A record of unknown kind is freed with the report the store gives it.
    store.AllocCallItem("<call/>");
    // Adding a record with no kind made reports of its own; they are cleared so that the check
    // below can come only from the free.
    trace.clear();
    store.FreeCallItem(store.m_listAllCall.front());
    EXPECT_TRUE(trace.checked("FALSE"));
    EXPECT_EQ(store.size(), 0);
}

// A document built from the store is the caller's, dropped after the
// store's lock: it shares no string block with the records.
TEST_F(Calls, DocumentsBuiltFromTheStoreShareNoBlocks) {
    // The counts at the end are read while both documents are still alive. A string shared with
    // either of them would show a count above 1, and dropping the document would then change a
    // record's count outside the store's lock.
    callItem call = makeCall("t", CT_MISSED);
    callItem* p = store.AllocCallItem(&call);
    ASSERT_NE(p, nullptr);
    xmlElement e("call");
    p->ExportToXMLObject(&e);
    xmlElement list("missed");
    store.SaveCallList_xml(store.m_listMissedCall, &list);
    for (const chStringA* text : {&p->sDisplayName, &p->sSrcSIPName, &p->sSrcServerName, &p->sDstSIPName, &p->sDstServerName})
        EXPECT_EQ(text->GetReferenceCount(), 1);
}

TEST_F(Calls, ThreadsShareOneStore) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                // The sum t + i moves through the four kinds, so at each moment the threads tend
                // to work on different lists and over time each thread uses them all.
                callItem call = makeCall("t", static_cast<CALL_TYPE>(1 + (t + i) % 4));
                callItem* p = store.AllocCallItem(&call);
                // Of the 200 rounds, i = 0, 3, ..., 198 free their record. That is 67, which
                // leaves 133 per thread and 532 in all.
                if (i % 3 == 0)
                    store.FreeCallItem(p);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(store.size(), 4 * 133);
    EXPECT_EQ(store.m_listAllCall.size(), 4 * 133);
    // Every record has one of the four kinds, so the kind lists together must hold as many records
    // as the all list.
    EXPECT_EQ(store.m_listMissedCall.size() + store.m_listOutgoingCall.size() + store.m_listIncomingCall.size() +
                  store.m_listForwardCall.size(),
              4 * 133);
}

// Every file operation and the list operations at once on one store: the
// exports' documents and the imports' records share string blocks whose
// share counts only the store's lock guards.
TEST_F(Calls, ThreadsExportImportAddFreeAtOnce) {
    for (int i = 0; i < 50; ++i) {
        callItem call = makeCall("r" + std::to_string(i), static_cast<CALL_TYPE>(1 + i % 4));
        ASSERT_NE(store.AllocCallItem(&call), nullptr);
    }
    ASSERT_TRUE(store.ExportCallData_xml("/data/src.xml"));
    ASSERT_TRUE(store.ExportCallData_bin("/data/src.bin"));
    // A loaded store lists all its calls by kind, not in the order they were added. The text to
    // compare with at the end is therefore taken from a store loaded from the same file, not from
    // the one that wrote it.
    callManager fresh;
    ASSERT_TRUE(fresh.ImportCallData_bin("/data/src.bin"));
    const std::string before = dump(fresh);
    // Copied into a std::string while the temporary still lives, so the threads share plain bytes
    // and no string block of the runtime.
    const std::string text = makeCall("text", CT_MISSED).ExportToXMLText().operator const char*();

    // One thread runs each job 30 times. The first two export the same two XML files in opposite
    // order, so over the run both threads write both files.
    std::vector<std::function<void(int)>> jobs = {
        [&](int i) { EXPECT_TRUE(store.ExportCallData_xml(i % 2 ? "/data/a.xml" : "/data/b.xml")); },
        [&](int i) { EXPECT_TRUE(store.ExportCallData_xml(i % 2 ? "/data/b.xml" : "/data/a.xml")); },
        [&](int) { EXPECT_TRUE(store.ExportCallData_bin("/data/a.bin")); },
        [&](int i) {
            EXPECT_TRUE(i % 2 ? store.ImportCallData_xml("/data/src.xml") : store.ImportCallData_bin("/data/src.bin"));
        },
        [&](int i) {
            callItem call = makeCall("new", CT_OUTGOING);
            EXPECT_NE(i % 2 ? store.AllocCallItem(&call) : store.AllocCallItem(text.c_str()), nullptr);
        },
        [&](int i) {
            // Runs at i = 4, 9, ..., 29, so six times, while the imports keep bringing forwarded
            // calls back.
            if (i % 5 == 4)
                store.FreeCallList(&store.m_listForwardCall);
        },
    };
    std::vector<std::thread> threads;
    // Each thread holds a reference to its job, so the vector of jobs must not change until all
    // threads are joined.
    for (auto& job : jobs)
        threads.emplace_back([&job] {
            for (int i = 0; i < 30; ++i)
                job(i);
        });
    for (auto& th : threads)
        th.join();
    // How many records remain depends on how the threads interleaved. What must hold in every case
    // is that the all list and the store agree.
    EXPECT_EQ(store.m_listAllCall.size(), store.size());

    // Whichever export came last, each file must load as a whole document and hold records.
    for (const char* file : {"/data/a.xml", "/data/b.xml"}) {
        callManager back;
        ASSERT_TRUE(back.ImportCallData_xml(file)) << file;
        EXPECT_GT(back.size(), 0) << file;
    }
    callManager back;
    ASSERT_TRUE(back.ImportCallData_bin("/data/a.bin"));
    // An import replaces what the store held, so after this last one nothing of the mixed work may
    // be left.
    ASSERT_TRUE(store.ImportCallData_bin("/data/src.bin"));
    EXPECT_EQ(dump(store), before);
}

// Both file forms written from one store, compared with the bytes the files
// had before their writers were rewritten (tests/golden), and the XML
// written both ways: streamed by the export, and built as a document with
// the record's element operation and saved.
TEST_F(Calls, FilesKeepTheirBytes) {
    fill(store);
    // Besides markup, quotes, a tab and a line break, the record has a start time above
    // 2147483647, so the files show whether times are treated as unsigned.
    callItem odd = makeCall("a&b <c> \"d\"\t'e'\n\xE5\xBC\xA0", CT_FORWARD, 4000000000u);
    // An empty text has to be written as well, and must not shift or drop the fields after it.
    odd.sDstServerName = "";
    ASSERT_NE(store.AllocCallItem(&odd), nullptr);
    ASSERT_TRUE(store.ExportCallData_xml("/data/calls.xml"));
    ASSERT_TRUE(store.ExportCallData_bin("/data/calls.bin"));

    // Builds by hand what the export streams: the declaration, then callData with the lists in the
    // order missed, outgoing, incoming, forward. Any difference in order, spacing or escaping
    // breaks the comparison below.
    xmlFile doc;
    auto* decl = doc.AddChildXMLNode(KIV_FileHelper::XML_NODE_DECLARATION, "xml");
    decl->GetAttributeValue("version") = "1.0";
    decl->GetAttributeValue("encoding") = "UTF-8";
    xmlElement* data = doc.AddChildElement("callData");
    for (auto& list : {std::make_pair("missed", &store.m_listMissedCall), std::make_pair("outgoing", &store.m_listOutgoingCall),
                       std::make_pair("incoming", &store.m_listIncomingCall), std::make_pair("forward", &store.m_listForwardCall)}) {
        xmlElement* e = data->AddChildElement(list.first);
        for (auto it = list.second->begin(); it != list.second->end(); ++it)
            (*it)->ExportToXMLObject(e->AddChildElement("call"));
    }
    ASSERT_TRUE(doc.SaveToFile("/data/dom.xml"));
    EXPECT_EQ(root.read("/data/dom.xml"), root.read("/data/calls.xml"));

    const std::string golden = std::string(PHONEBASE_TEST_SOURCE_DIR) + "/golden/";
    for (const char* name : {"calls.xml", "calls.bin"}) {
        // With this variable set, the expected files are overwritten first and the comparison then
        // reads them back. Such a run records the current bytes and does not test them.
        if (getenv("PHONEBASE_WRITE_GOLDEN") != nullptr)
            std::ofstream(golden + name, std::ios::binary) << root.read(std::string("/data/") + name);
        // A missing file reads as empty text, so the comparison fails instead of being skipped.
        std::ifstream in(golden + name, std::ios::binary);
        EXPECT_EQ(root.read(std::string("/data/") + name),
                  std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()))
            << name;
    }
}

// ---------------------------------------------------------------------------
// XML file

TEST_F(Calls, XmlFileRoundTripsInItsDocumentedForm) {
    // Seven records: two missed, two outgoing, two incoming and one forwarded, which is what the
    // element counts below add up to.
    fill(store);
    ASSERT_TRUE(store.ExportCallData_xml("/data/calls.xml"));
    std::string before = dump(store);

    xmlFile doc("/data/calls.xml");
    auto* decl = doc.GetFirstChild()->AsAttributeNode();
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(S(*decl->FindAttributeValue("version")), "1.0");
    EXPECT_EQ(S(*decl->FindAttributeValue("encoding")), "UTF-8");
    xmlElement* data = doc.GetRootElement();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(S(data->GetNodeName()), "callData");
    std::string lists;
    for (int i = 0; i < data->GetChildElementCount(); ++i)
        lists += S(data->GetChildElement(i)->GetNodeName()) + "=" +
                 std::to_string(data->GetChildElement(i)->GetChildElementCount()) + " ";
    EXPECT_EQ(lists, "missed=2 outgoing=2 incoming=2 forward=1 ");
    xmlElement* call = data->FindChildElement("missed")->FindChildElement("call");
    // The file does not store a call's kind; the name of the list element around it gives the kind
    // on loading.
    EXPECT_EQ(call->FindAttributeValue("eCallType"), nullptr);
    EXPECT_EQ(S(*call->FindAttributeValue("timeBegin")), S(toString(chTime(1300000100))));

    callManager other;
    // A record that is not in the file. It must be gone after the import, which shows that loading
    // replaces the store and does not add to it.
    callItem extra = makeCall("stale", CT_MISSED);
    other.AllocCallItem(&extra);
    ASSERT_TRUE(other.ImportCallData_xml("/data/calls.xml"));
    // Loaded, the all list runs missed, outgoing, incoming, forward.
    EXPECT_EQ(names(other.m_listAllCall), "m1,m2,o1,o2,i1,i2,f1");
    store.ClearData();
    ASSERT_TRUE(store.ImportCallData_xml("/data/calls.xml"));
    // A store that was cleared and one that held another record must end up the same after loading
    // the same file.
    EXPECT_EQ(dump(store), dump(other));
    EXPECT_NE(before, dump(store)); // only the all list's order differs
}

TEST_F(Calls, XmlFilesThatAreOddOrDamaged) {
    // Several oddities at once: forward stands before missed, incoming is absent, missed holds a
    // comment and an element with another name, and the outgoing call claims kind 3. The checks
    // below take them one by one.
    root.write("/a.xml", "<?xml version=\"1.0\"?><callData>"
                         "<forward><call sDisplayName=\"f\"/></forward>"
                         "<missed>\n  <call sDisplayName=\"m\" timeEnd=\"2011-3-5 7:8:9\"/>\n  <!-- c -->"
                         "  <other sDisplayName=\"o\"/></missed>"
                         "<outgoing><call sDisplayName=\"was incoming\" eCallType=\"3\"/></outgoing>"
                         "</callData>");
    ASSERT_TRUE(store.ImportCallData_xml("/a.xml"));
    EXPECT_EQ(names(store.m_listMissedCall), "m,o"); // following siblings, whatever their name
    EXPECT_EQ(names(store.m_listForwardCall), "f");
    EXPECT_EQ(names(store.m_listOutgoingCall), "was incoming");
    // The list element decides, not the attribute: the 3 in the file is replaced by the outgoing
    // kind.
    EXPECT_EQ(store.m_listOutgoingCall.front()->eCallType, CT_OUTGOING);
    EXPECT_EQ(names(store.m_listIncomingCall), "");
    callItem* m = store.m_listMissedCall.front();
    EXPECT_EQ(m->timeEnd, chTime(2011, 3, 5, 7, 8, 9, -1));
    EXPECT_EQ(m->timeBegin.GetTime(), 0u);
    EXPECT_EQ(m->sSrcSIPName.GetLength(), 0);

    // A time that cannot be read keeps the record and is reported, once.
    root.write("/t.xml", "<callData><missed><call sDisplayName=\"late\" timeBegin=\"2011-02-30 25:00:00\" "
                         "timeEnd=\"2011-3-5 7:8:9\"/></missed></callData>");
    trace.clear();
    callManager times;
    ASSERT_TRUE(times.ImportCallData_xml("/t.xml"));
    ASSERT_EQ(names(times.m_listMissedCall), "late");
    EXPECT_EQ(times.m_listMissedCall.front()->timeEnd, chTime(2011, 3, 5, 7, 8, 9, -1));
    // Exactly one report: the good end time must cause none.
    EXPECT_EQ(trace.count(), 1u);
    EXPECT_TRUE(trace.contains("calls: the call \"late\" has a time that cannot be read, "
                               "timeBegin=\"2011-02-30 25:00:00\"; it stays " + S(toString(chTime()))));

    // Every refused file below must leave the store as it is here, so the import has to reject a
    // file before it clears any record.
    const std::string kept = dump(store);
    const struct {
        const char* name;
        const char* bytes; // null: no file at all
    } refused[] = {
        {"missing", nullptr},
        {"not xml", "callhistory.file.bin.1"},
        {"cut", "<callData><missed><call sDisplayName=\"x\"/></miss"},
        {"wrong root", "<contactData><missed/></contactData>"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        std::string path = std::string("/bad/") + c.name + ".xml";
        // A null entry writes no file and tests a missing one; the empty text writes a file of
        // zero bytes, which must be refused as well.
        if (c.bytes)
            root.write(path, c.bytes);
        EXPECT_FALSE(store.ImportCallData_xml(path.c_str())) << c.name;
        EXPECT_EQ(dump(store), kept) << c.name;
    }
    // The right root with no lists is a valid file with no calls: the import succeeds and empties
    // the store, unlike the refused files above.
    root.write("/none.xml", "<callData/>");
    EXPECT_TRUE(store.ImportCallData_xml("/none.xml"));
    EXPECT_EQ(dump(store), "[][][][][]0");

    EXPECT_FALSE(store.ImportCallData_xml(""));
    EXPECT_FALSE(store.ExportCallData_xml(nullptr));
    EXPECT_TRUE(trace.checked("!textEMPTY(lpszFileName)"));
}

// ---------------------------------------------------------------------------
// Binary file

TEST_F(Calls, BinaryFileBytesAndTheGeneralEntryPoints) {
    // The start time has four different bytes, so a wrong byte order would show in the file.
    callItem call = makeCall("a", CT_OUTGOING, 0x01020304u);
    store.AllocCallItem(&call);
    store.ExportCallData("/data/calls.xml"); // the ".bin" of that name
    EXPECT_FALSE(root.exists("/data/calls.xml"));
    // After the tag come four blocks in the order missed, outgoing, incoming, forward, each a
    // count followed by its records. Here the counts are 0, 1, 0 and 0; the 1 that follows the two
    // times is the record's own kind.
    std::string expect = textItem("callhistory.file.bin.1") + intItem(0) + intItem(1) + textItem("a") +
                         textItem("src-a") + textItem("pbx.example") + textItem("dst-a") + textItem("pbx.example") +
                         intItem(0x01020304) + intItem(0x01020304 + 60) + intItem(1) + intItem(0) + intItem(0);
    EXPECT_EQ(root.read("/data/calls.bin"), expect);
    EXPECT_STREQ(szCallHistoryFileFlag, "callhistory.file.bin.1");

    // The store still holds "a", so it leads the outgoing list and the file now has eight records.
    fill(store);
    ASSERT_TRUE(store.ExportCallData_bin("/data/calls.bin"));
    callManager other;
    // The name ends in .xml, but no such file was written. The import reads the ".bin" beside it,
    // just as the export wrote it.
    ASSERT_TRUE(other.ImportCallData("/data/calls.xml"));
    EXPECT_EQ(names(other.m_listAllCall), "m1,m2,a,o1,o2,i1,i2,f1");
    EXPECT_EQ(names(other.m_listOutgoingCall), "a,o1,o2");
    EXPECT_EQ(S(toString(other.m_listOutgoingCall.front()->timeBegin)), S(toString(chTime(0x01020304u))));

    // A record's own kind comes from the file, its list from the block; freeing
    // it must leave no pointer behind in either.
    root.write("/mixed.bin", textItem("callhistory.file.bin.1") + intItem(1) + binRecord("x", 5, 6, CT_OUTGOING) +
                                 intItem(0) + intItem(0) + intItem(0));
    ASSERT_TRUE(other.ImportCallData_bin("/mixed.bin"));
    ASSERT_EQ(names(other.m_listMissedCall), "x");
    EXPECT_EQ(other.m_listMissedCall.front()->eCallType, CT_OUTGOING);
    // The record says outgoing but is in the missed list, so a free that searched only the list of
    // its kind would leave a dangling pointer there.
    other.FreeCallItem(other.m_listMissedCall.front());
    EXPECT_EQ(dump(other), "[][][][][]0");

    EXPECT_FALSE(other.ImportCallData(""));
    EXPECT_TRUE(trace.checked("!textEMPTY(lpszFileName)"));
}

TEST_F(Calls, DamagedBinaryFilesFailWithoutHarm) {
    const std::string tag = textItem("callhistory.file.bin.1");
    // The counts 2, 1, 0 and 1 cover a block with several records, an empty block and a last block
    // that ends the file.
    const std::string good = tag + intItem(2) + binRecord("m1", 1, 2, 2) + binRecord("m2", 3, 4, 2) + intItem(1) +
                             binRecord("o1", 5, 6, 1) + intItem(0) + intItem(1) + binRecord("f1", 7, 8, 4);
    root.write("/good.bin", good);
    ASSERT_TRUE(store.ImportCallData_bin("/good.bin"));
    const std::string whole = dump(store);
    EXPECT_EQ(names(store.m_listAllCall), "m1,m2,o1,f1");

    // Cut anywhere: false, and what loaded is the start of the whole store.
    for (size_t n = 0; n < good.size(); ++n) {
        root.write("/cut.bin", good.substr(0, n));
        callManager cut;
        EXPECT_FALSE(cut.ImportCallData_bin("/cut.bin")) << n;
        std::string all = names(cut.m_listAllCall);
        // A cut within o1 must load "m1,m2", the first five characters of the full text. A record
        // that was only partly read may not appear.
        EXPECT_EQ(all, std::string("m1,m2,o1,f1").substr(0, all.size())) << n;
        EXPECT_EQ(cut.size(), cut.m_listAllCall.size()) << n;
    }

    store.ClearData();
    callItem keep = makeCall("keep", CT_MISSED);
    store.AllocCallItem(&keep);
    const std::string kept = dump(store);
    const struct {
        const char* why;
        std::string bytes;
        // -1 marks files refused at the tag, before the store is cleared. 0 marks files whose tag
        // is right: the old records are gone by the time the damage is found, and nothing has been
        // loaded.
        int loaded; // records kept afterwards; -1: the store is unchanged
    } cases[] = {
        {"contact tag", textItem("contact.file.bin.1") + intItem(0) + intItem(0) + intItem(0) + intItem(0), -1},
        {"xml", "<callData/>", -1},
        {"huge tag length", std::string("\xff\xff\xff\x7f", 4) + "callhistory", -1},
        {"huge count", tag + intItem(0x7fffffff) + binRecord("m1", 1, 2, 2), 0}, // damage, not an allocation
        {"negative count", tag + intItem(-1) + intItem(0) + intItem(0) + intItem(0), 0},
        {"huge text in a record", tag + intItem(1) + intItem(0x7ffffff0) + "abc", 0},
        {"missing lists", tag + intItem(0), 0},
    };
    for (const auto& c : cases) {
        root.write("/bad.bin", c.bytes);
        EXPECT_FALSE(store.ImportCallData_bin("/bad.bin")) << c.why;
        if (c.loaded < 0)
            EXPECT_EQ(dump(store), kept) << c.why;
        else
            EXPECT_EQ(store.size(), c.loaded) << c.why;
        // Puts back the single record, so that each case starts from the same store whether or not
        // the last one emptied it.
        store.ClearData();
        store.AllocCallItem(&keep);
    }
    EXPECT_FALSE(store.ImportCallData_bin("/no/such.bin"));
    EXPECT_EQ(dump(store), kept);
    EXPECT_NE(whole, kept);
}

TEST_F(Calls, FailedExportsLeaveTheOldFileWhole) {
    fill(store);
    ASSERT_TRUE(store.ExportCallData_bin("/data/calls.bin"));
    ASSERT_TRUE(store.ExportCallData_xml("/data/calls.xml"));
    const std::string oldBin = root.read("/data/calls.bin");
    const std::string oldXml = root.read("/data/calls.xml");
    // Makes the store differ from the files on disk, so that an export that got through can be
    // told from one that changed nothing.
    callItem more = makeCall("new", CT_FORWARD);
    store.AllocCallItem(&more);

    // Fail the first, second, ... write until the export gets through.
    int nth = sweepWriteFaults(
        199, [&](int) { return store.ExportCallData_bin("/data/calls.bin"); },
        [&](int n, bool ok) {
            // After each failed attempt the file must hold the old bytes, so the new contents may
            // take its place only when they are written in full.
            if (!ok) {
                EXPECT_EQ(root.read("/data/calls.bin"), oldBin) << n;
            }
        });
    // The attempt that gets through makes fewer writes than nth, so a value above 10 means at
    // least ten points of failure were tried. The 0 returned when no attempt succeeds fails here
    // too.
    EXPECT_GT(nth, 10);
    EXPECT_NE(root.read("/data/calls.bin"), oldBin);

    {
        // The scope ends the fault before the old file is read and the next export is tried.
        WriteFault fault(1);
        EXPECT_FALSE(store.ExportCallData_xml("/data/calls.xml")); // reported, unlike a plain true
    }
    EXPECT_EQ(root.read("/data/calls.xml"), oldXml);

    // Exports do not create folders, so a path into a missing one must fail.
    EXPECT_FALSE(store.ExportCallData_bin("/no-folder/x/calls.bin"));
    // No temporary is left beside the files.
    EXPECT_EQ(root.list("/data"), (std::vector<std::string>{"calls.bin", "calls.xml"}));
}

// ---------------------------------------------------------------------------
// Several processes, one file

namespace {

// A helper process: writes stores of its own size and reads whatever is
// there; every store it reads must be whole. Exit 0 when all were.
int runHelper(int id, int rounds) {
    // The result becomes the exit status: 2 for a failed export, 3 for a store mixed from two
    // writers, 4 for a failed import.
    callManager store;
    // Gives 5, 12, 19 and 26 records for the ids 0 to 3, so the size of a store tells which
    // process wrote it.
    int nOwn = 5 + 7 * id;
    for (int r = 0; r < rounds; ++r) {
        // Writes and reads take turns, and odd ids start with a read. The file must therefore
        // exist before the first helper starts.
        if ((r + id) % 2 == 0) {
            store.ClearData();
            for (int i = 0; i < nOwn; ++i) {
                callItem call = makeCall(std::to_string(nOwn), static_cast<CALL_TYPE>(1 + i % 4), i);
                store.AllocCallItem(&call);
            }
            if (!store.ExportCallData_bin("/shared/calls.bin"))
                return 2;
        } else if (store.ImportCallData_bin("/shared/calls.bin")) {
            // Every record names the size of the store that wrote it.
            int n = store.size();
            for (auto it = store.begin(); it != store.end(); ++it)
                if (atoi(it->sDisplayName) != n)
                    return 3;
        } else {
            return 4;
        }
    }
    return 0;
}

// A helper is this same test program started again. The static constructor sees the request before
// main runs, does the work and leaves with _exit, so no test runs in the helper. A negative id
// means a helper with no practical end, which the test has to kill.
struct HelperHook {
    HelperHook() {
        int id = 0, rounds = 0;
        if (helperRequested("CALLS_HELPER", id, rounds))
            _exit(id < 0 ? (runHelper(0, 1 << 30), 0) : runHelper(id, rounds));
    }
} s_helperHook;

// The leading :: is needed: without it the call would find this two-argument function, which hides
// the general one.
pid_t startHelper(int id, int rounds) { return ::startHelper("test_calls", "CALLS_HELPER", id, rounds); }

int waitHelper(pid_t pid) { return waitChild(pid, 120000); }

} // namespace

TEST_F(Calls, ProcessesSharingOneFileSeeWholeFiles) {
    callManager seed;
    ASSERT_TRUE(seed.ExportCallData_bin("/shared/calls.bin")); // an empty store is whole too
    // All four are started before the first wait, so that they run at the same time and compete
    // for the file.
    std::vector<pid_t> pids;
    for (int id = 0; id < 4; ++id)
        pids.push_back(startHelper(id, 60));
    for (pid_t pid : pids)
        EXPECT_EQ(waitHelper(pid), 0);
}

TEST_F(Calls, AWriterKilledMidwayLeavesAWholeFile) {
    // The process may be killed while it holds the lock that the processes share. Where the system
    // does not hand such a lock on, the next import would have no way to go on, so the test is
    // skipped.
    if (!robustMutexesRecover())
        GTEST_SKIP() << "a dead holder's mutex is not released here";
    callManager seed;
    ASSERT_TRUE(seed.ExportCallData_bin("/shared/calls.bin"));
    // Milliseconds before the kill. Different values make it fall at different points of the
    // helper's start, writing and reading.
    for (int delay : {3, 17, 41}) {
        pid_t pid = startHelper(-1, 0); // writes and reads until killed
        usleep(static_cast<useconds_t>(delay * 1000));
        kill(pid, SIGKILL);
        waitChild(pid, 10000);
        // The import shows two things at once: the lock can be taken after its holder died, and
        // the file is whole, whether it is the empty first store or one of the helper's.
        ASSERT_TRUE(store.ImportCallData_bin("/shared/calls.bin")) << delay;
        for (auto it = store.begin(); it != store.end(); ++it)
            ASSERT_EQ(atoi(it->sDisplayName), store.size());
    }
}

// ---------------------------------------------------------------------------
// The tool

TEST_F(Calls, ToolListsAndConvertsWorkstationFiles) {
    fill(store);
    std::string dir = root.path("/work");
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(store.ExportCallData_xml("/work/calls.xml"));

    // Runs the tool in the work folder with the test's root set, puts its output in out and
    // returns its exit status.
    auto run = [&](const std::vector<std::string>& args, std::string& out) {
        std::vector<std::string> argv = {"--root", root.root};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, dir, out);
    };

    std::string out;
    // Relative and absolute workstation paths, not phone paths.
    ASSERT_EQ(run({"calls", "convert", "calls.xml", dir + "/calls.bin"}, out), 0) << out;
    ASSERT_EQ(run({"calls", "list", dir + "/calls.bin"}, out), 0);
    std::string first = "#kind\tbegin\tend\tname\tfrom\tto\nmissed\t" + S(toString(chTime(1300000100))) + "\t" +
                        S(toString(chTime(1300000160))) + "\tm1\tsrc-m1@pbx.example\tdst-m1@pbx.example\n";
    EXPECT_EQ(out.substr(0, first.size()), first);
    // One line of headings plus seven records.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
    std::string fromXml;
    ASSERT_EQ(run({"calls", "list", "calls.xml"}, fromXml), 0);
    // The listing must not depend on the file form, so the XML file has to give exactly the text
    // of the binary one converted from it.
    EXPECT_EQ(fromXml, out);
    ASSERT_EQ(run({"calls", "list", "--json", "calls.xml"}, out), 0);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // output begins with this text. Only the first object is spelled out.
    EXPECT_EQ(out.rfind("[\n {\"kind\": \"missed\", \"begin\": \"" + S(toString(chTime(1300000100))) +
                            "\", \"end\": \"" + S(toString(chTime(1300000160))) +
                            "\", \"name\": \"m1\", \"from\": \"src-m1@pbx.example\", \"to\": \"dst-m1@pbx.example\"},\n",
                        0),
              0u)
        << out;
    // One brace for each of the seven records; none of the values contains one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '{'), 7);

    root.write("/work/bad.bin", "nonsense");
    EXPECT_NE(run({"calls", "list", "bad.bin"}, out), 0);
    EXPECT_NE(run({"calls", "list", "missing.bin"}, out), 0);
}

// The shared header's classes export their interface and no helper.
TEST(CallsLibrary, ExportsOnlyTheInterfaceMembers) {
    // A function of the library: a data symbol may be copied into the test.
    const void* pInLibrary = reinterpret_cast<const void*>(static_cast<chStringA (*)(const chTime&)>(&toString));
    std::set<std::string> store = exportedMembers(pInLibrary, "callManager");
    if (store.empty())
        GTEST_SKIP() << "nm cannot read the library here";
    // The sets must be equal, so a new public member has to be added here and a helper that
    // becomes exported fails the test. Overloads such as those of AllocCallItem share one entry.
    EXPECT_EQ(store, (std::set<std::string>{"AllocCallItem", "ClearData", "ExportCallData", "ExportCallData_bin",
                                            "ExportCallData_xml", "FreeCallItem", "FreeCallList", "ImportCallData",
                                            "ImportCallData_bin", "ImportCallData_xml", "LoadCallList_bin",
                                            "LoadCallList_xml", "SaveCallList_bin", "SaveCallList_xml"}));
    EXPECT_EQ(exportedMembers(pInLibrary, "callItem"),
              (std::set<std::string>{"ExportToXMLObject", "ExportToXMLText", "ImportFromXMLObject",
                                     "ImportFromXMLText"}));
}
