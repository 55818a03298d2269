// Runs a piece of a test in a forked child as another user, for the checks
// of who shares a phone root. Only root can switch users: callers skip
// otherwise (otherUsersAvailable).
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

inline bool otherUsersAvailable() { return geteuid() == 0; }

// Ids no account needs to own: the kernel switches to any.
const uid_t kTestUserA = 4201;
const uid_t kTestUserB = 4202;
const uid_t kTestOutsider = 4203;
const gid_t kTestGroup = 4210;
const gid_t kTestOutsiderGroup = 4211;

// fn() runs as user nUser with primary group nGroup and the supplementary
// groups given; its result is the child's exit status (90 when the switch
// failed, 100 + signal when it died).
template <typename Fn>
int runAsUser(uid_t nUser, gid_t nGroup, std::vector<gid_t> aGroups, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(aGroups.size(), aGroups.data()) != 0 || setgid(nGroup) != 0 || setuid(nUser) != 0)
            _exit(90);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 91;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
