// The password file: load, check, change and save users' encrypted
// passwords. The hash is the system's traditional DES crypt, which the
// stored files hold, through crypt_r so that two threads with two tables
// never share crypt's static result buffer. libcrypt is loaded at the
// first hash; without it every hash is refused (the empty text).
#include "password.h"

#include "crypto/tlsLibrary.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kivFile.h"
#include "kivText.h"

using namespace KIV_StringHelper;

namespace {

// The characters crypt accepts in a traditional salt.
const char s_szSaltCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
const int kBlockText = 13; // 2 salt characters and 11 hash characters
const int kBlockPassword = 8;

bool isSaltCharacter(char c) { return c != 0 && strchr(s_szSaltCharacters, c) != NULL; }

// User names end at ':' in the file and lines at a line feed.
bool isStorableUser(const char* lpszUser) { return strchr(lpszUser, ':') == NULL && strchr(lpszUser, '\n') == NULL; }

// Compares without stopping at the first difference.
bool sameText(const chStringA& a, const chStringA& b) {
    int n = a.GetLength();
    if (n != b.GetLength())
        return false;
    const char* p = a;
    const char* q = b;
    unsigned char diff = 0;
    for (int i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(p[i] ^ q[i]);
    return diff == 0;
}

void wipe(void* p, size_t n) {
    volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
    while (n--)
        *q++ = 0;
}

} // namespace

filePassword::filePassword(const char* lpszPath) {
    KIV_FileHelper::chFileStdio file;
    if (lpszPath != NULL && file.Open(lpszPath, KIV_FileHelper::chFileStdio::modeRead)) {
        chStringA sLine, sUser;
        while (file.ReadString(sLine, '\n')) {
            const char* p = sLine;
            if (kivPeekPhraseByCharToken(p, sUser, ':') < 0)
                continue; // no ':' in the line
            push_back(value_type(sUser, chStringA(p)));
        }
    }
    srand(static_cast<unsigned int>(time(nullptr)));
}

chStringA filePassword::GetEncryptedText(const char* lpszPassword, const char* lpszSaltText) {
    if (lpszPassword == NULL)
        lpszPassword = "";
    int nLength = static_cast<int>(strlen(lpszPassword));
    int nBlocks = nLength == 0 ? 1 : (nLength - 1) / kBlockPassword + 1;

    chStringA sSalt(lpszSaltText);
    while (sSalt.GetLength() < kBlockText * nBlocks)
        sSalt += s_szSaltCharacters[rand() % 64];

    // Only the two salt characters go to crypt: a stored text that starts
    // like another method's setting ("$1$", "_") must not pick that method.
    struct crypt_data* pData = new (std::nothrow) crypt_data();
    if (pData == NULL)
        return chStringA();
    chStringA sResult;
    const char* lpszSalt = sSalt;
    for (int i = 0; i < nBlocks; ++i) {
        char szSetting[3] = {lpszSalt[kBlockText * i], lpszSalt[kBlockText * i + 1], 0};
        if (!isSaltCharacter(szSetting[0]) || !isSaltCharacter(szSetting[1])) {
            sResult.Clear();
            break;
        }
        const char* lpszHash = tlsLibrary::crypt().crypt_r(lpszPassword + kBlockPassword * i, szSetting, pData);
        if (lpszHash == NULL || strlen(lpszHash) != static_cast<size_t>(kBlockText) || lpszHash[0] == '*') {
            sResult.Clear();
            break;
        }
        sResult += lpszHash;
    }
    wipe(pData, sizeof(*pData));
    delete pData;
    return sResult;
}

bool filePassword::IsRightUserPassword(const char* lpszUser, const char* lpszPassword) {
    if (lpszUser == NULL)
        return false;
    iterator it = find_key(chStringA(lpszUser));
    if (it == end())
        return false;
    chStringA sEncrypted = GetEncryptedText(lpszPassword, it->second);
    return !sEncrypted.IsEmpty() && sameText(sEncrypted, it->second);
}

bool filePassword::SetUserPassword(const char* lpszUser, const char* lpszPassword) {
    if (lpszUser == NULL || !isStorableUser(lpszUser))
        return false;
    iterator it = find_key(chStringA(lpszUser));
    if (it == end()) {
        chStringA sEncrypted = GetEncryptedText(lpszPassword, NULL);
        if (sEncrypted.IsEmpty())
            return false;
        return push_back(value_type(chStringA(lpszUser), sEncrypted)) != NULL;
    }
    chStringA sEncrypted = GetEncryptedText(lpszPassword, it->second);
    if (sEncrypted.IsEmpty())
        sEncrypted = GetEncryptedText(lpszPassword, NULL); // damaged salts: start afresh
    if (sEncrypted.IsEmpty() || sEncrypted == it->second)
        return false;
    it->second = sEncrypted;
    return true;
}

bool filePassword::RemoveUser(const char* lpszUser) {
    if (lpszUser == NULL)
        return false;
    iterator it = find_key(chStringA(lpszUser));
    if (it == end())
        return false;
    erase(it);
    return true;
}

bool filePassword::SaveToFile(const char* lpszPath) {
    if (lpszPath == NULL)
        return false;
    KIV_FileHelper::chFileStdio file;
    if (!file.Open(lpszPath, KIV_FileHelper::chFileStdio::modeWrite))
        return false;
    for (iterator it = begin(); it != end(); ++it) {
        chStringA sLine;
        sLine << it->first << ":" << it->second << "\n";
        if (!file.WriteString(sLine)) {
            file.Discard();
            return false;
        }
    }
    return file.Close();
}
