// Translation of a program's texts through a language file: lines pairing a
// text with its translation, read as 16-bit text. Lookups ignore letter case
// (ASCII letters); a text without a translation comes back as it is.
#pragma once

#include "_chList.h"
#include "_chString.h"
#include "phonebaseApi.h"

// Sorted by the upper-cased source text, which is the key. Not locked: load
// before sharing it, or keep one per thread.
class PHONEBASE_API chTranslater
    : public chMapList_dynamic<KIV_StringHelper::chReferenceStringT<char>, KIV_StringHelper::chReferenceStringT<char>, 16> {
public:
    chTranslater() {}

    // Replaces the content with the entries of the file at a phone path.
    // Always true: a missing or unreadable file leaves the translator empty.
    //
    // One entry per line ended by a line feed: key, '=', value, blanks
    // allowed around the '='. A key or value in double quotes is the text up
    // to the next double quote, taken as it stands (no escapes); a bare key is
    // everything before the first '=', blanks included; a bare value is
    // the rest of the line. Lines with an empty key or value are skipped, as
    // is a last line without a line feed. A later line for a key wins.
    bool LoadLanguage(const char* lpszPath);

    // The translation, or lpszText itself. A translation stays valid until
    // the next LoadLanguage or the translator's destruction.
    const char* TransText(const char* lpszText) const;
};
