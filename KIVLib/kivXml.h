// The runtime's XML documents: a thin handle over one parsed document that
// keeps everything a file held (declaration, comments, processing
// instructions, text) and the order of attributes as they were set.
//
// A loaded file is parsed in place in the bytes read; names and values stay
// there until somebody asks for them as strings. FindAttributeText and
// FindAttributeTexts read them without making strings at all.
//
// Ownership: a document (xmlFile) owns its nodes. Node pointers handed out
// by a document stay valid until the document is destroyed or loaded again;
// nothing removes single nodes. A standalone xmlElement owns its own subtree
// the same way. None of these types is locked: one thread at a time per
// document.
//
// Paths given to LoadFromFile and SaveToFile are phone paths. Saving writes
// as it goes to a temporary that replaces the file only when whole, so a
// failed save leaves the old file whole. What XML 1.0 cannot hold is
// replaced on saving (see SaveToFile). Reading is bounded by the read limit
// (xmlSetReadLimit).
#pragma once

#include "_chString.h"
#include "kivBase.h"

namespace KIV_FileHelper {

using KIV_StringHelper::chStringA;

enum xmlNodeType {
    XML_NODE_DOCUMENT = 0,
    XML_NODE_TEXT = 1,        // character data; the value is the unescaped text
    XML_NODE_CDATA = 2,
    XML_NODE_DECLARATION = 3, // <?xml ...?>, carries attributes
    XML_NODE_ELEMENT = 4,
    XML_NODE_COMMENT = 5,
    XML_NODE_PI = 6,          // processing instruction: name and raw value
    XML_NODE_DOCTYPE = 7,
};

class xmlAttributeNode;
class xmlElement;
class xmlFile;
struct xmlDocState;

// Files larger than the read limit are refused by LoadFromFile with a trace
// naming the limit: a bound on the memory one document may take, far above
// any directory or configuration file of a phone. Process-wide.
const int kXmlDefaultReadLimit = 64 * 1024 * 1024;
KIV_API void xmlSetReadLimit(int nBytes); // values below 1 restore the default
KIV_API int xmlGetReadLimit();

// A value as a saved UTF-8 document holds it, and as it reads back: each
// character XML 1.0 excludes and each byte that is not part of valid UTF-8
// becomes U+FFFD (the rule of SaveToFile). Texts compared with what a file
// holds go through this first.
KIV_API chStringA xmlWritableText(const char* lpszText);

// One attribute of an element or declaration. Owned by its node; the
// address stays valid for the node's life.
struct xmlAttribute {
    chStringA sName;
    chStringA sValue;
    xmlAttribute* pNext;
};

class KIV_API xmlBaseNode {
public:
    xmlBaseNode(const xmlBaseNode&) = delete;
    xmlBaseNode& operator=(const xmlBaseNode&) = delete;

    int GetNodeType() const { return m_nType; }
    bool IsElement() const { return m_nType == XML_NODE_ELEMENT; }
    // Element, declaration and processing-instruction name ("" otherwise).
    const chStringA& GetNodeName() const;
    // Text of a text, CDATA, comment, processing-instruction or doctype node.
    const chStringA& GetNodeValue() const;

    xmlBaseNode* GetParent() const { return m_pParent; }
    xmlBaseNode* GetFirstChild() const { return m_pFirstChild; }
    xmlBaseNode* GetLastChild() const { return m_pLastChild; }
    xmlBaseNode* GetNextSibling() const { return m_pNextSibling; }
    // The next sibling that is an element, whatever its name; null if none.
    xmlElement* GetNextSiblingElement() const;

    // This node as an element, or null when it is not one.
    xmlElement* AsElement();
    const xmlElement* AsElement() const;
    // This node as a node with attributes (element or declaration), or null.
    xmlAttributeNode* AsAttributeNode();

    // First child element named lpszName (exact, case counts); null if none.
    xmlElement* FindChildElement(const char* lpszName) const;
    // The child element at nIndex among the element children only
    // (zero-based); null for a negative or too large index.
    xmlElement* GetChildElement(int nIndex) const;
    int GetChildElementCount() const;

    // Appends a child element and returns it (owned by this node).
    xmlElement* AddChildElement(const char* lpszName);
    // Adds a child of a type that carries a name and attributes:
    // XML_NODE_ELEMENT (appended) or XML_NODE_DECLARATION (documents only;
    // placed first, and an existing declaration is returned instead of a
    // second one). Null, with a check report, for any other request.
    xmlAttributeNode* AddChildXMLNode(int nType, const char* lpszName);

protected:
    xmlBaseNode(int nType);
    // The nodes below are the document's: it frees them.
    ~xmlBaseNode();

    // Links a node as the last child (first when bFront).
    void LinkChild(xmlBaseNode* pChild, bool bFront);

    int m_nType;
    int m_nFlags;          // which cached strings are filled
    void* m_pSource;       // the parsed node this one stands for
    xmlDocState* m_pState; // the document the node belongs to
    mutable chStringA m_sName;  // filled from the parsed node when asked for
    mutable chStringA m_sValue;
    xmlBaseNode* m_pParent;
    xmlBaseNode* m_pFirstChild;
    xmlBaseNode* m_pLastChild;
    xmlBaseNode* m_pNextSibling;

    friend struct xmlNodeFactory;
};

// A node with attributes. Attributes keep the order in which they were
// first set.
class KIV_API xmlAttributeNode : public xmlBaseNode {
public:
    // The value of the attribute, or null when it is missing.
    const chStringA* FindAttributeValue(const char* lpszName) const;
    // The value of the attribute for reading or assignment; a missing
    // attribute is appended with an empty value first. The reference stays
    // valid for the node's life.
    chStringA& GetAttributeValue(const char* lpszName);
    const xmlAttribute* GetFirstAttribute() const;

    // The text of the attribute, or null when it is missing, without making
    // a string: valid until the node or its document next changes.
    const char* FindAttributeText(const char* lpszName) const;
    // Sets apValues[i] to the text of the attribute apNames[i] (null when
    // missing) in one pass over the attributes in document order, fastest
    // when the names come in that order. Returns how many were found.
    int FindAttributeTexts(const char* const* apNames, int nNames, const char** apValues) const;

protected:
    xmlAttributeNode(int nType);
    ~xmlAttributeNode();

    xmlAttribute* m_pFirstAttribute;
    xmlAttribute* m_pLastAttribute;

    friend struct xmlNodeFactory;
};

class KIV_API xmlElement : public xmlAttributeNode {
public:
    // A standalone element that owns its subtree (for record texts).
    explicit xmlElement(const char* lpszName = "");
    ~xmlElement();

    // The element and its subtree on one line, without a declaration.
    chStringA ExportToText() const;

private:
    xmlElement(int nType, xmlDocState* pState, void* pSource);
    friend struct xmlNodeFactory;
};

// A document: the node above the root element.
class KIV_API xmlFile : public xmlBaseNode {
public:
    xmlFile();
    // Loads lpszPath; on failure the document is empty (see LoadFromFile).
    explicit xmlFile(const char* lpszPath);
    virtual chStringA ExportToText() const;
    virtual ~xmlFile();

    // Replaces the contents with the file at a phone path. False, with the
    // document left empty and a trace at level 2, when the file is missing,
    // unreadable or not well formed. Only a successful load sets the path
    // that SaveToFile(nullptr) writes back to.
    bool LoadFromFile(const char* lpszPath);
    // Replaces the contents with a parsed text; false as for LoadFromFile.
    bool LoadFromText(const char* lpszText, int nLength = -1);
    // Writes the document to a phone path, or with nullptr back to the file
    // it was loaded from, atomically. Refuses (false, old file untouched) a
    // document that would not load back: not exactly one root element, or
    // an element or attribute name that is not an XML name. Values are
    // written as XML 1.0 allows: each character it excludes (control
    // characters other than tab, line feed and carriage return, U+FFFE,
    // U+FFFF, surrogates) and each byte that is not part of valid UTF-8
    // becomes U+FFFD; in a document of another declared encoding (passed
    // through byte for byte) excluded control bytes become '?'.
    bool SaveToFile(const char* lpszPath);
    // The phone path of the last successful load, "" if none.
    const chStringA& GetFileName() const { return m_sFileName; }
    // The root element, or null.
    xmlElement* GetRootElement() const;

private:
    chStringA m_sFileName;
};

// Writes an XML file as it goes, in the form SaveToFile gives a document
// (tab indents, one element a line, the same escapes and replacements), for
// files too large or too many to build as a document first. The file is
// replaced only by a successful Close; a failed write sticks, and Close then
// fails and leaves the old file whole.
class KIV_API xmlStreamWriter {
public:
    xmlStreamWriter();
    ~xmlStreamWriter(); // discards an unclosed file
    xmlStreamWriter(const xmlStreamWriter&) = delete;
    xmlStreamWriter& operator=(const xmlStreamWriter&) = delete;

    bool Open(const char* lpszPath);
    // <?xml version="..." encoding="..."?>
    void Declaration(const char* lpszVersion, const char* lpszEncoding);
    // Opens an element; its attributes follow, then its children.
    void StartElement(const char* lpszName);
    void Attribute(const char* lpszName, const char* lpszValue);
    void EndElement();
    bool Close();
    void Discard();

private:
    struct state;
    state* m_pState;
};

// Parses a text holding one element (and its subtree) into *pElement,
// replacing its name, attributes and children. False, with *pElement left
// empty-named and childless, when the text is not one well-formed element.
KIV_API bool xmlParseElementFromText(xmlElement* pElement, const char* lpszText);

// The element reached from pRoot by a path of element names separated by
// '/' ("device/name"): each name selects the first child element of that
// name. Null when a step finds nothing or the path names no element.
KIV_API xmlElement* xmlFindElementFromRoot(const xmlBaseNode* pRoot, const char* lpszPath);
// The first element named lpszName at pFrom or among its following siblings.
KIV_API xmlElement* xmlFindElementByName(const xmlBaseNode* pFrom, const char* lpszName);
// The first element at pFrom or among its following siblings whose
// attribute lpszAttribute has exactly the value lpszValue.
KIV_API xmlElement* xmlFindElementByAttribute(const xmlBaseNode* pFrom, const char* lpszAttribute,
                                              const char* lpszValue);

} // namespace KIV_FileHelper
