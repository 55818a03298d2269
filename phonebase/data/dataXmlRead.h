// A fast, strict reader for the phone-data XML files, used before the
// runtime's document. Internal: nothing here is exported.
//
// It reads a file held in one buffer, in place: entities are decoded into
// the buffer and the values it hands out point there, so nothing is
// allocated per node or attribute. It knows only a plain subset of XML:
// an optional UTF-8 declaration at the very start, elements with quoted
// attributes, the five named entities and character references, comments
// and white space between elements. Whatever lies outside that subset, and
// every error, makes it answer "not sure" (false), possibly after some
// events: the caller then undoes what it built and reads the file with the
// runtime's document, whose answer for that file is the one that counts.
// So for every file it accepts, its events tell what the document holds.
#pragma once

#include "_chString.h"

namespace dataXml {

typedef KIV_StringHelper::chConstTextT<char> textView;

// What a reader is told. Depth 1 is the root element.
class scanEvents {
public:
    virtual ~scanEvents() {}
    // A start tag. Returns the names of the attributes wanted (nNames of
    // them, at most 16), or null for none; the values come in Attributes.
    // An array of names must not change while a document is read.
    virtual const char* const* StartElement(int nDepth, const textView& name, int& nNames) = 0;
    // The wanted attributes of the element just started, in the order of
    // the names: the first attribute of each name, or null texts (a null
    // m_lpszText) when missing. Decoded and NUL-terminated in the buffer.
    virtual void Attributes(const textView* aValues) = 0;
    virtual void EndElement(int nDepth) = 0;
};

// Checks (pEvents null) or reads the nBytes at pBuffer, which must be
// followed by one writable byte. Reading decodes in place, so a buffer is
// read once.
bool scanDocument(char* pBuffer, int nBytes, scanEvents* pEvents);

} // namespace dataXml
