// Runs part of a test where mode bits count. Root reads any file whatever
// its mode, so a test of an unreadable file runs that part in a forked child
// which, under root, first drops to uid and gid 65534; under another user it
// runs as that user. The folders the child works in must be open to it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const uid_t UNPRIVILEGED_ID = 65534;

inline bool unprivileged_running_as_root()
{
    return geteuid() == 0;
}

// What the child printed to its standard output (the server's lines and
// whatever body prints), then "child exit N" when it did not end with
// status 0, so a child that crashed cannot pass for one that reported.
inline std::string unprivileged_run(const std::function<void()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (unprivileged_running_as_root() &&
            (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 || setuid(UNPRIVILEGED_ID) != 0))
            _exit(2);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        out.append(buffer, (size_t)got);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return out;
}

// The ways a file can be there and yet not be read that the tests try: the
// second works even under root.
struct UnreadableWay {
    const char* what;
    bool folder;        // a folder in the file's place; else its read permission taken
    const char* reason; // the strerror text a read of it fails with
};
inline const UnreadableWay UNREADABLE_WAYS[] = {
    {"no read permission", false, "Permission denied"},
    {"a folder in its place", true, "Is a directory"},
};

// Makes the file there but unreadable in the given way, without reading it;
// a folder put in its place holds the file as "inside", so that no byte of
// it is lost. False when that failed.
inline bool unreadable_make(const std::string& path, const UnreadableWay& way)
{
    if (!way.folder)
        return chmod(path.c_str(), 0) == 0;
    const std::string moved = path + ".moving";
    return rename(path.c_str(), moved.c_str()) == 0 && mkdir(path.c_str(), 0777) == 0 &&
           rename(moved.c_str(), (path + "/inside").c_str()) == 0;
}

// Where the bytes of a file made unreadable are once it is known as name,
// readable again, so that a parent that is not root can compare them.
inline std::string unreadable_bytes_at(const std::string& name, const UnreadableWay& way)
{
    if (way.folder)
        return name + "/inside";
    chmod(name.c_str(), 0644);
    return name;
}
