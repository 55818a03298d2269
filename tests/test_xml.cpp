// XML documents: loading what the phone's files hold, walking and changing
// the tree, writing it back atomically and refusing what would not load
// back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "childProcess.h"
#include "kivXml.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "writeFault.h"

using namespace KIV_FileHelper;


namespace {

// Shared fixture. Its two-space indent and the missing blank before "/>" differ from the form
// SaveToFile writes, so a test can tell an untouched file from a rewritten one. The element
// children of config are net, sip and net, with a comment between the first two; the index checks
// depend on that order.
const char* kConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- provisioning -->\n"
    "<config zone=\"+8\" mode=\"a\">\n"
    "  <net ip=\"1\" mask=\"255.255.255.0\"/>\n"
    "  <!-- between -->\n"
    "  <sip user=\"100\">text &amp; more</sip>\n"
    "  <net ip=\"2\"/>\n"
    "</config>\n";

// Turns a null result into "<null>", so a missing attribute shows up as a failed comparison
// instead of a null dereference, and stays distinct from an attribute that is present but empty.
std::string value(const chStringA* p) { return p ? std::string(*p) : std::string("<null>"); }

} // namespace

TEST(Xml, LoadsAndWalksTheTree) {
    PhoneRoot root;
    root.write("/cfg/a.xml", kConfig);
    xmlFile doc("/cfg/a.xml");
    EXPECT_EQ(std::string(doc.GetFileName()), "/cfg/a.xml");

    // The declaration is an ordinary first child of the document, ahead of the root element, so
    // code that wants the root has to ask for it by name or through GetRootElement.
    xmlBaseNode* pFirst = doc.GetFirstChild();
    ASSERT_NE(pFirst, nullptr);
    // The plain 3 here and the 4 for the element below pin the numeric node types, so renumbering
    // them fails this test.
    EXPECT_EQ(pFirst->GetNodeType(), 3);
    EXPECT_EQ(std::string(pFirst->GetNodeName()), "xml");
    EXPECT_EQ(value(pFirst->AsAttributeNode()->FindAttributeValue("encoding")), "UTF-8");
    // The line break between the declaration and the comment does not become a text node: the next
    // sibling is the comment itself.
    EXPECT_EQ(pFirst->GetNextSibling()->GetNodeType(), XML_NODE_COMMENT);

    xmlElement* pConfig = doc.FindChildElement("config");
    ASSERT_NE(pConfig, nullptr);
    EXPECT_EQ(pConfig->GetNodeType(), 4);
    // Looking the root up by name and asking for the root element give the same node, not two
    // copies.
    EXPECT_EQ(doc.GetRootElement(), pConfig);
    EXPECT_EQ(doc.FindChildElement("Config"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(value(pConfig->FindAttributeValue("zone")), "+8");
    EXPECT_EQ(pConfig->FindAttributeValue("missing"), nullptr);

    // Index counts element children only, so the comment is skipped.
    EXPECT_EQ(pConfig->GetChildElementCount(), 3);
    xmlElement* pNet = pConfig->GetChildElement(0);
    ASSERT_NE(pNet, nullptr);
    EXPECT_EQ(pNet, pConfig->FindChildElement("net"));
    xmlElement* pSip = pConfig->GetChildElement(1);
    ASSERT_NE(pSip, nullptr);
    EXPECT_EQ(std::string(pSip->GetNodeName()), "sip");
    EXPECT_EQ(pNet->GetNextSiblingElement(), pSip);
    // GetNextSibling stops at the comment that GetNextSiblingElement passed over one line earlier.
    EXPECT_EQ(pNet->GetNextSibling()->GetNodeType(), XML_NODE_COMMENT);
    // Three element children make 0 to 2 the valid indexes. One past the end and a negative index
    // both give null.
    EXPECT_EQ(pConfig->GetChildElement(3), nullptr);
    EXPECT_EQ(pConfig->GetChildElement(-1), nullptr);
    EXPECT_EQ(pSip->GetParent(), pConfig);

    ASSERT_NE(pSip->GetFirstChild(), nullptr);
    EXPECT_EQ(pSip->GetFirstChild()->GetNodeType(), XML_NODE_TEXT);
    // The tree holds decoded text: "&amp;" in the file is a single "&" here, and saving has to
    // escape it again.
    EXPECT_EQ(std::string(pSip->GetFirstChild()->GetNodeValue()), "text & more");
}

// Each case checks the same contract: the load returns false, the tree is empty, something was
// traced, and the document has no file name left that a later save could use.
TEST(Xml, LoadFailuresLeaveAnEmptyDocumentAndNoFileToWriteBack) {
    struct Case {
        const char* name;
        const char* text; // null: no file at all
    } cases[] = {
        {"missing file", nullptr},
        {"empty file", ""},
        {"only a declaration", "<?xml version=\"1.0\"?>\n"},
        {"unclosed element", "<a><b></a>"},
        {"two root elements", "<a/><b/>"},
        {"text after the root", "<a/>junk"},
        {"bad attribute", "<a x=1/>"},
        {"binary", "\x01\x02\xff\xfe<<"},
    };
    PhoneRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root outlives the loop and nothing removes /x.xml between cases, so the case without
        // a file has to come first. Placed later, it would find the text of the case before it.
        if (c.text)
            root.write("/x.xml", c.text);
        // Created anew for each case and before the load, so the count below cannot be satisfied
        // by a message from an earlier case.
        TraceCapture trace;
        xmlFile doc;
        EXPECT_FALSE(doc.LoadFromFile("/x.xml"));
        EXPECT_EQ(doc.GetFirstChild(), nullptr);
        EXPECT_EQ(doc.GetRootElement(), nullptr);
        EXPECT_GT(trace.count(), 0u);
        // Writing back must not replace a broken file with an empty one.
        EXPECT_FALSE(doc.SaveToFile(nullptr));
        if (c.text) {
            EXPECT_EQ(root.read("/x.xml"), c.text);
        }
    }
    // The constructor has no return value to report a failed load with; a null root element is how
    // its caller finds out.
    xmlFile fromCtor("/no/such/file.xml");
    EXPECT_EQ(fromCtor.GetRootElement(), nullptr);
}

TEST(Xml, WriteBackKeepsEverythingAndTheAttributeOrder) {
    PhoneRoot root;
    root.write("/cfg/a.xml", kConfig);
    {
        xmlFile doc("/cfg/a.xml");
        xmlElement* pConfig = doc.FindChildElement("config");
        ASSERT_NE(pConfig, nullptr);
        // GetAttributeValue returns a reference that can be assigned to and creates the attribute
        // when it is missing, whereas FindAttributeValue returns null and adds nothing.
        pConfig->GetAttributeValue("zone") = "-5";      // existing: keeps its place
        pConfig->GetAttributeValue("added") = "new";    // missing: appended
        EXPECT_EQ(std::string(pConfig->GetAttributeValue("mode")), "a");
        ASSERT_TRUE(doc.SaveToFile(nullptr));
    }
    // Read after the document is destroyed, so the comparison rests on what reached the file and
    // not on anything still held in memory.
    std::string text = root.read("/cfg/a.xml");
    // Layout is normalised, content is not: one tab per level replaces the two blanks, and an
    // empty element ends in " />". The sip element stays on one line, because whitespace added
    // inside it would become part of its text.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!-- provisioning -->\n"
              "<config zone=\"-5\" mode=\"a\" added=\"new\">\n"
              "\t<net ip=\"1\" mask=\"255.255.255.0\" />\n"
              "\t<!-- between -->\n"
              "\t<sip user=\"100\">text &amp; more</sip>\n"
              "\t<net ip=\"2\" />\n"
              "</config>\n");
    xmlFile again("/cfg/a.xml");
    // Exporting the reloaded file gives the same text again, so repeated load and save cycles do
    // not keep changing it.
    EXPECT_EQ(std::string(again.ExportToText()), text);
}

TEST(Xml, NewDocumentAsThePhoneDataFilesBuildIt) {
    PhoneRoot root;
    // Puts a file under /data first, so the directory exists when the document is saved there.
    root.write("/data/.keep", "");
    xmlFile doc;
    xmlElement* pData = doc.AddChildElement("contactData");
    // Added after the root, the declaration still goes first; asking again
    // gives the same node.
    xmlAttributeNode* pDecl = doc.AddChildXMLNode(3, "xml");
    ASSERT_NE(pDecl, nullptr);
    EXPECT_EQ(doc.AddChildXMLNode(3, "xml"), pDecl);
    pDecl->GetAttributeValue("version") = "1.0";
    pDecl->GetAttributeValue("encoding") = "UTF-8";
    xmlElement* pGroup = pData->AddChildElement("group");
    // This value mixes the characters that need escaping with one that does not. "&", the double
    // quote and "<" are written as entities, while ">" stays as it is, so "<1>" is saved as
    // "&lt;1>".
    pGroup->GetAttributeValue("sGroupName") = "Friends & \"family\" <1>";
    pGroup->GetAttributeValue("bCustomGroup") = "1";
    xmlElement* pContact = pGroup->AddChildElement("contact");
    pContact->GetAttributeValue("sLocalRename") = "\xE5\xBC\xA0\xE4\xB8\x89"; // UTF-8 text
    // An empty value is still an attribute: it is written as sE_mail="" and reads back as an empty
    // string, not as null.
    pContact->GetAttributeValue("sE_mail") = "";
    ASSERT_TRUE(doc.SaveToFile("/data/contact.xml"));
    EXPECT_FALSE(doc.SaveToFile(nullptr)) << "a new document has no file of its own";

    EXPECT_EQ(root.read("/data/contact.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<contactData>\n"
              "\t<group sGroupName=\"Friends &amp; &quot;family&quot; &lt;1>\" bCustomGroup=\"1\">\n"
              "\t\t<contact sLocalRename=\"\xE5\xBC\xA0\xE4\xB8\x89\" sE_mail=\"\" />\n"
              "\t</group>\n"
              "</contactData>\n");

    xmlFile back("/data/contact.xml");
    // With a document as the start, the first step of the path names the root element itself.
    xmlElement* pG = xmlFindElementFromRoot(&back, "contactData/group");
    ASSERT_NE(pG, nullptr);
    EXPECT_EQ(value(pG->FindAttributeValue("sGroupName")), "Friends & \"family\" <1>");
    EXPECT_EQ(value(pG->FindChildElement("contact")->FindAttributeValue("sE_mail")), "");
}

TEST(Xml, AttributeValuesRoundTripByteForByte) {
    // An XML parser turns a raw tab or line break in an attribute value into a blank, so these
    // have to be saved as character references. The last entry is the five literal characters
    // "&amp;" and has to come back as those five, not as "&".
    const char* values[] = {"a\nb", "tab\there", "cr\rx", "'single'", "]]>", "  lead and trail  ", "&amp;"};
    PhoneRoot root;
    xmlFile doc;
    xmlElement* pRoot = doc.AddChildElement("r");
    int i = 0;
    for (const char* v : values)
        pRoot->GetAttributeValue(("v" + std::to_string(i++)).c_str()) = v;
    ASSERT_TRUE(doc.SaveToFile("/v.xml"));
    xmlFile back("/v.xml");
    ASSERT_NE(back.GetRootElement(), nullptr);
    xmlElement element;
    // The same values also go through the text of a single element, which has to escape them just
    // as the file does.
    ASSERT_TRUE(xmlParseElementFromText(&element, pRoot->ExportToText()));
    // Restarts the numbering, so v0, v1 and so on pair with the same values as when they were set.
    i = 0;
    for (const char* v : values) {
        std::string name = "v" + std::to_string(i++);
        EXPECT_EQ(value(back.GetRootElement()->FindAttributeValue(name.c_str())), v) << name;
        EXPECT_EQ(value(element.FindAttributeValue(name.c_str())), v) << name;
    }
}

TEST(Xml, RefusesToWriteWhatWouldNotLoadBack) {
    PhoneRoot root;
    root.write("/old.xml", "<old/>\n");
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one fills
        // the fresh document that the loop hands it.
        void (*build)(xmlFile&);
    } cases[] = {
        {"no root element", [](xmlFile&) {}},
        {"two root elements", [](xmlFile& d) { d.AddChildElement("a"); d.AddChildElement("b"); }},
        {"attribute name from a script", [](xmlFile& d) { d.AddChildElement("a")->GetAttributeValue("x=\"1\" y") = "2"; }},
        {"empty attribute name", [](xmlFile& d) { d.AddChildElement("a")->GetAttributeValue("") = "2"; }},
        {"element name with a blank", [](xmlFile& d) { d.AddChildElement("a")->AddChildElement("b c"); }},
        {"element name starting with a digit", [](xmlFile& d) { d.AddChildElement("1a"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xmlFile doc;
        c.build(doc);
        TraceCapture trace;
        EXPECT_FALSE(doc.SaveToFile("/old.xml"));
        // Refusing is not enough on its own: the target has to keep its old contents, so it must
        // not be truncated before the document has been found writable.
        EXPECT_EQ(root.read("/old.xml"), "<old/>\n");
    }
    // Names a program may well use are fine.
    xmlFile ok;
    // Covers a colon inside an element name, and a leading underscore, a hyphen, a digit and a dot
    // in an attribute name.
    ok.AddChildElement("ns:a")->GetAttributeValue("_x-1.y") = "v";
    EXPECT_TRUE(ok.SaveToFile("/ok.xml"));
}

TEST(Xml, FailedWriteLeavesTheOldFile) {
    PhoneRoot root;
    root.write("/cfg/a.xml", kConfig);
    xmlFile doc("/cfg/a.xml");
    doc.FindChildElement("config")->GetAttributeValue("zone") = "changed";
    TraceCapture trace;
    {
        // The fault lasts as long as this block. The save after it runs without the fault and has
        // to succeed.
        WriteFault fault(1);
        EXPECT_FALSE(doc.SaveToFile(nullptr));
    }
    EXPECT_EQ(root.read("/cfg/a.xml"), kConfig);
    // The failed save must not lose the edit or the file name: the same document, saved again, now
    // writes the changed zone.
    EXPECT_TRUE(doc.SaveToFile(nullptr));
    EXPECT_NE(root.read("/cfg/a.xml").find("zone=\"changed\""), std::string::npos);
}

TEST(Xml, Lookups) {
    xmlFile doc;
    // "name" is both an element and an attribute here, and "B" is the name attribute of two
    // different elements, so a lookup that mixes these up returns the wrong node.
    ASSERT_TRUE(doc.LoadFromText("<device>"
                                 "<name><r min=\"1\" max=\"5\"/></name>"
                                 "<module name=\"A\" version=\"1\"/>"
                                 "<other name=\"B\"/>"
                                 "<module name=\"B\" version=\"2\"/>"
                                 "</device>"));
    xmlElement* pDevice = doc.GetRootElement();
    EXPECT_EQ(xmlFindElementFromRoot(&doc, "device"), pDevice);
    EXPECT_EQ(xmlFindElementFromRoot(&doc, "device/name/r"), pDevice->GetChildElement(0)->GetChildElement(0));
    EXPECT_EQ(xmlFindElementFromRoot(&doc, "device/none"), nullptr);
    EXPECT_EQ(xmlFindElementFromRoot(&doc, "name"), nullptr) << "the path starts at the given node";
    EXPECT_EQ(xmlFindElementFromRoot(&doc, ""), nullptr);
    EXPECT_EQ(xmlFindElementFromRoot(nullptr, "device"), nullptr);

    // With an element as the start, the path begins at its children: "module" is looked for below
    // device. From the document, the first step had to be "device".
    xmlElement* pA = xmlFindElementFromRoot(pDevice, "module");
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(xmlFindElementByName(pA, "module"), pA) << "the start node itself counts";
    // Starting at the sibling after a match is how to step to the next element of the same name.
    // Here the search passes over other and reaches the second module.
    xmlElement* pB = xmlFindElementByName(pA->GetNextSibling(), "module");
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(value(pB->FindAttributeValue("version")), "2");
    // The second module is the last child, so the start node passed here is itself null, and the
    // result is null too.
    EXPECT_EQ(xmlFindElementByName(pB->GetNextSibling(), "module"), nullptr);

    // By attribute: any element name, first match in sibling order.
    EXPECT_EQ(std::string(xmlFindElementByAttribute(pDevice->GetFirstChild(), "name", "B")->GetNodeName()), "other");
    EXPECT_EQ(xmlFindElementByAttribute(pDevice->GetFirstChild(), "name", "C"), nullptr);
    EXPECT_EQ(xmlFindElementByAttribute(pDevice->GetFirstChild(), "version", "2"), pB);
}

TEST(Xml, RecordTextOfOneElement) {
    xmlElement call("call");
    call.GetAttributeValue("sDisplayName") = "Bob <b>";
    call.GetAttributeValue("eCallType") = "2";
    // A record has no line break at its end and no blank before "/>", unlike the same element
    // written as part of a document.
    EXPECT_EQ(std::string(call.ExportToText()), "<call sDisplayName=\"Bob &lt;b>\" eCallType=\"2\"/>");

    xmlElement parsed;
    ASSERT_TRUE(xmlParseElementFromText(&parsed, "<call a=\"1\"><x/></call>"));
    EXPECT_EQ(std::string(parsed.GetNodeName()), "call");
    EXPECT_EQ(value(parsed.FindAttributeValue("a")), "1");
    ASSERT_NE(parsed.FindChildElement("x"), nullptr);

    // A failed parse clears what the element held before.
    TraceCapture trace;
    // The first bad text has to clear the attribute and child parsed above. For the later ones the
    // element is already empty, so they check that a parse failing midway, such as at the second
    // root of "<a/><b/>", leaves nothing behind.
    for (const char* bad : {"", "<call", "<a/><b/>", "text"}) {
        EXPECT_FALSE(xmlParseElementFromText(&parsed, bad)) << bad;
        EXPECT_EQ(parsed.GetFirstAttribute(), nullptr);
        EXPECT_EQ(parsed.GetFirstChild(), nullptr);
    }
    EXPECT_FALSE(xmlParseElementFromText(&parsed, nullptr));
}

TEST(Xml, NodeAndValuePointersStayValid) {
    xmlFile doc;
    xmlElement* pRoot = doc.AddChildElement("r");
    xmlElement* pFirst = pRoot->AddChildElement("first");
    // Callers may keep this reference while the tree grows. Storage that moved its values when
    // enlarged would leave it dangling after some of the 499 additions below.
    chStringA& first = pFirst->GetAttributeValue("a0");
    first = "kept";
    for (int i = 1; i < 500; i++) {
        pRoot->AddChildElement("n");
        pFirst->GetAttributeValue(("a" + std::to_string(i)).c_str()) = "x";
    }
    EXPECT_EQ(pRoot->GetChildElement(0), pFirst);
    EXPECT_EQ(std::string(first), "kept");
    // Asking again for an existing name returns the very same string object, so a write through
    // the old reference is seen by later lookups.
    EXPECT_EQ(&pFirst->GetAttributeValue("a0"), &first);
    first = "changed";
    EXPECT_EQ(value(pFirst->FindAttributeValue("a0")), "changed");
}

TEST(Xml, DeeplyNestedDocumentsNeitherOverflowNorLeak) {
    // Deep enough that one recursive call per level would be likely to exhaust the stack, whether
    // in parsing, writing or freeing the tree.
    const int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; i++)
        text += "<a>";
    for (int i = 0; i < depth; i++)
        text += "</a>";
    PhoneRoot root;
    root.write("/deep.xml", text);
    xmlFile doc("/deep.xml");
    ASSERT_NE(doc.GetRootElement(), nullptr);
    ASSERT_TRUE(doc.SaveToFile(nullptr));
    xmlFile again("/deep.xml");
    int n = 0;
    // Each level has a single child, so following first children visits the whole chain, and the
    // count equals the depth only if no level was lost or added.
    for (xmlBaseNode* p = again.GetRootElement(); p; p = p->GetFirstChild())
        n++;
    EXPECT_EQ(n, depth);
}

// A document of more nodes than the memory left holds is one that cannot
// be read: a load says so and leaves an empty document, it never ends the
// process with an uncaught allocation failure.
TEST(Xml, ADocumentLargerThanTheMemoryLeftIsRefused) {
    if (const char* lpszWhy = addressBoundUnavailable())
        GTEST_SKIP() << lpszWhy;
    PhoneRoot root;
    std::string sHuge = "<r>";
    // 2 << 20 is 2,097,152 elements of four bytes, about 8 MiB of text. That fits easily under the
    // 256 MiB bound set below, but the bound leaves at most 128 bytes of address space per
    // element, so the nodes are what runs out.
    for (int i = 0; i < (2 << 20); ++i)
        sHuge += "<a/>";
    sHuge += "</r>";
    root.write("/huge.xml", sHuge);
    ChildProcess child;
    // The bound is set in a forked child so that it does not limit the tests that follow. The
    // returned numbers tell the outcomes apart: 2 when the bound could not be set, 3 when the load
    // succeeded or left nodes behind.
    ASSERT_TRUE(child.startForked([] {
        if (!boundAddressSpace(256u << 20))
            return 2;
        xmlFile doc;
        if (doc.LoadFromFile("/huge.xml") || doc.GetFirstChild() != nullptr)
            return 3;
        return 0;
    }));
    EXPECT_EQ(child.wait(60000), 0);
}

TEST(Xml, ReloadReplacesTheContents) {
    PhoneRoot root;
    root.write("/a.xml", "<a/>");
    root.write("/b.xml", "<b/>");
    xmlFile doc("/a.xml");
    ASSERT_TRUE(doc.LoadFromFile("/b.xml"));
    // The old tree has to be gone, not merely joined by the new one.
    EXPECT_EQ(doc.FindChildElement("a"), nullptr);
    EXPECT_NE(doc.FindChildElement("b"), nullptr);
    // Loading from the document's own file name works too.
    ASSERT_TRUE(doc.LoadFromFile(doc.GetFileName()));
    EXPECT_EQ(std::string(doc.GetFileName()), "/b.xml");
}

TEST(Xml, ByteOrderMarkAndCrlfFilesLoad) {
    PhoneRoot root;
    root.write("/bom.xml", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<a x=\"1\">\r\n<b/>\r\n</a>\r\n");
    xmlFile doc("/bom.xml");
    ASSERT_NE(doc.GetRootElement(), nullptr);
    EXPECT_EQ(value(doc.GetRootElement()->FindAttributeValue("x")), "1");
    EXPECT_NE(doc.GetRootElement()->FindChildElement("b"), nullptr);

    // Other encodings are read into UTF-8 and written back as UTF-8.
    root.write("/latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"caf\xE9\"/>");
    xmlFile latin("/latin1.xml");
    ASSERT_NE(latin.GetRootElement(), nullptr);
    // Latin-1 holds the accented letter as the single byte E9. In UTF-8 its bits are split over
    // two bytes, C3 and A9.
    EXPECT_EQ(value(latin.GetRootElement()->FindAttributeValue("n")), "caf\xC3\xA9");
    ASSERT_TRUE(latin.SaveToFile(nullptr));
    xmlFile reread("/latin1.xml");
    ASSERT_NE(reread.GetRootElement(), nullptr);
    EXPECT_EQ(value(reread.GetRootElement()->FindAttributeValue("n")), "caf\xC3\xA9");
    // The declaration has to change along with the bytes. Left at ISO-8859-1, it would make the
    // next reader decode C3 A9 as two separate characters.
    EXPECT_NE(root.read("/latin1.xml").find("encoding=\"UTF-8\""), std::string::npos);

    // An encoding the parser does not decode (GB2312 here) passes through
    // byte for byte, so its declaration must stay as the file had it.
    const std::string sGbName = "\xD5\xC5\xC8\xFD"; // two GB2312 characters
    root.write("/gb.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?><a n=\"" + sGbName + "\"/>");
    xmlFile gb("/gb.xml");
    ASSERT_NE(gb.GetRootElement(), nullptr);
    EXPECT_EQ(value(gb.GetRootElement()->FindAttributeValue("n")), sGbName);
    // An edit before saving shows that the undecoded bytes also survive in a document that was
    // changed.
    gb.GetRootElement()->GetAttributeValue("m") = "1";
    ASSERT_TRUE(gb.SaveToFile(nullptr));
    std::string sSaved = root.read("/gb.xml");
    EXPECT_NE(sSaved.find("encoding=\"GB2312\""), std::string::npos) << sSaved;
    EXPECT_NE(sSaved.find("n=\"" + sGbName + "\""), std::string::npos) << sSaved;
}

// What XML 1.0 cannot hold is replaced when saving, so another reader
// (xmllint here) takes the file; older files that hold it still load.
TEST(Xml, SavedFilesAreXml10AndOlderFilesStillLoad) {
    PhoneRoot root;
    // U+FFFD, the Unicode replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Input value and what it reads back as after a save. Replacement goes byte by byte, not per
    // sequence: the three bytes ED A0 80 become three replacement characters. The byte 7F stays,
    // because XML 1.0 allows it.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"a\x01z", "a" + fffd + "z"},
        {"\x1F\x7F", fffd + "\x7F"},
        {"t\tn\nr\r", "t\tn\nr\r"},                         // allowed controls stay
        {"cut \xC3", "cut " + fffd},                         // a sequence cut short
        {"\xFF\xFE", fffd + fffd},                           // bytes UTF-8 never holds
        {"\xC0\xAF", fffd + fffd},                           // an overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},               // a surrogate
        {"\xEF\xBF\xBE|\xEF\xBF\xBF", fffd + fffd + fffd + "|" + fffd + fffd + fffd}, // U+FFFE, U+FFFF
        {"\xE5\xBC\xA0\xF0\x9F\x98\x80", "\xE5\xBC\xA0\xF0\x9F\x98\x80"}, // real characters stay
    };
    xmlFile doc;
    xmlElement* pRoot = doc.AddChildElement("r");
    int i = 0;
    for (const auto& c : cases)
        pRoot->GetAttributeValue(("v" + std::to_string(i++)).c_str()) = c.in;
    xmlFile parsed;
    // Loading accepts both the stray byte and the reference to a control character; the
    // replacement happens when the document is saved.
    ASSERT_TRUE(parsed.LoadFromText("<r>text \xFF&#x1; here</r>"));
    ASSERT_TRUE(parsed.SaveToFile("/t.xml"));
    ASSERT_TRUE(doc.SaveToFile("/v.xml"));
    // xmllint has to be installed where this runs: without it the shell command returns a nonzero
    // status and the check fails.
    for (const char* file : {"/v.xml", "/t.xml"})
        EXPECT_EQ(system(("xmllint --noout '" + root.path(file) + "'").c_str()), 0) << root.read(file);
    xmlFile back("/v.xml");
    ASSERT_NE(back.GetRootElement(), nullptr);
    i = 0;
    for (const auto& c : cases) {
        std::string name = "v" + std::to_string(i++);
        EXPECT_EQ(value(back.GetRootElement()->FindAttributeValue(name.c_str())), c.out) << name;
    }
    // The temporary document lives until the end of the full expression, so the node text is still
    // valid while it is copied into the string.
    EXPECT_EQ(std::string(xmlFile("/t.xml").GetRootElement()->GetFirstChild()->GetNodeValue()),
              "text " + fffd + fffd + " here");
    // A record text is written the same way.
    xmlElement element("call");
    element.GetAttributeValue("n") = "x\x02y";
    EXPECT_EQ(std::string(element.ExportToText()), "<call n=\"x" + fffd + "y\"/>");

    // Files written before, with a character reference XML 1.0 excludes or
    // raw bytes that are not UTF-8, still load as they are.
    root.write("/old.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r n=\"a&#01;b\" m=\"\xFF\" />\n");
    xmlFile old("/old.xml");
    ASSERT_NE(old.GetRootElement(), nullptr);
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, "\x01b" would be a single character.
    EXPECT_EQ(value(old.GetRootElement()->FindAttributeValue("n")), "a\x01" "b");
    EXPECT_EQ(value(old.GetRootElement()->FindAttributeValue("m")), "\xFF");
    // A file in an encoding passed through byte for byte keeps its bytes;
    // only control bytes go.
    root.write("/gb.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?><a n=\"\xD5\xC5&#01;\"/>");
    xmlFile gb("/gb.xml");
    ASSERT_TRUE(gb.SaveToFile(nullptr));
    // The replacement is a plain "?" here. The UTF-8 bytes of U+FFFD would mean something else in
    // a file that declares GB2312.
    EXPECT_NE(root.read("/gb.xml").find("n=\"\xD5\xC5?\""), std::string::npos) << root.read("/gb.xml");
}

// A declaration whose text holds "?>" (from an entity) is not written, and
// the trace says why however long the text is.
TEST(Xml, AnExportRefusedForAnInstructionSaysWhy) {
    for (size_t nLength : {size_t(0), size_t(3000)}) {
        // The entity lets "?>" past the parser, which sees no end of the declaration there.
        // Written out as it is, the decoded value would end the declaration early.
        std::string in = "<?xml version=\"1.0" + std::string(nLength, 'x') + "?&gt;\"?><r/>";
        xmlFile doc;
        ASSERT_TRUE(doc.LoadFromText(in.c_str(), static_cast<int>(in.size())));
        TraceCapture trace;
        // An empty string is how ExportToText reports a refusal.
        EXPECT_TRUE(doc.ExportToText().IsEmpty());
        bool bSaid = false;
        for (const auto& r : trace.records)
            bSaid = bSaid || r.text.find("\"?>\" cannot stand in a declaration or processing instruction") != std::string::npos;
        EXPECT_TRUE(bSaid) << nLength;
    }
}

// What loads saves into a text that loads back and saves the same: a
// replacement never closes a declaration or processing instruction early,
// and an empty instruction has one form, in a document and a record text.
TEST(Xml, SavedDeclarationsAndInstructionsLoadBack) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"X\x05>\"?><r/>", "<?xml version=\"1.0\" encoding=\"X_>\"?>\n<r />\n"},
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?><?p \x05" "a\x05>b\x05?><r/>",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<?p ?a_>b?" "?>\n<r />\n"},
        {"<?p ?><r><?q ?><?s?></r>", "<?p?>\n<r>\n\t<?q?>\n\t<?s?>\n</r>\n"},
        // Decoded from Latin-1 by a name that only ends in "encoding": the
        // UTF-8 written says so where a reader looks first.
        {"<?xml version=\"1.0\" Rencoding=\"latin1\"?><r a=\"\xE9\"/>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" Rencoding=\"latin1\"?>\n<r a=\"\xC3\xA9\" />\n"},
        // Read as UTF-8 (a blank before the declaration), written where
        // that name would be taken for the encoding.
        {" <?xml version=\"1.0\" Rencoding=\"latin1\"?><r a=\"\xC3\xA9\"/>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" Rencoding=\"latin1\"?>\n<r a=\"\xC3\xA9\" />\n"},
    };
    for (const auto& c : cases) {
        xmlFile doc;
        ASSERT_TRUE(doc.LoadFromText(c.in.c_str(), static_cast<int>(c.in.size()))) << c.in;
        std::string out(doc.ExportToText());
        EXPECT_EQ(out, c.out) << c.in;
        xmlFile again;
        ASSERT_TRUE(again.LoadFromText(out.c_str(), static_cast<int>(out.size()))) << out;
        // The second export has to equal the first, so one save already reaches the final form.
        EXPECT_EQ(std::string(again.ExportToText()), out);
        // The record text covers the root element alone, without the declaration, and has to be
        // just as stable when parsed and exported again.
        std::string record(doc.GetRootElement()->ExportToText());
        xmlElement element;
        ASSERT_TRUE(xmlParseElementFromText(&element, record.c_str())) << record;
        EXPECT_EQ(std::string(element.ExportToText()), record);
    }
}

// Saving has no size limit; reading is bounded by a setting, and a file
// over it is refused with a trace that names the limit.
TEST(Xml, SavingIsUnboundedReadingHasANamedLimit) {
    PhoneRoot root;
    EXPECT_EQ(xmlGetReadLimit(), kXmlDefaultReadLimit);
    {
        // Over the 32 MiB that once bounded saving as well.
        xmlFile big;
        // The temporary string lives until the assignment is complete, so the pointer taken from
        // it is valid for as long as it is read.
        big.AddChildElement("r")->GetAttributeValue("v") = std::string(33 * 1024 * 1024, 'x').c_str();
        ASSERT_TRUE(big.SaveToFile("/big.xml"));
    }
    {
        xmlFile back("/big.xml");
        ASSERT_NE(back.GetRootElement(), nullptr);
        EXPECT_EQ(back.GetRootElement()->FindAttributeValue("v")->GetLength(), 33 * 1024 * 1024);
    }
    root.write("/small.xml", "<r v=\"" + std::string(2000, 'y') + "\"/>");
    // The limit is shared state and not tied to one document. The file is 2009 bytes long: 2000
    // for the value and 9 for the markup around it.
    xmlSetReadLimit(1000);
    {
        TraceCapture trace;
        xmlFile doc;
        EXPECT_FALSE(doc.LoadFromFile("/small.xml"));
        EXPECT_TRUE(trace.contains("xml: \"/small.xml\" not read: larger than the XML read limit of 1000 bytes "
                                   "(xmlSetReadLimit)"));
    }
    // Zero selects the default again. Without this call the limit of 1000 bytes would stay in
    // force for the load below and for later tests in the same process.
    xmlSetReadLimit(0);
    EXPECT_EQ(xmlGetReadLimit(), kXmlDefaultReadLimit);
    EXPECT_TRUE(xmlFile("/small.xml").GetRootElement() != nullptr);
}

// The attribute texts without strings: one pass in document order, the
// first of a name counting, and the strings once a caller made them.
TEST(Xml, AttributeTextsInOnePass) {
    xmlFile doc;
    ASSERT_TRUE(doc.LoadFromText("<r a=\"1\" c=\"3\" b=\"2\" x=\"9\"/>"));
    xmlElement* p = doc.GetRootElement();
    // Results follow the order of this list, not of the document: b is asked for second but stands
    // third in the text. The attribute x is not asked for and is passed over.
    const char* names[] = {"a", "b", "c", "d"};
    const char* values[4];
    // Returns how many names were found. The array starts uninitialised, so the call has to store
    // a null for d as well.
    EXPECT_EQ(p->FindAttributeTexts(names, 4, values), 3);
    EXPECT_STREQ(values[0], "1");
    EXPECT_STREQ(values[1], "2");
    EXPECT_STREQ(values[2], "3");
    EXPECT_EQ(values[3], nullptr);
    EXPECT_EQ(p->FindAttributeText("zz"), nullptr);
    p->GetAttributeValue("b") = "changed";
    p->GetAttributeValue("d") = "new";
    // Once a value has been changed through its string, the text has to come from that string and
    // not from what was parsed. The attribute d now exists, which raises the count from 3 to 4.
    EXPECT_EQ(p->FindAttributeTexts(names, 4, values), 4);
    EXPECT_STREQ(values[1], "changed");
    EXPECT_STREQ(values[3], "new");
}

TEST(Xml, BadRequestsAreReportedNotFollowed) {
    TraceCapture trace;
    xmlFile doc;
    xmlElement* pRoot = doc.AddChildElement("r");
    EXPECT_EQ(pRoot->AddChildXMLNode(XML_NODE_DECLARATION, "xml"), nullptr) << "declarations belong to documents";
    EXPECT_EQ(doc.AddChildXMLNode(XML_NODE_COMMENT, "c"), nullptr);
    EXPECT_EQ(pRoot->FindChildElement(nullptr), nullptr);
    EXPECT_EQ(pRoot->FindAttributeValue(nullptr), nullptr);
    // At least one message for each of the four refused calls above.
    EXPECT_GE(trace.count(), 4u);
    // The refused declaration must not have been attached to the element before the call returned
    // null.
    EXPECT_EQ(pRoot->GetFirstChild(), nullptr);
}
