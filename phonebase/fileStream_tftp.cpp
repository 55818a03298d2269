// The TFTP stream.
#include "fileStream.h"
#include "fileStreamInternal.h"

tftpStream::tftpStream() : m_nNextBlock(0), m_bFileEnd(false), m_eLock(TID_NONE), m_nDataHead(0) {}

tftpStream::~tftpStream() {}

bool tftpStream::OpenStream(const char*, int, const char*, int) {
    kivTrace(2, "tftp: not available yet");
    return false;
}

int tftpStream::ReadStream(void*, int, int) { return 0; }

void tftpStream::CloseStream() { Close(); }

bool tftpStream::RequestFirstFileClip(const char*) { return false; }

bool tftpStream::RequestNextFileClip() { return false; }

bool tftpStream::RequestFileClip(void*, int, unsigned short) { return false; }
