// XML documents from arbitrary bytes: loading never crashes, and whatever
// loads is written out as a text that loads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivXml.h"

using namespace KIV_FileHelper;

// Set when an export was refused because a declaration or instruction
// would hold "?>" (an entity in the input can give one): refusing is right.
static bool s_bRefusedInstruction = false;

static void quiet(void*, const kivTraceRecord& r) {
    if (r.lpszText && strstr(r.lpszText, "\"?>\" cannot stand in a declaration or processing instruction"))
        s_bRefusedInstruction = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bInit = (kivSetTraceSink(quiet, nullptr), true);
    (void)s_bInit;
    std::string text(reinterpret_cast<const char*>(data), size);

    xmlFile doc;
    if (doc.LoadFromText(text.data(), (int)text.size())) {
        // Walk and touch the tree as the callers do.
        xmlElement* pRoot = doc.GetRootElement();
        if (pRoot == nullptr)
            abort();
        static const char* const s_apNames[] = {"name", "id", "name"};
        const char* apValues[3];
        for (int i = 0; i < 4; i++)
            if (xmlElement* p = pRoot->GetChildElement(i)) {
                (void)p->FindAttributeTexts(s_apNames, 3, apValues);
                (void)p->FindAttributeValue("name");
            }
        (void)xmlFindElementByAttribute(pRoot->GetFirstChild(), "name", "x");

        s_bRefusedInstruction = false;
        chStringA out = doc.ExportToText();
        if (out.IsEmpty() && s_bRefusedInstruction)
            return 0;
        xmlFile again;
        if (!again.LoadFromText(out, out.GetLength()))
            abort();
        if (std::string(again.ExportToText()) != std::string(out))
            abort();

        chStringA one = pRoot->ExportToText();
        xmlElement element;
        if (!xmlParseElementFromText(&element, one))
            abort();
        if (std::string(element.ExportToText()) != std::string(one))
            abort();
    }

    xmlElement parsed;
    (void)xmlParseElementFromText(&parsed, text.c_str());
    return 0;
}
