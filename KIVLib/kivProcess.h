// Programs that the library starts: run without a shell (the path goes to
// the system as one argument, never through an interpreter of the command
// line), waited for, their output optionally appended to a log file. The
// child inherits the environment, PHONEBASE_ROOT included.
//
// Paths are phone paths. Safe to call from any thread: everything the
// child needs is prepared before the fork.
#pragma once

#include "kivBase.h"

// Exit status of a program: 0 to 255 when it exited, 128 + the signal when
// a signal ended it, KIV_RUN_FAILED when it could not be started.
#define KIV_RUN_FAILED (-1)

// Runs the program at lpszPath with the arguments in ppArgs (a list ended
// by null, argv[1] onwards; null for none). lpszOutput, when not null, is a
// file that the program's stdout and stderr are appended to (created when
// missing); when it cannot be opened the program is not run. A file the
// system cannot execute but may read, a script without a "#!" line, is run
// as "/bin/sh PATH ARGS..." (the path still one argument, as execvp does).
KIV_API int kivRunProgram(const char* lpszPath, const char* const* ppArgs, const char* lpszOutput);
// kivRunProgram, for a program that must not keep its caller waiting: one
// still running after nTimeoutMs is killed (SIGKILL) and gives 128 + 9,
// also when it cannot end yet (stuck in a driver): the caller waits at most
// a few seconds more, and the program is reaped by init when it ends.
KIV_API int kivRunProgramWithin(const char* lpszPath, const char* const* ppArgs, const char* lpszOutput,
                                int nTimeoutMs);

// Runs a command line through "/bin/sh -c", as system(3) does (the
// caller ignores SIGINT and SIGQUIT meanwhile), and waits for it: for
// callers whose job is to run a shell command. Its status as
// kivRunProgram's, collected whatever the caller's SIGCHLD disposition.
KIV_API int kivRunShell(const char* lpszCommand);

// Adds execute permission wherever the file grants read permission (owner,
// group, others). False when the file is missing or its mode cannot be set.
KIV_API bool kivAddExecutePermission(const char* lpszPath);

// Appends nBytes to a log file, created (0644) when missing. False when it
// cannot be opened or written whole.
KIV_API bool kivAppendLog(const char* lpszPath, const void* pData, int nBytes);

// A program file created fresh and run from exactly the bytes written to
// it. Whatever was at the path (a file, a planted symbolic link) is removed,
// never written through; the new file is made with O_CREAT | O_EXCL |
// O_NOFOLLOW, and Run executes the open file itself, so a file swapped in
// at the path afterwards is not what runs. Owns its descriptor; not
// copyable; one thread at a time.
class KIV_API chProgramFile {
public:
    chProgramFile() : m_fd(-1), m_bWritable(false), m_lpszPath(NULL) {}
    ~chProgramFile();
    chProgramFile(const chProgramFile&) = delete;
    chProgramFile& operator=(const chProgramFile&) = delete;

    // False (errno set) when the path cannot be cleared or the file not
    // made. An open file is closed first.
    bool Create(const char* lpszPath, int nMode = 0700);
    // Writes all nBytes or fails; a failure stays (every later Write and
    // Finish fail). Subject to the file layer's write-fault switch.
    bool Write(const void* pData, int nBytes);
    // Sets room for the next nBytes aside at once, a hint for a file about
    // to be written whole: the writes then fill blocks already taken
    // instead of reserving each one. The size stays what is written; a file
    // system that cannot, or has no such room, goes on without it.
    void Reserve(int nBytes);
    // Ends writing: the file is then open read-only (a program cannot run
    // while it is open for writing). False when anything written failed.
    bool Finish();
    // Runs the finished file as kivRunProgram runs a path (the child sees
    // the path it was created at as argv[0]).
    int Run(const char* const* ppArgs, const char* lpszOutput);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // The phone path it was created at ("" when none).
    const char* GetPath() const { return m_lpszPath ? m_lpszPath : ""; }

private:
    int m_fd;
    bool m_bWritable;
    bool m_bFailed = false;
    char* m_lpszPath; // owned
};
