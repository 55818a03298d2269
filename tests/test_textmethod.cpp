/*
 * Checks how calls such as name(params) inside a text are found, parsed and replaced by the result
 * of the routine with that name. The tests append two small tables to the built-in one, and their
 * routines make the parsed parameters visible, either in the returned text or in the shared
 * g_calls, which is cleared before each fixture test. Tests of whole texts go through
 * call_text_method; others call the name scanner, the quoted-text reader, the parameter parser and
 * the table lookup directly. Malformed input is judged by both the result and the captured trace
 * records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textMethod.h"
#include "traceCapture.h"

using namespace KIV_StringHelper;

namespace {

// Methods of a table appended by the tests: they show what they were given.
std::vector<std::vector<std::string>> g_calls;

// Adds an entry even for an empty list, so g_calls.size() tells how often it was called. The empty
// result makes the call vanish from the text.
chStringA recordCall(jsParameter& params) {
    std::vector<std::string> call;
    for (int i = 0; i < params.GetSize(); ++i)
        call.emplace_back(static_cast<const char*>(params[i]));
    g_calls.push_back(call);
    return chStringA();
}

// The brackets make an empty list visible as "<>", and the bar shows where parameters were
// divided: "a" and "b" give "<a|b>", while one parameter "ab" gives "<ab>".
chStringA joinParams(jsParameter& params) {
    chStringA out("<");
    for (int i = 0; i < params.GetSize(); ++i) {
        if (i)
            out << "|";
        out << params[i];
    }
    out << ">";
    return out;
}

// Shares its name with a built-in slot and exists to show which of the two a lookup finds.
chStringA shadowSleep(jsParameter&) { return chStringA("appended"); }

// The entry with a null routine ends the table. The parameter text is what the dump prints between
// the parentheses.
RoutineMethod s_testTable[] = {
    {chConstTextA("tRecord"), "LPCSTR ...", recordCall},
    {chConstTextA("tJoin"), "LPCSTR ...", joinParams},
    {chConstTextA("sleep"), "int nSeconds", shadowSleep},
    {chConstTextA(), nullptr, nullptr},
};

// A separate table, so that lookup and dump have to go on past the end of the first appended one.
RoutineMethod s_secondTable[] = {
    {chConstTextA("tSecond"), "", joinParams},
    {chConstTextA(), nullptr, nullptr},
};

class TextMethod : public ::testing::Test {
protected:
    // Runs once for the suite because appending a table a second time is refused. The order here
    // is also the order in which the dump lists the methods.
    static void SetUpTestSuite() {
        ASSERT_TRUE(AppendRoutineTable(s_testTable));
        ASSERT_TRUE(AppendRoutineTable(s_secondTable));
    }
    void SetUp() override { g_calls.clear(); }

    // Parses a bare list without a method name in front. The values are copied into strings
    // because js is gone when the function returns.
    static std::vector<std::string> params(const char* list) {
        const char* p = list;
        jsParameter js(p);
        std::vector<std::string> out;
        for (int i = 0; i < js.GetSize(); ++i)
            out.emplace_back(static_cast<const char*>(js[i]));
        return out;
    }
};

} // namespace

TEST_F(TextMethod, TextsWithoutCallsComeBackUnchanged) {
    // A known name alone is no call: tJoin stays as it is at the end of the text and before
    // another word.
    const char* texts[] = {
        "abc", "12ab", "unknown(1, \"two\", 3)", "quoted \"pieces\" stay", "a (b) c", "tail name",
        "utf-8 \xE4\xB8\xAD\xE6\x96\x87 text", "tJoin", "tJoin without parens",
        "TJOIN(1) tjoin(2)", // names are matched with case
    };
    for (const char* t : texts)
        EXPECT_STREQ(call_text_method(t), t) << t;
    EXPECT_STREQ(call_text_method(""), "");
    EXPECT_STREQ(call_text_method(nullptr), "");
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(TextMethod, CallsAreReplacedByTheirResults) {
    // Blanks between the name and its '(' belong to the call and disappear with it; those around
    // the call stay, which is why the empty result of tRecord below leaves two blanks.
    EXPECT_STREQ(call_text_method("x tJoin (a, \"b\") y"), "x <a|b> y");
    EXPECT_STREQ(call_text_method("tJoin()tJoin(\"1\")!"), "<><1>!");
    EXPECT_STREQ(call_text_method("x tRecord (0) y"), "x  y");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], std::vector<std::string>{"0"});
    // a call inside the parameters of an unknown name is expanded
    EXPECT_STREQ(call_text_method("foo(tRecord(0))"), "foo()");
    // but inside a known method's parameters it is literal text
    EXPECT_STREQ(call_text_method("tJoin(\"tJoin(1)\")"), "<tJoin(1)>");
    // methods of the second appended table are found too
    EXPECT_STREQ(call_text_method("tSecond(\"z\")"), "<z>");
}

TEST_F(TextMethod, ParseLeavesTextAfterLastCall) {
    const char* text = "a tJoin(\"1\") rest";
    const char* p = text;
    // The returned text includes the rest after the last call, yet p stops right behind that
    // call's ')'. Without any call p does not move.
    EXPECT_STREQ(parse_text_method(p), "a <1> rest");
    EXPECT_EQ(p, text + strlen("a tJoin(\"1\")"));
    const char* none = "   ";
    p = none;
    parse_text_method(p);
    EXPECT_EQ(p, none);
}

TEST_F(TextMethod, ParameterLists) {
    // Quoted pieces with no comma between them join into one parameter. An unknown escape such as
    // \q just loses its backslash. () has no parameter, while ("") has one that is empty.
    struct Case { const char* list; std::vector<std::string> expect; } cases[] = {
        {"(\"a\", \"b\")", {"a", "b"}},
        {"(\"a\" \"b\")", {"ab"}},
        {"()", {}},
        {"(  )", {}},
        {"(\"a\\tb\")", {"a\tb"}},
        {"(\"\\q\\\\\\\"\")", {"q\\\""}},
        {"(\"\\f\\n\\r\\v\")", {"\f\n\r\v"}},
        {"(1,2, 3)", {"1", "2", "3"}},
        {"(\"\")", {""}},
        {"(\"x, y)\")", {"x, y)"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(params(c.list), c.expect) << c.list;
    // an unquoted phrase starts at its first non-blank character
    auto spaced = params("( x )");
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_EQ(spaced[0].substr(0, 1), "x");
}

TEST_F(TextMethod, MalformedListsTraceAndCallWithWhatWasParsed) {
    struct Case { const char* text; std::vector<std::string> parsed; } cases[] = {
        {"tRecord(a,)", {"a"}},
        {"tRecord(,a)", {}},
        {"tRecord(\"a\",)", {"a"}},
        {"tRecord(\"a\"", {}}, // a parameter joins the list at its ',' or ')'
        {"tRecord(abc", {}},
        {"tRecord(", {}},
        {"tRecord(\"unterminated", {}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        TraceCapture trace;
        call_text_method(c.text);
        ASSERT_EQ(g_calls.size(), 1u) << c.text;
        // For the unterminated quote only the single call and the trace are required, not what the
        // list held.
        if (std::string(c.text) != "tRecord(\"unterminated") {
            EXPECT_EQ(g_calls[0], c.parsed) << c.text;
        }
        bool traced = false;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        for (const auto& r : trace.records)
            traced |= r.kind == KIV_TRACE_TRACE && r.level == 2 && r.text.rfind("Error from ", 0) == 0;
        EXPECT_TRUE(traced) << c.text;
    }
    // scanning goes on after the name: what follows is ordinary text
    TraceCapture trace;
    // The bad list ends after "a", and tJoin runs with that. Its list is not consumed, so "(a,)"
    // reappears behind the result, and the second call is still expanded.
    EXPECT_STREQ(call_text_method("tJoin(a,) tJoin(\"b\")"), "<a>(a,) <b>");
    EXPECT_TRUE(trace.contains("Error from ) tJoin(\"b\")"));
}

TEST_F(TextMethod, UnquotedAfterQuotedIsReported) {
    TraceCapture trace;
    auto p = params("(\"a\" b)");
    EXPECT_TRUE(trace.checked("lpszParamBegin == NULL"));
    ASSERT_EQ(p.size(), 1u);
    // The stray b is reported but not lost: it is added to the quoted piece before it, without the
    // blank.
    EXPECT_EQ(p[0], "ab");
}

TEST_F(TextMethod, ParseFunctionTextThrowsInternallyOnly) {
    jsParameter js;
    const char* bad = "(a,";
    EXPECT_THROW(js.ParseFunctionText(bad), const char*);
    TraceCapture trace;
    const char* notList = "abc";
    EXPECT_THROW(js.ParseFunctionText(notList), const char*);
    EXPECT_TRUE(trace.checked("lpszParamText[0] == '('"));
    // the constructor never lets it escape
    const char* p = bad;
    EXPECT_NO_THROW({ jsParameter ok(p); });
    // After a failed parse the constructor leaves p at the '(', so the caller can go on scanning
    // from there.
    EXPECT_EQ(p, bad);
}

TEST_F(TextMethod, AListWithoutItsParenthesisIsReportedAndStillRead) {
    // The first character is reported and stepped over as if it were the '('.
    TraceCapture trace;
    jsParameter js;
    const char* noParen = "x1, 2)";
    // The x is skipped in place of '(', so "1" and "2" are read and the result points just past
    // the ')', 6 characters in.
    EXPECT_EQ(js.ParseFunctionText(noParen), noParen + 6);
    ASSERT_EQ(js.GetSize(), 2);
    EXPECT_STREQ(js[0], "1");
    EXPECT_STREQ(js[1], "2");
    bool fromPhoneBase = false;
    for (const auto& r : trace.records)
        fromPhoneBase |= r.kind == KIV_TRACE_ERROR && r.file == "phoneBase" && r.text == "lpszParamText[0] == '('";
    EXPECT_TRUE(fromPhoneBase);
    // At the end of the text there is nothing to step over.
    const char* empty = "";
    EXPECT_THROW(js.ParseFunctionText(empty), const char*);
}

TEST_F(TextMethod, PeekMethodName) {
    chConstTextA name;
    const char* t = "12ab(";
    // Digits cannot start a name, so "12" is skipped and the result points at the '('.
    EXPECT_EQ(PeekMethodName(t, name), t + 4);
    // The name points into the scanned text and has no NUL of its own; without the length it would
    // read "ab(".
    EXPECT_EQ(std::string(name.m_lpszText, static_cast<size_t>(name.m_nLength)), "ab");
    chConstTextA untouched("keep");
    // A name that runs to the end of the text cannot be followed by '(', so null is returned and
    // the output argument keeps its value.
    EXPECT_EQ(PeekMethodName("name_at_end", untouched), nullptr);
    EXPECT_EQ(std::string(untouched.m_lpszText), "keep");
    EXPECT_EQ(PeekMethodName("123 ", untouched), nullptr);
    const char* u = " _x1y.";
    EXPECT_EQ(PeekMethodName(u, name), u + 5);
    EXPECT_EQ(name.GetLength(), 4);
}

TEST_F(TextMethod, QuotedPieces) {
    chStringA out;
    const char* t = "\"ab\\\"c\" tail";
    // The escaped quote at offset 4 does not end the piece; the one at 6 does, and the result is
    // the position after it.
    EXPECT_EQ(PeekContentFromQuotaString(t + 1, out), t + 7);
    EXPECT_STREQ(out, "ab\"c");
    const char* end = "\"abc\\";
    // A backslash right before the NUL is dropped and reading stops at the NUL, not beyond it. The
    // earlier content of out is replaced.
    EXPECT_EQ(PeekContentFromQuotaString(end + 1, out), end + 5);
    EXPECT_STREQ(out, "abc");
    // not after a quote: reported, and read all the same
    TraceCapture trace;
    const char* noQuote = "xab\" tail";
    EXPECT_EQ(PeekContentFromQuotaString(noQuote + 1, out), noQuote + 4);
    EXPECT_STREQ(out, "ab");
    bool fromPhoneBase = false;
    for (const auto& r : trace.records)
        fromPhoneBase |= r.kind == KIV_TRACE_ERROR && r.file == "phoneBase" && r.text == "lpszParamText[-1] == '\\\"'";
    EXPECT_TRUE(fromPhoneBase);
}

TEST_F(TextMethod, AppendedTablesNeverShadowBuiltins) {
    chConstTextA sleep("sleep");
    textRoutine found = FindMethByName(sleep);
    // the built-in sleep comes first when it exists; otherwise the appended one is the only one
    if (s_RoutineTable[27].m_pfnRoutine) {
        EXPECT_EQ(found, s_RoutineTable[27].m_pfnRoutine);
    } else {
        EXPECT_EQ(found, &shadowSleep);
    }
    chConstTextA join("tJoin");
    EXPECT_EQ(FindMethByName(join), &joinParams);
    // The whole name must match; a beginning of tJoin is not enough.
    chConstTextA prefix("tJoi");
    EXPECT_EQ(FindMethByName(prefix), nullptr);
    EXPECT_FALSE(AppendRoutineTable(s_testTable)); // already chained
    EXPECT_FALSE(AppendRoutineTable(nullptr));
}

TEST_F(TextMethod, DumpListsEveryMethodInOrder) {
    std::string dump = static_cast<const char*>(dump_all_text_method());
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = dump.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(dump.substr(pos, nl - pos));
    // pos ends one past the last newline, so equality means that the dump ends with a newline and
    // no partial line was missed.
    EXPECT_EQ(pos, dump.size());
    int builtins = 0;
    for (int i = 0; i < 39; ++i)
        builtins += s_RoutineTable[i].m_pfnRoutine != nullptr;
    // Built-in slots may be empty, so they are counted at run time. The 4 are three methods from
    // the first appended table and one from the second; the appended sleep is listed even if a
    // built-in hides it.
    ASSERT_EQ(static_cast<int>(lines.size()), builtins + 4);
    for (size_t i = 0; i < lines.size(); ++i) {
        char number[16];
        snprintf(number, sizeof number, "%.4d ", static_cast<int>(i + 1));
        EXPECT_EQ(lines[i].substr(0, 5), number);
    }
    EXPECT_STREQ(lines[static_cast<size_t>(builtins)].c_str(), fmtString("%.4d tRecord(LPCSTR ...)", builtins + 1));
    EXPECT_STREQ(lines[static_cast<size_t>(builtins) + 3].c_str(), fmtString("%.4d tSecond()", builtins + 4));
    if (s_RoutineTable[0].m_pfnRoutine) {
        EXPECT_EQ(lines[0], "0001 fileReadText(LPCSTR lpszFile, int nOffset, int nBytes)");
    }
}

TEST(TextMethodTable, BuiltinSlotsFormAChain) {
    // every slot is a method or an end marker linking to the next slot
    for (int i = 0; i < 39; ++i) {
        const RoutineMethod& e = s_RoutineTable[i];
        if (e.m_pfnRoutine == nullptr) {
            EXPECT_EQ(e.m_txtName.GetLength(), 0);
            // An end marker uses its parameter field as a link to the next entry, so an absent
            // built-in does not cut off the ones after it.
            EXPECT_EQ(reinterpret_cast<const RoutineMethod*>(e.m_lpszParameters), &s_RoutineTable[i + 1]);
        } else {
            EXPECT_GT(e.m_txtName.GetLength(), 0);
        }
    }
    // The link of slot 38 may point here, so the array needs this closing entry after the 39
    // slots.
    EXPECT_EQ(s_RoutineTable[39].m_pfnRoutine, nullptr);
}
