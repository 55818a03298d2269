// XML documents on pugixml. A document is one pugixml document, parsed in
// place in the bytes read, and beside it a light tree of our own nodes
// (one per parsed node, carved in blocks) whose pointers callers keep.
// Names and values are read from the parsed document until somebody asks
// for a string; attributes become strings only when asked for as strings
// (FindAttributeValue, GetAttributeValue), and from then on those strings
// are the node's attributes, written back into the parsed document when it
// is saved.
//
// Map: the read limit; document state and node blocks; XML 1.0 text;
// nodes; attributes; building our tree over a parsed one; preparing a tree
// for writing; documents; the stream writer; element lookups.
#include "kivXml.h"
#include "kivFile.h"
#include "internal.h"

#include <pugixml.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

static const char* const kSource = "xml";

namespace KIV_FileHelper {

// ---------------------------------------------------------------------------
// The read limit

namespace {
std::atomic<int> s_nReadLimit{kXmlDefaultReadLimit};
}

void xmlSetReadLimit(int nBytes) { s_nReadLimit = nBytes < 1 ? kXmlDefaultReadLimit : nBytes; }
int xmlGetReadLimit() { return s_nReadLimit; }

// ---------------------------------------------------------------------------
// Document state: the parsed document, the bytes it was parsed in, and the
// blocks our nodes live in. Every node is an xmlElement object whatever its
// type (m_nType says what it stands for), so one slot size serves all.

namespace {
const int kNodeBlock = 256;
enum nodeFlags {
    kNameCached = 1,  // m_sName holds the name
    kValueCached = 2, // m_sValue holds the value
    kOwnAttributes = 4, // the attribute strings are the node's attributes
    kOwnsState = 8,     // a standalone element: it frees its document
};
} // namespace

struct xmlDocState {
    pugi::xml_document doc;
    std::string sBuffer; // the bytes parsed in place
    bool bDecoded = false; // pugixml decoded the bytes into UTF-8 (Latin-1, UTF-16, UTF-32)
    std::vector<xmlElement*> blocks;
    int nUsedInLast = kNodeBlock;

    xmlDocState() {}
    xmlDocState(const xmlDocState&) = delete;
    xmlDocState& operator=(const xmlDocState&) = delete;
    ~xmlDocState();

    void* NewSlot() {
        if (nUsedInLast == kNodeBlock) {
            blocks.push_back(static_cast<xmlElement*>(::operator new(sizeof(xmlElement) * kNodeBlock)));
            nUsedInLast = 0;
        }
        return blocks.back() + nUsedInLast++;
    }
};

// Creates, links and frees nodes; the only code that touches their fields.
struct xmlNodeFactory {
    static pugi::xml_node Source(const xmlBaseNode* p) {
        return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p->m_pSource));
    }
    static xmlElement* Create(xmlDocState* pState, int nType, pugi::xml_node source) {
        return new (pState->NewSlot()) xmlElement(nType, pState, source.internal_object());
    }
    static void Link(xmlBaseNode* pParent, xmlBaseNode* pChild, bool bFront) { pParent->LinkChild(pChild, bFront); }
    static void Unlink(xmlBaseNode* pNode) { pNode->m_pFirstChild = pNode->m_pLastChild = NULL; }
    static void Attach(xmlBaseNode* pNode, xmlDocState* pState, pugi::xml_node source, bool bOwns) {
        pNode->m_pState = pState;
        pNode->m_pSource = source.internal_object();
        pNode->m_nFlags = bOwns ? kOwnsState : 0;
        pNode->m_sName.Clear();
        pNode->m_sValue.Clear();
    }
    static xmlDocState* State(const xmlBaseNode* p) { return p->m_pState; }
    static int& Flags(const xmlBaseNode* p) { return const_cast<xmlBaseNode*>(p)->m_nFlags; }
    static void ClearAttributes(const xmlAttributeNode* pConst) {
        xmlAttributeNode* pNode = const_cast<xmlAttributeNode*>(pConst);
        xmlAttribute* p = pNode->m_pFirstAttribute;
        while (p) {
            xmlAttribute* pNext = p->pNext;
            delete p;
            p = pNext;
        }
        pNode->m_pFirstAttribute = pNode->m_pLastAttribute = NULL;
        pNode->m_nFlags &= ~kOwnAttributes;
    }
    static xmlAttribute* Append(const xmlAttributeNode* pConst, const char* lpszName, const char* lpszValue) {
        xmlAttributeNode* pNode = const_cast<xmlAttributeNode*>(pConst);
        xmlAttribute* pNew = new xmlAttribute{chStringA(lpszName), chStringA(lpszValue), NULL};
        if (pNode->m_pLastAttribute)
            pNode->m_pLastAttribute->pNext = pNew;
        else
            pNode->m_pFirstAttribute = pNew;
        pNode->m_pLastAttribute = pNew;
        return pNew;
    }
    // Makes the attribute strings the node's attributes (once).
    static void OwnAttributes(const xmlAttributeNode* pNode) {
        if (pNode->m_nFlags & kOwnAttributes)
            return;
        for (pugi::xml_attribute a = Source(pNode).first_attribute(); a; a = a.next_attribute())
            Append(pNode, a.name(), a.value());
        Flags(pNode) |= kOwnAttributes;
    }
    static xmlAttribute* FirstAttribute(const xmlAttributeNode* pNode) { return pNode->m_pFirstAttribute; }
    static void Destroy(xmlElement* p) { p->~xmlElement(); }
};

xmlDocState::~xmlDocState() {
    for (size_t i = 0; i < blocks.size(); ++i) {
        int nUsed = i + 1 == blocks.size() ? nUsedInLast : kNodeBlock;
        for (int j = 0; j < nUsed; ++j)
            xmlNodeFactory::Destroy(blocks[i] + j);
        ::operator delete(blocks[i]);
    }
}

// ---------------------------------------------------------------------------
// XML 1.0 text

namespace {

// The length of the valid UTF-8 character at p that XML 1.0 allows, or 0.
int allowedCharLength(const unsigned char* p) {
    unsigned char c = p[0];
    if (c < 0x80)
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    if (c < 0xC2)
        return 0;
    if (c < 0xE0)
        return (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (c < 0xF0) {
        if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
            return 0;
        if (c == 0xE0 && p[1] < 0xA0)
            return 0; // overlong
        if (c == 0xED && p[1] >= 0xA0)
            return 0; // a surrogate
        if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE)
            return 0; // U+FFFE, U+FFFF
        return 3;
    }
    if (c < 0xF5) {
        if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
            return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))
            return 0; // overlong, or beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Whether a text needs replacements to be XML 1.0: bUtf8 checks the UTF-8
// too, otherwise (a passed-through encoding) only the control bytes.
bool needsReplacing(const char* lpszText, bool bUtf8) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszText);
    while (*p) {
        if (*p >= 0x20 && *p < 0x80) {
            ++p;
            continue;
        }
        if (!bUtf8) {
            if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')
                return true;
            ++p;
            continue;
        }
        int n = allowedCharLength(p);
        if (n == 0)
            return true;
        p += n;
    }
    return false;
}

// bInstruction: the text of a declaration or processing instruction, where
// a '?' before a '>' would end it early; a '_' stands in there (a space
// would not survive: an instruction's leading white space is not kept).
std::string replaced(const char* lpszText, bool bUtf8, bool bInstruction) {
    std::string s;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszText);
    while (*p) {
        if (!bUtf8) {
            bool bBad = *p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r';
            s += !bBad ? static_cast<char>(*p) : bInstruction && p[1] == '>' ? '_' : '?';
            ++p;
            continue;
        }
        int n = allowedCharLength(p);
        if (n == 0) {
            s += "\xEF\xBF\xBD"; // U+FFFD for the byte
            ++p;
            continue;
        }
        s.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        p += n;
    }
    return s;
}

// The value as written: the text itself, or its replacement in sScratch.
const char* writableText(const char* lpszText, bool bUtf8, std::string& sScratch, bool bInstruction = false) {
    if (!needsReplacing(lpszText, bUtf8))
        return lpszText;
    sScratch = replaced(lpszText, bUtf8, bInstruction);
    return sScratch.c_str();
}

} // namespace

chStringA xmlWritableText(const char* lpszText) {
    if (lpszText == NULL)
        return chStringA();
    if (!needsReplacing(lpszText, true))
        return chStringA(lpszText);
    return chStringA(replaced(lpszText, true, false).c_str());
}

namespace {

// XML's Name production, with every byte from 0x80 up accepted as part of
// a UTF-8 name character.
bool isXmlName(const char* p) {
    auto start = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    };
    if (!start(static_cast<unsigned char>(*p)))
        return false;
    for (++p; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The encodings that pugixml converts to UTF-8 when it reads a file.
bool isDecodedEncoding(const char* lpszName) {
    auto startsWith = [lpszName](const char* lpszPrefix) {
        return strncasecmp(lpszName, lpszPrefix, strlen(lpszPrefix)) == 0;
    };
    return startsWith("UTF-") || startsWith("UCS-") || strcasecmp(lpszName, "ISO-8859-1") == 0 ||
           strcasecmp(lpszName, "latin1") == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Nodes

xmlBaseNode::xmlBaseNode(int nType)
    : m_nType(nType), m_nFlags(0), m_pSource(NULL), m_pState(NULL), m_pParent(NULL), m_pFirstChild(NULL),
      m_pLastChild(NULL), m_pNextSibling(NULL) {}

xmlBaseNode::~xmlBaseNode() {}

void xmlBaseNode::LinkChild(xmlBaseNode* pChild, bool bFront) {
    pChild->m_pParent = this;
    if (bFront) {
        pChild->m_pNextSibling = m_pFirstChild;
        m_pFirstChild = pChild;
        if (m_pLastChild == NULL)
            m_pLastChild = pChild;
        return;
    }
    pChild->m_pNextSibling = NULL;
    if (m_pLastChild)
        m_pLastChild->m_pNextSibling = pChild;
    else
        m_pFirstChild = pChild;
    m_pLastChild = pChild;
}

namespace {

bool hasName(int nType) {
    return nType == XML_NODE_ELEMENT || nType == XML_NODE_DECLARATION || nType == XML_NODE_PI;
}

bool hasValue(int nType) { return !hasName(nType) || nType == XML_NODE_PI; }

// The parsed name of a node, without making a string.
const char* nameText(const xmlBaseNode* p) {
    return hasName(p->GetNodeType()) ? xmlNodeFactory::Source(p).name() : "";
}

} // namespace

const chStringA& xmlBaseNode::GetNodeName() const {
    if (!(m_nFlags & kNameCached)) {
        m_sName = nameText(this);
        xmlNodeFactory::Flags(this) |= kNameCached;
    }
    return m_sName;
}

const chStringA& xmlBaseNode::GetNodeValue() const {
    if (!(m_nFlags & kValueCached)) {
        m_sValue = hasValue(m_nType) ? xmlNodeFactory::Source(this).value() : "";
        xmlNodeFactory::Flags(this) |= kValueCached;
    }
    return m_sValue;
}

xmlElement* xmlBaseNode::GetNextSiblingElement() const {
    for (xmlBaseNode* p = m_pNextSibling; p; p = p->m_pNextSibling)
        if (p->IsElement())
            return static_cast<xmlElement*>(p);
    return NULL;
}

xmlElement* xmlBaseNode::AsElement() { return IsElement() ? static_cast<xmlElement*>(this) : NULL; }

const xmlElement* xmlBaseNode::AsElement() const {
    return IsElement() ? static_cast<const xmlElement*>(this) : NULL;
}

xmlAttributeNode* xmlBaseNode::AsAttributeNode() {
    if (m_nType == XML_NODE_ELEMENT || m_nType == XML_NODE_DECLARATION)
        return static_cast<xmlAttributeNode*>(this);
    return NULL;
}

xmlElement* xmlBaseNode::FindChildElement(const char* lpszName) const {
    if (!kivCHECK(kSource, lpszName != NULL))
        return NULL;
    for (xmlBaseNode* p = m_pFirstChild; p; p = p->m_pNextSibling)
        if (p->IsElement() && strcmp(nameText(p), lpszName) == 0)
            return static_cast<xmlElement*>(p);
    return NULL;
}

xmlElement* xmlBaseNode::GetChildElement(int nIndex) const {
    if (nIndex < 0)
        return NULL;
    for (xmlBaseNode* p = m_pFirstChild; p; p = p->m_pNextSibling)
        if (p->IsElement() && nIndex-- == 0)
            return static_cast<xmlElement*>(p);
    return NULL;
}

int xmlBaseNode::GetChildElementCount() const {
    int n = 0;
    for (xmlBaseNode* p = m_pFirstChild; p; p = p->m_pNextSibling)
        if (p->IsElement())
            n++;
    return n;
}

xmlElement* xmlBaseNode::AddChildElement(const char* lpszName) {
    return static_cast<xmlElement*>(AddChildXMLNode(XML_NODE_ELEMENT, lpszName));
}

xmlAttributeNode* xmlBaseNode::AddChildXMLNode(int nType, const char* lpszName) {
    if (!kivCHECK(kSource, nType == XML_NODE_ELEMENT || (nType == XML_NODE_DECLARATION && m_nType == XML_NODE_DOCUMENT)))
        return NULL;
    if (!kivCHECK(kSource, m_nType == XML_NODE_DOCUMENT || m_nType == XML_NODE_ELEMENT))
        return NULL;
    pugi::xml_node self = xmlNodeFactory::Source(this);
    if (nType == XML_NODE_DECLARATION) {
        // A declaration is only valid as the first thing in a file.
        if (m_pFirstChild && m_pFirstChild->m_nType == XML_NODE_DECLARATION)
            return static_cast<xmlAttributeNode*>(m_pFirstChild);
        pugi::xml_node n = self.prepend_child(pugi::node_declaration);
        if (!n || !n.set_name(lpszName ? lpszName : "xml"))
            return NULL;
        xmlElement* pNode = xmlNodeFactory::Create(m_pState, nType, n);
        LinkChild(pNode, true);
        return pNode;
    }
    pugi::xml_node n = self.append_child(pugi::node_element);
    if (!n || !n.set_name(lpszName ? lpszName : ""))
        return NULL;
    xmlElement* pNode = xmlNodeFactory::Create(m_pState, nType, n);
    LinkChild(pNode, false);
    return pNode;
}

// ---------------------------------------------------------------------------
// Attributes

xmlAttributeNode::xmlAttributeNode(int nType) : xmlBaseNode(nType), m_pFirstAttribute(NULL), m_pLastAttribute(NULL) {}

xmlAttributeNode::~xmlAttributeNode() { xmlNodeFactory::ClearAttributes(this); }

const chStringA* xmlAttributeNode::FindAttributeValue(const char* lpszName) const {
    if (!kivCHECK(kSource, lpszName != NULL))
        return NULL;
    xmlNodeFactory::OwnAttributes(this);
    for (xmlAttribute* p = m_pFirstAttribute; p; p = p->pNext)
        if (p->sName == lpszName)
            return &p->sValue;
    return NULL;
}

chStringA& xmlAttributeNode::GetAttributeValue(const char* lpszName) {
    // A null name still needs somewhere to go: it becomes an attribute
    // named "", which SaveToFile refuses to write.
    kivCHECK(kSource, lpszName != NULL);
    if (lpszName == NULL)
        lpszName = "";
    xmlNodeFactory::OwnAttributes(this);
    for (xmlAttribute* p = m_pFirstAttribute; p; p = p->pNext)
        if (p->sName == lpszName)
            return p->sValue;
    return xmlNodeFactory::Append(this, lpszName, "")->sValue;
}

const xmlAttribute* xmlAttributeNode::GetFirstAttribute() const {
    xmlNodeFactory::OwnAttributes(this);
    return m_pFirstAttribute;
}

const char* xmlAttributeNode::FindAttributeText(const char* lpszName) const {
    const char* lpszValue = NULL;
    FindAttributeTexts(&lpszName, 1, &lpszValue);
    return lpszValue;
}

int xmlAttributeNode::FindAttributeTexts(const char* const* apNames, int nNames, const char** apValues) const {
    if (!kivCHECK(kSource, apNames != NULL && apValues != NULL && nNames >= 0))
        return 0;
    for (int i = 0; i < nNames; ++i)
        apValues[i] = NULL;
    int nFound = 0;
    int iNext = 0; // where the next attribute's name is looked for first
    auto take = [&](const char* lpszName, const char* lpszValue) {
        int i = iNext < nNames && apNames[iNext] != NULL && strcmp(apNames[iNext], lpszName) == 0 ? iNext : -1;
        for (int j = 0; j < nNames && i < 0; ++j)
            if (apNames[j] != NULL && strcmp(apNames[j], lpszName) == 0)
                i = j;
        if (i < 0)
            return;
        iNext = i + 1;
        if (apValues[i] == NULL) { // the first of a name counts
            apValues[i] = lpszValue;
            ++nFound;
        }
    };
    if (m_nFlags & kOwnAttributes) {
        for (xmlAttribute* p = m_pFirstAttribute; p; p = p->pNext)
            take(p->sName, p->sValue);
    } else {
        for (pugi::xml_attribute a = xmlNodeFactory::Source(this).first_attribute(); a; a = a.next_attribute())
            take(a.name(), a.value());
    }
    return nFound;
}

xmlElement::xmlElement(const char* lpszName) : xmlAttributeNode(XML_NODE_ELEMENT) {
    xmlDocState* pState = new xmlDocState;
    pugi::xml_node n = pState->doc.append_child(pugi::node_element);
    n.set_name(lpszName ? lpszName : "");
    xmlNodeFactory::Attach(this, pState, n, true);
}

xmlElement::xmlElement(int nType, xmlDocState* pState, void* pSource) : xmlAttributeNode(nType) {
    m_pState = pState;
    m_pSource = pSource;
}

xmlElement::~xmlElement() {
    if (m_nFlags & kOwnsState)
        delete m_pState;
}

// ---------------------------------------------------------------------------
// Our tree over a parsed one

namespace {

int typeFromPugi(pugi::xml_node_type t) {
    switch (t) {
    case pugi::node_element: return XML_NODE_ELEMENT;
    case pugi::node_pcdata: return XML_NODE_TEXT;
    case pugi::node_cdata: return XML_NODE_CDATA;
    case pugi::node_comment: return XML_NODE_COMMENT;
    case pugi::node_pi: return XML_NODE_PI;
    case pugi::node_declaration: return XML_NODE_DECLARATION;
    case pugi::node_doctype: return XML_NODE_DOCTYPE;
    default: return -1;
    }
}

// Builds our nodes for the children of src below pDst, in document order,
// without recursion, so a deeply nested file cannot exhaust the stack.
void buildTree(xmlDocState* pState, pugi::xml_node src, xmlBaseNode* pDst) {
    pugi::xml_node top = src;
    pugi::xml_node s = src.first_child();
    xmlBaseNode* pParent = pDst;
    while (s) {
        int nType = typeFromPugi(s.type());
        xmlBaseNode* pNode = NULL;
        if (nType >= 0) {
            pNode = xmlNodeFactory::Create(pState, nType, s);
            xmlNodeFactory::Link(pParent, pNode, false);
        }
        if (pNode && s.first_child()) {
            pParent = pNode;
            s = s.first_child();
            continue;
        }
        while (s != top && !s.next_sibling()) {
            s = s.parent();
            if (s != top)
                pParent = pParent->GetParent();
        }
        s = s == top ? pugi::xml_node() : s.next_sibling();
    }
}

// A document is well formed for us when it has exactly one root element
// and, beside it, only declaration, comment, processing-instruction and
// doctype nodes.
bool wellFormedTop(pugi::xml_node doc) {
    int nElements = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element)
            nElements++;
        else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            return false;
    }
    return nElements == 1;
}

// A fragment parse keeps text outside the root element, so wellFormedTop
// can refuse it instead of pugixml dropping it silently.
const unsigned int kParseFlags = pugi::parse_full | pugi::parse_fragment;

// Parses the state's buffer in place; false (with a trace naming lpszWhat)
// when it is not one well-formed document.
bool parseState(xmlDocState* pState, const char* lpszWhat) {
    pugi::xml_parse_result r =
        pState->doc.load_buffer_inplace(&pState->sBuffer[0], pState->sBuffer.size(), kParseFlags, pugi::encoding_auto);
    pState->bDecoded = r.encoding != pugi::encoding_utf8;
    if (!r) {
        kivTrace(2, "xml: %s is not well formed: %s at offset %d", lpszWhat, r.description(), static_cast<int>(r.offset));
        return false;
    }
    if (!wellFormedTop(pState->doc)) {
        kivTrace(2, "xml: %s is not well formed: it needs exactly one root element", lpszWhat);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Preparing a tree for writing: attribute strings go back into the parsed
// document, names are checked, and what XML 1.0 cannot hold is replaced.

struct prepareResult {
    bool bOk;
    int nDepth;
};

void setReplaced(pugi::xml_attribute a, const char* lpszValue, bool bUtf8, bool bInstruction) {
    std::string sScratch;
    a.set_value(writableText(lpszValue, bUtf8, sScratch, bInstruction));
}

// A "?>" inside a declaration or processing instruction would end it there.
bool closesInstruction(const char* lpszText) {
    if (strstr(lpszText, "?>") == NULL)
        return false;
    // The reason first: a long text would cut it from the trace.
    const int kShown = 80;
    int nLength = static_cast<int>(strlen(lpszText));
    kivTrace(2, "xml: \"?>\" cannot stand in a declaration or processing instruction: \"%.*s\"%s",
             nLength > kShown ? kShown : nLength, lpszText, nLength > kShown ? "..." : "");
    return true;
}

// A declaration of a document written as UTF-8 says so where a reader
// looks for it: pugixml takes the first "en" after "<?xml " as the start of
// the encoding, wherever it stands (it decoded a file by an attribute
// "Rencoding" too). So "encoding" follows "version" at once; the other
// attributes keep their order after it.
void sayUtf8(pugi::xml_node n) {
    std::vector<std::pair<std::string, std::string>> others;
    std::string sVersion;
    bool bVersion = false;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        if (strcmp(a.name(), "version") == 0 && !bVersion) {
            sVersion = a.value();
            bVersion = true;
        } else if (strcmp(a.name(), "encoding") != 0) {
            others.emplace_back(a.name(), a.value());
        }
    }
    n.remove_attributes();
    if (bVersion)
        n.append_attribute("version").set_value(sVersion.c_str());
    n.append_attribute("encoding").set_value("UTF-8");
    for (const auto& a : others)
        n.append_attribute(a.first.c_str()).set_value(a.second.c_str());
}

// A declaration with attributes beyond version and standalone: written
// without an encoding at the front of UTF-8 text, a reader may take one of
// them for it (" <?xml version="1.0" Rencoding="latin1"?>" was read as
// UTF-8, its copy as Latin-1).
bool hasOtherAttributes(pugi::xml_node n) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        if (strcmp(a.name(), "version") != 0 && strcmp(a.name(), "standalone") != 0)
            return true;
    return false;
}

// Prepares one node's own name, attributes and value.
bool prepareNode(const xmlBaseNode* p, bool bUtf8) {
    int nType = p->GetNodeType();
    bool bInstruction = nType == XML_NODE_DECLARATION || nType == XML_NODE_PI;
    pugi::xml_node n = xmlNodeFactory::Source(p);
    if (hasName(nType) && !isXmlName(n.name())) {
        kivTrace(2, "xml: \"%s\" is not an XML name", n.name());
        return false;
    }
    if (nType == XML_NODE_ELEMENT || nType == XML_NODE_DECLARATION) {
        const xmlAttributeNode* pAttrs = static_cast<const xmlAttributeNode*>(p);
        if (xmlNodeFactory::Flags(p) & kOwnAttributes) {
            for (const xmlAttribute* a = xmlNodeFactory::FirstAttribute(pAttrs); a; a = a->pNext)
                if (!isXmlName(a->sName)) {
                    kivTrace(2, "xml: \"%s\" is not an XML attribute name", static_cast<const char*>(a->sName));
                    return false;
                }
            n.remove_attributes();
            for (const xmlAttribute* a = xmlNodeFactory::FirstAttribute(pAttrs); a; a = a->pNext)
                setReplaced(n.append_attribute(a->sName), a->sValue, bUtf8, bInstruction);
        } else {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                if (needsReplacing(a.value(), bUtf8))
                    setReplaced(a, a.value(), bUtf8, bInstruction);
        }
        if (bInstruction)
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                if (closesInstruction(a.value()))
                    return false;
        if (nType == XML_NODE_DECLARATION) {
            // Latin-1 and UTF-16/32 files are decoded into UTF-8 and
            // written as UTF-8, so their old name would garble them on
            // reload. Any other name (GB2312) was passed through byte for
            // byte and still tells the truth.
            pugi::xml_attribute enc = n.attribute("encoding");
            xmlDocState* pState = xmlNodeFactory::State(p);
            if ((enc && isDecodedEncoding(enc.value())) || (pState != NULL && pState->bDecoded) ||
                (bUtf8 && !enc && hasOtherAttributes(n)))
                sayUtf8(n);
        }
    }
    if (hasValue(nType) && needsReplacing(n.value(), bUtf8)) {
        std::string sScratch;
        n.set_value(writableText(n.value(), bUtf8, sScratch, bInstruction));
    }
    if (bInstruction && hasValue(nType) && closesInstruction(n.value()))
        return false;
    // An empty instruction is written "<?p?>" whether it was read as that or
    // as "<?p ?>": pugixml's copies (a record text) keep only the first.
    if (nType == XML_NODE_PI && n.value()[0] == '\0')
        n.set_value("");
    return true;
}

// Whether a document's text is UTF-8 (no declared encoding, or one that is
// decoded on reading) or passed through in another encoding.
bool isUtf8Document(pugi::xml_node doc) {
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_declaration) {
            pugi::xml_attribute enc = n.attribute("encoding");
            return !enc || isDecodedEncoding(enc.value());
        }
    return true;
}

// Prepares pTop (when bSelf) and everything below it; nDepth receives the
// deepest nesting below pTop.
prepareResult prepareTree(const xmlBaseNode* pTop, bool bSelf, bool bUtf8) {
    prepareResult result = {true, 0};
    if (bSelf && !prepareNode(pTop, bUtf8))
        return {false, 0};
    const xmlBaseNode* p = pTop->GetFirstChild();
    int nDepth = 1;
    if (p)
        result.nDepth = 1;
    while (p) {
        if (!prepareNode(p, bUtf8))
            return {false, 0};
        if (p->GetFirstChild()) {
            p = p->GetFirstChild();
            if (++nDepth > result.nDepth)
                result.nDepth = nDepth;
            continue;
        }
        while (p != pTop && p->GetNextSibling() == NULL) {
            p = p->GetParent();
            nDepth--;
        }
        p = p == pTop ? NULL : p->GetNextSibling();
    }
    return result;
}

// Indentation grows with the square of the nesting, so documents nested
// deeper than any file of ours are written without it.
const int kMaxIndentedDepth = 256;

unsigned int saveFlags(int nDepth) {
    // Our declaration node, if any, is written as a node; pugixml must not
    // add one of its own.
    return pugi::format_no_declaration | (nDepth <= kMaxIndentedDepth ? pugi::format_indent : pugi::format_raw);
}

struct stringWriter : pugi::xml_writer {
    std::string sText;
    void write(const void* data, size_t size) override { sText.append(static_cast<const char*>(data), size); }
};

// Writes into a file as pugixml hands over its pieces.
struct fileWriter : pugi::xml_writer {
    chFileStdio* pFile;
    bool bFailed = false;
    void write(const void* data, size_t size) override {
        while (!bFailed && size > 0) {
            int n = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
            if (pFile->Write(data, 1, n) != n)
                bFailed = true;
            data = static_cast<const char*>(data) + n;
            size -= static_cast<size_t>(n);
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Documents

xmlFile::xmlFile() : xmlBaseNode(XML_NODE_DOCUMENT) {
    xmlDocState* pState = new xmlDocState;
    xmlNodeFactory::Attach(this, pState, pState->doc, false);
}

xmlFile::xmlFile(const char* lpszPath) : xmlFile() { LoadFromFile(lpszPath); }

xmlFile::~xmlFile() { delete m_pState; }

xmlElement* xmlFile::GetRootElement() const { return GetChildElement(0); }

namespace {

// Gives a document a fresh, empty state.
void resetDocument(xmlFile* pDoc) {
    delete xmlNodeFactory::State(pDoc);
    xmlDocState* pState = new xmlDocState;
    xmlNodeFactory::Unlink(pDoc);
    xmlNodeFactory::Attach(pDoc, pState, pState->doc, false);
}

// Parses the document's buffer and builds its tree; false, with an empty
// document, when the text is not well formed or its nodes do not fit in the
// memory left (callers are C-style: an exception would end the process).
bool parseAndBuild(xmlFile* pDoc, const char* lpszWhat) {
    xmlDocState* pState = xmlNodeFactory::State(pDoc);
    try {
        if (parseState(pState, lpszWhat)) {
            buildTree(pState, pState->doc, pDoc);
            return true;
        }
    } catch (const std::bad_alloc&) {
        kivTrace(2, "xml: cannot read %s: %s", lpszWhat, strerror(ENOMEM));
    }
    resetDocument(pDoc);
    return false;
}

} // namespace

bool xmlFile::LoadFromFile(const char* lpszPath) {
    // The path may be our own file name, which is cleared below.
    std::string sPath = lpszPath ? lpszPath : "";
    lpszPath = lpszPath ? sPath.c_str() : NULL;
    resetDocument(this);
    m_sFileName.Clear();
    if (!kivCHECK(kSource, lpszPath != NULL))
        return false;
    int nErr = 0;
    int nLimit = xmlGetReadLimit();
    if (!kivInternal::readWholeFile(lpszPath, m_pState->sBuffer, nErr, nLimit)) {
        if (nErr == EFBIG)
            kivTrace(2, "xml: \"%s\" not read: larger than the XML read limit of %d bytes (xmlSetReadLimit)",
                     lpszPath, nLimit);
        else
            kivTrace(2, "xml: cannot read \"%s\": %s", lpszPath, strerror(nErr));
        return false;
    }
    std::string sWhat = "\"" + sPath + "\"";
    if (!parseAndBuild(this, sWhat.c_str()))
        return false;
    m_sFileName = lpszPath;
    return true;
}

bool xmlFile::LoadFromText(const char* lpszText, int nLength) {
    resetDocument(this);
    if (!kivCHECK(kSource, lpszText != NULL))
        return false;
    size_t nBytes = nLength < 0 ? strlen(lpszText) : static_cast<size_t>(nLength);
    m_pState->sBuffer.assign(lpszText, nBytes);
    return parseAndBuild(this, "text");
}

chStringA xmlFile::ExportToText() const {
    prepareResult prep = prepareTree(this, false, isUtf8Document(m_pState->doc));
    if (!prep.bOk)
        return chStringA();
    stringWriter w;
    m_pState->doc.save(w, "\t", saveFlags(prep.nDepth), pugi::encoding_utf8);
    return chStringA(w.sText.c_str(), static_cast<int>(w.sText.size()));
}

bool xmlFile::SaveToFile(const char* lpszPath) {
    const char* lpszTarget = lpszPath ? lpszPath : static_cast<const char*>(m_sFileName);
    if (textEMPTY(lpszTarget)) {
        kivTrace(2, "xml: no file to save to");
        return false;
    }
    prepareResult prep = prepareTree(this, false, isUtf8Document(m_pState->doc));
    if (!prep.bOk || !wellFormedTop(m_pState->doc)) {
        kivTrace(2, "xml: \"%s\" not saved: the document would not load back", lpszTarget);
        return false;
    }
    // lpszTarget may point into m_sFileName; it is not changed here.
    chFileStdio file;
    if (!file.Open(lpszTarget, chFileStdio::modeWrite)) {
        kivTrace(2, "xml: cannot create \"%s\"", lpszTarget);
        return false;
    }
    fileWriter w;
    w.pFile = &file;
    m_pState->doc.save(w, "\t", saveFlags(prep.nDepth), pugi::encoding_utf8);
    if (w.bFailed) {
        file.Discard();
        kivTrace(2, "xml: writing \"%s\" failed", lpszTarget);
        return false;
    }
    if (!file.Close()) {
        kivTrace(2, "xml: replacing \"%s\" failed", lpszTarget);
        return false;
    }
    return true;
}

chStringA xmlElement::ExportToText() const {
    prepareResult prep = prepareTree(this, true, true);
    if (!prep.bOk)
        return chStringA();
    stringWriter w;
    xmlNodeFactory::Source(this).print(w, "", pugi::format_raw, pugi::encoding_utf8);
    return chStringA(w.sText.c_str(), static_cast<int>(w.sText.size()));
}

bool xmlParseElementFromText(xmlElement* pElement, const char* lpszText) {
    if (!kivCHECK(kSource, pElement != NULL))
        return false;
    // Whatever happens, the old name, attributes and children go.
    xmlNodeFactory::ClearAttributes(pElement);
    xmlNodeFactory::Unlink(pElement);
    bool bOwns = (xmlNodeFactory::Flags(pElement) & kOwnsState) != 0;
    xmlDocState* pState = xmlNodeFactory::State(pElement);
    pugi::xml_node self = xmlNodeFactory::Source(pElement);
    if (bOwns) {
        // A standalone element takes a fresh document of its own.
        delete pState;
        pState = new xmlDocState;
        self = pState->doc.append_child(pugi::node_element);
    } else {
        self.remove_children();
        self.remove_attributes();
    }
    self.set_name("");
    xmlNodeFactory::Attach(pElement, pState, self, bOwns);
    if (!kivCHECK(kSource, lpszText != NULL))
        return false;
    xmlDocState parsed;
    parsed.sBuffer = lpszText;
    if (!parseState(&parsed, "text"))
        return false;
    pugi::xml_node root = parsed.doc.document_element();
    self.set_name(root.name());
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute())
        self.append_attribute(a.name()).set_value(a.value());
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling())
        self.append_copy(c);
    buildTree(pState, self, pElement);
    return true;
}

// ---------------------------------------------------------------------------
// The stream writer

struct xmlStreamWriter::state {
    chFileStdio file;
    std::string sOut;
    std::vector<std::string> names; // the open elements
    bool bTagOpen = false;          // the last start tag still takes attributes
    bool bFailed = false;

    void Flush() {
        if (!bFailed && !sOut.empty() && file.Write(sOut.data(), 1, static_cast<int>(sOut.size())) != static_cast<int>(sOut.size()))
            bFailed = true;
        sOut.clear();
    }
    void MaybeFlush() {
        if (sOut.size() >= 64 * 1024)
            Flush();
    }
    void Indent(size_t nDepth) { sOut.append(nDepth, '\t'); }
    // An attribute value with the replacements and escapes SaveToFile
    // gives it, in one pass that copies plain runs whole.
    void Escaped(const char* lpszValue) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszValue);
        const unsigned char* pRun = p;
        auto flush = [&] {
            sOut.append(reinterpret_cast<const char*>(pRun), static_cast<size_t>(p - pRun));
        };
        while (*p) {
            unsigned char c = *p;
            if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '"') {
                ++p;
                continue;
            }
            int n = c >= 0x80 ? allowedCharLength(p) : 1;
            if (c >= 0x80 && n > 0) {
                p += n;
                continue;
            }
            flush();
            if (c == '&') {
                sOut += "&amp;";
            } else if (c == '<') {
                sOut += "&lt;";
            } else if (c == '"') {
                sOut += "&quot;";
            } else if (c == '\t' || c == '\n' || c == '\r') {
                sOut += "&#";
                sOut += static_cast<char>('0' + c / 10);
                sOut += static_cast<char>('0' + c % 10);
                sOut += ';';
            } else {
                sOut += "\xEF\xBF\xBD"; // what XML 1.0 cannot hold
            }
            ++p;
            pRun = p;
        }
        flush();
    }
};

xmlStreamWriter::xmlStreamWriter() : m_pState(NULL) {}

xmlStreamWriter::~xmlStreamWriter() { Discard(); }

bool xmlStreamWriter::Open(const char* lpszPath) {
    Discard();
    m_pState = new state;
    if (lpszPath == NULL || !m_pState->file.Open(lpszPath, chFileStdio::modeWrite)) {
        kivTrace(2, "xml: cannot create \"%s\"", lpszPath ? lpszPath : "(null)");
        delete m_pState;
        m_pState = NULL;
        return false;
    }
    return true;
}

void xmlStreamWriter::Declaration(const char* lpszVersion, const char* lpszEncoding) {
    if (m_pState == NULL)
        return;
    m_pState->sOut += "<?xml version=\"";
    m_pState->Escaped(lpszVersion);
    m_pState->sOut += "\" encoding=\"";
    m_pState->Escaped(lpszEncoding);
    m_pState->sOut += "\"?>\n";
}

void xmlStreamWriter::StartElement(const char* lpszName) {
    if (m_pState == NULL)
        return;
    if (!kivCHECK(kSource, lpszName != NULL && isXmlName(lpszName))) {
        m_pState->bFailed = true;
        return;
    }
    if (m_pState->bTagOpen)
        m_pState->sOut += ">\n";
    m_pState->Indent(m_pState->names.size());
    m_pState->sOut += '<';
    m_pState->sOut += lpszName;
    m_pState->names.push_back(lpszName);
    m_pState->bTagOpen = true;
}

void xmlStreamWriter::Attribute(const char* lpszName, const char* lpszValue) {
    if (m_pState == NULL)
        return;
    if (!kivCHECK(kSource, m_pState->bTagOpen && lpszName != NULL && isXmlName(lpszName))) {
        m_pState->bFailed = true;
        return;
    }
    m_pState->sOut += ' ';
    m_pState->sOut += lpszName;
    m_pState->sOut += "=\"";
    m_pState->Escaped(lpszValue ? lpszValue : "");
    m_pState->sOut += '"';
}

void xmlStreamWriter::EndElement() {
    if (m_pState == NULL)
        return;
    if (!kivCHECK(kSource, !m_pState->names.empty())) {
        m_pState->bFailed = true;
        return;
    }
    if (m_pState->bTagOpen) {
        m_pState->sOut += " />\n";
    } else {
        m_pState->Indent(m_pState->names.size() - 1);
        m_pState->sOut += "</";
        m_pState->sOut += m_pState->names.back();
        m_pState->sOut += ">\n";
    }
    m_pState->names.pop_back();
    m_pState->bTagOpen = false;
    m_pState->MaybeFlush();
}

bool xmlStreamWriter::Close() {
    if (m_pState == NULL)
        return false;
    bool bOk = kivCHECK(kSource, m_pState->names.empty()) && !m_pState->bFailed;
    m_pState->Flush();
    bOk = bOk && !m_pState->bFailed;
    if (bOk)
        bOk = m_pState->file.Close();
    else
        m_pState->file.Discard();
    delete m_pState;
    m_pState = NULL;
    return bOk;
}

void xmlStreamWriter::Discard() {
    if (m_pState == NULL)
        return;
    m_pState->file.Discard();
    delete m_pState;
    m_pState = NULL;
}

// ---------------------------------------------------------------------------
// Lookups

xmlElement* xmlFindElementFromRoot(const xmlBaseNode* pRoot, const char* lpszPath) {
    if (pRoot == NULL || lpszPath == NULL)
        return NULL;
    const xmlBaseNode* pNode = pRoot;
    xmlElement* pFound = NULL;
    const char* p = lpszPath;
    const char* lpszStart;
    while (int nName = kivInternal::nextPathPart(p, lpszStart)) {
        std::string sName(lpszStart, static_cast<size_t>(nName));
        pFound = pNode->FindChildElement(sName.c_str());
        if (pFound == NULL)
            return NULL;
        pNode = pFound;
    }
    return pFound;
}

xmlElement* xmlFindElementByName(const xmlBaseNode* pFrom, const char* lpszName) {
    if (!kivCHECK(kSource, lpszName != NULL))
        return NULL;
    for (const xmlBaseNode* p = pFrom; p; p = p->GetNextSibling())
        if (p->IsElement() && strcmp(nameText(p), lpszName) == 0)
            return const_cast<xmlElement*>(p->AsElement());
    return NULL;
}

xmlElement* xmlFindElementByAttribute(const xmlBaseNode* pFrom, const char* lpszAttribute, const char* lpszValue) {
    if (!kivCHECK(kSource, lpszAttribute != NULL && lpszValue != NULL))
        return NULL;
    for (const xmlBaseNode* p = pFrom; p; p = p->GetNextSibling()) {
        const xmlElement* pElement = p->AsElement();
        if (pElement == NULL)
            continue;
        const char* lpszFound = pElement->FindAttributeText(lpszAttribute);
        if (lpszFound && strcmp(lpszFound, lpszValue) == 0)
            return const_cast<xmlElement*>(pElement);
    }
    return NULL;
}

} // namespace KIV_FileHelper
