// A small user table for the phone's programs: user names with their
// passwords in one-way encrypted form (traditional DES crypt, eight
// password characters per 13-character block), kept in a text file of
// "user:encrypted" lines.
#pragma once

#include "_chList.h"
#include "_chString.h"
#include "phonebaseApi.h"

// The list holds (user name, encrypted text) pairs in file order. Not
// locked: one object belongs to one thread at a time.
class PHONEBASE_API filePassword
    : public chPairList_dynamic<KIV_StringHelper::chReferenceStringT<char>, KIV_StringHelper::chReferenceStringT<char>, 16> {
public:
    // Loads the file at a phone path; a missing or unreadable file gives an
    // empty table. Seeds the system's random generator with the time.
    explicit filePassword(const char* lpszPath);

    // True when the user exists and the password matches the stored text.
    bool IsRightUserPassword(const char* lpszUser, const char* lpszPassword);
    // Appends a new user, or changes a known user's password keeping its
    // salts. False when nothing changed, and for a user name that the file
    // cannot hold (one with ':' or a line feed).
    bool SetUserPassword(const char* lpszUser, const char* lpszPassword);
    // False when the user is not in the table.
    bool RemoveUser(const char* lpszUser);
    // Replaces the file at a phone path; the old file stays whole when the
    // write fails. True when the new file is in place.
    bool SaveToFile(const char* lpszPath);

    // The password's encrypted text, 13 characters per block of eight
    // password characters; the salts come from lpszSaltText, completed with
    // random salt characters. The empty text when the system's crypt
    // refuses (a salt character outside its 64).
    static KIV_StringHelper::chReferenceStringT<char> GetEncryptedText(const char* lpszPassword,
                                                                       const char* lpszSaltText);
};
