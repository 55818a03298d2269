// XML documents on pugixml. pugixml parses and writes; the tree the callers
// see is our own, so node pointers and attribute value references are
// stable and attributes are plain strings that assignment can change.
//
// Map: file reading (shared with ini.cpp); node basics; attributes;
// conversion between pugixml and our tree (both iterative, so a deeply
// nested file cannot exhaust the stack); documents; element lookups.
#include "kivXml.h"
#include "internal.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

static const char* s_lpszFile = "xml";


namespace KIV_FileHelper {

// Creates and frees nodes with their real types; the only place that does.
struct xmlNodeFactory {
    static xmlBaseNode* Create(int nType, const char* lpszName) {
        switch (nType) {
        case XML_NODE_ELEMENT:
            return new xmlElement(lpszName);
        case XML_NODE_DECLARATION:
            return new xmlAttributeNode(nType, lpszName);
        default:
            return new xmlBaseNode(nType, lpszName);
        }
    }
    static void Free(xmlBaseNode* pNode) {
        switch (pNode->m_nType) {
        case XML_NODE_ELEMENT:
            delete static_cast<xmlElement*>(pNode);
            break;
        case XML_NODE_DECLARATION:
            delete static_cast<xmlAttributeNode*>(pNode);
            break;
        default:
            delete pNode;
            break;
        }
    }
    static void SetValue(xmlBaseNode* pNode, const char* lpszValue) { pNode->m_sValue = lpszValue; }
    static void Link(xmlBaseNode* pParent, xmlBaseNode* pChild) { pParent->LinkChild(pChild, false); }
    static void Clear(xmlBaseNode* pNode) { pNode->FreeChildren(); }
    static void Rename(xmlBaseNode* pNode, const char* lpszName) { pNode->m_sName = lpszName; }
    static void ClearAttributes(xmlAttributeNode* pNode) {
        xmlAttribute* p = pNode->m_pFirstAttribute;
        while (p) {
            xmlAttribute* pNext = p->pNext;
            delete p;
            p = pNext;
        }
        pNode->m_pFirstAttribute = pNode->m_pLastAttribute = NULL;
    }
};

// ---------------------------------------------------------------------------
// Nodes

xmlBaseNode::xmlBaseNode(int nType, const char* lpszName)
    : m_nType(nType), m_sName(lpszName), m_pParent(NULL), m_pFirstChild(NULL), m_pLastChild(NULL),
      m_pNextSibling(NULL) {}

xmlBaseNode::~xmlBaseNode() { FreeChildren(); }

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

void xmlBaseNode::FreeChildren() {
    // Detach the whole subtree, then free it leaf first: a node is freed
    // only once it has no children left, so no destructor recurses.
    xmlBaseNode* pNode = m_pFirstChild;
    m_pFirstChild = m_pLastChild = NULL;
    while (pNode) {
        if (pNode->m_pFirstChild) {
            xmlBaseNode* pChild = pNode->m_pFirstChild;
            pNode->m_pFirstChild = pChild->m_pNextSibling;
            if (pNode->m_pFirstChild == NULL)
                pNode->m_pLastChild = NULL;
            // Put the child in front of its parent in the work chain.
            pChild->m_pNextSibling = pNode;
            pNode = pChild;
            continue;
        }
        xmlBaseNode* pNext = pNode->m_pNextSibling;
        xmlNodeFactory::Free(pNode);
        pNode = pNext;
    }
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
    if (!kivCHECK(s_lpszFile, lpszName != NULL))
        return NULL;
    for (xmlBaseNode* p = m_pFirstChild; p; p = p->m_pNextSibling)
        if (p->IsElement() && p->m_sName == lpszName)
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
    if (!kivCHECK(s_lpszFile, nType == XML_NODE_ELEMENT || (nType == XML_NODE_DECLARATION && m_nType == XML_NODE_DOCUMENT)))
        return NULL;
    if (!kivCHECK(s_lpszFile, m_nType == XML_NODE_DOCUMENT || m_nType == XML_NODE_ELEMENT))
        return NULL;
    if (nType == XML_NODE_DECLARATION) {
        // A declaration is only valid as the first thing in a file.
        if (m_pFirstChild && m_pFirstChild->m_nType == XML_NODE_DECLARATION)
            return static_cast<xmlAttributeNode*>(m_pFirstChild);
        xmlBaseNode* pNode = xmlNodeFactory::Create(nType, lpszName ? lpszName : "xml");
        LinkChild(pNode, true);
        return static_cast<xmlAttributeNode*>(pNode);
    }
    xmlBaseNode* pNode = xmlNodeFactory::Create(nType, lpszName ? lpszName : "");
    LinkChild(pNode, false);
    return static_cast<xmlAttributeNode*>(pNode);
}

// ---------------------------------------------------------------------------
// Attributes

xmlAttributeNode::xmlAttributeNode(int nType, const char* lpszName)
    : xmlBaseNode(nType, lpszName), m_pFirstAttribute(NULL), m_pLastAttribute(NULL) {}

xmlAttributeNode::~xmlAttributeNode() { xmlNodeFactory::ClearAttributes(this); }

const chStringA* xmlAttributeNode::FindAttributeValue(const char* lpszName) const {
    if (!kivCHECK(s_lpszFile, lpszName != NULL))
        return NULL;
    for (xmlAttribute* p = m_pFirstAttribute; p; p = p->pNext)
        if (p->sName == lpszName)
            return &p->sValue;
    return NULL;
}

chStringA& xmlAttributeNode::GetAttributeValue(const char* lpszName) {
    // A null name still needs somewhere to go: it becomes an attribute
    // named "", which SaveToFile refuses to write.
    kivCHECK(s_lpszFile, lpszName != NULL);
    if (lpszName == NULL)
        lpszName = "";
    for (xmlAttribute* p = m_pFirstAttribute; p; p = p->pNext)
        if (p->sName == lpszName)
            return p->sValue;
    xmlAttribute* pNew = new xmlAttribute{chStringA(lpszName), chStringA(), NULL};
    if (m_pLastAttribute)
        m_pLastAttribute->pNext = pNew;
    else
        m_pFirstAttribute = pNew;
    m_pLastAttribute = pNew;
    return pNew->sValue;
}

xmlElement::xmlElement(const char* lpszName) : xmlAttributeNode(XML_NODE_ELEMENT, lpszName ? lpszName : "") {}

xmlElement::~xmlElement() {}

// ---------------------------------------------------------------------------
// Conversion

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

pugi::xml_node_type typeToPugi(int nType) {
    switch (nType) {
    case XML_NODE_ELEMENT: return pugi::node_element;
    case XML_NODE_TEXT: return pugi::node_pcdata;
    case XML_NODE_CDATA: return pugi::node_cdata;
    case XML_NODE_COMMENT: return pugi::node_comment;
    case XML_NODE_PI: return pugi::node_pi;
    case XML_NODE_DECLARATION: return pugi::node_declaration;
    case XML_NODE_DOCTYPE: return pugi::node_doctype;
    default: return pugi::node_null;
    }
}

bool hasName(int nType) {
    return nType == XML_NODE_ELEMENT || nType == XML_NODE_DECLARATION || nType == XML_NODE_PI;
}

// XML's Name production, with every byte from 0x80 up accepted as part of
// a UTF-8 name character.
bool isXmlName(const char* p) {
    auto start = [](unsigned char c) { return chIsAlpha(c) || c == '_' || c == ':' || c >= 0x80; };
    if (!start((unsigned char)*p))
        return false;
    for (++p; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (!start(c) && !chIsDigit(c) && c != '-' && c != '.')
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

// Copies the children of pugi node src below dst, in document order.
void copyFromPugi(pugi::xml_node src, xmlBaseNode* pDst) {
    pugi::xml_node top = src;
    pugi::xml_node s = src.first_child();
    xmlBaseNode* pParent = pDst;
    while (s) {
        int nType = typeFromPugi(s.type());
        xmlBaseNode* pNode = NULL;
        if (nType >= 0) {
            pNode = xmlNodeFactory::Create(nType, hasName(nType) ? s.name() : "");
            if (!hasName(nType) || nType == XML_NODE_PI)
                xmlNodeFactory::SetValue(pNode, s.value());
            if (xmlAttributeNode* pAttrs = pNode->AsAttributeNode())
                for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
                    pAttrs->GetAttributeValue(a.name()) = a.value();
            xmlNodeFactory::Link(pParent, pNode);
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

struct stringWriter : pugi::xml_writer {
    std::string sText;
    void write(const void* data, size_t size) override { sText.append(static_cast<const char*>(data), size); }
};

// Copies pSrc's children below the pugi node dst. False when a name would
// make the output unreadable. *pDepth receives the deepest nesting.
bool copyToPugi(const xmlBaseNode* pSrc, pugi::xml_node dst, int* pDepth = NULL) {
    const xmlBaseNode* pTop = pSrc;
    const xmlBaseNode* p = pSrc->GetFirstChild();
    pugi::xml_node parent = dst;
    int nDepth = 1, nMaxDepth = p ? 1 : 0;
    while (p) {
        int nType = p->GetNodeType();
        pugi::xml_node n = parent.append_child(typeToPugi(nType));
        if (!n)
            return false;
        if (hasName(nType)) {
            if (!isXmlName(p->GetNodeName())) {
                kivTrace(2, "xml: \"%s\" is not an XML name", (const char*)p->GetNodeName());
                return false;
            }
            n.set_name(p->GetNodeName());
        }
        if (!hasName(nType) || nType == XML_NODE_PI)
            n.set_value(p->GetNodeValue());
        if (nType == XML_NODE_ELEMENT || nType == XML_NODE_DECLARATION) {
            const xmlAttributeNode* pAttrs = static_cast<const xmlAttributeNode*>(p);
            for (const xmlAttribute* a = pAttrs->GetFirstAttribute(); a; a = a->pNext) {
                if (!isXmlName(a->sName)) {
                    kivTrace(2, "xml: \"%s\" is not an XML attribute name", (const char*)a->sName);
                    return false;
                }
                // Latin-1 and UTF-16/32 files are decoded into UTF-8 and
                // written as UTF-8, so their old name would garble them on
                // reload. Any other name (GB2312) was passed through byte
                // for byte and still tells the truth.
                bool bEncoding = nType == XML_NODE_DECLARATION && a->sName == "encoding" &&
                                 isDecodedEncoding(a->sValue);
                n.append_attribute(a->sName).set_value(bEncoding ? "UTF-8" : (const char*)a->sValue);
            }
        }
        if (p->GetFirstChild()) {
            parent = n;
            p = p->GetFirstChild();
            if (++nDepth > nMaxDepth)
                nMaxDepth = nDepth;
            continue;
        }
        while (p != pTop && p->GetNextSibling() == NULL) {
            p = p->GetParent();
            nDepth--;
            if (p != pTop)
                parent = parent.parent();
        }
        p = p == pTop ? NULL : p->GetNextSibling();
    }
    if (pDepth)
        *pDepth = nMaxDepth;
    return true;
}

// Indentation grows with the square of the nesting, so documents nested
// deeper than any file of ours are written without it.
const int kMaxIndentedDepth = 256;

std::string documentText(const pugi::xml_document& doc, int nDepth) {
    stringWriter w;
    // Our declaration node, if any, is written as a node; pugixml must not
    // add one of its own.
    unsigned int nFlags = pugi::format_no_declaration;
    nFlags |= nDepth <= kMaxIndentedDepth ? pugi::format_indent : pugi::format_raw;
    doc.save(w, "\t", nFlags, pugi::encoding_utf8);
    return w.sText;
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

// Parses a buffer into doc; false (with a trace naming lpszWhat) when it is
// not one well-formed document.
bool parseDocument(pugi::xml_document& doc, const char* pData, size_t nBytes, const char* lpszWhat) {
    pugi::xml_parse_result r = doc.load_buffer(pData, nBytes, kParseFlags, pugi::encoding_auto);
    if (!r) {
        kivTrace(2, "xml: %s is not well formed: %s at offset %d", lpszWhat, r.description(), (int)r.offset);
        return false;
    }
    if (!wellFormedTop(doc)) {
        kivTrace(2, "xml: %s is not well formed: it needs exactly one root element", lpszWhat);
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Documents

xmlFile::xmlFile() : xmlBaseNode(XML_NODE_DOCUMENT, "") {}

xmlFile::xmlFile(const char* lpszPath) : xmlBaseNode(XML_NODE_DOCUMENT, "") { LoadFromFile(lpszPath); }

xmlFile::~xmlFile() {}

xmlElement* xmlFile::GetRootElement() const { return GetChildElement(0); }

bool xmlFile::LoadFromFile(const char* lpszPath) {
    // The path may be our own file name, which is cleared below.
    std::string sPath = lpszPath ? lpszPath : "";
    lpszPath = lpszPath ? sPath.c_str() : NULL;
    FreeChildren();
    m_sFileName.Clear();
    if (!kivCHECK(s_lpszFile, lpszPath != NULL))
        return false;
    std::string sData;
    int nErr = 0;
    if (!kivInternal::readWholeFile(lpszPath, sData, nErr)) {
        kivTrace(2, "xml: cannot read \"%s\": %s", lpszPath, strerror(nErr));
        return false;
    }
    pugi::xml_document doc;
    std::string sWhat = "\"" + std::string(lpszPath) + "\"";
    if (!parseDocument(doc, sData.data(), sData.size(), sWhat.c_str()))
        return false;
    copyFromPugi(doc, this);
    m_sFileName = lpszPath;
    return true;
}

bool xmlFile::LoadFromText(const char* lpszText, int nLength) {
    FreeChildren();
    if (!kivCHECK(s_lpszFile, lpszText != NULL))
        return false;
    size_t nBytes = nLength < 0 ? strlen(lpszText) : (size_t)nLength;
    pugi::xml_document doc;
    if (!parseDocument(doc, lpszText, nBytes, "text"))
        return false;
    copyFromPugi(doc, this);
    return true;
}

chStringA xmlFile::ExportToText() const {
    pugi::xml_document doc;
    int nDepth = 0;
    if (!copyToPugi(this, doc, &nDepth))
        return chStringA();
    std::string sText = documentText(doc, nDepth);
    return chStringA(sText.c_str(), (int)sText.size());
}

bool xmlFile::SaveToFile(const char* lpszPath) {
    const char* lpszTarget = lpszPath ? lpszPath : (const char*)m_sFileName;
    if (textEMPTY(lpszTarget)) {
        kivTrace(2, "xml: no file to save to");
        return false;
    }
    pugi::xml_document doc;
    int nDepth = 0;
    if (!copyToPugi(this, doc, &nDepth) || !wellFormedTop(doc)) {
        kivTrace(2, "xml: \"%s\" not saved: the document would not load back", lpszTarget);
        return false;
    }
    std::string sText = documentText(doc, nDepth);
    // Larger than LoadFromFile accepts: it would not load back either.
    if (sText.size() > (size_t)kivInternal::kMaxDocumentBytes) {
        kivTrace(2, "xml: \"%s\" not saved: too large", lpszTarget);
        return false;
    }
    // lpszTarget may point into m_sFileName; it is not changed here.
    return kivReplaceFile(lpszTarget, sText.data(), (int)sText.size());
}

chStringA xmlElement::ExportToText() const {
    pugi::xml_document doc;
    pugi::xml_node n = doc.append_child(pugi::node_element);
    if (!isXmlName(GetNodeName())) {
        kivTrace(2, "xml: \"%s\" is not an XML name", (const char*)GetNodeName());
        return chStringA();
    }
    n.set_name(GetNodeName());
    for (const xmlAttribute* a = GetFirstAttribute(); a; a = a->pNext) {
        if (!isXmlName(a->sName)) {
            kivTrace(2, "xml: \"%s\" is not an XML attribute name", (const char*)a->sName);
            return chStringA();
        }
        n.append_attribute(a->sName).set_value((const char*)a->sValue);
    }
    if (!copyToPugi(this, n))
        return chStringA();
    stringWriter w;
    n.print(w, "", pugi::format_raw, pugi::encoding_utf8);
    return chStringA(w.sText.c_str(), (int)w.sText.size());
}

bool xmlParseElementFromText(xmlElement* pElement, const char* lpszText) {
    if (!kivCHECK(s_lpszFile, pElement != NULL))
        return false;
    xmlNodeFactory::Clear(pElement);
    xmlNodeFactory::ClearAttributes(pElement);
    xmlNodeFactory::Rename(pElement, "");
    if (!kivCHECK(s_lpszFile, lpszText != NULL))
        return false;
    pugi::xml_document doc;
    if (!parseDocument(doc, lpszText, strlen(lpszText), "text"))
        return false;
    pugi::xml_node root = doc.document_element();
    xmlNodeFactory::Rename(pElement, root.name());
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute())
        pElement->GetAttributeValue(a.name()) = a.value();
    copyFromPugi(root, pElement);
    return true;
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
        std::string sName(lpszStart, nName);
        pFound = pNode->FindChildElement(sName.c_str());
        if (pFound == NULL)
            return NULL;
        pNode = pFound;
    }
    return pFound;
}

xmlElement* xmlFindElementByName(const xmlBaseNode* pFrom, const char* lpszName) {
    if (!kivCHECK(s_lpszFile, lpszName != NULL))
        return NULL;
    for (const xmlBaseNode* p = pFrom; p; p = p->GetNextSibling())
        if (p->IsElement() && p->GetNodeName() == lpszName)
            return const_cast<xmlElement*>(p->AsElement());
    return NULL;
}

xmlElement* xmlFindElementByAttribute(const xmlBaseNode* pFrom, const char* lpszAttribute, const char* lpszValue) {
    if (!kivCHECK(s_lpszFile, lpszAttribute != NULL && lpszValue != NULL))
        return NULL;
    for (const xmlBaseNode* p = pFrom; p; p = p->GetNextSibling()) {
        const xmlElement* pElement = p->AsElement();
        if (pElement == NULL)
            continue;
        const chStringA* pValue = pElement->FindAttributeValue(lpszAttribute);
        if (pValue && *pValue == lpszValue)
            return const_cast<xmlElement*>(pElement);
    }
    return NULL;
}

} // namespace KIV_FileHelper
